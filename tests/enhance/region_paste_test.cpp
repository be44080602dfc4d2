#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/with_threads.hpp"
#include "enhance/region_paste.hpp"

namespace nightloom::enhance {
namespace {

RegionEnhance uniform_region(std::size_t fw, std::size_t fh, float change, float gain) {
  RegionEnhance r;
  r.frame_w = fw;
  r.frame_h = fh;
  for (auto& p : r.planes) p.assign(fw * fh, change);
  r.weights.assign(fw * fh, gain);
  return r;
}

ImageBuf flat(std::size_t w, std::size_t h, std::size_t c, float v) {
  ImageBuf image(w, h, c);
  std::fill(image.data.begin(), image.data.end(), v);
  return image;
}

TEST(RegionPaste, ChangeIsFeatheredInFromTheBorder) {
  // A 100 x 50 rectangle: F = 4.
  RegionEnhance r = uniform_region(50, 25, 0.1f, 1.0f);
  r.x = 0.1f;
  r.y = 0.25f;
  r.w = 0.5f;
  r.h = 0.25f;
  r.feather = true;
  ImageBuf image = flat(200, 200, 3, 0.3f);
  apply_region(r, image);
  // Rectangle (20, 50) .. (119, 99).
  EXPECT_EQ(image.at(0, 19, 70), 0.3f);
  EXPECT_EQ(image.at(0, 20, 70), 0.3f);        // on the border: unchanged
  EXPECT_NEAR(image.at(1, 22, 70), 0.35f, 1e-6f);  // half way in
  EXPECT_NEAR(image.at(2, 24, 70), 0.4f, 1e-6f);   // F inside: the full result
  EXPECT_NEAR(image.at(0, 70, 75), 0.4f, 1e-6f);
  EXPECT_EQ(image.at(0, 70, 100), 0.3f);

  // Clamped to [0, 1].
  RegionEnhance big = uniform_region(10, 10, 0.9f, 1.0f);
  big.w = big.h = 1.0f;
  ImageBuf bright = flat(40, 40, 1, 0.3f);
  apply_region(big, bright);
  EXPECT_EQ(bright.at(0, 20, 20), 1.0f);
}

TEST(RegionPaste, OneOrTwoPlanesTakeTheLuminanceMix) {
  RegionEnhance r = uniform_region(20, 20, 0.0f, 1.0f);
  std::fill(r.planes[0].begin(), r.planes[0].end(), 0.1f);
  std::fill(r.planes[1].begin(), r.planes[1].end(), 0.2f);
  std::fill(r.planes[2].begin(), r.planes[2].end(), 0.3f);
  r.w = r.h = 1.0f;
  ImageBuf grey = flat(40, 40, 1, 0.2f);
  apply_region(r, grey);
  EXPECT_NEAR(grey.at(0, 20, 20), 0.2f + 0.2126f * 0.1f + 0.7152f * 0.2f + 0.0722f * 0.3f, 1e-6f);
}

TEST(RegionPaste, DegenerateOrBadRecordsLeaveThePictureUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float x, y, w, h;
    bool short_planes;
  };
  const Case cases[] = {
      {"three pixels wide", 0.0f, 0.0f, 0.03f, 1.0f, false}, {"three pixels high", 0.0f, 0.0f, 1.0f, 0.03f, false},
      {"negative x", -0.2f, 0.0f, 1.0f, 1.0f, false},        {"negative width", 0.0f, 0.0f, -1.0f, 1.0f, false},
      {"NaN y", 0.0f, nan, 1.0f, 1.0f, false},               {"infinite height", 0.0f, 0.0f, 1.0f, inf, false},
      {"past the right edge", 0.99f, 0.0f, 1.0f, 1.0f, false}, {"short planes", 0.0f, 0.0f, 1.0f, 1.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionEnhance r = uniform_region(10, 10, 0.1f, 0.5f);
    r.x = c.x, r.y = c.y, r.w = c.w, r.h = c.h;
    if (c.short_planes) r.planes[2].resize(99);
    ImageBuf image = flat(100, 100, 3, 0.3f);
    image.at(1, 50, 50) = 0.9f;
    const ImageBuf before = image.clone();
    apply_region(r, image);
    EXPECT_TRUE(image.data == std::vector<float>(before.data)) << c.name;
  }
  // A 10 x 10 rectangle with feather uses F = 2.
  RegionEnhance r = uniform_region(10, 10, 0.1f, 1.0f);
  r.w = r.h = 0.1f;
  r.feather = true;
  ImageBuf image = flat(100, 100, 1, 0.3f);
  apply_region(r, image);
  EXPECT_NEAR(image.at(0, 1, 5), 0.35f, 1e-6f);
  EXPECT_NEAR(image.at(0, 2, 5), 0.4f, 1e-6f);
}

TEST(RegionPaste, RenderAndHalfSizeCopyAgree) {
  // A smooth change ramp and gain 1 on a smooth picture.
  const std::size_t fw = 64, fh = 48;
  RegionEnhance r = uniform_region(fw, fh, 0.0f, 1.0f);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < fh; ++y) {
      for (std::size_t x = 0; x < fw; ++x) {
        r.planes[c][y * fw + x] = 0.1f * std::sin(static_cast<float>(x) / 12.0f + c) * std::cos(static_cast<float>(y) / 9.0f);
      }
    }
  }
  r.x = 0.2f, r.y = 0.1f, r.w = 0.6f, r.h = 0.6f;
  r.feather = true;
  auto picture = [](std::size_t w, std::size_t h) {
    ImageBuf image(w, h, 3);
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          const float u = static_cast<float>(x) / static_cast<float>(w), v = static_cast<float>(y) / static_cast<float>(h);
          image.at(c, x, y) = 0.3f + 0.2f * u * v + 0.05f * static_cast<float>(c);
        }
      }
    }
    return image;
  };
  ImageBuf full = picture(800, 600), half = picture(400, 300);
  apply_region(r, full);
  apply_region(r, half);
  float worst = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 300; y += 7) {
      for (std::size_t x = 0; x < 400; x += 7) {
        const float a = half.at(c, x, y);
        const float b = 0.25f * (full.at(c, 2 * x, 2 * y) + full.at(c, 2 * x + 1, 2 * y) + full.at(c, 2 * x, 2 * y + 1) +
                                 full.at(c, 2 * x + 1, 2 * y + 1));
        worst = std::max(worst, std::fabs(a - b));
      }
    }
  }
  EXPECT_LT(worst, 0.01f);

  ImageBuf one = picture(800, 600), eight = picture(800, 600);
  with_threads(1, [&] { apply_region(r, one); return 0; });
  with_threads(8, [&] { apply_region(r, eight); return 0; });
  EXPECT_TRUE(one.data == std::vector<float>(eight.data));
}

}  // namespace
}  // namespace nightloom::enhance
