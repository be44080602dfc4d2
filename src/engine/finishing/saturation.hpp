// Saturation about Rec.709 luminance (plain, held inside the colour gamut,
// or weighted by a star mask) and soft-threshold shrinkage of wavelet
// detail coefficients (plain, or attenuated by a mask).
//
// Input:        colour kernels take three planes of equal length (red,
//               green, blue); shrink kernels one plane of signed detail
//               coefficients. All work in place.
// Determinism:  element-wise on the pool; the split changes no result.
#pragma once

#include <span>

namespace nightloom::color {

/// c' = max(L + s (c - L), 0) per channel; no upper clamp.
void saturate(std::span<float> red, std::span<float> green, std::span<float> blue, float s);

/// Like saturate, but for s > 1 the factor is lowered per pixel so that no
/// channel inside [0, 1] leaves it (never below 1).
void saturate_in_gamut(std::span<float> red, std::span<float> green, std::span<float> blue, float s);

/// Saturation by 1 + w (s - 1) with w = clamp(mask, 0, 1), clamped to
/// [0, 1]; pixels with w <= 0 are not changed. Needs a mask of the planes' length.
void saturate_stars(std::span<float> red, std::span<float> green, std::span<float> blue,
                    std::span<const float> star_mask, float s);

/// Soft threshold: 0 for |v| <= t, else sign(v) (|v| - t).
void shrink(std::span<float> values, float t);

/// Soft threshold with a local threshold t (1 - h q_i); values whose local
/// threshold is not above 0 are unchanged.
void shrink_masked(std::span<float> values, std::span<const float> mask, float t, float h);

}  // namespace nightloom::color
