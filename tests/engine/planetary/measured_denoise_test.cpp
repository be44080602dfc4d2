#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/measured_denoise.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/fixed_env.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;
using ts::fixed_env;

TEST(MeasuredDenoise, StrengthFromTheEnvironment) {
  struct Case {
    const char* value;
    float strength;
  };
  for (const Case& c : std::vector<Case>{{"2", 2.0f}, {"abc", 1.5f}, {"0", 0.0f}, {"-1", -1.0f}, {"nan", 1.5f}}) {
    EXPECT_EQ(pl::measured_strength(fixed_env({{"NIGHTLOOM_MEASURED_STRENGTH", c.value}})), c.strength) << c.value;
  }
  EXPECT_EQ(pl::measured_strength(fixed_env({})), 1.5f);
}

TEST(MeasuredDenoise, BoxMeanClipsItsWindowAtTheBorders) {
  const std::vector<float> v{1, 2, 3, 4, 5, 6};  // 3 x 2
  const std::vector<float> m = pl::box_mean(v, 3, 2, 1);
  EXPECT_FLOAT_EQ(m[0], (1 + 2 + 4 + 5) / 4.0f);
  EXPECT_FLOAT_EQ(m[1], (1 + 2 + 3 + 4 + 5 + 6) / 6.0f);
}

ImageBuf textured(std::uint64_t seed) {
  ts::PlanetScene s = ts::disc_scene(32, 32, 20);
  s.planet.band_count = 6;
  s.planet.band_contrast = 0.4;
  s.planet.blur_sigma_px = 0.8;
  s.noise_sigma = 0.01;
  s.noise_seed = seed;
  return ts::render_scene(64, 64, 3, s);
}

TEST(MeasuredDenoise, ZeroNoiseKeepsThePictureAndNoiseLikeThePictureRemovesItsLayers) {
  const ImageBuf picture = textured(3);
  const ImageBuf zeros(64, 64, 3);
  const ImageBuf kept = pl::measured_denoise(picture, zeros, 1.5f);
  for (std::size_t i = 0; i < picture.data.size(); ++i) ASSERT_NEAR(kept.data[i], picture.data[i], 1e-5f);
  // Noise equal to the picture: every layer's gain is 0, only the residual remains.
  const ImageBuf removed = pl::measured_denoise(picture, picture, 1.5f);
  const wavelet::WaveletLayers layers = wavelet::decompose(picture.plane(1), 64, 64, 4);
  for (std::size_t i = 0; i < 64 * 64; ++i) {
    ASSERT_NEAR(removed.data[64 * 64 + i], layers.residual[i], 1e-5f);
  }
}

TEST(MeasuredDenoise, MismatchOrNoStrengthLeavesThePicture) {
  const ImageBuf picture = textured(3);
  const ImageBuf small(32, 32, 3);
  EXPECT_EQ(pl::measured_denoise(picture, small, 1.5f).data, picture.data);
  EXPECT_EQ(pl::measured_denoise(picture, picture, 0.0f).data, picture.data);
  EXPECT_EQ(pl::measured_denoise(picture, picture, std::nanf("")).data, picture.data);
}

TEST(MeasuredDenoise, HalfStacksAreFinishedLikeTheStack) {
  const ImageBuf stack = textured(3);
  ImageBuf hd(64, 64, 3);
  ts::add_gaussian_noise(hd, 0.004, 11);
  const pl::DiscLevels levels{0.02f, 0.7f};
  const WaveletParams gains{{2.0f, 1.5f, 1.2f, 1.0f, 1.0f, 1.0f}, {}};
  pl::HalfStackInputs in;
  in.working_copy = &stack;
  in.half_difference = &hd;
  in.levels = levels;
  in.gains = gains;
  const ImageBuf plus = pl::processed_half_stack(in, 1.0f);
  ImageBuf x = stack;
  for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] += hd.data[i];
  ImageBuf expected = pl::detail_boost(pl::map_levels(x, std::nullopt, levels.sky, levels.span), gains, 1.0f);
  clamp01_par(expected.data);
  EXPECT_EQ(plus.data, expected.data);

  // The stage: off with strength 0, otherwise the sky noise falls.
  const ImageBuf finished = pl::processed_half_stack(
      [&] {
        pl::HalfStackInputs zero = in;
        static const ImageBuf none(64, 64, 3);
        zero.half_difference = &none;
        return zero;
      }(),
      1.0f);
  EXPECT_EQ(pl::measured_denoise_stage(finished, in, fixed_env({{"NIGHTLOOM_MEASURED_STRENGTH", "0"}})).data,
            finished.data);
  const ImageBuf denoised = pl::measured_denoise_stage(finished, in, fixed_env({}));
  EXPECT_NE(denoised.data, finished.data);
  const ImageBuf mismatched(32, 32, 3);
  pl::HalfStackInputs bad = in;
  bad.half_difference = &mismatched;
  EXPECT_EQ(pl::measured_denoise_stage(finished, bad, fixed_env({})).data, finished.data);
}

/// Standard deviation of every sample of a picture.
double spread(const ImageBuf& p) {
  double s = 0, ss = 0;
  for (const float v : p.data) s += v, ss += static_cast<double>(v) * v;
  const double n = static_cast<double>(p.data.size());
  return std::sqrt(std::max(ss / n - (s / n) * (s / n), 0.0));
}

/// White noise of spread sigma, soft-thresholded at `threshold` sigma and
/// then multiplied by `gain`: what a sharpening that thresholds its finest
/// layer before boosting it leaves of a flat sky (threshold 0: plain noise).
ImageBuf thresholded_noise(double sigma, double threshold, double gain, std::uint64_t seed) {
  ImageBuf p(256, 256, 1);
  ts::add_gaussian_noise(p, sigma, seed);
  const float t = static_cast<float>(threshold * sigma);
  for (float& v : p.data) v = static_cast<float>(gain) * std::copysign(std::max(std::abs(v) - t, 0.0f), v);
  return p;
}

// The shrink compares a layer's local energy with the local energy of the
// processed noise picture, which is another draw of the same noise (half
// the difference of the two processed half stacks). On dense noise the two
// energies agree everywhere and the layers go; on the sparse noise a
// strongly thresholded sharpening leaves (a few isolated specks), the specks
// of the picture and of the noise picture fall in different windows, and
// most of the picture's specks are kept. This is why the finishing chain's
// sky, sharpened with the general preset's thresholds (2.85 sigma on the
// finest layer), loses only about a fifth of its noise.
TEST(MeasuredDenoise, RemovesDenseNoiseButKeepsSparseSpecksOfAnotherDraw) {
  struct Case {
    const char* name;
    double threshold;  ///< sigma, of the finest-layer soft threshold
    double min_drop;
    double max_drop;
  };
  for (const Case& c : std::vector<Case>{{"dense", 0.0, 0.9, 1.0}, {"thresholded at 2.85 sigma", 2.85, 0.0, 0.3}}) {
    // Sky of the finished picture, and the two half stacks' skies (each
    // from half the frames, so sqrt(2) noisier) whose half difference is the
    // processed noise picture.
    const double sigma = 0.002;
    const ImageBuf sky = thresholded_noise(sigma, c.threshold, 13.0, 1);
    const ImageBuf plus = thresholded_noise(sigma * std::sqrt(2.0), c.threshold, 13.0, 2);
    const ImageBuf minus = thresholded_noise(sigma * std::sqrt(2.0), c.threshold, 13.0, 3);
    ImageBuf noise(256, 256, 1);
    for (std::size_t i = 0; i < noise.data.size(); ++i) noise.data[i] = 0.5f * (plus.data[i] - minus.data[i]);
    const double ratio = spread(noise) / spread(sky);
    EXPECT_NEAR(ratio, 1.0, 0.1) << c.name;  // the noise picture measures the sky's noise level
    const double drop = 1.0 - spread(pl::measured_denoise(sky, noise, 1.5f)) / spread(sky);
    std::printf("%s: noise picture / sky spread %.3f, sky noise drop %.3f\n", c.name, ratio, drop);
    EXPECT_GE(drop, c.min_drop) << c.name;
    EXPECT_LE(drop, c.max_drop) << c.name;
  }
}

}  // namespace
}  // namespace nightloom
