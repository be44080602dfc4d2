/*
 * Measures small made-up pictures whose sky level, noise and share of bright pixels are known, and
 * compares the figures with values worked out from those inputs. Helper functions build a sky with
 * a chosen number of bright samples, a faint glow in grey or colour, and a grid of sky and subject
 * blocks. Several tests stand one step on either side of a limit, such as 32 against 33 bright
 * samples or 15 against 16 sky blocks. The rest cover fallbacks for empty input, equal results
 * across thread counts, and the medians of whole blocks.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/scene_measurement.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/synth.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

// The figures that stand for a picture with nothing to measure: all sky, no object, no noise.
void expect_default(const SceneMeasurement& m) {
  EXPECT_EQ(m.sky_fraction, 1.0f);
  EXPECT_EQ(m.dynamic_range, 1.0f);
  EXPECT_EQ(m.object_fraction, 0.0f);
  EXPECT_EQ(m.object_snr, 0.0f);
  EXPECT_EQ(m.relative_noise, 0.0f);
  EXPECT_EQ(m.star_density, 0.0f);
  EXPECT_EQ(m.faint_structure, 0.0f);
  EXPECT_EQ(m.fill_gap, 0.0f);
  EXPECT_TRUE(m.deep_stack);
  EXPECT_FALSE(m.subject_fills_frame);
  EXPECT_FALSE(m.narrowband);
}

TEST(MeasureScene, EmptyOrNonFinitePictureGivesTheDefault) {
  expect_default(autotune::measure_scene(ImageBuf{}));
  // The size is valid here, so it is the lack of a finite sample that leads to the default.
  ImageBuf nan(std::vector<float>(40 * 30, std::numeric_limits<float>::quiet_NaN()), 40, 30, 1);
  expect_default(autotune::measure_scene(nan));
}

/// 100 x 100 (every sample is taken): uniform sky in [0.09, 0.11] (no sky
/// sample lies above median + 3 sigma) and `bright` samples at 0.9.
ImageBuf sky_with_bright(std::size_t bright) {
  ImageBuf img(test::noise_plane(100, 100, 5), 100, 100, 1);
  for (float& v : img.data) v = 0.09f + 0.02f * v;
  // The stride of 211 spreads the samples over the rows. The last index is (bright - 1) * 211 +
  // 17, so at most 48 fit into 10000 pixels: the 48th lands on 9934.
  for (std::size_t k = 0; k < bright; ++k) img.data[k * 211 + 17] = 0.9f;
  return img;
}

TEST(MeasureScene, BrightFiguresNeedMoreThan32BrightSamples) {
  const auto m32 = autotune::measure_scene(sky_with_bright(32));
  EXPECT_EQ(m32.object_snr, 0.0f);
  EXPECT_EQ(m32.bright_snr, 0.0f);
  EXPECT_FLOAT_EQ(m32.object_fraction, 32.0f / 10000.0f);
  const auto m33 = autotune::measure_scene(sky_with_bright(33));
  EXPECT_FLOAT_EQ(m33.object_fraction, 33.0f / 10000.0f);
  EXPECT_FLOAT_EQ(m33.sky_fraction, 1.0f - 33.0f / 10000.0f);
  // sigma = 1.4826 * 0.005 for the uniform sky, so (0.9 - 0.1)/sigma ~ 108.
  EXPECT_NEAR(m33.object_snr, 0.8f / (1.4826f * 0.005f), 3.0f);
  EXPECT_EQ(m33.object_snr, m33.bright_snr);
  // Half of a uniform spread of 0.01 either side lies within 0.005 of the middle, and 1.4826 turns
  // that median deviation into a Gaussian sigma. Divided by the sky level of 0.1 this is about
  // 0.074.
  EXPECT_NEAR(m33.relative_noise, 1.4826f * 0.005f / 0.1f, 0.003f);
  // A level of 0.9 is bright but does not count as saturated.
  EXPECT_EQ(m33.saturated_fraction, 0.0f);
}

TEST(MeasureScene, TinyPictureHasNoBlockGridAndFillsItsFrame) {
  ImageBuf img(test::noise_plane(20, 20, 2), 20, 20, 1);
  const auto m = autotune::measure_scene(img);
  EXPECT_EQ(m.faint_structure, 1.0f);
  EXPECT_EQ(m.faint_modulation, 1.0f);
  EXPECT_TRUE(m.subject_fills_frame);
  EXPECT_EQ(m.fill_gap, 0.0f);
  EXPECT_FLOAT_EQ(m.star_density, 0.0f);
}

TEST(MeasureScene, MaskThatCoversNoFiniteSampleFallsBackToAll) {
  const ImageBuf img = sky_with_bright(40);
  // A mask of the right size that marks no pixel, so a measurement limited to it would have no
  // samples.
  const std::vector<float> none(img.plane_size(), 0.0f);
  const auto with_mask = autotune::measure_scene(img, none);
  const auto without = autotune::measure_scene(img);
  EXPECT_EQ(with_mask.object_snr, without.object_snr);
  EXPECT_EQ(with_mask.relative_noise, without.relative_noise);
  // A real mask limits the samples to the sky it marks.
  std::vector<float> top(img.plane_size(), 0.0f);
  // The first 5000 pixels are rows 0 to 49. Bright sample 23 sits at 23 * 211 + 17 = 4870 inside
  // them, and sample 24 at 5081 outside, which gives 24.
  for (std::size_t i = 0; i < 5000; ++i) top[i] = 1.0f;
  const auto limited = autotune::measure_scene(img, top);
  EXPECT_FLOAT_EQ(limited.object_fraction, 24.0f / 5000.0f) << "bright samples 0..23 lie in the top half";
}

/// A 800 x 600 sky with noise, one plane when `grey`, else three; with
/// `fill` the middle carries a faint glow (red in colour) above the sky's
/// darkest corners.
ImageBuf field(bool grey, bool fill) {
  const std::size_t w = 800, h = 600;
  ImageBuf img(w, h, grey ? 1 : 3);
  for (std::size_t c = 0; c < img.channels; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const double dx = (x - 400.0) / 400.0, dy = (y - 300.0) / 300.0;
        // The glow is 0.004 in the middle, twice the noise added below, and about 0.00007 in the
        // corners, where the exponent is near -4.
        const double glow = fill ? 0.004 * std::exp(-(dx * dx + dy * dy) * 2.0) : 0.0;
        // The three tints 1.5, 0.75 and 0.75 average 1, so the colour field has the same mean glow
        // as the grey one and differs in hue.
        const double tint = grey ? 1.0 : (c == 0 ? 1.5 : 0.75);
        img.at(c, x, y) = static_cast<float>(0.05 + glow * tint);
      }
  ts::add_gaussian_noise(img, 0.002, 4);
  return img;
}

TEST(MeasureScene, GreyPictureHasNoFillHueButAFillGap) {
  const auto grey = autotune::measure_scene(field(true, true));
  EXPECT_EQ(grey.fill_hue, 0.0f) << "a grey picture has no hue";
  EXPECT_GT(grey.fill_gap, 0.2f);
  const auto red = autotune::measure_scene(field(false, true));
  EXPECT_GT(red.fill_hue, 0.3f);
  const auto flat = autotune::measure_scene(field(true, false));
  EXPECT_LT(flat.fill_gap, grey.fill_gap);
  EXPECT_GT(grey.faint_structure, flat.faint_structure);
}

TEST(MeasureScene, AllSubjectFrameHasTooFewSkyBlocks) {
  // 64 x 64 in 8-pixel blocks (8 x 8 of them). The first `sky` blocks are
  // dark sky; every other block is textured subject with 39 of its 64
  // pixels bright, so fewer than half of its pixels lie at or below the
  // sky threshold and it is no sky block.
  const auto make = [](std::size_t sky) {
    const std::size_t w = 64, h = 64;
    ImageBuf img(w, h, 1);
    const auto noise = test::noise_plane(w, h, 8);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t block = (y / 8) * 8 + x / 8;
        // The pixel number inside the block runs from 0 to 63. Twelve full groups of five give 36
        // bright pixels and 60, 61 and 62 add three, which makes the 39.
        const bool bright = block >= sky && ((x % 8) + 8 * (y % 8)) % 5 < 3;
        img.at(0, x, y) = (bright ? 0.5f : 0.1f) + 0.001f * noise[y * w + x];
      }
    return img;
  };
  // One block short of the limit gives the same figures as a picture too small for a block grid.
  const auto fifteen = autotune::measure_scene(make(15));
  EXPECT_EQ(fifteen.faint_structure, 1.0f);
  EXPECT_EQ(fifteen.faint_modulation, 1.0f);
  EXPECT_TRUE(fifteen.subject_fills_frame);
  const auto sixteen = autotune::measure_scene(make(16));
  EXPECT_NE(sixteen.faint_modulation, 1.0f) << "16 sky blocks are measured";
  EXPECT_LT(sixteen.faint_structure, 10.0f);
}

TEST(MeasureScene, StarDensityCountsStarsPerMegapixel) {
  const ts::RandomStarOptions o{.count = 60, .width = 1000, .height = 800, .margin_px = 20, .flux_min = 3,
                                .flux_max = 20, .fwhm_px = 3, .min_separation_px = 30};
  ts::StarField f = ts::random_star_field(o, {}, 2);
  // The sky level goes in before the noise, so the noise swings around 0.05 and not around zero.
  for (float& v : f.image.data) v += 0.05f;
  ts::add_gaussian_noise(f.image, 0.001, 2);
  const auto m = autotune::measure_scene(f.image);
  // The picture is 0.8 megapixels, so 60 stars make 75 per megapixel, and a tolerance of 6 allows
  // an error of about five stars.
  EXPECT_NEAR(m.star_density, static_cast<float>(f.stars.size()) / 0.8f, 6.0f);
}

TEST(MeasureScene, BitIdenticalForOneAndEightThreads) {
  const ImageBuf img = field(false, true);
  const auto a = with_threads(1, [&] { return autotune::measure_scene(img); });
  const auto b = with_threads(8, [&] { return autotune::measure_scene(img); });
  // Exact equality is meant here: sums or medians that depended on how the work was split would
  // show up as a last-bit difference.
  EXPECT_EQ(a.faint_structure, b.faint_structure);
  EXPECT_EQ(a.faint_modulation, b.faint_modulation);
  EXPECT_EQ(a.fill_gap, b.fill_gap);
  EXPECT_EQ(a.fill_hue, b.fill_hue);
  EXPECT_EQ(a.star_density, b.star_density);
}

TEST(BlockMedians, MedianOfEachWholeBlockAndNaNForEmptyBlocks) {
  // 5 x 4 plane, blocks of 2: a 2 x 2 grid; the last column is ignored.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> plane = {1, 2, 5, 6, 99,  //
                                    3, 4, 7, 8, 99,  //
                                    nan, nan, 9, 9, 99,  //
                                    nan, nan, 1, 9, 99};
  const auto m = autotune::block_medians(plane, 2, 2, 2, 5);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], 3.0f) << "upper median of 1, 2, 3, 4";
  EXPECT_EQ(m[1], 7.0f);
  EXPECT_TRUE(std::isnan(m[2]));
  // The values 9, 9, 1, 9 sort to 1, 9, 9, 9, and the upper median is the third of them.
  EXPECT_EQ(m[3], 9.0f);
}

}  // namespace
}  // namespace nightloom
