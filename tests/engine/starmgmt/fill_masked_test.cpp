#include "engine/starmgmt/fill_masked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace nightloom::starmgmt {
namespace {

struct FillCase {
  const char* name;
  std::size_t w, h;
  std::vector<std::size_t> masked;  // pixel indices
  bool all_masked;
  float pixel_expected;  // expected value at every masked pixel (factor of v)
};

std::vector<std::size_t> last_row_and_column(std::size_t w, std::size_t h) {
  std::vector<std::size_t> out;
  for (std::size_t y = 0; y + 1 < h; ++y) out.push_back(y * w + w - 1);
  for (std::size_t x = 0; x < w; ++x) out.push_back((h - 1) * w + x);
  return out;
}

TEST(FillMasked, EdgeCases) {
  const float v = 0.4f;
  const std::vector<FillCase> cases = {
      {"no mask: exact copy", 6, 4, {}, false, 1.0f},
      {"narrow plane unchanged", 2, 9, {5}, false, 1.0f},
      {"low plane unchanged", 9, 2, {5}, false, 1.0f},
      {"all masked becomes 0", 4, 3, {}, true, 0.0f},
      {"flat even plane: one pixel takes the flat value", 8, 6, {3 * 8 + 5}, false, 1.0f},
      // Odd sides: the coarse cells over the masked corner alone are
      // filled from their neighbours, so the fill is the flat value.
      {"flat 5x5, bottom-right masked", 5, 5, {24}, false, 1.0f},
      {"flat 9x9, last row and column masked", 9, 9, last_row_and_column(9, 9), false, 1.0f},
      {"flat 17x5, last column masked", 17, 5, {16, 33, 50, 67, 84}, false, 1.0f},
      {"flat 7x3, bottom-right masked", 7, 3, {20}, false, 1.0f},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> plane(c.w * c.h, v);
    std::vector<std::uint8_t> mask(c.w * c.h, c.all_masked ? 1 : 0);
    for (std::size_t i : c.masked) {
      mask[i] = 1;
      plane[i] = 7.0f;  // a star: must not leak into the fill
    }
    const auto filled = fill_masked(plane, mask, c.w, c.h);
    const std::vector<float> out(filled.begin(), filled.end());
    ASSERT_EQ(out.size(), plane.size());
    if (c.w < 3 || c.h < 3 || (c.masked.empty() && !c.all_masked)) {
      EXPECT_EQ(out, plane);
      continue;
    }
    if (c.all_masked) {
      for (float x : out) EXPECT_EQ(x, 0.0f);
      continue;
    }
    for (std::size_t i = 0; i < plane.size(); ++i) {
      if (mask[i] == 0) EXPECT_EQ(out[i], v) << i;  // unmasked pixels kept exactly
    }
    for (std::size_t i : c.masked) EXPECT_FLOAT_EQ(out[i], c.pixel_expected * v) << i;
  }
}

TEST(FillMasked, InterpolatesALinearRamp) {
  const std::size_t w = 32, h = 32;
  std::vector<float> plane(w * h);
  std::vector<std::uint8_t> mask(w * h, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) plane[y * w + x] = 0.1f + 0.01f * static_cast<float>(x);
  for (std::size_t y = 14; y < 18; ++y)
    for (std::size_t x = 14; x < 18; ++x) {
      mask[y * w + x] = 1;
      plane[y * w + x] = 1.0f;
    }
  const auto out = fill_masked(plane, mask, w, h);
  for (std::size_t y = 14; y < 18; ++y)
    for (std::size_t x = 14; x < 18; ++x)
      EXPECT_NEAR(out[y * w + x], 0.1f + 0.01f * static_cast<float>(x), 0.02f);
}

// A ramp along x with the last row and column of an odd plane masked: the
// coarse cells above them are filled from the ramp beside them, so every
// fill is a mix of the ramp's own values (0.50 to 0.57) instead of sinking
// towards black.
TEST(FillMasked, OddPlaneEdgeFillsStayWithinTheRamp) {
  const std::size_t w = 9, h = 9;
  std::vector<float> plane(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) plane[y * w + x] = 0.5f + 0.01f * static_cast<float>(x);
  std::vector<std::uint8_t> mask(w * h, 0);
  for (const std::size_t i : last_row_and_column(w, h)) {
    mask[i] = 1;
    plane[i] = 0.0f;
  }
  const auto out = fill_masked(plane, mask, w, h);
  for (const std::size_t i : last_row_and_column(w, h)) {
    EXPECT_GE(out[i], 0.5f) << i;
    EXPECT_LE(out[i], 0.57f) << i;
  }
}

}  // namespace
}  // namespace nightloom::starmgmt
