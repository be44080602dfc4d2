/*
 * Tests the globe geometry under derotation: the table of planet rotations, the mapping between
 * picture points and places on a flattened globe, and the measurement of a planet's disc. Rendered
 * scenes with known centre, radius and axis supply the truth, from plain banded globes to ringed
 * ones. Pictures without a usable disc must give no result instead of a poor one. The last test
 * reads the debug lines on standard error, which appear only while an environment variable is set.
 */
#include "engine/derotate/globe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>

#include "support/globe_scene.hpp"
#include "support/planet_scene.hpp"

namespace nightloom::derotate {
namespace {

constexpr double pi = std::numbers::pi;
constexpr double deg = pi / 180.0;

/// Jupiter's equator turned 10 degrees from the picture's x axis; the angle
/// lies in the range measure_disc answers in.
constexpr double jupiter_axis = -pi - 10.0 * deg;

/// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The final 1 replaces a value that is already set.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  // Removes the variable instead of restoring an earlier value.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
};

TEST(PlanetRotation, NamesAndModels) {
  struct Case {
    std::string name;
    std::optional<double> period_s;
  };
  // Surrounding white space, the no-break space included, and case are ignored, but the rest must
  // match exactly: an inner space or an extra digit finds nothing.
  const Case cases[] = {
      {" JUPITER ", 35740.632}, {"jupiter", 35740.632}, {"\xC2\xA0Jupiter\t", 35740.632},  // no-break space
      {"Saturn", 38362.4},      {"MARS\n", 88642.663},  {"jupiter2", std::nullopt},
      {"Ju piter", std::nullopt}, {"Sun", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PlanetRotation> r = planet_rotation(c.name);
    ASSERT_EQ(r.has_value(), c.period_s.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->period_s, *c.period_s) << c.name;
    }
  }
  const PlanetRotation jupiter = *planet_rotation("jupiter");
  // Jupiter carries a second, shorter period with a band of 0.157 rad, about 9 degrees. Saturn has
  // none.
  ASSERT_TRUE(jupiter.system1);
  EXPECT_EQ(jupiter.system1->period_s, 35430.003);
  EXPECT_EQ(jupiter.system1->band_rad, 0.157);
  EXPECT_EQ(jupiter.flattening, 0.06487);
  EXPECT_EQ(planet_rotation("saturn")->flattening, 0.09796);
  EXPECT_FALSE(planet_rotation("saturn")->system1);
  EXPECT_EQ(planet_rotation("mars")->flattening, 0.00589);
}

TEST(GlobeProjection, CentreEdgeAndRoundTrip) {
  // Runs once untilted, where the disc centre is exactly latitude and longitude 0, and once
  // tilted, where it isn't and only the edge and round-trip checks apply.
  for (const double tilt : {0.0, 0.3}) {
    const PlanetDisc disc{120.5, 98.25, 80.0, 0.4, tilt};
    const double f = 0.06487;
    const auto centre = project_to_globe(disc, f, disc.cx, disc.cy);
    ASSERT_TRUE(centre);
    if (tilt == 0.0) {
      EXPECT_EQ(centre->first, 0.0);
      EXPECT_EQ(centre->second, 0.0);
      const Facing face = facing(0.0, 0.0, disc, f);
      EXPECT_NEAR(face.toward, 1.0, 1e-15);
      EXPECT_NEAR(face.cosine, 1.0, 1e-15);
    }
    // Along the equatorial axis, (cos a, -sin a), just beyond the radius.
    const double ex = std::cos(disc.axis_angle), ey = -std::sin(disc.axis_angle);
    EXPECT_FALSE(project_to_globe(disc, f, disc.cx + 1.01 * 80 * ex, disc.cy + 1.01 * 80 * ey));
    EXPECT_TRUE(project_to_globe(disc, f, disc.cx + 0.99 * 80 * ex, disc.cy + 0.99 * 80 * ey));
    int checked = 0;
    // Uneven steps spread the samples over many fractional positions, and points off the globe are
    // skipped.
    for (double y = 20; y < 180; y += 3.7)
      for (double x = 40; x < 200; x += 4.1) {
        const auto ll = project_to_globe(disc, f, x, y);
        if (!ll) continue;
        const auto [bx, by] = globe_to_picture(ll->first, ll->second, disc, f);
        EXPECT_NEAR(bx, x, 1e-9);
        EXPECT_NEAR(by, y, 1e-9);
        ++checked;
      }
    // The grid has about 1760 points, of which some 1200 fall on the globe. The bound keeps the
    // loop from passing with hardly anything checked.
    EXPECT_GT(checked, 1000);
  }
}

TEST(MeasureDisc, OblateBandedJupiter) {
  const testsupport::GlobeScene scene = testsupport::banded_jupiter(250.3, 240.6, 150, jupiter_axis);
  const ImageBuf img = testsupport::render_globe(500, 480, 3, scene);
  const std::optional<PlanetDisc> disc = measure_disc(img);
  ASSERT_TRUE(disc);
  EXPECT_NEAR(disc->radius, 150.0, 1.0);
  // The axis is an orientation: compare modulo half a turn.
  const double diff = std::remainder(disc->axis_angle - jupiter_axis, pi);
  // remainder() brings the difference to within a quarter turn of zero, so -10 degrees counts as
  // equal to the scene's -190.
  EXPECT_LT(std::fabs(diff), 1.0 * deg) << disc->axis_angle;
  EXPECT_NEAR(disc->cx, 250.3, 0.5);
  EXPECT_NEAR(disc->cy, 240.6, 0.5);
  EXPECT_EQ(disc->tilt, 0.0);
}

TEST(MeasureDisc, RoundDiscGivesItsMeanRadius) {
  testsupport::GlobeScene scene = testsupport::banded_jupiter(150, 150, 90, -pi, 0);
  // Without flattening no direction is longer than another, so the axis is arbitrary and only the
  // radius is checked.
  scene.flattening = 0;
  const std::optional<PlanetDisc> disc = measure_disc(testsupport::render_globe(300, 300, 1, scene));
  ASSERT_TRUE(disc);
  EXPECT_NEAR(disc->radius, 90.0, 1.0);
}

TEST(MeasureDisc, NoDiscCases) {
  struct Case {
    const char* what;
    ImageBuf img;
  };
  testsupport::GlobeScene tiny = testsupport::banded_jupiter(40, 40, 4, -pi, 0);
  // Centre at x = 20 with radius 90: the globe would begin at -70, so its left part is missing
  // from the picture.
  testsupport::GlobeScene cut = testsupport::banded_jupiter(20, 150, 90, -pi, 0);
  ImageBuf flat(120, 120, 1);
  for (float& v : flat.data) v = 0.4f;
  Case cases[] = {{"small subject", testsupport::render_globe(80, 80, 1, tiny)},
                  {"cut by the border", testsupport::render_globe(300, 300, 1, cut)},
                  {"flat picture: the disc is no brighter than the sky", flat},
                  {"empty picture", ImageBuf()},
                  {"one pixel", ImageBuf(1, 1, 1)}};
  for (const Case& c : cases) EXPECT_FALSE(measure_disc(c.img)) << c.what;
}

TEST(MeasureDisc, RingedPlanetIsMeasuredBetweenItsRings) {
  // Rings that reach twice the globe's radius widen the subject's box, so
  // the edge rays of the plain measurement start beyond the globe; the
  // globe is measured between the rings instead. The near half of each ring
  // crosses the globe.
  struct Case {
    const char* what;
    double cx, cy, radius;
    testsupport::PlanetRing ring;
    int bands;
    double noise;
    std::size_t width, height;
  };
  // Ring values are inner and outer radius in pixels, opening, turn and brightness. In the first
  // row the ring reaches 90 px against a globe of 40.
  const Case cases[] = {
      {"rings open 20 degrees, as bright as the globe", 120, 100, 40, {55, 90, 20, 0, 0.8}, 0, 0, 240, 200},
      {"rings open 22 degrees, faint, banded noisy globe", 100, 80, 36, {48, 76, 22, 0, 0.45}, 6, 0.01, 200, 160},
      {"rings open 10 degrees, turned", 150.3, 120.6, 50, {62, 113, 10, -5, 0.9}, 4, 0.005, 300, 240},
  };
  for (const Case& c : cases) {
    testsupport::PlanetScene scene = testsupport::disc_scene(c.cx, c.cy, c.radius);
    scene.planet.band_count = c.bands;
    scene.planet.band_contrast = 0.3;
    scene.ring = c.ring;
    scene.noise_sigma = c.noise;
    const std::optional<PlanetDisc> disc = measure_disc(testsupport::render_scene(c.width, c.height, 1, scene));
    ASSERT_TRUE(disc) << c.what;
    // Two percent of the radius, 0.8 px for the 40 px globe. Taking in part of a ring would
    // overshoot this by far.
    EXPECT_NEAR(disc->radius, c.radius, 0.02 * c.radius) << c.what;
    // The scene's pixel (i, j) is centred on (i, j), the disc's on (i + 0.5, j + 0.5).
    EXPECT_NEAR(disc->cx, c.cx + 0.5, 0.5) << c.what;
    EXPECT_NEAR(disc->cy, c.cy + 0.5, 0.5) << c.what;
    EXPECT_EQ(disc->tilt, 0.0) << c.what;
  }
  // The same ringed globe cut by the picture's edge has no disc.
  testsupport::PlanetScene cut = testsupport::disc_scene(30, 100, 40);
  // Same globe and ring as the first row, but with its centre at x = 30 and radius 40, so the
  // globe itself crosses the left edge.
  cut.ring = testsupport::PlanetRing{55, 90, 20, 0, 0.8};
  EXPECT_FALSE(measure_disc(testsupport::render_scene(240, 200, 1, cut)));
}

TEST(MeasureDisc, DebugLinesOnlyWhenAsked) {
  const testsupport::GlobeScene tiny = testsupport::banded_jupiter(40, 40, 4, -pi, 0);
  const ImageBuf small = testsupport::render_globe(80, 80, 1, tiny);
  const ImageBuf big = testsupport::render_globe(300, 300, 1, testsupport::banded_jupiter(150, 150, 90, -pi, 20));
  ::unsetenv("NIGHTLOOM_DEROT_DEBUG");
  // The variable is cleared just before, so a setting inherited from the shell can't make this
  // quiet run print.
  testing::internal::CaptureStderr();
  (void)measure_disc(big);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Set only after the quiet run has been checked, and kept until the test ends so that both
  // captures below see it.
  const ScopedEnv debug("NIGHTLOOM_DEROT_DEBUG", "");
  testing::internal::CaptureStderr();
  (void)measure_disc(small);
  const std::string one = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(one.starts_with("measure_disc: centre ")) << one;
  // The small subject is given up after the centre line, before a brightness level is worked out.
  EXPECT_EQ(one.find("level"), std::string::npos) << one;

  testing::internal::CaptureStderr();
  ASSERT_TRUE(measure_disc(big));
  const std::string two = testing::internal::GetCapturedStderr();
  // The leading line break requires the level line to follow another line, so the centre line must
  // have come first.
  const std::size_t level = two.find("\nmeasure_disc: level ");
  ASSERT_NE(level, std::string::npos) << two;
  const std::size_t rays = two.find(" rays ", level);
  ASSERT_NE(rays, std::string::npos) << two;
  // Skips the six characters of " rays " to read the count. A clean, complete globe should give an
  // edge on at least 270 rays.
  EXPECT_GE(std::stoi(two.substr(rays + 6)), 270) << two;
}

}  // namespace
}  // namespace nightloom::derotate
