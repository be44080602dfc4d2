/*
 * Draws a planet with moons and a field of stars, saves them as FITS files in a temporary
 * directory and checks which one is taken for a solar system picture. The verdict is tested from a
 * path alone, and again from a frame measured beforehand together with a target kind that can rule
 * the question out. The last tests give the subject measurement and the large-subject rule
 * hand-made numbers and need no file.
 */
#include "pipeline/still_checks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "session_fixture.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

namespace tf = testsupport::fits;
using testsupport::TempDir;

// Returns void because ASSERT_TRUE needs it; a failed write ends this helper only, and the calling
// test goes on.
void write_float_fits(const std::filesystem::path& path, const ImageBuf& image) {
  tf::FitsFile file;
  file.primary = tf::image_hdu(image, {.bitpix = -32});
  const auto written = tf::write_file(path, file);
  ASSERT_TRUE(written.has_value()) << written.error();
}

ImageBuf jupiter_with_moons() {
  testsupport::Planet p;
  p.centre_x = 200;
  p.centre_y = 150;
  p.radius_px = 40;
  p.brightness = 0.8;
  p.band_count = 4;
  p.blur_sigma_px = 1.0;
  ImageBuf image = testsupport::render_planet(400, 300, 1, p);
  // The moons lie about 90, 60, 90 and 130 pixels from the planet's centre at x = 200, so with a
  // radius of 40 even the nearest one stands clear of the disc.
  const std::vector<testsupport::Star> moons = {
      {110, 150, 3.0, 2.5}, {140, 152, 2.5, 2.5}, {290, 148, 3.0, 2.5}, {330, 151, 2.0, 2.5}};
  testsupport::add_stars(image, moons);
  for (float& v : image.data) v += 0.01f;
  testsupport::add_gaussian_noise(image, 0.001, 9);
  return image;
}

ImageBuf star_field() {
  testsupport::RandomStarOptions o;
  o.count = 400;
  o.width = 400;
  o.height = 300;
  o.margin_px = 6;
  o.flux_min = 1.0;
  o.flux_max = 30.0;
  o.fwhm_px = 2.5;
  testsupport::StarField f = testsupport::random_star_field(o, {}, 4);
  for (float& v : f.image.data) v += 0.05f;
  testsupport::add_gaussian_noise(f.image, 0.002, 5);
  return f.image;
}

TEST(StillIsSolarSystem, JupiterWithMoonsIsSolarSystem) {
  TempDir dir;
  const auto path = dir.file("jupiter.fits");
  write_float_fits(path, jupiter_with_moons());
  EXPECT_TRUE(still_is_solar_system_job(path.string()));
}

TEST(StillIsSolarSystem, StarFieldIsNot) {
  TempDir dir;
  const auto path = dir.file("field.fits");
  write_float_fits(path, star_field());
  EXPECT_FALSE(still_is_solar_system_job(path.string()));
}

TEST(StillIsSolarSystem, UnreadablePictureAnswersFalse) {
  TempDir dir;
  const auto path = dir.file("broken.fits");
  testsupport::write_text_file(path, "SIMPLE nothing");
  EXPECT_FALSE(still_is_solar_system_job(path.string()));
}

TEST(CheckPlanetLike, CataloguedTargetsAnswerNoneUnknownProceeds) {
  TempDir dir;
  const auto path = dir.file("jupiter.fits");
  write_float_fits(path, jupiter_with_moons());
  const FrameAnalysis a = measure_frame(path.string(), std::nullopt);
  ASSERT_TRUE(a.readable());
  const std::vector<std::size_t> usable = {0};
  const std::vector<std::string> paths = {path.string()};
  const std::span<const FrameAnalysis> one(&a, 1);
  struct Case {
    TargetKind kind;
    bool answers;
  };
  // The picture is the same in each case, so the target kind alone decides whether an answer
  // comes: the sun gives none, although it belongs to the solar system.
  for (const Case c : {Case{TargetKind::galaxy, false}, Case{TargetKind::sun, false},
                       Case{TargetKind::milkyWay, false}, Case{TargetKind::unknown, true},
                       Case{TargetKind::solarSystem, true}}) {
    Target t;
    t.kind = c.kind;
    const auto e = check_planet_like(one, usable, paths, t, std::nullopt, false);
    EXPECT_EQ(e.has_value(), c.answers) << target_kind_name(c.kind);
  }
  const auto e = check_planet_like(one, usable, paths, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(e && e->disc);
  EXPECT_NEAR(e->disc->cx, 200.0f, 2.0f);
  EXPECT_LT(e->bright_stars_outside_disc, 8u);
  EXPECT_FALSE(check_planet_like(one, {}, paths, std::nullopt, std::nullopt, true).has_value());
}

TEST(MeasureSubject, TinyPictureTouchesNoEdge) {
  ImageBuf tiny(2, 2, 1);
  tiny.data = std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f};
  EXPECT_EQ(target::measure_subject(tiny).edges_touched, 0u);
}

TEST(MeasureSubject, LargeSubjectRule) {
  struct Case {
    float extent;
    float bright;
    std::uint64_t edges;
    std::size_t w, h;
    bool large;
  };
  // The first row is large by extent alone, 1000 in a 500 x 500 picture. The next three share an
  // extent of 800 and a 4000 x 3000 picture: brightness 0.29 instead of 0.5, or one edge instead
  // of three, turns the answer to false.
  const Case cases[] = {
      {1000, 0, 0, 500, 500, true},   {800, 0.5f, 3, 4000, 3000, true},
      {800, 0.29f, 3, 4000, 3000, false}, {800, 0.5f, 1, 4000, 3000, false},
      {800, 0.9f, 4, 900, 900, false},
  };
  for (const auto& c : cases) {
    // SubjectMeasure takes the edges first, unlike Case, which starts with the extent.
    const target::SubjectMeasure m{c.edges, c.extent, c.bright};
    EXPECT_EQ(target::is_large_subject(m, c.w, c.h), c.large) << c.extent << " " << c.bright;
  }
}

}  // namespace
}  // namespace nightloom::pipeline
