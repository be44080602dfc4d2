/*
 * Checks the fit of a 2D transform to point pairs, and the arithmetic on such transforms. The fit
 * allows only rotation, one scale and a shift, so two pairs settle it and further pairs are
 * averaged. Most tests map points through a known transform and compare the outcome with it,
 * within limits that leave room for float rounding. Input that settles no transform must give an
 * empty result instead of numbers that mean nothing.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/affine.hpp"

namespace nightloom {
namespace {

// Builds a rotation with scale and shift in the field order a, b, c, d, tx, ty, where x' = a*x +
// b*y + tx and y' = c*x + d*y + ty. The trigonometry is done in double and rounded to float once
// at the end.
AffineTransform similarity(float angle_deg, float scale, float tx, float ty) {
  const double a = angle_deg * std::numbers::pi / 180.0;
  const auto p = static_cast<float>(scale * std::cos(a));
  const auto q = static_cast<float>(scale * std::sin(a));
  return {p, -q, q, p, tx, ty};
}

TEST(AffineFit, QuarterTurnAndShiftIsExact) {
  const std::vector<Point2f> src{{0, 0}, {10, 0}};
  const std::vector<Point2f> dst{{5, 5}, {5, 15}};
  const auto t = reg::fit_affine(src, dst);
  ASSERT_TRUE(t);
  // Traced for the second point: x' = 0*10 - 1*0 + 5 = 5 and y' = 1*10 + 0*0 + 5 = 15, as in dst.
  // Small whole numbers allow an exact comparison.
  EXPECT_EQ(*t, (AffineTransform{0, -1, 1, 0, 5, 5}));
}

TEST(AffineFit, DegenerateInputsGiveNothing) {
  const std::vector<Point2f> one{{1, 2}};
  const std::vector<Point2f> same{{3, 4}, {3, 4}, {3, 4}};
  const std::vector<Point2f> two{{0, 0}, {1, 0}};
  const std::vector<Point2f> three{{0, 0}, {1, 0}, {0, 1}};
  const std::vector<Point2f> huge{{0, 0}, {1e-30f, 0}};
  const std::vector<Point2f> close{{0, 0}, {1e-3f, 0}};
  // Mapping 1e-3 onto 1e36 needs a scale of 1e39, above the largest float of about 3.4e38.
  const std::vector<Point2f> far{{0, 0}, {1e36f, 0}};
  const std::vector<Point2f> nan{{0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}};
  EXPECT_FALSE(reg::fit_affine(one, one));            // fewer than two pairs
  EXPECT_FALSE(reg::fit_affine(same, three));         // coincident source points
  EXPECT_FALSE(reg::fit_affine(two, three));          // unequal lengths
  EXPECT_FALSE(reg::fit_affine(three, two));
  EXPECT_FALSE(reg::fit_affine(huge, two));           // source spread below 1e-9
  EXPECT_FALSE(reg::fit_affine(close, far));          // scale 1e39 overflows f32
  EXPECT_FALSE(reg::fit_affine(nan, two));            // NaN input never yields a transform
}

TEST(AffineFit, TwoPairsAreReproducedAndManyNoisyPairsAverage) {
  const AffineTransform truth = similarity(3.0f, 1.02f, 12.4f, -3.1f);
  const std::vector<Point2f> src{{100.5f, 200.25f}, {1500.0f, 950.75f}};
  // Two pairs give four equations for four unknowns, so the fit has to reproduce both points.
  // Neighbouring floats near 1500 lie about 1.2e-4 apart, which the limit of 2e-3 allows for.
  std::vector<Point2f> dst;
  for (auto p : src) dst.push_back(truth.apply(p));
  const auto t = reg::fit_affine(src, dst);
  ASSERT_TRUE(t);
  for (std::size_t i = 0; i < src.size(); ++i) {
    const Point2f m = t->apply(src[i]);
    EXPECT_NEAR(m.x, dst[i].x, 2e-3);
    EXPECT_NEAR(m.y, dst[i].y, 2e-3);
  }

  // The fixed seed gives the same random sequence on every run, so the limits below cannot fail by
  // chance from one run to the next.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(0.0f, 4000.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<Point2f> s(2000), d(2000);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = {pos(rng), pos(rng)};
    const Point2f m = truth.apply(s[i]);
    d[i] = {m.x + noise(rng), m.y + noise(rng)};
  }
  const auto fit = reg::fit_affine(s, d);
  ASSERT_TRUE(fit);
  // Equal a and d with opposite b and c mean that the noise was not fitted as shear or as uneven
  // scale.
  EXPECT_FLOAT_EQ(fit->a, fit->d);
  EXPECT_FLOAT_EQ(fit->b, -fit->c);
  // Averaging 2000 pairs brings the 0.1 px noise down to about 0.1 / sqrt(2000) = 0.002 px at the
  // middle of the field, which is why such tight limits hold.
  EXPECT_NEAR(fit->scale(), 1.02f, 2e-5);
  EXPECT_NEAR(std::atan2(fit->c, fit->a) * 180.0 / std::numbers::pi, 3.0, 2e-4);
  // Error of the fitted map over the field, far below the 0.1 px noise.
  for (Point2f p : {Point2f{0, 0}, Point2f{4000, 0}, Point2f{0, 4000}, Point2f{2000, 2000}}) {
    EXPECT_NEAR(fit->apply(p).x, truth.apply(p).x, 0.03);
    EXPECT_NEAR(fit->apply(p).y, truth.apply(p).y, 0.03);
  }
}

TEST(AffineTransformOps, ComposeInverseAndScale) {
  const AffineTransform t1 = similarity(-20.0f, 0.9f, 3.5f, 7.25f);
  const AffineTransform t2{1.1f, 0.2f, -0.1f, 0.95f, -40.0f, 12.0f};
  // compose(t1, t2) applies t2 first and t1 second, like the nested calls it is compared with.
  const AffineTransform both = AffineTransform::compose(t1, t2);
  for (Point2f p : {Point2f{0, 0}, Point2f{100, -50}, Point2f{-3.25f, 999}}) {
    const Point2f chained = t1.apply(t2.apply(p));
    const Point2f direct = both.apply(p);
    EXPECT_NEAR(direct.x, chained.x, 1e-3);
    EXPECT_NEAR(direct.y, chained.y, 1e-3);
  }
  // Composition order: translate then scale differs from scale then translate.
  const AffineTransform shift{1, 0, 0, 1, 10, 0}, twice{2, 0, 0, 2, 0, 0};
  // Followed for the origin: shifted to 10 and then doubled gives 20. In the other order it stays
  // at 0 when doubled and then moves to 10.
  EXPECT_EQ(AffineTransform::compose(twice, shift), (AffineTransform{2, 0, 0, 2, 20, 0}));
  EXPECT_EQ(AffineTransform::compose(shift, twice), (AffineTransform{2, 0, 0, 2, 10, 0}));

  const auto inv = t2.inverse();
  ASSERT_TRUE(inv);
  const AffineTransform round_trip = AffineTransform::compose(*inv, t2);
  EXPECT_NEAR(round_trip.a, 1, 1e-6);
  EXPECT_NEAR(round_trip.b, 0, 1e-6);
  EXPECT_NEAR(round_trip.c, 0, 1e-6);
  EXPECT_NEAR(round_trip.d, 1, 1e-6);
  // The shift gets a wider limit because it is the difference of much larger terms, with t2 moving
  // points by 40.
  EXPECT_NEAR(round_trip.tx, 0, 1e-4);
  EXPECT_NEAR(round_trip.ty, 0, 1e-4);
  EXPECT_EQ(AffineTransform::identity().inverse(), AffineTransform::identity());

  EXPECT_FALSE((AffineTransform{0, 0, 0, 0, 1, 1}.inverse()));
  // The second row is twice the first, so the determinant is 1*4 - 2*2 = 0 and there is no
  // inverse.
  EXPECT_FALSE((AffineTransform{1, 2, 2, 4, 0, 0}.inverse()));
  EXPECT_FALSE((AffineTransform{1e-7f, 0, 0, 1e-6f, 0, 0}.inverse()));  // |det| = 1e-13
  EXPECT_FALSE((AffineTransform{std::numeric_limits<float>::quiet_NaN(), 0, 0, 1, 0, 0}.inverse()));

  EXPECT_NEAR(similarity(33.0f, 1.02f, 0, 0).scale(), 1.02f, 1e-6);
  // The scale is the square root of the determinant's size: 2 * -8 = -16, and sqrt(16) = 4.
  EXPECT_FLOAT_EQ((AffineTransform{2, 0, 0, -8, 0, 0}.scale()), 4.0f);  // |det| for a mirror
}

}  // namespace
}  // namespace nightloom
