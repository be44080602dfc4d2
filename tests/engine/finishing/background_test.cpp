/*
 * Tests the steps that turn a picture into a background surface and take it out. A plane is
 * reduced to tiles with a level, a noise and a coverage; tiles are chosen as sky, smoothed or
 * fitted with a polynomial that rejects outliers; the last tests judge how strong a gradient is
 * and which model suits it. Inputs are synthetic, so that expected numbers can be worked out by
 * hand. Several tests also demand bit-identical results, whatever the thread count or an ignored
 * mask.
 */
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/background.hpp"
#include "engine/stars/star_background.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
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
    // A constant tile has no spread at all, so 1e-7 is the floor of the noise for tiles with data.
    // The empty plane in the next test gives 0 instead.
    EXPECT_EQ(g.noises[i], 1e-7f);
    EXPECT_EQ(g.coverage[i], 1.0f);
  }
}

TEST(BackgroundGrid, TileSideIsClampedAndNarrowPlanesGetOneColumn) {
  std::vector<float> plane(10 * 40, 1.0f);
  // The requested side of 4 is raised to 16, so 40 rows give ceil(40 / 16) = 3 tiles, while 10
  // columns still fill one.
  const auto g = stars::background_grid(plane, 10, 40, 4);
  EXPECT_EQ(g.tile, 16u);
  EXPECT_EQ(g.nx, 1u);
  EXPECT_EQ(g.ny, 3u);
  const auto big = stars::background_grid(plane, 10, 40, 100000);
  EXPECT_EQ(big.tile, 512u);
  EXPECT_EQ(big.nx * big.ny, 1u);
  // Even an empty plane yields one tile, with level and noise 0, so code that reads the first tile
  // has something to read.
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
    // Outliers at 0.9 on 5% of the pixels would lift a plain mean by about 0.04, twenty times the
    // tolerance on the level below, so only a robust estimate can pass.
    v = r < 0.05f ? 0.9f : noise(rng);
  }
  for (std::size_t x = 0; x < 64; ++x) plane[x] = nan;            // first row of tile 0 and 1
  // Row 64 and columns 200 to 255 lie in tile 7, the last of the 4 x 2 tiles. The index wraps at
  // 56, so 56 different pixels become zero, and zeros count as gaps just as NaN does.
  for (std::size_t i = 0; i < 64; ++i) plane[64 * w + 200 + i % 56] = 0.0f;
  const auto g = stars::background_grid(plane, w, h, 64);
  ASSERT_EQ(g.levels.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(g.levels[i], 0.1f, 0.002f) << i;
    EXPECT_NEAR(g.noises[i], 0.01f, 0.0015f) << i;
  }
  // With 64-pixel tiles the 64 NaN pixels all fall in tile 0, which keeps 4032 of its 4096 pixels.
  EXPECT_FLOAT_EQ(g.coverage[0], (64.0f * 64 - 64) / (64.0f * 64));
  EXPECT_LT(g.coverage[7], 1.0f);
}

TEST(BackgroundGrid, BitIdenticalForAnyThreadCount) {
  std::vector<float> plane(1000 * 600);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = std::fmod(i * 0.618034f, 1.0f);
  stars::BackgroundGrid one, many;
  {
    // The limit lives only inside its block, so it has ended before the run with eight threads
    // starts.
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
  // Tile centres lie at 16 and 48. At a centre the tile's own level comes back, and halfway
  // between all four the result is (0 + 1 + 2 + 3) / 4 = 1.5.
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, 16.0f, 16.0f), 0.0f);
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, 48.0f, 48.0f), 3.0f);
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, 32.0f, 32.0f), 1.5f);
  // Positions outside the outermost centres are held at them, not extrapolated: x = -100 reads the
  // left column, and y = 48 the lower row, which is level 2.
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.levels, -100.0f, 48.0f), 2.0f);
  EXPECT_FLOAT_EQ(stars::sample_background(g, g.noises, 20.0f, 40.0f), 5.0f);
  stars::BackgroundGrid empty;
  EXPECT_EQ(stars::sample_background(empty, empty.levels, 1.0f, 1.0f), 0.0f);
}

TEST(SkySamples, CoverageRuleNeedsFourAndAnEighth) {
  std::vector<float> levels(100), coverage(100, 0.0f);
  for (std::size_t i = 0; i < 100; ++i) levels[i] = static_cast<float>(i);
  // An eighth of 100 tiles is 12.5, so twelve covered tiles are too few and every level is
  // returned. The thirteenth, at index 99, tips the rule and only the covered ones come back.
  for (std::size_t i = 0; i < 12; ++i) coverage[i * 3] = 0.5f;
  EXPECT_EQ(background::sky_samples(coverage, levels).size(), 100u) << "12*8 < 100";
  coverage[99] = 0.7f;
  const auto kept = background::sky_samples(coverage, levels);
  ASSERT_EQ(kept.size(), 13u);
  EXPECT_EQ(kept.front(), 0.0f);
  EXPECT_EQ(kept.back(), 99.0f);
  EXPECT_EQ(background::sky_samples(std::vector<float>(3, 1.0f), levels).size(), 100u);
  // Three of four is far more than an eighth, so this case isolates the other condition, the
  // minimum of four tiles.
  std::vector<float> few = {1, 1, 1, 0};
  EXPECT_EQ(background::sky_samples(few, std::vector<float>{1, 2, 3, 4}).size(), 4u)
      << "three qualify: all are returned";
}

TEST(SkySpread, IsP95MinusP5OfTheSkyTiles) {
  stars::BackgroundGrid g;
  g.nx = 21;
  g.ny = 1;
  // Levels are stored in falling order, so the result is right only if the percentiles are taken
  // from sorted values.
  for (int i = 0; i < 21; ++i) {
    g.levels.push_back(static_cast<float>(20 - i));
    g.coverage.push_back(1.0f);
  }
  // n = 21: positions round(20*0.05) = 1 and round(20*0.95) = 19 -> 1 and 19.
  EXPECT_FLOAT_EQ(background::sky_spread(g), 18.0f);
  EXPECT_EQ(background::sky_spread(stars::BackgroundGrid{}), 0.0f);
}


// ------------------------------------------------------------ the surfaces

using background::BackgroundModel;
using background::SkySample;

/// A picture whose every channel is f(x, y) in the model's coordinates.
template <class F>
ImageBuf model_picture(std::size_t w, std::size_t h, std::size_t channels, F f) {
  ImageBuf img(w, h, channels);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        // Coordinates start at -1 on the first pixel and end at 1 - 2/w on the last, never at 1.
        // The span is therefore 2 - 2/w, which the expected amplitude of the ramp test relies on.
        const double mx = -1.0 + 2.0 * static_cast<double>(x) / static_cast<double>(w);
        const double my = -1.0 + 2.0 * static_cast<double>(y) / static_cast<double>(h);
        img.at(c, x, y) = static_cast<float>(f(c, mx, my));
      }
  return img;
}

std::pair<float, float> min_max(std::span<const float> v) {
  // The first element seeds both ends, so the span must not be empty.
  float lo = v[0], hi = v[0];
  for (float x : v) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return {lo, hi};
}

TEST(RemoveGradient, TileSideFollowsTheShorterSide) {
  struct Case {
    std::size_t w, h, side;
  };
  // The expected sides fit the shorter side divided by 24, cut to whole pixels and held between 24
  // and 128: 1500 gives 62.5 and so 62, 400 gives 16 and is raised to 24, 4000 gives 166 and is
  // lowered to 128.
  for (const Case c : {Case{2000, 1500, 62}, Case{500, 400, 24}, Case{6000, 4000, 128}, Case{100, 100, 24}}) {
    EXPECT_EQ(background::gradient_tile_side(c.w, c.h), c.side) << c.w << "x" << c.h;
  }
}

TEST(RemoveGradient, FlatPictureKeepsItsLevelAndHasNoAmplitude) {
  // 3 million samples: a single-precision running sum of the surface would
  // drift by several per cent here, so the level must survive exactly.
  const std::size_t w = 2000, h = 1500;
  ImageBuf flat(std::vector<float>(w * h, 0.1f), w, h, 1);
  // Proves first that a plain float sum does drift on this picture. Without that, the checks below
  // could pass even if the level were computed in single precision.
  float running = 0.0f;
  for (float v : flat.data) running += v;
  ASSERT_GT(std::fabs(running / static_cast<float>(w * h) - 0.1f), 1e-3f) << "the fault this guards against";

  for (BackgroundModel model : {BackgroundModel::linear, BackgroundModel::adaptive}) {
    const auto r = background::remove_gradient(flat, model);
    EXPECT_EQ(r.model, model);
    EXPECT_LT(r.amplitude, 1e-6f);
    const auto [lo, hi] = min_max(r.image.data);
    EXPECT_NEAR(lo, 0.1f, 1e-6f) << background::model_name(model);
    EXPECT_NEAR(hi, 0.1f, 1e-6f) << background::model_name(model);
    EXPECT_EQ(r.rejected, 0u);
  }
  const auto adaptive = background::remove_gradient(flat, BackgroundModel::adaptive);
  // Partial tiles at the right and bottom edges count as well: 2000 / 62 = 32.3 and 1500 / 62 =
  // 24.2 are both rounded up.
  EXPECT_EQ(adaptive.samples, 33u * 25u) << "tiles of 62 px: 33 across, 25 down";
}

TEST(RemoveGradient, LinearModelTakesOutARampInEveryChannel) {
  const std::size_t w = 480, h = 384;  // whole 24-pixel tiles: 20 x 16
  const ImageBuf ramp = model_picture(w, h, 3, [](std::size_t c, double x, double y) {
    return 0.1 + 0.01 * static_cast<double>(c) + 0.05 * x - 0.02 * y;
  });
  const auto r = background::remove_gradient(ramp, BackgroundModel::linear);
  // Sample counts are summed over the channels. Each has 320 tiles, and each tile is either kept
  // or rejected.
  EXPECT_EQ(r.samples + r.rejected, 3u * 320u);
  // The surface's range is the ramp's: 0.05 * (2 - 2/w) + 0.02 * (2 - 2/h).
  EXPECT_NEAR(r.amplitude, 0.05 * (2 - 2.0 / w) + 0.02 * (2 - 2.0 / h), 2e-4);
  for (std::size_t c = 0; c < 3; ++c) {
    const auto [lo, hi] = min_max(r.image.plane(c));
    EXPECT_LT(hi - lo, 2e-5f) << "channel " << c << " is flat after removal";
    // The ramp averages almost zero over the picture, so the level that must survive is the
    // constant term of each channel.
    EXPECT_NEAR(lo, 0.1 + 0.01 * c, 1e-3) << "and keeps its level";
  }
}

TEST(RemoveGradient, QuadraticAndCubicFollowTheirSurfaces) {
  const std::size_t w = 480, h = 384;
  // The xy term makes the fit need the mixed quadratic term, not just the two squares.
  const ImageBuf bowl = model_picture(w, h, 1, [](std::size_t, double x, double y) {
    return 0.2 + 0.03 * x * x + 0.02 * y * y - 0.01 * x * y;
  });
  const auto lin = background::remove_gradient(bowl, BackgroundModel::linear);
  const auto quad = background::remove_gradient(bowl, BackgroundModel::quadratic);
  const auto [llo, lhi] = min_max(lin.image.data);
  const auto [qlo, qhi] = min_max(quad.image.data);
  EXPECT_GT(lhi - llo, 0.02f) << "a plane cannot follow a bowl";
  EXPECT_LT(qhi - qlo, 5e-4f);
  // This surface spans about 0.04, from x = -1 to x = 1 at y = 0, so the bound below asks the
  // cubic model to remove nearly all of it.
  const ImageBuf cubic = model_picture(w, h, 1, [](std::size_t, double x, double y) {
    return 0.2 + 0.02 * x * x * x - 0.01 * x * y * y;
  });
  const auto cub = background::remove_gradient(cubic, BackgroundModel::cubic);
  const auto [clo, chi] = min_max(cub.image.data);
  EXPECT_LT(chi - clo, 5e-4f);
}

TEST(RemoveGradient, MaskOfWrongLengthOrWithAdaptiveChangesNothing) {
  const std::size_t w = 240, h = 192;
  ImageBuf img(test::noise_plane(w, h, 3), w, h, 1);
  for (float& v : img.data) v = 0.1f + 0.01f * v;
  // One value short of the picture: such a mask is ignored as a whole, and the result must equal
  // the run without a mask bit for bit.
  const std::vector<float> wrong(w * h - 1, 0.0f);
  const std::vector<float> all_foreground(w * h, 0.0f);
  const auto plain = background::remove_gradient(img, BackgroundModel::linear);
  const auto with_wrong = background::remove_gradient(img, BackgroundModel::linear, wrong);
  EXPECT_TRUE(test::same_bits(plain.image.data, with_wrong.image.data));
  EXPECT_EQ(plain.samples, with_wrong.samples);
  const auto adaptive = background::remove_gradient(img, BackgroundModel::adaptive);
  // This mask has the right length, so equality shows that the adaptive model takes no notice of
  // it. The linear model, given the same mask further down, does.
  const auto adaptive_masked = background::remove_gradient(img, BackgroundModel::adaptive, all_foreground);
  EXPECT_TRUE(test::same_bits(adaptive.image.data, adaptive_masked.image.data));
  // A mask that excludes every tile leaves too few samples: the channel is left as it is.
  const auto excluded = background::remove_gradient(img, BackgroundModel::linear, all_foreground);
  EXPECT_TRUE(test::same_bits(excluded.image.data, img.data));
  EXPECT_EQ(excluded.samples, 0u);
  EXPECT_EQ(excluded.amplitude, 0.0f);
}

TEST(RemoveGradient, AdaptiveSurfaceFollowsASmoothSkyAndIgnoresABrightBlob) {
  const std::size_t w = 960, h = 720;  // 30 px tiles: 32 x 24
  ImageBuf img = model_picture(w, h, 1, [](std::size_t, double x, double y) {
    return 0.1 + 0.02 * std::sin(1.3 * x) + 0.01 * y * y;
  });
  const auto r = background::remove_gradient(img, BackgroundModel::adaptive);
  EXPECT_EQ(r.samples, 32u * 24u);
  EXPECT_EQ(r.rejected, 0u);
  EXPECT_GT(r.amplitude, 0.02f);
  const auto [lo, hi] = min_max(r.image.data);
  const auto [ilo, ihi] = min_max(img.data);
  // The input spans about 2 * 0.02 * sin(1.3) + 0.01 = 0.049, so at most about 0.017 may remain.
  // The bound is a share and not near zero, because smoothed tiles follow the sky only
  // approximately.
  EXPECT_LT(hi - lo, 0.35f * (ihi - ilo)) << "most of the gradient is gone";
}

TEST(RemoveGradient, BitIdenticalForOneAndEightThreads) {
  const std::size_t w = 700, h = 500;
  ImageBuf img(w, h, 3);
  // One noise plane three times as high supplies different noise to each channel.
  const auto noise = test::noise_plane(w, h * 3, 9);
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    // Channels lie one after another in the data, so the row has to wrap at h: index 350000 is x
    // 0, y 0 of the second channel.
    const std::size_t x = i % w, y = (i / w) % h;
    img.data[i] = 0.05f + 0.01f * noise[i] + 2e-5f * static_cast<float>(x) + 1e-5f * static_cast<float>(y);
  }
  for (BackgroundModel model : {BackgroundModel::linear, BackgroundModel::cubic, BackgroundModel::adaptive}) {
    const auto one = with_threads(1, [&] { return background::remove_gradient(img, model); });
    const auto eight = with_threads(8, [&] { return background::remove_gradient(img, model); });
    EXPECT_TRUE(test::same_bits(one.image.data, eight.image.data)) << background::model_name(model);
    EXPECT_EQ(one.amplitude, eight.amplitude);
    EXPECT_EQ(one.samples, eight.samples);
  }
}

// ------------------------------------------------------------ the fit

/// n samples on a grid inside [-0.7, 0.7]^2 with values f(x, y).
template <class F>
std::vector<SkySample> grid_samples(std::size_t across, std::size_t down, F f) {
  std::vector<SkySample> s;
  for (std::size_t r = 0; r < down; ++r)
    for (std::size_t c = 0; c < across; ++c) {
      // A single column or row would divide by zero, so it is placed at 0. Staying within 0.7
      // keeps these samples clear of the outer ring beyond 0.8, where a looser upper limit
      // applies.
      const double x = across > 1 ? -0.7 + 1.4 * c / (across - 1) : 0.0;
      const double y = down > 1 ? -0.7 + 1.4 * r / (down - 1) : 0.0;
      s.push_back({x, y, f(x, y, r * across + c)});
    }
  return s;
}

/// A small deterministic wobble so the residuals have a spread.
double wobble(std::size_t i) { return 1e-4 * static_cast<double>((i * 7) % 5) - 2e-4; }

TEST(FitModel, TermOrderAndEvaluation) {
  EXPECT_EQ(background::term_count(1), 3u);
  EXPECT_EQ(background::term_count(2), 6u);
  EXPECT_EQ(background::term_count(3), 10u);
  // linear: 1, y, x; quadratic: 1, y, y^2, x, xy, x^2.
  EXPECT_DOUBLE_EQ(background::evaluate_model(std::vector<double>{1, 2, 3}, 1, 0.5, -0.25), 1 - 0.5 + 1.5);
  const std::vector<double> q{0, 0, 1, 0, 10, 100};
  EXPECT_DOUBLE_EQ(background::evaluate_model(q, 2, 0.5, 0.25), 0.0625 + 10 * 0.125 + 100 * 0.25);
  // The power of y rises fastest within each power of x, which puts y^3 at index 3, x y^2 at index
  // 6 and x^3 at index 9.
  const std::vector<double> cubic{0, 0, 0, 1, 0, 0, 2, 0, 0, 3};  // y^3, x y^2, x^3
  EXPECT_DOUBLE_EQ(background::evaluate_model(cubic, 3, 0.5, -0.5), -0.125 + 2 * 0.125 + 3 * 0.125);

  const auto exact = grid_samples(5, 4, [](double x, double y, std::size_t) { return 0.3 + 0.1 * y - 0.2 * x; });
  const auto fit = background::fit_model(exact, 1);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->coefficients[0], 0.3, 1e-12);
  EXPECT_NEAR(fit->coefficients[1], 0.1, 1e-12);
  EXPECT_NEAR(fit->coefficients[2], -0.2, 1e-12);
  EXPECT_EQ(fit->kept, 20u);
  // These residuals are nothing but rounding. No sample may be rejected for them, however small
  // the measured spread gets.
  EXPECT_EQ(fit->rejected, 0u);
}

TEST(FitModel, NeedsThreeTimesTheTermsToStart) {
  struct Case {
    int degree;
    std::size_t across, down;
    bool fits;
  };
  const auto plane = [](double x, double y, std::size_t i) { return 0.2 + 0.01 * x + 0.02 * y + wobble(i); };
  // The pairs sit on either side of the limit: 17 and 18 samples for 6 terms, 29 and 30 for 10
  // terms, 8 and 9 for 3 terms.
  for (const Case c : {Case{2, 17, 1, false}, Case{2, 6, 3, true}, Case{3, 29, 1, false}, Case{3, 6, 5, true},
                       Case{1, 8, 1, false}, Case{1, 3, 3, true}}) {
    // One row of samples cannot pin a y term: give single rows a second coordinate spread.
    auto s = grid_samples(c.across, c.down, plane);
    if (c.down == 1) {
      // Stepping by 5 visits each index once, since 17, 29 and 8 share no factor with 5. That
      // spreads y without tying it to x, so these cases fail for their count and not for their
      // geometry. The values still belong to y = 0, which does not matter for a fit that must not
      // start.
      for (std::size_t i = 0; i < s.size(); ++i) s[i].y = -0.7 + 1.4 * static_cast<double>((i * 5) % s.size()) / s.size();
    }
    EXPECT_EQ(background::fit_model(s, c.degree).has_value(), c.fits)
        << "degree " << c.degree << " with " << s.size() << " samples";
  }
}

TEST(FitModel, FailsWhenClippingLeavesFewerThanTwiceTheTerms) {
  // Quadratic (6 terms) on a 6 x 3 grid of samples lying exactly on a plane,
  // with some cells raised far above it. Six raised cells are cut and the
  // twelve left fit; a seventh leaves 11 < 12 and the fit fails although
  // its first pass, on all 18 samples, succeeded.
  const std::vector<std::size_t> raised = {9, 5, 8, 16, 15, 0, 12};
  const auto make = [&](std::size_t outliers) {
    return grid_samples(6, 3, [&](double x, double, std::size_t i) {
      const bool out = std::find(raised.begin(), raised.begin() + outliers, i) != raised.begin() + outliers;
      return out ? 5.0 : 0.2 + 0.01 * x;
    });
  };
  const auto six = background::fit_model(make(6), 2);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->kept, 12u);
  EXPECT_EQ(six->rejected, 6u);
  EXPECT_NEAR(six->coefficients[0], 0.2, 1e-9);
  // In the quadratic order index 3 is the x term, the slope of the plane under the raised cells.
  EXPECT_NEAR(six->coefficients[3], 0.01, 1e-9);
  EXPECT_FALSE(background::fit_model(make(7), 2).has_value());

  // The same rule for a plane (3 terms): 4 raised corners of 10 samples leave 6, of 9 leave 5.
  for (const bool extra : {true, false}) {
    std::vector<SkySample> s;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) s.push_back({-0.7 + 0.7 * c, -0.7 + 0.7 * r, (r != 1 && c != 1) ? 5.0 : 0.2});
    // The tenth sample repeats the centre. Nine samples already meet the starting minimum of three
    // per term, so the failure without it comes from the clipping, which leaves 5 where 6 are
    // needed.
    if (extra) s.push_back({0.0, 0.0, 0.2});
    const auto fit = background::fit_model(s, 1);
    EXPECT_EQ(fit.has_value(), extra);
    if (fit) {
      EXPECT_EQ(fit->kept, 6u);
    }
  }
}

TEST(FitModel, NearSingularSystemFails) {
  // Every sample at the same place: the x and y columns carry no information.
  std::vector<SkySample> same(12, SkySample{0.25, 0.25, 0.1});
  EXPECT_FALSE(background::fit_model(same, 1).has_value());
}

TEST(FitModel, SampleRejectedInTheFirstPassCanComeBack) {
  // A 5 x 5 grid on a plane with a small wobble, and one bright outlier in a
  // corner that tilts the first fit.
  auto s = grid_samples(5, 5, [](double x, double y, std::size_t i) { return 0.1 + 0.01 * x + wobble(i); });
  // Sample 0 is the corner at (-0.7, -0.7). The lift is 250 times the largest wobble, enough to
  // tilt a plane fitted to all samples.
  s[0].value += 0.05;

  // The first pass by hand: least squares on all 25 samples (3 x 3 normal equations).
  double a[3][4] = {};
  for (const auto& p : s) {
    const double phi[3] = {1, p.y, p.x};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a[r][c] += phi[r] * phi[c];
      a[r][3] += p.value * phi[r];
    }
  }
  // Elimination works without swapping rows here: the grid is symmetric about 0, so the
  // off-diagonal sums nearly vanish and the diagonal stays well above zero.
  for (int col = 0; col < 3; ++col)
    for (int r = col + 1; r < 3; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int c = col; c < 4; ++c) a[r][c] -= f * a[col][c];
    }
  double k[3];
  for (int i = 2; i >= 0; --i) {
    double v = a[i][3];
    for (int c = i + 1; c < 3; ++c) v -= a[i][c] * k[c];
    k[i] = v / a[i][i];
  }
  std::vector<float> res;
  for (const auto& p : s) res.push_back(static_cast<float>(p.value - (k[0] + k[1] * p.y + k[2] * p.x)));
  // The median is taken on a copy, because nth_element reorders its input and res must stay in
  // step with s.
  std::vector<float> copy = res;
  std::nth_element(copy.begin(), copy.begin() + 12, copy.end());
  const float m = copy[12];
  std::vector<float> dev;
  for (float r : res) dev.push_back(std::fabs(r - m));
  std::nth_element(dev.begin(), dev.begin() + 12, dev.end());
  // The factor 1.4826 turns a median absolute deviation into the standard deviation of a Gaussian,
  // and the floor keeps the limits from closing on the median.
  const float sd = std::max(1.4826f * dev[12], 1e-8f);
  std::size_t first_pass_out = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // The limits are uneven, four spreads below the median but only two above. The loop starts at
    // 1 to leave out the raised sample and count only good ones.
    if (res[i] < m - 4 * sd || res[i] > m + 2 * sd) ++first_pass_out;
  }
  ASSERT_GT(first_pass_out, 0u) << "some good samples fall out with the outlier's tilt";

  const auto fit = background::fit_model(s, 1);
  ASSERT_TRUE(fit.has_value());
  // Good samples were cut in the first pass, so a final count of 1 is possible only if later
  // passes judge all samples again and not just the survivors.
  EXPECT_EQ(fit->rejected, 1u) << "only the outlier stays out once the tilt is gone";
  EXPECT_NEAR(fit->coefficients[2], 0.01, 1e-3);
}

TEST(FitModel, OuterRingMayStandUpToEightPerCentHigh) {
  // 7 x 7 samples over [-0.9, 0.9]: the outer ring lies beyond 0.8.
  struct Case {
    std::size_t index;  // sample raised by 5 % of the level
    std::uint64_t rejected;
  };
  for (const Case c : {Case{0, 0}, Case{24, 1}}) {  // a corner (outer ring), the centre
    std::vector<SkySample> s;
    for (int r = 0; r < 7; ++r)
      for (int q = 0; q < 7; ++q) {
        const std::size_t i = s.size();
        s.push_back({-0.9 + 0.3 * q, -0.9 + 0.3 * r, 0.1 + wobble(i)});
      }
    // The lift is 25 times the largest wobble, far outside the ordinary limits. At the corner
    // (-0.9, -0.9) it still passes, being 5% of the level where 8% is allowed; at the centre,
    // sample 24, it does not.
    s[c.index].value += 0.005;
    const auto fit = background::fit_model(s, 1);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->rejected, c.rejected) << "sample " << c.index;
  }
}

// ------------------------------------------------------------ tiles

TEST(SkyTiles, SelectionDropsBrightTilesAndKeepsAllWhenTooFewRemain) {
  stars::BackgroundGrid g;
  g.nx = 4;
  g.ny = 2;
  g.levels = {0.10f, 0.11f, 0.10f, 0.50f, 0.09f, 0.11f, 0.11f, 0.09f};
  g.coverage = {1, 1, 1, 1, 1, 1, 0.2f, 1};
  // Two tiles go for different reasons: tile 3 because its level of 0.50 stands far above the
  // rest, tile 6 because only 0.2 of it is covered, although its level is ordinary.
  const auto keep = background::select_sky_tiles(g);
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 0, 1}));
  g.coverage = {0, 0, 0, 0, 0, 0, 0, 0.5f};  // one of eight kept: fewer than a quarter
  EXPECT_EQ(background::select_sky_tiles(g), std::vector<std::uint8_t>(8, 1));
}

TEST(SkyTiles, SmoothingIsAGaussianMeanOfKeptTilesAndZeroOutOfReach) {
  stars::BackgroundGrid g;
  g.nx = 30;
  g.ny = 1;
  g.levels.assign(30, 0.2f);
  // Tile 1 is not kept, so this level must not leak into any smoothed value; even a small weight
  // would show.
  g.levels[1] = 9.0f;
  std::vector<std::uint8_t> keep(30, 0);
  keep[0] = 1;
  keep[2] = 1;
  const auto s = background::smooth_tiles(g, keep);
  EXPECT_FLOAT_EQ(s[1], 0.2f) << "tile 1 is not kept, its neighbours are";
  EXPECT_FLOAT_EQ(s[14], 0.2f) << "12 tiles from tile 2";
  EXPECT_EQ(s[15], 0.0f) << "13 tiles away from every kept tile";
  g.levels[2] = 0.4f;
  const auto t = background::smooth_tiles(g, keep);
  // The weight exp(-d^2 / 72) is a Gaussian with a sigma of 6 tiles, so the reach of 12 is two
  // sigma. Tile 1 has both kept tiles at distance 1 and gets their plain mean, 0.3; tile 0 leans
  // to its own level and gets about 0.297.
  const double w1 = std::exp(-1.0 / 72.0);
  EXPECT_NEAR(t[1], (0.2 * w1 + 0.4 * w1) / (2 * w1), 1e-7);
  EXPECT_NEAR(t[0], (0.2 + 0.4 * std::exp(-4.0 / 72.0)) / (1 + std::exp(-4.0 / 72.0)), 1e-7);
}

// ------------------------------------------------------------ assessment

/// A mono picture of 32-pixel tiles (768 px wide: 24 across), 10 rows, level
/// `sky` except 13 tiles of row 0 at `bright`.
ImageBuf tiled(float sky, float bright) {
  const std::size_t w = 768, h = 320;
  ImageBuf img(std::vector<float>(w * h, sky), w, h, 1);
  // The bright area is 416 x 32 pixels, which is whole tiles, so no tile mixes the two levels.
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 0; x < 13 * 32; ++x) img.at(0, x, y) = bright;
  return img;
}

TEST(AssessGradient, SuggestionThresholdsAreInclusive) {
  // 240 tiles: P5 at position 12 and P95 at 227, so 13 bright tiles set P95.
  struct Case {
    float bright;
    float gradient;
    BackgroundModel suggestion;
  };
  // The gradient is the rise from P5 to P95 relative to the sky: (23 - 20) / 20 = 0.15 is just
  // enough for quadratic and (32 - 20) / 20 = 0.6 for cubic, while 0.1 and 0.55 stay one step
  // lower.
  for (const Case c : {Case{23.0f, 0.15f, BackgroundModel::quadratic}, Case{32.0f, 0.6f, BackgroundModel::cubic},
                       Case{31.0f, 0.55f, BackgroundModel::quadratic}, Case{22.0f, 0.1f, BackgroundModel::linear}}) {
    const auto g = background::assess_gradient(tiled(20.0f, c.bright));
    EXPECT_EQ(g.gradient, c.gradient) << c.bright;
    EXPECT_EQ(g.suggestion, c.suggestion) << c.bright;
    // A single channel has no other colour to differ from, so the residual is exactly zero.
    EXPECT_EQ(g.colour_residual, 0.0f);
  }
}

TEST(AssessGradient, ColourResidualOfAChannelThatBendsAwayFromGreen) {
  const std::size_t w = 960, h = 720;
  const auto make = [&](double bend) {
    return model_picture(w, h, 3, [bend](std::size_t c, double x, double y) {
      // The shared ramp spans about 0.006 on a level of 0.1, some 6%. That is below the 0.15
      // threshold, so the gradient alone never asks for more than a linear model.
      const double base = 0.1 + 0.002 * x + 0.001 * y;
      return c == 0 ? base + bend * (x * x + y * y) : base;
    });
  };
  const auto neutral = background::assess_gradient(make(0.0));
  EXPECT_LT(neutral.gradient, 0.15f);
  EXPECT_LT(neutral.colour_residual, 1e-4f);
  EXPECT_EQ(neutral.suggestion, BackgroundModel::linear);
  const auto bent = background::assess_gradient(make(0.002));
  EXPECT_LT(bent.gradient, 0.15f);
  EXPECT_GT(bent.colour_residual, 0.005f);
  // Only the bend in channel 0 differs from the neutral picture, so the colour residual alone must
  // lift the suggestion to quadratic.
  EXPECT_EQ(bent.suggestion, BackgroundModel::quadratic);
}

}  // namespace
}  // namespace nightloom
