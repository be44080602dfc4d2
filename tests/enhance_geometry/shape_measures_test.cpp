#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/finishing/bright_level.hpp"
#include "enhance_geometry/shape_measures.hpp"
#include "imagebuf/stats.hpp"
#include "support/synth.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::enhance_geometry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/// A filled ellipse of semi-axes a, b whose long axis turns by angle_deg
/// from +x towards growing rows, on a black w x h plane.
std::vector<float> shape_ellipse(std::size_t w, std::size_t h, double cx, double cy, double a,
                                 double b, double angle_deg, float value = 0.8f) {
  std::vector<float> p(w * h, 0.0f);
  const double t = angle_deg * 3.141592653589793 / 180.0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
      const double u = dx * std::cos(t) + dy * std::sin(t), v = -dx * std::sin(t) + dy * std::cos(t);
      if ((u * u) / (a * a) + (v * v) / (b * b) <= 1.0) p[y * w + x] = value;
    }
  }
  return p;
}

TEST(BrightLevel, EdgeCases) {
  EXPECT_EQ(enhance::bright_level({}), 1.0f);
  const std::vector<float> odd = {kNaN, kInf, -kInf};
  EXPECT_EQ(enhance::bright_level(odd), 1.0f);
  const std::vector<float> zeros(100, 0.0f);
  EXPECT_EQ(enhance::bright_level(zeros), 1e-6f);
  // A single hot pixel on a dark body: one of fewer than 16 above 0.3 L, so L.
  std::vector<float> hot(2000, 0.1f);
  hot[5] = 1.0f;
  EXPECT_EQ(enhance::bright_level(hot), 0.1f);
  // A bright disc of hundreds of pixels: its 98th percentile.
  std::vector<float> disc(1000, 0.01f);
  for (std::size_t i = 0; i < 500; ++i) disc[i] = 0.5f + static_cast<float>(i) / 1000.0f;
  EXPECT_EQ(enhance::bright_level(disc), 0.5f + 489.0f / 1000.0f);
}

TEST(ShapeMeasures, TiltedEllipseMoments) {
  const std::size_t w = 400, h = 300;
  const auto plane = shape_ellipse(w, h, 200, 150, 100, 40, 30);
  const auto mask = body_mask(plane, w, h, 0.5f);
  const MaskMoments m = mask_moments(mask, w);
  EXPECT_NEAR(m.length, 200.0f, 1.0f);
  EXPECT_NEAR(m.flatness, 0.40f, 0.01f);
  EXPECT_NEAR(m.angle_deg, 30.0f, 0.3f);
  EXPECT_NEAR(m.centre_x, 200.0f, 0.1f);
  const auto flat = shape_ellipse(w, h, 200, 150, 100, 40, 0);
  EXPECT_NEAR(mask_moments(body_mask(flat, w, h, 0.5f), w).angle_deg, 0.0f, 0.01f);
}

TEST(ShapeMeasures, MaskEdgeCases) {
  // One pixel.
  std::vector<std::uint8_t> one(25, 0);
  one[12] = 1;
  const MaskMoments m1 = mask_moments(one, 5);
  EXPECT_EQ(m1.count, 1u);
  EXPECT_EQ(m1.flatness, 1.0f);
  EXPECT_EQ(m1.length, 0.0f);
  const MaskMoments m0 = mask_moments(std::vector<std::uint8_t>(25, 0), 5);
  EXPECT_EQ(m0.count, 0u);
  EXPECT_TRUE(std::isnan(m0.centre_x));
  EXPECT_EQ(m0.flatness, 1.0f);

  // Two equal squares: the first in row-major order is kept. Two squares
  // touching only at a corner are separate regions.
  const std::size_t w = 60, h = 40;
  for (bool corner : {false, true}) {
    std::vector<float> p(w * h, 0.0f);
    const std::size_t bx = corner ? 26 : 40, by = corner ? 26 : 10;
    for (std::size_t y = 0; y < 12; ++y) {
      for (std::size_t x = 0; x < 12; ++x) {
        p[(y + 14) * w + x + 14] = 1.0f;
        p[(y + by) * w + x + bx] = 1.0f;
      }
    }
    const auto mask = body_mask(p, w, h, 0.5f);
    const MaskMoments m = mask_moments(mask, w);
    SCOPED_TRACE(corner);
    EXPECT_LT(m.count, 200u);  // one square only (blurred edge pixels included)
    if (corner) {
      EXPECT_LT(m.centre_x, 26.0f);  // the upper left square comes first
    } else {
      EXPECT_GT(m.centre_x, 40.0f);  // the square at rows 10.. comes first
    }
  }
}

TEST(ShapeMeasures, CompareBodiesNeedsMoreThanFifteenPixels) {
  const std::size_t w = 64, h = 64;
  const std::vector<float> blank(w * h, 0.0f);
  EXPECT_FALSE(compare_bodies(blank, blank, w, h).found);
  const auto sent = shape_ellipse(200, 200, 100, 100, 40, 40, 0);
  const auto moved = shape_ellipse(200, 200, 103, 100, 40, 40, 0);
  const BodyComparison c = compare_bodies(sent, moved, 200, 200);
  ASSERT_TRUE(c.found);
  EXPECT_NEAR(c.shift_x, 3.0f, 0.2f);
  EXPECT_NEAR(c.centre_shift, 3.0f, 0.2f);
  EXPECT_GT(c.iou, 0.9f);
  EXPECT_NEAR(c.area_change, 0.0f, 0.02f);
}

TEST(ShapeMeasures, BeltsWithinTwoDegrees) {
  for (double drawn : {0.0, 25.0, -40.0}) {
    SCOPED_TRACE(drawn);
    testsupport::Planet planet;
    planet.centre_x = 150;
    planet.centre_y = 150;
    planet.radius_px = 100;
    planet.band_count = 7;
    planet.band_contrast = 0.4;
    planet.limb_darkening = 0.3;
    planet.band_angle_deg = drawn;
    const ImageBuf image = testsupport::render_planet(300, 300, 3, planet);
    const BeltDirection b = belt_direction(image);
    ASSERT_TRUE(b.found);
    // Angles grow counter-clockwise on the screen: a band drawn turning
    // towards growing rows reads as the negative angle, modulo 180.
    const double expected = std::fmod(180.0 - drawn, 180.0);
    double diff = std::fabs(b.angle_deg - expected);
    diff = std::min(diff, 180.0 - diff);
    EXPECT_LT(diff, 2.0);
    EXPECT_GT(b.coherence, 0.2f);
  }
  // A body of fewer than 200 mask pixels: not found.
  ImageBuf small(100, 100, 1);
  for (std::size_t y = 40; y < 52; ++y) {
    for (std::size_t x = 40; x < 52; ++x) small.data[y * 100 + x] = y % 3 == 0 ? 0.6f : 1.0f;
  }
  const auto count = mask_moments(body_mask(small.plane(0), 100, 100, 0.3f), 100).count;
  ASSERT_GT(count, 100u);
  ASSERT_LT(count, 200u);
  EXPECT_FALSE(belt_direction(small).found);
}

TEST(ShapeMeasures, StarProbeAndStarList) {
  const std::size_t w = 40, h = 40;
  std::vector<float> p(w * h, 0.1f);
  p[20 * w + 21] = 0.9f;
  p[20 * w + 20] = 0.5f;
  const StarProbe s = star_at(p, w, h, 3, 20.4f, 20.0f);
  ASSERT_TRUE(s.found);
  EXPECT_NEAR(s.x, (0.4f * 20 + 0.8f * 21) / 1.2f, 1e-4f);
  EXPECT_NEAR(s.peak, 0.8f, 1e-6f);
  // Box touching the edge (cx = half) is measured; one further out is not.
  EXPECT_FALSE(star_at(p, w, h, 3, 2.0f, 20.0f).found);     // cx = half - 1
  std::vector<float> flat(w * h, 0.2f);
  EXPECT_FALSE(star_at(flat, w, h, 3, 20.0f, 20.0f).found);  // sum of weights 0
  std::vector<float> edge = flat;
  edge[20 * w + 3] = 0.9f;
  EXPECT_TRUE(star_at(edge, w, h, 3, 3.0f, 20.0f).found);    // cx = half

  testsupport::RandomStarOptions o;
  o.count = 40;
  o.width = 300;
  o.height = 200;
  o.margin_px = 12;
  o.flux_min = 50;
  o.flux_max = 500;
  o.min_separation_px = 10;
  auto field = testsupport::random_star_field(o, {}, 7);
  testsupport::add_gaussian_noise(field.image, 0.002, 3);
  const auto list = brightest_stars(field.image.plane(0), 300, 200, 10);
  ASSERT_EQ(list.size(), 10u);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].flux, list[i].flux);
}

TEST(ShapeMeasures, QuantileSkipsNonFinite) {
  const std::vector<float> v = {kNaN, 3, 1, kInf, 2, 4, 5};
  EXPECT_EQ(quantile(v, 0.5f), 3.0f);
  EXPECT_EQ(quantile(v, 1.0f), 5.0f);
  EXPECT_EQ(quantile(std::vector<float>{kNaN}, 0.5f), 0.0f);
}

// Planes large enough to be ranked on the pool: every quantile and the
// bright level carry the bits of the serial selection over the finite
// samples, on one thread and on eight.
TEST(ShapeMeasures, LargePlaneSelectionsMatchTheSerialOnes) {
  std::vector<std::vector<float>> planes;
  {
    std::vector<float> p(700 * 500);
    std::uint64_t state = 7;
    for (float& v : p) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      v = static_cast<float>(state >> 40) / static_cast<float>(1u << 24) * 0.3f;
    }
    for (std::size_t i = 0; i < p.size(); i += 997) p[i] = kNaN;
    for (std::size_t i = 5; i < p.size(); i += 1999) p[i] = (i & 1) ? kInf : -kInf;
    for (std::size_t i = 11; i < p.size(); i += 3001) p[i] = -0.0f;
    for (std::size_t i = 13; i < p.size(); i += 3001) p[i] = 0.0f;
    planes.push_back(p);
    // A bright disc on it: the bright level is the disc's 98th percentile.
    const auto disc = shape_ellipse(700, 500, 350, 250, 120, 120, 0, 0.9f);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::max(p[i], disc[i] * (0.8f + 1e-7f * static_cast<float>(i % 1000)));
    planes.push_back(p);
    // One hot pixel: fewer than 16 above 0.3 L.
    std::vector<float> hot(400 * 400, 0.1f);
    hot[12345] = 1.0f;
    planes.push_back(hot);
    planes.push_back(std::vector<float>(400 * 400, 0.0f));
    planes.push_back(std::vector<float>(400 * 400, kNaN));
  }
  for (std::size_t k = 0; k < planes.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<float>& p = planes[k];
    std::vector<float> finite;
    for (float v : p) {
      if (std::isfinite(v)) finite.push_back(v);
    }
    for (float q : {0.0f, 0.2f, 0.5f, 0.995f, 0.999f, 1.0f}) {
      float expected = 0.0f;
      if (!finite.empty()) {
        std::vector<float> copy = finite;
        expected = stats::percentile(copy, q);
      }
      const float one = with_threads(1, [&] { return quantile(p, q); });
      const float eight = with_threads(8, [&] { return quantile(p, q); });
      EXPECT_EQ(std::bit_cast<std::uint32_t>(one), std::bit_cast<std::uint32_t>(expected)) << q;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(eight), std::bit_cast<std::uint32_t>(expected)) << q;
    }
    const float serial = enhance::bright_level(p);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(with_threads(1, [&] { return plane_bright_level(p); })),
              std::bit_cast<std::uint32_t>(serial));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(with_threads(8, [&] { return plane_bright_level(p); })),
              std::bit_cast<std::uint32_t>(serial));
  }
  EXPECT_EQ(plane_bright_level(planes[3]), 1e-6f);
  EXPECT_EQ(plane_bright_level(planes[4]), 1.0f);
  EXPECT_EQ(plane_bright_level(planes[2]), 0.1f);
}

// The bodies measured once and compared with several answers give what
// the comparison of the two planes gives.
TEST(ShapeMeasures, BodiesMeasuredOnceCompareAsThePlanesDo) {
  const auto sent = shape_ellipse(400, 300, 200, 150, 80, 50, 20);
  const BodyLevels levels = body_levels(sent, 400, 300);
  for (double shift : {0.0, 3.0, 12.0}) {
    const auto answer = shape_ellipse(400, 300, 200 + shift, 150, 84, 50, 20);
    const BodyComparison a = compare_bodies(sent, answer, 400, 300);
    const BodyComparison b = compare_bodies(levels, body_levels(answer, 400, 300));
    EXPECT_EQ(a.found, b.found);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.iou, b.iou);
    EXPECT_EQ(a.area_change, b.area_change);
    EXPECT_EQ(a.centre_shift, b.centre_shift);
    EXPECT_EQ(a.sent.count, b.sent.count);
  }
  // Sizes that differ, or an empty plane: not found.
  EXPECT_FALSE(
      compare_bodies(levels, body_levels(shape_ellipse(200, 300, 100, 150, 40, 40, 0), 200, 300))
          .found);
  EXPECT_FALSE(compare_bodies(levels, body_levels({}, 400, 300)).found);
}

TEST(ShapeMeasures, SameBitsOnOneAndEightThreads) {
  const auto plane = shape_ellipse(500, 400, 250, 200, 150, 60, 12);
  auto run = [&] { return mask_moments(body_mask(plane, 500, 400, 0.3f), 500); };
  const MaskMoments a = with_threads(1, run), b = with_threads(8, run);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.angle_deg, b.angle_deg);
  EXPECT_EQ(a.length, b.length);
}

}  // namespace
}  // namespace nightloom::enhance_geometry
