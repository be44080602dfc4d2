/*
 * Tests how frames are judged at each alignment point and how those qualities become stacking
 * weights. Most tests skip the image measurement and build rows by hand, one per frame with one
 * quality per point, then check the parsed cut text, the weights, the summary lines and the motion
 * coherence against worked numbers. One test measures real blocks on a rendered, shifted surface.
 * A quality of 0 marks a point that could not be measured, and such a point gets weight 0 in the
 * weighting tests.
 */
#include "engine/planetary/point_quality.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/planet_capture.hpp"

namespace nightloom::planetary {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

/// Rows with the given qualities at each point (row-major: rows[r][j]).
std::vector<PointQualityRow> rows_of(const std::vector<std::vector<float>>& q) {
  std::vector<PointQualityRow> rows(q.size());
  for (std::size_t r = 0; r < q.size(); ++r) {
    rows[r].frame_index = r;
    // The row number doubles as the x offset, which lets the last test recognise each row by its
    // offset.
    rows[r].frame_offset = {static_cast<float>(r), 0.0f};
    rows[r].quality = q[r];
    rows[r].confidence.assign(q[r].size(), 1.0f);
    rows[r].point_offsets.assign(q[r].size(), {0.0f, 0.0f});
  }
  return rows;
}

// A null value leaves the cut unset, which selects the plain best-share rule and is different from
// a text that names no mode.
QualityEnvironment cut(const char* value, std::optional<float> floor = std::nullopt) {
  QualityEnvironment e;
  if (value != nullptr) e.point_cut = value;
  e.point_floor = floor;
  return e;
}

TEST(PointCutMode, ParsesOnlyPrefixedNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<PointCutMode> mode;
  };
  // A text without a known prefix gives no mode. Prefixes are case-sensitive, and the number must
  // follow at once, without a space.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"rel:0.5", PointCutMode{PointCut::relative, 0.5f}},
      {"share:2", PointCutMode{PointCut::share, 2.0f}},
      {"pow:1.5", PointCutMode{PointCut::power, 1.5f}},
      {"pow:-1", PointCutMode{PointCut::power, -1.0f}},
      {"rel:1e40", std::nullopt},  // out of f32 range is not a number
      {"0.3", std::nullopt},
      {"share:", std::nullopt},
      {"share: 2", std::nullopt},
      {"rel:abc", std::nullopt},
      {"REL:0.5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_cut_mode(c.value), c.mode) << c.value.value_or("(unset)");
  }
  // Kept out of the table because NaN is not equal to itself, so comparing whole modes would fail
  // even when the parse is right.
  const auto n = point_cut_mode(std::string("share:nan"));
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(n->x));
}

// Ranking is done separately at each point: a quarter of 400 is 100, taken from the last rows at
// point 0 and the first rows at point 1. No frame is kept at both.
TEST(WeightPoints, UnsetCutKeepsTheBestShareAtEachPoint) {
  std::vector<std::vector<float>> q(400);
  for (std::size_t r = 0; r < 400; ++r) {
    // Point 0 ranks rows ascending, point 1 descending.
    q[r] = {static_cast<float>(r + 1), static_cast<float>(400 - r)};
  }
  const auto rows = rows_of(q);
  const PointWeighting w = weight_points(rows, 2, 0.25f, cut(nullptr));
  EXPECT_EQ(w.keep, 100u);
  for (std::size_t r = 0; r < 400; ++r) {
    EXPECT_EQ(w.weights[r][0], r >= 300 ? 1.0f : 0.0f) << r;
    EXPECT_EQ(w.weights[r][1], r < 100 ? 1.0f : 0.0f) << r;
  }
  EXPECT_EQ(w.log,
            "Ranked 400 frames at each of 2 alignment points, keeping the sharpest 100 at each "
            "point. Effectively averaging 100 frames per point, so the sky carries the noise of "
            "that many rather than of all 400.");
}

TEST(WeightPoints, ModesFollowTheCutText) {
  // Ten rows at one point: qualities 10, 9, ..., 1, then a row without quality.
  std::vector<std::vector<float>> q;
  for (int v = 10; v >= 1; --v) q.push_back({static_cast<float>(v)});
  q.push_back({0.0f});
  const auto rows = rows_of(q);
  // Returns the weights of the single point in row order, so index 0 is the row of quality 10,
  // index 9 that of quality 1, and index 10 the unmeasured one.
  auto weights = [&](const QualityEnvironment& e, float keep = 0.25f) {
    std::vector<float> out;
    for (const auto& r : weight_points(rows, 1, keep, e).weights) out.push_back(r[0]);
    return out;
  };
  // keep = round(0.25 * 11) = 3: q_keep = 8.
  const auto soft = weights(cut("0.3"));
  EXPECT_FLOAT_EQ(soft[2], 0.5f);  // q = q_keep
  // A cut text without a mode gives the soft curve 1 / (1 + (q / q_keep)^-1.6). Half the reference
  // quality yields 1 / (1 + 3.03), about 0.25.
  EXPECT_NEAR(soft[6], 1.0f / (1.0f + std::pow(0.5f, -1.6f)), 1e-6f);  // q = 4 = q_keep / 2
  EXPECT_EQ(soft[10], 0.0f);
  const auto twice = weights(cut("0.3"), 0.1f);  // keep 1: q_keep 10; q 10 -> 0.5
  EXPECT_FLOAT_EQ(twice[0], 0.5f);
  // 0.55 * 11 = 6.05 rounds to 6 kept rows, so the sixth best quality, 5, is the reference. The
  // top row at 10 is twice that and gets about 0.75.
  EXPECT_NEAR(weights(cut("0.3"), 0.55f)[0], 0.7516f, 1e-3f);  // keep 6: q_keep 5, q = 2 q_keep

  struct Case {
    const char* cut;
    std::optional<float> floor;
    std::vector<float> expect;
  };
  // The relative and power modes measure against 9 here, not the best value of 10: rel:0.5 cuts at
  // 4.5, and pow:1 gives q / 9 capped at 1. When a relative cut passes too few rows, a floor keeps
  // the best three, or all measured rows if the floor is infinite. The unmeasured row stays at 0
  // throughout.
  const Case cases[] = {
      {"share:2", std::nullopt, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"rel:0", std::nullopt, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"rel:0.5", std::nullopt, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},  // q >= 4.5, floor 3
      {"rel:1e30", std::nullopt, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"rel:1e30", std::numeric_limits<float>::infinity(), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"share:nan", std::nullopt, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"share:0.3", std::nullopt, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"pow:1", std::nullopt, {1, 1, 8.0f / 9, 7.0f / 9, 6.0f / 9, 5.0f / 9, 4.0f / 9, 3.0f / 9,
                               2.0f / 9, 1.0f / 9, 0}},
  };
  for (const Case& c : cases) {
    const auto w = weights(cut(c.cut, c.floor));
    ASSERT_EQ(w.size(), c.expect.size());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_FLOAT_EQ(w[i], c.expect[i]) << c.cut << " " << i;
  }
  // A negative power lifts the weaker rows above 1 and is clamped where the
  // weights are spread over the pixels; nothing here may crash or be NaN.
  for (const float v : weights(cut("pow:-1"))) EXPECT_FALSE(std::isnan(v));
}

// With a single row the reference is that row's own quality, so the ratio is 1: the soft curve
// gives one half, and any power of 1 is 1.
TEST(WeightPoints, OneRowIsItsOwnReference) {
  const auto rows = rows_of({{3.0f}});
  EXPECT_FLOAT_EQ(weight_points(rows, 1, 0.25f, cut("soft")).weights[0][0], 0.5f);
  EXPECT_FLOAT_EQ(weight_points(rows, 1, 0.25f, cut("pow:2")).weights[0][0], 1.0f);
  // No point measurable: all weights 0 and the effective count is the row count.
  const PointWeighting none = weight_points(rows_of({{0.0f}, {0.0f}}), 1, 0.25f, cut(nullptr));
  EXPECT_EQ(none.weights[0][0], 0.0f);
  EXPECT_EQ(none.effective, 2.0);
}

TEST(QualityGraph, NeedsEightPositiveValuesAtAPoint) {
  std::vector<std::vector<float>> q;
  // Point 0 has ten positive qualities and point 1 only seven, so the line rests on point 0 alone.
  // Measured against 9, its median frame of quality 5 gives 0.56 and its 10th percentile frame of
  // quality 9 gives 1.00.
  for (int v = 10; v >= 1; --v) q.push_back({static_cast<float>(v), v <= 7 ? 1.0f : 0.0f});
  const auto rows = rows_of(q);
  EXPECT_EQ(quality_graph_line(rows, 2),
            "Quality graph: the median frame reaches 0.56 of the best at a typical point, the 10th "
            "percentile frame 1.00.");
  const auto seven = rows_of({{7}, {6}, {5}, {4}, {3}, {2}, {1}});
  EXPECT_FALSE(quality_graph_line(seven, 1));
  EXPECT_EQ(motion_coherence(seven), 1.0f);
}

TEST(MotionCoherence, AlternatingOffsetsAreIncoherentAndDriftIsCoherent) {
  std::vector<PointQualityRow> alternating(12), drifting(12), broken(12);
  for (std::size_t r = 0; r < 12; ++r) {
    // Two points move in opposite directions and a third stands still, so the shared motion is
    // zero and only the local motion counts. It flips sign at every frame in one set and changes
    // slowly along a sine in the other.
    const float s = r % 2 == 0 ? 1.0f : -1.0f;
    const float t = static_cast<float>(r) * 0.2f;
    alternating[r].point_offsets = {{s, 0}, {-s, 0}, {0, 0}};
    drifting[r].point_offsets = {{std::sin(t), 0}, {-std::sin(t), 0}, {0, 0}};
    broken[r].point_offsets = {{std::sin(t), nan}, {-std::sin(t), 0}, {0, 0}};
  }
  EXPECT_EQ(motion_coherence(alternating), 0.05f);
  EXPECT_GT(motion_coherence(drifting), 0.5f);
  // The NaN is in the y component, where the other sets hold 0. It must not spread into the
  // result, which has to equal that of the clean drift exactly.
  EXPECT_EQ(motion_coherence(broken), motion_coherence(drifting));
}

// Both frames come from one texture with the same blur, so they differ by the known shift alone
// and the measured offset can be checked against it.
TEST(MeasurePoints, FindsTheShiftAndJudgesDarkAndUndefinedBlocks) {
  testsupport::TexturedScene s;
  s.width = s.height = 96;
  const auto tex = testsupport::make_texture(s);
  const ImageBuf ref = testsupport::render_surface_frame(tex, {.blur_sigma_px = 0.8});
  const ImageBuf moved = testsupport::render_surface_frame(tex, {.shift_x = 2, .shift_y = -1, .blur_sigma_px = 0.8});
  AlignmentPlan plan;
  plan.width = plan.height = 96;
  plan.channels = 1;
  plan.measure = std::vector<float>(ref.data);
  plan.search_radius = 12;
  plan.points = {{12, 30, 30}, {12, 60, 60}};
  // The frame's overall shift is passed as the starting offset, and the result includes it: a
  // point that follows the frame reports about (2, -1), not a remainder near 0.
  const auto m = measure_points(plan, moved.data, moved.data, {2, -1});
  for (const PointMeasure& p : m) {
    EXPECT_NEAR(p.dx, 2.0f, 0.1f);
    EXPECT_NEAR(p.dy, -1.0f, 0.1f);
    EXPECT_GT(p.quality, 0.0f);
    EXPECT_GT(p.confidence, 0.0f);
    EXPECT_LE(p.confidence, 1.0f);
  }
  const std::vector<float> dark(96 * 96, 0.0f);
  // The shift is searched in the first plane and the quality judged in the second, so a dark
  // second plane gives quality 0 even though the match itself is good.
  for (const PointMeasure& p : measure_points(plan, moved.data, dark, {2, -1})) {
    EXPECT_EQ(p.quality, 0.0f);
  }
  const std::vector<float> undefined(96 * 96, nan);
  // The reverse case: the second plane is usable but there is nothing defined to match against,
  // and the quality must come out as 0 rather than NaN.
  for (const PointMeasure& p : measure_points(plan, undefined, moved.data, {0, 0})) {
    EXPECT_EQ(p.quality, 0.0f);
  }
}

TEST(CollectFrameOffsets, KeepsRowOrder) {
  const auto rows = rows_of({{1}, {2}, {3}});
  EXPECT_EQ(collect_frame_offsets(rows),
            (std::vector<std::array<float, 2>>{{0, 0}, {1, 0}, {2, 0}}));
}

}  // namespace
}  // namespace nightloom::planetary
