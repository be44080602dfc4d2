#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/planetary/limb_profile.hpp"
#include "engine/with_threads.hpp"
#include "support/synth.hpp"

namespace nightloom::planetary {
namespace {

TEST(LimbProfile, BlurredUndarkenedDiscIsFivePixelsWide) {
  // A Gaussian edge of sigma 2 falls at 1 / (sigma sqrt(2 pi)) per pixel at
  // its middle, so its width (level over steepest drop) is 2 sqrt(2 pi) = 5.01.
  testsupport::Planet planet;
  planet.centre_x = 100;
  planet.centre_y = 100;
  planet.radius_px = 60;
  planet.limb_darkening = 0;
  planet.brightness = 0.8;
  planet.blur_sigma_px = 2;
  const ImageBuf image = testsupport::render_planet(200, 200, 1, planet);
  EXPECT_NEAR(limb_profile(image.plane(0), 200, 200), 5.0f, 0.5f);
}

TEST(LimbProfile, NothingToMeasureIsNaN) {
  const std::vector<float> black(50 * 50, 0.0f);
  EXPECT_TRUE(std::isnan(limb_profile(black, 50, 50)));
  // A body filling the frame: no ray leaves it, so fewer than 8 widths.
  const std::vector<float> full(50 * 50, 0.7f);
  EXPECT_TRUE(std::isnan(limb_profile(full, 50, 50)));
  EXPECT_TRUE(std::isnan(limb_profile({}, 0, 0)));
}

// A picture large enough that the levels are counted on the pool: the same
// width, bit for bit, on one thread and on eight, and still the known width.
TEST(LimbProfile, LargePictureSameOnOneAndEightThreads) {
  testsupport::Planet planet;
  planet.centre_x = 300;
  planet.centre_y = 200;
  planet.radius_px = 120;
  planet.limb_darkening = 0;
  planet.brightness = 0.8;
  planet.blur_sigma_px = 2;
  ImageBuf image = testsupport::render_planet(600, 400, 1, planet);
  image.data[17] = std::numeric_limits<float>::quiet_NaN();
  const auto run = [&] { return limb_profile(image.plane(0), 600, 400); };
  const float one = with_threads(1, run);
  const float many = with_threads(8, run);
  EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0);
  EXPECT_NEAR(one, 5.0f, 0.5f);
}

}  // namespace
}  // namespace nightloom::planetary
