// Small helpers for the plane tests: a plane to draw on, reproducible noisy
// planes and a bitwise comparison that reports the first differing sample.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nightloom::test {

/// A width x height plane of samples, row-major, every sample `level` at first.
struct Plane {
  std::size_t w, h;
  std::vector<float> v;
  Plane(std::size_t width, std::size_t height, float level)
      : w(width), h(height), v(width * height, level) {}
  float& at(std::size_t x, std::size_t y) { return v[y * w + x]; }
  /// Sets the samples of columns [x0, x1) in rows [y0, y1) to `value`.
  void fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, float value) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) at(x, y) = value;
  }
};

/// w*h samples in [0, 1) from a fixed linear congruential sequence.
inline std::vector<float> noise_plane(std::size_t w, std::size_t h, std::uint32_t seed = 1) {
  std::vector<float> v(w * h);
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 16777216.0f;
  }
  return v;
}

/// True when both lists hold the same bits; otherwise adds a failure naming the first difference.
inline ::testing::AssertionResult same_bits(const std::vector<float>& a,
                                            const std::vector<float>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace nightloom::test
