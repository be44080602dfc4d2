#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/stars/star_background.hpp"
#include "imagebuf/grid_plane.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A picture whose sample value encodes its plane, column and row.
ImageBuf coded(std::size_t w, std::size_t h, std::size_t c) {
  ImageBuf img(w, h, c);
  for (std::size_t p = 0; p < c; ++p)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) img.at(p, x, y) = 100.0f * p + 10.0f * y + x;
  return img;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
  return out;
}

TEST(ImageBuf, PlanesAreContiguousRowMajor) {
  const ImageBuf img = coded(4, 3, 3);
  EXPECT_EQ(img.plane(1)[0], 100.0f);
  EXPECT_EQ(img.plane(2)[2 * 4 + 3], 223.0f);
  EXPECT_EQ(img.plane(0).size(), 12u);
  ImageBuf copy = img.clone();
  copy.plane_mut(0)[0] = -1.0f;
  EXPECT_EQ(img.plane(0)[0], 0.0f) << "a copy must not share samples";
}

TEST(ImageBuf, LuminanceUsesFixedWeightsAndPlaneRules) {
  ImageBuf rgb(1, 1, 3);
  rgb.data = {1.0f, 0.5f, 0.25f};
  const float expected = (1.0f * 0.2126f + 0.5f * 0.7152f) + 0.25f * 0.0722f;
  EXPECT_EQ(imagebuf::luminance(rgb)[0], expected);

  // Two planes: G and B both come from plane 1.
  ImageBuf two(1, 1, 2);
  two.data = {1.0f, 0.5f};
  EXPECT_EQ(imagebuf::luminance(two)[0], (1.0f * 0.2126f + 0.5f * 0.7152f) + 0.5f * 0.0722f);

  ImageBuf grey = coded(5, 2, 1);
  EXPECT_EQ(imagebuf::luminance(grey), grey.data);
}

TEST(ImageBuf, LuminanceIsBitIdenticalForAnyThreadCount) {
  ImageBuf img(1531, 977, 3);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = std::sin(0.001f * i) * 1.7f;
  std::vector<float> one, many;
  {
    par::ThreadLimit limit(1);
    one = imagebuf::luminance(img);
  }
  {
    par::ThreadLimit limit(8);
    many = imagebuf::luminance(img);
  }
  EXPECT_EQ(bits(one), bits(many));
}

TEST(ImageBuf, MonoToRgbCopiesPlaneZeroOnly) {
  const ImageBuf img = coded(3, 2, 2);
  const ImageBuf rgb = img.mono_to_rgb();
  ASSERT_EQ(rgb.channels, 3u);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rgb.plane(c)[i], img.plane(0)[i]);
}

TEST(ImageBuf, ResizeToSameSizeIsExactUnclampedCopy) {
  ImageBuf img(2, 2, 1);
  img.data = {-0.5f, 2.0f, nan, 0.25f};
  const ImageBuf same = img.resize_clamped(2, 2);
  EXPECT_EQ(same.data[0], -0.5f);
  EXPECT_EQ(same.data[1], 2.0f);
  EXPECT_TRUE(std::isnan(same.data[2]));
}

TEST(ImageBuf, ResizeClampsToUnitRange) {
  ImageBuf img(8, 8, 2);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = (i % 2) ? 3.0f : -3.0f;
  const ImageBuf small = img.resize_clamped(3, 5);
  ASSERT_EQ(small.width, 3u);
  ASSERT_EQ(small.height, 5u);
  ASSERT_EQ(small.data.size(), 30u);
  for (float v : small.data) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(ImageBuf, BilinearSampleInterpolatesAndClampsCoordinates) {
  const ImageBuf img = coded(4, 3, 1);  // value 10y + x: bilinear reproduces it
  EXPECT_FLOAT_EQ(img.sample_bilinear(0, 1.25f, 0.5f), 6.25f);
  EXPECT_FLOAT_EQ(img.sample_bilinear(0, 3.0f, 2.0f), 23.0f);
  EXPECT_FLOAT_EQ(img.sample_bilinear(0, -5.0f, 10.0f), 20.0f);
  EXPECT_TRUE(std::isnan(img.sample_bilinear(0, nan, 1.0f)));
}

TEST(ImageBuf, BicubicReproducesLinearRampsAndClampsTaps) {
  const ImageBuf img = coded(6, 5, 1);
  // Catmull-Rom reproduces linear functions exactly away from the border.
  EXPECT_NEAR(img.sample_bicubic(0, 2.3f, 1.6f), 16.0f + 2.3f, 1e-4f);
  // At the border the clamped taps hold the edge value flat.
  EXPECT_NEAR(img.sample_bicubic(0, 0.0f, 0.0f), 0.0f, 1e-6f);
  EXPECT_NEAR(img.sample_bicubic(0, 99.0f, 99.0f), 45.0f, 1e-5f);
  // Overshoot is allowed: a step edge rings.
  ImageBuf step(6, 1, 1);
  step.data = {0, 0, 0, 1, 1, 1};
  EXPECT_LT(step.sample_bicubic(0, 1.5f, 0.0f), 0.0f);
}

TEST(ImageBuf, WarpIdentityIsExactAndOutsidePointsComeFromFallback) {
  const ImageBuf img = coded(7, 5, 3);
  SimilarityWarp id{3, 2, 3, 2, 0, 0, 1, 0};
  const ImageBuf same = imagebuf::warp_similarity(img, id, ImageBuf(1, 1, 1));
  EXPECT_EQ(same.data, img.data);

  // Shifted right by 2: the last two source columns are out of range; a grey
  // fallback of 0.75 fills all three planes there.
  ImageBuf grey(2, 2, 1);
  grey.data.assign(4, 0.75f);
  SimilarityWarp shift{3, 2, 3, 2, 2, 0, 1, 0};
  const ImageBuf moved = imagebuf::warp_similarity(img, shift, grey);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(moved.at(c, 0, 1), img.at(c, 2, 1));
    EXPECT_EQ(moved.at(c, 4, 4), img.at(c, 6, 4));
    EXPECT_EQ(moved.at(c, 5, 0), 0.75f);
    EXPECT_EQ(moved.at(c, 6, 3), 0.75f);
  }
}

TEST(ImageBuf, WarpQuarterTurnMovesPixelsAroundTheCentre) {
  const ImageBuf img = coded(5, 5, 1);
  SimilarityWarp turn{2, 2, 2, 2, 0, 0, 1, 90};
  const ImageBuf out = imagebuf::warp_similarity(img, turn, ImageBuf(1, 1, 1));
  // Output (x, y) reads source (2 - (y - 2), 2 + (x - 2)) = (4 - y, x).
  EXPECT_NEAR(out.at(0, 0, 0), img.at(0, 4, 0), 1e-4f);
  EXPECT_NEAR(out.at(0, 3, 1), img.at(0, 3, 3), 1e-4f);
}

TEST(ImageBuf, LevelScalingAndClampingInPlace) {
  std::vector<float> v = {0.2f, 0.6f, nan, -1.0f};
  imagebuf::scale_about_level(v, 0.5f, 2.0f);
  EXPECT_FLOAT_EQ(v[0], 0.0f);  // 0.5 + (-0.3)*2 = -0.1 -> 0
  EXPECT_FLOAT_EQ(v[1], 0.7f);
  EXPECT_EQ(v[2], 0.0f) << "NaN becomes 0";
  EXPECT_EQ(v[3], 0.0f);

  std::vector<float> c = {-0.1f, 0.5f, 1.5f, nan};
  clamp01_par(c);
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(c[1], 0.5f);
  EXPECT_EQ(c[2], 1.0f);
  EXPECT_TRUE(std::isnan(c[3]));
}

TEST(ImageBuf, PlanePercentileAndPositiveMedianUseEveryThirdSample) {
  ImageBuf img(10, 1, 1);
  // Every third sample: indices 0, 3, 6, 9 -> values 0, 3, 6, 9 (index 6 NaN skipped).
  for (std::size_t i = 0; i < 10; ++i) img.data[i] = static_cast<float>(i);
  img.data[6] = nan;
  // Remaining {0, 3, 9}: index floor(4*3/5) = 2 -> 9.
  EXPECT_EQ(imagebuf::plane_percentile80(img, 0), 9.0f);
  // Positive: {3, 9}: upper median index 1 -> 9.
  EXPECT_EQ(imagebuf::plane_median_positive(img, 0), 9.0f);
  ImageBuf empty(0, 0, 1);
  EXPECT_EQ(imagebuf::plane_percentile80(empty, 0), 0.0f);
  ImageBuf negative(3, 3, 1);
  negative.data.assign(9, -1.0f);
  EXPECT_EQ(imagebuf::plane_median_positive(negative, 0), 0.0f);
}

TEST(ImageBuf, MaskedMedianNeedsMatchingMaskAndEnoughValues) {
  ImageBuf img(20, 20, 1);
  for (std::size_t i = 0; i < 400; ++i) img.data[i] = static_cast<float>(i) - 100.0f;
  std::vector<float> mask(400, 1.0f);
  EXPECT_FALSE(imagebuf::masked_plane_median(img, 0, std::vector<float>(399, 1.0f)).has_value());
  // 400 values minus the zero at index 100: 399 values from -100..299 without 0.
  const auto all = imagebuf::masked_plane_median(img, 0, mask);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, 100.0f);  // sorted: -100..-1, 1..299; index 199 -> 100
  for (std::size_t i = 0; i < 200; ++i) mask[i] = (i % 2) ? nan : 0.5f;  // neither passes
  EXPECT_FALSE(imagebuf::masked_plane_median(img, 0, mask).has_value()) << "only 200 values pass";
}

TEST(ImageBuf, SkyMedianIgnoresBrightRegions) {
  // 240 x 240: tiles of 24 (width/24 = 10 -> 24). Sky 0.1 everywhere but one
  // bright quarter block: the upper median of the tile levels stays at the sky.
  ImageBuf img(240, 240, 1);
  for (std::size_t y = 0; y < 240; ++y)
    for (std::size_t x = 0; x < 240; ++x) img.at(0, x, y) = (x < 96 && y < 96) ? 0.9f : 0.1f;
  EXPECT_FLOAT_EQ(imagebuf::plane_sky_median(img, 0), 0.1f);
}

TEST(ImageBuf, GridToPlaneSamplesAtPixelCentres) {
  stars::BackgroundGrid grid;
  grid.width = 64;
  grid.height = 32;
  grid.tile = 32;
  grid.nx = 2;
  grid.ny = 1;
  grid.levels = {1.0f, 3.0f};
  grid.noises = {0.1f, 0.1f};
  grid.coverage = {1.0f, 1.0f};
  const std::vector<float> plane = grid_to_plane_par(grid);
  ASSERT_EQ(plane.size(), 64u * 32u);
  EXPECT_FLOAT_EQ(plane[0], 1.0f);    // left of the first tile centre: held flat
  EXPECT_FLOAT_EQ(plane[63], 3.0f);   // right of the last tile centre: held flat
  // Pixel 31 has centre 31.5: g = 31.5/32 - 0.5 = 0.484375 -> 1 + 2*0.484375.
  EXPECT_FLOAT_EQ(plane[31], 1.0f + 2.0f * 0.484375f);
  EXPECT_EQ(plane[5 * 64 + 31], plane[31]);
}

TEST(ImageBuf, GridToPlaneIntoWritesTheSamePlane) {
  std::vector<float> sky(203 * 131);
  std::uint32_t state = 99u;
  for (float& v : sky) {
    state = state * 1664525u + 1013904223u;
    v = 0.1f + 0.01f * static_cast<float>(state >> 8) / 16777216.0f + (state % 97 == 0 ? 0.5f : 0.0f);
  }
  const stars::BackgroundGrid grid = stars::background_grid(sky, 203, 131, 32);
  const std::vector<float> made = grid_to_plane_par(grid);
  std::vector<float> into(203 * 131, -7.0f);
  ASSERT_TRUE(grid_to_plane_into(grid, into));
  ASSERT_EQ(made.size(), into.size());
  for (std::size_t i = 0; i < made.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(made[i]), std::bit_cast<std::uint32_t>(into[i])) << i;
  // Another length: nothing is written.
  std::vector<float> short_plane(203 * 131 - 1, -7.0f);
  EXPECT_FALSE(grid_to_plane_into(grid, short_plane));
  EXPECT_TRUE(std::all_of(short_plane.begin(), short_plane.end(), [](float v) { return v == -7.0f; }));
}


// Deterministic values in 0..1 with no structure a sampler could reproduce by accident.
ImageBuf scrambled(std::size_t w, std::size_t h, std::size_t c) {
  ImageBuf img(w, h, c);
  std::uint32_t state = 12345u;
  for (float& v : img.data) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 16777216.0f;
  }
  return img;
}

TEST(ImageBuf, SamplersReturnGridSamplesExactly) {
  const ImageBuf img = scrambled(7, 5, 2);
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(img.sample_bilinear(c, 6.0f, 4.0f), img.at(c, 6, 4)) << "far corner";
    EXPECT_EQ(img.sample_bilinear(c, -5.0f, -5.0f), img.at(c, 0, 0)) << "clamped to the origin";
    EXPECT_EQ(img.sample_bilinear(c, 60.0f, 2.0f), img.at(c, 6, 2));
    for (std::size_t y = 0; y < 5; ++y)
      for (std::size_t x = 0; x < 7; ++x)
        ASSERT_EQ(img.sample_bicubic(c, static_cast<float>(x), static_cast<float>(y)), img.at(c, x, y))
            << c << " " << x << "," << y;
  }
  // Near a bright edge the bicubic may rise above every sample of its neighbourhood.
  ImageBuf edge(8, 1, 1);
  edge.data = {0, 0, 0, 0, 1, 1, 1, 1};
  EXPECT_GT(edge.sample_bicubic(0, 4.5f, 0.0f), 1.0f);
}

TEST(ImageBuf, WarpInsideTestIsInclusiveAtTheLastColumn) {
  const ImageBuf img = scrambled(6, 4, 1);
  ImageBuf grey(1, 1, 1);
  grey.data = {-7.0f};
  // Output column 0 maps to sx = shift_x + 0: 5 is the last column, still inside.
  const ImageBuf at_edge = imagebuf::warp_similarity(img, {0, 0, 0, 0, 5.0f, 0, 1, 0}, grey);
  EXPECT_EQ(at_edge.at(0, 0, 2), img.at(0, 5, 2));
  EXPECT_EQ(at_edge.at(0, 1, 2), -7.0f);
  const ImageBuf beyond = imagebuf::warp_similarity(img, {0, 0, 0, 0, 5.001f, 0, 1, 0}, grey);
  EXPECT_EQ(beyond.at(0, 0, 2), -7.0f);
  const ImageBuf below = imagebuf::warp_similarity(img, {0, 0, 0, 0, -0.001f, 0, 1, 0}, grey);
  EXPECT_EQ(below.at(0, 0, 2), -7.0f);
  EXPECT_EQ(below.at(0, 2, 2), img.sample_bilinear(0, -0.001f + 2.0f, 2.0f));
}

TEST(ImageBuf, WarpFallbackIsScaledCornerAligned) {
  // Everything maps outside: each output pixel (x, y) takes the fallback's
  // bilinear sample at (min(x*3/6, 2), min(y*3/4, 2)).
  const ImageBuf img = scrambled(6, 4, 3);
  const ImageBuf fallback = coded(3, 3, 2);  // 100p + 10y + x
  const ImageBuf out = imagebuf::warp_similarity(img, {0, 0, 0, 0, 1000.0f, 0, 1, 0}, fallback);
  ASSERT_EQ(out.width, 6u);
  ASSERT_EQ(out.height, 4u);
  ASSERT_EQ(out.channels, 3u);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 4; ++y)
      for (std::size_t x = 0; x < 6; ++x) {
        const float fx = std::fmin(static_cast<float>(x) * 3.0f / 6.0f, 2.0f);
        const float fy = std::fmin(static_cast<float>(y) * 3.0f / 4.0f, 2.0f);
        const float want = 100.0f * static_cast<float>(std::min<std::size_t>(c, 1)) + 10.0f * fy + fx;
        ASSERT_FLOAT_EQ(out.at(c, x, y), want) << c << " " << x << "," << y;
      }
}

TEST(ImageBuf, LevelScalingWithZeroGainGivesTheLevelOrZero) {
  std::vector<float> v = {-3.0f, 0.25f, 9.0f, nan};
  imagebuf::scale_about_level(v, 0.4f, 0.0f);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v[i], 0.4f);
  EXPECT_EQ(v[3], 0.0f) << "NaN*0 is NaN, which the maximum drops";
  std::vector<float> w = {-3.0f, 0.25f, 9.0f};
  imagebuf::scale_about_level(w, -0.4f, 0.0f);
  for (const float s : w) EXPECT_EQ(s, 0.0f);
}

TEST(ImageBuf, PlanePercentileIndexAndZeroSign) {
  // Ten usable values at every third sample, in scrambled order: the ninth smallest.
  ImageBuf ten(30, 1, 1);
  const float order[10] = {7, 2, 9, 0, 5, 3, 8, 1, 6, 4};
  for (std::size_t i = 0; i < 10; ++i) {
    ten.data[3 * i] = order[i] + 0.5f;
    ten.data[3 * i + 1] = 1000.0f;  // skipped: not on the stride
    ten.data[3 * i + 2] = -1000.0f;
  }
  EXPECT_EQ(imagebuf::plane_percentile80(ten, 0), 8.5f);
  ImageBuf one(2, 1, 1);
  one.data = {0.3f, 5.0f};
  EXPECT_EQ(imagebuf::plane_percentile80(one, 0), 0.3f);
  // Ranking is the IEEE total order, where -0 stands before +0.
  for (const auto& pair : {std::pair{0.0f, -0.0f}, std::pair{-0.0f, 0.0f}}) {
    ImageBuf zeros(6, 1, 1);
    zeros.data = {pair.first, 1, 1, pair.second, 1, 1};
    const float p = imagebuf::plane_percentile80(zeros, 0);
    EXPECT_EQ(p, 0.0f);
    EXPECT_FALSE(std::signbit(p)) << "index 1 of {-0, +0} is +0";
  }
}

TEST(ImageBuf, MaskedMedianNeeds256Values) {
  // 1000 samples (stride 1), values 1..1000 in scrambled order.
  ImageBuf img(1000, 1, 1);
  for (std::size_t i = 0; i < 1000; ++i) img.data[i] = static_cast<float>((i * 37) % 1000 + 1);
  std::vector<float> mask(1000, 0.0f);
  std::vector<float> picked;
  for (std::size_t i = 0; i < 255; ++i) {
    mask[i * 3] = 1.0f;
    picked.push_back(img.data[i * 3]);
  }
  EXPECT_FALSE(imagebuf::masked_plane_median(img, 0, mask).has_value());
  mask[999] = 0.51f;
  picked.push_back(img.data[999]);
  std::sort(picked.begin(), picked.end());
  const auto m = imagebuf::masked_plane_median(img, 0, mask);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, picked[128]) << "the 129th smallest of 256";
}

TEST(ImageBuf, SkyMedianTileSideFollowsTheWidth) {
  // One row holding the ramp 1, 2, 3, ...: every tile is its own ramp, so its
  // level is the upper median, first + len/2 + 1, and the tile levels rise
  // with the tile index. The result is the level of tile n/2 of n tiles.
  auto expected = [](std::size_t width, std::size_t tile) {
    const std::size_t n = (width + tile - 1) / tile;
    const std::size_t i = n / 2;
    const std::size_t len = std::min(width, (i + 1) * tile) - i * tile;
    return static_cast<float>(i * tile + len / 2 + 1);
  };
  const struct {
    std::size_t width, tile;
  } cases[] = {{599, 24}, {600, 25}, {2000, 83}, {3071, 127}, {3072, 128}, {4000, 128}, {100, 24}};
  for (const auto& c : cases) {
    ImageBuf img(c.width, 1, 1);
    for (std::size_t x = 0; x < c.width; ++x) img.data[x] = static_cast<float>(x + 1);
    ASSERT_NE(expected(c.width, c.tile), expected(c.width, c.tile + 1)) << c.width;
    ASSERT_NE(expected(c.width, c.tile), expected(c.width, c.tile - 1)) << c.width;
    EXPECT_EQ(imagebuf::plane_sky_median(img, 0), expected(c.width, c.tile)) << c.width;
  }
}

}  // namespace
}  // namespace nightloom
