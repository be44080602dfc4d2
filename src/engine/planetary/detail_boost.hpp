// The wavelet sharpening of planetary pictures: every plane split into six
// a-trous layers and a residual; each layer optionally soft-thresholded at
// 3 d sigma (sigma = max(1.4826 MAD of every fifth sample, 1e-9)) and then
// multiplied by its gain; the plane summed back. Values are read at the
// fractional layer position k - log2(upscale) (clamped to 0..5), so after
// an upscale the coarser layers take the values meant for the finer ones.
//
// Neutral:      all gains within 1e-4 of 1 and all denoise values below
//               1e-4 (NaN is never neutral): a plain copy.
// Output:       a new picture of the input's shape, not clamped.
// Determinism:  planes in order, per-sample kernels on the pool, the noise
//               of each layer by selection, the layers side by side.
// Memory:       one plane's decomposition (8 planes), reused from plane to
//               plane, and the output.
#pragma once

#include <array>
#include <utility>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// Where layer k reads its values: entries lo and hi blended by f.
struct LayerPosition {
  std::size_t lo = 0;
  std::size_t hi = 1;
  float f = 0.0f;
};
[[nodiscard]] LayerPosition layer_position(std::size_t k, float upscale) noexcept;

[[nodiscard]] bool wavelets_neutral(const WaveletParams& params) noexcept;

[[nodiscard]] ImageBuf detail_boost(const ImageBuf& picture, const WaveletParams& params, float upscale);

/// detail_boost of one picture with two sets of values, equal to two calls,
/// sharing each plane's decomposition between them.
[[nodiscard]] std::pair<ImageBuf, ImageBuf> detail_boost_two(const ImageBuf& picture, const WaveletParams& first,
                                                             const WaveletParams& second, float upscale);

}  // namespace nightloom::planetary
