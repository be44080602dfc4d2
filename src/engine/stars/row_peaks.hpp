// Local-peak stars found row by row, for finished (stretched) pictures.
//
// Every pixel of a row (less a border of R) is tested for being the maximum
// of the (2R+1) x (2R+1) window around it; of a plateau of equal values only
// the last pixel in scan order survives. The surroundings are sampled on a
// 32-point ring of radius 4R (median C), and the size of a survivor is the
// first radius at which a 16-point circle's mean falls to half its height.
// Results have the StarRecord shape so star masks can use them like detected
// stars.
//
// Two variants differ in the height test: bright peaks (R = 12, raw value
// v >= t, no sharpness test) and local maxima (R = 3, height v - C >= t, and
// the mean of the 8 neighbours minus C must reach 0.35 (v - C)).
//
// Input:        one plane of width * height f32 samples. A non-finite
//               sample is never a peak, and non-finite ring or circle
//               samples are left out like points beyond the plane.
// Determinism:  rows run on the pool; each row's list is built on its own
//               and the lists are joined in row order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"

namespace nightloom::stars {

inline constexpr std::size_t bright_peak_radius = 12;
inline constexpr std::size_t local_maximum_radius = 3;

/// Bright-peak records of row y (needs R <= y < height - R).
[[nodiscard]] std::vector<StarRecord> row_bright_peaks(std::span<const float> plane,
                                                       std::size_t width, std::size_t height,
                                                       float threshold, std::size_t y);

/// Local-maximum records of row y (needs R <= y < height - R).
[[nodiscard]] std::vector<StarRecord> row_local_maxima(std::span<const float> plane,
                                                       std::size_t width, std::size_t height,
                                                       float threshold, std::size_t y);

/// Bright peaks of rows 12 .. height - 13, row after row, each row in column
/// order. Fewer than 25 rows give nothing.
[[nodiscard]] std::vector<StarRecord> collect_row_candidates(std::span<const float> plane,
                                                             std::size_t width, std::size_t height,
                                                             float threshold);

/// Local maxima of rows 3 .. height - 4, in the same order. Fewer than 7 rows
/// give nothing.
[[nodiscard]] std::vector<StarRecord> collect_local_maxima(std::span<const float> plane,
                                                           std::size_t width, std::size_t height,
                                                           float threshold);

}  // namespace nightloom::stars
