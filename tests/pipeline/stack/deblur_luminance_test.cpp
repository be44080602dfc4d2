// The learned deblur of the luminance with small U-Nets written here: the
// local floor, the saturated-core guard, the colour transfer and its cap.
#include "pipeline/stack/deblur_luminance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/restoration/model_fixtures.hpp"
#include "engine/restoration/signal_mask.hpp"
#include "engine/restoration/tiled_restoration.hpp"
#include "engine/with_threads.hpp"
#include "support/rng.hpp"

namespace nightloom::pipeline {
namespace {

/// A U-Net whose residual is the constant `offset` in its normalised units
/// (the residual is taken off the input: positive darkens everything).
learned::Model offset_unet(float offset) {
  learned::Model m = test::random_model(test::small_unet_shape(1, 1), 5);
  auto& last = m.layers.back();
  std::fill(last.weights.begin(), last.weights.end(), 0.0f);
  std::fill(last.biases.begin(), last.biases.end(), offset);
  return m;
}

// A flat sky of 0.1 with a faint star at (40, 30) and, optionally, a
// saturated one at (90, 60) whose halo reaches well above the threshold.
ImageBuf sky(std::size_t channels, bool saturated) {
  ImageBuf image(128, 96, channels);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < 96; ++y) {
      for (std::size_t x = 0; x < 128; ++x) {
        const double d1 = (x - 40.0) * (x - 40.0) + (y - 30.0) * (y - 30.0);
        const double d2 = (x - 90.0) * (x - 90.0) + (y - 60.0) * (y - 60.0);
        double v = 0.1 + 0.3 * std::exp(-d1 / 4.5);
        if (saturated) v += 2.0 * std::exp(-d2 / 18.0);
        image.at(c, x, y) = static_cast<float>(std::min(v, 1.0));
      }
    }
  }
  return image;
}

TEST(DeblurFloor, GridMediansOfTheWindowsAndTheirInterpolation) {
  // A ramp v = x: interior windows [8 gx - 16, 8 gx + 16) have 8 gx as upper median.
  const std::size_t w = 80;
  const std::size_t h = 40;
  std::vector<float> ramp(w * h);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % w);
  const std::vector<float> grid = floor_grid(ramp, w, h);
  ASSERT_EQ(grid.size(), 10u * 5u);
  EXPECT_EQ(grid[0], 8.0f);           // columns 0..15 cut at the edge
  EXPECT_EQ(grid[2 * 10 + 5], 40.0f);  // columns 24..55
  const std::vector<float> floor = floor_plane(grid, w, h);
  EXPECT_FLOAT_EQ(floor[10 * w + 44], 0.5f * grid[1 * 10 + 5] + 0.5f * grid[1 * 10 + 6]);
  std::vector<float> holes(w * h, NAN);
  EXPECT_EQ(floor_grid(holes, w, h)[7], 0.0f);
}

TEST(DeblurLuminance, DarkeningNetworkIsHeldAtTheLocalFloor) {
  ImageBuf mono = sky(1, false);
  const ImageBuf before = mono.clone();
  const learned::Model model = offset_unet(0.5f);
  const auto restored = learned::restore_tiled_asinh(model, before.data, 128, 96);
  ASSERT_TRUE(restored.has_value());
  ASSERT_LT((*restored)[30 * 128 + 40], before.at(0, 40, 30));  // the network darkens the star
  deblur_luminance(mono, model, std::nullopt, 1.0f);
  // The flat sky stays where the network would darken it: its floor is the sky.
  EXPECT_NEAR(mono.at(0, 100, 10), 0.1f, 1e-6f);
  EXPECT_NEAR(mono.at(0, 5, 90), 0.1f, 1e-6f);
  // The star follows the network, but not below the sky.
  const float peak = mono.at(0, 40, 30);
  EXPECT_NEAR(peak, std::max((*restored)[30 * 128 + 40], 0.1f), 1e-5f);
  for (std::size_t i = 0; i < mono.data.size(); ++i) {
    ASSERT_GE(mono.data[i], std::min(before.data[i], 0.1f) - 1e-6f) << i;
    ASSERT_GE(mono.data[i], (*restored)[i] - 1e-6f) << i;
  }
}

TEST(DeblurLuminance, SaturatedCoreAndItsHaloKeepTheirBrightness) {
  ImageBuf picture = sky(3, true);
  const ImageBuf before = picture.clone();
  deblur_luminance(picture, offset_unet(0.5f), std::nullopt, 1.0f);
  // The core and its bright surroundings: unchanged.
  for (const auto [x, y] : {std::pair{90, 60}, std::pair{92, 60}, std::pair{90, 63}}) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(picture.at(c, x, y), before.at(c, x, y), 1e-5f) << x << "," << y;
  }
  // The faint star without a saturated pixel follows the network.
  EXPECT_LT(picture.at(1, 40, 30), before.at(1, 40, 30) - 0.01f);
}

TEST(DeblurLuminance, ColourTransferIsCappedAtFive) {
  // Red and green nearly black, blue bright: blue's ratio to the luminance is 1 / 0.0722 > 5.
  ImageBuf picture(64, 64, 3);
  testsupport::Rng rng(12);
  for (std::size_t i = 0; i < 64 * 64; ++i) {
    picture.data[i] = 0.0f;
    picture.data[4096 + i] = 0.0f;
    picture.data[8192 + i] = static_cast<float>(0.5 + 0.01 * rng.normal());
  }
  picture.at(2, 32, 32) = 0.9f;
  const ImageBuf before = picture.clone();
  const std::vector<float> lum = imagebuf::luminance(before);
  const learned::Model model = offset_unet(-0.5f);  // brightens
  const auto restored = learned::restore_tiled_asinh(model, lum, 64, 64);
  ASSERT_TRUE(restored.has_value());
  deblur_luminance(picture, model, std::nullopt, 1.0f);
  const std::size_t i = 10 * 64 + 10;
  const float d = std::max((*restored)[i], lum[i]) - lum[i];
  ASSERT_GT(d, 0.0f);
  EXPECT_NEAR(picture.data[8192 + i] - before.data[8192 + i], 5.0f * d, 1e-5f);
  EXPECT_EQ(picture.data[i], 0.0f);  // a black channel gets ratio 0
}

TEST(DeblurLuminance, WeightPlaneScalesTheChangeAndAPlaneOfAnotherSizeIsUnused) {
  const learned::Model model = offset_unet(0.5f);
  ImageBuf plain = sky(1, false);
  deblur_luminance(plain, model, std::nullopt, 1.0f);
  ImageBuf wrong = sky(1, false);
  const std::vector<float> short_plane(10, 0.0f);
  deblur_luminance(wrong, model, std::span<const float>(short_plane), 1.0f);
  EXPECT_TRUE(plain.data == std::vector<float>(wrong.data));

  ImageBuf zero = sky(1, false);
  const ImageBuf before = zero.clone();
  const std::vector<float> none(128 * 96, 0.0f);
  deblur_luminance(zero, model, std::span<const float>(none), 1.0f);
  EXPECT_TRUE(zero.data == std::vector<float>(before.data));

  ImageBuf half = sky(1, false);
  const std::vector<float> halves(128 * 96, 1.0f);
  deblur_luminance(half, model, std::span<const float>(halves), 0.5f);
  const float full_change = plain.at(0, 40, 30) - before.at(0, 40, 30);
  EXPECT_NEAR(half.at(0, 40, 30) - before.at(0, 40, 30), 0.5f * full_change, 1e-5f);
}

TEST(DeblurLuminance, SameResultForOneAndEightThreads) {
  const learned::Model model = offset_unet(0.3f);
  auto run = [&] {
    ImageBuf picture = sky(3, true);
    testsupport::Rng rng(4);
    for (float& v : picture.data) v += static_cast<float>(0.002 * rng.normal());
    deblur_luminance(picture, model, std::nullopt, 1.0f);
    return picture;
  };
  const ImageBuf one = with_threads(1, run);
  const ImageBuf eight = with_threads(8, run);
  EXPECT_TRUE(one.data == std::vector<float>(eight.data));
}

TEST(SignalMask, ZeroOnTheSkyOneWellAboveIt) {
  std::vector<float> plane(100 * 100);
  testsupport::Rng rng(8);
  for (float& v : plane) v = static_cast<float>(0.1 + 0.01 * rng.normal());
  plane[5050] = 0.5f;
  plane[17] = NAN;
  const std::vector<float> mask = deconvolve::normalise_plane(plane, 100, 100);
  ASSERT_EQ(mask.size(), plane.size());
  EXPECT_EQ(mask[5050], 1.0f);
  EXPECT_EQ(mask[17], 0.0f);
  std::size_t lit = 0;
  for (const float m : mask) {
    ASSERT_TRUE(m >= 0.0f && m <= 1.0f);
    lit += m > 0.0f ? 1 : 0;
  }
  EXPECT_LT(lit, 2500u);  // about 16 % of pure noise lies above one sigma
  EXPECT_TRUE(deconvolve::normalise_plane(plane, 99, 100).empty());
}

}  // namespace
}  // namespace nightloom::pipeline
