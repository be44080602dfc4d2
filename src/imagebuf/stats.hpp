// Order statistics of lists of 32-bit samples: the upper median, a noise
// estimate from the median absolute deviation, an in-place quantile, the 99.9th percentile of
// the finite values and the bright midpoint between median and that
// percentile.
//
// Ranking:      every selection ranks values in the IEEE-754 total order
//               (-NaN < -inf < negatives < -0 < +0 < positives < +inf < +NaN);
//               "the element at index k" is the value that would stand at
//               0-based position k after an ascending sort in that order.
//               The upper median of n values is the element at index n/2.
// Cost:         linear-time selection (nth_element), at most one copy.
// Concurrency:  each call works on the calling thread and its own list only,
//               so engine steps may call these from inside pool workers.
// Failures:     none; empty inputs give 0 (or none where the result is optional).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace nightloom::stats {

/// Moves the element at index k (total order) into place: values ranked before
/// it stand before it, values ranked after it stand after it. k must be < size.
float select_in_place(std::span<float> values, std::size_t k);

/// The upper median (the element at index n/2), moved into place as by
/// select_in_place. Empty gives 0.
float upper_median(std::span<float> values);

/// 1.4826 times the upper median of |v - centre|. NaN values or a NaN centre
/// give NaN deviations, which rank after every number. Empty gives 0.
[[nodiscard]] float mad_sigma(std::span<const float> values, float centre);

/// The element at index round(q*(n-1)) (q clamped to 0..1, NaN q gives index 0,
/// halves away from zero, computed in 32-bit floats). The list is left
/// partially reordered; pass a copy to keep the order. Empty gives 0.
float percentile(std::span<float> values, float q);

/// The element at index min(n-1, n*999/1000) of the finite values (integer
/// arithmetic). No finite value gives 0.
[[nodiscard]] float percentile_999(std::span<const float> values);

/// m + (p - m)*0.5 for the upper median m and the 99.9th percentile p of the
/// finite values; none with fewer than 256 finite values or when p - m is not
/// above 1e-4.
[[nodiscard]] std::optional<float> median_p999_midpoint(std::span<const float> values);

}  // namespace nightloom::stats
