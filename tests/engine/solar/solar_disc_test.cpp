/*
 * These tests render synthetic suns of known centre and radius, or build planes and point lists by
 * hand, and check what the disc finder, the limb fit, the circle fit, the radial profile and the
 * disc level make of them. Each measurement is tried on input that must succeed and on input it
 * must turn down or answer with a fallback. Refusal is an empty optional for the finders and fits,
 * while the profile and the level return fixed default values. The tests share no state, so they
 * can run in any order.
 */
#include "engine/solar/solar_disc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/planes.hpp"
#include "support/planet_scene.hpp"

namespace nightloom::solar {
namespace {

using testsupport::PlanetScene;

// Noise and blur are defaults that a test can override before rendering. The seed is fixed, so the
// tolerances below meet the same noise on every run.
PlanetScene sun_scene(double cx, double cy, double radius) {
  PlanetScene s;
  s.planet.centre_x = cx;
  s.planet.centre_y = cy;
  s.planet.radius_px = radius;
  s.planet.brightness = 0.8;
  s.planet.limb_darkening = 0.4;
  s.planet.blur_sigma_px = 1.0;
  s.sky = 0.05;
  s.noise_sigma = 0.01;
  s.noise_seed = 7;
  return s;
}

TEST(SolarFindDisc, FindsALimbDarkenedSunWithNoise) {
  // The centre lies between pixels, so the 0.3 px tolerance below asks for a sub-pixel answer.
  const ImageBuf img = testsupport::render_scene(1024, 1024, 1, sun_scene(517.3, 498.6, 200));
  const auto disc = find_disc(img.plane(0), 1024, 1024);
  ASSERT_TRUE(disc.has_value());
  EXPECT_NEAR(disc->cx, 517.3, 0.3);
  EXPECT_NEAR(disc->cy, 498.6, 0.3);
  EXPECT_NEAR(disc->radius, 200.0, 1.0);
  const auto centre = fit_disc(img.plane(0), 1024, 1024);
  ASSERT_TRUE(centre.has_value());
  EXPECT_NEAR(centre->cx, 517.3, 0.3);
  EXPECT_NEAR(centre->cy, 498.6, 0.3);
}

TEST(SolarFindDisc, CrescentsTwoBlobsAndUniformPlanesAreNoDisc) {
  PlanetScene crescent = sun_scene(256, 256, 120);
  // The shadow is shifted 70 px against a radius of 120, so a large part of the disc stays lit but
  // its outline is no longer a circle.
  crescent.shadow_offset_px = std::array<double, 2>{70, 0};
  const ImageBuf c = testsupport::render_scene(512, 512, 1, crescent);
  EXPECT_FALSE(find_disc(c.plane(0), 512, 512).has_value());

  PlanetScene two = sun_scene(150, 256, 70);
  // The centres are 210 px apart and the radii add up to 140, which leaves 70 px of sky between
  // two equal blobs.
  two.moons.push_back({360, 256, 70, 0.8});
  const ImageBuf t = testsupport::render_scene(512, 512, 1, two);
  EXPECT_FALSE(find_disc(t.plane(0), 512, 512).has_value());

  const std::vector<float> flat(256 * 256, 0.4f);
  EXPECT_FALSE(find_disc(flat, 256, 256).has_value());
  EXPECT_FALSE(fit_disc(flat, 256, 256).has_value());
  const std::vector<float> nan(64 * 64, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(find_disc(nan, 64, 64).has_value());
  EXPECT_FALSE(find_disc({}, 0, 0).has_value());
  EXPECT_FALSE(find_disc(flat, 512, 512).has_value());  // shorter than its size: empty
}

TEST(SolarFindDisc, TwoPercentRuleAndSmallDiscs) {
  // 400 x 400: a disc of radius 30 covers 1.8% of the frame, one of 33 covers 2.1%.
  PlanetScene small = sun_scene(200.4, 190.2, 30);
  // A sharp edge and low noise keep the lit area near pi r^2: 2827 pixels for radius 30 and 3421
  // for 33, either side of the 3200 that make 2%.
  small.planet.blur_sigma_px = 0;
  small.noise_sigma = 0.002;
  const ImageBuf a = testsupport::render_scene(400, 400, 1, small);
  EXPECT_FALSE(find_disc(a.plane(0), 400, 400).has_value());
  EXPECT_FALSE(fit_disc(a.plane(0), 400, 400).has_value());
  small.planet.radius_px = 33;
  const ImageBuf b = testsupport::render_scene(400, 400, 1, small);
  const auto found = find_disc(b.plane(0), 400, 400);
  ASSERT_TRUE(found.has_value());
  EXPECT_NEAR(found->radius, 33.0, 1.0);

  // Radius 19: the limb fit refuses (under 20 px), the centroid stands.
  PlanetScene r19 = sun_scene(100.5, 99.5, 19);
  // The disc covers about 2.8% of this smaller frame, so the area rule passes and only the radius
  // limit of the limb fit is tested.
  r19.planet.blur_sigma_px = 0;
  r19.noise_sigma = 0.002;
  const ImageBuf c = testsupport::render_scene(200, 200, 1, r19);
  const auto d19 = find_disc(c.plane(0), 200, 200);
  ASSERT_TRUE(d19.has_value());
  EXPECT_NEAR(d19->cx, 100.5, 0.2);
  EXPECT_NEAR(d19->cy, 99.5, 0.2);
  EXPECT_NEAR(d19->radius, 19.0, 1.0);
  EXPECT_FALSE(fit_disc(c.plane(0), 200, 200).has_value());
}

TEST(SolarRefineCircle, RefusesSmallAbsurdAndNanStarts) {
  const ImageBuf img = testsupport::render_scene(300, 300, 1, sun_scene(150, 150, 80));
  const auto p = img.plane(0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A start one pixel off on both axes is good enough to refine, which shows that the refusals
  // below come from their arguments and not from the picture.
  EXPECT_TRUE(refine_circle(p, 300, 300, 151, 149, 80, 0.05f).has_value());
  EXPECT_FALSE(refine_circle(p, 300, 300, 150, 150, 19.9f, 0.05f).has_value());
  EXPECT_FALSE(refine_circle(p, 300, 300, nan, 150, 80, 0.05f).has_value());
  EXPECT_FALSE(refine_circle(p, 300, 300, 150, 150, nan, 0.05f).has_value());
  EXPECT_FALSE(refine_circle(p, 300, 300, 150, 150, std::numeric_limits<float>::infinity(), 0.05f).has_value());
  // This radius is finite, so a check for NaN and infinity alone would let it through.
  EXPECT_FALSE(refine_circle(p, 300, 300, 150, 150, 1e30f, 0.05f).has_value());
  EXPECT_FALSE(refine_circle(p.first(1000), 300, 300, 150, 150, 80, 0.05f).has_value());
}

TEST(SolarFitCircle, ExactPointsGiveTheCircleDegenerateOnesNone) {
  std::vector<LimbPoint> pts;
  for (int i = 0; i < 36; ++i) {
    const double t = i * std::numbers::pi / 18;
    pts.push_back({12.5 + 40 * std::cos(t), -3.25 + 40 * std::sin(t)});
  }
  const auto c = fit_circle(pts);
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR(c->a, 12.5, 1e-9);
  EXPECT_NEAR(c->b, -3.25, 1e-9);
  EXPECT_NEAR(c->r, 40, 1e-9);
  // Points on one straight line fix no circle of finite radius.
  const std::vector<LimbPoint> line{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  EXPECT_FALSE(fit_circle(line).has_value());
  EXPECT_FALSE(fit_circle({}).has_value());
}

TEST(SolarRadialProfile, SmoothsTheInnerHalfOverItsWindow) {
  // Radius 5.2: 8 rings; ring 3 is the last smoothed one, over rings 1..3.
  test::Plane p(21, 21, 0.0f);
  const float cx = 10.0f, cy = 10.0f, r = 5.2f;
  for (std::size_t y = 0; y < 21; ++y)
    for (std::size_t x = 0; x < 21; ++x) p.at(x, y) = static_cast<float>(x * 3 + y) * 0.01f;
  std::vector<double> sum(8, 0.0), count(8, 0.0);
  for (std::size_t y = 0; y < 21; ++y)
    for (std::size_t x = 0; x < 21; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (d >= r) continue;
      // The cap matters for a distance just under r, where rounding could give ring 8, one past
      // the end.
      const auto ring = std::min<std::size_t>(static_cast<std::size_t>(std::floor(d / r * 8.0f)), 7);
      sum[ring] += p.at(x, y);
      count[ring] += 1;
    }
  std::vector<float> mean(8);
  for (int j = 0; j < 8; ++j) mean[j] = count[j] > 0 ? static_cast<float>(sum[j] / count[j]) : 0.0f;
  const std::vector<float> prof = radial_profile(p.v, 21, 21, cx, cy, r);
  ASSERT_EQ(prof.size(), 8u);
  // The expected window reaches two rings to each side but is cut to rings 0..3, so the divisor
  // changes: three rings for ring 0, four for ring 1.
  EXPECT_FLOAT_EQ(prof[0], (mean[0] + mean[1] + mean[2]) / 3.0f);
  EXPECT_FLOAT_EQ(prof[1], (mean[0] + mean[1] + mean[2] + mean[3]) / 4.0f);
  EXPECT_FLOAT_EQ(prof[3], (mean[1] + mean[2] + mean[3]) / 3.0f);
  // Rings of the outer half keep their plain mean.
  EXPECT_FLOAT_EQ(prof[4], mean[4]);
  EXPECT_FLOAT_EQ(prof[7], mean[7]);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(radial_profile(p.v, 21, 21, cx, cy, nan), std::vector<float>(8, 0.0f));
  // The ring count grows with the radius, so an infinite one must stop at the limit instead of
  // asking for endless memory.
  EXPECT_EQ(radial_profile(p.v, 21, 21, cx, cy, std::numeric_limits<float>::infinity()).size(),
            max_profile_rings);
}

TEST(SolarDiscLevel, MedianOfTheInnerGridOrTheFallback) {
  test::Plane p(100, 100, 0.0f);
  for (std::size_t y = 0; y < 100; ++y)
    for (std::size_t x = 0; x < 100; ++x) p.at(x, y) = 0.5f + 0.001f * static_cast<float>((x * 7 + y * 3) % 11);
  const DiscLevel level = disc_level(p.v, 100, 100, 50, 50, 40);
  // The pattern takes the eleven values 0.500 to 0.510, so the median is near 0.505; the tolerance
  // is about one step.
  EXPECT_NEAR(level.level, 0.505f, 0.0011f);
  EXPECT_GT(level.spread, 1e-6f);
  const DiscLevel tiny = disc_level(p.v, 100, 100, 50, 50, 8);  // fewer than 64 grid samples
  EXPECT_EQ(tiny.level, 1.0f);
  EXPECT_EQ(tiny.spread, 0.01f);
}

}  // namespace
}  // namespace nightloom::solar
