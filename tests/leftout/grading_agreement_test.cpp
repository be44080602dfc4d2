// The frame table (each frame's first issue label), the left-out report and
// the session's elongation sentence describe the same frames in the same
// words, on a session whose stars are oval throughout with two frames worse.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "leftout/left_out.hpp"
#include "pipeline/session/quality.hpp"
#include "support/graded_session.hpp"

namespace nightloom::leftout {
namespace {

std::vector<SessionFrame> graded_frames(const testsupport::GradedSession& session) {
  const auto grades = quality::grade_frame(session.metrics, true);
  std::vector<SessionFrame> frames;
  for (std::size_t i = 0; i < grades.size(); ++i) {
    SessionFrame f;
    f.index = i;
    f.file_name = fmt::format("light_{:04}.fits", i);
    f.metrics = session.metrics[i];
    f.quality = grades[i];
    f.selected = !grades[i].auto_rejected;
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST(GradingAgreement, TableReportAndElongationSentenceNameTheSameFramesInTheSameWords) {
  const auto session = testsupport::oval_session_metrics();
  const std::vector<SessionFrame> frames = graded_frames(session);

  // The soft and trailed frame carries both labels; the one it is left out
  // for comes first, where the frame table shows it.
  const SessionFrame& both = frames[session.soft_and_trailed];
  ASSERT_EQ(both.quality.issues.size(), 2u) << testing::PrintToString(both.quality.issues);
  EXPECT_EQ(both.quality.issues[0], quality::trailing_issue);

  std::vector<std::uint64_t> selected;
  std::vector<std::uint64_t> left_out;
  for (const SessionFrame& f : frames) (f.selected ? selected : left_out).push_back(f.index);
  EXPECT_EQ(left_out, std::vector<std::uint64_t>(session.trailed.begin(), session.trailed.end()));

  const auto entries = left_out_reasons(frames, selected, {});
  ASSERT_EQ(entries.size(), left_out.size());
  for (const LeftOutEntry& e : entries) {
    const SessionFrame& f = frames[e.index];
    ASSERT_FALSE(f.quality.issues.empty()) << e.file_name;
    // The reason opens with the label the table shows, word for word.
    EXPECT_TRUE(e.reason.starts_with(f.quality.issues[0] + ": ")) << e.file_name << ": " << e.reason;
    EXPECT_EQ(e.group, "trailed") << e.file_name;
  }

  // The sentence about the session's oval stars counts those same frames.
  std::vector<FrameMetrics> kept;
  for (const SessionFrame& f : frames) {
    if (f.selected) kept.push_back(f.metrics);
  }
  const std::size_t counted = left_out_for_elongation(frames);
  EXPECT_EQ(counted, entries.size());
  const auto sentence = quality::describe_elongation(kept, counted);
  ASSERT_TRUE(sentence.has_value());
  EXPECT_TRUE(sentence->ends_with("Every frame shares it; only the 2 frames whose stars were stretched well beyond "
                                  "the rest were left out for it."))
      << *sentence;
  EXPECT_FALSE(sentence->contains("no frames were rejected")) << *sentence;
}

TEST(GradingAgreement, LabelsFollowTheOrderInWhichTheyDecide) {
  std::vector<std::string> issues = {"Soft focus", "Strong gradient", "2 satellite/aircraft trails", "Star trailing",
                                     "Overexposed", "Cloud or haze", "Too few stars to register"};
  quality::order_issues(issues);
  EXPECT_EQ(issues, (std::vector<std::string>{"Too few stars to register", "Cloud or haze", "Star trailing",
                                              "Soft focus", "2 satellite/aircraft trails", "Overexposed",
                                              "Strong gradient"}));
}

}  // namespace
}  // namespace nightloom::leftout
