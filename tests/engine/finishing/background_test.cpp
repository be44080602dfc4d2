#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/background.hpp"
#include "engine/stars/star_background.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(BackgroundGrid, ConstantPlaneGivesItsLevelAndTinyNoise) {
  std::vector<float> plane(100 * 70, 0.25f);
  const auto g = stars::background_grid(plane, 100, 70, 32);
  EXPECT_EQ(g.nx, 4u);  // ceil(100/32)
  EXPECT_EQ(g.ny, 3u);
  EXPECT_EQ(g.tile, 32u);
  ASSERT_EQ(g.levels.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(g.levels[i], 0.25f);
    EXPECT_EQ(g.noises[i], 1e-7f);
    EXPECT_EQ(g.coverage[i], 1.0f);
  }
}

TEST(BackgroundGrid, TileSideIsClampedAndNarrowPlanesGetOneColumn) {
  std::vector<float> plane(10 * 40, 1.0f);
  const auto g = stars::background_grid(plane, 10, 40, 4);
  EXPECT_EQ(g.tile, 16u);
  EXPECT_EQ(g.nx, 1u);
  EXPECT_EQ(g.ny, 3u);
  const auto big = stars::background_grid(plane, 10, 40, 100000);
  EXPECT_EQ(big.tile, 512u);
  EXPECT_EQ(big.nx * big.ny, 1u);
  const auto empty = stars::background_grid({}, 0, 0, 64);
  EXPECT_EQ(empty.nx, 1u);
  EXPECT_EQ(empty.levels.size(), 1u);
  EXPECT_EQ(empty.levels[0], 0.0f);
  EXPECT_EQ(empty.noises[0], 0.0f);
}

TEST(BackgroundGrid, NoiseAndLevelAreRobustToStarsAndGaps) {
  // Gaussian sky of 0.1 +- 0.01 with 5% bright outliers, NaN and zero gaps.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.1f, 0.01f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const std::size_t w = 256, h = 128;
  std::vector<float> plane(w * h);
  for (auto& v : plane) {
    const float r = u(rng);
    v = r < 0.05f ? 0.9f : noise(rng);
  }
  for (std::size_t x = 0; x < 64; ++x) plane[x] = nan;            // first row of tile 0 and 1
  for (std::size_t i = 0; i < 64; ++i) plane[64 * w + 200 + i % 56] = 0.0f;
  const auto g = stars::background_grid(plane, w, h, 64);
  ASSERT_EQ(g.levels.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(g.levels[i], 0.1f, 0.002f) << i;
    EXPECT_NEAR(g.noises[i], 0.01f, 0.0015f) << i;
  }
  EXPECT_FLOAT_EQ(g.coverage[0], (64.0f * 64 - 64) / (64.0f * 64));
  EXPECT_LT(g.coverage[7], 1.0f);
}

TEST(BackgroundGrid, BitIdenticalForAnyThreadCount) {
  std::vector<float> plane(1000 * 600);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = std::fmod(i * 0.618034f, 1.0f);
  stars::BackgroundGrid one, many;
  {
    par::ThreadLimit limit(1);
    one = stars::background_grid(plane, 1000, 600, 48);
  }
  {
    par::ThreadLimit limit(8);
    many = stars::background_grid(plane, 1000, 600, 48);
  }
  EXPECT_EQ(one.levels, many.levels);
  EXPECT_EQ(one.noises, many.noises);
}

TEST(BackgroundGrid, SamplingBlendsTileCentresBilinearly) {
  stars::BackgroundGrid g;
  g.width = 64;
  g.height = 64;
  g.tile = 32;
  g.nx = 2;
  g.ny = 2;
  g.levels = {0.0f, 1.0f, 2.0f, 3.0f};
  g.noises = {5, 5, 5, 5};
  g.coverage = {1, 1, 1, 1};
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, 16.0f, 16.0f), 0.0f);
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, 48.0f, 48.0f), 3.0f);
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, 32.0f, 32.0f), 1.5f);
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, -100.0f, 48.0f), 2.0f);
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.noises, 20.0f, 40.0f), 5.0f);
  stars::BackgroundGrid empty;
  EXPECT_EQ(stars::sample_background(empty, empty.levels, 1.0f, 1.0f), 0.0f);
}

TEST(SkySamples, CoverageRuleNeedsFourAndAnEighth) {
  std::vector<float> levels(100), coverage(100, 0.0f);
  for (std::size_t i = 0; i < 100; ++i) levels[i] = static_cast<float>(i);
  for (std::size_t i = 0; i < 12; ++i) coverage[i * 3] = 0.5f;
  EXPECT_EQ(background::sky_samples(coverage, levels).size(), 100u) << "12*8 < 100";
  coverage[99] = 0.7f;
  const auto kept = background::sky_samples(coverage, levels);
  ASSERT_EQ(kept.size(), 13u);
  EXPECT_EQ(kept.front(), 0.0f);
  EXPECT_EQ(kept.back(), 99.0f);
  EXPECT_EQ(background::sky_samples(std::vector<float>(3, 1.0f), levels).size(), 100u);
  std::vector<float> few = {1, 1, 1, 0};
  EXPECT_EQ(background::sky_samples(few, std::vector<float>{1, 2, 3, 4}).size(), 4u)
      << "three qualify: all are returned";
}

TEST(SkySpread, IsP95MinusP5OfTheSkyTiles) {
  stars::BackgroundGrid g;
  g.nx = 21;
  g.ny = 1;
  for (int i = 0; i < 21; ++i) {
    g.levels.push_back(static_cast<float>(20 - i));
    g.coverage.push_back(1.0f);
  }
  // n = 21: positions round(20*0.05) = 1 and round(20*0.95) = 19 -> 1 and 19.
  EXPECT_FLOAT_EQ(background::sky_spread(g), 18.0f);
  EXPECT_EQ(background::sky_spread(stars::BackgroundGrid{}), 0.0f);
}

}  // namespace
}  // namespace nightloom
