// The reasons given for frames left out of a stack and their group
// summaries, over hand-made frames with known grades and metrics.
#include "leftout/left_out.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nightloom::leftout {
namespace {

// A readable frame at the session's typical values: sky 0.1, FWHM 3,
// eccentricity 0.3, 100 stars, SNR 20; sub-scores 0.5, score 40, cut 50.
SessionFrame frame(std::uint64_t index, std::vector<std::string> issues = {}) {
  // The defaults share equal sub-scores and sit on the session's medians, so a test changes just
  // the fields its case is about. The score of 40 stays under the cut of 50, which still explains
  // a left-out frame when nothing else does.
  SessionFrame f;
  f.index = index;
  f.file_name = "light_" + std::to_string(index) + ".fits";
  f.metrics.background_level = 0.1f;
  f.metrics.fwhm = 3.0f;
  f.metrics.eccentricity = 0.3f;
  f.metrics.star_count = 100;
  f.metrics.snr = 20.0f;
  f.quality.issues = std::move(issues);
  f.quality.sharpness = 0.5f;
  f.quality.roundness = 0.5f;
  f.quality.snr = 0.5f;
  f.quality.background = 0.5f;
  f.quality.score = 40.0f;
  f.quality.cut = 50.0f;
  return f;
}

TEST(LeftOutReasons, OneReasonPerFrameByTheRulesInOrder) {
  struct Case {
    const char* name;
    SessionFrame frame;
    bool selected;
    std::string group;
    std::string reason;
  };
  // The error alone decides here: the case marks this frame as selected and still expects the
  // group unreadable, with the error text as its reason.
  auto unreadable = frame(0);
  unreadable.error = "not a FITS file";
  auto deselected = frame(0, {"Soft focus"});
  deselected.user_override = true;
  // Both labels are present with soft focus listed first, yet cloud is expected, so the order of
  // the rules counts and not the order of the labels. The sky of 0.2 over a median of 0.1 gives
  // the 2.0x in the reason.
  auto soft_and_cloud = frame(0, {"Soft focus", "Cloud or haze"});
  soft_and_cloud.metrics.background_level = 0.2f;
  auto bright = frame(0, {"Below session quality threshold"});
  bright.metrics.background_level = 0.14f;
  auto faint = frame(0, {"Below session quality threshold"});
  // A sky of 0.12 is 1.2x the median and isn't reported as bright, unlike the 1.4x above; the SNR
  // sub-score of 0.2, below the other sub-scores of 0.5, leads to faint. The measured SNR stays
  // 20, hence 20.0 against 20.0 in the reason.
  faint.metrics.background_level = 0.12f;
  faint.quality.snr = 0.2f;
  // From here to by_score no label is given, so the sub-scores pick the group and the reason
  // starts without a label.
  auto soft = frame(0);
  soft.quality.sharpness = 0.1f;
  soft.metrics.fwhm = 4.3f;
  auto round_fails = frame(0);
  round_fails.quality.roundness = 0.2f;
  round_fails.metrics.eccentricity = 0.612f;
  // Background is the lowest sub-score, but the sky still equals the median, so the reason falls
  // back to the score against the cut.
  auto by_score = frame(0);
  by_score.quality.background = 0.1f;
  auto few = frame(0, {"Too few stars to register"});
  few.metrics.star_count = 5;
  auto trails = frame(0, {"2 satellite trails"});
  trails.metrics.streak_count = 2;
  auto over = frame(0, {"Overexposed"});
  over.metrics.saturated_fraction = 0.0312f;
  auto gradient = frame(0, {"Strong gradient"});
  // The gradient is told relative to the sky: 0.025 over 0.1 is 25%.
  gradient.metrics.background_gradient = 0.025f;
  const Case cases[] = {
      {"unreadable even when selected", unreadable, true, "unreadable", "not a FITS file"},
      {"selected and stacked: no entry", frame(0, {"Soft focus"}), true, "", ""},
      {"deselected by hand beats its labels", deselected, false, "deselected", "left out by hand"},
      {"cloud comes before soft", soft_and_cloud, false, "cloud",
       "Cloud or haze: sky 2.0x the session median and 100 stars against a median of 100"},
      {"sky 1.4x the median", bright, false, "bright_sky",
       "Below session quality threshold: sky 1.4x the session median; score 40 against a cut of 50"},
      {"sky 1.2x, weak SNR", faint, false, "faint",
       "Below session quality threshold: signal to noise 20.0 against a session median of 20.0; score 40 against a "
       "cut of 50"},
      {"sharpness lowest", soft, false, "soft", "FWHM 4.3 px against a session median of 3.0"},
      {"roundness lowest", round_fails, false, "trailed", "eccentricity 0.61 against a session median of 0.30"},
      {"nothing stands out", by_score, false, "score", "score 40 against a cut of 50"},
      {"too few stars", few, false, "few_stars", "Too few stars to register: 5 stars found, 8 needed to align"},
      {"trails", trails, false, "trails", "2 satellite trails"},
      {"overexposed", over, false, "overexposed", "Overexposed: 3.1% of pixels clipped"},
      {"gradient", gradient, false, "gradient",
       "Strong gradient: a gradient of 25% of the sky level across the frame"},
  };
  for (const Case& c : cases) {
    // Five ordinary frames set the medians; the case is frame 5.
    std::vector<SessionFrame> frames;
    // With six frames the median is the mean of the two middle values. Five frames share the same
    // metrics, so one odd case frame can't move it: skies of 0.1 five times and 0.2 once still
    // give 0.1.
    for (std::uint64_t i = 0; i < 5; ++i) frames.push_back(frame(i));
    SessionFrame f = c.frame;
    f.index = 5;
    frames.push_back(f);
    std::vector<std::uint64_t> selected{0, 1, 2, 3, 4};
    if (c.selected) selected.push_back(5);
    const auto entries = left_out_reasons(frames, selected, {});
    if (c.group.empty()) {
      EXPECT_TRUE(entries.empty()) << c.name;
      continue;
    }
    // The size must hold before entries[0] is read; a failure here ends the whole test, not just
    // this case.
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].index, 5u) << c.name;
    EXPECT_EQ(entries[0].group, c.group) << c.name;
    EXPECT_EQ(entries[0].reason, c.reason) << c.name;
  }
}

TEST(LeftOutReasons, RegistrationFailuresAreMatchedByFrameIndexNotByName) {
  // Two nights, one file name: only the frame that failed is "not_aligned".
  std::vector<SessionFrame> frames{frame(0), frame(1), frame(2)};
  frames[1].file_name = "light_0001.fits";
  frames[2].file_name = "light_0001.fits";
  const std::vector<std::uint64_t> selected{0, 1, 2};
  // Frames 1 and 2 share a file name and just index 2 is listed as failed, so a match by name
  // would report two entries instead of one.
  const std::vector<RegistrationFailure> failures{{2, "no matching star pattern found: 3 of 40 stars"}};
  const auto entries = left_out_reasons(frames, selected, failures);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].index, 2u);
  EXPECT_EQ(entries[0].file_name, "light_0001.fits");
  EXPECT_EQ(entries[0].group, "not_aligned");
  EXPECT_EQ(entries[0].reason, "no matching star pattern found: 3 of 40 stars") << "the message is kept whole";
}

// The widths left after skipping are 2 and 4, whose mean is 3; the 0 of frame 2 and the 100 of the
// unreadable frame 3 stay out of the list.
TEST(LeftOutReasons, MediansSkipUnreadableFramesAndNonPositiveWidths) {
  std::vector<SessionFrame> frames{frame(0), frame(1), frame(2), frame(3)};
  frames[0].metrics.fwhm = 2.0f;
  frames[1].metrics.fwhm = 4.0f;
  frames[2].metrics.fwhm = 0.0f;  // not measured
  frames[3].error = "unreadable";
  frames[3].metrics.fwhm = 100.0f;
  const SessionMedians m = reason_statistics(frames);
  EXPECT_FLOAT_EQ(m.fwhm, 3.0f) << "the mean of the two middle values";
  EXPECT_FLOAT_EQ(m.stars, 100.0f);
  // Without any frames the medians are exactly 0, not NaN.
  const SessionMedians none = reason_statistics({});
  EXPECT_EQ(none.fwhm, 0.0f);
  EXPECT_EQ(none.sky, 0.0f);
}

TEST(LeftOutReport, RangesNounsAndOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> streaks;
    std::string summary;
  };
  const Case cases[] = {
      {"1, 1 and 2 trails give a range", {1, 1, 2},
       "Left out 3 frames for satellite or aircraft trails (1 to 2 per frame)"},
      {"2, 2 and 2 give one value", {2, 2, 2}, "Left out 3 frames for satellite or aircraft trails (2 per frame)"},
      {"one frame", {4}, "Left out 1 frame for satellite or aircraft trails (4 per frame)"},
  };
  for (const Case& c : cases) {
    std::vector<SessionFrame> frames;
    std::vector<LeftOutEntry> entries;
    for (std::size_t i = 0; i < c.streaks.size(); ++i) {
      SessionFrame f = frame(i, {"satellite"});
      f.metrics.streak_count = c.streaks[i];
      frames.push_back(f);
      // The entry's reason stays empty because the summary takes its numbers from the frame's
      // metrics; index and place in the list agree here.
      entries.push_back({i, f.file_name, "trails", ""});
    }
    const LeftOutReport report = left_out_report(frames, entries);
    ASSERT_EQ(report.size(), 1u) << c.name;
    EXPECT_EQ(report[0].summary, c.summary) << c.name;
  }

  // Eccentricities 0.61 and 0.614 differ by less than 0.005: one value.
  std::vector<SessionFrame> oval{frame(0), frame(1), frame(2)};
  // Frame 2 keeps 0.3 and isn't left out, but it counts for the median: the middle of 0.3, 0.61
  // and 0.614 is 0.61.
  oval[0].metrics.eccentricity = 0.61f;
  oval[1].metrics.eccentricity = 0.614f;
  const std::vector<LeftOutEntry> trailed{{0, "a", "trailed", ""}, {1, "b", "trailed", ""}};
  EXPECT_EQ(left_out_report(oval, trailed)[0].summary,
            "Left out 2 frames for trailed or oval stars (eccentricity 0.61 against a session median of 0.61)");

  // A deselected frame alone: the noun "frame".
  const std::vector<LeftOutEntry> by_hand{{0, "a", "deselected", "left out by hand"}};
  EXPECT_EQ(left_out_report(oval, by_hand)[0].summary, "Left out 1 frame by hand");
}

TEST(LeftOutReport, LargestGroupFirstTiesInOrderOfAppearance) {
  std::vector<SessionFrame> frames;
  std::vector<LeftOutEntry> entries;
  const auto add = [&](std::string group) {
    const std::uint64_t i = frames.size();
    frames.push_back(frame(i));
    entries.push_back({i, frames.back().file_name, std::move(group), ""});
  };
  // Soft appears first but has two frames, score has ten, gradient and cloud have three each, so
  // size is compared before order of appearance.
  add("soft");
  add("soft");
  for (int i = 0; i < 10; ++i) add("score");
  add("gradient");
  add("cloud");
  add("cloud");
  add("gradient");
  add("gradient");
  add("cloud");
  const LeftOutReport report = left_out_report(frames, entries);
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[0].group, "score");
  EXPECT_EQ(report[1].group, "gradient") << "three each: gradient appeared first";
  EXPECT_EQ(report[2].group, "cloud");
  EXPECT_EQ(report[3].group, "soft");
  EXPECT_EQ(report[3].indices, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(report[0].summary, "Left out 10 frames below the session's quality cut (score 40 against a cut of 50)");
  EXPECT_EQ(report[3].summary,
            "Left out 2 frames for soft stars (FWHM 3.0 px against a session median of 3.0)");
}

TEST(LeftOutReport, NoFramesNoGroups) {
  // Empty input must give empty lists, with no group holding zero frames.
  EXPECT_TRUE(left_out_reasons({}, {}, {}).empty());
  EXPECT_TRUE(left_out_report({}, {}).empty());
}

}  // namespace
}  // namespace nightloom::leftout
