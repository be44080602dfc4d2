/*
 * Pins the lunar highlight shoulder and the wavelet detail boost to hand-computed tables, exact
 * copies and an independent rebuild of the finest-layer denoise. Shoulder tests edit small
 * pictures in place, first through the bare kernel and then through the stage that decides whether
 * to apply it. Boost tests share one seeded synthetic planet, so separate calls see identical
 * input and can be compared sample for sample. The stage test changes a process-wide environment
 * variable, so it must not run alongside other code that reads it.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/lunar_shoulder.hpp"
#include "imagebuf/stats.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

TEST(LunarShoulder, PixelsTable) {
  struct Case {
    std::array<float, 3> in;
    std::array<float, 3> out;
  };
  // The brightest channel goes through the curve and the others are scaled by the same ratio,
  // which keeps the hue: 0.95 becomes 0.9393, a factor of 0.9887, so 0.5 becomes 0.4944.
  const float f95 = 0.9393f / 0.95f;
  // The expected peaks fit 1 - 0.1 * exp(-(m - 0.9) / 0.1) for a largest channel m above 0.9: m =
  // 1.0 gives 0.9632 and m = 1.2 gives 0.9950. At 0.9 the pixel is unchanged.
  for (const Case& c : {Case{{0.95f, 0.5f, 0.2f}, {0.95f * f95, 0.5f * f95, 0.2f * f95}},
                        Case{{0.9f, 0.9f, 0.9f}, {0.9f, 0.9f, 0.9f}},
                        Case{{1.0f, 0.0f, 0.0f}, {0.9632f, 0.0f, 0.0f}},
                        Case{{1.2f, 0.1f, 0.1f}, {0.9950f, 0.1f * 0.9950f / 1.2f, 0.1f * 0.9950f / 1.2f}},
                        Case{{1.5f, 1.5f, 0.3f}, {0.99975f, 0.99975f, 0.3f * 0.99975f / 1.5f}}}) {
    ImageBuf p(1, 1, 3);
    for (int k = 0; k < 3; ++k) p.data[k] = c.in[k];
    planetary::lunar_shoulder_kernel(p);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.data[k], c.out[k], 1e-4f) << c.in[0];
  }
  ImageBuf mono(2, 1, 1);
  mono.data[0] = 2.0f;
  // NaN has to come through as NaN instead of turning into a number.
  mono.data[1] = std::numeric_limits<float>::quiet_NaN();
  planetary::lunar_shoulder_kernel(mono);
  EXPECT_NEAR(mono.data[0], 1.0f, 1e-4f);
  EXPECT_TRUE(std::isnan(mono.data[1]));
}

TEST(LunarShoulder, FrameFillingSurfaceNeedsTheSwitch) {
  ImageBuf full(64, 64, 1);
  for (std::size_t i = 0; i < full.data.size(); ++i) full.data[i] = (i % 7 == 0) ? 0.98f : 0.95f;
  const char* old = std::getenv("NIGHTLOOM_LUNAR_SHOULDER");
  ::unsetenv("NIGHTLOOM_LUNAR_SHOULDER");
  ImageBuf a = full.clone();
  planetary::apply_lunar_shoulder(a);
  EXPECT_EQ(a.data, full.data);
  ::setenv("NIGHTLOOM_LUNAR_SHOULDER", "0", 1);
  planetary::apply_lunar_shoulder(a);
  EXPECT_NE(a.data, full.data);
  if (old) ::setenv("NIGHTLOOM_LUNAR_SHOULDER", old, 1);
  else ::unsetenv("NIGHTLOOM_LUNAR_SHOULDER");
  // Fewer than 256 finite values: no disc mask, the shoulder applies.
  ImageBuf small(10, 10, 1);
  std::fill(small.data.begin(), small.data.end(), 1.0f);
  planetary::apply_lunar_shoulder(small);
  EXPECT_NEAR(small.data[0], 0.9632f, 1e-4f);
}

TEST(DetailBoost, LayerPositions) {
  struct Case {
    float upscale;
    std::size_t k;
    std::size_t lo;
    std::size_t hi;
    float f;
  };
  // The position is k - log2(upscale), held at 0 from below, with hi stopping at layer 5. For
  // upscale 1.5 and k = 1 that is 0.415, between layers 0 and 1. Upscales below 1 and NaN count as
  // 1.
  for (const Case& c : {Case{1, 0, 0, 1, 0}, Case{1, 3, 3, 4, 0}, Case{1, 5, 5, 5, 0}, Case{2, 0, 0, 1, 0},
                        Case{2, 1, 0, 1, 0}, Case{2, 2, 1, 2, 0}, Case{2, 5, 4, 5, 0},
                        Case{1.5f, 1, 0, 1, 1 - std::log2(1.5f)}, Case{3, 1, 0, 1, 0},
                        Case{3, 2, 0, 1, 2 - std::log2(3.0f)}, Case{0.5f, 2, 2, 3, 0},
                        Case{std::numeric_limits<float>::quiet_NaN(), 2, 2, 3, 0}}) {
    const planetary::LayerPosition p = planetary::layer_position(c.k, c.upscale);
    EXPECT_EQ(p.lo, c.lo) << c.upscale << " " << c.k;
    EXPECT_EQ(p.hi, c.hi) << c.upscale << " " << c.k;
    EXPECT_NEAR(p.f, c.f, 1e-6f) << c.upscale << " " << c.k;
  }
}

ImageBuf planet(std::size_t channels) {
  ts::Planet pl;
  pl.centre_x = 40;
  pl.centre_y = 32;
  pl.radius_px = 24;
  pl.band_count = 4;
  pl.blur_sigma_px = 1.0;
  ImageBuf p = ts::render_planet(80, 64, channels, pl);
  ts::add_gaussian_noise(p, 0.01, 9);
  return p;
}

TEST(DetailBoost, NeutralSettingsCopy) {
  const ImageBuf p = planet(3);
  WaveletParams w;
  w.layers.fill(1.0f);
  EXPECT_EQ(planetary::detail_boost(p, w, 1.0f).data, p.data);
  // Neutral has a tolerance: a gain 0.00005 away from 1 and a negative denoise still give an exact
  // copy, while a NaN denoise must not pass as neutral.
  w.layers[5] = 1.00005f;
  w.denoise[2] = -0.5f;
  EXPECT_TRUE(planetary::wavelets_neutral(w));
  EXPECT_EQ(planetary::detail_boost(p, w, 1.0f).data, p.data);
  w.denoise[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(planetary::wavelets_neutral(w));
}

TEST(DetailBoost, TwoSetsFromOneSplitEqualTwoCalls) {
  const ImageBuf p = planet(3);
  WaveletParams strong;
  strong.layers = {6.0f, 3.0f, 1.8f, 1.2f, 1.0f, 1.0f};
  strong.denoise = {0.8f, 0.4f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Shares the strong set's finest layer and is neutral above it, so a mix-up of the two sets in
  // the shared split would show in layers 1 to 3.
  WaveletParams finest = strong;
  for (std::size_t k = 1; k < 6; ++k) {
    finest.layers[k] = 1.0f;
    finest.denoise[k] = 0.0f;
  }
  WaveletParams neutral;
  neutral.layers.fill(1.0f);
  // Upscale 1.5 puts layers between two settings, so the blended path is compared as well as the
  // direct one.
  for (const float upscale : {1.0f, 1.5f}) {
    for (const WaveletParams* second : {&finest, &neutral}) {
      const auto both = planetary::detail_boost_two(p, strong, *second, upscale);
      EXPECT_EQ(both.first.data, planetary::detail_boost(p, strong, upscale).data) << upscale;
      EXPECT_EQ(both.second.data, planetary::detail_boost(p, *second, upscale).data) << upscale;
    }
  }
}

TEST(DetailBoost, FinestDenoiseAtOneAndAHalfSigma) {
  const ImageBuf p = planet(1);
  WaveletParams w;
  w.layers.fill(1.0f);
  w.denoise[0] = 0.5f;
  const ImageBuf out = planetary::detail_boost(p, w, 1.0f);
  wavelet::WaveletLayers split = wavelet::decompose(p.plane(0), p.width, p.height, 6);
  std::vector<float> every5;
  // The noise is estimated from every fifth coefficient, 1024 of the 5120 here. The comparison
  // below is exact, so the stride has to match the one in the boost.
  for (std::size_t i = 0; i < split.layers[0].size(); i += 5) every5.push_back(split.layers[0][i]);
  std::vector<float> copy = every5;
  const float med = stats::upper_median(copy);
  const float t = 1.5f * std::max(stats::mad_sigma(every5, med), 1e-9f);
  // Soft threshold: with t = 0.03, 0.05 becomes 0.02, -0.05 becomes -0.02 and 0.02 becomes 0.
  for (float& v : split.layers[0]) v = std::fabs(v) <= t ? 0.0f : std::copysign(std::fabs(v) - t, v);
  EXPECT_EQ(out.data, wavelet::reconstruct(split));
  // Gains only: output unclamped, a boost of 2 on layer 1 changes the picture.
  WaveletParams g;
  g.layers.fill(1.0f);
  g.layers[1] = 3.0f;
  const ImageBuf boosted = planetary::detail_boost(p, g, 1.0f);
  EXPECT_NE(boosted.data, p.data);
  ImageBuf one, eight;
  {
    const par::ThreadLimit l(1);
    one = planetary::detail_boost(planet(3), g, 2.0f);
  }
  {
    const par::ThreadLimit l(8);
    eight = planetary::detail_boost(planet(3), g, 2.0f);
  }
  // Exact equality: the split of work between threads must not change a single bit.
  EXPECT_EQ(one.data, eight.data);
}

}  // namespace
}  // namespace nightloom
