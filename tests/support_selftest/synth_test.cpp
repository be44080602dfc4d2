// The synthetic generators against their analytic truth.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {
namespace {

// Zeroth, first and second moments of plane 0 over the whole picture.
struct Moments {
  // The total light, the centroid, and the second moments about that centroid, which form the
  // covariance matrix of the light.
  double sum = 0, cx = 0, cy = 0, vxx = 0, vyy = 0, vxy = 0;
};

// Works in two passes, since the second moments are taken about a centroid that is known only
// after the first. The results are divided by the total light, so a picture that sums to zero has
// no finite centroid.
Moments moments(const ImageBuf& image) {
  Moments m;
  double sx = 0, sy = 0;
  for (std::size_t y = 0; y < image.height; ++y)
    for (std::size_t x = 0; x < image.width; ++x) {
      const double v = image.at(0, x, y);
      m.sum += v;
      sx += v * static_cast<double>(x);
      sy += v * static_cast<double>(y);
    }
  m.cx = sx / m.sum;
  m.cy = sy / m.sum;
  for (std::size_t y = 0; y < image.height; ++y)
    for (std::size_t x = 0; x < image.width; ++x) {
      const double v = image.at(0, x, y);
      const double dx = static_cast<double>(x) - m.cx, dy = static_cast<double>(y) - m.cy;
      m.vxx += v * dx * dx;
      m.vyy += v * dy * dy;
      m.vxy += v * dx * dy;
    }
  m.vxx /= m.sum;
  m.vyy /= m.sum;
  m.vxy /= m.sum;
  return m;
}

// One named star with its profile settings; the name goes into the failure trace, since the tests
// loop over many cases.
struct StarCase {
  const char* name;
  PsfOptions psf;
  Star star;
};

// The list is built once and lives until the program ends, so the tests may keep references and
// pass a star as a one-element span. Centres lie near the middle of the 81 x 64 picture, which
// keeps the wings inside, and off the whole pixels, which exposes rounding of positions. Star
// values run x, y, flux, FWHM, ellipticity, angle.
const std::vector<StarCase>& star_cases() {
  static const std::vector<StarCase> cases = {
      {"gauss-integrated-round", {PsfShape::gaussian, 4.765, PsfSampling::integrated}, {40.37, 31.81, 5000, 4.0, 0, 0}},
      {"gauss-integrated-narrow", {PsfShape::gaussian, 4.765, PsfSampling::integrated}, {40.5, 31.5, 5000, 1.2, 0, 0}},
      {"gauss-integrated-axis", {PsfShape::gaussian, 4.765, PsfSampling::integrated}, {40.11, 31.93, 5000, 5.0, 0.3, 90}},
      {"gauss-integrated-turned", {PsfShape::gaussian, 4.765, PsfSampling::integrated}, {39.77, 32.29, 5000, 5.0, 0.4, 33}},
      {"gauss-point", {PsfShape::gaussian, 4.765, PsfSampling::point}, {40.23, 31.66, 5000, 4.0, 0.2, -20}},
      {"moffat-integrated", {PsfShape::moffat, 4.765, PsfSampling::integrated}, {40.81, 31.07, 5000, 4.0, 0, 0}},
      {"moffat-turned", {PsfShape::moffat, 3.0, PsfSampling::integrated}, {40.42, 32.58, 5000, 3.0, 0.25, 60}},
      {"moffat-point", {PsfShape::moffat, 4.765, PsfSampling::point}, {40.05, 31.95, 5000, 4.0, 0, 0}},
  };
  return cases;
}

TEST(StarRendering, FluxAndCentroidMatchTheStar) {
  for (const StarCase& c : star_cases()) {
    SCOPED_TRACE(c.name);
    const StarField field = render_star_field(81, 64, std::span(&c.star, 1), c.psf);
    const Moments m = moments(field.image);
    // Flux means total light and not peak height, so the pixel sum must return it whatever the
    // profile, width or angle.
    EXPECT_NEAR(m.sum, c.star.flux, 0.01 * c.star.flux);
    EXPECT_NEAR(m.cx, c.star.x, 0.01);
    EXPECT_NEAR(m.cy, c.star.y, 0.01);
    ASSERT_EQ(field.stars.size(), 1u);
    // The returned list must hold the position as given, so this one is compared exactly.
    EXPECT_EQ(field.stars[0].x, c.star.x);
  }
}

// Registration tests lean on exact sub-pixel centres: sweep the centre
// across a pixel for narrow and wide stars of both profiles.
TEST(StarRendering, CentroidIsExactAcrossSubPixelOffsets) {
  double worst = 0;
  for (PsfShape shape : {PsfShape::gaussian, PsfShape::moffat}) {
    for (double fwhm : {1.8, 2.5, 4.0}) {
      for (double ellipticity : {0.0, 0.3}) {
        for (int k = 0; k < 10; ++k) {
          const double off = 0.1 * k;
          // The y offset runs at 0.7 of the x offset, so the two axes meet different sub-pixel
          // phases: k = 5 puts the star at (20.5, 20.35).
          const Star star{20 + off, 20 + 0.7 * off, 1000, fwhm, ellipticity, 25};
          const Moments m = moments(render_star_field(41, 41, std::span(&star, 1), {shape}).image);
          worst = std::max({worst, std::fabs(m.cx - star.x), std::fabs(m.cy - star.y)});
        }
      }
    }
  }
  EXPECT_LT(worst, 0.01);
}

// Integrating a Gaussian over square pixels adds the box's variance 1/12
// to each axis; the shape matrix shows the axis lengths and the direction.
// (Below ~2 px FWHM the pixel grid aliases the moments themselves.)
TEST(StarRendering, GaussianSecondMomentsShowSizeEllipticityAndAngle) {
  for (const StarCase& c : star_cases()) {
    // Moffat stars are left out because their slowly falling wings make second moments depend on
    // where the light is cut off.
    if (c.psf.shape != PsfShape::gaussian || c.star.fwhm_px < 2) continue;
    SCOPED_TRACE(c.name);
    const Moments m = moments(render_star_field(81, 64, std::span(&c.star, 1), c.psf).image);
    // The FWHM belongs to the long axis and ellipticity shortens the other one: 5 px and 0.4 give
    // sigmas of about 2.12 and 1.27.
    const double a = sigma_from_fwhm(c.star.fwhm_px), b = a * (1 - c.star.ellipticity);
    const double t = c.star.angle_deg * std::numbers::pi / 180;
    const double box = c.psf.sampling == PsfSampling::integrated ? 1.0 / 12 : 0.0;
    // These are the entries of the diagonal matrix (a², b²) turned by t, plus the pixel box. For
    // FWHM 5, ellipticity 0.3 and 90 degrees, xx is about 2.21 + 0.08 and yy about 4.51 + 0.08:
    // the long axis now lies along y.
    const double want_xx = a * a * std::cos(t) * std::cos(t) + b * b * std::sin(t) * std::sin(t) + box;
    const double want_yy = a * a * std::sin(t) * std::sin(t) + b * b * std::cos(t) * std::cos(t) + box;
    const double want_xy = (a * a - b * b) * std::sin(t) * std::cos(t);
    EXPECT_NEAR(m.vxx, want_xx, 0.005 * want_xx);
    EXPECT_NEAR(m.vyy, want_yy, 0.005 * want_yy);
    // The cross term is 0 for round stars, where a tolerance relative to itself would allow no
    // error, so it is scaled by the larger axis.
    EXPECT_NEAR(m.vxy, want_xy, 0.005 * std::max(want_xx, want_yy));
  }
}

// Point-sampled stars centred on a pixel: the pixel FWHM/2 away holds
// exactly half the peak, for either profile.
TEST(StarRendering, PointSampledProfileIsHalfPeakAtHalfWidth) {
  for (PsfShape shape : {PsfShape::gaussian, PsfShape::moffat}) {
    // A FWHM of 6 puts the half width at 3 px, exactly on pixels (33, 30) and (30, 27).
    // Integrating over pixels would average the curve and shift the ratio away from one half.
    const Star star{30, 30, 1000, 6.0, 0, 0};
    const StarField field = render_star_field(61, 61, std::span(&star, 1), {shape, 3.5, PsfSampling::point});
    const double peak = field.image.at(0, 30, 30);
    EXPECT_NEAR(field.image.at(0, 33, 30) / peak, 0.5, 1e-6);
    EXPECT_NEAR(field.image.at(0, 30, 27) / peak, 0.5, 1e-6);
  }
}

TEST(StarRendering, StarsOffThePictureAndAtTheBorderAreClipped) {
  // In order: a star far outside, one centred on the left column, one without flux, one with NaN
  // flux and one with a NaN position. Only the second may add light.
  const std::vector<Star> stars = {{-50, 10, 1000, 3, 0, 0}, {0, 10, 1000, 3, 0, 0}, {10, 10, 0, 3, 0, 0},
                                   {10, 10, NAN, 3, 0, 0},     {NAN, 10, 1000, 3, 0, 0}};
  const StarField field = render_star_field(20, 20, stars, {});
  // One NaN star drawn into the picture would spread NaN to the pixels it touches and spoil the
  // sum below.
  EXPECT_TRUE(std::all_of(field.image.data.begin(), field.image.data.end(), [](float v) { return std::isfinite(v); }));
  // With a sigma of about 1.27 px, roughly 653 of the 1000 units should remain in the picture.
  const Moments m = moments(field.image);
  // The star on the left edge keeps its right half (plus half of the centre column).
  EXPECT_NEAR(m.sum, 1000 * (0.5 + 0.5 * std::erf(0.5 / (sigma_from_fwhm(3) * std::numbers::sqrt2))), 1.0);
  // This pixel is 14 px, about 11 sigma, from the edge star. A Gaussian is still above zero there,
  // so the exact 0 also requires that a star is drawn only to a limited reach.
  EXPECT_EQ(field.image.at(0, 10, 0), 0.0f);
}

TEST(StarRendering, PlaneGainsScaleEachPlane) {
  const Star star{10, 10, 100, 3, 0, 0};
  ImageBuf rgb(21, 21, 3);
  // One factor per plane; plane 0 has gain 1 and serves as the reference for the other two.
  const std::vector<double> gains = {1.0, 0.5, 2.0};
  add_stars(rgb, std::span(&star, 1), {}, gains);
  EXPECT_FLOAT_EQ(rgb.at(1, 10, 10), 0.5f * rgb.at(0, 10, 10));
  EXPECT_FLOAT_EQ(rgb.at(2, 10, 10), 2.0f * rgb.at(0, 10, 10));
}

TEST(StarRendering, BitIdenticalForOneAndManyThreads) {
  // With 150 stars in one picture several may add to the same pixel. Float addition depends on
  // order, so a bit-identical result needs an order of adding that does not change with the number
  // of threads.
  const RandomStarOptions o{.count = 150, .width = 300, .height = 250, .fwhm_px = 3.5, .ellipticity = 0.2, .angle_deg = 17};
  ImageBuf one, many;
  {
    par::ThreadLimit limit(1);
    one = random_star_field(o, {PsfShape::moffat}, 9).image;
    add_sensor_noise(one, {500, 3}, 4);
  }
  // The limit ended with the block above, so this run uses the normal thread count with the same
  // seeds.
  many = random_star_field(o, {PsfShape::moffat}, 9).image;
  add_sensor_noise(many, {500, 3}, 4);
  ASSERT_EQ(one.data.size(), many.data.size());
  EXPECT_EQ(0, std::memcmp(one.data.data(), many.data.data(), one.data.size() * sizeof(float)));
}

TEST(RandomStars, PowerLawPositionsMarginSeparationAndOrder) {
  // counts_slope_per_mag 0.4: N(> F) ~ 1/F.
  RandomStarOptions o{.count = 4000, .width = 1000, .height = 800, .margin_px = 12, .flux_min = 100, .flux_max = 1e5,
                      .counts_slope_per_mag = 0.4};
  const std::vector<Star> stars = random_stars(o, 77);
  // Without a minimum separation no star is turned away, so the full count comes back.
  ASSERT_EQ(stars.size(), o.count);
  for (std::size_t i = 0; i < stars.size(); ++i) {
    EXPECT_GE(stars[i].x, 12.0);
    // The last pixel centre is at 999, which puts the right limit at 987.
    EXPECT_LE(stars[i].x, 1000 - 1 - 12.0);
    EXPECT_GE(stars[i].y, 12.0);
    EXPECT_LE(stars[i].y, 800 - 1 - 12.0);
    if (i > 0) {
      EXPECT_GE(stars[i - 1].flux, stars[i].flux);
    }
  }
  // The first and last entries are the extremes only because the list is sorted from bright to
  // faint, as the loop has just checked.
  EXPECT_LE(stars.front().flux, 1e5);
  EXPECT_GE(stars.back().flux, 100.0);
  // Fraction brighter than F: (1/F - 1/fmax) / (1/fmin - 1/fmax).
  for (double f : {200.0, 1000.0, 10000.0}) {
    // For f = 1000 this is 0.00099 / 0.00999, about 0.099, or some 396 of the 4000 stars. The
    // tolerance is four standard errors of such a fraction, about 0.019.
    const double want = (1 / f - 1e-5) / (1e-2 - 1e-5);
    const auto got = static_cast<double>(std::count_if(stars.begin(), stars.end(), [&](const Star& s) { return s.flux > f; })) / 4000;
    EXPECT_NEAR(got, want, 4 * std::sqrt(want * (1 - want) / 4000)) << f;
  }
  EXPECT_EQ(random_stars(o, 77)[123].x, stars[123].x);

  o.count = 300;
  o.min_separation_px = 25;
  const std::vector<Star> apart = random_stars(o, 5);
  // Stars that must keep apart may not all find a place, so fewer than the requested 300 are
  // accepted here.
  EXPECT_GT(apart.size(), 250u);
  for (std::size_t i = 0; i < apart.size(); ++i)
    for (std::size_t j = i + 1; j < apart.size(); ++j)
      EXPECT_GE(std::hypot(apart[i].x - apart[j].x, apart[i].y - apart[j].y), 25.0);

  // Lifting the separation brings the full 300 stars back, which the division by 300 below relies
  // on.
  o.min_separation_px = 0;
  o.counts_slope_per_mag = 0;  // uniform in magnitude: half the stars below the geometric middle
  const std::vector<Star> flat = random_stars(o, 6);
  // The geometric middle of 100 and 1e5 is about 3162, halfway between the two limits in
  // magnitudes.
  const auto below = std::count_if(flat.begin(), flat.end(), [](const Star& s) { return s.flux < std::sqrt(100 * 1e5); });
  EXPECT_NEAR(static_cast<double>(below) / 300, 0.5, 0.1);
}

TEST(Transforms, SimilarityQuarterTurnInverseAndComposition) {
  const Affine quarter = Affine::similarity(0, 0, 90, 1, 10, 20);
  EXPECT_EQ(quarter.apply(11, 20), (std::array<double, 2>{10, 21}));  // +x turns toward +y
  EXPECT_EQ(quarter.apply(10, 20), (std::array<double, 2>{10, 20}));
  // The map turns and scales about (500, 400) and then shifts. The point 100 px to the right of
  // that pivot goes to a distance of 102 px and lands near (614.26, 402.24).
  const Affine m = Affine::similarity(12.4, -3.1, 3, 1.02, 500, 400);
  const auto [x, y] = m.apply(600, 400);
  EXPECT_NEAR(x, 500 + 102 * std::cos(3 * std::numbers::pi / 180) + 12.4, 1e-12);
  EXPECT_NEAR(y, 400 + 102 * std::sin(3 * std::numbers::pi / 180) - 3.1, 1e-12);
  // a.after(b) applies b first, so this is the map followed by its inverse and must return the
  // point it was given.
  const Affine back = m.inverse().after(m);
  const auto [bx, by] = back.apply(123.25, -45.5);
  EXPECT_NEAR(bx, 123.25, 1e-11);
  EXPECT_NEAR(by, -45.5, 1e-11);
  // The quarter turn gives (10, 21) and the shift then (11.5, 19). In the opposite order the
  // result would be (12, 22.5), so the check fixes the order of composition.
  const auto [tx, ty] = Affine::translation(1.5, -2).after(quarter).apply(11, 20);
  EXPECT_EQ(tx, 11.5);
  EXPECT_EQ(ty, 19.0);
}

TEST(Transforms, StarShapesFollowTheMap) {
  const Star s{100, 50, 1234, 4, 0.3, 10};
  // A similarity scales both axes alike: the FWHM grows to 4 x 1.5 = 6, the angle to 10 + 30 = 40,
  // and the ellipticity stays. Flux is total light, so it does not grow with the area.
  const Star t = transform_stars(std::span(&s, 1), Affine::similarity(1, 2, 30, 1.5, 0, 0))[0];
  EXPECT_NEAR(t.fwhm_px, 6.0, 1e-12);
  EXPECT_NEAR(t.ellipticity, 0.3, 1e-12);
  EXPECT_NEAR(t.angle_deg, 40.0, 1e-9);
  EXPECT_EQ(t.flux, 1234);
  // Squeezing x by 2 makes a round star elongated along y.
  const Star round{0, 0, 1, 4, 0, 0};
  Affine squeeze;
  // Only the x scale differs from the identity. The star becomes 2 px wide in x and stays 4 px in
  // y; the FWHM follows the longer axis, so the ellipticity is 1 - 2/4.
  squeeze.a = 0.5;
  const Star u = transform_stars(std::span(&round, 1), squeeze)[0];
  EXPECT_NEAR(u.fwhm_px, 4.0, 1e-12);
  EXPECT_NEAR(u.ellipticity, 0.5, 1e-12);
  // 90 and -90 degrees describe the same axis, so either sign is accepted.
  EXPECT_NEAR(std::fabs(u.angle_deg), 90.0, 1e-9);
}

// The same field rendered dithered: every star's centroid lands where the
// map sends it.
TEST(Transforms, DitheredFieldCentroidsSitAtMappedPositions) {
  const std::vector<Star> stars = {{30.2, 40.7, 3000, 3.5, 0, 0}, {90.6, 25.1, 2000, 3.5, 0.2, 45}, {60.3, 75.9, 4000, 3.5, 0, 0}};
  const Affine map = Affine::similarity(2.37, -1.61, 3, 1.02, 60, 50);
  const std::vector<Star> moved = transform_stars(stars, map);
  const StarField field = render_star_field(120, 100, moved, {});
  for (const Star& s : moved) {
    double sum = 0, sx = 0, sy = 0;
    // The 21 x 21 window reaches about six sigma, enough to hold the star's light. The mapped
    // stars are far enough apart that no window contains a neighbour, and far enough from the
    // border that the unsigned subtraction cannot wrap: the first one lands near (32.5, 37.3).
    for (std::size_t y = static_cast<std::size_t>(s.y) - 10; y <= static_cast<std::size_t>(s.y) + 10; ++y)
      for (std::size_t x = static_cast<std::size_t>(s.x) - 10; x <= static_cast<std::size_t>(s.x) + 10; ++x) {
        const double v = field.image.at(0, x, y);
        sum += v;
        sx += v * static_cast<double>(x);
        sy += v * static_cast<double>(y);
      }
    EXPECT_NEAR(sx / sum, s.x, 0.01);
    EXPECT_NEAR(sy / sum, s.y, 0.01);
  }
}

TEST(SkyAndNoise, SkyGradientAndVignettingAreWhereTheModelPutsThem) {
  ImageBuf image(101, 51, 2);
  // Level, slope in x, slope in y and the share of light lost in the corners. Slopes count from
  // the centre (50, 25), so at pixel (0, 0) they add -0.05 and +0.05 and cancel.
  const Sky sky{0.2, 0.001, -0.002, 0.3};
  add_sky(image, sky);
  EXPECT_FLOAT_EQ(image.at(0, 50, 25), 0.2f);                                  // centre: the level
  EXPECT_FLOAT_EQ(image.at(1, 0, 0), static_cast<float>((0.2 - 0.05 + 0.05) * 0.7));  // corner: 30% lost
  // The loss grows with the squared distance from the centre: 2500 here against 3125 in the
  // corner, so 0.3 x 0.8 = 24% is lost and 0.25 becomes 0.19.
  EXPECT_FLOAT_EQ(image.at(0, 100, 25), static_cast<float>((0.2 + 0.05) * (1 - 0.3 * 2500.0 / 3125)));
  EXPECT_FLOAT_EQ(image.at(0, 7, 9), static_cast<float>(sky_at(sky, 101, 51, 7, 9)));
  ImageBuf ones(101, 51, 1);
  std::fill(ones.data.begin(), ones.data.end(), 1.0f);
  // On a picture of ones the result is the vignetting factor itself, without sky.
  apply_vignetting(ones, 0.3);
  EXPECT_FLOAT_EQ(ones.at(0, 100, 50), 0.7f);
  EXPECT_FLOAT_EQ(ones.at(0, 50, 25), 1.0f);
}

TEST(SkyAndNoise, SensorNoiseHasTheModelsMeanAndSpread) {
  struct Case {
    double level, gain, read;
  };
  // The first case has no read noise and the fourth no light, so each source of noise is also
  // tested alone; the others mix them.
  for (const Case c : {Case{0.1, 1000, 0}, Case{0.01, 1000, 5}, Case{0.002, 5000, 2}, Case{0.0, 1000, 8}, Case{0.5, 65535, 3}}) {
    ImageBuf image(300, 200, 1);
    std::fill(image.data.begin(), image.data.end(), static_cast<float>(c.level));
    const SensorNoise noise{c.gain, c.read};
    add_sensor_noise(image, noise, 21);
    double sum = 0, sum2 = 0;
    for (float v : image.data) sum += v;
    const double n = static_cast<double>(image.data.size());
    const double mean = sum / n;
    for (float v : image.data) sum2 += (v - mean) * (v - mean);
    const double sd = std::sqrt(sum2 / (n - 1));
    // The expected spread comes from the noise model's own formula, so this checks that the
    // samples and sigma_at agree.
    const double want = noise.sigma_at(c.level);
    // Five standard errors of the mean over 60000 pixels, about 2% of the spread of a single
    // pixel.
    EXPECT_NEAR(mean, c.level, 5 * want / std::sqrt(n)) << c.level;
    EXPECT_NEAR(sd, want, 0.02 * want) << c.level;
  }
  ImageBuf nan_kept(4, 1, 1);
  nan_kept.data = {NAN, -0.5f, 0.0f, 1.0f};
  add_sensor_noise(nan_kept, {1000, 0}, 1);
  EXPECT_TRUE(std::isnan(nan_kept.data[0]));
  EXPECT_EQ(nan_kept.data[1], -0.5f);  // nothing to count below zero, no read noise asked
}

TEST(SkyAndNoise, GaussianNoiseSpreadAndSeeds) {
  ImageBuf a(256, 256, 1), b(256, 256, 1), c(256, 256, 1);
  add_gaussian_noise(a, 0.25, 3);
  add_gaussian_noise(b, 0.25, 3);
  add_gaussian_noise(c, 0.25, 4);
  // The same seed must repeat the picture exactly; the next line makes sure that the seed is not
  // ignored.
  EXPECT_EQ(a.data, b.data);
  EXPECT_NE(a.data, c.data);
  double s2 = 0;
  // The mean is not subtracted, so an offset in the noise would raise this figure as well.
  for (float v : a.data) s2 += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(s2 / static_cast<double>(a.data.size())), 0.25, 0.25 * 0.02);
}

TEST(Defects, DistinctPositionsValuesAndMargin) {
  ImageBuf image(64, 48, 2);
  std::fill(image.data.begin(), image.data.end(), 0.1f);
  // 30 hot and 20 dead pixels with a margin of 3. Both values differ from the 0.1 background, so
  // each defect can be recognised by its change.
  const std::vector<Defect> defects = add_defects(image, {30, 20, 0.95f, 0.0f, 3}, 8);
  ASSERT_EQ(defects.size(), 50u);
  std::vector<std::size_t> cells;
  for (std::size_t i = 0; i < defects.size(); ++i) {
    const Defect& d = defects[i];
    // Hot pixels come first in the list, then the dead ones.
    EXPECT_EQ(d.is_hot, i < 30);
    EXPECT_GE(d.x, 3u);
    EXPECT_LE(d.x, 60u);
    EXPECT_GE(d.y, 3u);
    EXPECT_LE(d.y, 44u);
    EXPECT_EQ(image.at(0, d.x, d.y), d.is_hot ? 0.95f : 0.0f);
    EXPECT_EQ(image.at(1, d.x, d.y), d.value);
    // One number per position, so that after sorting any repeated position would stand next to its
    // twin.
    cells.push_back(d.y * 64 + d.x);
  }
  std::sort(cells.begin(), cells.end());
  EXPECT_EQ(std::adjacent_find(cells.begin(), cells.end()), cells.end());
  const auto changed = std::count_if(image.data.begin(), image.data.end(), [](float v) { return v != 0.1f; });
  // 50 defects in each of two planes; a stray write elsewhere would raise the count.
  EXPECT_EQ(changed, 100);
  ImageBuf tiny(2, 2, 1);
  EXPECT_EQ(add_defects(tiny, {10, 10, 1, 0, 0}, 1).size(), 4u);  // no more than there is room for
}

TEST(Trails, AddedLightEqualsTheCapsuleArea) {
  ImageBuf image(200, 120, 1);
  const Trail trail{20.3, 30.1, 170.8, 95.4, 3.0, 0.5};
  add_trail(image, trail);
  double sum = 0;
  for (float v : image.data) sum += v;
  const double length = std::hypot(trail.x1 - trail.x0, trail.y1 - trail.y0);
  // A rectangle 3 px wide plus two half-circle ends of radius 1.5. With a length of about 164.06
  // the area is about 499.2 and the added light about 249.6.
  const double area = length * 3.0 + std::numbers::pi * 1.5 * 1.5;
  EXPECT_NEAR(sum, 0.5 * area, 0.5 * area * 0.01);
  // Midpoint of the segment: fully covered; far away: untouched.
  EXPECT_FLOAT_EQ(image.at(0, 96, 63), 0.5f * 1.0f);
  EXPECT_EQ(image.at(0, 20, 100), 0.0f);
  EXPECT_EQ(image.at(0, 190, 5), 0.0f);
  // A trail that leaves the picture is cut at its border.
  ImageBuf edge(50, 50, 1);
  add_trail(edge, {-100, 25, 200, 25, 1, 1});
  // Both ends lie outside the picture and the 1 px width exactly covers row 25, so no pixel of the
  // row is partly lit.
  for (std::size_t x = 0; x < 50; ++x) EXPECT_FLOAT_EQ(edge.at(0, x, 25), 1.0f);
}

TEST(Saturation, ClipsAboveTheLevelOnly) {
  ImageBuf image(5, 1, 1);
  image.data = {0.2f, 0.9f, 1.5f, NAN, 0.8f};
  // 0.9 and 1.5 are counted. NaN compares false with any level, so it is neither counted nor
  // replaced.
  EXPECT_EQ(clip_saturation(image, 0.85f), 2u);
  EXPECT_EQ(image.data[1], 0.85f);
  EXPECT_EQ(image.data[2], 0.85f);
  EXPECT_TRUE(std::isnan(image.data[3]));
  EXPECT_EQ(image.data[4], 0.8f);
}

TEST(Bayer, MosaicKeepsThePlaneOfEachFilter) {
  ImageBuf rgb(4, 4, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 16; ++i) rgb.data[c * 16 + i] = static_cast<float>(c + 1) + 0.01f * static_cast<float>(i);
  struct Case {
    CfaPattern pattern;
    // The plane index for each cell of the repeating 2 x 2 tile, row by row from the top left.
    int top_left[4];
  };
  for (const Case c : {Case{CfaPattern::rggb, {0, 1, 1, 2}}, Case{CfaPattern::bggr, {2, 1, 1, 0}},
                       Case{CfaPattern::grbg, {1, 0, 2, 1}}, Case{CfaPattern::gbrg, {1, 2, 0, 1}}}) {
    const ImageBuf m = bayer_mosaic(rgb, c.pattern);
    ASSERT_EQ(m.channels, 1u);
    for (std::size_t y = 0; y < 4; ++y)
      for (std::size_t x = 0; x < 4; ++x) {
        // For rggb, pixel (3, 2) has an even row and an odd column, which selects entry 1 and so
        // plane 1.
        const int want = c.top_left[(y % 2) * 2 + x % 2];
        EXPECT_EQ(cfa_channel(c.pattern, x, y), want);
        EXPECT_EQ(m.at(0, x, y), rgb.at(static_cast<std::size_t>(want), x, y));
      }
  }
  // A picture without three planes has no colours to choose from and gives an empty result.
  EXPECT_TRUE(bayer_mosaic(ImageBuf(4, 4, 1), CfaPattern::rggb).empty());
}

TEST(Planets, LimbDarkeningBandsAndBlur) {
  Planet p;
  p.centre_x = 50;
  p.centre_y = 40;
  p.radius_px = 30;
  p.brightness = 0.8;
  p.limb_darkening = 0.6;
  EXPECT_DOUBLE_EQ(planet_intensity(p, 50, 40), 0.8);
  // A point exactly on the radius still belongs to the disc and keeps 1 - 0.6 of the brightness;
  // one pixel further out there is nothing.
  EXPECT_NEAR(planet_intensity(p, 80, 40), 0.8 * 0.4, 1e-12);  // limb: mu = 0
  EXPECT_EQ(planet_intensity(p, 81, 40), 0.0);
  const ImageBuf disc = render_planet(100, 80, 1, p);
  // Total light of a linearly limb-darkened disc: pi R^2 I0 (1 - u/3).
  double sum = 0;
  for (float v : disc.data) sum += v;
  const double want = std::numbers::pi * 900 * 0.8 * (1 - 0.6 / 3);
  EXPECT_NEAR(sum, want, 0.002 * want);

  p.band_count = 3;
  p.band_contrast = 0.5;
  // Along the line across the bands (here: the column through the centre)
  // there are as many local minima as bands.
  int minima = 0;
  // Rows 11 to 69 are read, all inside the disc, which spans 10 to 70. Outside it the intensity is
  // zero and the limb factor no longer applies.
  for (int y = 12; y <= 68; ++y) {
    // Dividing by the limb darkening leaves the bands alone; otherwise the fall toward the limb
    // could shift or hide a minimum.
    const double prev = planet_intensity(p, 50, y - 1) / (1 - 0.6 * (1 - std::sqrt(std::max(0.0, 1 - std::pow((y - 1 - 40) / 30.0, 2)))));
    const double here = planet_intensity(p, 50, y) / (1 - 0.6 * (1 - std::sqrt(std::max(0.0, 1 - std::pow((y - 40) / 30.0, 2)))));
    const double next = planet_intensity(p, 50, y + 1) / (1 - 0.6 * (1 - std::sqrt(std::max(0.0, 1 - std::pow((y + 1 - 40) / 30.0, 2)))));
    // Strict on one side only, so two equal lowest samples count as one minimum.
    minima += here < prev && here <= next;
  }
  EXPECT_EQ(minima, 3);

  p.blur_sigma_px = 2;
  p.colour = {1.0, 0.8, 0.5};
  const ImageBuf blurred = render_planet(100, 80, 3, p);
  // A copy without blur, so that p keeps its settings and the two pictures differ in blur alone.
  const ImageBuf sharp = [&] { Planet q = p; q.blur_sigma_px = 0; return render_planet(100, 80, 3, q); }();
  double s_sharp = 0, s_blur = 0;
  // Planes are stored one after another, so the first plane_size() values are plane 0.
  for (std::size_t i = 0; i < sharp.plane_size(); ++i) {
    s_sharp += sharp.data[i];
    s_blur += blurred.data[i];
  }
  EXPECT_NEAR(s_blur, s_sharp, 1e-4 * s_sharp);          // blur keeps the light (disc far from the border)
  EXPECT_LT(blurred.at(0, 80, 40), sharp.at(0, 79, 40));  // and softens the limb
  EXPECT_GT(blurred.at(0, 82, 40), 0.0f);
  // The colour factors 0.5 and 1.0 must survive the blur as a ratio, which they do if the planes
  // are blurred alike.
  EXPECT_FLOAT_EQ(blurred.at(2, 50, 40), 0.5f * blurred.at(0, 50, 40));
}

}  // namespace
}  // namespace nightloom::testsupport
