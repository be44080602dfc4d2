#include "engine/stars/stars.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/synth.hpp"

namespace nightloom::stars {
namespace {

struct StarsPlane : test::Plane {
  using test::Plane::Plane;
  StarList detect(const StarDetectOptions& o) const { return detect_stars(v, w, h, o); }
};

TEST(DetectStars, ConstantPlaneHasNoStars) {
  const StarsPlane p(300, 200, 0.25f);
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
  StarsPlane p(10, 100, 0.1f);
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
  StarsPlane p(200, 200, 0.1f);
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
  StarsPlane p(100, 100, 0.1f);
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
  StarsPlane p(1000, 1000, 0.1f);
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

// A component whose highest sample is saturated counts all its pixels in the
// saturated fraction, even when it is then dropped at the border or becomes
// an elongated blob; one pixel at 0.99 alone would count 1.
TEST(DetectStars, SaturatedComponentsCountWhateverHappensToThemNext) {
  struct Case {
    const char* what;
    std::size_t side;
    std::size_t x0, y0, x1, y1;  // the bar
    std::size_t hot_x, hot_y;
    std::size_t blobs;
  };
  const Case cases[] = {
      {"dropped at the border", 100, 0, 10, 3, 80, 1, 40, 0},
      {"made an elongated blob", 1000, 400, 500, 600, 503, 500, 501, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StarsPlane p(c.side, c.side, 0.1f);
    p.fill(c.x0, c.y0, c.x1, c.y1, 0.6f);
    p.at(c.hot_x, c.hot_y) = 0.99f;
    const StarList s = p.detect(standard_options());
    EXPECT_TRUE(s.stars.empty());
    EXPECT_EQ(s.blobs.size(), c.blobs);
    const double pixels = static_cast<double>((c.x1 - c.x0) * (c.y1 - c.y0));
    EXPECT_FLOAT_EQ(s.saturated_fraction,
                    static_cast<float>(pixels / static_cast<double>(c.side * c.side)));
  }
}

TEST(DetectStars, LongComponentAtTheBorderLeavesNoTrace) {
  StarsPlane p(100, 100, 0.1f);
  p.fill(0, 10, 3, 80, 0.6f);  // centroid x = 1, length 4 * 20.2 = 80.8 > 50
  const StarList s = p.detect(standard_options());
  EXPECT_TRUE(s.blobs.empty());
  EXPECT_TRUE(s.stars.empty());
  EXPECT_EQ(s.extended_fraction, 0.0f);
  StarsPlane q(100, 100, 0.1f);
  q.fill(48, 10, 51, 80, 0.6f);  // the same bar in the middle is a trail
  EXPECT_EQ(q.detect(standard_options()).blobs.size(), 1u);
}

// The border rule reaches 4 px in from the left and top and 5 px in from the
// right and bottom: a long bar centred at x = 95.5 on a 100 px plane is
// dropped, one centred at x = 94.5 is a trail, and likewise down the rows.
TEST(DetectStars, BorderRuleReachesFivePixelsFromTheFarEdges) {
  struct Case {
    std::size_t x0, y0, x1, y1;
    bool trail;
  };
  for (const Case c : {Case{94, 10, 98, 80, false}, Case{93, 10, 97, 80, true},
                       Case{10, 94, 80, 98, false}, Case{10, 93, 80, 97, true}}) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0);
    StarsPlane p(100, 100, 0.1f);
    p.fill(c.x0, c.y0, c.x1, c.y1, 0.6f);  // 4 x 70: length 4 * 20.2 = 80.8 > 50
    const StarList s = p.detect(standard_options());
    EXPECT_TRUE(s.stars.empty());
    EXPECT_EQ(s.blobs.size(), c.trail ? 1u : 0u);
  }
}

// Uniform bars 7 px wide: elongation sqrt((L^2 - 1) / 48) is 4.47 at L = 31
// (a star) and 4.62 at L = 32 (a trail); both are longer than 30 px.
TEST(DetectStars, TrailRuleTurnsAtElongationFourAndAHalf) {
  StarsPlane p(1000, 1000, 0.1f);
  p.fill(200, 200, 231, 207, 0.6f);  // 31 x 7
  p.fill(600, 600, 632, 607, 0.6f);  // 32 x 7
  const StarList s = p.detect(standard_options());
  ASSERT_EQ(s.stars.size(), 1u);
  EXPECT_EQ(s.stars[0].pixels, 31u * 7u);
  ASSERT_EQ(s.blobs.size(), 1u);
  EXPECT_EQ(s.blobs[0].pixels, 32u * 7u);
  EXPECT_NEAR(s.blobs[0].elongation, std::sqrt((32.0 * 32.0 - 1) / 48.0), 1e-4);
}

// A faint flat square whose peak is barely above the threshold: the cut
// fraction is above 0.9 and is capped there, so the width correction is
// 1 + 0.9 ln 0.9 / 0.1 and no more.
TEST(DetectStars, WidthCorrectionCapsTheCutFractionAtNineTenths) {
  StarsPlane p(128, 128, 0.0f);
  // Sky of 0.099, 0.100 and 0.101 in equal shares: level 0.1, noise 1.4826e-3.
  for (std::size_t y = 0; y < 128; ++y)
    for (std::size_t x = 0; x < 128; ++x) p.at(x, y) = 0.099f + 0.001f * static_cast<float>((x + 2 * y) % 3);
  p.fill(60, 60, 63, 63, 0.1078f);
  const StarList s = p.detect(standard_options());
  ASSERT_EQ(s.stars.size(), 1u);
  const BackgroundGrid& g = s.background;
  const float cut = (g.levels[0] + 5.0f * g.noises[0]) - g.levels[0];
  ASSERT_GT(cut / s.stars[0].peak, 0.9f);
  const double c = 1 + 0.9 * std::log(0.9) / 0.1;
  EXPECT_NEAR(s.stars[0].fwhm, 2.3548 * std::sqrt((2.0 / 3.0) / c), 1e-3);
}

// Regions past the star size or the fill cap count only in the extended fraction.
TEST(DetectStars, LargeRegionsAreExtended) {
  StarsPlane p(1000, 1000, 0.1f);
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
  StarsPlane p(200, 200, 0.1f);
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

namespace nightloom::stars {
namespace {

// Sort-based reference of one tile's sky: upper median, MAD sigma about it,
// two 3-sigma clips, as the grid defines them; a MAD of 0 from ties at the
// level is replaced by the MAD sigma of the differing samples about the
// level when at least a quarter of the samples differ.
std::pair<float, float> reference_tile_sky(std::vector<float> v, int passes = 2) {
  auto median = [](std::vector<float> s) {
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  };
  auto mad = [&](const std::vector<float>& s, float c) {
    std::vector<float> d;
    for (float x : s) d.push_back(std::fabs(x - c));
    return 1.4826f * median(d);
  };
  float m = median(v), s = mad(v, m);
  for (int pass = 0; pass < passes && s > 1.1920929e-7f && v.size() >= 8; ++pass) {
    std::vector<float> kept;
    for (float x : v)
      if (x >= m - 3.0f * s && x <= m + 3.0f * s) kept.push_back(x);
    if (kept.size() < 8) break;
    v = kept;
    m = median(v);
    s = mad(v, m);
  }
  if (s == 0.0f) {
    std::vector<float> untied;
    for (float x : v)
      if (x != m) untied.push_back(x);
    if (!untied.empty() && 4 * untied.size() >= v.size()) s = mad(untied, m);
  }
  return {m, std::max(s, 1e-7f)};
}

TEST(BackgroundGridSelection, MatchesASortedReference) {
  const std::size_t w = 130, h = 70, t = 32;
  std::vector<float> plane(w * h);
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (std::size_t i = 0; i < plane.size(); ++i) {
    const float u = next();
    // Negative and positive values, repeats, zeros of both signs and bright outliers.
    plane[i] = u < 0.05f   ? 0.8f
               : u < 0.1f  ? -0.0f
               : u < 0.15f ? 0.0f
                           : (next() - 0.5f) * 0.02f - 0.001f;
  }
  plane[5] = std::numeric_limits<float>::quiet_NaN();
  plane[6] = std::numeric_limits<float>::infinity();
  // Hostile tiles in the middle row: extremes whose deviations overflow to
  // infinity, two values only, a single finite sample, nothing finite.
  for (std::size_t y = 32; y < 64; ++y)
    for (std::size_t x = 0; x < 128; ++x) {
      const std::size_t k = y * 32 + x % 32;
      float& v = plane[y * w + x];
      switch (x / 32) {
        case 0:
          v = k % 3 == 0 ? -3e38f : k % 3 == 1 ? 3e38f : 1.0f;
          break;
        case 1:
          v = k % 2 ? 0.25f : 0.5f;
          break;
        case 2:
          v = (x == 70 && y == 40) ? 0.125f : std::numeric_limits<float>::quiet_NaN();
          break;
        default:
          v = std::numeric_limits<float>::quiet_NaN();
          break;
      }
    }
  const BackgroundGrid g = background_grid(plane, w, h, t);
  for (std::size_t i = 0; i < g.nx * g.ny; ++i) {
    const std::size_t tx = i % g.nx, ty = i / g.nx;
    std::vector<float> tile;
    for (std::size_t y = ty * t; y < std::min(h, (ty + 1) * t); ++y)
      for (std::size_t x = tx * t; x < std::min(w, (tx + 1) * t); ++x)
        if (std::isfinite(plane[y * w + x])) tile.push_back(plane[y * w + x]);
    const auto [level, noise] = tile.empty() ? std::pair{0.0f, 0.0f} : reference_tile_sky(tile);
    EXPECT_EQ(g.levels[i], level) << i;
    EXPECT_EQ(g.noises[i], noise) << i;
  }
}

// Tiles where more than half of the kept samples share one value, at the
// first estimate or only after a clip pass.
TEST(BackgroundGridSelection, TiedTilesMatchTheReference) {
  const std::size_t w = 160, h = 64, t = 32;
  std::vector<float> plane(w * h);
  std::uint32_t state = 777;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float u = next(), n = (next() - 0.5f) * 0.02f;
      float& v = plane[y * w + x];
      switch ((y / t) * 5 + x / t) {
        case 0:  // 60% zeros of both signs below noise
          v = u < 0.3f ? -0.0f : u < 0.6f ? 0.0f : std::fabs(n);
          break;
        case 1:  // 60% at a ceiling, the rest below it
          v = u < 0.6f ? 0.5f : 0.5f - std::fabs(n);
          break;
        case 2:  // steps either side of a tied value
          v = u < 0.55f ? 0.25f : u < 0.8f ? 0.25f + 1.0f / 256 : u < 0.95f ? 0.25f - 1.0f / 256 : 0.25f + 3.0f / 256;
          break;
        case 3:  // 80% tied: too few differ, the floor stays
          v = u < 0.8f ? 0.125f : 0.125f + std::fabs(n);
          break;
        case 4:  // 45% zeros, 20% small values, 35% far: tied only after the first clip
          v = u < 0.45f ? 0.0f : u < 0.65f ? std::fabs(n) * 0.1f : 10.0f + n;
          break;
        case 5:  // exactly a quarter differing
          v = (x + y) % 4 == 0 ? 0.75f + std::fabs(n) + 1e-3f : 0.75f;
          break;
        case 6:  // one sample short of a quarter
          v = ((x + y) % 4 == 0 && !(x == 32 && y == 32)) ? 0.75f + 1e-3f : 0.75f;
          break;
        default:  // plain noise, no ties
          v = n;
          break;
      }
    }
  const BackgroundGrid g = background_grid(plane, w, h, t);
  ASSERT_EQ(g.nx * g.ny, 10u);
  for (std::size_t i = 0; i < g.nx * g.ny; ++i) {
    const std::size_t tx = i % g.nx, ty = i / g.nx;
    std::vector<float> tile;
    for (std::size_t y = ty * t; y < (ty + 1) * t; ++y)
      for (std::size_t x = tx * t; x < (tx + 1) * t; ++x) tile.push_back(plane[y * w + x]);
    const auto [level, noise] = reference_tile_sky(tile);
    EXPECT_EQ(g.levels[i], level) << i;
    EXPECT_EQ(g.noises[i], noise) << i;
  }
  // The cases above take the paths they name.
  EXPECT_EQ(g.levels[0], 0.0f);
  EXPECT_GT(g.noises[0], 1e-3f);
  EXPECT_EQ(g.levels[1], 0.5f);
  EXPECT_GT(g.noises[1], 1e-3f);
  EXPECT_EQ(g.noises[2], 1.4826f * (0.25f + 1.0f / 256 - 0.25f));
  EXPECT_EQ(g.noises[3], 1e-7f);
  EXPECT_EQ(g.levels[4], 0.0f);
  EXPECT_GT(g.noises[4], 1e-5f);
  EXPECT_GT(g.noises[5], 1e-3f);
  EXPECT_EQ(g.noises[6], 1e-7f);
}

// The clip stops, keeping the previous estimate, when fewer than 8 samples
// would survive; and a second pass can still change the estimate.
TEST(BackgroundGridSelection, ClipPassesFollowTheirRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  test::Plane p(32, 16, nan);
  // Tile 0: nine samples; only five lie within 3 sigma of the median, so the
  // first estimate stands: level 0.004, noise 1.4826 x 0.004.
  const float nine[] = {0.0f, 0.001f, 0.002f, 0.003f, 0.004f, 0.1f, 0.2f, 0.3f, 0.4f};
  for (std::size_t i = 0; i < 9; ++i) p.at(i, 0) = nine[i];
  // Tile 1: a core, a shoulder the first clip keeps and the second removes,
  // and far outliers the first clip removes.
  std::vector<float> layered;
  for (std::size_t i = 0; i < 256; ++i) {
    const float v = i < 154 ? -0.01f + 0.02f * static_cast<float>(i) / 153.0f : i < 180 ? 0.03f : 0.5f;
    p.at(16 + i % 16, i / 16) = v;
    layered.push_back(v);
  }
  const BackgroundGrid g = background_grid(p.v, 32, 16, 16);
  ASSERT_EQ(g.nx * g.ny, 2u);
  EXPECT_EQ(g.levels[0], 0.004f);
  EXPECT_EQ(g.noises[0], 1.4826f * 0.004f);
  EXPECT_FLOAT_EQ(g.coverage[0], 8.0f / 256.0f);
  ASSERT_NE(reference_tile_sky(layered, 1), reference_tile_sky(layered, 2));
  const auto [level, noise] = reference_tile_sky(layered);
  EXPECT_EQ(g.levels[1], level);
  EXPECT_EQ(g.noises[1], noise);
  EXPECT_LT(noise, 0.01f);  // the core alone: 1.4826 x 0.005
}

TEST(BackgroundRowSampler, SameBitsAsPointSampling) {
  std::vector<float> plane(300 * 170);
  std::uint32_t state = 99;
  for (float& v : plane) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 16777216.0f;
  }
  for (std::size_t tile : {16u, 37u, 64u, 512u}) {
    const BackgroundGrid g = background_grid(plane, 300, 170, tile);
    const BackgroundRowSampler sampler(g, 300);
    std::vector<float> row(300);
    for (std::size_t y = 0; y < 170; y += 7) {
      sampler.row(g.noises, y, row);
      for (std::size_t x = 0; x < 300; ++x)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(row[x]),
                  std::bit_cast<std::uint32_t>(sample_background(g, g.noises, x + 0.5f, y + 0.5f)))
            << tile << " " << x << "," << y;
    }
  }
  const BackgroundGrid empty;
  const BackgroundRowSampler none(empty, 4);
  std::vector<float> row(4, 1.0f);
  none.row(empty.levels, 0, row);
  EXPECT_EQ(row, std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace nightloom::stars

// Star fields with known truth.
namespace nightloom::stars {
namespace {

namespace ts = testsupport;

constexpr ts::PsfOptions kPointGaussian{ts::PsfShape::gaussian, 4.765, ts::PsfSampling::point};

// A Gaussian of the given sigma and peak amplitude (point-sampled).
ts::Star gaussian(double x, double y, double sigma, double amplitude, double ellipticity = 0,
                  double angle = 0) {
  const double minor = sigma * (1 - ellipticity);
  return {x,
          y,
          2 * std::numbers::pi * sigma * minor * amplitude,
          ts::fwhm_from_sigma(sigma),
          ellipticity,
          angle};
}

ImageBuf field(std::size_t w, std::size_t h, std::span<const ts::Star> stars, double sky,
               double noise, std::uint64_t seed) {
  ImageBuf img = ts::render_star_field(w, h, stars, kPointGaussian).image;
  ts::add_sky(img, ts::Sky{sky});
  if (noise > 0) ts::add_gaussian_noise(img, noise, seed);
  return img;
}

StarList detect(const ImageBuf& img, const StarDetectOptions& o = standard_options()) {
  return detect_stars(img.plane(0), img.width, img.height, o);
}

TEST(DetectStarsField, GaussianStarWidthIsRestoredByTheThresholdCorrection) {
  const std::vector<ts::Star> star{gaussian(100.3, 80.6, 2.0, 0.5)};
  // Eccentricity is the square root of a small difference, so noise shows
  // in it first: 0.001 of noise (peak S/N 500) keeps it below 0.1.
  const StarList s = detect(field(200, 160, star, 0.1, 0.001, 1));
  ASSERT_EQ(s.stars.size(), 1u);
  const StarRecord& r = s.stars[0];
  EXPECT_NEAR(r.fwhm, 4.71f, 0.15f);
  EXPECT_LT(r.eccentricity, 0.1f);
  EXPECT_GT(r.axis_ratio, 0.99f);
  EXPECT_FALSE(r.saturated);
  EXPECT_NEAR(r.x, 100.3f, 0.05f);
  EXPECT_NEAR(r.y, 80.6f, 0.05f);
  EXPECT_NEAR(r.peak, 0.5f, 0.04f);
  EXPECT_TRUE(s.blobs.empty());
  // At 0.01 of noise the threshold cuts at a tenth of the peak, where the
  // uncorrected moments would give a width 12% too small.
  const StarList n = detect(field(200, 160, star, 0.1, 0.01, 2));
  ASSERT_EQ(n.stars.size(), 1u);
  EXPECT_NEAR(n.stars[0].fwhm, 4.71f, 0.15f);
}

TEST(DetectStarsField, SaturatedStarIsFlaggedAndLeftOutOfTheShapeStatistics) {
  const std::vector<ts::Star> stars{gaussian(60, 60, 1.8, 0.4),
                                    gaussian(140, 100, 3.0, 1.5, 0.5, 30)};
  ImageBuf img = field(200, 160, stars, 0.1, 0.005, 3);
  ts::clip_saturation(img, 0.99f);
  const StarList s = detect(img);
  ASSERT_EQ(s.stars.size(), 2u);
  const StarRecord& round = s.stars[0];
  const StarRecord& sat = s.stars[1];
  EXPECT_FALSE(round.saturated);
  EXPECT_TRUE(sat.saturated);
  EXPECT_GT(sat.eccentricity, 0.5f);
  EXPECT_EQ(s.elongation_coherence, 0.0f);  // the only elongated star is saturated
  EXPECT_EQ(s.eccentricity_centre, round.eccentricity);
  EXPECT_EQ(s.eccentricity_edge, round.eccentricity);
  // All of the saturated component's pixels count, not only the clipped ones.
  EXPECT_FLOAT_EQ(s.saturated_fraction, static_cast<float>(sat.pixels) / (200.0f * 160.0f));
}

TEST(DetectStarsField, ElongationCoherenceFollowsTheDirections) {
  std::vector<ts::Star> same, crossed;
  for (int i = 0; i < 8; ++i) {
    const double x = 40 + 60 * (i % 4), y = 50 + 80 * (i / 4);
    same.push_back(gaussian(x, y, 2.0, 0.4, 0.4, 30));
    crossed.push_back(gaussian(x, y, 2.0, 0.4, 0.4, i % 2 ? 0 : 90));
  }
  const StarList a = detect(field(260, 200, same, 0.1, 0.002, 4));
  const StarList b = detect(field(260, 200, crossed, 0.1, 0.002, 4));
  ASSERT_EQ(a.stars.size(), 8u);
  ASSERT_EQ(b.stars.size(), 8u);
  EXPECT_GT(a.elongation_coherence, 0.98f);
  EXPECT_LT(b.elongation_coherence, 0.05f);
}

TEST(DetectStarsField, EccentricityAtTheCentreAndTheEdge) {
  const std::size_t w = 600, h = 400;
  std::vector<ts::Star> stars;
  for (int i = 0; i < 6; ++i) {
    const double a = i * std::numbers::pi / 3;
    stars.push_back(gaussian(300 + 40 * std::cos(a), 200 + 40 * std::sin(a), 2.0, 0.4));  // r < 1/3
    stars.push_back(gaussian(300 + 290 * std::cos(a), 200 + 190 * std::sin(a), 2.0, 0.4, 0.4,
                             60 * i));  // r > 2/3
  }
  const StarList s = detect(field(w, h, stars, 0.1, 0.002, 5));
  ASSERT_EQ(s.stars.size(), 12u);
  EXPECT_LT(s.eccentricity_centre, 0.15f);
  EXPECT_GT(s.eccentricity_edge, 0.6f);

  // Four round stars inside r < 1/3 are too few: the centre takes the median
  // of all 13 stars, which is elongated. The three at r = 0.42 are neither
  // inner nor outer; the six near the corners and sides are outer.
  std::vector<ts::Star> few;
  for (int i = 0; i < 4; ++i) {
    const double a = i * std::numbers::pi / 2;
    few.push_back(gaussian(300 + 40 * std::cos(a), 200 + 40 * std::sin(a), 2.0, 0.4));
  }
  for (int i = 0; i < 3; ++i) {
    const double a = i * 2 * std::numbers::pi / 3;
    few.push_back(gaussian(300 + 150 * std::cos(a), 200 + 150 * std::sin(a), 2.0, 0.4, 0.4, 20));
  }
  for (const auto& [x, y] : {std::pair{30, 30}, {570, 30}, {30, 370}, {570, 370}, {20, 200}, {580, 200}})
    few.push_back(gaussian(x, y, 2.0, 0.4, 0.4, 20));
  const StarList f = detect(field(w, h, few, 0.1, 0.002, 6));
  ASSERT_EQ(f.stars.size(), 13u);
  EXPECT_GT(f.eccentricity_centre, 0.6f);
  EXPECT_GT(f.eccentricity_edge, 0.6f);
}

TEST(DetectStarsField, MaxStarsKeepsTheBrightestByFlux) {
  const ts::RandomStarOptions o{.count = 5000,
                                .width = 2400,
                                .height = 1800,
                                .margin_px = 12,
                                .flux_min = 20,
                                .flux_max = 400,
                                .fwhm_px = 3.5,
                                .min_separation_px = 18};
  ts::StarField f = ts::random_star_field(o, kPointGaussian, 6);
  ASSERT_EQ(f.stars.size(), 5000u);
  ts::add_sky(f.image, ts::Sky{0.1});
  ts::add_gaussian_noise(f.image, 0.002, 6);

  StarDetectOptions opt = standard_options();
  opt.max_stars = 6000;
  const StarList all = detect(f.image, opt);
  ASSERT_EQ(all.stars.size(), 5000u);
  // Discovery order: each component starts on a row at or below the previous one's.
  for (std::size_t i = 1; i < all.stars.size(); ++i)
    ASSERT_LT(all.stars[i - 1].y, all.stars[i].y + 8) << i;

  opt.max_stars = 1500;
  const StarList cut = detect(f.image, opt);
  ASSERT_EQ(cut.stars.size(), 1500u);
  for (std::size_t i = 1; i < cut.stars.size(); ++i)
    ASSERT_GE(cut.stars[i - 1].flux, cut.stars[i].flux);
  std::vector<float> fluxes;
  for (const auto& s : all.stars) fluxes.push_back(s.flux);
  std::sort(fluxes.begin(), fluxes.end(), std::greater<>());
  for (std::size_t i = 0; i < 1500; ++i) ASSERT_EQ(cut.stars[i].flux, fluxes[i]) << i;
  // The truth agrees: the kept stars are (nearly all) the 1500 brightest drawn.
  std::size_t found = 0;
  for (std::size_t i = 0; i < 1500; ++i)
    for (const auto& s : cut.stars)
      if (std::hypot(s.x - f.stars[i].x, s.y - f.stars[i].y) < 0.5) {
        ++found;
        break;
      }
  EXPECT_GT(found, 1480u);
}

TEST(DetectStarsField, TrailOnANoisySkyIsOneBlob) {
  ImageBuf img = field(1000, 1000, {}, 0.1, 0.005, 7);
  ts::add_trail(img, ts::Trail{300, 400, 500, 400, 3, 0.3});
  const StarList s = detect(img);
  ASSERT_EQ(s.blobs.size(), 1u);
  EXPECT_NEAR(s.blobs[0].x, 400, 0.5);
  EXPECT_NEAR(s.blobs[0].y, 400, 0.1);
  EXPECT_NEAR(s.blobs[0].length, 4 * 200 / std::sqrt(12.0), 3);
  EXPECT_GT(s.blobs[0].elongation, 4.5f);
  EXPECT_TRUE(s.stars.empty());
}

// A trail candidate records the line it lies along: the direction of its
// major axis, from +x toward +y, whichever end the trail was drawn from.
TEST(DetectStarsField, TrailCandidateKnowsItsDirection) {
  struct Case {
    double x0, y0, x1, y1, degrees;
  };
  const Case cases[] = {
      {300, 400, 500, 400, 0.0},  // level
      {300, 300, 300 + 200 * std::cos(std::numbers::pi / 6),
       300 + 200 * std::sin(std::numbers::pi / 6),
       30.0},                                   // down to the right (rows grow downwards)
      {700, 300, 700 - 150, 300 + 150, -45.0},  // down to the left
      {400, 200, 400, 450, 90.0},               // upright
  };
  for (const Case& c : cases) {
    ImageBuf img = field(1000, 1000, {}, 0.1, 0.005, 11);
    ts::add_trail(img, ts::Trail{c.x0, c.y0, c.x1, c.y1, 3, 0.3});
    const StarList s = detect(img);
    ASSERT_EQ(s.blobs.size(), 1u) << c.degrees;
    const double degrees = s.blobs[0].angle * 180.0 / std::numbers::pi;
    // A line has no arrow: 90 and -90 degrees are the same direction.
    const double off = std::fabs(std::remainder(degrees - c.degrees, 180.0));
    EXPECT_LT(off, 0.5) << c.degrees << " measured " << degrees;
  }
}

// Stars found in a field warped by a known similarity sit where the
// transform puts the drawn stars.
TEST(DetectStarsField, StarsOfAWarpedFieldSitAtTheTransformedPositions) {
  const ts::RandomStarOptions o{.count = 150,
                                .width = 800,
                                .height = 600,
                                .margin_px = 60,
                                .flux_min = 40,
                                .flux_max = 200,
                                .fwhm_px = 4.0,
                                .min_separation_px = 25};
  ts::StarField f = ts::random_star_field(o, kPointGaussian, 8);
  ts::add_sky(f.image, ts::Sky{0.1});
  const double a = 3.0 * std::numbers::pi / 180, k = 1.02;
  const AffineTransform t{static_cast<float>(k * std::cos(a)),
                          static_cast<float>(-k * std::sin(a)),
                          static_cast<float>(k * std::sin(a)),
                          static_cast<float>(k * std::cos(a)),
                          -6.37f,
                          14.21f};
  const ImageBuf warped = reg::warp_affine(f.image, t, 800, 600);
  StarDetectOptions opt = standard_options();
  const StarList s = detect(warped, opt);
  double worst = 0;
  std::size_t matched = 0;
  for (const ts::Star& truth : f.stars) {
    const Point2f p = t.apply(static_cast<float>(truth.x), static_cast<float>(truth.y));
    if (p.x < 20 || p.y < 20 || p.x > 780 || p.y > 580) continue;
    const StarRecord* best = nullptr;
    for (const auto& r : s.stars)
      if (!best || std::hypot(r.x - p.x, r.y - p.y) < std::hypot(best->x - p.x, best->y - p.y))
        best = &r;
    ASSERT_NE(best, nullptr);
    worst = std::max(worst, std::hypot(double(best->x) - p.x, double(best->y) - p.y));
    ++matched;
  }
  EXPECT_GT(matched, 100u);
  EXPECT_LT(worst, 0.03);
}

TEST(DetectStarsField, SameResultForOneAndManyThreads) {
  const ts::RandomStarOptions o{
      .count = 800, .width = 700, .height = 500, .flux_min = 5, .flux_max = 500};
  ts::StarField f = ts::random_star_field(o, {}, 9);
  ts::add_sky(f.image, ts::Sky{0.2, 1e-4, -5e-5});
  ts::add_gaussian_noise(f.image, 0.004, 9);
  ts::clip_saturation(f.image, 0.99f);
  for (bool smooth : {false, true}) {
    StarDetectOptions opt = standard_options();
    opt.pre_smooth = smooth;
    opt.max_stars = 300;
    const StarList one = with_threads(1, [&] { return detect(f.image, opt); });
    const StarList many = with_threads(8, [&] { return detect(f.image, opt); });
    ASSERT_EQ(one.stars.size(), many.stars.size());
    ASSERT_GT(one.stars.size(), 100u);
    for (std::size_t i = 0; i < one.stars.size(); ++i) {
      const StarRecord &p = one.stars[i], &q = many.stars[i];
      EXPECT_TRUE(p.pixels == q.pixels && p.x == q.x && p.y == q.y && p.flux == q.flux &&
                  p.peak == q.peak && p.fwhm == q.fwhm && p.eccentricity == q.eccentricity &&
                  p.axis_ratio == q.axis_ratio && p.saturated == q.saturated)
          << i;
    }
    EXPECT_EQ(one.background.levels, many.background.levels);
    EXPECT_EQ(one.background.noises, many.background.noises);
    EXPECT_EQ(one.saturated_fraction, many.saturated_fraction);
    EXPECT_EQ(one.extended_fraction, many.extended_fraction);
    EXPECT_EQ(one.elongation_coherence, many.elongation_coherence);
    EXPECT_EQ(one.eccentricity_centre, many.eccentricity_centre);
    EXPECT_EQ(one.eccentricity_edge, many.eccentricity_edge);
  }
}

}  // namespace
}  // namespace nightloom::stars
