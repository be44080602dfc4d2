// The signal mask of a luminance plane for the masked deblur: 0 on the sky,
// rising to 1 where the plane stands clearly above it.
//
// Sky level m: the upper median of every k-th finite sample (k keeps the
// count near 200000); noise s: their MAD sigma, at least 1e-7. A sample v
// maps to clamp((v - m - s) / (4 s), 0, 1): nothing within one sigma of the
// sky, everything five sigma above it. Non-finite samples map to 0.
//
// Output:       a new plane of width x height values in 0..1; a plane of
//               another length gives an empty plane. Never fails.
// Determinism:  element-wise on the pool; bit-identical for any thread count.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nightloom::deconvolve {

[[nodiscard]] std::vector<float> normalise_plane(std::span<const float> luminance, std::size_t width,
                                                 std::size_t height);

}  // namespace nightloom::deconvolve
