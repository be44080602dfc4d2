// Star and detail kernels of the finishing stages: the row-parallel search
// for star peaks of the narrowband-stars stage (with its 5-sigma
// threshold), and the core compression and detail-layer addition of the
// planetary finish.
//
// Determinism:  rows and elements run on the pool; the peak list is in row
//               order whatever the scheduling.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"

namespace nightloom::pipeline {

/// Local-maximum peaks (half-window 3) of rows 3 .. height - 4, searched in
/// parallel and joined in row order; 6 rows or fewer give none.
[[nodiscard]] std::vector<stars::StarRecord> find_star_peaks(std::span<const float> luminance, std::size_t width,
                                                             std::size_t height, float threshold);

/// The stage's threshold: 5 MAD sigma of L - (left + right + up + down)/4
/// at the pixels i = width + 1 + 7k (i < n - width - 1).
[[nodiscard]] float narrowband_star_threshold(std::span<const float> luminance, std::size_t width);

/// out = max(P - Q + C(Q), 0) with C(q) = q up to l0 and
/// l0 + (q - l0)/((q - l0)/K + 1) above: the smooth part above l0 is
/// compressed towards l0 + K while the fine detail P - Q is kept.
[[nodiscard]] std::vector<float> compress_cores(std::span<const float> picture, std::span<const float> smooth,
                                                float l0, float k);

/// K = (p - l0)(t - l0)/(p - t), for which C maps p to t; none unless l0 < t < p.
[[nodiscard]] std::optional<float> core_constant(float p, float t, float l0) noexcept;

/// p := p + g q over min(len p, len q) values.
void add_scaled(std::span<float> p, std::span<const float> q, float g);

}  // namespace nightloom::pipeline
