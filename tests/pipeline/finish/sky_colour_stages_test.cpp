#include "pipeline/finish/sky_colour_stages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/colour_cast.hpp"
#include "engine/finishing/saturation.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/restoration/wavelet_denoise.hpp"
#include "engine/planes.hpp"
#include "engine/restoration/model_fixtures.hpp"
#include "imagebuf/stats.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

ImageBuf sky(std::size_t w, std::size_t h, std::array<float, 3> level, double noise, std::uint64_t seed) {
  ImageBuf p(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    std::fill_n(p.data.begin() + static_cast<std::ptrdiff_t>(c * w * h), w * h, level[c]);
  if (noise > 0) ts::add_gaussian_noise(p, noise, seed);
  return p;
}

TEST(Magenta, GreenRisesToTheSmallerOfRedAndBlue) {
  struct Case {
    std::array<float, 3> in, out;
  };
  for (const Case& c : {Case{{0.5f, 0.2f, 0.4f}, {0.5f, 0.4f, 0.4f}}, Case{{0.5f, 0.6f, 0.4f}, {0.5f, 0.6f, 0.4f}}}) {
    ImageBuf p(1, 1, 3);
    for (std::size_t k = 0; k < 3; ++k) p.data[k] = c.in[k];
    pipeline::remove_magenta(p);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(p.data[k], c.out[k]);
  }
}

TEST(ColourNoise, GreyStaysGreyAndLuminanceIsKept) {
  ImageBuf grey = sky(64, 64, {0.2f, 0.2f, 0.2f}, 0.0, 1);
  for (std::size_t i = 0; i < grey.plane_size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) grey.data[c * 4096 + i] = 0.1f + 0.0001f * static_cast<float>(i % 97);
  const ImageBuf before = grey;
  pipeline::smooth_colour_noise(grey);
  for (std::size_t i = 0; i < grey.data.size(); ++i) ASSERT_NEAR(grey.data[i], before.data[i], 1e-6f);

  ImageBuf noisy = sky(64, 64, {0.2f, 0.2f, 0.2f}, 0.02, 2);
  const auto lum0 = imagebuf::luminance(noisy);
  pipeline::smooth_colour_noise(noisy);
  const auto lum1 = imagebuf::luminance(noisy);
  double spread0 = 0, spread1 = 0;
  for (std::size_t i = 0; i < 4096; ++i) {
    spread1 += std::fabs(noisy.data[i] - lum1[i]);
    spread0 += 1;
    ASSERT_NEAR(lum1[i], lum0[i], 1e-4f);
  }
  EXPECT_LT(spread1 / spread0, 0.01);  // colour mottle well below the 0.02 noise
}

// The stage holds one colour's split at a time; its bits are those of the
// whole split of each colour's difference from the luminance, shrunk layer
// by layer and added back together.
TEST(ColourNoise, OneColourAtATimeGivesTheWholeSplitsBits) {
  ImageBuf p = sky(257, 131, {0.12f, 0.15f, 0.1f}, 0.01, 5);
  for (std::size_t i = 0; i < p.plane_size(); i += 37) p.data[i] += 0.3f;  // stars
  const std::size_t w = p.width, h = p.height, n = p.plane_size();
  const std::vector<float> lum = imagebuf::luminance(p);
  const std::vector<float> signal = denoise::signal_mask(denoise::smoothed_residual(lum, w, h, 6));
  std::array<std::vector<float>, 3> smoothed;
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<float> diff(n);
    for (std::size_t i = 0; i < n; ++i) diff[i] = p.data[c * n + i] - lum[i];
    // A lone colour pixel takes the mean of its neighbours' differences.
    for (const std::size_t i : pipeline::lone_colour_pixels(p, lum)) {
      float sum = 0.0f;
      for (const std::size_t j : {i - w - 1, i - w, i - w + 1, i - 1, i + 1, i + w - 1, i + w, i + w + 1})
        sum += p.data[c * n + j] - lum[j];
      diff[i] = sum / 8.0f;
    }
    wavelet::WaveletLayers layers = wavelet::decompose(diff, w, h, 6);
    for (auto& layer : layers.layers) {
      std::vector<float> s;
      for (std::size_t i = 0; i < layer.size(); i += 5) s.push_back(layer[i]);
      std::vector<float> sorted = s;
      const float med = stats::upper_median(sorted);
      for (float& v : s) v = std::fabs(v - med);
      color::shrink_masked(layer, signal, 3.0f * std::max(1.4826f * stats::upper_median(s), 1e-9f), 0.2275f);
    }
    smoothed[c] = wavelet::reconstruct(layers);
  }
  std::vector<float> expected(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float yy = 0.2126f * smoothed[0][i] + 0.7152f * smoothed[1][i] + 0.0722f * smoothed[2][i];
    for (std::size_t c = 0; c < 3; ++c) expected[c * n + i] = std::max(lum[i] + smoothed[c][i] - yy, 0.0f);
  }
  // The one-pixel "stars" stand out in red alone: their colour is cleared.
  ASSERT_FALSE(pipeline::lone_colour_pixels(p, lum).empty());
  for (const int threads : {1, 8}) {
    const par::ThreadLimit limit(threads);
    ImageBuf q = p;
    pipeline::smooth_colour_noise(q);
    ASSERT_EQ(static_cast<std::vector<float>>(q.data), expected) << threads << " threads";
  }
}

// A pixel that stands out of the sky in one colour alone is colour noise
// the layers' threshold would keep (it stands above three spreads of its
// layer); stars, whose colour rises with their light, keep their colour.
TEST(ColourNoise, ALoneColourPixelGoesWhileStarsKeepTheirColour) {
  ImageBuf p = sky(160, 120, {0.12f, 0.15f, 0.1f}, 0.002, 11);
  const std::size_t w = p.width, n = p.plane_size();
  struct Speck {
    std::size_t x, y, plane;
    float lift;
  };
  const Speck specks[] = {{30, 20, 0, 0.15f}, {70, 25, 2, 0.15f}, {110, 30, 0, 0.06f}, {50, 90, 2, 0.3f},
                          {130, 95, 0, -0.08f}};
  for (const Speck& s : specks) p.data[s.plane * n + s.y * w + s.x] += s.lift;
  // Stars of 2.5 px FWHM peaking near 0.5, one reddish and one bluish.
  const ts::Star red{.x = 40.0, .y = 60.0, .flux = 3.5, .fwhm_px = 2.5};
  const ts::Star blue{.x = 100.0, .y = 70.0, .flux = 3.5, .fwhm_px = 2.5};
  const double red_gain[] = {1.3, 1.0, 0.7}, blue_gain[] = {0.75, 1.0, 1.3};
  ts::add_stars(p, std::span(&red, 1), {}, red_gain);
  ts::add_stars(p, std::span(&blue, 1), {}, blue_gain);
  // A star's colour: each plane's sum over its 3 x 3 core against green's.
  const auto colour = [&](const ImageBuf& q, std::size_t x, std::size_t y) {
    std::array<double, 3> sum{};
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t yy = y - 1; yy <= y + 1; ++yy)
        for (std::size_t xx = x - 1; xx <= x + 1; ++xx) sum[c] += q.data[c * n + yy * w + xx];
    return std::array<double, 2>{sum[0] / sum[1], sum[2] / sum[1]};
  };
  // Every speck is found, and no pixel of a star's core or wings.
  const std::vector<std::size_t> lone = pipeline::lone_colour_pixels(p, imagebuf::luminance(p));
  for (const Speck& s : specks) EXPECT_TRUE(std::ranges::binary_search(lone, s.y * w + s.x)) << s.x << "," << s.y;
  for (const std::size_t i : lone) {
    for (const ts::Star& star : {red, blue}) {
      EXPECT_GT(std::hypot(static_cast<double>(i % w) - star.x, static_cast<double>(i / w) - star.y), 4.0) << i;
    }
  }
  const ImageBuf before = p;
  pipeline::smooth_colour_noise(p);
  // The stage keeps the luminance, a speck's share of it included: what
  // must go is its colour, its plane's difference from green.
  for (const Speck& s : specks) {
    const float* plane = p.data.data() + s.plane * n;
    const float* green = p.data.data() + n;
    const auto colour_at = [&](std::size_t i) { return plane[i] - green[i]; };
    const std::size_t i = s.y * w + s.x;
    float around = 0.0f;
    for (const std::size_t j : {i - w - 1, i - w, i - w + 1, i - 1, i + 1, i + w - 1, i + w, i + w + 1})
      around += colour_at(j) / 8.0f;
    EXPECT_LT(std::fabs(colour_at(i) - around), 0.1f * std::fabs(s.lift)) << s.x << "," << s.y;
  }
  for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{40, 60}, {100, 70}}) {
    const auto was = colour(before, x, y), now = colour(p, x, y);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(now[k], was[k], 0.05 * was[k]) << x << "," << y;
  }
}

TEST(NeutralSky, ShiftIsCappedAtATenth) {
  ImageBuf p = sky(128, 128, {0.05f, 0.3f, 0.05f}, 0.002, 3);
  pipeline::neutralise_sky(p, std::nullopt, test::fixed_env({}));
  std::vector<float> g(p.plane(1).begin(), p.plane(1).end()), r(p.plane(0).begin(), p.plane(0).end());
  std::sort(g.begin(), g.end());
  std::sort(r.begin(), r.end());
  // Mean sky 0.1333: red +0.0833, green capped at -0.1.
  EXPECT_NEAR(g[g.size() / 2], 0.2f, 0.002f);
  EXPECT_NEAR(r[r.size() / 2], 0.1333f, 0.002f);
}

TEST(NeutralSky, SkyBeyondTheHistogramLeavesEverything) {
  ImageBuf p = sky(64, 64, {0.7f, 0.2f, 0.2f}, 0.0, 4);
  const ImageBuf before = p;
  pipeline::neutralise_sky(p, std::nullopt, test::fixed_env({}));
  EXPECT_EQ(static_cast<std::vector<float>>(p.data), static_cast<std::vector<float>>(before.data));
}

TEST(SkyGreen, TinyExcessChangesNothingAndAmountIsCapped) {
  ImageBuf p = sky(64, 64, {0.2f, 0.20005f, 0.2f}, 0.0, 5);
  const ImageBuf before = p;
  EXPECT_TRUE(pipeline::remove_sky_green(p, std::nullopt, test::fixed_env({})));
  EXPECT_EQ(static_cast<std::vector<float>>(p.data), static_cast<std::vector<float>>(before.data));

  ImageBuf q1 = sky(64, 64, {0.2f, 0.25f, 0.2f}, 0.0, 6), q2 = q1;
  (void)pipeline::remove_sky_green(q1, std::nullopt, test::fixed_env({{"NIGHTLOOM_SKY_GREEN", "1"}}));
  (void)pipeline::remove_sky_green(q2, std::nullopt, test::fixed_env({{"NIGHTLOOM_SKY_GREEN", "2"}}));
  EXPECT_EQ(static_cast<std::vector<float>>(q1.data), static_cast<std::vector<float>>(q2.data));
  EXPECT_FLOAT_EQ(q1.data[4096], 0.2f);
  SceneMeasurement nb;
  nb.narrowband = true;
  EXPECT_FALSE(pipeline::remove_sky_green(q1, nb, test::fixed_env({})));
}

// The sky-green and magenta stages run the colour-cast kernels themselves:
// a stage's output is bit for bit the kernel's with the stage's parameters
// (sky levels: the upper median of every 11th non-zero sample per plane;
// range max(12 x, 0.05) for the green excess x; amount 0.85).
TEST(ColourStagesRunTheKernels, SkyGreenAndMagenta) {
  ImageBuf base = sky(211, 173, {0.11f, 0.16f, 0.1f}, 0.03, 9);
  for (std::size_t i = 0; i < base.plane_size(); i += 5) base.data[base.plane_size() + i] += 0.07f;

  ImageBuf staged = base.clone();
  ASSERT_TRUE(pipeline::remove_sky_green(staged, std::nullopt, test::fixed_env({})));
  std::array<float, 3> levels{};
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<float> v;
    const std::span<const float> plane = base.plane(c);
    for (std::size_t i = 0; i < plane.size(); i += 11)
      if (plane[i] != 0.0f) v.push_back(plane[i]);
    levels[c] = stats::upper_median(v);
  }
  const float excess = levels[1] - (levels[0] + levels[2]) / 2.0f;
  ASSERT_GT(excess, 1e-4f);
  ImageBuf kernel = base.clone();
  color::neutralise_sky_green(kernel, levels, std::max(12.0f * excess, 0.05f), 0.85f);
  EXPECT_TRUE(test::same_bits(std::vector<float>(staged.data), std::vector<float>(kernel.data)));
  EXPECT_FALSE(test::same_bits(std::vector<float>(staged.data), std::vector<float>(base.data)));

  ImageBuf magenta = sky(97, 61, {0.3f, 0.1f, 0.25f}, 0.05, 10);
  ImageBuf lifted = magenta.clone();
  pipeline::remove_magenta(magenta);
  color::lift_magenta_green(lifted, 1.0f);
  EXPECT_TRUE(test::same_bits(std::vector<float>(magenta.data), std::vector<float>(lifted.data)));
}

TEST(SkyGradient, RedGradientIsRemovedAndTheMeanOffsetKept) {
  const std::size_t w = 256, h = 256;
  ImageBuf p = sky(w, h, {0.12f, 0.1f, 0.1f}, 0.002, 7);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) p.data[y * w + x] += 0.01f * (static_cast<float>(x) / (w - 1) - 0.5f);
  pipeline::sky_colour_gradient(p, {});
  double left = 0, right = 0;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < 32; ++x) {
      left += p.data[y * w + x] - p.data[w * h + y * w + x];
      right += p.data[y * w + w - 1 - x] - p.data[w * h + y * w + w - 1 - x];
    }
  left /= 32.0 * h;
  right /= 32.0 * h;
  // Before: R - G differs by 0.01 x 224 / 255 between the bands. The fit
  // removes the slope of R - Y, which carries (1 - 0.2126) of red's slope.
  EXPECT_LT(std::fabs(left - right), 0.01 * 224 / 255 * 0.2126 + 0.0005);
  EXPECT_NEAR((left + right) / 2, 0.02, 0.0005);  // the mean red offset stays

  ImageBuf small = sky(160, 160, {0.12f, 0.1f, 0.1f}, 0.002, 8);
  for (std::size_t y = 0; y < 160; ++y)
    for (std::size_t x = 0; x < 160; ++x) small.data[y * 160 + x] += 0.01f * static_cast<float>(x) / 159.0f;
  const ImageBuf before = small;
  pipeline::sky_colour_gradient(small, {});
  EXPECT_EQ(static_cast<std::vector<float>>(small.data), static_cast<std::vector<float>>(before.data));
}

TEST(SkyColourStages, SameBitsForAnyThreadCount) {
  const auto run = [] {
    ImageBuf p = sky(300, 260, {0.12f, 0.15f, 0.1f}, 0.01, 9);
    for (std::size_t i = 0; i < p.plane_size(); ++i) p.data[i] += 0.00003f * static_cast<float>(i % 300);
    pipeline::sky_colour_gradient(p, {});
    pipeline::neutralise_sky(p, std::nullopt, test::fixed_env({{"NIGHTLOOM_SKY_SPREAD", "1"}}));
    (void)pipeline::remove_sky_green(p, std::nullopt, test::fixed_env({}));
    pipeline::smooth_colour_noise(p);
    pipeline::remove_magenta(p);
    return static_cast<std::vector<float>>(p.data);
  };
  std::vector<float> one;
  {
    const par::ThreadLimit limit(1);
    one = run();
  }
  const par::ThreadLimit limit(8);
  EXPECT_EQ(one, run());
}

}  // namespace
}  // namespace nightloom
