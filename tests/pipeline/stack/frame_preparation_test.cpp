/*
 * Checks the steps that ready one light frame for stacking, on synthetic pictures whose right
 * answer is known in advance. Whole frames are written to a temporary folder as FITS, go through
 * prepare_frame by index and are held against the level the arithmetic predicts, while the smaller
 * helpers get short hand-made vectors. Level and spread, sky masking and ground blanking share one
 * rule for weights: below 0.5 is ground, anything else, NaN included, is sky. The outlier tests
 * compare a frame with a stack after matching it by offset and gain.
 */
#include "pipeline/stack/frame_preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/nightscape/blank_ground.hpp"
#include "imagebuf/loader.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

namespace fits = testsupport::fits;
constexpr float preparation_nan = std::numeric_limits<float>::quiet_NaN();

// Bitpix -32 is the FITS code for 32-bit floats, so samples are not rounded to integers on the way
// to disk. A failed write is reported by EXPECT, which lets the helper go on and still return the
// path.
std::string write_frame(const testsupport::TempDir& dir, const std::string& name,
                        const ImageBuf& img) {
  const auto path = dir.file(name);
  fits::FitsFile file;
  file.primary = fits::image_hdu(img, {.bitpix = -32, .white = 1.0});
  EXPECT_TRUE(fits::write_file(path, file).has_value());
  return path.string();
}

ImageBuf filled(std::size_t w, std::size_t h, std::size_t c, float v) {
  ImageBuf img(w, h, c);
  std::fill(img.data.begin(), img.data.end(), v);
  return img;
}

TEST(PrepareFrame, CalibratedLightsComeOutAsAFlatSkyWithoutHotPixels) {
  constexpr std::size_t w = 200, h = 150;
  constexpr float sky = 0.2f;
  // The vignetting every light carries, and the flat normalised to its median.
  ImageBuf vignette = filled(w, h, 1, 1.0f);
  testsupport::apply_vignetting(vignette, 0.3);
  // Works on a copy because nth_element reorders its input, and the vignette must keep its pixel
  // order. With 30000 samples, index 15000 is the upper of the two middle values.
  std::vector<float> sorted = vignette.data;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const float vignette_median = sorted[sorted.size() / 2];
  ImageBuf flat = vignette.clone();
  for (float& v : flat.data) v /= vignette_median;

  // A dark with a column pattern, mild noise and hot pixels of its own.
  ImageBuf dark = filled(w, h, 1, 0.01f);
  // i % w is the column, so the pattern repeats every five columns and adds 0 to 0.008 to the base
  // of 0.01.
  for (std::size_t i = 0; i < dark.data.size(); ++i)
    dark.data[i] += 0.002f * static_cast<float>(i % w % 5);
  testsupport::add_gaussian_noise(dark, 0.0005, 3);
  testsupport::add_defects(dark, {.hot_count = 15, .hot_value = 0.6f, .margin_px = 0}, 4);

  testsupport::TempDir dir;
  PreparationContext context;
  // Matches the white of 1.0 that write_frame puts in the file, so the expected level below needs
  // no rescaling.
  context.load_options = WhitePointHint::fixed(1.0f);
  context.calibration.dark = dark.clone();
  context.calibration.flat = flat.clone();
  context.defects = {{120.0f, 40.0f}};
  for (std::uint64_t s = 0; s < 2; ++s) {
    // Each light is vignetted sky plus the very dark given as master, hot pixels included, so
    // subtracting the master must cancel them exactly up to float rounding.
    ImageBuf light = vignette.clone();
    for (std::size_t i = 0; i < light.data.size(); ++i)
      light.data[i] = sky * light.data[i] + dark.data[i];
    // Hot pixels of this light only, and the fixed defect: a 3 x 3 spot
    // too wide for the hot-pixel repair.
    testsupport::add_defects(light, {.hot_count = 30, .hot_value = 1.0f, .margin_px = 2}, 10 + s);
    // The nine pixels centred on (120, 40), the position listed in context.defects.
    for (std::size_t y = 39; y <= 41; ++y)
      for (std::size_t x = 119; x <= 121; ++x) light.at(0, x, y) += 0.3f;
    context.frame_paths.push_back(write_frame(dir, "light" + std::to_string(s) + ".fits", light));
  }

  // Dividing sky * v by the flat v / median cancels the vignetting v and leaves sky * median, the
  // same for each pixel.
  const float level = sky * vignette_median;
  for (std::size_t s = 0; s < 2; ++s) {
    const auto prepared = prepare_frame(context, s);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ASSERT_EQ(prepared->width, w);
    ASSERT_EQ(prepared->height, h);
    ASSERT_EQ(prepared->channels, 1u);
    // Extremes are compared instead of a mean, so one surviving hot pixel among the 30000 is
    // enough to fail the half per cent tolerance.
    float lo = prepared->data[0], hi = lo;
    for (const float v : prepared->data) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    EXPECT_GT(lo, level * 0.995f) << "frame " << s;
    EXPECT_LT(hi, level * 1.005f) << "frame " << s;
  }
  // The masters are read, never changed.
  EXPECT_EQ(context.calibration.dark->data, dark.data);
  EXPECT_EQ(context.calibration.flat->data, flat.data);
}

TEST(PrepareFrame, LoaderFailuresArePassedOn) {
  testsupport::TempDir dir;
  PreparationContext context;
  context.frame_paths = {dir.file("missing.fits").string()};
  // The expected error comes from loading the same path with the same options, so the test holds
  // whatever wording the loader uses.
  const auto direct = load_frame(context.frame_paths[0], context.load_options);
  ASSERT_FALSE(direct.has_value());
  const auto prepared = prepare_frame(context, 0);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), direct.error());
}

TEST(CalibrateLight, SubtractionAndFlatFollowTheMasters) {
  using calibrate::CalibrationMasters;
  struct Case {
    const char* name;
    CalibrationMasters masters;
    std::vector<float> expected;
  };
  const std::vector<float> light = {1.0f, 1.0f, 1.0f, 1.0f};
  const ImageBuf dark(std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f}, 4, 1, 1);
  const ImageBuf bias(std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}, 4, 1, 1);
  // One sample short of the light: such a dark is not subtracted, yet its presence still keeps the
  // bias from being used instead.
  const ImageBuf short_dark(std::vector<float>{0.1f, 0.1f, 0.1f}, 3, 1, 1);
  // Sits on the edge of the rule: 0.15 itself does not divide, 0.1501 does, NaN fails the
  // comparison and leaves the sample alone, and 2.0 halves it.
  const ImageBuf flat(std::vector<float>{0.15f, 0.1501f, preparation_nan, 2.0f}, 4, 1, 1);
  const ImageBuf short_flat(std::vector<float>{2.0f, 2.0f}, 2, 1, 1);
  // Computed by the same float subtraction the calibration makes, because the results are compared
  // exactly.
  const float d = 1.0f - 0.1f;
  const Case cases[] = {
      {"dark before bias", {bias, dark, {}}, {d, d, d, d}},
      {"bias without dark", {bias, {}, {}}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"dark of another size, bias not used", {bias, short_dark, {}}, light},
      {"flat above 0.15 only", {{}, {}, flat}, {1.0f, 1.0f / 0.1501f, 1.0f, 0.5f}},
      {"flat of another size", {{}, {}, short_flat}, light},
      {"dark then flat", {{}, dark, flat}, {d, d / 0.1501f, d, d / 2.0f}},
  };
  for (const Case& k : cases) {
    std::vector<float> x = light;
    calibrate_light(x, k.masters);
    EXPECT_EQ(x, k.expected) << k.name;
  }
}

TEST(LevelAndSpread, RobustStatisticsOfOneSampleInEleven) {
  // No finite luminance: level 0, spread 1.
  EXPECT_EQ(level_and_spread(filled(30, 3, 1, preparation_nan)), (LevelAndSpread{0.0f, 1.0f}));
  // A constant frame: spread floor.
  EXPECT_EQ(level_and_spread(filled(30, 3, 3, 0.25f)), (LevelAndSpread{0.25f, 1e-7f}));
  // An 11-pixel frame looks at its first pixel only.
  ImageBuf eleven = filled(11, 1, 1, 9.0f);
  // The next sample would be index 11, just past the end; reading any of the nines would move the
  // level or the spread.
  eleven.data[0] = 0.3f;
  EXPECT_EQ(level_and_spread(eleven), (LevelAndSpread{0.3f, 1e-7f}));
  // Samples 0, 11, 22, 33, 44 of 0, 1, 2, ...: level 22, deviations 22, 11, 0, 11, 22.
  ImageBuf ramp(50, 1, 1);
  for (std::size_t i = 0; i < 50; ++i) ramp.data[i] = static_cast<float>(i);
  // The sorted deviations are 0, 11, 11, 22, 22, with median 11. The factor 1.4826 turns a median
  // absolute deviation into a standard deviation for normally distributed noise.
  EXPECT_EQ(level_and_spread(ramp), (LevelAndSpread{22.0f, 1.4826f * 11.0f}));
}

TEST(LevelAndSpread, TheMaskedTwinCountsSkyOnly) {
  ImageBuf ramp(50, 1, 1);
  for (std::size_t i = 0; i < 50; ++i) ramp.data[i] = static_cast<float>(i);
  std::vector<float> weights(50, 1.0f);
  weights[0] = 0.2f;   // ground: left out
  weights[11] = 0.5f;  // exactly 0.5: sky
  weights[22] = preparation_nan;  // not below 0.5: counted
  // Samples 11, 22, 33, 44: level 33, deviations 22, 11, 0, 11 -> upper median 11.
  EXPECT_EQ(level_and_spread_masked(ramp, weights), (LevelAndSpread{33.0f, 1.4826f * 11.0f}));
  // Only the first min(pixels, weights) indices: samples 11 and 22.
  const std::vector<float> shorter(weights.begin(), weights.begin() + 30);
  // Of indices 0, 11 and 22 the first is ground. The upper median of 11 and 22 is 22, and of the
  // deviations 0 and 11 it is 11.
  EXPECT_EQ(level_and_spread_masked(ramp, shorter), (LevelAndSpread{22.0f, 1.4826f * 11.0f}));
}

TEST(BlankGround, GroundBecomesNotANumberInEveryPlane) {
  ImageBuf img = filled(4, 1, 3, 0.5f);
  const std::vector<float> weights = {0.2f, 0.5f, preparation_nan, 1.0f};
  // Blanking works on one plane at a time, so a colour picture needs a call per channel with the
  // same weights.
  for (std::size_t c = 0; c < 3; ++c) nightscape::blank_ground(img.plane_mut(c), weights);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isnan(img.at(c, 0, 0)));
    EXPECT_EQ(img.at(c, 1, 0), 0.5f);
    EXPECT_EQ(img.at(c, 2, 0), 0.5f);
    EXPECT_EQ(img.at(c, 3, 0), 0.5f);
  }
  // A shorter weight plane blanks only what it covers.
  std::vector<float> plane = {1.0f, 1.0f, 1.0f};
  nightscape::blank_ground(plane, std::vector<float>{0.0f});
  EXPECT_TRUE(std::isnan(plane[0]));
  EXPECT_EQ(plane[1], 1.0f);
}

}  // namespace
}  // namespace nightloom::pipeline

namespace nightloom::pipeline {
namespace {

ImageBuf flat_picture(std::size_t w, std::size_t h, std::size_t c, float level) {
  ImageBuf img(w, h, c);
  std::fill(img.data.begin(), img.data.end(), level);
  return img;
}

TEST(OutlierMask, LeavesOutOnlyWhatDisagreesWithTheStackAfterLevelMatching) {
  const ImageBuf stacked = flat_picture(20, 10, 1, 0.1f);

  // The frame at half the stack's scale and 0.05 below it: matched by gain
  // 2 and offset 0.05, it agrees everywhere but at one satellite pixel.
  ImageBuf frame = flat_picture(20, 10, 1, (0.1f - 0.05f) / 2.0f);
  // Row 3, column 5. After matching it reads 0.45 x 2 + 0.05 = 0.95 against 0.1 in the stack, far
  // beyond the 0.06 allowed; its neighbours read 0.025 x 2 + 0.05 = 0.1.
  frame.data[3 * 20 + 5] = 0.45f;
  const OutlierMask m = outlier_mask(frame, AffineTransform::identity(), stacked, 0.05f, 2.0f,
                                     0.01f, 0.1f);
  ASSERT_EQ(m.mask.size(), 200u);
  EXPECT_EQ(m.left_out, 1u);
  EXPECT_EQ(m.mask[3 * 20 + 5], 0);
  EXPECT_EQ(std::count(m.mask.begin(), m.mask.end(), std::uint8_t{1}), 199);

  // Within three noise sigmas (3 x gain x spread = 0.06) nothing is left out.
  ImageBuf close = flat_picture(20, 10, 1, (0.1f - 0.05f) / 2.0f + 0.02f);
  EXPECT_EQ(outlier_mask(close, AffineTransform::identity(), stacked, 0.05f, 2.0f, 0.01f, 0.1f)
                .left_out,
            0u);
}

TEST(OutlierMask, OtherChannelCountsAndEmptyFramesKeepEveryPixel) {
  const ImageBuf stacked = flat_picture(8, 4, 1, 0.1f);
  // At 0.9 against 0.1 each pixel would disagree if compared, but three channels cannot be set
  // against one, so the mask stays at 1 throughout.
  const ImageBuf colour = flat_picture(8, 4, 3, 0.9f);
  const OutlierMask m = outlier_mask(colour, AffineTransform::identity(), stacked, 0, 1, 0.01f,
                                     0.1f);
  EXPECT_EQ(m.mask, std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(m.left_out, 0u);
  EXPECT_TRUE(outlier_mask(ImageBuf(0, 0, 1), AffineTransform::identity(), stacked, 0, 1, 0.01f,
                           0.1f)
                  .mask.empty());
}

}  // namespace
}  // namespace nightloom::pipeline
