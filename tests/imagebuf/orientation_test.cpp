/*
 * Checks how applying an EXIF orientation value moves the samples and swaps width and height. A
 * table runs the values 2 to 8 over a 3 x 2 picture. The other tests cover values that give no
 * result and a picture with two planes.
 */
#include "imagebuf/orientation.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace nightloom {
namespace {

// 1 2 3
// 4 5 6
ImageBuf three_by_two() { return ImageBuf({1, 2, 3, 4, 5, 6}, 3, 2, 1); }

TEST(ExifOrientation, EveryTransformOfThreeByTwo) {
  struct Case {
    std::uint16_t value;
    std::size_t w, h;
    std::vector<float> samples;
  };
  // Samples are listed row by row. For value 6 the first output row, 4 1, is the left input column
  // read from the bottom up.
  const Case cases[] = {
      {2, 3, 2, {3, 2, 1, 6, 5, 4}},  // mirror
      {3, 3, 2, {6, 5, 4, 3, 2, 1}},  // half turn
      {4, 3, 2, {4, 5, 6, 1, 2, 3}},  // vertical mirror
      {5, 2, 3, {1, 4, 2, 5, 3, 6}},  // transpose
      {6, 2, 3, {4, 1, 5, 2, 6, 3}},  // clockwise
      {7, 2, 3, {6, 3, 5, 2, 4, 1}},  // anti-transpose
      {8, 2, 3, {3, 6, 2, 5, 1, 4}},  // counter-clockwise
  };
  for (const auto& c : cases) {
    const auto out = imagebuf::apply_exif_orientation(three_by_two(), c.value);
    ASSERT_TRUE(out.has_value()) << c.value;
    EXPECT_EQ(out->width, c.w) << c.value;
    EXPECT_EQ(out->height, c.h) << c.value;
    EXPECT_EQ(out->channels, 1u);
    EXPECT_EQ(out->data, c.samples) << c.value;
  }
}

// Upright (1) gives an empty result just like values outside 1 to 8, so a caller then keeps using
// its own picture.
TEST(ExifOrientation, UprightAndUnknownValuesGiveNone) {
  for (std::uint16_t v : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{9}, std::uint16_t{255}, std::uint16_t{65535}}) {
    EXPECT_FALSE(imagebuf::apply_exif_orientation(three_by_two(), v).has_value()) << v;
  }
}

TEST(ExifOrientation, ValueSixOnFourByThreeGivesThreeByFourPerPlane) {
  ImageBuf in(4, 3, 2);
  // Each sample spells its place: channel 1, x = 2, y = 1 holds 112, so a swapped axis or plane
  // shows up.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t x = 0; x < 4; ++x) in.at(c, x, y) = static_cast<float>(100 * c + 10 * y + x);
  const auto out = imagebuf::apply_exif_orientation(in, 6);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->width, 3u);
  ASSERT_EQ(out->height, 4u);
  ASSERT_EQ(out->channels, 2u);
  // Clockwise: (x', y') reads (y', H-1-x').
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t y = 0; y < 4; ++y)
      for (std::size_t x = 0; x < 3; ++x) EXPECT_EQ(out->at(c, x, y), in.at(c, y, 2 - x));
}

}  // namespace
}  // namespace nightloom
