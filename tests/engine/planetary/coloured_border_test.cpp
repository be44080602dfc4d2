#include "engine/planetary/coloured_border.hpp"

#include <gtest/gtest.h>

namespace nightloom::planetary {
namespace {

/// Grey content with a red margin of the given depths (left, top, right,
/// bottom; 0 for none).
ImageBuf framed(std::size_t w, std::size_t h, std::size_t l, std::size_t t, std::size_t r,
                std::size_t b) {
  ImageBuf img(w, h, 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const bool border = x < l || y < t || x >= w - r || y >= h - b;
      img.at(0, x, y) = border ? 0.8f : 0.3f;
      img.at(1, x, y) = border ? 0.1f : 0.3f;
      img.at(2, x, y) = border ? 0.1f : 0.3f;
    }
  }
  return img;
}

TEST(ColouredBorder, FramesOnTwoOrMoreSidesGiveTheInnerBox) {
  EXPECT_EQ(find_coloured_border(framed(200, 150, 12, 7, 9, 0)),
            (BorderBox{12, 7, 191, 150}));
  EXPECT_EQ(find_coloured_border(framed(200, 150, 5, 5, 5, 5)), (BorderBox{5, 5, 195, 145}));
  // A margin deeper than 29 lines has no plain lines within reach: 32.
  EXPECT_EQ(find_coloured_border(framed(200, 150, 40, 40, 0, 0)), (BorderBox{32, 32, 200, 150}));
}

TEST(ColouredBorder, NoBox) {
  EXPECT_EQ(find_coloured_border(framed(200, 150, 8, 0, 0, 0)), std::nullopt);   // one side
  EXPECT_EQ(find_coloured_border(framed(127, 150, 8, 8, 8, 8)), std::nullopt);   // too narrow
  EXPECT_EQ(find_coloured_border(framed(200, 150, 0, 0, 0, 0)), std::nullopt);   // no margin
  ImageBuf grey(200, 150, 3);
  for (std::size_t i = 0; i < grey.data.size(); ++i) grey.data[i] = (i % 150) < 10 ? 1.0f : 0.2f;
  EXPECT_EQ(find_coloured_border(grey), std::nullopt);  // equal planes score 0
  EXPECT_EQ(find_coloured_border(ImageBuf(200, 150, 1)), std::nullopt);
}

}  // namespace
}  // namespace nightloom::planetary
