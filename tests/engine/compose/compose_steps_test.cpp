#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/compose/compose.hpp"

namespace nightloom::compose {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ComposeLevels, MedianNoiseAndPercentileOfEveryNinthSample) {
  // Every 9th sample is 0..999 (in a scrambled order); the others are huge
  // and must not be looked at.
  std::vector<float> plane(9000, 1e9f);
  for (std::size_t k = 0; k < 1000; ++k) plane[9 * k] = static_cast<float>((k * 7919) % 1000);
  const ChannelLevels lv = channel_levels(plane);
  // median = 500; MAD = 250; noise = 370.65; black = 500 - 741.3;
  // p99.9 index round(999 * 0.999) = 998 -> 998; white = max(998, black + 7413).
  const float noise = 1.4826f * 250.0f;
  const float black = 500.0f - 2.0f * noise;
  EXPECT_FLOAT_EQ(lv.black, black);
  EXPECT_FLOAT_EQ(lv.span, (black + 20.0f * noise) - black);

  const std::vector<float> all_nan(100, kNaN);
  const ChannelLevels none = channel_levels(all_nan);
  EXPECT_EQ(none.black, 0.0f);
  EXPECT_EQ(none.span, 1.0f);
  std::vector<float> p = all_nan;
  normalise_channel(p, none.black, none.span, false);
  for (float v : p) EXPECT_EQ(v, 0.0f);
}

TEST(ComposeLevels, FlatPlaneKeepsTheSmallestNoiseAndSpan) {
  const std::vector<float> flat(900, 0.25f);
  const ChannelLevels lv = channel_levels(flat);
  EXPECT_FLOAT_EQ(lv.black, 0.25f - 2e-7f);
  EXPECT_NEAR(lv.span, 2e-6f, 1e-7f);
}

TEST(ComposeLevels, NormaliseClipsOrKeepsHeadroom) {
  std::vector<float> a = {-1.0f, 0.5f, 1.5f, 3.0f, kNaN, kInf, -kInf};
  std::vector<float> b = a;
  normalise_channel(a, 0.5f, 2.0f, false);
  normalise_channel(b, 0.5f, 2.0f, true);
  const std::vector<float> clipped = {0.0f, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> kept = {0.0f, 0.0f, 0.5f, 1.25f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(a, clipped);
  EXPECT_EQ(b, kept);
}

TEST(ComposeLevels, WeightIsClampedAndOnlyAppliedAwayFromOne) {
  const std::pair<float, float> cases[] = {
      {1.00005f, 0.6f}, {-2.0f, 0.0f}, {10.0f, 2.4f}, {kNaN, 0.6f}, {0.5f, 0.3f}, {3.0f, 1.8f}, {kInf, 0.6f}};
  for (const auto& [w, want] : cases) {
    std::vector<float> p = {0.6f};
    weight_channel(p, w);
    EXPECT_FLOAT_EQ(p[0], want) << w;
  }
}

TEST(ComposeBands, MissingPlanesAreFilledFromTheNearestOrBetween) {
  const auto planes_of = [](std::array<bool, 3> present) {
    ColourPlanes p;
    p.width = 2;
    p.height = 1;
    for (std::size_t c = 0; c < 3; ++c) {
      if (!present[c]) continue;
      p.rgb[c] = Plane(std::vector<float>{0.1f * static_cast<float>(c + 1), 0.2f * static_cast<float>(c + 1)});
      p.count[c] = 1;
    }
    return p;
  };
  ColourPlanes rb = planes_of({true, false, true});
  fill_missing_bands(rb);
  EXPECT_FLOAT_EQ((*rb.rgb[1])[0], (0.1f + 0.3f) * 0.5f);
  ColourPlanes rg = planes_of({true, true, false});
  fill_missing_bands(rg);
  EXPECT_EQ(*rg.rgb[2], std::vector<float>(*rg.rgb[1]));
  ColourPlanes gb = planes_of({false, true, true});
  fill_missing_bands(gb);
  EXPECT_EQ(*gb.rgb[0], std::vector<float>(*gb.rgb[1]));
  ColourPlanes b = planes_of({false, false, true});
  fill_missing_bands(b);
  EXPECT_EQ(*b.rgb[0], std::vector<float>(*b.rgb[2]));
  EXPECT_EQ(*b.rgb[1], std::vector<float>(*b.rgb[2]));
}

TEST(ComposeBands, SaturationReductionTowardsRec709Grey) {
  ImageBuf pic(SampleVector(std::vector<float>{0.8f, 0.2f, 0.1f}), 1, 1, 3);
  ImageBuf grey = pic;
  const float y = 0.2126f * 0.8f + 0.7152f * 0.2f + 0.0722f * 0.1f;
  reduce_saturation(grey, 0.0f);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(grey.data[c], y);
  reduce_saturation(pic, 0.34f);
  EXPECT_FLOAT_EQ(pic.data[0], y + (0.8f - y) * 0.34f);
  EXPECT_FLOAT_EQ(pic.data[2], y + (0.1f - y) * 0.34f);
}

std::vector<std::uint8_t> full_mask(std::size_t w, std::size_t h) { return std::vector<std::uint8_t>(w * h, 1); }

TEST(ComposeArea, GreedyTrimOfTheWorstEdge) {
  const std::size_t W = 400;
  const std::size_t H = 300;
  // Fully covered: nothing cut.
  EXPECT_EQ(common_area(full_mask(W, H), W, H), (AreaRect{0, 0, W, H}));
  // The left 10 columns uncovered (a channel shifted right): they go one by one.
  auto shifted = full_mask(W, H);
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 0; x < 10; ++x) shifted[y * W + x] = 0;
  EXPECT_EQ(common_area(shifted, W, H), (AreaRect{10, 0, W, H}));
  // Overlap on half the width.
  auto half = full_mask(W, H);
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 200; x < W; ++x) half[y * W + x] = 0;
  EXPECT_EQ(common_area(half, W, H), (AreaRect{0, 0, 200, H}));
  // Overlap on a sixth: the trim would keep less than a fifth, so nothing is cut.
  auto sixth = full_mask(W, H);
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 67; x < W; ++x) sixth[y * W + x] = 0;
  EXPECT_EQ(common_area(sixth, W, H), (AreaRect{0, 0, W, H}));
  // Exactly 2% of the top row uncovered is kept; one pixel more is trimmed.
  auto edge = full_mask(W, H);
  for (std::size_t x = 0; x < 8; ++x) edge[x] = 0;
  EXPECT_EQ(common_area(edge, W, H), (AreaRect{0, 0, W, H}));
  edge[8] = 0;
  EXPECT_EQ(common_area(edge, W, H), (AreaRect{0, 1, W, H}));
}

TEST(ComposeArea, EqualSharesTrimARowFirstWhenTallAndAColumnWhenWide) {
  // A corner pixel makes the top row and the left column equally bad.
  const auto corner = [](std::size_t w, std::size_t h) {
    auto m = full_mask(w, h);
    m[0] = 0;
    return m;
  };
  // 20 x 20: 1/20 = 5% on both; square counts as tall: the top row goes.
  EXPECT_EQ(common_area(corner(20, 20), 20, 20), (AreaRect{0, 1, 20, 20}));
  // 30 wide x 20 tall: top 1/30, left 1/20: the left is worse and goes.
  EXPECT_EQ(common_area(corner(30, 20), 30, 20), (AreaRect{1, 0, 30, 20}));
  // 20 wide x 30 tall: top 1/20 is worse.
  EXPECT_EQ(common_area(corner(20, 30), 20, 30), (AreaRect{0, 1, 20, 30}));
}

TEST(ComposeLuminance, KeepsHueAndTakesBrightness) {
  ImageBuf pic(SampleVector(std::vector<float>{0.0f, 0.3f, 0.01f, 0.0f, 0.2f, 0.01f, 0.0f, 0.1f, 0.01f}), 3, 1, 3);
  const std::vector<float> lum = {0.5f, 0.4f, 1.0f};
  ASSERT_TRUE(apply_luminance_layer(pic, lum));
  // Black colour: grey L.
  EXPECT_EQ(pic.at(0, 0, 0), 0.5f);
  EXPECT_EQ(pic.at(1, 0, 0), 0.5f);
  EXPECT_EQ(pic.at(2, 0, 0), 0.5f);
  // Ratios kept, Y becomes L.
  const float r = pic.at(0, 1, 0);
  const float g = pic.at(1, 1, 0);
  const float b = pic.at(2, 1, 0);
  EXPECT_NEAR(r / g, 1.5f, 1e-5f);
  EXPECT_NEAR(g / b, 2.0f, 1e-5f);
  EXPECT_NEAR(0.2126f * r + 0.7152f * g + 0.0722f * b, 0.4f, 1e-6f);
  // Y = 0.01, L = 1: k limited to 40.
  EXPECT_FLOAT_EQ(pic.at(0, 2, 0), 0.4f);
  EXPECT_FALSE(apply_luminance_layer(pic, std::vector<float>{1.0f}));
}

}  // namespace
}  // namespace nightloom::compose
