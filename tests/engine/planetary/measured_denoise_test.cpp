#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/measured_denoise.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/fixed_env.hpp"
#include "support/planet_scene.hpp"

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

}  // namespace
}  // namespace nightloom
