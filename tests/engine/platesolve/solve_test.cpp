// The plate solver on synthetic fields rendered from a small random
// catalogue with a known pointing, scale, rotation and mirroring.
#include "engine/platesolve/solve.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "engine/stars/stars.hpp"
#include "support/sky_field.hpp"
#include "util/parallel.hpp"

namespace nightloom::photometric {
namespace {

// Renders star fields of known geometry, detects their stars, and checks that the solver recovers
// that geometry or refuses with the exact sentence. The catalogue and both fields are
// function-local statics, built on first use and then shared as constants, so the tests depend on
// no running order. Several tests fill a FrameMeta, which decides the hints, and pass it with the
// detected stars to the solver; others call the hint, synthetic star or verification step
// directly. Picture size and scale recur as literals and must stay equal to those in make_field.
constexpr double solve_field_ra = 83.8;
constexpr double solve_field_dec = -5.4;

// Index i here names the same star as index i of SkyField::positions, so neither list may be
// sorted or filtered apart from the other.
const std::vector<CatalogueStar>& solve_catalogue() {
  static const auto stars =
      testsupport::synthetic_catalogue(solve_field_ra, solve_field_dec, 2.5, 4000, 27);
  return stars;
}

struct Field {
  testsupport::SkyField sky;
  std::vector<stars::StarRecord> detected;
};

// At 2 arcseconds per pixel the picture spans 6000 by 4000 arcseconds, about 1.67 by 1.11 degrees.
Field make_field(bool mirrored) {
  testsupport::SkyFieldOptions o;
  o.width = 3000;
  o.height = 2000;
  o.ra_deg = solve_field_ra;
  o.dec_deg = solve_field_dec;
  o.scale_arcsec = 2.0;
  o.rotation_deg = 37.0;
  o.mirrored = mirrored;
  Field f;
  f.sky = testsupport::render_sky_field(solve_catalogue(), o, 5);
  f.detected = stars::detect_stars(f.sky.image.plane(0), o.width, o.height, stars::wide_options()).stars;
  return f;
}

const Field& turned_field() {
  static const Field f = make_field(false);
  return f;
}

const Field& mirrored_field() {
  static const Field f = make_field(true);
  return f;
}

// Carries a pointing and a scale but no header solution, so the solver must start from the
// pointing. The 3 arcminutes are 180 arcseconds, a shift of 90 pixels at this scale.
FrameMeta pointing_meta() {
  FrameMeta m;
  m.ra_deg = solve_field_ra;
  m.dec_deg = solve_field_dec + 3.0 / 60.0;  // 3 arcminutes off
  m.pixel_scale_arcsec = 2.0;
  return m;
}

/// RMS (arcseconds) of the solved against the true picture positions of
/// the catalogue stars on the picture.
double position_rms_arcsec(const PlateSolution& s, const testsupport::SkyField& sky) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < solve_catalogue().size(); ++i) {
    const auto [tx, ty] = sky.positions[i];
    // Negating the whole test also drops a NaN position, for which each comparison is false.
    if (!(tx >= 0 && ty >= 0 && tx < 3000 && ty < 2000)) continue;
    const auto [x, y] =
        testsupport::solved_position(s, solve_catalogue()[i].ra, solve_catalogue()[i].dec);
    sum += (x - tx) * (x - tx) + (y - ty) * (y - ty);
    ++n;
  }
  // With no star on the picture the result is infinite, so the callers' upper bounds fail instead
  // of passing on a zero. The factor 2.0 turns pixels into arcseconds: 0.4 pixels become 0.8.
  return n == 0 ? INFINITY : std::sqrt(sum / static_cast<double>(n)) * 2.0;
}

TEST(PlateSolve, TurnedFieldWithAPointingThreeArcminutesOffSolves) {
  const Field& f = turned_field();
  ASSERT_GE(f.detected.size(), 100u);
  const auto s = solve_and_calibrate(solve_catalogue(), f.detected, 3000, 2000, pointing_meta());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->projection.kind, SkyProjection::Kind::pointing);
  EXPECT_FALSE(s->projection.mirrored);
  EXPECT_LT(position_rms_arcsec(*s, f.sky), 1.0);
  EXPECT_NEAR(s->pixel_scale, 2.0, 2.0 * 0.002);
  EXPECT_NEAR(s->rotation_deg, 37.0, 0.05);
  EXPECT_GE(s->matched_stars, 100u);
  EXPECT_EQ(s->ra_deg, solve_field_ra) << "the hint's centre, not refined";
  EXPECT_EQ(s->dec_deg, solve_field_dec + 3.0 / 60.0);
  EXPECT_LT(s->rms_arcsec, 1.0);
}

TEST(PlateSolve, OneThreadGivesTheSameSolution) {
  const Field& f = turned_field();
  const auto many = solve_and_calibrate(solve_catalogue(), f.detected, 3000, 2000, pointing_meta());
  std::expected<PlateSolution, std::string> one;
  {
    par::ThreadLimit limit(1);
    one = solve_and_calibrate(solve_catalogue(), f.detected, 3000, 2000, pointing_meta());
  }
  ASSERT_TRUE(many.has_value()) << many.error();
  ASSERT_TRUE(one.has_value()) << one.error();
  const AffineTransform& a = one->transform;
  const AffineTransform& b = many->transform;
  // Exact equality is intended: float sums depend on their order, so work merged in an order set
  // by the threads could show up here.
  EXPECT_EQ((std::array{a.a, a.b, a.c, a.d, a.tx, a.ty}), (std::array{b.a, b.b, b.c, b.d, b.tx, b.ty}));
  EXPECT_EQ(one->matched_stars, many->matched_stars);
  EXPECT_EQ(one->rms_arcsec, many->rms_arcsec);
}

TEST(PlateSolve, MirroredFieldSolvesWithTheMirroredHint) {
  const Field& f = mirrored_field();
  const auto s = solve_and_calibrate(solve_catalogue(), f.detected, 3000, 2000, pointing_meta());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_TRUE(s->projection.mirrored);
  EXPECT_LT(position_rms_arcsec(*s, f.sky), 1.0);
  EXPECT_NEAR(s->pixel_scale, 2.0, 2.0 * 0.002);
}

/// The header solution of the turned field: (xi, eta) = CD (pixel - crpix)
/// with 1-based crpix at the picture centre.
Wcs true_wcs(double crval_dec_offset) {
  const double s = 2.0 / 3600.0, th = 37.0 * 0.017453292519943295;
  Wcs w;
  w.crpix = {1501.0, 1001.0};
  w.crval = {solve_field_ra, solve_field_dec + crval_dec_offset};
  // Each row has length s and the determinant is s squared, so this is a pure turn with one scale.
  // With s = 0.000556 and 37 degrees the first row is about -0.000444, 0.000334.
  w.cd = {{{-s * std::cos(th), s * std::sin(th)}, {-s * std::sin(th), -s * std::cos(th)}}};
  return w;
}

TEST(PlateSolve, CorrectHeaderSolutionVerifiesDirectly) {
  FrameMeta m;
  m.wcs = true_wcs(0.0);
  m.pixel_scale_arcsec = 2.0;  // agrees: only the header solution is tried
  const auto hints = solve_hints(m, 3000, 2000);
  ASSERT_TRUE(hints.has_value());
  // A frame scale that differed from the header's would add a rescaled second hint, as
  // HintsFromTheHeader shows. A single hint means the success below comes from the header
  // solution.
  ASSERT_EQ(hints->size(), 1u);
  const auto s = solve_and_calibrate(solve_catalogue(), turned_field().detected, 3000, 2000, m);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->projection.kind, SkyProjection::Kind::wcs);
  EXPECT_LT(position_rms_arcsec(*s, turned_field().sky), 1.0);
  EXPECT_NEAR(s->pixel_scale, 2.0, 0.004);
  // The transform is relative to the hint's projection. The header already holds the turn, so the
  // transform stays near the identity; from an unturned pointing this coefficient would be near
  // cos 37 degrees, about 0.80.
  EXPECT_NEAR(s->transform.a, 1.0f, 0.002f);
  EXPECT_NEAR(s->transform.tx, 0.0f, 1.0f);
}

TEST(PlateSolve, WrongHeaderSolutionIsRefused) {
  FrameMeta m;
  // Half a degree of declination is 1800 arcseconds, or 900 pixels, away from the true centre. No
  // pointing is recorded, so there is no pointing hint to fall back on.
  m.wcs = true_wcs(0.5);
  const auto s = solve_and_calibrate(solve_catalogue(), turned_field().detected, 3000, 2000, m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "The frame's own sky solution does not fit its stars.");
}

TEST(PlateSolve, RefusalsWithTheirSentences) {
  // One star short of the required twelve. The vector must outlive the loop below, since a case
  // holds a span into it.
  std::vector<stars::StarRecord> eleven(turned_field().detected.begin(), turned_field().detected.begin() + 11);
  FrameMeta no_scale;
  no_scale.ra_deg = solve_field_ra;
  no_scale.dec_deg = solve_field_dec;
  struct Case {
    const char* name;
    FrameMeta meta;
    std::span<const stars::StarRecord> detected;
    const char* sentence;
  } cases[] = {
      {"too few stars", pointing_meta(), eleven,
       "Only 11 stars were detected; at least 12 are needed to match the field against the catalogue."},
      {"no pointing", FrameMeta{}, turned_field().detected,
       "This frame does not record where the telescope was pointing, so it cannot be matched to the sky."},
      {"pointing without a scale", no_scale, turned_field().detected,
       "This frame does not record its focal length or pixel size, so its scale is unknown."},
  };
  for (const Case& c : cases) {
    const auto s = solve_and_calibrate(solve_catalogue(), c.detected, 3000, 2000, c.meta);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error(), c.sentence) << c.name;
  }
}

TEST(PlateSolve, EmptySkyRegionAndSparseProjection) {
  FrameMeta far = pointing_meta();
  far.ra_deg = solve_field_ra + 40.0;  // no catalogue star there
  const auto s = solve_and_calibrate(solve_catalogue(), turned_field().detected, 3000, 2000, far);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Only 0 catalogue stars fall in this field, too few to calibrate against.");
}

TEST(PlateSolve, HintsFromTheHeader) {
  FrameMeta m;
  m.wcs = true_wcs(0.0);
  m.pixel_scale_arcsec = 1.0;  // the header solution was made at 2x2 binning: m = 2
  m.ra_deg = 10.0;
  m.dec_deg = 20.0;
  const auto hints = solve_hints(m, 3000, 2000);
  ASSERT_TRUE(hints.has_value());
  ASSERT_EQ(hints->size(), 4u);
  EXPECT_EQ((*hints)[0].kind, SkyProjection::Kind::wcs);
  EXPECT_EQ((*hints)[0].crpix[0], 1501.0);
  EXPECT_EQ((*hints)[1].kind, SkyProjection::Kind::wcs);
  // Twice the binned reference pixel, 2 x 1501; the scale below halves accordingly, from 2 to 1
  // arcsecond per pixel.
  EXPECT_NEAR((*hints)[1].crpix[0], 3002.0, 1e-9);
  EXPECT_NEAR((*hints)[1].degrees_per_pixel(), 1.0 / 3600.0, 1e-12);
  EXPECT_FALSE((*hints)[2].mirrored);
  EXPECT_TRUE((*hints)[3].mirrored);
  EXPECT_EQ((*hints)[2].ra_deg, 10.0) << "not a Seestar: no precession";
  EXPECT_EQ((*hints)[2].width, 3000u);
  EXPECT_EQ((*hints)[2].scale_min, 0.5f);
  EXPECT_EQ((*hints)[2].scale_max, 2.0f);

  // A Seestar records the pointing of the date: precessed from 2025 + 2.5/12.
  m.wcs.reset();
  m.telescope = "ZWO SeeStar S50";
  m.date_obs = "2025-03-14T21:00:00";
  const auto seestar = solve_hints(m, 3000, 2000);
  ASSERT_TRUE(seestar.has_value());
  // March is month 3 and its middle lies 2.5 months into the year, giving epoch 2025.208; the day
  // and hour do not enter.
  const auto [ra, dec] = precess_to_j2000(10.0, 20.0, 2025.0 + 2.5 / 12.0);
  EXPECT_EQ((*seestar)[0].ra_deg, ra);
  EXPECT_EQ((*seestar)[0].dec_deg, dec);
  // Without this, a precession that returned its input would satisfy the two equalities above.
  EXPECT_NE(ra, 10.0);
  m.date_obs = "2025";  // no month: mid-year
  const auto mid = solve_hints(m, 3000, 2000);
  EXPECT_EQ((*mid)[0].ra_deg, precess_to_j2000(10.0, 20.0, 2025.0 + 6.5 / 12.0).first);
}

TEST(PlateSolve, SyntheticStarsOfAHint) {
  std::vector<CatalogueStar> region = {{10.0f, 20.0f, 12.0f, 0.5f}, {10.0f, 25.0f, 7.0f, 0.5f}};
  SkyProjection p;
  p.ra_deg = 10.0;
  p.dec_deg = 20.0;
  p.scale = 1.0 / 3600.0;
  p.width = 100;
  p.height = 80;
  // The second star is 5 degrees away, 18000 pixels at this scale. The first sits on the
  // projection centre, so it lands at half the width and height, (50, 40).
  const auto syn = synthetic_stars(region, p, 100, 80);
  // Only the centre star lies within the picture or its widened circle.
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].x, 50.0f);
  EXPECT_EQ(syn[0].y, 40.0f);
  EXPECT_EQ(syn[0].flux, 1.0f);
  EXPECT_EQ(syn[0].pixels, 20u);
  EXPECT_EQ(syn[0].fwhm, 3.0f);
  EXPECT_EQ(syn[0].axis_ratio, 1.0f);
}

TEST(PlateSolve, VerificationFailsWhenTheStartIsWrong) {
  const Field& f = turned_field();
  SkyProjection p;
  p.ra_deg = solve_field_ra;
  p.dec_deg = solve_field_dec;
  p.scale = 2.0 / 3600.0;
  p.width = 3000;
  p.height = 2000;
  const auto region = catalogue_stars_near(solve_catalogue(), solve_field_ra, solve_field_dec,
                                           2.0 / 3600.0 * 3000 * 1.1, 11.5f);
  const auto syn = synthetic_stars(region, p, 3000, 2000);
  const float th = 37.0f * 0.017453292f;
  AffineTransform truth{std::cos(th), -std::sin(th), std::sin(th), std::cos(th), 0, 0};
  // The shift makes the picture centre map to itself. With cos 0.7986 and sin 0.6018, tx = 1500 -
  // (1197.95 - 601.82), about 903.9, and ty comes to about -701.4.
  truth.tx = 1500.0f - (truth.a * 1500.0f + truth.b * 1000.0f);
  truth.ty = 1000.0f - (truth.c * 1500.0f + truth.d * 1000.0f);
  const auto good = verify_solution(syn, f.detected, 3000, 2000, truth, 0.9f, 1.1f);
  ASSERT_TRUE(good.has_value());
  EXPECT_GE(good->paired, 100u);
  EXPECT_LT(good->rms, 0.5f);
  // The identity leaves out the 37 degree turn: a star 1000 pixels from the centre would lie about
  // 635 pixels from its partner.
  EXPECT_FALSE(verify_solution(syn, f.detected, 3000, 2000, AffineTransform::identity(), 0.9f, 1.1f).has_value());
}

TEST(PlateSolve, VerificationPairsAStarJustPastTheFieldsLastColumn) {
  // Synthetic stars 100.43 px apart: the last column lies at x = 903.87,
  // just inside the last 8-pixel band of their span. Its lowest detected
  // star sits 2.5 px further right, within even the last pass's 3 px, but
  // beyond that last band.
  std::vector<stars::StarRecord> synthetic, detected;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 10; ++i) {
      stars::StarRecord s;
      s.x = static_cast<float>(i) * 100.43f;
      s.y = 50.0f + static_cast<float>(j) * 100.0f;
      synthetic.push_back(s);
      detected.push_back(s);
    }
  }
  // The last star pushed is row 3, column 9, at y = 350. Moving it from 903.87 to 906.37 takes it
  // from band 112 (896 to 904) into band 113, so a search that stopped at the synthetic stars'
  // last band would lose it and pair 39.
  detected.back().x += 2.5f;
  const auto v = verify_solution(synthetic, detected, 1000, 400, AffineTransform::identity(), 0.9f, 1.1f);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->paired, 40u);
  // One star 2.5 pixels off among 40 gives 2.5 / sqrt(40), about 0.40, even if the transform stays
  // at the identity.
  EXPECT_LT(v->rms, 0.5f);
}

}  // namespace
}  // namespace nightloom::photometric
