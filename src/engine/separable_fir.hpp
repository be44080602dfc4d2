// Inner loops shared by the separable filters (Gaussian blur, wavelet
// smoothing, resampling): weighted sums of taps laid out so that the loop over
// output samples runs over contiguous memory and vectorises.
//
// Summation order: every output sample starts at 0.0f and adds tap 0, tap 1,
// ... in order, each product formed separately (the build disables fused
// multiply-add). The loops run taps outermost over a short tile of outputs,
// which keeps each sample's order while letting the compiler vectorise across
// samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace nightloom::fir {

/// Outputs per tile: the accumulator tile stays in the first-level cache.
inline constexpr std::size_t tile_samples = 512;

/// out[x] = sum over k of src[x + k*tap_stride] * weights[k], for x in [0, n).
/// `src` must hold n + (taps - 1)*tap_stride samples (a row padded at both ends).
inline void strided_taps(const float* __restrict src, float* __restrict out, std::size_t n,
                         const float* __restrict weights, std::size_t taps,
                         std::size_t tap_stride) {
  alignas(64) float acc[tile_samples];
  for (std::size_t x0 = 0; x0 < n; x0 += tile_samples) {
    const std::size_t len = std::min(tile_samples, n - x0);
    std::fill_n(acc, len, 0.0f);
    for (std::size_t k = 0; k < taps; ++k) {
      const float* s = src + x0 + k * tap_stride;
      const float wk = weights[k];
      for (std::size_t t = 0; t < len; ++t) acc[t] += s[t] * wk;
    }
    std::copy_n(acc, len, out + x0);
  }
}

/// out[x] = sum over k of rows[k][x] * weights[k], for x in [0, n): one output
/// row from whole input rows (the column pass of a separable filter).
inline void row_taps(const float* const* rows, float* __restrict out, std::size_t n,
                     const float* __restrict weights, std::size_t taps) {
  alignas(64) float acc[tile_samples];
  for (std::size_t x0 = 0; x0 < n; x0 += tile_samples) {
    const std::size_t len = std::min(tile_samples, n - x0);
    std::fill_n(acc, len, 0.0f);
    for (std::size_t k = 0; k < taps; ++k) {
      const float* __restrict s = rows[k] + x0;
      const float wk = weights[k];
      for (std::size_t t = 0; t < len; ++t) acc[t] += s[t] * wk;
    }
    std::copy_n(acc, len, out + x0);
  }
}

}  // namespace nightloom::fir
