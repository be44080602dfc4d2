/*
 * These tests check apply_region, which adds a low-resolution change to a rectangle of a picture
 * given in fractions of its size. Within the rectangle the picture is split into a low-pass and
 * its detail; the change is added, the detail is scaled by the weights, and the result is faded in
 * from the border and clamped to 0..1. Small flat pictures give values that can be worked by hand,
 * one test restates the whole rule for a bit-exact comparison, and the last compares two picture
 * sizes. Results must not depend on the thread count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <limits>

#include "engine/pixels/blur.hpp"
#include "engine/with_threads.hpp"
#include "enhance/region_paste.hpp"

namespace nightloom::enhance {
namespace {

// The same change goes into all three planes and the same gain into every weight. The rectangle
// and the feather flag are left for the caller to set.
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
  // On the 200 x 200 picture these fractions give x = 20, y = 50, width 100 and height 50. F is
  // 0.08 of the shorter side: 0.08 * 50 = 4.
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
  // Column 22 is 2 pixels from the border, so 2 / 4 of the change is applied: 0.3 + 0.5 * 0.1 =
  // 0.35. With gain 1 the detail is kept whole, so the low-pass doesn't affect the sum.
  EXPECT_NEAR(image.at(1, 22, 70), 0.35f, 1e-6f);  // half way in
  EXPECT_NEAR(image.at(2, 24, 70), 0.4f, 1e-6f);   // F inside: the full result
  EXPECT_NEAR(image.at(0, 70, 75), 0.4f, 1e-6f);
  // The rectangle starts at row 50 and is 50 high, so row 100 is the first one below it.
  EXPECT_EQ(image.at(0, 70, 100), 0.3f);

  // Clamped to [0, 1].
  RegionEnhance big = uniform_region(10, 10, 0.9f, 1.0f);
  big.w = big.h = 1.0f;
  ImageBuf bright = flat(40, 40, 1, 0.3f);
  apply_region(big, bright);
  // 0.3 + 0.9 = 1.2 is clamped to 1.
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
  // The three changes are weighted into one: 0.02126 + 0.14304 + 0.02166 = 0.18596, so the sample
  // becomes about 0.386.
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
  // On the 100 x 100 picture 0.03 gives 3 pixels, and a start at 0.99 leaves only one column. NaN
  // needs its own case because it fails every ordered comparison, so a plain test for negative
  // values would let it through.
  const Case cases[] = {
      {"three pixels wide", 0.0f, 0.0f, 0.03f, 1.0f, false}, {"three pixels high", 0.0f, 0.0f, 1.0f, 0.03f, false},
      {"negative x", -0.2f, 0.0f, 1.0f, 1.0f, false},        {"negative width", 0.0f, 0.0f, -1.0f, 1.0f, false},
      {"NaN y", 0.0f, nan, 1.0f, 1.0f, false},               {"infinite height", 0.0f, 0.0f, 1.0f, inf, false},
      {"past the right edge", 0.99f, 0.0f, 1.0f, 1.0f, false}, {"short planes", 0.0f, 0.0f, 1.0f, 1.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero change with gain 0.5 means that a rectangle wrongly accepted would visibly alter
    // the picture.
    RegionEnhance r = uniform_region(10, 10, 0.1f, 0.5f);
    r.x = c.x, r.y = c.y, r.w = c.w, r.h = c.h;
    // One sample fewer than the 10 x 10 frame needs; reading by frame size would run past the end
    // of the plane.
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
  // 0.08 * 10 = 0.8 is raised to the minimum of 2, so column 1 gets half the change and column 2
  // all of it.
  EXPECT_NEAR(image.at(0, 1, 5), 0.35f, 1e-6f);
  EXPECT_NEAR(image.at(0, 2, 5), 0.4f, 1e-6f);
}

// The paste by its rule, with the rectangle copied out and blurred by
// planetary::gaussian_blur: the paste, which forms its low-pass in place,
// gives the same bits for three planes and for one, on any thread count.
TEST(RegionPaste, FollowsTheRuleWithTheSharedBlurBitForBit) {
  const std::size_t fw = 50, fh = 37;
  RegionEnhance r = uniform_region(fw, fh, 0.0f, 1.0f);
  for (std::size_t i = 0; i < fw * fh; ++i) {
    for (std::size_t c = 0; c < 3; ++c) r.planes[c][i] = 0.05f * std::sin(0.37f * static_cast<float>(i + 11 * c));
    // The gain swings between 0.35 and 1, so both the low-pass and the detail count in the result.
    r.weights[i] = 0.35f + 0.65f * (0.5f + 0.5f * std::cos(0.23f * static_cast<float>(i)));
  }
  r.x = 0.11f, r.y = 0.07f, r.w = 0.71f, r.h = 0.83f;
  r.feather = true;
  for (const std::size_t planes : {std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(planes);
    const std::size_t W = 333, H = 251;
    ImageBuf picture(W, H, planes);
    for (std::size_t i = 0; i < picture.data.size(); ++i)
      picture.data[i] = 0.5f + 0.45f * std::sin(0.013f * static_cast<float>(i)) * std::cos(0.0071f * static_cast<float>(i));

    // The rule.
    ImageBuf want = picture.clone();
    // Here the rectangle starts at (37, 18) and is 236 x 208, limited to what is left of the
    // picture. Its sides aren't multiples of the 50 x 37 frame, so sampling falls between frame
    // samples.
    const auto x0 = static_cast<std::size_t>(std::lround(r.x * static_cast<float>(W)));
    const auto y0 = static_cast<std::size_t>(std::lround(r.y * static_cast<float>(H)));
    const std::size_t rw = std::min(W - x0, static_cast<std::size_t>(std::lround(r.w * static_cast<float>(W))));
    const std::size_t rh = std::min(H - y0, static_cast<std::size_t>(std::lround(r.h * static_cast<float>(H))));
    const float F = std::max(0.08f * static_cast<float>(std::min(rw, rh)), 2.0f);
    // One scale, taken from the width, serves both axes: 236 / 50 = 4.72. The blur follows it,
    // with sigma 2 * 4.72 = 9.44 picture pixels.
    const float s = static_cast<float>(rw) / static_cast<float>(fw);
    const float sigma = std::max(2.0f * s, 0.5f);
    auto sample = [&](const std::vector<float>& p, std::size_t i, std::size_t j) {
      // Pixel centres are aligned by the half-pixel offsets, and the clamp repeats the frame's
      // edge: column 0 maps to about -0.39 and becomes 0. As the vertical axis uses the width's
      // scale, the lowest rows of the rectangle map past row 36 and repeat it.
      const float u = std::clamp((static_cast<float>(i) + 0.5f) / s - 0.5f, 0.0f, static_cast<float>(fw - 1));
      const float v = std::clamp((static_cast<float>(j) + 0.5f) / s - 0.5f, 0.0f, static_cast<float>(fh - 1));
      const auto u0 = static_cast<std::size_t>(std::floor(u)), v0 = static_cast<std::size_t>(std::floor(v));
      const std::size_t u1 = std::min(u0 + 1, fw - 1), v1 = std::min(v0 + 1, fh - 1);
      const float fu = u - static_cast<float>(u0), fv = v - static_cast<float>(v0);
      const float a = p[v0 * fw + u0], b = p[v0 * fw + u1], c = p[v1 * fw + u0], d = p[v1 * fw + u1];
      // The comparison is bit for bit, so the form and order of this arithmetic matter: an equal
      // formula such as a * (1 - t) + b * t may round differently.
      const float top = a + (b - a) * fu, bottom = c + (d - c) * fu;
      return top + (bottom - top) * fv;
    };
    for (std::size_t p = 0; p < planes; ++p) {
      // The originals are read from the untouched picture and the blur sees only the rectangle, so
      // pixels outside it have no influence on the low-pass.
      std::vector<float> orig(rw * rh);
      for (std::size_t j = 0; j < rh; ++j)
        for (std::size_t i = 0; i < rw; ++i) orig[j * rw + i] = picture.at(p, x0 + i, y0 + j);
      const std::vector<float> low = planetary::gaussian_blur(orig, rw, rh, sigma);
      for (std::size_t j = 0; j < rh; ++j)
        for (std::size_t i = 0; i < rw; ++i) {
          const float d = planes == 3 ? sample(r.planes[p], i, j)
                                      : 0.2126f * sample(r.planes[0], i, j) + 0.7152f * sample(r.planes[1], i, j) +
                                            0.0722f * sample(r.planes[2], i, j);
          const float g = sample(r.weights, i, j);
          // The distance to the nearest of the four sides is 0 on the border, where the sample
          // therefore stays exactly as it was.
          const auto e = static_cast<float>(std::min(std::min(i, rw - 1 - i), std::min(j, rh - 1 - j)));
          const float f = std::min(e / F, 1.0f);
          const float o = orig[j * rw + i], l = low[j * rw + i];
          // Gain 0 leaves only the low-pass plus the change, and gain 1 gives the original plus
          // the change.
          const float next = l + d + g * (o - l);
          want.at(p, x0 + i, y0 + j) = std::clamp(o + f * (next - o), 0.0f, 1.0f);
        }
    }
    for (const int threads : {1, 8}) {
      // Each run starts from a fresh clone, since apply_region writes into the picture it is
      // given.
      ImageBuf got = picture.clone();
      with_threads(threads, [&] {
        apply_region(r, got);
        return 0;
      });
      EXPECT_TRUE(got.data == std::vector<float>(want.data.begin(), want.data.end())) << threads;
    }
  }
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
  // Values depend on x / w and y / h, so both sizes show the same scene.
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
  // The rectangle is 480 x 360 in the full picture and 240 x 180 in the half one. The feather
  // width (28.8 and 14.4) and the blur both scale with it, which is what makes the results
  // comparable.
  apply_region(r, full);
  apply_region(r, half);
  float worst = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 300; y += 7) {
      for (std::size_t x = 0; x < 400; x += 7) {
        const float a = half.at(c, x, y);
        // One half-size pixel covers a 2 x 2 block of the full picture, so the block's mean is its
        // counterpart. The small offset between their centres is one reason for a tolerance rather
        // than equality.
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
