#include "imagebuf/stats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/numeric.hpp"

namespace nightloom::stats {

namespace {

std::vector<float> finite_copy(std::span<const float> values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const float v : values) {
    if (std::isfinite(v)) out.push_back(v);
  }
  return out;
}

std::size_t p999_index(std::size_t n) {
  return std::min(n - 1, n / 1000 * 999 + n % 1000 * 999 / 1000);
}

}  // namespace

float select_in_place(std::span<float> values, std::size_t k) {
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), nth, values.end(), num::TotalOrderLess{});
  return *nth;
}

float upper_median(std::span<float> values) {
  if (values.empty()) return 0.0f;
  return select_in_place(values, values.size() / 2);
}

float mad_sigma(std::span<const float> values, float centre) {
  if (values.empty()) return 0.0f;
  std::vector<float> deviations(values.size());
  // fabs clears the sign bit, so a NaN deviation is always a positive NaN
  // and ranks after every number.
  std::transform(values.begin(), values.end(), deviations.begin(),
                 [centre](float v) { return std::fabs(v - centre); });
  return 1.4826f * select_in_place(deviations, deviations.size() / 2);
}

float percentile(std::span<float> values, float q) {
  if (values.empty()) return 0.0f;
  const std::size_t last = values.size() - 1;
  const float qc = std::isnan(q) ? 0.0f : num::clamp(q, 0.0f, 1.0f);
  const float position = qc * static_cast<float>(last);
  // n - 1 as a float may round above n - 1 for very long lists; never pass the end.
  const std::size_t index = std::min(last, num::round_sat<std::size_t>(position));
  return select_in_place(values, index);
}

float percentile_999(std::span<const float> values) {
  std::vector<float> finite = finite_copy(values);
  if (finite.empty()) return 0.0f;
  return select_in_place(finite, p999_index(finite.size()));
}

std::optional<float> median_p999_midpoint(std::span<const float> values) {
  std::vector<float> finite = finite_copy(values);
  const std::size_t n = finite.size();
  if (n < 256) return std::nullopt;
  // One copy serves both selections: after placing the 99.9th percentile at
  // index p, the median (index n/2 < p) is selected among the elements before it.
  const std::size_t p_index = p999_index(n);
  const float p = select_in_place(finite, p_index);
  const float m = select_in_place(std::span<float>(finite).first(p_index), n / 2);
  const float d = p - m;
  if (!(d > 1e-4f)) return std::nullopt;
  return m + d * 0.5f;
}

}  // namespace nightloom::stats
