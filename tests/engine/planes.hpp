// Small helpers for the plane-filter tests: reproducible noisy planes and a
// bitwise comparison that reports the first differing sample.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nightloom::test {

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
