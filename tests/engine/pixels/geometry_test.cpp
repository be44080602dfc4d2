/*
 * Checks geometry::apply_frame_orientation by following single samples from source to result.
 * Labelled pictures give each sample a value computed from its plane and position, so an expected
 * value is simply the label of the source position. A Frame combines quarter turns, flips and a
 * crop, applied in that order, and the tests try each step alone before combining them. Where no
 * hand-written result exists, outputs are compared with each other, with the EXIF orientation
 * code, or across thread counts.
 */
#include "engine/pixels/geometry.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "imagebuf/orientation.hpp"
#include "engine/with_threads.hpp"

namespace nightloom {
namespace {

// Sample (x, y) of plane c holds c*1e6 + y*1000 + x, so every sample names its origin.
ImageBuf labelled(std::size_t w, std::size_t h, std::size_t channels = 1) {
  ImageBuf img(w, h, channels);
  // Labels are unique as long as x and y stay below 1000, and exact as long as they stay below
  // 2^24, where float stops holding every integer. The largest picture here, 1000 x 800 with two
  // planes, ends at 1799999.
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) img.at(c, x, y) = static_cast<float>(c * 1000000 + y * 1000 + x);
  return img;
}

// Must keep the same formula as labelled(), since expected values come from here.
float label(std::size_t c, std::size_t x, std::size_t y) { return static_cast<float>(c * 1000000 + y * 1000 + x); }

// The dimensions come first: 2 x 3 and 3 x 2 pictures can hold identical bytes, and memcmp needs
// both buffers to be equally long.
bool same(const ImageBuf& a, const ImageBuf& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

// Counts quarter turns clockwise.
Frame turns(std::uint8_t q) {
  Frame f;
  f.rotate = q;
  return f;
}

// The corners are fractions of the picture's width and height, not pixels.
Frame crop(float x0, float y0, float x1, float y1) {
  Frame f;
  f.crop = std::array<float, 4>{x0, y0, x1, y1};
  return f;
}

// The kept block is the source rectangle starting at (x0, y0) of size w x h.
void expect_block(const ImageBuf& out, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h) {
  // The size is asserted before the loops so that a wrong result is not read outside its bounds. A
  // fatal assertion returns from this helper only; the calling test carries on with its next case.
  ASSERT_EQ(out.width, w);
  ASSERT_EQ(out.height, h);
  for (std::size_t c = 0; c < out.channels; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) ASSERT_EQ(out.at(c, x, y), label(c, x0 + x, y0 + y)) << x << "," << y;
}

TEST(GeometryTurns, OneQuarterTurnOfThreeByTwo) {
  // 1 2 3      4 1
  // 4 5 6  ->  5 2
  //            6 3
  const ImageBuf in({1, 2, 3, 4, 5, 6}, 3, 2, 1);
  const ImageBuf out = geometry::apply_frame_orientation(in, turns(1));
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 3u);
  EXPECT_EQ(out.data, (std::vector<float>{4, 1, 5, 2, 6, 3}));
  EXPECT_EQ(geometry::apply_frame_orientation(in, turns(2)).data, (std::vector<float>{6, 5, 4, 3, 2, 1}));
  // Three clockwise turns amount to one anticlockwise turn, so the right column 3, 6 becomes the
  // top row.
  const ImageBuf ccw = geometry::apply_frame_orientation(in, turns(3));
  EXPECT_EQ(ccw.width, 2u);
  EXPECT_EQ(ccw.data, (std::vector<float>{3, 6, 2, 5, 1, 4}));
}

TEST(GeometryTurns, OnlyTheCountModuloFourMatters) {
  // Unequal sides make a missed swap of width and height visible, and 255, the largest count the
  // type holds, leaves remainder 3.
  const ImageBuf in = labelled(7, 4, 2);
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, turns(4)), in));
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, turns(0)), in));
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, turns(5)), geometry::apply_frame_orientation(in, turns(1))));
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, turns(255)), geometry::apply_frame_orientation(in, turns(3))));
  // One turn followed by three turns is the identity; two turns are both flips.
  const ImageBuf once = geometry::apply_frame_orientation(in, turns(1));
  EXPECT_TRUE(same(geometry::apply_frame_orientation(once, turns(3)), in));
  Frame both;
  both.flip_h = both.flip_v = true;
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, turns(2)), geometry::apply_frame_orientation(in, both)));
}

TEST(GeometryFlips, RowsReversedAndMiddleRowKept) {
  const ImageBuf in = labelled(4, 3, 2);
  Frame h;
  h.flip_h = true;
  const ImageBuf fh = geometry::apply_frame_orientation(in, h);
  Frame v;
  v.flip_v = true;
  const ImageBuf fv = geometry::apply_frame_orientation(in, v);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t x = 0; x < 4; ++x) {
        EXPECT_EQ(fh.at(c, x, y), label(c, 3 - x, y));
        EXPECT_EQ(fv.at(c, x, y), label(c, x, 2 - y));
      }
}

TEST(GeometryFlips, TurnThenFlipEqualsExifFive) {
  const ImageBuf in = labelled(5, 3, 3);
  Frame f;
  // The order matters. Turning 1 2 3 / 4 5 6 and then flipping gives 1 4 / 2 5 / 3 6, the
  // transpose that EXIF calls 5. Flipping first would give 6 3 / 5 2 / 4 1, which is EXIF 7.
  f.rotate = 1;
  f.flip_h = true;
  const auto exif = imagebuf::apply_exif_orientation(in, 5);
  ASSERT_TRUE(exif.has_value());
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, f), *exif));
}

TEST(GeometryCrop, WholeRectangleAndOutOfRangeFractionsLeaveThePictureUncropped) {
  const ImageBuf in = labelled(40, 30, 2);
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, crop(0, 0, 1, 1)), in));
  // Fractions are limited to 0..1, so this rectangle becomes the whole picture. A NaN start,
  // tested below, has the same effect as 0.
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, crop(-0.5f, -3.0f, 1.5f, 7.0f)), in));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(same(geometry::apply_frame_orientation(in, crop(nan, nan, 1.0f, 1.0f)), in));
}

TEST(GeometryCrop, RectanglesInPixels) {
  struct Case {
    std::size_t w, h;
    std::array<float, 4> fractions;
    std::size_t x0, y0, cw, ch;
  };
  // Edges are fraction times size, rounded, and a kept side is at least 16 pixels where the
  // picture allows it. If the widened band would pass the far edge, its start moves back: 0.99 of
  // 100 starts at 99 and is moved to 100 - 16 = 84.
  const Case cases[] = {
      {100, 100, {0.5f, 0.5f, 0.5f, 0.5f}, 50, 50, 16, 16},
      {100, 60, {0.99f, 0.0f, 1.0f, 1.0f}, 84, 0, 16, 60},
      {1000, 800, {0.5f, 0.5f, 0.5f, 0.5f}, 500, 400, 16, 16},
      {1000, 800, {0.99f, 0.0f, 1.0f, 1.0f}, 984, 0, 16, 800},
      // Halves round away from zero: 12.5 -> 13, 62.5 -> 63.
      {100, 40, {0.125f, 0.0f, 0.625f, 1.0f}, 13, 0, 50, 40},
      // A reversed pair gives a 16-pixel band starting at the first value.
      {100, 40, {0.6f, 0.0f, 0.2f, 1.0f}, 60, 0, 16, 40},
      // Clamped fractions beyond the edge, then widened back inside.
      {100, 100, {0.9f, -1.0f, 1.2f, 0.05f}, 84, 0, 16, 16},
      // Axes shorter than 16 px are kept whole.
      {10, 50, {0.2f, 0.2f, 0.5f, 0.9f}, 0, 10, 10, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " [" << c.fractions[0] << ", " << c.fractions[1] << ", "
                                      << c.fractions[2] << ", " << c.fractions[3] << "]");
    const ImageBuf in = labelled(c.w, c.h, 2);
    Frame f;
    f.crop = c.fractions;
    expect_block(geometry::apply_frame_orientation(in, f), c.x0, c.y0, c.cw, c.ch);
  }
}

TEST(GeometryCrop, CropIsInTheTurnedAndFlippedPicture) {
  const ImageBuf in = labelled(100, 40, 1);
  Frame f;
  f.rotate = 1;  // 40 x 100 after the turn
  f.flip_v = true;
  // Measured on the turned 40 x 100 picture, this keeps 20 x 25. Cropping the 100 x 40 source
  // first would keep 50 x 10 and come out as 10 x 50.
  f.crop = std::array<float, 4>{0.0f, 0.0f, 0.5f, 0.25f};
  const ImageBuf out = geometry::apply_frame_orientation(in, f);
  ASSERT_EQ(out.width, 20u);
  ASSERT_EQ(out.height, 25u);
  // Turned then flipped vertically: (x', y') reads (99 - y', 39 - x').
  for (std::size_t y = 0; y < out.height; ++y)
    for (std::size_t x = 0; x < out.width; ++x) ASSERT_EQ(out.at(0, x, y), label(0, 99 - y, 39 - x));
}

TEST(GeometrySamples, NaNAndChannelsCarriedThrough) {
  ImageBuf in = labelled(6, 5, 4);
  in.at(2, 1, 0) = std::numeric_limits<float>::quiet_NaN();
  const ImageBuf out = geometry::apply_frame_orientation(in, turns(1));
  EXPECT_EQ(out.channels, 4u);
  EXPECT_TRUE(std::isnan(out.at(2, 4, 1)));  // (1, 0) lands at (H-1-0, 1)
  // Counting shows that the sample was moved, not duplicated, and that no other plane received it.
  std::size_t nans = 0;
  for (float v : out.data) nans += std::isnan(v) ? 1 : 0;
  EXPECT_EQ(nans, 1u);
}

TEST(GeometryThreads, OneAndEightThreadsGiveTheSameBits) {
  const ImageBuf in = labelled(301, 203, 3);
  Frame f;
  f.rotate = 3;
  f.flip_h = f.flip_v = true;
  // The edges are 0.1 * 203 = 20.3 and 0.8 * 203 = 162.4 across, 0.2 * 301 = 60.2 and 0.9 * 301 =
  // 270.9 down, each rounded to the nearest pixel.
  f.crop = std::array<float, 4>{0.1f, 0.2f, 0.8f, 0.9f};
  const auto run = [&] { return geometry::apply_frame_orientation(in, f); };
  const ImageBuf one = with_threads(1, run);
  const ImageBuf eight = with_threads(8, run);
  EXPECT_TRUE(same(one, eight));
  EXPECT_EQ(one.width, 142u);   // 203 wide after the turn: 20 .. 162
  EXPECT_EQ(one.height, 211u);  // 301 high: 60 .. 271
}

TEST(GeometryEmpty, EmptyPictureStaysEmpty) {
  // The 16-pixel minimum must not widen an axis of length 0, and the channel count has to survive
  // although there are no samples.
  const ImageBuf empty(0, 0, 3);
  Frame f;
  f.rotate = 1;
  f.flip_h = f.flip_v = true;
  f.crop = std::array<float, 4>{0.2f, 0.2f, 0.4f, 0.4f};
  const ImageBuf out = geometry::apply_frame_orientation(empty, f);
  EXPECT_EQ(out.width, 0u);
  EXPECT_EQ(out.height, 0u);
  EXPECT_EQ(out.channels, 3u);
}

}  // namespace
}  // namespace nightloom
