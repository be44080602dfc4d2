/*
 * Checks how the ragged border of a frame is measured and turned into a per-pixel weight. The
 * level and roughness of each row or column feed a walk inwards from either end, which gives a
 * width per side. Those widths and a ramp length shape the weight plane, and the interior is the
 * list of pixel indices whose weight exceeds 0.99. Stages are tested on small hand-made inputs,
 * and on a noise plane where one stage's output feeds the next. The reduction of a colour image to
 * one plane is checked separately.
 */
#include "engine/narrowband/coverage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::dualband {
namespace {

// n lines with a centre of level 1 +- 0.02 (MAD spread 0.01) and roughness 1.
std::vector<LineStats> centre_lines(std::size_t n) {
  std::vector<LineStats> lines(n);
  // The cast to int comes before the subtraction because i % 5 is unsigned and 0 - 2 would wrap.
  // Levels cycle through 0.98, 0.99, 1.00, 1.01, 1.02.
  for (std::size_t i = 0; i < n; ++i)
    lines[i] = {1.0f + 0.01f * static_cast<float>(static_cast<int>(i % 5) - 2), 1.0f};
  return lines;
}
// Differs from the centre lines in both level (5 against 1) and roughness (0.1 against 1); the
// cases below show that one difference alone is not enough.
constexpr LineStats kRagged{5.0f, 0.1f};

TEST(FrameCoverage, RaggedWalkCases) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::size_t> ragged;  // positions counted from the walked end
    LineStats ragged_stats;
    // Width up to and including the last ragged line reached, so good lines lying between ragged
    // ones are counted too.
    std::size_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases{
      {"five ragged lines", 100, {0, 1, 2, 3, 4}, kRagged, 5},
      {"ragged after seven good lines counts", 100, {0, 8}, kRagged, 9},
      {"ragged after eight good lines is never reached", 100, {0, 9}, kRagged, 1},
      {"only the first tenth is examined", 50, {0, 1, 2, 3, 4, 5, 6, 7}, kRagged, 5},
      {"fewer than ten lines", 9, {0, 1, 2}, kRagged, 0},
      {"bright with the central texture is not ragged", 100, {0, 1, 2}, LineStats{5.0f, 1.2f}, 0},
      {"central level with another texture is not ragged",
       100,
       {0, 1, 2},
       LineStats{1.0f, 0.1f},
       0},
      {"rough and off level is ragged", 100, {0, 1}, LineStats{-3.0f, 1.6f}, 2},
      {"a roughness that is not a number counts as outside",
       100,
       {0, 1, 2},
       LineStats{5.0f, nan},
       3},
      {"a clean list", 100, {}, kRagged, 0},
  };
  for (const Case& c : cases) {
    for (const WalkFrom from : {WalkFrom::first, WalkFrom::last}) {
      std::vector<LineStats> lines = centre_lines(c.n);
      // Mirrors the positions for a walk from the far end: k = 0 becomes line n - 1, so both
      // directions must give the same width.
      for (const std::size_t k : c.ragged)
        lines[from == WalkFrom::first ? k : c.n - 1 - k] = c.ragged_stats;
      EXPECT_EQ(ragged_width(lines, from), c.want) << c.name;
    }
  }
}

TEST(FrameCoverage, LineStatsReadEverySecondSample) {
  // Samples 0, 2, 4, 6 are 1, 4, 2, 8: level = element 2 of {1, 2, 4, 8} = 4;
  // differences 3, 2, 6: roughness = element 1 of {2, 3, 6} = 3.
  const std::vector<float> line{1, 100, 4, -100, 2, 50, 8};
  const LineStats s = line_stats(line, 0, 1, 7);
  EXPECT_EQ(s.level, 4.0f);
  EXPECT_EQ(s.roughness, 3.0f);
  const LineStats two = line_stats(line, 0, 1, 2);  // one sample read, no differences
  EXPECT_EQ(two.level, 1.0f);
  EXPECT_EQ(two.roughness, 0.0f);
  // A column of a 2-wide plane: stride 2.
  const LineStats col = line_stats(line, 1, 2, 3);  // samples 100, -100, 50 -> read 100, 50
  EXPECT_EQ(col.level, 100.0f);
  EXPECT_EQ(col.roughness, 50.0f);
}

// A noisy plane whose rows 0..4 are a smooth bright band: top = 5; a clean
// plane gives four zero widths and a weight that still ramps at the edges.
TEST(FrameCoverage, RaggedRowsOfAPlaneAndTheWeight) {
  const std::size_t w = 120, h = 60;
  std::vector<float> y = test::noise_plane(w, h, 21);
  for (float& v : y) v = 0.1f + 0.02f * v;
  // Copied before the band is painted, so both planes share the same noise and differ only in rows
  // 0 to 4.
  const std::vector<float> clean = y;
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t x = 0; x < w; ++x) y[r * w + x] = 0.6f;
  const RaggedWidths widths = ragged_widths(y, w, h);
  EXPECT_EQ(widths.top, 5u);
  EXPECT_EQ(widths.bottom, 0u);
  EXPECT_EQ(widths.left, 0u);
  EXPECT_EQ(widths.right, 0u);

  const RaggedWidths none = ragged_widths(clean, w, h);
  EXPECT_EQ(none.top + none.bottom + none.left + none.right, 0u);
  const std::vector<float> e = coverage_weight(w, h, none, ramp_width(w, h));  // b = 1
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_EQ(e[(h / 2) * w + w - 1], 0.0f);
  EXPECT_EQ(e[(h / 2) * w + 1], 1.0f);
  EXPECT_EQ(e[(h / 2) * w + w / 2], 1.0f);
  // Fewer than 10 rows or columns: no ragged widths there.
  const std::vector<float> thin(9 * 200, 0.5f);
  // Only the 9 rows are too few; the 200 columns are still walked, so left and right are not
  // asserted.
  const RaggedWidths t = ragged_widths(thin, 200, 9);
  EXPECT_EQ(t.top + t.bottom, 0u);
}

TEST(FrameCoverage, WeightRampsOverTenPixelsOnAThousandPixelFrame) {
  const std::size_t n = 1000;
  EXPECT_EQ(ramp_width(n, n), 10.0f);
  // Top, bottom, left, right. Row 5, the first one past the top band, still has weight 0, and full
  // weight comes 10 pixels further in, at row 15. At the bottom the same steps fall on rows 992
  // and 982.
  const RaggedWidths widths{5, 7, 3, 0};
  const std::vector<float> e = coverage_weight(n, n, widths, 10.0f);
  const auto at = [&](std::size_t x, std::size_t y) { return e[y * n + x]; };
  for (std::size_t y = 0; y <= 5; ++y) EXPECT_EQ(at(500, y), 0.0f) << y;
  EXPECT_GT(at(500, 6), 0.0f);
  EXPECT_LT(at(500, 14), 1.0f);
  for (std::size_t y = 15; y < 30; ++y) EXPECT_EQ(at(500, y), 1.0f) << y;
  EXPECT_EQ(at(500, n - 1 - 7), 0.0f);
  EXPECT_EQ(at(500, n - 1 - 17), 1.0f);
  EXPECT_EQ(at(3, 500), 0.0f);
  EXPECT_EQ(at(13, 500), 1.0f);
  EXPECT_NEAR(at(500, 10), 0.5f, 1e-6f);  // t = 1/2: 1/4 * 2
  // The weight must not depend on the thread count, down to the last bit.
  const auto one = with_threads(1, [&] { return coverage_weight(n, n, widths, 10.0f); });
  EXPECT_TRUE(test::same_bits(one, e));

  const std::vector<std::size_t> inside = coverage_interior(e);
  ASSERT_FALSE(inside.empty());
  EXPECT_TRUE(std::is_sorted(inside.begin(), inside.end()));
  for (const std::size_t i : inside) ASSERT_GT(e[i], 0.99f);
  // An independent count over the whole plane, so that an interior pixel left out of the list is
  // noticed.
  std::size_t above = 0;
  for (const float v : e) above += v > 0.99f ? 1 : 0;
  EXPECT_EQ(inside.size(), above);
}

TEST(FrameCoverage, InteriorIsEmptyOnPicturesOneOrTwoPixelsWide) {
  // Each column here is an outer one, where the weight is 0 even with no ragged widths, so no
  // pixel can pass 0.99.
  for (const std::size_t w : {1u, 2u}) {
    const std::vector<float> e = coverage_weight(w, 300, RaggedWidths{}, ramp_width(w, 300));
    EXPECT_TRUE(coverage_interior(e).empty()) << w;
  }
}

TEST(FrameCoverage, LuminanceWeighsRedAgainstTheMeanOfGreenAndBlue) {
  // Pixel 0 is pure red; pixel 1 has green 1 and blue 0.5, whose mean 0.75 is scaled by 1 - 0.2126
  // = 0.7874.
  ImageBuf img(2, 1, 3);
  img.at(0, 0, 0) = 1.0f;
  img.at(1, 1, 0) = 1.0f;
  img.at(2, 1, 0) = 0.5f;
  const std::vector<float> y = coverage_luminance(img);
  ASSERT_EQ(y.size(), 2u);
  EXPECT_FLOAT_EQ(y[0], 0.2126f);
  EXPECT_FLOAT_EQ(y[1], 0.7874f * 0.75f);
  // A single-channel image comes back with its samples unchanged, hence the exact comparison.
  const ImageBuf grey(std::vector<float>{0.3f, 0.4f}, 2, 1, 1);
  EXPECT_EQ(coverage_luminance(grey), grey.data);
}

}  // namespace
}  // namespace nightloom::dualband
