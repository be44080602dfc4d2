// Detail enhancement of a finished picture: the wavelet layers of every
// plane are boosted where the picture holds signal and soft-thresholded
// where it does not, with or without protection of the stars.
//
// Layers:       5 a-trous layers and a residual per plane, finest first.
//               Layer k takes gain G(k) and noise-threshold factor T(k):
//               k=0: 0.5 b, 1.5; k=1: 0.3 b + 0.25 a, 1.0; k=2: a, 0.5;
//               k=3: a, 0.2; k>=4: 0.5 a, 0. A scale above 1 moves the
//               profile log2(scale) layers towards the coarse end (fractions
//               blend neighbouring entries).
// Strengths:    (a, b) = (coarse, fine), used as given: a negative value
//               weakens its layers. Both not above 0 (NaN counts as not
//               above 0) return an unclamped copy.
// Star guard:   `enhance_detail` fills the star pixels (map > 0.2) from
//               their surroundings before the boost and adds the stars back
//               unboosted afterwards; a map of the wrong length, or one
//               without a star pixel, gives the unguarded boost.
// Output:       a new picture of the input's shape, samples clamped to
//               0..1 (NaN stays NaN). The input is never changed.
// Determinism:  per-sample kernels on the pool, statistics by exact
//               histogram selection: bit-identical for any thread count.
// Memory:       the split's five layers, residual and row plane (not
//               zero-filled; reused from plane to plane and by the smoothings
//               of the mask and of the noise measure), a plane of the noise
//               measure's samples, the mask, the output, and with star guard
//               a byte per pixel for the stars and the fill's pyramid. The lean split in place
//               holds far less (see SplitMemory).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance {

/// Per channel, per layer noise sigmas (entry i for layer i).
using NoiseTable = std::vector<std::vector<float>>;

/// Gain and threshold factor of fractional layer position p (p >= 0).
struct LayerProfile {
  float gain = 0.0f;
  float factor = 0.0f;
};
[[nodiscard]] LayerProfile layer_profile(float a, float b, float position) noexcept;

/// Where the picture holds signal, 0..1 per pixel, from the residual of
/// its luminance (NaN stays NaN).
[[nodiscard]] std::vector<float> signal_mask(const ImageBuf& picture);

/// The layer boost proper; samples clamped to 0..1.
[[nodiscard]] ImageBuf detail_core(const ImageBuf& picture, float a, float b, std::span<const float> mask,
                                   const std::optional<NoiseTable>& noise, float scale);

/// The boost on the whole picture.
[[nodiscard]] ImageBuf boost_local_contrast(const ImageBuf& picture, float a, float b, float scale);

/// The boost with the stars of `star_map` (one value per pixel) protected.
[[nodiscard]] ImageBuf enhance_detail(const ImageBuf& picture, float a, float b, std::span<const float> star_map,
                                      float scale);

/// enhance_detail with the star map max(narrow, wide) (a NaN gives the other
/// value, over the shorter length), read from the two masks without forming
/// the map's plane.
[[nodiscard]] ImageBuf enhance_detail(const ImageBuf& picture, float a, float b, std::span<const float> narrow,
                                      std::span<const float> wide, float scale);

/// How the boost holds a plane's split. `whole`: every layer at once (five
/// smoothings per plane). `lean`: band by band of rows, each band widened by
/// the split's reach (62 rows a side); in a band each layer is made from two
/// smoothings held in turn, after a first pass that makes the residual (ten
/// smoothings per band). Beside the picture it holds the signal mask, a
/// plane of noise samples, a byte per pixel for the stars and their own
/// values, five band-sized planes and, for a moment, the fill's coarser
/// levels (2/3 of a plane). `automatic`: lean from `lean_split_min_samples`
/// on. Every choice gives the same bits.
enum class SplitMemory { automatic, whole, lean };
inline constexpr std::size_t lean_split_min_samples = std::size_t{8} << 20;
/// About how many samples a band of the lean split finishes.
inline constexpr std::size_t lean_band_samples = std::size_t{8} << 20;

/// The two-mask enhance_detail followed by protect_stars(enhanced plane,
/// original plane, `clamp_map`) on every plane, written over `picture` one
/// plane at a time: no second picture is held. Same bits as that sequence.
/// Memory: the working planes of enhance_detail less its output picture, or
/// those of the lean split. `band_rows`: the rows a band of the lean split
/// finishes (at least 124); 0 sizes bands to `lean_band_samples`.
void enhance_detail_in_place(ImageBuf& picture, float a, float b, std::span<const float> narrow,
                             std::span<const float> wide, float scale,
                             std::span<const float> clamp_map,
                             SplitMemory split = SplitMemory::automatic, std::size_t band_rows = 0);

}  // namespace nightloom::enhance
