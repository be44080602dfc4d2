// Exact order statistics of several sample sets drawn from one index range,
// all found in the same two sweeps over it (the high half of the 32-bit
// ranking key, then its low half within each set's chosen high bin), on the
// pool and without copying the samples.
//
// Source:       src(i, v) for i in [0, n) fills v[s] for every set s that
//               takes index i and returns a bit mask of those sets (bit s
//               for set s). It is called twice per index and must give the
//               same answer both times.
// Rank:         rank(s, m) gives the rank k < m wanted in set s of m
//               samples; the result is the element a total-order selection
//               (std::nth_element with num::TotalOrderLess) would place at k,
//               bit for bit, the same as rank::select on that set alone.
// Determinism:  integer counts only: the same for any thread count.
// Memory:       per worker thread, `Sets` histograms of 65536 counts.
#pragma once

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/finishing/rank_select.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {

namespace select_detail {

inline constexpr std::size_t kBins = 65536;

/// Indices per task: a few tasks per thread, never tiny ones.
[[nodiscard]] inline std::size_t sweep_chunk(std::size_t n) {
  const std::size_t per_thread = n / (4 * static_cast<std::size_t>(std::max(par::thread_count(), 1)));
  return std::clamp(per_thread, rank::min_select_chunk, rank::select_chunk);
}

/// Per set, the counts of the 16-bit digit `low_pass` chooses (the key's
/// high half, or its low half among keys whose high half is high[s]),
/// summed over every worker's histograms.
template <std::size_t Sets, class Source>
std::vector<std::uint64_t> digit_counts(std::size_t n, Source& src, bool low_pass,
                                        const std::array<std::uint32_t, Sets>& high) {
  std::vector<std::uint64_t> total(Sets * kBins, 0);
  // Worker counts are 32-bit: a slice never holds 2^32 indices.
  constexpr std::size_t slice = std::size_t{1} << 31;
  for (std::size_t base = 0; base < n; base += slice) {
    const std::size_t len = std::min(slice, n - base);
    tbb::enumerable_thread_specific<std::vector<std::uint32_t>> local(
        [] { return std::vector<std::uint32_t>(Sets * kBins, 0); });
    par::for_chunks(len, sweep_chunk(len), [&](std::size_t b, std::size_t e) {
      std::vector<std::uint32_t>& hist = local.local();
      std::array<float, Sets> v{};
      for (std::size_t i = base + b; i < base + e; ++i) {
        const unsigned taken = src(i, v);
        if (taken == 0) continue;
        for (std::size_t s = 0; s < Sets; ++s) {
          if ((taken >> s & 1u) == 0) continue;
          const std::uint32_t key = rank::key_of(v[s]);
          if (!low_pass) {
            ++hist[s * kBins + (key >> 16)];
          } else if ((key >> 16) == high[s]) {
            ++hist[s * kBins + (key & 0xffffu)];
          }
        }
      }
    });
    for (const std::vector<std::uint32_t>& hist : local) {
      par::for_chunks(total.size(), 16384, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) total[b] += hist[b];
      });
    }
  }
  return total;
}

/// The bin of set s holding its k-th sample; k becomes the rank within the bin.
inline std::uint32_t bin_of(const std::vector<std::uint64_t>& counts, std::size_t s, std::size_t& k) {
  const std::uint64_t* c = counts.data() + s * kBins;
  for (std::uint32_t b = 0; b < kBins; ++b) {
    if (k < c[b]) return b;
    k -= c[b];
  }
  return static_cast<std::uint32_t>(kBins - 1);
}

}  // namespace select_detail

/// The selected sample of every set (nothing for a set without samples).
template <std::size_t Sets, class Source, class Rank>
[[nodiscard]] std::array<std::optional<rank::Selected>, Sets> select_each(std::size_t n, Source&& src,
                                                                          Rank&& rank) {
  static_assert(Sets >= 1 && Sets <= 32);
  std::array<std::optional<rank::Selected>, Sets> out{};
  std::array<std::uint32_t, Sets> high{};
  const std::vector<std::uint64_t> first = select_detail::digit_counts<Sets>(n, src, false, high);
  std::array<std::size_t, Sets> count{}, k{};
  bool any = false;
  for (std::size_t s = 0; s < Sets; ++s) {
    for (std::size_t b = 0; b < select_detail::kBins; ++b) count[s] += first[s * select_detail::kBins + b];
    if (count[s] == 0) continue;
    any = true;
    k[s] = std::min<std::size_t>(rank(s, count[s]), count[s] - 1);
    high[s] = select_detail::bin_of(first, s, k[s]);
  }
  if (!any) return out;
  const std::vector<std::uint64_t> second = select_detail::digit_counts<Sets>(n, src, true, high);
  for (std::size_t s = 0; s < Sets; ++s) {
    if (count[s] == 0) continue;
    const std::uint32_t low = select_detail::bin_of(second, s, k[s]);
    out[s] = rank::Selected{rank::value_of((high[s] << 16) | low), count[s]};
  }
  return out;
}

/// Below this many indices one set is selected on a copy (a single
/// in-place selection) rather than by two sweeps of the pool.
inline constexpr std::size_t kSmallSelectionIndices = 65536;

/// The selected sample of one set, src(i, v) -> bool and rank(m) -> k as
/// for rank::select; small index ranges take a copy of the set instead of
/// the sweeps. Either way the same sample, bit for bit.
template <class Source, class Rank>
[[nodiscard]] std::optional<rank::Selected> select_one(std::size_t n, Source&& src, Rank&& rank) {
  if (n < kSmallSelectionIndices) {
    std::vector<float> taken;
    taken.reserve(n);
    float v;
    for (std::size_t i = 0; i < n; ++i) {
      if (src(i, v)) taken.push_back(v);
    }
    if (taken.empty()) return std::nullopt;
    const std::size_t m = taken.size();
    const std::size_t k = std::min<std::size_t>(rank(m), m - 1);
    const auto nth = taken.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(taken.begin(), nth, taken.end(), num::TotalOrderLess{});
    return rank::Selected{*nth, m};
  }
  return select_each<1>(
      n, [&](std::size_t i, std::array<float, 1>& v) -> unsigned { return src(i, v[0]) ? 1u : 0u; },
      [&](std::size_t, std::size_t m) { return rank(m); })[0];
}

}  // namespace nightloom::enhance
