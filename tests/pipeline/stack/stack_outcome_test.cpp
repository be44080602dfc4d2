/*
 * Pins the rules that turn a stacking run's counts into decisions, and the exact sentences that
 * report them. The tests pass small hand-made numbers straight to the functions: how many frames
 * matched or failed, how far their levels spread, how much memory a finer grid needs. No image is
 * read and no test depends on another. Where a FrameBook is used, its failure texts and failure
 * frame numbers are filled side by side, entry by entry. Most sentences are compared whole, so a
 * change of wording or of singular and plural has to be made here too.
 */
#include "pipeline/stack/stack_outcome.hpp"

#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace nightloom::pipeline {
namespace {

TEST(StackOutcome, ChainRescueAndCorrelationFallbackRules) {
  EXPECT_FALSE(chain_rescue_wanted(1, 10));  // fewer than 2 refused
  EXPECT_TRUE(chain_rescue_wanted(2, 10));   // 2 >= 0.2 x 10
  // Two refusals are enough in number but not in share: 0.2 x 11 = 2.2, and 2 is below that.
  EXPECT_FALSE(chain_rescue_wanted(2, 11));
  // The matched count includes the reference. The fallback is on below 5 matched or below a fifth
  // of the run, but a fully matched run stays off unless a chain rescue came first. A disc run or
  // a ground mask turns it off whatever the rest says: 2 of 30 after a chain rescue would
  // otherwise qualify twice over.
  struct Case {
    std::uint64_t matched, run;
    bool chained, disc, ground, on;
  };
  const Case cases[] = {
      {5, 30, false, false, false, true},   // 4 matched + the reference: 5 < 6
      {8, 30, false, false, false, false},  // 7 matched + the reference
      {10, 10, true, false, false, true},   // after a chain rescue
      {2, 30, true, true, false, false},    // disc run
      {2, 30, true, false, true, false},    // ground mask
      {4, 4, false, false, false, false},   // every frame matched
      {3, 4, false, false, false, true},    // matched < 5
  };
  for (const Case& c : cases) {
    EXPECT_EQ(correlation_fallback(c.matched, c.run, c.chained, c.disc, c.ground), c.on) << c.matched << " of " << c.run;
  }
  // A count of zero takes the plural, "0 more frames", while the count of one in the next note
  // takes the singular.
  EXPECT_EQ(chain_note(2, 9, 0, 0),
            "Star matching refused 2 of 9 frames against the reference, so each was matched to its nearest frame in "
            "time and chained to the reference: 0 more frames aligned (0 settled on the reference's own stars).");
  EXPECT_EQ(correlation_note(5, 30, 1),
            "Star matching aligned 5 of 30 frames (the reference included), so the others were aligned on the whole "
            "frame by correlation: 1 more frame aligned.");
}

TEST(StackOutcome, FailuresGiveOneWarningAndFiveNotes) {
  // Six failures are one more than the notes will list. The warning still counts all six, while
  // the notes keep the first five in order, so f5.fits is counted but not named.
  FrameBook book;
  for (std::uint64_t i = 0; i < 6; ++i) {
    book.failures.push_back(fmt::format("f{}.fits: no matching star pattern found", i));
    book.failure_frames.push_back(i + 1);
  }
  const auto texts = failure_texts(book);
  EXPECT_EQ(texts.warning, "6 frames could not be registered and were excluded automatically.");
  ASSERT_EQ(texts.notes.size(), 5u);
  EXPECT_EQ(texts.notes[4], "Not registered: f4.fits: no matching star pattern found");
  FrameBook one;
  one.failures = {"a: b"};
  one.failure_frames = {3};
  EXPECT_EQ(failure_texts(one).warning, "1 frame could not be registered and was excluded automatically.");
  // With no failures there is no warning at all, rather than one that counts zero frames.
  EXPECT_FALSE(failure_texts(FrameBook{}).warning.has_value());
}

TEST(StackOutcome, MosaicWarningCountsFailuresByFrameIndex) {
  // Frames 7 and 9 share a file name with a frame of the main field that
  // failed (another night); only frame 8 itself failed.
  FrameBook book;
  book.failures = {"light_mosaic.fits: no matching star pattern found", "light_mosaic.fits: could not read it"};
  book.failure_frames = {2, 8};
  // Of the outside frames 7, 8 and 9, only 8 is among the failure frames 2 and 8, so 3 - 1 = 2
  // were stacked and 1 left out. Frame 2 failed too, but it belongs to the main field and must not
  // be counted here.
  const std::uint64_t outside[] = {7, 8, 9};
  EXPECT_EQ(mosaic_warning(outside, 12, book),
            "3 of the frames were of another part of the sky (Seestar mosaic frames, for example), beside the 12 of "
            "this field. 2 of them overlapped it and were stacked, so the picture is deeper where they overlap; the "
            "other 1 was left out. To use them all, stack each panel's frames on their own, then join the panels "
            "with Mosaic.");
  const std::uint64_t one[] = {7};
  EXPECT_EQ(mosaic_warning(one, 3, FrameBook{}),
            "1 of the frames was of another part of the sky (Seestar mosaic frames, for example), beside the 3 of this "
            "field. All 1 overlapped it and was stacked, so the picture is deeper where they overlap. To use them "
            "all, stack each panel's frames on their own, then join the panels with Mosaic.");
  // The only outside frame failed, so none was stacked and the sentence about deeper overlap gives
  // way to another.
  FrameBook all_failed;
  all_failed.failure_frames = {7};
  all_failed.failures = {"x: y"};
  EXPECT_NE(mosaic_warning(one, 3, all_failed).find("None of them overlapped this field enough to be stacked."),
            std::string::npos);
}

TEST(StackOutcome, MethodRule) {
  // The cases sit on both sides of the limits. Trailed frames matter for 6 frames, where 2 trailed
  // give the median and 1 does not, but no longer for 8, even if all are trailed. Spread counts at
  // 15 frames but not at 14, and must exceed 0.08: exactly 0.08 still gives sigma clipping.
  struct Case {
    std::uint64_t n, trailed;
    float spread;
    StackMethod method;
  };
  const Case cases[] = {
      {1, 0, 0, StackMethod::average},           {2, 2, 0, StackMethod::average},
      {3, 0, 0, StackMethod::median},            {3, 3, 0, StackMethod::median},
      {6, 2, 0, StackMethod::median},            {6, 1, 0, StackMethod::winsorizedSigmaClip},
      {8, 8, 0, StackMethod::winsorizedSigmaClip}, {14, 0, 0.5f, StackMethod::winsorizedSigmaClip},
      {15, 0, 0.081f, StackMethod::linearFitClip}, {15, 0, 0.08f, StackMethod::sigmaClip},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_stack_method(c.n, c.trailed, c.spread), c.method) << c.n;
  // The note describes the method it is handed, and the count only fills in the text; it does not
  // choose again.
  EXPECT_EQ(integration_note(StackMethod::median, 40),
            "Integration: Median (40 frames with strong outliers: median rejects them without needing a large stack)");
  // The median is 0 and the deviations are 0, 0, 0 and 1, whose median is also 0. One odd level
  // among four therefore does not count as spread.
  EXPECT_EQ(level_spread(std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f}), 0.0f);
  EXPECT_EQ(level_spread(std::vector<float>{1.0f}), 0.0f);
  // Levels 0.9, 1.0, 1.1: median 1.0, deviations 0, 0.1, 0.1 -> 1.4826 x 0.1.
  EXPECT_NEAR(level_spread(std::vector<float>{1.1f, 0.9f, 1.0f}), 0.14826f, 1e-5f);
  // A median needs all of a pixel's samples together, which a pass without a cache does not keep.
  // An average passes through unchanged, and an unset method brings no note.
  const auto streamed = streaming_method(StackMethod::median);
  EXPECT_EQ(streamed.method, StackMethod::sigmaClip);
  EXPECT_EQ(streamed.note, "Median is not available without a cache; sigma clipping was used instead.");
  EXPECT_EQ(streaming_method(StackMethod::average).method, StackMethod::average);
  EXPECT_FALSE(streaming_method(std::nullopt).note.has_value());
}

TEST(StackOutcome, DrizzleNotesBudgetAndMask) {
  // One of these ten weights is 0, which gives the 10.0% that needed filling in the note below,
  // and the single marked pixel in the mask at the end, as 0 is under half the median.
  const std::vector<float> weights = {0, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  // Scale 2 reads as (2 - 1) x 100 = 100% finer, and 25 rejected of 1000 input pixels as 2.50%.
  EXPECT_EQ(drizzle_note(8, 2.0f, weights, 8, 1000, 25),
            "Drizzled 8 frames onto a 100% finer grid (10.0% of output pixels needed filling; 2.50% of input pixels "
            "rejected as outliers against the clipped stack).");
  // Scale 4 reads as 200% finer, the figure that (scale - 1) x 100 gives for 3. Both calls here
  // also pass zero input pixels, which must still produce a note.
  EXPECT_NE(drizzle_note(8, 4.0f, weights, 8, 0, 0).find("a 200% finer grid"), std::string::npos);
  EXPECT_NE(drizzle_note(8, 1.5f, weights, 8, 0, 0).find("a 50% finer grid"), std::string::npos);
  // 60 MP colour at scale 2: 4 x 4 x 4 x 6000 x 10000 bytes.
  EXPECT_EQ(drizzle_memory_bytes(10000, 6000, 3, 2.0f), 3'840'000'000u);
  // The need of 3.84 billion bytes is above the 3 billion given and is shown in decimal gigabytes,
  // rounded to 3.8.
  EXPECT_EQ(drizzle_budget_warning(10000, 6000, 3, 2.0f, 3'000'000'000u),
            "Drizzle was skipped: the finer grid would need 3.8 GB of memory.");
  EXPECT_FALSE(drizzle_budget_warning(10000, 6000, 3, 2.0f, 6'400'000'000u).has_value());
  // When the memory is unknown there is no warning, so drizzle is not refused for lack of a
  // figure.
  EXPECT_FALSE(drizzle_budget_warning(10000, 6000, 3, 2.0f, std::nullopt).has_value());
  // Every 7th weight: indices 0 and 7 -> {0, 4}, median (element 1) 4, half 2.
  EXPECT_EQ(weak_coverage_mask(weights), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // With no weights there is no median to take, and the mask comes back empty like its input.
  EXPECT_TRUE(weak_coverage_mask({}).empty());
}

}  // namespace
}  // namespace nightloom::pipeline
