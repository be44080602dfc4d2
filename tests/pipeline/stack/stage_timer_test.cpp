/*
 * Drives the stage timer with a clock moved by hand, so the printed durations can be compared
 * exactly. Entering a stage closes the one before it and sends a diagnostic line, and finishing
 * closes the last one and returns the summary. One test uses the default clock and output instead,
 * and checks only the text that does not depend on time.
 */
#include "pipeline/stack/stage_timer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nightloom::pipeline {
namespace {

struct HandClock {
  std::chrono::steady_clock::time_point now{};
  // The cast is needed because fractional seconds do not convert implicitly to the clock's integer
  // ticks.
  void advance(double s) { now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)); }
};

TEST(StageTimer, ClosesStagesInOrderAndIgnoresReEntry) {
  HandClock clock;
  std::vector<std::string> diag;
  StageTimer timer([&] { return clock.now; }, [&](std::string_view line) { diag.emplace_back(line); });
  clock.advance(0.5);
  timer.enter(JobStage::calibrating);
  clock.advance(2.26);
  timer.enter(JobStage::registering);
  clock.advance(1.0);
  timer.enter(JobStage::registering);  // already running: nothing
  clock.advance(10.0);
  timer.enter(JobStage::stacking);
  // Aligning is 1.0 + 10.0, as entering it again did not restart it.
  EXPECT_EQ(timer.finished(), (std::vector<std::string>{"Applying calibration: 2.3 s", "Aligning stars: 11.0 s"}));
  EXPECT_EQ(timer.running(), JobStage::stacking);
  // These times count from the timer's creation to each entry: 0.5 + 2.26 = 2.76, shown as 2.8.
  EXPECT_EQ(diag, (std::vector<std::string>{"stage      0.5 s  Applying calibration",
                                            "stage      2.8 s  Aligning stars", "stage     13.8 s  Stacking"}));
}

TEST(StageTimer, PrintsNothingWithoutTheDiagnosticVariable) {
  ::unsetenv("NIGHTLOOM_DIAG_STATS");
  testing::internal::CaptureStderr();
  StageTimer timer;
  timer.enter(JobStage::calibrating);
  timer.enter(JobStage::finishing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(timer.finished().size(), 1u);
  EXPECT_TRUE(timer.finished()[0].starts_with("Applying calibration: "));
}

TEST(StageTimer, FinishClosesTheRunningStageAndAddsTheTotal) {
  HandClock clock;
  StageTimer timer([&] { return clock.now; }, [](std::string_view) {});
  clock.advance(0.25);
  timer.enter(JobStage::stacking);
  clock.advance(1.5);
  timer.enter(JobStage::finishing);
  clock.advance(0.3);
  // The total includes the 0.25 s before the first stage.
  EXPECT_EQ(timer.finish(), "Timing: Stacking: 1.5 s · Finishing: 0.3 s · Total: 2.0 s");
  EXPECT_FALSE(timer.running().has_value());

  StageTimer idle([&] { return clock.now; }, [](std::string_view) {});
  EXPECT_EQ(idle.finish(), "Timing: Total: 0.0 s") << "no stage ran: only the total";
}

}  // namespace
}  // namespace nightloom::pipeline
