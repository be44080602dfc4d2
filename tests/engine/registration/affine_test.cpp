/*
 * Checks the fitting of a transform to point pairs, the arithmetic on transforms and the
 * resampling of images through them. A transform maps source to output positions, so the warp
 * applies its inverse to find where an output pixel reads the source. The tests cover exact small
 * cases, inputs that must give no transform, noisy fits and warps compared with the source or with
 * an analytic picture. Output pixels that fall outside the source must hold one particular NaN
 * pattern, which is why several checks compare bits instead of values.
 */
#include "engine/registration/affine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"

namespace nightloom {
namespace {

// Builds a rotation with uniform scale and a shift. The fields are a, b, c, d, tx, ty, with x' = a
// * x + b * y + tx and y' = c * x + d * y + ty. The products are formed in double and narrowed
// once at the end.
AffineTransform similarity(float angle_deg, float scale, float tx, float ty) {
  const double a = angle_deg * std::numbers::pi / 180.0;
  const auto p = static_cast<float>(scale * std::cos(a));
  const auto q = static_cast<float>(scale * std::sin(a));
  return {p, -q, q, p, tx, ty};
}

TEST(AffineFit, QuarterTurnAndShiftIsExact) {
  const std::vector<Point2f> src{{0, 0}, {10, 0}};
  // The result sends (10, 0) to (0 * 10 + 5, 1 * 10 + 5) = (5, 15). Such small whole numbers allow
  // exact equality.
  const std::vector<Point2f> dst{{5, 5}, {5, 15}};
  const auto t = reg::fit_affine(src, dst);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (AffineTransform{0, -1, 1, 0, 5, 5}));
}

TEST(AffineFit, DegenerateInputsGiveNothing) {
  const std::vector<Point2f> one{{1, 2}};
  const std::vector<Point2f> same{{3, 4}, {3, 4}, {3, 4}};
  const std::vector<Point2f> two{{0, 0}, {1, 0}};
  const std::vector<Point2f> three{{0, 0}, {1, 0}, {0, 1}};
  const std::vector<Point2f> huge{{0, 0}, {1e-30f, 0}};
  const std::vector<Point2f> close{{0, 0}, {1e-3f, 0}};
  // Paired with the points 1e-3 apart this asks for a scale of 1e36 / 1e-3 = 1e39, above the
  // largest float of about 3.4e38.
  const std::vector<Point2f> far{{0, 0}, {1e36f, 0}};
  // NaN makes ordered comparisons false, so a test for a spread below the limit would not catch it
  // without further care.
  const std::vector<Point2f> nan{{0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}};
  EXPECT_FALSE(reg::fit_affine(one, one));     // fewer than two pairs
  EXPECT_FALSE(reg::fit_affine(same, three));  // coincident source points
  EXPECT_FALSE(reg::fit_affine(two, three));   // unequal lengths
  EXPECT_FALSE(reg::fit_affine(three, two));
  EXPECT_FALSE(reg::fit_affine(huge, two));   // source spread below 1e-9
  EXPECT_FALSE(reg::fit_affine(close, far));  // scale 1e39 overflows f32
  EXPECT_FALSE(reg::fit_affine(nan, two));    // NaN input never yields a transform
}

TEST(AffineFit, TwoPairsAreReproducedAndManyNoisyPairsAverage) {
  const AffineTransform truth = similarity(3.0f, 1.02f, 12.4f, -3.1f);
  // A rotation, a scale and a shift have four unknowns, and two pairs supply four equations, so
  // the fit must pass through both points up to rounding.
  const std::vector<Point2f> src{{100.5f, 200.25f}, {1500.0f, 950.75f}};
  std::vector<Point2f> dst;
  for (auto p : src) dst.push_back(truth.apply(p));
  const auto t = reg::fit_affine(src, dst);
  ASSERT_TRUE(t);
  for (std::size_t i = 0; i < src.size(); ++i) {
    const Point2f m = t->apply(src[i]);
    EXPECT_NEAR(m.x, dst[i].x, 2e-3);
    EXPECT_NEAR(m.y, dst[i].y, 2e-3);
  }

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(0.0f, 4000.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<Point2f> s(2000), d(2000);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Braced initialisers are evaluated from left to right, so the order of the random draws is
    // fixed.
    s[i] = {pos(rng), pos(rng)};
    const Point2f m = truth.apply(s[i]);
    d[i] = {m.x + noise(rng), m.y + noise(rng)};
  }
  const auto fit = reg::fit_affine(s, d);
  ASSERT_TRUE(fit);
  // The fit is limited to rotation, uniform scale and shift. Equal a and d with opposite b and c
  // exclude shear and mirroring, even with noisy pairs.
  EXPECT_FLOAT_EQ(fit->a, fit->d);
  EXPECT_FLOAT_EQ(fit->b, -fit->c);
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
  // The second argument is applied first, so compose(t1, t2) equals t1 after t2.
  const AffineTransform both = AffineTransform::compose(t1, t2);
  for (Point2f p : {Point2f{0, 0}, Point2f{100, -50}, Point2f{-3.25f, 999}}) {
    const Point2f chained = t1.apply(t2.apply(p));
    const Point2f direct = both.apply(p);
    EXPECT_NEAR(direct.x, chained.x, 1e-3);
    EXPECT_NEAR(direct.y, chained.y, 1e-3);
  }
  // Composition order: translate then scale differs from scale then translate.
  const AffineTransform shift{1, 0, 0, 1, 10, 0}, twice{2, 0, 0, 2, 0, 0};
  // Shifting first gives 2 * (x + 10) = 2x + 20; scaling first gives 2x + 10 in the next line.
  EXPECT_EQ(AffineTransform::compose(twice, shift), (AffineTransform{2, 0, 0, 2, 20, 0}));
  EXPECT_EQ(AffineTransform::compose(shift, twice), (AffineTransform{2, 0, 0, 2, 10, 0}));

  const auto inv = t2.inverse();
  ASSERT_TRUE(inv);
  // t2 has shear and unequal scales, with determinant 1.1 * 0.95 + 0.2 * 0.1 = 1.065, so this goes
  // beyond what a pure rotation would test.
  const AffineTransform round_trip = AffineTransform::compose(*inv, t2);
  EXPECT_NEAR(round_trip.a, 1, 1e-6);
  EXPECT_NEAR(round_trip.b, 0, 1e-6);
  EXPECT_NEAR(round_trip.c, 0, 1e-6);
  EXPECT_NEAR(round_trip.d, 1, 1e-6);
  EXPECT_NEAR(round_trip.tx, 0, 1e-4);
  EXPECT_NEAR(round_trip.ty, 0, 1e-4);
  EXPECT_EQ(AffineTransform::identity().inverse(), AffineTransform::identity());

  EXPECT_FALSE((AffineTransform{0, 0, 0, 0, 1, 1}.inverse()));
  // The rows are multiples of each other: 1 * 4 - 2 * 2 = 0. The next case is not exactly
  // singular, but its determinant is too small to be accepted.
  EXPECT_FALSE((AffineTransform{1, 2, 2, 4, 0, 0}.inverse()));
  EXPECT_FALSE((AffineTransform{1e-7f, 0, 0, 1e-6f, 0, 0}.inverse()));  // |det| = 1e-13
  EXPECT_FALSE((AffineTransform{std::numeric_limits<float>::quiet_NaN(), 0, 0, 1, 0, 0}.inverse()));

  EXPECT_NEAR(similarity(33.0f, 1.02f, 0, 0).scale(), 1.02f, 1e-6);
  // The scale is the square root of the absolute determinant: |2 * -8| = 16 gives 4.
  EXPECT_FLOAT_EQ((AffineTransform{2, 0, 0, -8, 0, 0}.scale()), 4.0f);  // |det| for a mirror
}

ImageBuf noisy_picture(std::size_t w, std::size_t h, std::size_t channels, std::uint32_t seed) {
  ImageBuf img(w, h, channels);
  for (std::size_t c = 0; c < channels; ++c) {
    // The seed differs from plane to plane, so an exchange of planes would be noticed.
    const auto v = test::noise_plane(w, h, seed + static_cast<std::uint32_t>(c));
    std::copy(v.begin(), v.end(), img.plane_mut(c).begin());
  }
  return img;
}

constexpr std::uint32_t kQuietNaN = 0x7fc00000u;

// NaN is unequal to itself, and std::isnan would accept a different sign or payload, so the bits
// are compared.
bool is_canonical_nan(float v) { return std::bit_cast<std::uint32_t>(v) == kQuietNaN; }

TEST(WarpAffine, IdentityAtSourceSizeIsBitIdentical) {
  ImageBuf src = noisy_picture(37, 23, 3, 5);
  // With an identity and unchanged size the picture is passed through as it is. Neither the clamp
  // of negative values nor the replacement of NaN takes place.
  src.at(1, 4, 4) = -0.25f;
  src.at(2, 7, 9) = std::numeric_limits<float>::quiet_NaN();
  const ImageBuf out = reg::warp_affine(src, AffineTransform::identity(), 37, 23);
  EXPECT_EQ(out.width, 37u);
  EXPECT_EQ(out.height, 23u);
  EXPECT_EQ(out.channels, 3u);
  EXPECT_TRUE(test::same_bits(out.data, src.data));
}

TEST(WarpAffine, IdentityIntoLargerOutputHasMissingMargins) {
  const ImageBuf src = noisy_picture(20, 10, 1, 6);
  const ImageBuf out = reg::warp_affine(src, AffineTransform::identity(), 24, 13);
  ASSERT_EQ(out.data.size(), 24u * 13u);
  for (std::size_t y = 0; y < 13; ++y)
    for (std::size_t x = 0; x < 24; ++x) {
      if (x < 20 && y < 10) {
        // Catmull-Rom at a whole position weighs only the centre tap.
        EXPECT_EQ(out.at(0, x, y), src.at(0, x, y)) << x << "," << y;
      } else {
        EXPECT_TRUE(is_canonical_nan(out.at(0, x, y))) << x << "," << y;
      }
    }
}

TEST(WarpAffine, HalfPixelEdgesDecideWhatIsInside) {
  const ImageBuf src = noisy_picture(16, 8, 1, 7);
  const std::size_t w = 16;
  // Shift +0.5: output column 0 samples x = -0.5 (inside, the edge value).
  const ImageBuf right = reg::warp_affine(src, AffineTransform{1, 0, 0, 1, 0.5f, 0}, 16, 8);
  for (std::size_t y = 0; y < 8; ++y) {
    // Equality with column 0 means that column 1 gets no weight at this position, although a
    // four-tap curve halfway between samples would normally give it some.
    EXPECT_EQ(right.at(0, 0, y), src.at(0, 0, y));
    EXPECT_TRUE(std::isfinite(right.at(0, w - 1, y)));  // maps to W - 1.5
  }
  // Shift -1: output column W - 1 maps to x = W, beyond W - 0.5.
  const ImageBuf left = reg::warp_affine(src, AffineTransform{1, 0, 0, 1, -1, 0}, 16, 8);
  for (std::size_t y = 0; y < 8; ++y) {
    EXPECT_TRUE(is_canonical_nan(left.at(0, w - 1, y)));
    // Column 14 reads x = 15, the last source column, so the valid area ends exactly one column
    // before the missing one.
    EXPECT_EQ(left.at(0, w - 2, y), src.at(0, w - 1, y));
    EXPECT_EQ(left.at(0, 3, y), src.at(0, 4, y));
  }
}

TEST(WarpAffine, WholePixelShiftMovesEveryPlane) {
  const ImageBuf src = noisy_picture(30, 20, 3, 8);
  const ImageBuf out = reg::warp_affine(src, AffineTransform{1, 0, 0, 1, 2, 1}, 30, 20);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 1; y < 20; ++y)
      for (std::size_t x = 2; x < 30; ++x) ASSERT_EQ(out.at(c, x, y), src.at(c, x - 2, y - 1)) << c;
  // Column 0 would read x = -2 and row 0 would read y = -1, both outside the half-pixel edge.
  EXPECT_TRUE(is_canonical_nan(out.at(2, 0, 5)));
  EXPECT_TRUE(is_canonical_nan(out.at(1, 5, 0)));
}

// Negative results become 0; a missing source sample keeps every output
// sample whose neighbourhood reaches it missing, so blanked ground stays blank.
TEST(WarpAffine, NegativesBecomeZeroAndMissingStaysMissing) {
  ImageBuf src(20, 20, 1);
  for (float& v : src.data) v = 0.5f;
  for (std::size_t x = 0; x < 20; ++x) src.at(0, x, 2) = -1.0f;
  for (std::size_t y = 12; y < 20; ++y)
    for (std::size_t x = 0; x < 20; ++x) src.at(0, x, y) = -std::numeric_limits<float>::quiet_NaN();
  // The quarter-pixel shift forces real resampling, since an identity at the source size would
  // keep negatives and NaN unchanged. The vertical position stays whole, so row 2 is interpolated
  // from the value -1 alone.
  const ImageBuf out = reg::warp_affine(src, AffineTransform{1, 0, 0, 1, 0.25f, 0.0f}, 20, 20);
  EXPECT_EQ(out.at(0, 10, 2), 0.0f);
  EXPECT_FLOAT_EQ(out.at(0, 10, 6), 0.5f);
  for (std::size_t x = 0; x < 20; ++x) {
    EXPECT_TRUE(is_canonical_nan(out.at(0, x, 12))) << x;  // sign of the source NaN is not kept
    // Row 12 has zero weight at a whole vertical position, but zero times NaN is still NaN.
    // Skipping taps of zero weight would change this result.
    EXPECT_TRUE(is_canonical_nan(out.at(0, x, 10))) << x;  // rows 9..12 are read
    EXPECT_TRUE(std::isfinite(out.at(0, x, 9))) << x;      // rows 8..11 are read
  }
}

TEST(WarpAffine, SingularTransformOrEmptyOutput) {
  const ImageBuf src = noisy_picture(12, 9, 2, 9);
  // Without an inverse there is no mapping, so the source comes back in its own size of 12 x 9 and
  // the requested 40 x 50 is ignored.
  const ImageBuf flat = reg::warp_affine(src, AffineTransform{0, 0, 0, 0, 3, 4}, 40, 50);
  EXPECT_EQ(flat.width, 12u);
  EXPECT_EQ(flat.height, 9u);
  EXPECT_TRUE(test::same_bits(flat.data, src.data));
  const ImageBuf none = reg::warp_affine(src, AffineTransform{1, 0, 0, 1, 1, 0}, 0, 5);
  // An empty output keeps the requested width and height although it holds no samples.
  EXPECT_EQ(none.width, 0u);
  EXPECT_EQ(none.height, 5u);
  EXPECT_TRUE(none.data.empty());
}

// A smooth analytic picture warped by a known similarity matches the
// function evaluated at the inverse-mapped positions.
TEST(WarpAffine, SimilarityResamplesASmoothPicture) {
  const std::size_t w = 200, h = 150;
  auto f = [](double x, double y) { return 0.5 + 0.3 * std::sin(x / 9.0) * std::cos(y / 7.0); };
  ImageBuf src(w, h, 1);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      src.at(0, x, y) = static_cast<float>(f(double(x), double(y)));
  const AffineTransform t = similarity(3.0f, 1.02f, 4.3f, -2.7f);
  // Dereferencing needs an invertible transform; the determinant here is 1.02 squared, about 1.04.
  const AffineTransform inv = *t.inverse();
  const ImageBuf out = reg::warp_affine(src, t, w, h);
  double worst = 0;
  std::size_t inside = 0;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const Point2f s = inv.apply(float(x), float(y));
      // Positions near the edge are skipped, because taps beyond the picture would bring the edge
      // handling into the measured error.
      if (s.x < 2 || s.y < 2 || s.x > w - 3 || s.y > h - 3) continue;
      ++inside;
      worst = std::max(worst, std::fabs(out.at(0, x, y) - f(s.x, s.y)));
    }
  // If no position passed the filter, worst would stay 0 and the next check would mean nothing.
  // The bound asks for more than two thirds of the 30000 pixels.
  EXPECT_GT(inside, 20000u);
  EXPECT_LT(worst, 2e-4);
}

TEST(WarpAffine, SameBitsForOneAndManyThreads) {
  const ImageBuf src = noisy_picture(300, 200, 3, 10);
  const AffineTransform t = similarity(-1.5f, 0.98f, 7.25f, 3.5f);
  // The output size differs from the source and the turned picture leaves missing corners. Those
  // hold NaN, so the two runs have to be compared by bits.
  auto run = [&] { return reg::warp_affine(src, t, 310, 190); };
  EXPECT_TRUE(test::same_bits(with_threads(1, run).data, with_threads(8, run).data));
}

}  // namespace
}  // namespace nightloom
