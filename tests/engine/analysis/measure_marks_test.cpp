/*
 * Draws synthetic pictures, each with one known trait, and checks the three measures taken from
 * them: large soft blotches, 8-pixel blocks and the width of a coloured frame. The thresholds are
 * loose where noise or texture is involved and exact where the measure must be zero.
 */
#include "engine/analysis/measure_marks.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/synth.hpp"

namespace nightloom::marks {
namespace {

TEST(MeasureMarks, TileSizes) {
  struct Case {
    std::size_t w, h, tile;
  };
  // The shorter side decides, as 60x2000 shows. Tiles don't go below 3 in these cases. In the
  // proportion of 600x500, a short side of 6000 would give 72, so the 64 shows an upper limit.
  for (const Case c : {Case{700, 700, 8}, Case{600, 500, 6}, Case{200, 200, 3}, Case{60, 2000, 3},
                       Case{20, 100, 3}, Case{9000, 6000, 64}}) {
    EXPECT_EQ(blotch_tile_size(c.w, c.h), c.tile) << c.w << "x" << c.h;
  }
}

TEST(MeasureMarks, FlatGreyHasNoMarks) {
  ImageBuf grey(200, 200, 3);
  for (float& v : grey.data) v = 0.3f;
  const ProcessingMarks m = measure_marks(grey);
  EXPECT_EQ(m.blotch, 0.0f);
  EXPECT_EQ(m.blocks, 0.0f);
  EXPECT_EQ(m.frame_px, 0u);
}

TEST(MeasureMarks, ConstantBlocksOfEightAreVeryBlocky) {
  ImageBuf img(128, 96, 1);
  for (std::size_t y = 0; y < 96; ++y) {
    for (std::size_t x = 0; x < 128; ++x) {
      // Integer division makes the value constant within each 8x8 block. Neighbours across differ
      // by 7 modulo 10 and neighbours down by 3, so every block edge is a step: block (1,0) is 0.7
      // and block (0,1) is 0.3.
      img.at(0, x, y) = static_cast<float>(((x / 8) * 7 + (y / 8) * 3) % 10) / 10.0f;
    }
  }
  EXPECT_GT(measure_marks(img).blocks, 1e6f);
}

TEST(MeasureMarks, NoiseHasNoBlocksAndLittleBlotch) {
  ImageBuf img(256, 256, 1);
  for (float& v : img.data) v = 0.1f;
  testsupport::add_gaussian_noise(img, 0.01, 3);
  const ProcessingMarks m = measure_marks(img);
  EXPECT_LT(m.blocks, 0.05f);
  EXPECT_LT(m.blotch, 1.0f);
}

// Soft large-scale blotches with almost no fine texture: the mark of heavy
// noise reduction.
TEST(MeasureMarks, SmoothBlotchesAreMeasured) {
  ImageBuf img(360, 360, 1);
  for (std::size_t y = 0; y < 360; ++y) {
    for (std::size_t x = 0; x < 360; ++x) {
      // One wave is about 94 pixels wide and 107 high, while adjacent pixels differ by at most
      // about 0.0013.
      img.at(0, x, y) = 0.1f + 0.02f * std::sin(static_cast<float>(x) / 15.0f) *
                                   std::cos(static_cast<float>(y) / 17.0f);
    }
  }
  EXPECT_GT(measure_marks(img).blotch, 5.0f);
  EXPECT_EQ(measure_marks(img).frame_px, 0u);  // mono
}

TEST(MeasureMarks, SmallPicturesSkipTheMeasures) {
  ImageBuf img(20, 100, 1);
  testsupport::add_gaussian_noise(img, 0.1, 1);
  // The noise is strong, so the zeros come from the 20-pixel side being too short to measure.
  const ProcessingMarks m = measure_marks(img);
  EXPECT_EQ(m.blotch, 0.0f);
  EXPECT_EQ(m.blocks, 0.0f);
}

TEST(MeasureMarks, ColouredFrameGivesItsWidth) {
  ImageBuf img(200, 160, 3);
  for (std::size_t y = 0; y < 160; ++y) {
    for (std::size_t x = 0; x < 200; ++x) {
      // The frame is 10 pixels wide at the sides but 6 at the top and bottom; the result is the
      // larger of the two.
      const bool border = x < 10 || y < 6 || x >= 190 || y >= 154;
      img.at(0, x, y) = border ? 0.9f : 0.2f;
      img.at(1, x, y) = border ? 0.1f : 0.2f;
      img.at(2, x, y) = border ? 0.1f : 0.2f;
    }
  }
  EXPECT_EQ(measure_marks(img).frame_px, 10u);
}

}  // namespace
}  // namespace nightloom::marks
