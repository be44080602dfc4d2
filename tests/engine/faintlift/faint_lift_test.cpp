/*
 * Runs the faint nebula lift on synthetic pictures and compares the report and the changed pixels
 * with worked values, or with a second run that has to agree. The pictures start from one helper
 * that draws a raised square on a flat sky; some then get noise, non-finite pixels or copied
 * planes. A lift changes its picture in place and returns no report when it refuses, so tests set
 * aside an earlier state where they need one. The block means, the box mean and the debug text are
 * also called directly. Where NaN may occur, results are compared by their bits, since NaN never
 * equals itself.
 */
#include "engine/faintlift/faint_lift.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

using faintlift::FaintLiftOptions;
using faintlift::FaintLiftReport;

/// A flat sky of 0.1 with a square nebula in the middle (a third of each
/// side) rising by `rise` per channel.
ImageBuf nebula(std::size_t w, std::size_t h, std::vector<float> rise) {
  ImageBuf p(w, h, rise.size());
  for (std::size_t c = 0; c < rise.size(); ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        // Integer division sets the square: for a side of 540 it covers 180 to 359 in both
        // directions, 1/9 of the area.
        const bool in = x >= w / 3 && x < 2 * w / 3 && y >= h / 3 && y < 2 * h / 3;
        p.data[c * w * h + y * w + x] = 0.1f + (in ? rise[c] : 0.0f);
      }
  return p;
}

// Shorthand for the plain case: an all-zero mask, which leaves every pixel usable, no discs and
// fill off. p is changed in place, so a test that needs the old pixels must keep them beforehand.
std::optional<FaintLiftReport> lift(ImageBuf& p, bool emission = false) {
  const std::vector<float> mask(p.plane_size(), 0.0f);
  return faintlift::lift_faint_nebula(p, mask, {}, false, emission, FaintLiftOptions{});
}

TEST(FaintLift, BlockSide) {
  struct Case {
    std::size_t w, h, b;
  };
  // Covers portrait, square, very large and landscape sizes. The 540 x 540 result of 2 is also the
  // bin that LevelGivesGain expects in its report.
  for (const Case& c : {Case{675, 900, 3}, Case{540, 540, 2}, Case{10000, 12000, 32}, Case{600, 300, 2}})
    EXPECT_EQ(faintlift::block_side(c.w, c.h), c.b) << c.w << "x" << c.h;
}

TEST(FaintLift, RefusesWhatItCannotHandle) {
  // A height of 2000 does not make up for a width of 63.
  ImageBuf narrow = nebula(63, 2000, {0.02f});
  const ImageBuf before = narrow;
  EXPECT_FALSE(lift(narrow).has_value());
  // A refused lift must leave the picture as it was.
  EXPECT_EQ(static_cast<std::vector<float>>(narrow.data), static_cast<std::vector<float>>(before.data));
  ImageBuf p = nebula(300, 300, {0.02f});
  // One entry too few: the mask has to match the plane pixel for pixel.
  const std::vector<float> short_mask(p.plane_size() - 1, 0.0f);
  EXPECT_FALSE(faintlift::lift_faint_nebula(p, short_mask, {}, false, false, FaintLiftOptions{}).has_value());
  // Without any rise above the sky there is nothing to lift, and that is reported as no result,
  // not as a gain of 1.
  ImageBuf flat = nebula(300, 300, {0.0f});
  EXPECT_FALSE(lift(flat).has_value());
}

TEST(FaintLift, LevelGivesGain) {
  struct Case {
    float rise;
    std::optional<float> gain;
  };
  // A rise of 0.05 with gain 2 is shown as 0.1. For a rise of 0.02 that would take a gain of 5,
  // but 3 is expected here; the emission test below gets the 5. A rise of 0.2 is already past 0.1,
  // and no lift is expected.
  for (const Case& c : {Case{0.02f, 3.0f}, Case{0.05f, 2.0f}, Case{0.2f, std::nullopt}}) {
    ImageBuf p = nebula(540, 540, {c.rise});
    const auto r = lift(p);
    ASSERT_EQ(r.has_value(), c.gain.has_value()) << c.rise;
    // Both sides are empty at this point, so the case has passed and there is no report to look
    // into.
    if (!r) continue;
    EXPECT_NEAR(r->gain, *c.gain, 1e-5f);
    EXPECT_NEAR(r->level, c.rise, 1e-5f);
    EXPECT_EQ(r->bin, 2u);
    EXPECT_NEAR(r->area, 1.0f / 9.0f, 0.01f);
    // The nebula's centre rose by (gain - 1) x rise, scaled by the headroom.
    const float v0 = 0.1f + c.rise;
    // For a rise of 0.02 the centre starts at 0.12 and gains 0.02 * 2 * 0.88 / 0.9 = 0.0391,
    // ending near 0.1591. The factor (1 - v0) / 0.9 is the room left up to 1, relative to that of
    // the sky at 0.1, so brighter pixels gain less.
    EXPECT_NEAR(p.data[270 * 540 + 270], v0 + c.rise * (*c.gain - 1) * (1 - v0) / 0.9f, 1e-4f);
    EXPECT_EQ(p.data[10 * 540 + 10], 0.1f);  // the sky stays
  }
}

TEST(FaintLift, EmissionRaisesTheGainTowardsVisibility) {
  // Only the first channel rises, yet the level is that channel's full 0.02 and not an average
  // over three. The gain of 5 brings it to 5 * 0.02 = 0.1, the value expected in shown.
  ImageBuf p = nebula(540, 540, {0.02f, 0.0f, 0.0f});
  const auto r = lift(p, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->level, 0.02f, 1e-5f);
  EXPECT_NEAR(r->gain, 5.0f, 1e-4f);
  EXPECT_NEAR(r->shown, 0.1f, 1e-5f);
}

TEST(FaintLift, MaskedPixelsAreLeftOutOfTheBlockMeans) {
  ImageBuf p = nebula(300, 300, {0.02f});
  std::vector<float> mask(p.plane_size(), 0.0f);
  // Each 2 x 2 block keeps its upper row and loses its lower one, so k = 2 and 4 * 2 = 8 is at
  // least 4.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i / 300) % 2 ? 1.0f : 0.0f;  // every other row masked
  // The arguments after the mask are the picture's width, the block side and the grid's width and
  // height: 300 / 2 = 150 blocks each way.
  const auto grid = faintlift::block_means(p.plane(0), mask, 300, 2, 150, 150);
  EXPECT_FLOAT_EQ(grid[0], 0.1f);  // half the block is usable: 4 k >= b^2
  // One usable pixel of four still counts (4 x 1 >= 2^2); none makes a hole.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 2 && (i / 300) % 2 ? 0.0f : 1.0f;
  EXPECT_FLOAT_EQ(faintlift::block_means(p.plane(0), mask, 300, 2, 150, 150)[0], 0.1f);
  std::fill(mask.begin(), mask.end(), 1.0f);
  // A block without a usable pixel is NaN and not 0, so a hole cannot be taken for a dark sky.
  EXPECT_TRUE(std::isnan(faintlift::block_means(p.plane(0), mask, 300, 2, 150, 150)[0]));
}

TEST(FaintLift, DiscsLeaveOutTheSamePixelsAsAPaintedMask) {
  // Discs inside, across the picture's edges, in the right and bottom
  // remainders, of radius 0, and with non-finite fields, against the same
  // lift given a copy of the mask with the discs painted in.
  ImageBuf base = nebula(701, 611, {0.03f, 0.02f, 0.025f});
  testsupport::add_gaussian_noise(base, 0.004, 7);
  const std::size_t w = base.width, h = base.height;
  std::vector<float> mask(base.plane_size(), 0.0f);
  // Partial mask values and a NaN go into both runs, so the disc path has to combine with an
  // awkward mask just as the painted one does.
  for (std::size_t i = 0; i < mask.size(); i += 97) mask[i] = 0.5f;
  mask[5] = std::nanf("");
  std::vector<faintlift::StarDisc> discs = {{350.3f, 300.7f, 40.0f}, {-5.0f, 20.0f, 9.5f},   {699.6f, 610.2f, 6.0f},
                                            {12.0f, 12.0f, 0.0f},    {700.0f, 100.0f, 0.4f}, {50.0f, 608.5f, 2.0f},
                                            {std::nanf(""), 5.0f, 3.0f}, {100.0f, 100.0f, -2.0f}};
  // The centres run from -30 to 729 across and from -30 to 649 down, past all four edges of the
  // 701 x 611 picture, with radii from 1 to 23. Many discs overlap, and a pixel covered twice must
  // still be left out only once.
  for (int k = 0; k < 300; ++k)
    discs.push_back({static_cast<float>((k * 7919) % 760) - 30.0f, static_cast<float>((k * 104729) % 680) - 30.0f,
                     1.0f + static_cast<float>(k % 23)});
  std::vector<float> painted = mask;
  for (const faintlift::StarDisc& d : discs) {
    // A disc with any non-finite field paints nothing.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.radius)) continue;
    // The lower bound is raised to 0 before the conversion to size_t, because converting a
    // negative float to an unsigned type is undefined. A negative radius gives an empty range:
    // centre 100 with radius -2 runs from 102 to 98, so nothing is painted although the squared
    // radius is 4.
    const float x0 = std::max(std::floor(d.x - d.radius), 0.0f), x1 = std::ceil(d.x + d.radius);
    const float y0 = std::max(std::floor(d.y - d.radius), 0.0f), y1 = std::ceil(d.y + d.radius);
    for (std::size_t y = static_cast<std::size_t>(y0); y < h && static_cast<float>(y) <= y1; ++y)
      for (std::size_t x = static_cast<std::size_t>(x0); x < w && static_cast<float>(x) <= x1; ++x) {
        const float dx = static_cast<float>(x) - d.x, dy = static_cast<float>(y) - d.y;
        // The edge of the disc counts as inside, so radius 0 at (12, 12) still covers that one
        // pixel.
        if (dx * dx + dy * dy <= d.radius * d.radius) painted[y * w + x] = 1.0f;
      }
  }
  for (const bool fill : {false, true}) {
    ImageBuf by_discs = base, by_mask = base;
    const auto a = faintlift::lift_faint_nebula(by_discs, mask, discs, fill, true, FaintLiftOptions{});
    const auto b = faintlift::lift_faint_nebula(by_mask, painted, {}, fill, true, FaintLiftOptions{});
    // Without this, two refused lifts would agree as "None" and the comparison would prove
    // nothing.
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(faintlift::debug_form(a), faintlift::debug_form(b));
    EXPECT_EQ(static_cast<std::vector<float>>(by_discs.data), static_cast<std::vector<float>>(by_mask.data));
    // The lift has to change something, or equal pictures would say little about the discs.
    EXPECT_NE(static_cast<std::vector<float>>(by_discs.data), static_cast<std::vector<float>>(base.data));
    ImageBuf without = base;  // the discs do leave pixels out
    static_cast<void>(faintlift::lift_faint_nebula(without, mask, {}, fill, true, FaintLiftOptions{}));
    EXPECT_NE(static_cast<std::vector<float>>(without.data), static_cast<std::vector<float>>(by_discs.data));
  }
}

TEST(FaintLift, BoxMeanGridSumsEachWindowInOrderWithEdgesReplicated) {
  // Against the window summed cell by cell (rows of the window outer, each
  // left to right, edges replicated), bit for bit, on grids narrower and
  // shorter than the window too; values of very different sizes make the
  // order of the sum show.
  for (const std::size_t r : {0, 1, 2, 3})
    for (const auto [gw, gh] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 7}, {5, 3}, {7, 7}, {40, 17}, {333, 41}}) {
      std::vector<float> grid(gw * gh);
      std::uint32_t s = static_cast<std::uint32_t>(gw * 31 + gh + r);
      for (float& v : grid) {
        s = s * 1664525u + 1013904223u;
        // The mantissa lies between -0.3 and 0.7 and the exponent between -20 and 19. Float
        // addition rounds differently in another order, and such a spread makes the difference
        // visible in the last bits.
        v = std::ldexp(static_cast<float>(s >> 8) / 16777216.0f - 0.3f, static_cast<int>(s % 40) - 20);
      }
      const std::vector<float> got = faintlift::box_mean_grid(grid, gw, gh, r);
      ASSERT_EQ(got.size(), grid.size());
      const auto ri = static_cast<std::ptrdiff_t>(r);
      for (std::size_t j = 0; j < gh; ++j)
        for (std::size_t i = 0; i < gw; ++i) {
          // A radius of 0 must hand back the cell itself, without any sum or division.
          float expected = grid[j * gw + i];
          if (r > 0) {
            float sum = 0;
            for (std::ptrdiff_t dy = -ri; dy <= ri; ++dy)
              for (std::ptrdiff_t dx = -ri; dx <= ri; ++dx) {
                // Signed arithmetic lets the index go below 0 before it is clamped. In the top row
                // with r = 2 the window reads rows 0, 0, 0, 1, 2.
                const auto y = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(j) + dy, 0,
                                                          static_cast<std::ptrdiff_t>(gh) - 1);
                const auto x = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(i) + dx, 0,
                                                          static_cast<std::ptrdiff_t>(gw) - 1);
                sum += grid[static_cast<std::size_t>(y) * gw + static_cast<std::size_t>(x)];
              }
            // The divisor is the full window even at the edges, 25 for r = 2, because replicated
            // cells count each time they are read.
            expected = sum / static_cast<float>((2 * r + 1) * (2 * r + 1));
          }
          const float a = got[j * gw + i];
          // The comparison is exact on purpose: a running sum that adds the entering column and
          // subtracts the leaving one would round differently and fail.
          ASSERT_EQ(std::memcmp(&a, &expected, sizeof a), 0) << "r " << r << ", " << gw << " x " << gh << " at " << i
                                                             << ", " << j;
        }
    }
}

TEST(FaintLift, DebugForm) {
  EXPECT_EQ(faintlift::debug_form(std::optional<FaintLiftReport>{}), "None");
  // The initialiser is positional: gain, area, level, bin, shown. Other tests compare whole
  // reports through this text, so every field has to appear in it.
  EXPECT_EQ(faintlift::debug_form(std::optional(FaintLiftReport{3.0f, 0.25f, 0.02f, 2, 0.06f})),
            "Some(FaintLiftReport { gain: 3.0, area: 0.25, level: 0.02, bin: 2, shown: 0.06 })");
  // Small and large values switch to exponent form, while 0.0001 is still written out and a whole
  // value keeps its ".0".
  EXPECT_EQ(faintlift::debug_f32(5e-5f), "5e-5");
  EXPECT_EQ(faintlift::debug_f32(1e16f), "1e16");
  EXPECT_EQ(faintlift::debug_f32(0.0f), "0.0");
  EXPECT_EQ(faintlift::debug_f32(0.0001f), "0.0001");
}

TEST(FaintLift, SameBitsForAnyThreadCount) {
  const auto run = [] {
    ImageBuf p = nebula(700, 650, {0.03f, 0.01f, 0.02f});
    // Adds a texture of 13 steps, up to 0.004 * 12 / 13 = 0.0037, so that sums grouped differently
    // between threads would round differently.
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] += 0.004f * static_cast<float>((i * 7919) % 13) / 13.0f;
    const std::vector<float> mask(p.plane_size(), 0.0f);
    (void)faintlift::lift_faint_nebula(p, mask, {}, true, true, FaintLiftOptions{});
    return static_cast<std::vector<float>>(p.data);
  };
  std::vector<float> one;
  {
    // The inner block ends this limit's lifetime before the limit of 8 is created.
    const par::ThreadLimit limit(1);
    one = run();
  }
  const par::ThreadLimit limit(8);
  EXPECT_EQ(one, run());
}

TEST(FaintLift, PixelsWhereTheLiftIsNothingKeepTheirBits) {
  // The lift reaches only the nebula in the middle: a corner keeps every
  // bit, its NaN, infinity and negative zero included, while the nebula rises.
  ImageBuf p = nebula(900, 720, {0.03f, 0.01f, 0.02f});
  testsupport::add_gaussian_noise(p, 0.004, 5);
  const std::size_t n = p.plane_size(), w = p.width;
  for (std::size_t c = 0; c < 3; ++c) {
    // The odd values sit at (4, 3), (9, 5) and (2, 7) in every channel, inside the 100 x 100
    // corner checked below and well away from the square, which starts at x = 300 and y = 240.
    p.data[c * n + 3 * w + 4] = std::nanf("");
    p.data[c * n + 5 * w + 9] = INFINITY;
    p.data[c * n + 7 * w + 2] = -0.0f;
  }
  const ImageBuf before = p;
  const std::vector<float> mask(n, 0.0f);
  ASSERT_TRUE(faintlift::lift_faint_nebula(p, mask, {}, false, false, FaintLiftOptions{}).has_value());
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 100; ++y)
      for (std::size_t x = 0; x < 100; ++x) {
        const float a = before.data[c * n + y * w + x], b = p.data[c * n + y * w + x];
        // Plain equality would fail on the NaN and would accept +0 in place of -0.
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c << " " << x << " " << y;
      }
    // Pixel (450, 360) is the centre of the square. Its rise shows that the untouched corner does
    // not come from a lift that did nothing.
    EXPECT_GT(p.data[c * n + 360 * w + 450], before.data[c * n + 360 * w + 450]) << c;
  }
}

TEST(FaintLift, EachChannelIsLiftedAsOnItsOwnWhateverItIsSummedWith) {
  // The block means sum up to three channels together. A fourth plane equal
  // to the first, and a two-plane picture whose planes equal a grey one,
  // must come out as that plane does, with masked, non-finite and disc
  // pixels on the way.
  ImageBuf rgb = nebula(640, 600, {0.03f, 0.012f, 0.02f});
  testsupport::add_gaussian_noise(rgb, 0.004, 11);
  const std::size_t n = rgb.plane_size();
  // The step runs through all three planes, so each channel has its NaN pixels at different
  // places.
  for (std::size_t i = 17; i < rgb.data.size(); i += 1013) rgb.data[i] = std::nanf("");
  std::vector<float> mask(n, 0.0f);
  for (std::size_t i = 0; i < n; i += 89) mask[i] = 0.5f;
  const std::vector<faintlift::StarDisc> discs = {{320.0f, 300.0f, 25.0f}, {10.0f, 590.0f, 7.0f}, {600.0f, 40.0f, 3.5f}};

  ImageBuf four(rgb.width, rgb.height, 4);
  std::copy(rgb.data.begin(), rgb.data.end(), four.data.begin());
  // The fourth plane repeats the first, NaN pixels included, and so falls outside a group of three
  // channels summed together.
  std::copy(rgb.data.begin(), rgb.data.begin() + static_cast<std::ptrdiff_t>(n), four.data.begin() + 3 * n);
  ImageBuf three = rgb;
  const auto r3 = faintlift::lift_faint_nebula(three, mask, discs, false, false, FaintLiftOptions{});
  const auto r4 = faintlift::lift_faint_nebula(four, mask, discs, false, false, FaintLiftOptions{});
  ASSERT_TRUE(r3.has_value());
  // Repeating a channel must not shift the level, the area or the gain, or the planes could not
  // agree below.
  EXPECT_EQ(faintlift::debug_form(r3), faintlift::debug_form(r4));
  const std::vector<float> lifted3(three.data.begin(), three.data.end());
  const std::vector<float> lifted4(four.data.begin(), four.data.end());
  // Only the length of the shorter picture is walked, so this compares the first three planes; the
  // next check compares the fourth with the first.
  EXPECT_TRUE(std::equal(lifted3.begin(), lifted3.end(), lifted4.begin(), [](float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }));
  EXPECT_TRUE(std::equal(lifted4.begin(), lifted4.begin() + static_cast<std::ptrdiff_t>(n),
                         lifted4.begin() + static_cast<std::ptrdiff_t>(3 * n),
                         [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }));

  ImageBuf grey(rgb.width, rgb.height, 1);
  std::copy(rgb.data.begin(), rgb.data.begin() + static_cast<std::ptrdiff_t>(n), grey.data.begin());
  ImageBuf two(rgb.width, rgb.height, 2);
  for (std::size_t c = 0; c < 2; ++c)
    std::copy(grey.data.begin(), grey.data.end(), two.data.begin() + static_cast<std::ptrdiff_t>(c * n));
  // The second half runs with fill on, so both settings of that switch are covered between the two
  // pairs.
  const auto r1 = faintlift::lift_faint_nebula(grey, mask, discs, true, false, FaintLiftOptions{});
  const auto r2 = faintlift::lift_faint_nebula(two, mask, discs, true, false, FaintLiftOptions{});
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(faintlift::debug_form(r1), faintlift::debug_form(r2));
  for (std::size_t c = 0; c < 2; ++c)
    EXPECT_TRUE(std::equal(grey.data.begin(), grey.data.end(), two.data.begin() + static_cast<std::ptrdiff_t>(c * n),
                           [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
        << c;
}


TEST(FaintLift, ALiftGivesTheSameBitsWhateverTheLiftBeforeItLeftInItsWorkingStorage) {
  // The lift's working storage is reused from one call to the next of the
  // same size and not cleared: each mode, with discs, masked and non-finite
  // pixels, gives the same bits after a lift of a bright noisy picture as
  // after a lift of a flat one.
  const std::size_t w = 1500, h = 1000;
  ImageBuf target = nebula(w, h, {0.03f, 0.012f, 0.02f});
  testsupport::add_gaussian_noise(target, 0.004, 21);
  const std::size_t n = target.plane_size();
  for (std::size_t i = 31; i < target.data.size(); i += 2003) target.data[i] = std::nanf("");
  std::vector<float> mask(n, 0.0f);
  for (std::size_t i = 0; i < n; i += 71) mask[i] = 0.5f;
  // Blocks with no usable pixel have no mean of their own, which is where values left over from an
  // earlier call could slip in.
  for (std::size_t y = 100; y < 160; ++y)
    for (std::size_t x = 200; x < 300; ++x) mask[y * w + x] = 1.0f;  // whole blocks without a usable pixel
  const std::vector<faintlift::StarDisc> discs = {{750.0f, 500.0f, 30.0f}, {20.0f, 980.0f, 9.0f}, {1400.0f, 60.0f, 4.5f}};
  // Strong rises and noise leave values behind that differ clearly from those of the flat picture.
  // Both have the target's size, so the storage is reused and not allocated anew.
  ImageBuf noisy_base = nebula(w, h, {0.2f, 0.0f, 0.3f});
  testsupport::add_gaussian_noise(noisy_base, 0.05, 22);
  const ImageBuf noisy = noisy_base;
  const ImageBuf flat = nebula(w, h, {0.0f, 0.0f, 0.0f});
  const std::vector<float> no_mask(n, 0.0f);
  for (const bool fill : {false, true})
    for (const bool emission : {false, true}) {
      std::vector<std::vector<float>> lifted;
      std::vector<std::string> reports;
      for (const ImageBuf* before : {&noisy, &flat}) {
        ImageBuf first = *before;
        // The result is dropped on purpose, since this call only fills the working storage; for
        // the flat picture it may well be a refusal.
        static_cast<void>(faintlift::lift_faint_nebula(first, no_mask, discs, fill, emission, FaintLiftOptions{}));
        ImageBuf p = target;
        reports.push_back(
            faintlift::debug_form(faintlift::lift_faint_nebula(p, mask, discs, fill, emission, FaintLiftOptions{})));
        lifted.emplace_back(p.data.begin(), p.data.end());
      }
      // Rules out that both target lifts were refused, which would make the two checks below hold
      // trivially.
      EXPECT_NE(reports[0], "None") << fill << emission;
      EXPECT_EQ(reports[0], reports[1]) << fill << emission;
      // The target holds NaN pixels, so the lifted pictures are compared by bits; passing both
      // ends also requires equal lengths.
      EXPECT_TRUE(std::equal(lifted[0].begin(), lifted[0].end(), lifted[1].begin(), lifted[1].end(),
                             [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
          << fill << emission;
    }
}

}  // namespace
}  // namespace nightloom
