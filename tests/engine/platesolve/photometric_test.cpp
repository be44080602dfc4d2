// Photometric colour calibration on synthetic colour fields with known
// instrument gains.
#include "engine/platesolve/photometric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/annotation/annotation.hpp"
#include "engine/stars/stars.hpp"
#include "support/sky_field.hpp"
#include "support/synth.hpp"

namespace nightloom::photometric {
namespace {

/// Projection-frame position of a catalogue star.
std::array<float, 2> annotate_position(const SkyProjection& p, const CatalogueStar& s) {
  // The result is dereferenced unchecked, so the star has to lie where the projection is defined;
  // the stars of small_field do, close around its centre.
  const auto q = annotate::project_to_pixel(p, s.ra, s.dec);
  return {static_cast<float>(q->first), static_cast<float>(q->second)};
}

// The catalogue, the rendered field and the pointing hint all use this centre; changing it for one
// of them alone would leave the solver searching the wrong sky.
constexpr double field_ra = 210.0;
constexpr double field_dec = 40.0;

// Built on the first call and shared by the tests after that, which must therefore treat it as
// read-only.
const std::vector<CatalogueStar>& catalogue() {
  static const auto stars = testsupport::synthetic_catalogue(field_ra, field_dec, 2.0, 3000, 41);
  return stars;
}

FrameMeta meta() {
  FrameMeta m;
  m.ra_deg = field_ra;
  m.dec_deg = field_dec;
  m.pixel_scale_arcsec = 2.0;
  return m;
}

struct Colour {
  ImageBuf image;
  std::vector<stars::StarRecord> detected;
};

Colour colour_field(std::array<double, 3> gains) {
  testsupport::SkyFieldOptions o;
  o.width = 2000;
  o.height = 1500;
  o.ra_deg = field_ra;
  o.dec_deg = field_dec;
  // The hint in meta() carries position and scale but no rotation, so the solver has to find these
  // 12 degrees itself.
  o.rotation_deg = 12.0;
  o.channels = 3;
  o.gains = gains;
  o.coloured = true;
  Colour c;
  c.image = testsupport::render_sky_field(catalogue(), o, 9).image;
  c.detected = stars::detect_stars(imagebuf::luminance(c.image), o.width, o.height, stars::wide_options()).stars;
  return c;
}

TEST(Photometric, InstrumentGainsAreUndone) {
  const Colour c = colour_field({1.3, 1.0, 0.8});
  const auto r = photometric_calibrate(catalogue(), c.image, c.detected, meta());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The correction is the reciprocal of the instrument gain, 0.769 for red and 1.25 for blue, each
  // allowed 3 % of its own value. Green is the reference channel and stays at exactly 1.
  EXPECT_NEAR(r->gains[0], 1.0 / 1.3, 0.03 / 1.3);
  EXPECT_EQ(r->gains[1], 1.0f);
  EXPECT_NEAR(r->gains[2], 1.0 / 0.8, 0.03 / 0.8);
  EXPECT_GE(r->stars_used, 30u);
  EXPECT_LT(r->residual, 0.1f);
  EXPECT_EQ(r->note, fmt::format("Colour calibrated against {} catalogue stars (scatter {:.3f} mag).",
                                 r->stars_used, r->residual));
  EXPECT_GE(r->solution.matched_stars, 8u);
}

TEST(Photometric, AFitAskingForARedGainOfThreeIsClamped) {
  const Colour c = colour_field({1.0 / 3.0, 1.0, 1.0});
  const auto r = photometric_calibrate(catalogue(), c.image, c.detected, meta());
  ASSERT_TRUE(r.has_value()) << r.error();
  // Red was dimmed to a third and would need a gain of 3. The limit of 2.5 is hit exactly, and
  // blue must not be affected by it.
  EXPECT_EQ(r->gains[0], 2.5f);
  EXPECT_NEAR(r->gains[2], 1.0f, 0.03f);
}

TEST(Photometric, MonoStackIsRefusedBeforeSolving) {
  const ImageBuf mono(100, 100, 1);
  // With no detected stars and an empty hint, solving could not succeed; getting the message about
  // colour shows that the channel check comes first.
  const auto r = photometric_calibrate(catalogue(), mono, {}, FrameMeta{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Photometric calibration needs a colour image.");
}

/// A 400 x 300 colour field with one star per catalogue entry under an
/// exact solution (pointing hint, identity transform).
struct Small {
  std::vector<CatalogueStar> catalogue;
  PlateSolution solution;
  ImageBuf image;
  std::vector<stars::StarRecord> detected;
};

// Draws count stars on a grid and writes the matching catalogue through the inverse of the
// pointing projection, so that no solver is involved. The field lies on the equator, where the
// cosine of the declination is practically 1 and right ascension needs no stretching. Only three
// rows fit into the height of 300, so count may be at most 24.
Small small_field(std::size_t count, float mag) {
  Small s;
  s.solution.projection.kind = SkyProjection::Kind::pointing;
  s.solution.projection.ra_deg = 10.0;
  s.solution.projection.dec_deg = 0.0;
  s.solution.projection.scale = 2.0 / 3600.0;
  s.solution.projection.width = 400;
  s.solution.projection.height = 300;
  s.solution.ra_deg = 10.0;
  s.solution.dec_deg = 0.0;
  std::vector<testsupport::Star> drawn;
  for (std::size_t i = 0; i < count; ++i) {
    // Eight stars to a row: star 9 is at column 1 of the second row, (85, 140).
    const double x = 40.0 + 45.0 * static_cast<double>(i % 8), y = 60.0 + 80.0 * static_cast<double>(i / 8);
    // Pixel -> sky: east is left, north is up, 2"/px about the centre.
    const double ra = 10.0 - (x - 200.0) * 2.0 / 3600.0, dec = -(y - 150.0) * 2.0 / 3600.0;
    // The star at (40, 60) gets ra = 10 + 160 * 2 / 3600 = 10.0889 and dec = 90 * 2 / 3600 = 0.05.
    s.catalogue.push_back({static_cast<float>(ra), static_cast<float>(dec), mag, 0.65f});
    drawn.push_back({x, y, 5.0, 3.0});
  }
  // The rows are drawn from north to south, so the list is put into ascending declination. After
  // this, with more than one row, catalogue entries no longer share their index with the drawn
  // stars.
  std::stable_sort(s.catalogue.begin(), s.catalogue.end(), [](auto& l, auto& r) { return l.dec < r.dec; });
  s.image = ImageBuf(400, 300, 3);
  testsupport::add_stars(s.image, drawn);
  testsupport::add_sky(s.image, {0.05, 0, 0, 0});
  s.detected = stars::detect_stars(imagebuf::luminance(s.image), 400, 300, stars::wide_options()).stars;
  return s;
}

TEST(Photometric, SevenMeasurableStarsAreTooFew) {
  const Small s = small_field(7, 9.0f);
  // Makes sure the shortage reported below does not come from a star the detector missed or
  // invented.
  ASSERT_EQ(s.detected.size(), 7u);
  const auto r = calibrate_with_solution(s.catalogue, s.image, s.detected, s.solution);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Only 7 stars could be measured photometrically; at least 8 are needed. Try a frame with more "
            "unsaturated stars.");
}

TEST(Photometric, SingularSolutionCannotBeInverted) {
  Small s = small_field(8, 9.0f);
  // The determinant is only 1e-13. Eight stars are supplied so that the star count cannot be the
  // reason for the refusal.
  s.solution.transform = {1e-6f, 0.0f, 0.0f, 1e-7f, 0.0f, 0.0f};
  const auto r = calibrate_with_solution(s.catalogue, s.image, s.detected, s.solution);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The plate solution could not be inverted.");
}

TEST(Photometric, NeutralStarsGiveUnitGainsAndTheDefaultSlopes) {
  // Every star has index 0.65 and is white: both fits take their default
  // slopes (no colour spread) and land on 0.
  const Small s = small_field(16, 9.0f);
  const auto r = calibrate_with_solution(s.catalogue, s.image, s.detected, s.solution);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stars_used, 16u);
  EXPECT_NEAR(r->gains[0], 1.0f, 1e-3f);
  EXPECT_NEAR(r->gains[2], 1.0f, 1e-3f);
}

TEST(Photometric, MagnitudeLimitsAndMatchDistance) {
  const Small s = small_field(1, 9.0f);
  ASSERT_EQ(s.detected.size(), 1u);
  const AffineTransform identity;
  const CatalogueStar star = s.catalogue[0];
  // Both ends, 6.5 and 11.5, are still measured. Only the catalogue magnitude changes and the
  // picture stays the same, so nothing but the limit can decide.
  const struct {
    float mag;
    bool measured;
  } mags[] = {{6.4f, false}, {6.5f, true}, {11.5f, true}, {11.6f, false}};
  for (const auto& m : mags) {
    CatalogueStar c = star;
    c.mag = m.mag;
    EXPECT_EQ(measure_catalogue_star(s.image, s.detected, s.solution.projection, identity, c).has_value(),
              m.measured)
        << m.mag;
  }
  // The detected star moved 3.9 and then 4.0 pixels away in x and y.
  for (const auto [offset, found] : {std::pair{3.9f, true}, std::pair{4.0f, false}}) {
    auto moved = s.detected;
    const auto p = annotate_position(s.solution.projection, star);
    // The limit applies to each axis separately: 3.9 in both x and y is a distance of 5.5 pixels
    // and still matches, while 4.0 no longer does.
    moved[0].x = p[0] + offset;
    moved[0].y = p[1] + offset;
    EXPECT_EQ(measure_catalogue_star(s.image, moved, s.solution.projection, identity, star).has_value(), found)
        << offset;
  }
}

TEST(Photometric, ApertureBoxMustFitInsideTheStack) {
  // fwhm 1.2: aperture 2.5, annulus 4.5..7.5, box +-8 pixels.
  Small s = small_field(1, 9.0f);
  const CatalogueStar star = s.catalogue[0];
  auto near_edge = s.detected;
  // Fixes the aperture size for the test, whatever width the detector measured.
  near_edge[0].fwhm = 1.2f;
  const auto p = annotate_position(s.solution.projection, star);
  // Shift the picture so the star sits at column 8 (fits), then 7 (does not).
  for (const auto [column, fits] : {std::pair{8.0f, true}, std::pair{7.0f, false}}) {
    // Adds p[0] - column to a stack column, so the star's projected position corresponds to the
    // chosen column. The measurement goes the other way, from catalogue to stack, and therefore
    // takes the inverse.
    const AffineTransform shift{1, 0, 0, 1, p[0] - column, 0};  // stack -> projection
    near_edge[0].x = column;
    ImageBuf moved(400, 300, 3);
    testsupport::Star drawn{column, p[1], 5.0, 1.2};
    testsupport::add_stars(moved, std::span(&drawn, 1));
    testsupport::add_sky(moved, {0.05, 0, 0, 0});
    const auto inverse = shift.inverse();
    // Around column 8 the box covers columns 0 to 16; around column 7 it would begin at -1.
    EXPECT_EQ(measure_catalogue_star(moved, near_edge, s.solution.projection, *inverse, star).has_value(), fits)
        << column;
  }
}

TEST(Photometric, ColourLineFit) {
  // Colour indices spread 0..2 (n >= 12): Theil-Sen finds the slope.
  std::vector<std::array<float, 2>> spread;
  for (int i = 0; i < 20; ++i) {
    const float x = 0.1f * static_cast<float>(i);
    spread.push_back({x, 0.3f * x + 0.05f});
  }
  const auto [v, sigma] = fit_colour_line(spread, -0.7f);
  // The fit returns the line's height at colour index 0.65 and not its intercept: 0.3 * 0.65 +
  // 0.05 = 0.245.
  EXPECT_NEAR(v, 0.3f * 0.65f + 0.05f, 1e-5f);
  EXPECT_NEAR(sigma, 0.0f, 1e-5f);
  // All within 0.55..0.8: the default slope stands.
  std::vector<std::array<float, 2>> narrow;
  for (int i = 0; i < 20; ++i) {
    const float x = 0.55f + 0.0125f * static_cast<float>(i);
    narrow.push_back({x, 0.3f * x + 0.05f});
  }
  const auto [vn, sn] = fit_colour_line(narrow, -0.7f);
  std::vector<float> residuals;
  // What remains after removing the default slope of -0.7, worked out here independently of the
  // fit.
  for (const auto& p : narrow) residuals.push_back(p[1] + 0.7f * p[0]);
  std::sort(residuals.begin(), residuals.end());
  // Of the 20 sorted residuals the upper middle one, index 10, is the median used. It is 0.725, so
  // the line's height at 0.65 is 0.725 - 0.455 = 0.27.
  EXPECT_FLOAT_EQ(vn, -0.7f * 0.65f + residuals[10]);
  // The points rise with slope 0.3 while the line falls with 0.7, so the residuals keep a spread
  // and the scatter cannot be 0.
  EXPECT_GT(sn, 0.0f);
}

}  // namespace
}  // namespace nightloom::photometric
