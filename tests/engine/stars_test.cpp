#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/stars.hpp"

namespace nightloom::stars {
namespace {

struct Plane {
  std::size_t w, h;
  std::vector<float> v;
  Plane(std::size_t width, std::size_t height, float level) : w(width), h(height), v(width * height, level) {}
  float& at(std::size_t x, std::size_t y) { return v[y * w + x]; }
  void fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, float value) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) at(x, y) = value;
  }
  StarList detect(const StarDetectOptions& o) const { return detect_stars(v, w, h, o); }
};

TEST(DetectStars, ConstantPlaneHasNoStars) {
  const Plane p(300, 200, 0.25f);
  const StarList s = p.detect(standard_options());
  EXPECT_TRUE(s.stars.empty());
  EXPECT_TRUE(s.blobs.empty());
  ASSERT_EQ(s.background.levels.size(), 5u * 4u);
  for (std::size_t i = 0; i < s.background.levels.size(); ++i) {
    EXPECT_EQ(s.background.levels[i], 0.25f);
    EXPECT_EQ(s.background.noises[i], 1e-7f);
  }
  EXPECT_EQ(s.saturated_fraction, 0.0f);
  EXPECT_EQ(s.extended_fraction, 0.0f);
  EXPECT_EQ(s.elongation_coherence, 0.0f);
  EXPECT_EQ(s.eccentricity_centre, 0.0f);
  EXPECT_EQ(s.eccentricity_edge, 0.0f);
}

TEST(DetectStars, EmptyOrShortPlaneGivesAnEmptyList) {
  const std::vector<float> none;
  const StarList a = detect_stars(none, 0, 0, standard_options());
  EXPECT_TRUE(a.stars.empty());
  EXPECT_EQ(a.saturated_fraction, 0.0f);
  const StarList b = detect_stars(none, 0, 100, standard_options());
  EXPECT_TRUE(b.stars.empty());
  EXPECT_EQ(b.extended_fraction, 0.0f);
  // A buffer shorter than width x height is never read past its end.
  const std::vector<float> short_plane(99, 1.0f);
  EXPECT_TRUE(detect_stars(short_plane, 10, 10, standard_options()).stars.empty());
}

TEST(DetectStars, NarrowPlaneHasOneTileColumn) {
  Plane p(10, 100, 0.1f);
  const StarList s = p.detect(standard_options());
  EXPECT_EQ(s.background.nx, 1u);
  EXPECT_EQ(s.background.tile, 64u);
  StarDetectOptions o = standard_options();
  o.tile_size = 4;
  const StarList t = p.detect(o);
  EXPECT_EQ(t.background.tile, 16u);
  EXPECT_EQ(t.background.nx, 1u);
  EXPECT_EQ(t.background.ny, 7u);
}

TEST(DetectStars, SinglePixelIsDroppedButCountsWhenSaturated) {
  Plane p(200, 200, 0.1f);
  p.at(50, 60) = 1.0f;
  const StarList s = p.detect(standard_options());
  EXPECT_TRUE(s.stars.empty());
  EXPECT_TRUE(s.blobs.empty());
  // Dropped by the pixel count, but the plane count still sees the saturated sample.
  EXPECT_FLOAT_EQ(s.saturated_fraction, 1.0f / 40000.0f);
}

// A 3x3 box mean spreads a lone pixel into a 9-pixel star; at a corner only
// the 4 pixels inside the plane are averaged.
TEST(DetectStars, PreSmoothingAveragesTheNeighboursInside) {
  Plane p(100, 100, 0.1f);
  p.at(40, 30) = 1.0f;
  p.at(0, 0) = 1.0f;
  StarDetectOptions o = standard_options();
  o.saturation = 0.3f;  // only the corner's (1 + 3 * 0.1) / 4 = 0.325 reaches it
  EXPECT_TRUE(p.detect(o).stars.empty());
  o.pre_smooth = true;
  const StarList s = p.detect(o);
  ASSERT_EQ(s.stars.size(), 1u);
  const StarRecord& r = s.stars[0];
  EXPECT_EQ(r.pixels, 9u);
  EXPECT_NEAR(r.x, 40.0f, 1e-5);
  EXPECT_NEAR(r.y, 30.0f, 1e-5);
  EXPECT_NEAR(r.peak, 0.1f, 1e-6);
  EXPECT_NEAR(r.flux, 0.9f, 1e-5);
  // A uniform 3x3 square has variance 2/3 per axis.
  EXPECT_NEAR(r.fwhm, 2.3548f * std::sqrt(2.0f / 3.0f), 1e-4);
  EXPECT_NEAR(r.eccentricity, 0.0f, 1e-3);
  EXPECT_FALSE(r.saturated);
  EXPECT_FLOAT_EQ(s.saturated_fraction, 1.0f / 10000.0f);
}

// Moments of a uniform bar of L x W pixels: variances (L^2 - 1)/12 and (W^2 - 1)/12.
TEST(DetectStars, LongLineIsATrailShortLineIsAStar) {
  Plane p(1000, 1000, 0.1f);
  p.fill(400, 500, 600, 503, 0.6f);  // 200 x 3
  p.fill(100, 100, 125, 103, 0.6f);  // 25 x 3
  const StarList s = p.detect(standard_options());
  ASSERT_EQ(s.blobs.size(), 1u);
  const ElongatedBlob& b = s.blobs[0];
  EXPECT_EQ(b.pixels, 600u);
  EXPECT_NEAR(b.x, 499.5f, 1e-3);
  EXPECT_NEAR(b.y, 501.0f, 1e-3);
  const double major = std::sqrt((200.0 * 200.0 - 1) / 12.0), minor = std::sqrt(8.0 / 12.0);
  EXPECT_NEAR(b.length, 4 * major, 1e-2);
  EXPECT_NEAR(b.elongation, major / minor, 1e-2);

  ASSERT_EQ(s.stars.size(), 1u);
  const StarRecord& r = s.stars[0];
  const double l1 = (25.0 * 25.0 - 1) / 12.0, l2 = 8.0 / 12.0;  // 4 * sqrt(l1) = 28.8 < 30
  EXPECT_EQ(r.pixels, 75u);
  EXPECT_NEAR(r.x, 112.0f, 1e-4);
  EXPECT_NEAR(r.y, 101.0f, 1e-4);
  EXPECT_NEAR(r.eccentricity, std::sqrt(1 - l2 / l1), 1e-4);
  EXPECT_NEAR(r.axis_ratio, std::sqrt(l2 / l1), 1e-4);
  EXPECT_NEAR(r.fwhm, 2.3548 * std::sqrt((l1 + l2) / 2), 1e-3);
  EXPECT_NEAR(r.flux, 75 * 0.5f, 1e-3);
  EXPECT_EQ(s.extended_fraction, 0.0f);
}

TEST(DetectStars, LongComponentAtTheBorderLeavesNoTrace) {
  Plane p(100, 100, 0.1f);
  p.fill(0, 10, 3, 80, 0.6f);  // centroid x = 1, length 4 * 20.2 = 80.8 > 50
  const StarList s = p.detect(standard_options());
  EXPECT_TRUE(s.blobs.empty());
  EXPECT_TRUE(s.stars.empty());
  EXPECT_EQ(s.extended_fraction, 0.0f);
  Plane q(100, 100, 0.1f);
  q.fill(48, 10, 51, 80, 0.6f);  // the same bar in the middle is a trail
  EXPECT_EQ(q.detect(standard_options()).blobs.size(), 1u);
}

// Regions past the star size or the fill cap count only in the extended fraction.
TEST(DetectStars, LargeRegionsAreExtended) {
  Plane p(1000, 1000, 0.1f);
  p.fill(100, 100, 350, 350, 0.7f);  // 62500 px, beyond the fill cap of 40000
  p.fill(700, 700, 740, 740, 0.7f);  // 1600 px, beyond max_star_pixels 900
  StarDetectOptions o = standard_options();
  o.tile_size = 512;  // tiles large enough that the regions do not lift the sky level
  const StarList s = p.detect(o);
  EXPECT_TRUE(s.stars.empty());
  EXPECT_TRUE(s.blobs.empty());
  EXPECT_FLOAT_EQ(s.extended_fraction, (62500.0f + 1600.0f) / 1e6f);
  o.fill_cap = 1000;
  EXPECT_FLOAT_EQ(p.detect(o).extended_fraction, (62500.0f + 1600.0f) / 1e6f);
  o.fill_cap = 40000;
  o.max_star_pixels = 2000;  // the smaller square is now a star
  const StarList t = p.detect(o);
  ASSERT_EQ(t.stars.size(), 1u);
  EXPECT_EQ(t.stars[0].pixels, 1600u);
  EXPECT_FLOAT_EQ(t.extended_fraction, 62500.0f / 1e6f);
}

TEST(DetectStars, NonFiniteSamplesNeverJoin) {
  Plane p(200, 200, 0.1f);
  p.fill(50, 50, 55, 55, 0.6f);
  p.at(52, 52) = std::numeric_limits<float>::quiet_NaN();
  p.at(51, 52) = std::numeric_limits<float>::infinity();
  p.fill(120, 120, 122, 122, std::numeric_limits<float>::infinity());
  const StarList s = p.detect(standard_options());
  ASSERT_EQ(s.stars.size(), 1u);
  EXPECT_EQ(s.stars[0].pixels, 23u);
  EXPECT_TRUE(std::isfinite(s.stars[0].flux));
}

TEST(SortByFlux, LargestFirstAndStable) {
  std::vector<StarRecord> s(5);
  const float flux[] = {2, 5, 2, 9, 5};
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i].flux = flux[i];
    s[i].pixels = i;
  }
  sort_by_flux(s);
  const std::uint64_t order[] = {3, 1, 4, 0, 2};
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].pixels, order[i]) << i;
}

}  // namespace
}  // namespace nightloom::stars
