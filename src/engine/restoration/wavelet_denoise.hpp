// Wavelet denoise of a finished picture: the detail layers of an a-trous
// decomposition are soft-thresholded layer by layer, with a threshold from
// each layer's robust noise, lowered where the picture holds signal. Colour
// pictures are treated as luminance plus three colour differences, the
// differences more strongly. Also the signal mask and the neighbourhood
// medians other stages use.
//
// Input:        an ImageBuf of 1..3 channels (finished, nominally 0..1).
// Output:       a new picture of the same size, clamped to 0..1 (NaN stays);
//               strength <= 0 or 0 layers give an exact copy.
// Determinism:  per-pixel steps on the pool; the medians are exact
//               selections (integer counts on the pool); bit-identical for
//               any thread count.
// Failures:     none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::denoise {

inline constexpr std::size_t max_layers = 6;

struct DenoiseParams {
  std::size_t layers = 4;
  float strength = 0.0f;
  float mask_relief = 0.0f;
  float chroma_boost = 1.0f;
  bool measure_on_signal = false;
  /// How the split is held: every layer at once (`whole`), or each layer
  /// made in turn from two smoothings after a first pass for the residual
  /// (`lean`: two planes fewer, twice the smoothings); `automatic` is lean
  /// from 8 Mi samples per plane on. Every choice gives the same bits.
  enum class Split { automatic, whole, lean } split = Split::automatic;
};

[[nodiscard]] ImageBuf denoise_image(const ImageBuf& picture, const DenoiseParams& params);

/// denoise_image() written over the picture itself, bit for bit: each plane
/// is replaced once it has been read, so no second picture is made. Besides
/// the picture it holds n + 4 planes (luminance, whose plane later takes the
/// shrunk luminance, signal mask, the n layers, the residual and one scratch
/// plane), or 6 with the lean split, in one block which every plane and
/// level reuses.
void denoise_in_place(ImageBuf& picture, const DenoiseParams& params);

/// The residual of wavelet::decompose(plane, width, height, levels), bit
/// for bit, without the detail layers: `levels` smoothings into `out`, with
/// `spare` as scratch. Each of the two keeps its memory when it already has
/// the plane's length. A plane of the wrong length empties `out`.
void smoothed_residual_into(std::span<const float> plane, std::size_t width, std::size_t height,
                            std::size_t levels, std::vector<float>& out, std::vector<float>& spare);
[[nodiscard]] std::vector<float> smoothed_residual(std::span<const float> plane, std::size_t width,
                                                   std::size_t height, std::size_t levels);

/// Soft-thresholds the n detail layers of one plane; `sample_mask` (one byte
/// per pixel, 1 = usable for the noise estimate) may be empty.
[[nodiscard]] std::vector<float> shrink_layers(std::span<const float> plane, std::size_t width,
                                               std::size_t height, std::size_t n,
                                               std::span<const float> mask, float strength,
                                               float mask_relief,
                                               std::span<const std::uint8_t> sample_mask);

/// clamp((x - m) / (6 sigma), 0, 1) about the median m and MAD sigma of every
/// seventh finite sample; all zeros without one.
[[nodiscard]] std::vector<float> signal_mask(std::span<const float> plane);

/// (median of the 8 pixels around (x, y), median of the 16 of the 5x5 ring),
/// each the mean of the two middle values; 2 <= x < W-2 and 2 <= y < H-2.
[[nodiscard]] std::pair<float, float> neighbour_medians_at(std::span<const float> plane,
                                                           std::size_t width, std::size_t x,
                                                           std::size_t y);

}  // namespace nightloom::denoise
