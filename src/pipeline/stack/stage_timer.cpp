/*
 * Turns stage changes into a list of durations: entering a stage closes the one before it, and
 * finishing closes the last and joins the entries into one line. A single clock reading ends one
 * stage and starts the next, so no time falls between them.
 */
#include "pipeline/stack/stage_timer.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace nightloom::pipeline {
namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

StageTimer::StageTimer(Clock clock, std::optional<DiagSink> diag) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (diag) {
    diag_ = std::move(*diag);
  } else if (const char* v = std::getenv("NIGHTLOOM_DIAG_STATS"); v != nullptr) {
    diag_ = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  }
  run_start_ = clock_();
  stage_start_ = run_start_;
}

void StageTimer::enter(JobStage stage) {
  if (running_ == stage) return;
  const auto now = clock_();
  if (running_) {
    finished_.push_back(fmt::format("{}: {:.1f} s", job_stage_label(*running_), seconds(now - stage_start_)));
  }
  // The figure printed is the start of this stage counted from the start of the run, not the
  // length of the stage before.
  if (diag_) diag_(fmt::format("stage {:>8.1f} s  {}", seconds(now - run_start_), job_stage_label(stage)));
  running_ = stage;
  stage_start_ = now;
}

std::string StageTimer::finish() {
  const auto now = clock_();
  if (running_) {
    finished_.push_back(fmt::format("{}: {:.1f} s", job_stage_label(*running_), seconds(now - stage_start_)));
    running_.reset();
  }
  // Measured from the run's start, so time before the first stage is included.
  finished_.push_back(fmt::format("Total: {:.1f} s", seconds(now - run_start_)));
  return fmt::format("Timing: {}", fmt::join(finished_, " · "));
}

}  // namespace nightloom::pipeline
