#include "pipeline/session/quality.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nightloom::quality {
namespace {

using Issues = std::vector<std::string>;

/// A well-behaved frame: round stars, plenty of them, clean sky.
FrameMetrics clean_frame() {
  FrameMetrics m;
  m.star_count = 100;
  m.fwhm = 2.0f;
  m.eccentricity = 0.3f;
  m.background_level = 0.1f;
  m.snr = 10.0f;
  return m;
}

TEST(Percentile, TakesTheRoundedIndexOfTheSortedValues) {
  const std::vector<float> v{5.0f, 1.0f, 4.0f, 2.0f, 3.0f};
  EXPECT_EQ(percentile(v, 0.5f), 3.0f);  // index 2
  EXPECT_EQ(percentile(v, 0.9f), 5.0f);  // index round(3.6) = 4
  EXPECT_EQ(percentile(v, 0.1f), 1.0f);  // index round(0.4) = 0
  EXPECT_EQ(percentile(v, 0.125f), 2.0f);  // index round(0.5) = 1, half away from zero
  EXPECT_EQ(percentile(v, -3.0f), 1.0f);
  EXPECT_EQ(percentile(v, 7.0f), 5.0f);
  EXPECT_EQ(percentile({}, 0.5f), 0.0f);
}

// Known truth worked by hand: FWHM 2, 2, 4 gives f10 = 2, f90 = 4, fHi = 4;
// equal eccentricities (e30 = 0.3, eHi = 0.42) give no trailing; equal SNR
// (s10 = 10, sHi = 13) gives snr 0; flat clean sky gives background 1.
TEST(Grading, ScoresAgainstTheSessionSpread) {
  std::vector<FrameMetrics> m(3, clean_frame());
  m[2].fwhm = 4.0f;
  const auto grades = grade_frame(m, true);
  ASSERT_EQ(grades.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(grades[i].sharpness, 1.0f);
    EXPECT_EQ(grades[i].roundness, 1.0f);
    EXPECT_EQ(grades[i].trailing_penalty, 0.0f);
    EXPECT_EQ(grades[i].snr, 0.0f);
    EXPECT_EQ(grades[i].background, 1.0f);
    EXPECT_EQ(grades[i].artifact_penalty, 0.0f);
    EXPECT_NEAR(grades[i].score, 70.0f, 1e-4f);
    EXPECT_TRUE(grades[i].issues.empty());
  }
  EXPECT_EQ(grades[2].sharpness, 0.0f);
  EXPECT_NEAR(grades[2].score, 42.0f, 1e-4f);
  EXPECT_EQ(grades[2].issues, (Issues{"Soft focus"}));  // 4 > 1.6 x 2
  // cut = clamp(70 - 1.3 x 28, 30, 72) = 33.6; nobody is below it.
  for (const auto& g : grades) {
    EXPECT_NEAR(g.cut, 33.6f, 1e-4f);
    EXPECT_FALSE(g.auto_rejected);
  }
}

TEST(Grading, SkyProblemsGetTheirLabels) {
  // Four clean frames set the session's sky level (b50 = 0.1) and stars
  // (c50 = 100); the fifth is hazy, graded, trailed and clipped.
  std::vector<FrameMetrics> m(5, clean_frame());
  FrameMetrics& bad = m[4];
  bad.background_level = 0.2f;
  bad.background_gradient = 0.2f;  // g = 0.2 / 0.2001
  bad.star_count = 20;             // deficit 0.8
  bad.streak_count = 1;
  bad.saturated_fraction = 0.011f;
  bad.eccentricity = 0.9f;
  const auto grades = grade_frame(m, true);
  // Labels come in the order in which they decide a left-out reason: the
  // first is the one the frame table shows and the report gives.
  EXPECT_EQ(grades[4].issues, (Issues{"Cloud or haze", "Star trailing", "1 satellite/aircraft trail", "Overexposed",
                                      "Strong gradient"}));
  // L = 0.1 / 0.1001 (over 0.6), so haze = 0.8.
  const float haze = 0.8f;
  const float expected_artifact = 0.45f / 3.0f + 0.35f * (0.011f / 0.02f) + 0.8f * haze;
  EXPECT_NEAR(grades[4].artifact_penalty, std::fmin(expected_artifact, 1.0f), 1e-6f);
  EXPECT_EQ(grades[4].trailing_penalty, 1.0f);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(grades[i].issues.empty()) << i;
}

TEST(Grading, ThreeTrailsUseTheFullTrailTerm) {
  std::vector<FrameMetrics> m(4, clean_frame());
  m[1].streak_count = 3;
  m[2].streak_count = 7;
  const auto grades = grade_frame(m, true);
  EXPECT_EQ(grades[1].issues, (Issues{"3 satellite/aircraft trails"}));
  EXPECT_EQ(grades[2].issues, (Issues{"7 satellite/aircraft trails"}));
  EXPECT_EQ(grades[1].artifact_penalty, 0.45f);
  EXPECT_EQ(grades[2].artifact_penalty, 0.45f);
}

TEST(Grading, WithoutAnyMeasuredFwhmSharpnessIsZero) {
  std::vector<FrameMetrics> m(4, clean_frame());
  for (auto& f : m) f.fwhm = 0.0f;
  m[3].fwhm = -1.0f;
  for (const auto& g : grade_frame(m, true)) {
    EXPECT_EQ(g.sharpness, 0.0f);
    EXPECT_TRUE(g.issues.empty());
  }
}

TEST(Grading, NanMeasurementsAddNoIssueAndKeepTheScoreFinite) {
  std::vector<FrameMetrics> m(5, clean_frame());
  const float nan = std::nanf("");
  m[4].fwhm = nan;
  m[4].eccentricity = nan;
  m[4].snr = nan;
  m[4].background_gradient = nan;
  m[4].saturated_fraction = nan;
  const auto grades = grade_frame(m, true);
  // A sub-score that cannot be measured counts as 0, never as NaN (which
  // would sort above every real score and escape the cut): the frame falls
  // below the cut, and no measurement label is added.
  EXPECT_TRUE(std::isfinite(grades[4].score));
  EXPECT_EQ(grades[4].snr, 0.0f);
  EXPECT_EQ(grades[4].sharpness, 0.0f);
  EXPECT_LT(grades[4].score, grades[0].cut);
  EXPECT_TRUE(grades[4].auto_rejected);
  EXPECT_EQ(grades[4].issues, (Issues{"Below session quality threshold"}));
}

TEST(Grading, ASingleFrameIsNeverRejected) {
  FrameMetrics m = clean_frame();
  m.star_count = 3;
  const auto grades = grade_frame(std::vector<FrameMetrics>{m}, true);
  ASSERT_EQ(grades.size(), 1u);
  EXPECT_EQ(grades[0].snr, 1.0f);
  EXPECT_TRUE(grades[0].issues.empty());
  EXPECT_FALSE(grades[0].auto_rejected);
  EXPECT_TRUE(grade_frame({}, true).empty());
}

TEST(Grading, TwoSparseFramesStayRejectedAfterTheRelease) {
  std::vector<FrameMetrics> m(2, clean_frame());
  m[0].star_count = 5;
  m[1].star_count = 5;
  m[1].fwhm = 2.5f;  // different scores, so the release looks at frame 0
  const auto grades = grade_frame(m, true);
  for (const auto& g : grades) {
    EXPECT_TRUE(g.auto_rejected);
    EXPECT_EQ(g.issues.back(), "Too few stars to register");
  }
}

TEST(Grading, ASunSessionHasNoStarRule) {
  std::vector<FrameMetrics> m(6, clean_frame());
  for (auto& f : m) f.star_count = 2;
  m[0].star_count = 0;
  for (const auto& g : grade_frame(m, false)) {
    EXPECT_FALSE(g.auto_rejected);
    EXPECT_TRUE(std::find(g.issues.begin(), g.issues.end(), "Too few stars to register") == g.issues.end());
  }
}

// The threshold pass alone, on the ten scores of a worked example: m = 64
// (index round(4.5) = 5), p = 40 (index round(0.9) = 1), cut = 64 - 1.3 x 24.
TEST(SessionCut, OnlyTheFrameFarBelowTheSessionIsRejected) {
  const std::vector<float> scores{66, 20, 40, 50, 60, 62, 64, 68, 70, 72};
  for (const bool soft : {false, true}) {
    std::vector<FrameGrade> grades(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) grades[i].score = scores[i];
    if (soft) grades[1].issues.emplace_back("Soft focus");
    const std::vector<FrameMetrics> m(scores.size(), clean_frame());
    apply_session_cut(grades, m, true);
    for (std::size_t i = 0; i < grades.size(); ++i) {
      EXPECT_FLOAT_EQ(grades[i].cut, 32.8f);
      EXPECT_EQ(grades[i].auto_rejected, i == 1) << i;
      if (i != 1) {
        EXPECT_TRUE(grades[i].issues.empty());
      }
    }
    EXPECT_EQ(grades[1].issues, (Issues{soft ? "Soft focus" : "Below session quality threshold"}));
  }
}

TEST(SessionCut, RejectionByScoreStopsAtFortyPercent) {
  // Four frames far below the best: the cut clamps up to 30, the cap is 2.
  const std::vector<float> scores{10, 11, 12, 13, 90};
  std::vector<FrameGrade> grades(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) grades[i].score = scores[i];
  const std::vector<FrameMetrics> m(scores.size(), clean_frame());
  apply_session_cut(grades, m, true);
  EXPECT_EQ(grades[0].cut, 30.0f);  // m = 12, p = 10: 12 - 2.6 = 9.4, clamped up
  std::vector<bool> rejected;
  for (const auto& g : grades) rejected.push_back(g.auto_rejected);
  EXPECT_EQ(rejected, (std::vector<bool>{true, true, false, false, false}));
}

std::vector<bool> rejected_flags(const std::vector<float>& scores,
                                 const std::vector<std::uint64_t>& star_counts,
                                 std::vector<FrameGrade>* out = nullptr) {
  std::vector<FrameGrade> grades(scores.size());
  std::vector<FrameMetrics> m(scores.size(), clean_frame());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    grades[i].score = scores[i];
    m[i].star_count = star_counts[i];
  }
  apply_session_cut(grades, m, true);
  std::vector<bool> rejected;
  for (const auto& g : grades) rejected.push_back(g.auto_rejected);
  if (out != nullptr) *out = grades;
  return rejected;
}

TEST(SessionCut, SparseFramesAreRejectedOutsideTheCap) {
  // Sorted: 10 (frame 5), 50, 60, 70 (frame 2), 80, 90. m = 70, p = 50,
  // cut = 70 - 1.3 x 20 = 44; frame 5 goes by score, the four sparse
  // frames by their stars, frame 2 stays.
  EXPECT_EQ(rejected_flags({50, 80, 70, 60, 90, 10}, {3, 3, 100, 3, 3, 100}),
            (std::vector<bool>{true, true, false, true, true, true}));
}

TEST(SessionCut, WhenEveryFrameFallsTheBetterHalfIsReleased) {
  // Scores 1..5, the three worst sparse: the cut clamps at 30 and the cap
  // of 2 takes frames 3 and 4 by score. All fell, so the best two
  // positions (frames 4 and 3) are released; their labels stay.
  std::vector<FrameGrade> grades;
  EXPECT_EQ(rejected_flags({1, 2, 3, 4, 5}, {3, 3, 3, 100, 100}, &grades),
            (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(grades[3].issues, (Issues{"Below session quality threshold"}));
  EXPECT_EQ(grades[4].issues, (Issues{"Below session quality threshold"}));
  EXPECT_EQ(grades[0].issues, (Issues{"Too few stars to register"}));

  // Scores 1..6 with the two best sparse: they use up two of the three
  // release positions and stay; only the frame at 4 comes back.
  EXPECT_EQ(rejected_flags({1, 2, 3, 4, 5, 6}, {3, 3, 100, 100, 3, 3}),
            (std::vector<bool>{true, true, true, false, true, true}));
}

// ---- Session words ----------------------------------------------------------

TEST(SessionWords, SkyLevel) {
  struct Case {
    float level;
    std::string_view word;
  };
  for (const Case c : {Case{0.01f, "Low"}, Case{0.0149f, "Low"}, Case{0.015f, "Moderate"},
                       Case{0.049f, "Moderate"}, Case{0.05f, "High"}, Case{0.129f, "High"},
                       Case{0.13f, "Severe"}, Case{0.8f, "Severe"}}) {
    std::vector<FrameMetrics> m(3, clean_frame());
    m[0].background_level = 0.0f;   // below the median
    m[1].background_level = c.level;
    m[2].background_level = 1.0f;   // above it
    EXPECT_EQ(describe_level(m), c.word) << c.level;
  }
  EXPECT_EQ(describe_level({}), "Unknown");
}

TEST(SessionWords, Conditions) {
  struct Case {
    float eccentricity;
    std::uint64_t streaks;
    std::string_view word;
  };
  // q = 0.5 shape + 0.3 (nothing rejected) + 0.2 trails.
  for (const Case c : {Case{0.3f, 0, "Excellent"}, Case{0.65f, 0, "Good"}, Case{0.85f, 0, "Fair"},
                       Case{0.85f, 2, "Challenging"}}) {
    std::vector<FrameMetrics> m(4, clean_frame());
    for (auto& f : m) {
      f.eccentricity = c.eccentricity;
      f.streak_count = c.streaks;
    }
    const std::vector<FrameGrade> grades(4);
    EXPECT_EQ(describe_seeing(m, grades), c.word) << c.eccentricity << " " << c.streaks;
  }
  EXPECT_EQ(describe_seeing({}, {}), "Unknown");
  EXPECT_EQ(describe_seeing(std::vector<FrameMetrics>(2), std::vector<FrameGrade>(3)), "Unknown");
}

TEST(SessionWords, ConditionsCountOnlyKeptFramesUnlessAllFell) {
  // Three round frames kept, four elongated ones rejected (share over 0.4):
  // q = 0.5 + 0 + 0.2 = 0.7. Counting the rejected would give 0.2.
  std::vector<FrameMetrics> m(7, clean_frame());
  std::vector<FrameGrade> grades(7);
  for (std::size_t i = 3; i < 7; ++i) {
    m[i].eccentricity = 0.9f;
    grades[i].auto_rejected = true;
  }
  EXPECT_EQ(describe_seeing(m, grades), "Good");
  for (auto& g : grades) g.auto_rejected = true;
  EXPECT_EQ(describe_seeing(m, grades), "Challenging");  // all counted: E = 0.9
}

std::vector<FrameMetrics> elongated(float u, float centre, float edge, float coherence, std::size_t n = 5) {
  std::vector<FrameMetrics> m(n, clean_frame());
  for (auto& f : m) {
    f.eccentricity = u;
    f.eccentricity_centre = centre;
    f.eccentricity_edge = edge;
    f.elongation_coherence = coherence;
  }
  return m;
}

TEST(SessionWords, ElongationNeedsFourFramesAndVisibleStretch) {
  EXPECT_FALSE(describe_elongation(elongated(0.44f, 0.44f, 0.44f, 0.9f)));
  EXPECT_FALSE(describe_elongation(elongated(0.7f, 0.7f, 0.7f, 0.9f, 3)));
  EXPECT_FALSE(describe_elongation(elongated(std::nanf(""), 0.7f, 0.7f, 0.9f)));
  EXPECT_EQ(describe_elongation(elongated(0.62f, 0.62f, 0.62f, 0.9f)),
            "Stars are noticeably oval across the whole session (eccentricity 0.62, the long axis "
            "about 1.3x the short). They are stretched the same way everywhere in the field, centre "
            "included, which is the mount rather than the optics (drift from polar alignment, "
            "guiding, or wind), so check the tracking before the next session. Every frame shares "
            "it, so no frames were rejected for it alone.");
}

TEST(SessionWords, ElongationNamesItsCause) {
  struct Case {
    float u, centre, edge, coherence;
    std::string_view shape;
    std::string_view cause;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 0.5f, 0.5f, "slightly oval", "The frames do not say whether that is the optics or the tracking."},
      {0.8f, 0.5f, 0.9f, 0.9f, "clearly elongated",
       "They stretch towards the edges, which is the optics, and they are also stretched the same way at the "
       "centre, which is the mount, so the lens and the tracking are both contributing."},
      {0.6f, 0.2f, 0.8f, 0.9f, "noticeably oval",
       "They are rounder at the centre and stretch towards the edges, which is the optics rather than the "
       "tracking: coma, field curvature or camera tilt."},
  };
  for (const Case& c : cases) {
    const auto s = describe_elongation(elongated(c.u, c.centre, c.edge, c.coherence));
    ASSERT_TRUE(s);
    EXPECT_NE(s->find(c.shape), std::string::npos) << *s;
    EXPECT_NE(s->find(c.cause), std::string::npos) << *s;
  }
}

}  // namespace
}  // namespace nightloom::quality
