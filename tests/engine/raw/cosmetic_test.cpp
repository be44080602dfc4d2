/*
 * Checks the repair of hot and cold pixels in two forms, one for a single-channel mosaic and one
 * for images whose planes are already separate. The mosaic form compares a pixel with the eight
 * neighbours two steps away, which share its colour; the plane form uses the eight direct
 * neighbours. Tests plant defects in seeded noise, work out the expected median before the repair
 * because it changes the image in place, then check both the samples and the returned counts. The
 * last test holds the row-wise statistics to those of the single-pixel function.
 */
#include "engine/raw/cosmetic.hpp"

#include <gtest/gtest.h>

#include <bit>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "util/parallel.hpp"

namespace nightloom::cosmetic {
namespace {

ImageBuf noisy_flat(std::size_t w, std::size_t h, float level, float sigma, unsigned seed) {
  ImageBuf img(w, h, 1);
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(level, sigma);
  for (float& v : img.data) v = n(rng);
  return img;
}

TEST(HotPixels, UnsuitableImagesAreUntouched) {
  // A width of four leaves no column with two neighbours on both sides, so even an obvious defect
  // has to stay.
  ImageBuf narrow = noisy_flat(4, 100, 0.1f, 0.01f, 1);
  narrow.data[2 * 4 + 2] = 5.0f;
  const auto before = narrow.data;
  EXPECT_EQ(repair_hot_pixels(narrow), CosmeticStats{});
  EXPECT_EQ(narrow.data, before);

  // Three channels are refused by the mosaic form whatever their size, and the samples must come
  // back unchanged.
  ImageBuf rgb(20, 20, 3);
  for (std::size_t i = 0; i < rgb.data.size(); ++i)
    rgb.data[i] = 0.1f + 0.001f * static_cast<float>(i % 7);
  rgb.data[10 * 20 + 10] = 9.0f;
  const auto rgb_before = rgb.data;
  EXPECT_EQ(repair_hot_pixels(rgb), CosmeticStats{});
  EXPECT_EQ(rgb.data, rgb_before);
}

TEST(HotPixels, SingleHotPixelGetsItsNeighbourMedian) {
  ImageBuf img = noisy_flat(64, 48, 0.1f, 0.002f, 5);
  const std::size_t x = 30, y = 20, w = img.width;
  img.data[y * w + x] = 1.0f;
  // Steps of two pick the same-colour neighbours. A negative dy or dx wraps when added to the
  // unsigned coordinate, and the sum still comes out right because x and y are at least two.
  std::vector<float> ring;
  for (int dy = -2; dy <= 2; dy += 2)
    for (int dx = -2; dx <= 2; dx += 2)
      if (dx || dy) ring.push_back(img.data[(y + dy) * w + (x + dx)]);
  std::sort(ring.begin(), ring.end());
  // With eight values the median is the mean of the fourth and fifth in sorted order.
  const float expected = (ring[3] + ring[4]) / 2.0f;
  auto before = img.data;
  const CosmeticStats st = repair_hot_pixels(img);
  EXPECT_EQ(st.hot, 1u);
  EXPECT_EQ(st.cold, 0u);
  // The share is taken of all 3072 pixels, including the border that is not examined.
  EXPECT_FLOAT_EQ(st.fraction, 1.0f / (64.0f * 48.0f));
  EXPECT_EQ(img.data[y * w + x], expected);
  // The copy was made after the defect was planted, so one replaced sample must be the whole
  // difference.
  before[y * w + x] = expected;
  EXPECT_EQ(img.data, before);  // nothing else moved
}

TEST(HotPixels, NotANumberInsideIsHotAndInBorderStays) {
  ImageBuf img = noisy_flat(32, 32, 0.2f, 0.003f, 9);
  const std::size_t w = img.width;
  img.data[10 * w + 12] = NAN;
  img.data[1 * w + 12] = NAN;        // border row 1
  // The border is two pixels wide because the neighbours lie two steps away: column 30 would need
  // column 32 in a row of 32.
  img.data[15 * w + 30] = INFINITY;  // border column 30
  const CosmeticStats st = repair_hot_pixels(img);
  EXPECT_EQ(st.hot, 1u);
  EXPECT_TRUE(std::isfinite(img.data[10 * w + 12]));
  EXPECT_NEAR(img.data[10 * w + 12], 0.2f, 0.02f);
  EXPECT_TRUE(std::isnan(img.data[1 * w + 12]));
  EXPECT_TRUE(std::isinf(img.data[15 * w + 30]));
}

TEST(HotPixels, UndefinedNeighbourMedianCountsAsCold) {
  ImageBuf img = noisy_flat(100, 100, 0.2f, 0.003f, 13);
  const std::size_t w = img.width, x = 20, y = 20;
  // Four of the eight same-colour neighbours undefined: 4th is finite, 5th NaN.
  for (const auto& [dx, dy] : {std::pair<int, int>{-2, -2}, {0, -2}, {2, -2}, {-2, 0}}) {
    // Positive NaN sorts last, so the four finite neighbours take ranks one to four. The median
    // averages ranks four and five and becomes NaN. No other pixel has all four of these in its
    // ring.
    img.data[(y + dy) * w + (x + dx)] = NAN;
  }
  const NeighbourStats ns = neighbour_stats(img.data, w, x, y, 2);
  EXPECT_TRUE(std::isnan(ns.median));
  const CosmeticStats st = repair_hot_pixels(img);
  // The finite centre is replaced by its undefined median, so the repair can itself write a NaN,
  // and the pixel counts as cold.
  EXPECT_TRUE(std::isnan(img.data[y * w + x]));
  EXPECT_EQ(st.cold, 1u);
  EXPECT_EQ(st.hot, 4u);  // the four undefined pixels themselves
}

TEST(HotPixels, TooManySuspectsChangeNothing) {
  ImageBuf img = noisy_flat(100, 100, 0.1f, 0.001f, 17);
  for (std::size_t i = 0; i < 30; ++i) img.data[(5 + 3 * i) * 100 + 7 + 2 * i] = 1.0f;  // 0.3 %
  const auto before = img.data;
  EXPECT_EQ(repair_hot_pixels(img), CosmeticStats{});
  EXPECT_EQ(img.data, before);
  // Twenty defects (0.2 % exactly) are still repaired.
  ImageBuf ok = noisy_flat(100, 100, 0.1f, 0.001f, 17);
  // A share equal to the limit still passes: 20 / 10000 = 0.2 %. The defects lie four rows apart
  // and a ring reaches two rows, so no defect is part of another one's median.
  for (std::size_t i = 0; i < 20; ++i) ok.data[(5 + 4 * i) * 100 + 7 + 3 * i] = 1.0f;
  EXPECT_EQ(repair_hot_pixels(ok).hot, 20u);
}

TEST(HotPixels, FlatPlaneAndColdPixel) {
  ImageBuf flat(16, 16, 1);
  // Equal samples give zero spread and zero deviation, and that must not make a pixel a suspect.
  for (float& v : flat.data) v = 0.25f;
  EXPECT_EQ(repair_hot_pixels(flat), CosmeticStats{});
  for (const float v : flat.data) ASSERT_EQ(v, 0.25f);

  ImageBuf img = noisy_flat(50, 50, 0.3f, 0.002f, 21);
  img.data[25 * 50 + 25] = 0.0f;
  const CosmeticStats st = repair_hot_pixels(img);
  EXPECT_EQ(st.cold, 1u);
  EXPECT_EQ(st.hot, 0u);
  EXPECT_NEAR(img.data[25 * 50 + 25], 0.3f, 0.01f);
}

TEST(HotPixels, NeighbourStatsUseTotalOrder) {
  // 5 x 5 plane, centre (2, 2), step 2: neighbours are the corners and edge midpoints.
  std::vector<float> p(25, 0.0f);
  // The negative NaN and the negative infinity check that sorting goes by a total order, since a
  // plain less-than comparison has no place for NaN.
  const float vals[8] = {-INFINITY, 3.0f, 1.0f, 8.0f, 2.0f, 5.0f, -NAN, 4.0f};
  const std::size_t idx[8] = {0, 2, 4, 10, 14, 20, 22, 24};
  for (int i = 0; i < 8; ++i) p[idx[i]] = vals[i];
  // Order: -NaN, -inf, 1, 2, 3, 4, 5, 8 -> median (2+3)/2, spread 5 - (-inf).
  const NeighbourStats s = neighbour_stats(p, 5, 2, 2, 2);
  EXPECT_EQ(s.median, 2.5f);
  // The spread is the seventh value minus the second, so one extreme neighbour at either end has
  // no influence on it. Here the second value is already infinite.
  EXPECT_EQ(s.spread, INFINITY);
}

TEST(HotPixels, ThreadCountDoesNotMatter) {
  ImageBuf a = noisy_flat(700, 400, 0.1f, 0.01f, 23);
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> pos(0, a.data.size() - 1);
  // At most 300 of 280000 pixels are hit, about 0.11 %, which keeps the planted defects below the
  // share limit of 0.2 %.
  for (int i = 0; i < 300; ++i) a.data[pos(rng)] = (i % 3 == 0) ? 0.0f : 0.9f;
  // The repair works in place, so the second run needs its own copy of the damaged image.
  ImageBuf b = a.clone();
  CosmeticStats sa;
  {
    par::ThreadLimit limit(1);
    sa = repair_hot_pixels(a);
  }
  const CosmeticStats sb = repair_hot_pixels(b);
  EXPECT_EQ(sa, sb);
  // The bound is below 300 because positions can repeat or fall on the unexamined border. It also
  // makes sure that the equality above does not compare two runs that repaired nothing.
  EXPECT_GT(sa.hot + sa.cold, 250u);
  EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)), 0);
}

// ------------------------------------------------ the plane variant

/// Mean of the middle two of the eight direct neighbours of (x, y) in plane c.
float direct_ring_median(const ImageBuf& img, std::size_t c, std::size_t x, std::size_t y) {
  // The pixel must lie at least one step inside the edge and its eight neighbours must not be NaN,
  // because std::sort needs a consistent order. The centre is left out, so its own defect does no
  // harm.
  std::vector<float> ring;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (dx || dy) ring.push_back(img.at(c, x + dx, y + dy));
  std::sort(ring.begin(), ring.end());
  return (ring[3] + ring[4]) / 2.0f;
}

ImageBuf noisy_planes(std::size_t w, std::size_t h, std::size_t channels, float level, float sigma,
                      unsigned seed) {
  ImageBuf img(w, h, channels);
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(level, sigma);
  for (float& v : img.data) v = n(rng);
  return img;
}

TEST(FixedHotPixels, ImagesUnderThreeByThreeAreUntouched) {
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{2, 10}, {10, 2}, {2, 2}, {0, 0}}) {
    ImageBuf img = noisy_planes(w, h, 3, 0.1f, 0.01f, 3);
    // The 0 x 0 image has no sample to damage, and indexing it would read outside the buffer.
    if (!img.data.empty()) img.data[img.data.size() / 2] = 7.0f;
    const auto before = img.data;
    EXPECT_EQ(repair_fixed_hot_pixels(img), CosmeticStats{}) << w << "x" << h;
    EXPECT_EQ(img.data, before);
  }
  // 3 x 3 is examined, but its one inner pixel is more than 0.2 % of it.
  ImageBuf tiny(3, 3, 1);
  for (std::size_t i = 0; i < 9; ++i) tiny.data[i] = 0.1f + 0.001f * static_cast<float>(i);
  // One of nine samples is 11 %, far above the limit. A plane needs at least 500 samples before a
  // single repair is allowed.
  tiny.data[4] = 5.0f;
  EXPECT_EQ(repair_fixed_hot_pixels(tiny), CosmeticStats{});
  EXPECT_EQ(tiny.data[4], 5.0f);
  // Three columns are enough once the plane is large enough for one repair.
  ImageBuf strip = noisy_planes(3, 600, 1, 0.1f, 0.001f, 5);
  // Here one defect is 1 / 1800 = 0.06 % of the plane, and column 1 is the one column with
  // neighbours on both sides.
  strip.at(0, 1, 300) = 5.0f;
  const float expected = direct_ring_median(strip, 0, 1, 300);
  const CosmeticStats st = repair_fixed_hot_pixels(strip);
  EXPECT_EQ(st.hot, 1u);
  EXPECT_EQ(strip.at(0, 1, 300), expected);
}

TEST(FixedHotPixels, EveryPlaneAgainstItsEightDirectNeighbours) {
  ImageBuf img = noisy_planes(60, 40, 3, 0.2f, 0.002f, 31);
  // A hot pixel in plane 0, a cold one in plane 1, a NaN in plane 2, and
  // defects on the one-pixel border that are never examined.
  img.at(0, 10, 12) = 0.9f;
  img.at(1, 30, 20) = 0.0f;
  img.at(2, 45, 33) = NAN;
  // Column 0, column 59 of 60 and row 39 of 40 each lack a neighbour on one side, so these three
  // keep their values.
  img.at(0, 0, 5) = 0.9f;
  img.at(1, 59, 7) = 0.0f;
  img.at(2, 17, 39) = NAN;
  // The expected medians are read from the damaged image before the repair runs.
  ImageBuf expected = img.clone();
  expected.at(0, 10, 12) = direct_ring_median(img, 0, 10, 12);
  expected.at(1, 30, 20) = direct_ring_median(img, 1, 30, 20);
  expected.at(2, 45, 33) = direct_ring_median(img, 2, 45, 33);

  const CosmeticStats st = repair_fixed_hot_pixels(img);
  EXPECT_EQ(st.hot, 2u);  // the bright pixel and the NaN
  EXPECT_EQ(st.cold, 1u);
  EXPECT_FLOAT_EQ(st.fraction, 3.0f / (60.0f * 40.0f * 3.0f));
  // The NaN left on the border would fail a comparison by value, as NaN differs from itself.
  // Comparing bytes also shows that it was not rewritten.
  EXPECT_EQ(std::memcmp(img.data.data(), expected.data.data(), img.data.size() * sizeof(float)), 0);
}

TEST(FixedHotPixels, TheShareLimitIsDecidedPlaneByPlane) {
  // 100 x 100: 20 defects (0.2 % exactly) are repaired, 21 leave the plane alone.
  ImageBuf img = noisy_planes(100, 100, 2, 0.1f, 0.001f, 37);
  // With 21 / 10000 = 0.21 % this plane is over the limit and is skipped, while the next one is
  // still repaired.
  for (std::size_t i = 0; i < 21; ++i) img.at(0, 5 + 4 * i, 7 + 3 * i) = 1.0f;
  for (std::size_t i = 0; i < 20; ++i) img.at(1, 5 + 4 * i, 7 + 3 * i) = 1.0f;
  const auto plane0 = std::vector<float>(img.plane(0).begin(), img.plane(0).end());
  const CosmeticStats st = repair_fixed_hot_pixels(img);
  EXPECT_EQ(st.hot, 20u);
  EXPECT_EQ(st.cold, 0u);
  // The skipped plane adds nothing to the counts, but its samples remain in the denominator of
  // 20000.
  EXPECT_FLOAT_EQ(st.fraction, 20.0f / 20000.0f);
  EXPECT_TRUE(std::equal(plane0.begin(), plane0.end(), img.plane(0).begin()));
  for (std::size_t i = 0; i < 20; ++i) EXPECT_NEAR(img.at(1, 5 + 4 * i, 7 + 3 * i), 0.1f, 0.01f);
}

TEST(FixedHotPixels, FlatPlanesAndPlanesWithoutFiniteSamplesStay) {
  ImageBuf img(20, 20, 2);
  for (float& v : img.plane_mut(0)) v = 0.25f;
  // A single NaN among finite samples counts as hot. A plane without a finite sample offers
  // nothing to repair from, so it is left as it is and not counted.
  for (float& v : img.plane_mut(1)) v = NAN;
  const CosmeticStats st = repair_fixed_hot_pixels(img);
  EXPECT_EQ(st, CosmeticStats{});
  for (const float v : img.plane(0)) ASSERT_EQ(v, 0.25f);
  for (const float v : img.plane(1)) ASSERT_TRUE(std::isnan(v));
}

TEST(FixedHotPixels, ThreadCountDoesNotMatter) {
  ImageBuf a = noisy_planes(900, 300, 3, 0.1f, 0.01f, 41);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pos(0, a.data.size() - 1);
  for (int i = 0; i < 900; ++i) a.data[pos(rng)] = (i % 3 == 0) ? -0.5f : 0.9f;
  ImageBuf b = a.clone();
  CosmeticStats sa;
  {
    par::ThreadLimit limit(1);
    sa = repair_fixed_hot_pixels(a);
  }
  const CosmeticStats sb = repair_fixed_hot_pixels(b);
  EXPECT_EQ(sa, sb);
  EXPECT_GT(sa.hot + sa.cold, 800u);
  EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)), 0);
}

}  // namespace
// Equal bits, or both NaN (the payload of a NaN sum may follow either operand).
bool same_value(float a, float b) {
  // Comparing bits tells 0.0 from -0.0, which the == operator treats as equal.
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The row form gives every pixel the bits of the one-pixel form, across
// row lengths that leave every remainder of eight and with NaN, infinities,
// signed zeros and ties among the neighbours.
TEST(HotPixels, RowStatisticsMatchThePixelStatistics) {
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 0.5f, 0.5f, 1e-40f, -3.0f};
  // The inner part of a row is w - 2 * step long: w = 5 with step 2 leaves one pixel, w = 12
  // leaves eight.
  for (const std::size_t w : {5u, 12u, 13u, 20u, 37u, 64u}) {
    for (const std::size_t step : {1u, 2u}) {
      const std::size_t h = 4 * step + 3;
      ImageBuf img = noisy_flat(w, h, 0.2f, 0.05f, static_cast<std::uint32_t>(w * 7 + step));
      for (std::size_t i = 0; i < img.data.size(); i += 3) img.data[i] = specials[(i / 3) % std::size(specials)];
      // The filler 9.0 lies far from the finite samples, so a column the row form fails to write
      // shows up as a difference.
      std::vector<float> medians(w, 9.0f), spreads(w, 9.0f);
      for (std::size_t y = step; y + step < h; ++y) {
        // Columns run from step up to but not including w - step, and results are stored under
        // their own column number, not from zero.
        row_neighbour_stats(img.data, w, y, step, w - step, step, medians.data(), spreads.data());
        for (std::size_t x = step; x + step < w; ++x) {
          const NeighbourStats one = neighbour_stats(img.data, w, x, y, step);
          EXPECT_TRUE(same_value(medians[x], one.median)) << w << " " << step << " " << x << "," << y;
          EXPECT_TRUE(same_value(spreads[x], one.spread)) << w << " " << step << " " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace nightloom::cosmetic
