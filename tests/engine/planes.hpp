// Small helpers for the plane tests: a plane to draw on, reproducible noisy
// planes and a bitwise comparison that reports the first differing sample.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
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

/// same_bits, except that any two NaNs count as equal: the sign a NaN takes
/// where two NaNs meet in a sum depends on the operand order the compiler
/// chose for that loop, which two routes to the same values need not share.
inline ::testing::AssertionResult same_bits_nan_alike(const std::vector<float>& a,
                                                      const std::vector<float>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

/// `count` samples of `level` that end exactly where an inaccessible page
/// begins: a read one sample past the end stops the test program at once,
/// so a function that must not read past a short plane is held to it.
class GuardedSamples {
 public:
  GuardedSamples(std::size_t count, float level) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = count * sizeof(float);
    data_bytes_ = (bytes + page - 1) / page * page;
    total_ = data_bytes_ + page;
    void* m = ::mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(m);
    ::mprotect(base_ + data_bytes_, page, PROT_NONE);
    samples_ = reinterpret_cast<float*>(base_ + data_bytes_ - bytes);
    count_ = count;
    for (std::size_t i = 0; i < count; ++i) samples_[i] = level;
  }
  ~GuardedSamples() {
    if (base_ != nullptr) ::munmap(base_, total_);
  }
  GuardedSamples(const GuardedSamples&) = delete;
  GuardedSamples& operator=(const GuardedSamples&) = delete;
  [[nodiscard]] bool ready() const { return base_ != nullptr; }
  [[nodiscard]] std::span<float> span() const { return {samples_, count_}; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t data_bytes_ = 0, total_ = 0;
  float* samples_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace nightloom::test
