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
  float pixel_expected;  // expected value at the last masked pixel (factor of v)
};

TEST(FillMasked, EdgeCases) {
  const float v = 0.4f;
  const std::vector<FillCase> cases = {
      {"no mask: exact copy", 6, 4, {}, false, 1.0f},
      {"narrow plane unchanged", 2, 9, {5}, false, 1.0f},
      {"low plane unchanged", 9, 2, {5}, false, 1.0f},
      {"all masked becomes 0", 4, 3, {}, true, 0.0f},
      {"flat even plane: one pixel takes the flat value", 8, 6, {3 * 8 + 5}, false, 1.0f},
      {"flat 5x5, bottom-right masked", 5, 5, {24}, false, 0.68359375f},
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
    EXPECT_FLOAT_EQ(out[c.masked.back()], c.pixel_expected * v);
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

}  // namespace
}  // namespace nightloom::starmgmt
