#include "engine/solar/limb_darkening.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/planes.hpp"
#include "engine/solar/solar_disc.hpp"
#include "engine/with_threads.hpp"
#include "support/planet_scene.hpp"

namespace nightloom::solar {
namespace {

using testsupport::PlanetScene;

/// Centre-to-limb ratio the measurement sees for the law I = 1 - u (1 - mu)
/// on rings of equal width: inner quarter over outer fifth.
double ring_ratio(double u) {
  const int nb = 2000;
  double centre = 0, limb = 0;
  int nc = 0, nl = 0;
  for (int j = 0; j < nb; ++j) {
    const double r = (j + 0.5) / nb;
    const double v = 1 - u * (1 - std::sqrt(1 - r * r));
    if (j < nb / 4) centre += v, ++nc;
    if (j >= nb * 4 / 5) limb += v, ++nl;
  }
  return (centre / nc) / (limb / nl);
}

double darkening_for_ratio(double target) {
  double lo = 0, hi = 0.95;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (ring_ratio(mid) < target ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

PlanetScene darkened_sun(double ratio) {
  PlanetScene s;
  s.planet.centre_x = 300.4;
  s.planet.centre_y = 280.7;
  s.planet.radius_px = 150;
  s.planet.brightness = 0.7;
  s.planet.limb_darkening = darkening_for_ratio(ratio);
  s.planet.blur_sigma_px = 0.8;
  s.sky = 0.03;
  s.noise_sigma = 0.003;
  return s;
}

float inner_grid_median(const ImageBuf& img, const LimbResult& r) {
  const std::vector<float> lum = imagebuf::luminance(img);
  return disc_level(lum, img.width, img.height, r.cx, r.cy, r.radius).level;
}

TEST(SolarLimbDarkening, FlattensAMarkedFallOffAndRescales) {
  const ImageBuf img = testsupport::render_scene(600, 560, 3, darkened_sun(1.6));
  const LimbResult r = flatten_limb_darkening(img, true);
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.flattened);
  EXPECT_FALSE(r.compressed);
  // The blurred limb and the measured radius take a little off the model's 1.6.
  EXPECT_NEAR(r.ratio, 1.6, 0.05);
  EXPECT_NEAR(r.cx, 300.4, 0.3);
  EXPECT_NEAR(r.radius, 150, 1.5);
  EXPECT_NEAR(inner_grid_median(r.image, r), 0.74, 0.005);
  // What is left of the fall-off: 1.6 / (1 + 0.85 * 0.6), about 1.06.
  const std::vector<float> lum = imagebuf::luminance(r.image);
  const std::vector<float> prof = radial_profile(lum, 600, 560, r.cx, r.cy, r.radius);
  double centre = 0, limb = 0;
  for (std::size_t j = 0; j < prof.size() / 4; ++j) centre += prof[j] / (prof.size() / 4);
  const std::size_t l0 = prof.size() * 4 / 5;
  for (std::size_t j = l0; j < prof.size(); ++j) limb += prof[j] / (prof.size() - l0);
  EXPECT_NEAR(centre / limb, 1.06, 0.04);
  // The sky goes to 0, and the noise is reported on the new scale.
  EXPECT_NEAR(r.image.at(1, 10, 10), 0.0, 0.05);
  const float gain = (r.image.at(1, 5, 5) - r.image.at(1, 7, 500)) / (img.at(1, 5, 5) - img.at(1, 7, 500));
  // Independent noise per plane: the luminance carries sqrt(sum of squared weights) of it.
  const double lum_sigma = 0.003 * std::sqrt(0.2126 * 0.2126 + 0.7152 * 0.7152 + 0.0722 * 0.0722);
  EXPECT_NEAR(r.noise / gain, lum_sigma, 0.0002);
}

TEST(SolarLimbDarkening, NotAllowedKeepsTheFallOffButReportsIt) {
  const ImageBuf img = testsupport::render_scene(600, 560, 1, darkened_sun(1.6));
  const LimbResult r = flatten_limb_darkening(img, false);
  ASSERT_TRUE(r.found);
  EXPECT_FALSE(r.flattened);
  EXPECT_NEAR(r.ratio, 1.6, 0.05);
  EXPECT_NEAR(inner_grid_median(r.image, r), 0.74, 0.005);
}

TEST(SolarLimbDarkening, NoDiscGivesAnUnscaledCopy) {
  const ImageBuf img(test::noise_plane(64, 48), 64, 48, 1);
  const LimbResult r = flatten_limb_darkening(img, true);
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.flattened);
  EXPECT_EQ(r.ratio, 1.0f);
  EXPECT_EQ(r.noise, 1e-5f);
  EXPECT_EQ(r.cx, 0.0f);
  EXPECT_EQ(r.radius, 0.0f);
  EXPECT_TRUE(test::same_bits(r.image.data, img.data));
}

/// A disc round an integer centre: `inner` inside 0.6 R, a dark annulus
/// (0.05) from 0.50 to 0.55 R... placed so that it lies in rings that are
/// not smoothed, and `outer` out to R. Every ring the ratio reads holds one
/// exact value.
ImageBuf stepped_disc(float inner, float outer) {
  test::Plane p(400, 400, 0.0f);
  const double R = 100;
  for (std::size_t y = 0; y < 400; ++y)
    for (std::size_t x = 0; x < 400; ++x) {
      const double d = std::hypot(static_cast<double>(x) - 200, static_cast<double>(y) - 200);
      if (d >= R) continue;
      float v = d < 0.45 * R ? inner : outer;
      if (d >= 0.50 * R && d < 0.55 * R) v = 0.05f;
      p.at(x, y) = v;
    }
  return ImageBuf(p.v, 400, 400, 1);
}

TEST(SolarLimbDarkening, RatioOfExactlyTheThresholdIsNotFlattened) {
  const float inner = 0.625f;
  float outer = static_cast<float>(0.625 / 1.15);
  // The outer level whose quotient is exactly the threshold in 32-bit floats.
  for (int i = 0; i < 8 && inner / outer != flatten_ratio_threshold; ++i)
    outer = std::nextafter(outer, inner / outer > flatten_ratio_threshold ? 1.0f : 0.0f);
  ASSERT_EQ(inner / outer, flatten_ratio_threshold);
  const LimbResult r = flatten_limb_darkening(stepped_disc(inner, outer), true);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.ratio, flatten_ratio_threshold);
  EXPECT_FALSE(r.flattened);
}

TEST(SolarLimbDarkening, FlatteningFactorIsCappedAtFour) {
  // inner 0.8, a ring at 0.05: 1 + 0.85 * (min(16, 4) - 1) = 3.55.
  const ImageBuf img = stepped_disc(0.8f, 0.5f);
  const LimbResult r = flatten_limb_darkening(img, true);
  ASSERT_TRUE(r.found);
  ASSERT_TRUE(r.flattened);
  EXPECT_EQ(r.cx, 200.0f);
  const float gain = r.image.at(0, 200, 200) / img.at(0, 200, 200);  // factor 1 at the centre
  EXPECT_NEAR(r.image.at(0, 252, 200) / (img.at(0, 252, 200) * gain), 3.55f, 1e-4f);
}

TEST(SolarLimbDarkening, FrameFillingDiscHasNoSkyToMeasure) {
  PlanetScene s = darkened_sun(1.3);
  s.planet.centre_x = 100;
  s.planet.centre_y = 100;
  s.planet.radius_px = 95;
  const ImageBuf img = testsupport::render_scene(200, 200, 1, s);
  const LimbResult r = flatten_limb_darkening(img, false);
  ASSERT_TRUE(r.found);
  // Sky 0 and noise 1e-5 before scaling: the noise is the gain times 1e-5.
  const float level = disc_level(imagebuf::luminance(img), 200, 200, r.cx, r.cy, r.radius).level;
  const float gain = 0.74f / level;
  EXPECT_FLOAT_EQ(r.noise, 1e-5f * gain);
  EXPECT_FLOAT_EQ(r.image.at(0, 100, 100), img.at(0, 100, 100) * gain);
}

TEST(SolarLimbDarkening, SameBitsForOneAndManyThreads) {
  const ImageBuf img = testsupport::render_scene(400, 380, 3, darkened_sun(1.6));
  const auto one = with_threads(1, [&] { return flatten_limb_darkening(img, true); });
  const auto many = with_threads(8, [&] { return flatten_limb_darkening(img, true); });
  EXPECT_TRUE(test::same_bits(one.image.data, many.image.data));
}

TEST(SolarBlendByRadius, FadesToTheOtherPictureBeyondTheRadius) {
  std::vector<float> values(2 * 20 * 10, 1.0f);
  const std::vector<float> other(values.size(), 0.0f);
  blend_by_radius(values, 200, 20, 5.0f, 5.0f, 3.0f, 2.0f, other);
  EXPECT_EQ(values[5 * 20 + 5], 1.0f);         // centre untouched
  EXPECT_EQ(values[5 * 20 + 9], 0.5f);         // d = 4: t = 0.5
  EXPECT_EQ(values[200 + 5 * 20 + 9], 0.5f);   // second plane likewise
  EXPECT_EQ(values[5 * 20 + 15], 0.0f);        // beyond the ramp
  std::vector<float> shorter(5, 1.0f);
  blend_by_radius(values, 200, 20, 5.0f, 5.0f, 3.0f, 2.0f, shorter);  // only shared samples
}

}  // namespace
}  // namespace nightloom::solar
