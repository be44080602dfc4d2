#include "engine/pixels/separable_fir.hpp"

#include "util/cpu_clones.hpp"

#include <algorithm>

namespace nightloom::fir {

namespace {

/// Outputs per tile: the accumulator tile stays in the first-level cache.
constexpr std::size_t tile_samples = 512;

/// Taps are taken four at a time inside the sample loop, so each accumulator
/// is loaded and stored once per four taps; the additions per sample still
/// run in tap order. Always inlined, so that each clone below compiles the
/// loop for its own instruction set.
template <class SourceOf>
[[gnu::always_inline]] inline void accumulate(float* __restrict out, std::size_t n, const float* __restrict weights,
                       std::size_t taps, SourceOf source_of) {
  alignas(64) float acc[tile_samples];
  for (std::size_t x0 = 0; x0 < n; x0 += tile_samples) {
    const std::size_t len = std::min(tile_samples, n - x0);
    std::fill_n(acc, len, 0.0f);
    std::size_t k = 0;
    for (; k + 4 <= taps; k += 4) {
      const float* __restrict a = source_of(k) + x0;
      const float* __restrict b = source_of(k + 1) + x0;
      const float* __restrict c = source_of(k + 2) + x0;
      const float* __restrict d = source_of(k + 3) + x0;
      const float wa = weights[k], wb = weights[k + 1], wc = weights[k + 2], wd = weights[k + 3];
      for (std::size_t t = 0; t < len; ++t) {
        float s = acc[t];
        s += a[t] * wa;
        s += b[t] * wb;
        s += c[t] * wc;
        s += d[t] * wd;
        acc[t] = s;
      }
    }
    for (; k < taps; ++k) {
      const float* __restrict a = source_of(k) + x0;
      const float wa = weights[k];
      for (std::size_t t = 0; t < len; ++t) acc[t] += a[t] * wa;
    }
    std::copy_n(acc, len, out + x0);
  }
}

}  // namespace

// Both clones give the same bits: only the number of samples per
// instruction differs.
NIGHTLOOM_AVX2_CLONES void strided_taps(const float* src, float* out, std::size_t n,
                                        const float* weights, std::size_t taps,
                                        std::size_t tap_stride) {
  accumulate(out, n, weights, taps, [&](std::size_t k) { return src + k * tap_stride; });
}

NIGHTLOOM_AVX2_CLONES void row_taps(const float* const* rows, float* out, std::size_t n,
                                    const float* weights, std::size_t taps) {
  accumulate(out, n, weights, taps, [&](std::size_t k) { return rows[k]; });
}

}  // namespace nightloom::fir
