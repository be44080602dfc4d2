#include "engine/stacking/coverage_crop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace nightloom {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Mask = std::vector<std::uint8_t>;

TEST(CoverageCrop, FullFrameWithoutLowCoverage) {
  EXPECT_EQ(stack::coverage_crop(Mask(100 * 60, 0), 100, 60, 0.01f), (CropRect{0, 0, 100, 60}));
  // Wrong length and degenerate sizes.
  EXPECT_EQ(stack::coverage_crop(Mask(10, 1), 100, 60, 0.01f), (CropRect{0, 0, 100, 60}));
  EXPECT_EQ(stack::coverage_crop(Mask(50, 1), 50, 1, 0.01f), (CropRect{0, 0, 50, 1}));
}

TEST(CoverageCrop, PeelsTheWorstEdgesWithinAnEighth) {
  // The leftmost 20 columns are low: 12 columns go on the left (the
  // limit); then top and bottom tie at 8 of 88 and take 12 rows each.
  Mask m(100 * 100, 0);
  for (std::size_t y = 0; y < 100; ++y) {
    for (std::size_t x = 0; x < 20; ++x) m[y * 100 + x] = 1;
  }
  EXPECT_EQ(stack::coverage_crop(m, 100, 100, 0.01f), (CropRect{12, 12, 100, 88}));
}

TEST(CoverageCrop, ThresholdAndNarrowImages) {
  // A left column with exactly 1 of 100 low stays; 2 of 100 goes.
  Mask m(50 * 100, 0);
  m[7 * 50] = 1;
  EXPECT_EQ(stack::coverage_crop(m, 50, 100, 0.01f), (CropRect{0, 0, 50, 100}));
  m[8 * 50] = 1;
  EXPECT_EQ(stack::coverage_crop(m, 50, 100, 0.01f), (CropRect{1, 0, 50, 100}));

  // Under 8 pixels wide, no column may go (the rows, 1 of 7 low, may:
  // five from the top, then five from the bottom).
  Mask narrow(7 * 40, 0);
  for (std::size_t y = 0; y < 40; ++y) narrow[y * 7] = 1;
  EXPECT_EQ(stack::coverage_crop(narrow, 7, 40, 0.01f), (CropRect{0, 5, 7, 35}));
}

TEST(CropToRect, CopiesTheRectangleOfEveryPlane) {
  ImageBuf img(5, 4, 2);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
  const ImageBuf same = stack::crop_to_rect(img, CropRect{0, 0, 5, 4});
  EXPECT_EQ(same.data, img.data);
  EXPECT_EQ(stack::crop_to_rect(img, CropRect{3, 1, 3, 4}).data, img.data);  // empty

  const ImageBuf cut = stack::crop_to_rect(img, CropRect{1, 2, 4, 4});
  ASSERT_EQ(cut.width, 3u);
  ASSERT_EQ(cut.height, 2u);
  ASSERT_EQ(cut.channels, 2u);
  EXPECT_EQ(cut.data, (std::vector<float>{11, 12, 13, 16, 17, 18, 31, 32, 33, 36, 37, 38}));
}

// A 10-wide picture whose rows `valid_rows` are fully covered, with NaN
// elsewhere in plane 1 only (validity needs every plane).
ImageBuf picture(std::size_t height, const std::vector<bool>& row_valid, bool checker_rest) {
  ImageBuf img(10, height, 2);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < 10; ++x) {
      const bool ok = row_valid[y] || (checker_rest && (x + y) % 2 == 0);
      img.at(0, x, y) = 1.0f;
      img.at(1, x, y) = ok ? 2.0f : kNaN;
    }
  }
  return img;
}

TEST(CropToLargestCovered, CutsOnlyWhenTheRectangleKeepsHalf) {
  // 60 covered pixels above a gap row, 40 below: the 60% rectangle is cut.
  std::vector<bool> rows(11, true);
  rows[6] = false;
  const auto cut = stack::crop_to_largest_covered(picture(11, rows, false));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->rect, (CropRect{0, 0, 10, 6}));
  EXPECT_EQ(cut->kept_share, 0.6f);
  EXPECT_EQ(cut->image.width, 10u);
  EXPECT_EQ(cut->image.height, 6u);

  // 40 covered pixels in a block, 60 more scattered like a chessboard:
  // the best rectangle holds 40% and nothing is cut.
  std::vector<bool> rows40(17, false);
  for (std::size_t y = 0; y < 4; ++y) rows40[y] = true;
  ImageBuf img = picture(17, rows40, false);
  for (std::size_t y = 5; y < 17; ++y) {
    for (std::size_t x = 0; x < 10; ++x) img.at(1, x, y) = (x + y) % 2 == 0 ? 2.0f : kNaN;
  }
  EXPECT_FALSE(stack::crop_to_largest_covered(img).has_value());

  // Fully covered and empty pictures are not cut.
  EXPECT_FALSE(stack::crop_to_largest_covered(ImageBuf(8, 8, 3)).has_value());
  EXPECT_FALSE(stack::crop_to_largest_covered(ImageBuf()).has_value());
}

}  // namespace
}  // namespace nightloom
