// Gaussian smoothing of one plane: a normalised Gaussian truncated at three
// sigma, applied separably (rows first, then columns) with mirrored edges.
//
// Input:        w*h samples of one plane, row-major; any values (NaN spreads
//               to the samples whose kernel reaches it; a NaN result carries
//               the first NaN that arose in its sum, taken in kernel order,
//               an infinity meeting one of the other sign giving the default
//               NaN).
// Kernel:       radius r = max(ceil(3*sigma), 1) (32-bit floats, truncated),
//               weights exp(-(i*i) / (sigma*(sigma+sigma))) for i = -r..r,
//               each divided by their sum taken from i = -r upwards. The radius
//               is capped at max(larger side of the picture, 4096), so a sigma
//               far beyond the picture costs no more than one that spans it,
//               while every realistic sigma keeps its full kernel.
// Edges:        position j on an axis of length N reads j for 0 <= j < N, -j
//               for j < 0 and 2*(N-1) - j for j >= N, clamped to 0..N-1 (the
//               edge sample is not repeated; the clamp decides where one
//               reflection does not reach back into a tiny picture).
// Output:       a new w*h plane; the input is unchanged. A sigma that is not
//               above 0 (also NaN), or so small that 2*sigma^2 is 0 in 32-bit
//               floats, gives an exact copy. Height 0 gives an empty plane, and
//               so does a plane whose length is not width*height.
// Determinism:  bit-identical for any thread count and instruction set: every
//               output sample starts at 0 and adds its taps' products in
//               kernel order on its own, no reduction, no fused multiply-add.
// Memory:       gaussian_blur: one intermediate plane besides the result;
//               gaussian_blur_into: none. Per worker, a padded strip of 64
//               rows or columns (64 x (side + 2r) samples) and a padded row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nightloom::planetary {

/// Mirrors j into 0..n-1 without repeating the edge sample; beyond one
/// reflection the clamp decides (the blur's edge rule).
[[nodiscard]] std::size_t mirror_index(std::int64_t j, std::int64_t n);

/// Radius max(ceil(3*sigma), 1) in 32-bit floats (NaN gives 1), truncated,
/// saturating, then limited to `max_radius` (at least 1).
[[nodiscard]] std::int32_t gaussian_radius(float sigma, std::int32_t max_radius);

/// The radius cap never falls below this, whatever the picture's size.
inline constexpr std::size_t min_radius_cap_px = 4096;

/// The 2r+1 normalised weights for offsets -r..r (a negative radius counts as 0).
[[nodiscard]] std::vector<float> gaussian_kernel(float sigma, std::int32_t radius);

/// Blurs one plane as described above.
[[nodiscard]] std::vector<float> gaussian_blur(std::span<const float> plane, std::size_t width,
                                               std::size_t height, float sigma);

/// The same samples written to caller-owned storage: `out` holds
/// width*height samples and may be `plane` itself (no other overlap). Answers
/// false, leaving `out` untouched, where gaussian_blur gives an empty plane or
/// `out` has another length.
[[nodiscard]] bool gaussian_blur_into(std::span<const float> plane, std::size_t width,
                                      std::size_t height, float sigma, std::span<float> out);

}  // namespace nightloom::planetary
