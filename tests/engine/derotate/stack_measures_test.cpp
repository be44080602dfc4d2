// Sharpness, relative noise and elongation of a planetary stack, on renders
// with known truth.
#include "engine/derotate/stack_measures.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <tuple>

#include "engine/with_threads.hpp"
#include "support/globe_scene.hpp"
#include "support/planet_scene.hpp"
#include "support/rng.hpp"

namespace nightloom::derotate {
namespace {

namespace ts = testsupport;
// Half a turn in radians; jupiter passes its negative as the globe's axis angle.
constexpr double kPi = std::numbers::pi;

// The generator restarts from the seed on each call, so equal arguments give the same picture.
// Noise goes onto all three planes after rendering and may push samples outside 0..1.
ImageBuf jupiter(double noise, std::uint64_t seed = 4) {
  ImageBuf p = ts::render_globe(200, 200, 3, ts::banded_jupiter(100.3, 99.8, 60, -kPi, 120, 3));
  ts::Rng rng(seed);
  for (float& v : p.data) v += static_cast<float>(rng.normal(0.0, noise));
  return p;
}

// A smooth disc with Gaussian noise: the residual of the smoothest quarter
// is the noise itself.
ImageBuf smooth_disc(double noise) {
  ImageBuf p = ts::render_scene(200, 200, 1, ts::disc_scene(100, 100, 60));
  // Restarting from one seed gives the pictures at 0.01 and 0.02 the same sequence of draws, so
  // their ratio hardly depends on chance.
  ts::Rng rng(6);
  for (float& v : p.data) v += static_cast<float>(rng.normal(0.0, noise));
  return p;
}

TEST(StackMeasures, NoiseGrowsWithTheNoiseAndIsRelativeToTheLevel) {
  const std::optional<float> low = stack_noise(smooth_disc(0.01));
  const std::optional<float> high = stack_noise(smooth_disc(0.02));
  ASSERT_TRUE(low.has_value());
  ASSERT_TRUE(high.has_value());
  EXPECT_NEAR(*high / *low, 2.0, 0.2);
  // Twice as bright, with the same noise relative to the level: the same.
  ImageBuf bright = smooth_disc(0.01);
  for (float& v : bright.data) v *= 2.0f;
  // The bound is far tighter than the 0.2 above because the pictures differ only by a factor of 2,
  // which a float takes without rounding.
  EXPECT_NEAR(*stack_noise(bright) / *low, 1.0, 1e-4);
  // No disc, no measure.
  EXPECT_FALSE(stack_noise(ImageBuf(200, 200, 3)).has_value());
}

TEST(StackMeasures, BlurLowersTheSharpness) {
  ts::PlanetScene sharp = ts::disc_scene(100, 100, 60);
  sharp.planet.band_count = 10;
  sharp.planet.band_contrast = 0.4;
  ts::PlanetScene soft = sharp;
  // Blur is the one difference between the two scenes, so bands and disc cannot explain a gap in
  // sharpness.
  soft.planet.blur_sigma_px = 2.0;
  const float s = stack_sharpness(ts::render_scene(200, 200, 1, sharp));
  const float b = stack_sharpness(ts::render_scene(200, 200, 1, soft));
  EXPECT_GT(s, 0.0f);
  EXPECT_GT(s, 1.5f * b);
  // Sharpness is a plain float, so a blank picture and one of only two rows both answer 0 where
  // the other measures give an empty optional.
  EXPECT_EQ(stack_sharpness(ImageBuf(200, 200, 1)), 0.0f);
  EXPECT_EQ(stack_sharpness(ImageBuf(200, 2, 1)), 0.0f);
}

TEST(StackMeasures, RingsElongateTheSubject) {
  ts::PlanetScene round = ts::disc_scene(120, 100, 40);
  const std::optional<double> disc = bright_elongation(ts::render_scene(240, 200, 1, round));
  ASSERT_TRUE(disc.has_value());
  EXPECT_LT(*disc, 1.2);
  ts::PlanetScene saturn = round;
  saturn.ring = ts::PlanetRing{55, 90, 20, 0, 0.8};
  const std::optional<double> ringed = bright_elongation(ts::render_scene(240, 200, 1, saturn));
  ASSERT_TRUE(ringed.has_value());
  // The bound is the library's own constant, so a change to it is tested here against a ringed
  // render.
  EXPECT_GE(*ringed, ringed_elongation);
  EXPECT_FALSE(bright_elongation(ImageBuf(6, 6, 1)).has_value());
  EXPECT_FALSE(bright_elongation(ImageBuf(100, 100, 1)).has_value());
}

TEST(StackMeasures, SameAnswersAtOneAndEightThreads) {
  const ImageBuf p = jupiter(0.02);
  const auto at = [&](int threads) {
    return with_threads(threads, [&] {
      return std::tuple(stack_sharpness(p), stack_noise(p), bright_elongation(p));
    });
  };
  // The comparison has no tolerance: sums that depend on how the work is split between threads
  // would fail here.
  EXPECT_EQ(at(1), at(8));
}

}  // namespace
}  // namespace nightloom::derotate
