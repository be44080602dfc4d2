// The limb rim cap: sharpening leaves a bright rim just inside a planet's
// limb and a dark ripple behind it. Both are measured ring by ring in 24
// sectors against a reference picture of the same disc; when either passes
// its threshold the outer rings are capped at the level the reference's
// ring-to-band ratio allows, then kept from standing brighter than the
// rings just inside them, and optionally reshaped after a third picture.
//
// Environment:  read at each call: NIGHTLOOM_RIM_RIPPLE (0.01),
//               NIGHTLOOM_RIM_RIM (0.03) (NaN or text that does not parse
//               gives the default), NIGHTLOOM_RIM_DEBUG (any value prints the
//               measures), NIGHTLOOM_RIM_MONOTONE (on unless exactly "0"),
//               NIGHTLOOM_LIMB_RESHAPE (off unless set to anything but "0").
// Bounds:       depths rounding above 32767 px and sharpened pictures with no
//               finite luminance return the unchanged copy.
// Local means:  summed-area tables in f64 over the part of the picture the
//               masked values can reach (identical sums, less work),
//               evaluated only where a ring needs them.
// Determinism:  tables are built one per task in a fixed order; per-pixel
//               passes write disjoint samples; no reductions across threads.
// Failures:     none; when nothing is corrected the result is a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// The sizes a depth gives: d corrected rings, K = 2 d labelled rings, the
/// ring window Rr = max(d, 4) and the band window Rb = 2 K.
struct RimSizes {
  std::uint32_t d = 0;
  std::uint32_t K = 0;
  std::uint32_t Rr = 0;
  std::uint32_t Rb = 0;
};
/// None for a depth below 1 (or NaN) or one that rounds above 32767.
[[nodiscard]] std::optional<RimSizes> rim_sizes(float depth);

/// Window sums (columns x-R..x+R, rows y-R..y+R, clipped) of every pixel.
[[nodiscard]] std::vector<double> box_sum(std::span<const float> values, std::size_t width, std::size_t height,
                                          std::size_t radius);

/// box_sum(values x mask) / counts where the count is at least 1, else 0.
[[nodiscard]] std::vector<double> masked_local_mean(std::span<const float> values, std::span<const float> mask,
                                                    std::span<const double> counts, std::size_t width,
                                                    std::size_t height, std::size_t radius);

/// 1.0 where lo <= label <= hi, else 0.0.
[[nodiscard]] std::vector<float> ring_band_mask(std::span<const std::uint16_t> labels, std::uint32_t lo,
                                                std::uint32_t hi);

/// Every value times its gain clamped to 0.5..2.
void apply_clamped_gains(std::span<float> plane, std::span<const float> gains);

/// The worst measures of the last call's sectors (for the chain's tests and diagnostics).
struct RimMeasure {
  double ripple = 0.0;
  double rim = 0.0;
};

/// The cap; a copy of `sharpened` when nothing is corrected.
[[nodiscard]] ImageBuf cap_limb_rim(const ImageBuf& sharpened, const ImageBuf& reference, const ImageBuf& shape,
                                    float depth, const EnvLookup& env, RimMeasure* measure = nullptr);

}  // namespace nightloom::planetary
