// ImageBuf::sample_bicubic for the hot loops of the lucky stack: the
// interior, where all sixteen taps lie inside the plane, computed inline
// with the same arithmetic in the same order (so the same bits); a position
// near the border or not finite is handed to ImageBuf::sample_bicubic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// Plane c of `image` sampled at (x, y), bit-identical to
/// image.sample_bicubic(c, x, y).
[[nodiscard]] inline float sample_bicubic_inline(const ImageBuf& image, std::size_t c, float x,
                                                 float y) {
  const std::size_t w = image.width, h = image.height;
  // 1 <= x < w - 2 puts floor(x) - 1 .. floor(x) + 2 inside 0..w-1 (and the
  // clamp of the general path leaves x alone); NaN fails the test.
  if (!(x >= 1.0f && y >= 1.0f && x < static_cast<float>(w) - 2.0f &&
        y < static_cast<float>(h) - 2.0f)) {
    return image.sample_bicubic(c, x, y);
  }
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto ix = static_cast<std::int64_t>(fx);
  const auto iy = static_cast<std::int64_t>(fy);
  float wx[4], wy[4];
  {
    const float t = x - fx, t2 = t * t, t3 = t2 * t;
    wx[0] = (t2 - 0.5f * t3) - 0.5f * t;
    wx[1] = (1.5f * t3 - 2.5f * t2) + 1.0f;
    wx[2] = 0.5f * t + (2.0f * t2 - 1.5f * t3);
    wx[3] = 0.5f * t3 - 0.5f * t2;
  }
  {
    const float t = y - fy, t2 = t * t, t3 = t2 * t;
    wy[0] = (t2 - 0.5f * t3) - 0.5f * t;
    wy[1] = (1.5f * t3 - 2.5f * t2) + 1.0f;
    wy[2] = 0.5f * t + (2.0f * t2 - 1.5f * t3);
    wy[3] = 0.5f * t3 - 0.5f * t2;
  }
  const float* p = image.data.data() + c * w * h +
                   static_cast<std::size_t>(iy - 1) * w + static_cast<std::size_t>(ix - 1);
  float result = 0.0f;
  for (int j = 0; j < 4; ++j) {
    const float* r = p + static_cast<std::size_t>(j) * w;
    float acc = 0.0f;
    for (int i = 0; i < 4; ++i) acc += r[i] * wx[i];
    result += acc * wy[j];
  }
  return result;
}

}  // namespace nightloom::planetary
