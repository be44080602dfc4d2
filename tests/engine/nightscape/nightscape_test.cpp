#include "engine/nightscape/nightscape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/synth.hpp"
#include "util/numeric.hpp"

namespace nightloom::nightscape {
namespace {

namespace ts = testsupport;

// About 25 stars (`per_tile`) per 64 x 64 tile over the rows [0, star_rows)
// of a w x h picture, on a sky of `sky` with noise 0.002; rows below take
// `ground`. Columns [strip_x0, strip_x1) of the sky are raised to
// `strip_level`.
struct Scene {
  std::size_t w = 1280, h = 960;
  std::size_t star_rows = 640;
  std::size_t per_tile = 25;
  float sky = 0.1f, ground = 0.03f;
  std::size_t strip_x0 = 0, strip_x1 = 0;
  float strip_level = 0.2f;
  std::uint64_t seed = 1;
};

ImageBuf render(const Scene& s) {
  const std::size_t count = s.per_tile * s.w * s.star_rows / (64 * 64);
  const ts::RandomStarOptions o{.count = count,
                                .width = s.w,
                                .height = s.star_rows,
                                .margin_px = 2,
                                .flux_min = 0.4,
                                .flux_max = 6,
                                .fwhm_px = 3,
                                .min_separation_px = 5};
  ts::StarField f = ts::render_star_field(s.w, s.h, ts::random_stars(o, s.seed));
  for (std::size_t y = 0; y < s.h; ++y)
    for (std::size_t x = 0; x < s.w; ++x) {
      float base = y < s.star_rows ? s.sky : s.ground;
      if (y < s.star_rows && x >= s.strip_x0 && x < s.strip_x1) base = s.strip_level;
      f.image.at(0, x, y) += base;
    }
  ts::add_gaussian_noise(f.image, 0.002, s.seed + 10);
  return std::move(f.image);
}

float mean_of_rows(const SkyWeightMap& m, std::size_t y0, std::size_t y1) {
  double sum = 0;
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = 0; x < m.width; ++x) sum += m.weights[y * m.width + x];
  return static_cast<float>(sum / static_cast<double>((y1 - y0) * m.width));
}

TEST(Nightscape, StarlessBottomThirdIsGround) {
  const ImageBuf img = render(Scene{});
  const SkyWeightMap map = sky_weight_map(img);
  ASSERT_EQ(map.width, 1280u);
  ASSERT_EQ(map.height, 960u);
  ASSERT_EQ(map.weights.size(), 1280u * 960u);
  // Tile rows 11..14 and their neighbours are all ground: below the centre
  // of tile row 11 every weight is exactly 0.
  float ground_max = 0;
  for (std::size_t i = 736 * 1280; i < map.weights.size(); ++i)
    ground_max = std::max(ground_max, map.weights[i]);
  EXPECT_EQ(ground_max, 0.0f);
  EXPECT_GT(mean_of_rows(map, 0, 544), 0.97f);
  EXPECT_GT(map.mean, 0.55f);
  EXPECT_LT(map.mean, 0.75f);

  const GroundSplit g = find_ground(img);
  EXPECT_TRUE(g.measured);
  EXPECT_NEAR(g.ground_share, 1.0f / 3.0f, 0.02f);
  EXPECT_EQ(g.sky_fraction, map.mean);
  EXPECT_LT(g.ground_level, 0.2f);  // the ground is darker than the sky
  EXPECT_GE(g.ground_level, 0.0f);
  EXPECT_EQ(g.corner_intrusion, 0.0f);
}

// A lit foreground one tile deep along the bottom (snow, a town's lights on
// the horizon) is ground, not chance gaps between stars: the star alignment
// must leave it alone.
TEST(Nightscape, AThinLitForegroundIsGround) {
  for (const float level : {0.02f, 0.35f, 0.6f}) {
    Scene s;
    s.star_rows = s.h - 64;
    s.ground = level;
    const ImageBuf img = render(s);
    const GroundSplit g = find_ground(img);
    ASSERT_TRUE(g.measured) << level;
    EXPECT_NEAR(g.ground_share, 1.0f / 15.0f, 0.02f) << level;
    // The foot's weights: a third of sky from the row above at most, as a
    // dark landscape of one tile gets.
    const SkyWeightMap map = sky_weight_map(img);
    EXPECT_LE(mean_of_rows(map, s.h - 32, s.h), 0.5f) << level;
    EXPECT_GT(mean_of_rows(map, 0, s.h - 160), 0.97f) << level;
  }
}

TEST(Nightscape, BrightBandOfTheMilkyWay) {
  Scene s;
  s.strip_x0 = 512;
  s.strip_x1 = 768;  // tile columns 8..11, tile rows 0..9
  const GroundSplit g = find_ground(render(s));
  ASSERT_TRUE(g.measured);
  EXPECT_NEAR(g.sky_spread, 1.0f, 0.1f);
  // Points i in 8..11 and j in 0..9: sqrt(8.25 / 1.25) and 10 of 15 tile rows.
  EXPECT_NEAR(g.band_elongation, std::sqrt(8.25f / 1.25f), 0.05f);
  EXPECT_NEAR(g.band_length, 10.0f / 15.0f, 1e-6f);
  EXPECT_NEAR(g.ground_share, 1.0f / 3.0f, 0.02f);
}

TEST(Nightscape, SameResultsForAnyThreadCount) {
  Scene s;
  s.w = 1300;  // a strip right of the last whole tile
  const ImageBuf img = render(s);
  const auto one = with_threads(1, [&] { return sky_weight_map(img); });
  const auto many = with_threads(8, [&] { return sky_weight_map(img); });
  EXPECT_TRUE(test::same_bits(one.weights, many.weights));
  EXPECT_EQ(one.mean, many.mean);
  // Right of the last tile centre (x = 1248) every pixel repeats its value.
  for (std::size_t y = 0; y < s.h; y += 37)
    for (std::size_t x = 1249; x < s.w; ++x)
      ASSERT_EQ(one.weights[y * s.w + x], one.weights[y * s.w + 1248]) << x << "," << y;

  const GroundSplit a = with_threads(1, [&] { return find_ground(img); });
  const GroundSplit b = with_threads(8, [&] { return find_ground(img); });
  EXPECT_EQ(a.ground_share, b.ground_share);
  EXPECT_EQ(a.sky_fraction, b.sky_fraction);
  EXPECT_EQ(a.ground_level, b.ground_level);
  EXPECT_EQ(a.sky_spread, b.sky_spread);
  EXPECT_EQ(a.circle_misfit, b.circle_misfit);
}

TEST(Nightscape, FramesUnder192PixelsAreNotMeasured) {
  for (const ImageBuf& img : {ImageBuf(191, 4000, 1), ImageBuf(4000, 191, 3)}) {
    const SkyWeightMap map = sky_weight_map(img);
    EXPECT_EQ(map.mean, 1.0f);
    EXPECT_EQ(map.weights.size(), img.plane_size());
    EXPECT_TRUE(
        std::all_of(map.weights.begin(), map.weights.end(), [](float v) { return v == 1.0f; }));
    const GroundSplit g = find_ground(img);
    EXPECT_FALSE(g.measured);
    EXPECT_EQ(g.sky_fraction, 1.0f);
    EXPECT_EQ(g.ground_share, 0.0f);
    EXPECT_EQ(g.ground_level, 1.0f);
    EXPECT_EQ(g.circle_misfit, std::numeric_limits<float>::infinity());
    EXPECT_EQ(g.dark_corners, 0u);
    EXPECT_EQ(g.corner_intrusion, 0.0f);
    EXPECT_EQ(g.band_elongation, 0.0f);
    EXPECT_EQ(g.band_length, 0.0f);
    EXPECT_EQ(g.sky_spread, 0.0f);
  }
}

// A round fisheye image (radius 440 px) on a black 960 x 960 frame.
ImageBuf fisheye(bool with_stars) {
  const std::size_t n = 960;
  const double c = 479.5, r = 440;
  ImageBuf img(n, n, 1);
  if (with_stars) {
    const ts::RandomStarOptions o{.count = 4000,
                                  .width = n,
                                  .height = n,
                                  .margin_px = 2,
                                  .flux_min = 0.4,
                                  .flux_max = 6,
                                  .fwhm_px = 3,
                                  .min_separation_px = 5};
    img = ts::render_star_field(n, n, ts::random_stars(o, 5)).image;
    ts::add_gaussian_noise(img, 0.002, 6);
  }
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) {
      const bool inside = std::hypot(static_cast<double>(x) - c, static_cast<double>(y) - c) <= r;
      img.at(0, x, y) = inside ? img.at(0, x, y) + 0.1f : 0.0f;
    }
  return img;
}

TEST(Nightscape, FisheyeCircleOnBlack) {
  const GroundSplit g = find_ground(fisheye(true));
  EXPECT_EQ(g.dark_corners, 4u);
  EXPECT_LT(g.circle_misfit, 0.03f);
  EXPECT_GT(g.corner_intrusion, 0.01f);
  EXPECT_LT(g.corner_intrusion, 0.5f);
}

TEST(Nightscape, WithoutStarsOnlyTheDarkBorderIsMeasured) {
  const GroundSplit g = find_ground(fisheye(false));
  EXPECT_FALSE(g.measured);
  EXPECT_EQ(g.dark_corners, 4u);
  EXPECT_LT(g.circle_misfit, 0.03f);
  EXPECT_GT(g.corner_intrusion, 0.01f);
  EXPECT_EQ(g.sky_fraction, 1.0f);
  EXPECT_EQ(g.ground_share, 0.0f);
  EXPECT_EQ(g.ground_level, 1.0f);
  const SkyWeightMap map = sky_weight_map(fisheye(false));
  EXPECT_EQ(map.mean, 1.0f);
}

TEST(Nightscape, StarsEverywhereMeansNoGround) {
  Scene s;
  s.w = 640;
  s.h = 640;
  s.star_rows = 640;
  const ImageBuf img = render(s);
  const SkyWeightMap map = sky_weight_map(img);
  EXPECT_EQ(map.mean, 1.0f);
  const GroundSplit g = find_ground(img);
  EXPECT_TRUE(g.measured);
  EXPECT_EQ(g.sky_fraction, 1.0f);
  EXPECT_EQ(g.ground_share, 0.0f);
  EXPECT_EQ(g.ground_level, 1.0f);
}

// A starless cloud in the middle that does not touch the edge is not ground.
TEST(Nightscape, StarlessRegionAwayFromTheEdgeIsNotGround) {
  Scene s;
  s.star_rows = 960;
  ImageBuf img = render(s);
  // Tiles 8..11 across and 6..8 down: a flat patch with the sky's noise.
  ImageBuf flat(1280, 960, 1);
  for (float& v : flat.data) v = 0.1f;
  ts::add_gaussian_noise(flat, 0.002, 99);
  for (std::size_t y = 384; y < 576; ++y)
    for (std::size_t x = 512; x < 768; ++x) img.at(0, x, y) = flat.at(0, x, y);
  const GroundSplit g = find_ground(img);
  EXPECT_TRUE(g.measured);
  EXPECT_EQ(g.ground_share, 0.0f);
  const SkyWeightMap map = sky_weight_map(img);
  EXPECT_LT(map.weights[480 * 1280 + 640], 0.5f);  // the cloud itself weighs little
  EXPECT_EQ(map.weights[100 * 1280 + 100], 1.0f);
}

// A deep-sky light as the benchmark sessions make it: random stars (flux
// 0.03 or 0.3 to 12, FWHM 3.2 px) on a sky of 0.08 with a linear gradient,
// all through the vignetting, then noise, an offset of 0.024 (dark current
// and bias) and hot pixels of 0.6, none of it calibrated away. There is no
// ground.
struct DeepSkyLight {
  const char* name;
  std::size_t w, h;
  std::size_t stars;
  double flux_min;
  double vignetting;
  double gradient_x, gradient_y;
  double noise;
  std::size_t hot_pixels;
  std::uint64_t seed;
};

ImageBuf render(const DeepSkyLight& c) {
  const ts::RandomStarOptions o{.count = c.stars,
                                .width = c.w,
                                .height = c.h,
                                .margin_px = 10,
                                .flux_min = c.flux_min,
                                .flux_max = 12,
                                .fwhm_px = 3.2,
                                .min_separation_px = 8};
  ts::StarField f = ts::render_star_field(c.w, c.h, ts::random_stars(o, c.seed));
  ts::add_sky(f.image, {0.08, c.gradient_x, c.gradient_y, 0});
  ts::apply_vignetting(f.image, c.vignetting);
  ts::add_gaussian_noise(f.image, c.noise, c.seed + 100);
  for (float& v : f.image.data) v += 0.024f;
  (void)ts::add_defects(f.image, {.hot_count = c.hot_pixels, .hot_value = 0.6f}, c.seed + 200);
  return std::move(f.image);
}

// With one star or less to a 64 px tile, many sky tiles hold no star by
// chance, and their gaps join up from the frame's edge into a net that
// reaches well over 15 % of the tiles. Between starry tiles, at the sky's
// own level, they are not ground, whatever the vignetting or gradient.
TEST(Nightscape, SparseStarFieldsHaveNoGround) {
  const DeepSkyLight cases[] = {
      // The benchmark's engine-speed light: 700 stars, many too faint to
      // count, and the noise of its sensor over the sky.
      {"3000 x 2000, gradient and vignetting", 3000, 2000, 700, 0.03, 0.15, 2e-6, -1e-6, 0.0022,
       300, 11},
      {"1600 x 1200, vignetting", 1600, 1200, 250, 0.3, 0.15, 0, 0, 0.004, 40, 3},
      {"1600 x 1200, gradient", 1600, 1200, 250, 0.3, 0, 1.5e-5, 0, 0.004, 40, 4},
      {"1200 x 800, gradient and vignetting", 1200, 800, 150, 0.3, 0.15, 0, 2e-5, 0.004, 0, 5},
      {"800 x 600, strong vignetting", 800, 600, 80, 0.3, 0.4, 0, 0, 0.004, 0, 6},
  };
  for (const DeepSkyLight& c : cases) {
    const GroundSplit g = find_ground(render(c));
    EXPECT_TRUE(g.measured) << c.name;
    EXPECT_EQ(g.ground_share, 0.0f) << c.name;
    EXPECT_EQ(g.ground_level, 1.0f) << c.name;
  }
}

// Real ground keeps its share and level: a solid ground at any brightness,
// under a dense or a sparse sky, and a dark one even when it is only one
// tile deep.
TEST(Nightscape, SolidOrDarkGroundStaysGround) {
  struct Case {
    const char* name;
    Scene scene;
    float share, tolerance;
    float level_min, level_max;
  };
  Scene lit;
  lit.ground = 0.1f;  // as bright as the sky
  Scene bright;
  bright.ground = 0.2f;
  Scene sparse;  // two stars to a tile over the lowest 40 %
  sparse.per_tile = 2;
  sparse.star_rows = 576;
  Scene thin;  // one tile row of dark ground under the sky
  thin.h = 384;
  thin.star_rows = 320;
  const Case cases[] = {
      {"lowest third lit like the sky", lit, 1.0f / 3.0f, 1e-6f, 0.3f, 4.0f},
      {"lowest third brighter than the sky", bright, 1.0f / 3.0f, 1e-6f, 4.0f, 4.0f},
      // The flood also takes the few chance gaps of the sky next to it.
      {"dark lowest 40 % under a sparse sky", sparse, 0.4f, 0.03f, 0.0f, 0.3f},
      {"one dark tile row", thin, 1.0f / 6.0f, 1e-6f, 0.0f, 0.3f},
  };
  for (const Case& c : cases) {
    const GroundSplit g = find_ground(render(c.scene));
    EXPECT_TRUE(g.measured) << c.name;
    EXPECT_NEAR(g.ground_share, c.share, c.tolerance) << c.name;
    EXPECT_GE(g.ground_level, c.level_min) << c.name;
    EXPECT_LE(g.ground_level, c.level_max) << c.name;
  }
}

// A landscape under a sparse sky, one or two stars to a tile: the sky's
// chance gaps at the sky's own level weigh as sky, so the unaligned ground
// stack is not blended in among the stars; the dark ground stays ground.
TEST(Nightscape, GapsOfASparseSkyWeighAsSky) {
  for (const std::size_t per_tile : {1u, 2u}) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      Scene s;
      s.per_tile = per_tile;
      s.seed = seed;
      const ImageBuf img = render(s);
      const SkyWeightMap map = sky_weight_map(img);
      ASSERT_EQ(map.weights.size(), img.plane_size());
      // Sky down to one tile above the horizon (row 640): no pixel falls to
      // the ground side of the join.
      float sky_min = 1.0f;
      for (std::size_t i = 0; i < 576 * s.w; ++i) sky_min = std::min(sky_min, map.weights[i]);
      EXPECT_GT(sky_min, 0.5f) << per_tile << " stars a tile, seed " << seed;
      EXPECT_GT(mean_of_rows(map, 0, 544), 0.97f) << per_tile << " stars a tile, seed " << seed;
      // The ground below its first tile row is still all ground.
      float ground_max = 0.0f;
      for (std::size_t i = 736 * s.w; i < map.weights.size(); ++i) ground_max = std::max(ground_max, map.weights[i]);
      EXPECT_EQ(ground_max, 0.0f) << per_tile << " stars a tile, seed " << seed;
    }
  }
}

}  // namespace
}  // namespace nightloom::nightscape

namespace nightloom::nightscape {
namespace {

// The star count of one tile by the plain definition: median and MAD sigma
// from fully sorted copies of the tile (IEEE-754 total order).
std::uint32_t sorted_tile_count(const std::vector<float>& lum, std::size_t w, std::size_t x0,
                                std::size_t y0, float* threshold = nullptr) {
  std::vector<float> v;
  for (std::size_t y = y0; y < y0 + tile_px; ++y)
    for (std::size_t x = x0; x < x0 + tile_px; ++x) v.push_back(lum[y * w + x]);
  std::sort(v.begin(), v.end(), num::TotalOrderLess{});
  const float m = v[v.size() / 2];
  for (float& d : v) d = std::fabs(d - m);
  std::sort(v.begin(), v.end(), num::TotalOrderLess{});
  const float t = m + 5.0f * num::fmax_nan(1.4826f * v[v.size() / 2], 1e-7f);
  if (threshold) *threshold = t;
  std::uint32_t count = 0;
  for (std::size_t y = y0 + 1; y + 1 < y0 + tile_px; ++y)
    for (std::size_t x = x0 + 1; x + 1 < x0 + tile_px; ++x) {
      const float c = lum[y * w + x];
      if (c > t && !(c < lum[y * w + x - 1]) && !(c < lum[y * w + x + 1]) &&
          !(c < lum[(y - 1) * w + x]) && !(c < lum[(y + 1) * w + x]))
        ++count;
    }
  return count;
}

// Tiles of every kind of level set: smooth noise, a few levels with many
// ties, signed zeros, NaN of both signs, infinities, one constant tile and
// levels far apart; in each, peaks stand just above and exactly at the
// tile's threshold, so that a median or spread one rank off moves the count.
TEST(Nightscape, TileStarCountsMatchFullySortedTiles) {
  const std::size_t tw = 6, th = 4, w = tw * tile_px + 5, h = th * tile_px + 3;
  std::vector<float> lum(w * h);
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) / static_cast<float>(1ull << 24);
  };
  for (std::size_t t = 0; t < tw * th; ++t) {
    const std::size_t x0 = (t % tw) * tile_px, y0 = (t / tw) * tile_px;
    for (std::size_t y = y0; y < y0 + tile_px; ++y)
      for (std::size_t x = x0; x < x0 + tile_px; ++x) {
        const float u = next();
        float v = 0.0f;
        switch (t % 8) {
          case 0: v = 0.1f + 0.01f * u; break;
          case 1: v = 0.25f * std::floor(4.0f * u); break;
          case 2: v = u < 0.5f ? -0.0f : (u < 0.9f ? 0.0f : u); break;
          case 3: v = u < 0.1f ? std::numeric_limits<float>::quiet_NaN() : (u < 0.2f ? -std::numeric_limits<float>::quiet_NaN() : u); break;
          case 4: v = u < 0.05f ? std::numeric_limits<float>::infinity() : (u < 0.1f ? -std::numeric_limits<float>::infinity() : 0.5f * u); break;
          case 5: v = 0.3f; break;
          case 6: v = u < 0.5f ? -1e30f * u : 1e-30f * u; break;
          default: v = u < 0.6f ? std::numeric_limits<float>::quiet_NaN() : u; break;
        }
        lum[y * w + x] = v;
      }
    for (int round = 0; round < 3; ++round) {
      float t_ref = 0.0f;
      (void)sorted_tile_count(lum, w, x0, y0, &t_ref);
      if (!std::isfinite(t_ref)) break;
      for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t x = x0 + 4 + 9 * k, y = y0 + 5 + 8 * k;
        lum[y * w + x] = k % 2 ? t_ref : std::nextafter(t_ref, std::numeric_limits<float>::infinity());
      }
    }
  }
  for (const int threads : {1, 8}) {
    const std::vector<std::uint32_t> counts = with_threads(threads, [&] { return tile_star_counts(lum, w, h); });
    ASSERT_EQ(counts.size(), tw * th);
    for (std::size_t t = 0; t < counts.size(); ++t)
      EXPECT_EQ(counts[t], sorted_tile_count(lum, w, (t % tw) * tile_px, (t / tw) * tile_px))
          << "tile " << t << " at " << threads << " threads";
  }
}

}  // namespace
}  // namespace nightloom::nightscape
