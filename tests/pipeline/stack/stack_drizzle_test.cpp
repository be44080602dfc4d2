/*
 * Runs the drizzle pass on a shared synthetic session and checks when it yields a picture, is
 * abandoned, is skipped or is cancelled. A helper fills the pass input, so the tests vary just the
 * frames, memory budget, scale and job. The outcomes must stay distinct: an abandoned pass carries
 * a warning, a skipped one a skip sentence, and a cancelled one a flag.
 */
#include "pipeline/stack/stack_drizzle.hpp"

#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "engine/with_threads.hpp"
#include "pipeline/stack/stack_run.hpp"
#include "pipeline/stack_session_fixture.hpp"

namespace nightloom::pipeline {
namespace {

using test::StackSession;

DrizzlePassOutcome run_pass(const std::vector<std::uint64_t>& frames, std::optional<std::uint64_t> budget, float scale,
                            Job* job = nullptr) {
  const auto& session = StackSession::get();
  // Static, so the preparation is made once and shared by the tests; the input below holds a
  // pointer to it, which must stay valid through the pass.
  static const PreparationContext preparation = session.preparation();
  DrizzlePassInput in;
  in.preparation = &preparation;
  in.frames = frames;
  in.reference = 0;
  in.frame_stars = session.stars;
  in.reference_stats = level_and_spread(session.reference);
  in.stacked = &session.reference;
  in.scale = scale;
  in.pixfrac = 0.7f;
  in.budget_bytes = budget;
  in.job = job;
  return drizzle_pass(in);
}

TEST(DrizzlePass, EightPlacedFramesDrizzleAndSevenAreAbandoned) {
  // Frames 4 and 9 hold too few stars to match: they are skipped silently.
  const std::vector<std::uint64_t> eight = {0, 1, 2, 3, 5, 6, 7, 8};
  // One thread here and four below: the result must not depend on how the work is divided.
  const auto one = with_threads(1, [&] { return run_pass(eight, std::nullopt, 2.0f); });
  ASSERT_TRUE(one.drizzled.has_value());
  EXPECT_EQ(one.placed, 8u);
  EXPECT_EQ(one.drizzled->width, 2 * StackSession::width);
  EXPECT_EQ(one.drizzled->height, 2 * StackSession::height);
  ASSERT_TRUE(one.note.has_value());
  EXPECT_TRUE(one.note->starts_with("Drizzled 8 frames onto a 100% finer grid (")) << *one.note;
  // One coverage entry for each output pixel, not for each channel.
  EXPECT_EQ(one.weak_coverage.size(), one.drizzled->plane_size());
  EXPECT_FALSE(one.warning.has_value());
  const auto many = with_threads(4, [&] { return run_pass(eight, std::nullopt, 2.0f); });
  ASSERT_TRUE(many.drizzled.has_value());
  // Compares bit patterns, which is stricter than ==: it tells 0.0 from -0.0 and lets identical
  // NaN values count as equal.
  EXPECT_TRUE(std::equal(one.drizzled->data.begin(), one.drizzled->data.end(), many.drizzled->data.begin(),
                         [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }));
  EXPECT_EQ(one.note, many.note);

  // Nine frames go in, but 4 and 9 cannot be placed. That leaves seven, one fewer than the eight
  // that were enough above.
  const auto seven = run_pass({0, 1, 2, 3, 4, 5, 6, 7, 9}, std::nullopt, 4.0f);
  EXPECT_EQ(seven.placed, 7u);
  EXPECT_FALSE(seven.drizzled.has_value());
  EXPECT_EQ(seven.warning, "Drizzle was abandoned: too few frames could be placed.");
}

// A drizzled run reports the drizzle's own outlier share, the one its note
// gives, in place of the plain integration's.
TEST(DrizzlePass, ADrizzledRunReportsTheDrizzlesRejectedShare) {
  const auto out = run_pass({0, 1, 2, 3, 5, 6, 7, 8}, std::nullopt, 2.0f);
  ASSERT_TRUE(out.drizzled.has_value());
  ASSERT_TRUE(out.note.has_value());
  // A share strictly between 0 and 1 makes the comparison with the note's percentage below
  // meaningful.
  EXPECT_GT(out.rejected_fraction, 0.0f);
  EXPECT_LT(out.rejected_fraction, 1.0f);
  EXPECT_NE(out.note->find(fmt::format("; {:.2f}% of input pixels rejected", out.rejected_fraction * 100.0)),
            std::string::npos)
      << *out.note;

  StackRunState state;
  state.integration.emplace();
  // Until the drizzled flag is set, the plain integration's share is reported. The last value,
  // 0.0009, is smaller than 0.018, which shows that the flag decides and not the larger number.
  state.integration->rejected_fraction = 0.018f;
  EXPECT_EQ(reported_rejected_fraction(state), 0.018f);
  state.drizzled = true;
  state.drizzle_rejected_fraction = out.rejected_fraction;
  EXPECT_EQ(reported_rejected_fraction(state), out.rejected_fraction);
  state.drizzle_rejected_fraction = 0.0009f;
  EXPECT_EQ(reported_rejected_fraction(state), 0.0009f);
}

TEST(DrizzlePass, AFinerGridBeyondTheMemoryBudgetIsSkipped) {
  // 1024 x 768 mono at scale 3: 2 x 4 x 9 x 786,432 bytes = 56.6 MB.
  const auto skipped = run_pass({0, 1, 2, 3, 5, 6, 7, 8}, 50'000'000u, 4.0f);
  // No frame was placed: the memory check comes before the work. The 56.6 MB exceed the budget of
  // 50 MB and print as 0.1 GB.
  EXPECT_EQ(skipped.placed, 0u);
  EXPECT_FALSE(skipped.drizzled.has_value());
  EXPECT_EQ(skipped.skipped, "Drizzle was skipped: the finer grid would need 0.1 GB of memory.");
  EXPECT_FALSE(skipped.warning.has_value()) << "a skip is not an abandoned pass";
}

TEST(DrizzlePass, ACancelledJobStopsBeforeTheFirstFrame) {
  Job job("job");
  // Set before the pass starts. Three frames would be too few anyway, so the cancelled flag is
  // what tells this outcome from an abandoned pass.
  job.cancel_flag = true;
  const auto out = run_pass({0, 1, 2}, std::nullopt, 2.0f, &job);
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(out.placed, 0u);
}

}  // namespace
}  // namespace nightloom::pipeline
