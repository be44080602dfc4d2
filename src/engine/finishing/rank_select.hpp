// Exact order statistics of large sample sets on the pool, without copying
// or sorting: the k-th smallest value in the IEEE-754 total order, found by
// two histogram passes over the 32-bit ranking key (high half, then the low
// half within the chosen high bin).
//
// Sets below 2^22 indices take three passes over 11, 11 and 10 bits of the
// key instead: their histograms are small enough to make per chunk at no
// cost, so a set of a few hundred thousand samples is still spread over
// every thread, where two 65536-bin histograms per chunk cost more to clear
// and sum than the counting itself.
//
// Source:       src(i, v) for i in [0, n) stores a sample in v and returns
//               true, or returns false to leave index i out. It is called
//               two or three times per index and must give the same answer
//               every time.
// Rank:         rank(m) gives k for the m samples taken (k < m); the result
//               is the element a total-order selection (std::nth_element
//               with num::TotalOrderLess) would place at k, bit for bit.
// Determinism:  integer counts only: the same for any thread count.
// Memory:       one 256 KiB histogram per chunk of 2^17 to 2^20 indices;
//               below 2^22 indices, one of 8 KiB per chunk of 2^14 or more.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::rank {

inline constexpr std::size_t select_chunk = std::size_t{1} << 20;
inline constexpr std::size_t min_select_chunk = std::size_t{1} << 17;

[[nodiscard]] inline std::uint32_t key_of(float v) noexcept {
  return static_cast<std::uint32_t>(num::total_order_key(v)) ^ 0x80000000u;
}

[[nodiscard]] inline float value_of(std::uint32_t key) noexcept {
  const auto k = static_cast<std::int32_t>(key ^ 0x80000000u);
  const std::int32_t bits = k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1);
  float v;
  __builtin_memcpy(&v, &bits, sizeof v);
  return v;
}

struct Selected {
  float value = 0.0f;
  /// Samples taken.
  std::size_t count = 0;
};

namespace detail {

/// Counts of 16-bit digits over the samples whose key's high half is `high`
/// (any when `low_pass` is false), summed over chunks in index order.
template <class Source>
std::vector<std::uint64_t> digit_counts(std::size_t n, Source& src, bool low_pass, std::uint32_t high) {
  // Counts are integers, so the chunking (a few chunks per thread, so that a
  // plane of a few megapixels still keeps every thread busy) cannot change
  // the answer.
  const std::size_t per_thread = n / (4 * static_cast<std::size_t>(std::max(par::thread_count(), 1)));
  const std::size_t chunk = std::clamp(per_thread, min_select_chunk, select_chunk);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<std::uint32_t>> partial(chunks);
  par::for_each_index(chunks, [&](std::size_t c) {
    std::vector<std::uint32_t>& hist = partial[c];
    hist.assign(65536, 0);
    const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
    float v;
    for (std::size_t i = lo; i < hi; ++i) {
      if (!src(i, v)) continue;
      const std::uint32_t key = key_of(v);
      if (!low_pass) {
        ++hist[key >> 16];
      } else if ((key >> 16) == high) {
        ++hist[key & 0xffffu];
      }
    }
  });
  std::vector<std::uint64_t> total(65536, 0);
  par::for_chunks(65536, 4096, [&](std::size_t b0, std::size_t b1) {
    for (const std::vector<std::uint32_t>& hist : partial) {
      for (std::size_t b = b0; b < b1; ++b) total[b] += hist[b];
    }
  });
  return total;
}

/// The bin holding the k-th sample; k becomes its rank within the bin.
inline std::uint32_t bin_of(const std::vector<std::uint64_t>& counts, std::size_t& k) {
  for (std::uint32_t b = 0; b < counts.size(); ++b) {
    if (k < counts[b]) return b;
    k -= counts[b];
  }
  return static_cast<std::uint32_t>(counts.size() - 1);
}

/// Sets of fewer indices than this are selected over three short digits.
inline constexpr std::size_t short_digit_limit = std::size_t{1} << 22;
inline constexpr std::size_t min_short_digit_chunk = std::size_t{1} << 14;

/// Counts of the digit (key >> shift) of `bits` bits over the samples whose
/// key matches `prefix` under `mask` (every sample for a zero mask), summed
/// over chunks in index order.
template <class Source>
std::vector<std::uint64_t> short_digit_counts(std::size_t n, Source& src, std::uint32_t mask, std::uint32_t prefix,
                                              unsigned shift, unsigned bits) {
  const std::size_t bins = std::size_t{1} << bits;
  const auto digit = static_cast<std::uint32_t>(bins - 1);
  const std::size_t per_thread = n / (4 * static_cast<std::size_t>(std::max(par::thread_count(), 1)));
  const std::size_t chunk = std::clamp(per_thread, min_short_digit_chunk, select_chunk);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::uint32_t> partial(chunks * bins, 0);
  par::for_each_index(chunks, [&](std::size_t c) {
    std::uint32_t* hist = partial.data() + c * bins;
    const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
    float v;
    for (std::size_t i = lo; i < hi; ++i) {
      if (!src(i, v)) continue;
      const std::uint32_t key = key_of(v);
      if ((key & mask) == prefix) ++hist[(key >> shift) & digit];
    }
  });
  std::vector<std::uint64_t> total(bins, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::uint32_t* hist = partial.data() + c * bins;
    for (std::size_t b = 0; b < bins; ++b) total[b] += hist[b];
  }
  return total;
}

/// select() over the three short digits (11, 11 and 10 bits).
template <class Source, class Rank>
std::optional<Selected> select_short(std::size_t n, Source& src, Rank& rank) {
  const std::vector<std::uint64_t> top = short_digit_counts(n, src, 0, 0, 21, 11);
  std::size_t m = 0;
  for (std::uint64_t c : top) m += c;
  if (m == 0) return std::nullopt;
  std::size_t k = std::min<std::size_t>(rank(m), m - 1);
  std::uint32_t key = bin_of(top, k) << 21;
  const std::vector<std::uint64_t> middle = short_digit_counts(n, src, 0xffe00000u, key, 10, 11);
  key |= bin_of(middle, k) << 10;
  const std::vector<std::uint64_t> low = short_digit_counts(n, src, 0xfffffc00u, key, 0, 10);
  key |= bin_of(low, k);
  return Selected{value_of(key), m};
}

}  // namespace detail

/// The k-th smallest sample (k = rank(count)); nothing without a sample.
template <class Source, class Rank>
[[nodiscard]] std::optional<Selected> select(std::size_t n, Source&& src, Rank&& rank) {
  if (n < detail::short_digit_limit) return detail::select_short(n, src, rank);
  const std::vector<std::uint64_t> high = detail::digit_counts(n, src, false, 0);
  std::size_t m = 0;
  for (std::uint64_t c : high) m += c;
  if (m == 0) return std::nullopt;
  std::size_t k = std::min<std::size_t>(rank(m), m - 1);
  const std::uint32_t h = detail::bin_of(high, k);
  const std::vector<std::uint64_t> low = detail::digit_counts(n, src, true, h);
  const std::uint32_t l = detail::bin_of(low, k);
  return Selected{value_of((h << 16) | l), m};
}

/// The upper median (element m/2) of the samples; nothing without a sample.
template <class Source>
[[nodiscard]] std::optional<Selected> upper_median(std::size_t n, Source&& src) {
  return select(n, src, [](std::size_t m) { return m / 2; });
}

/// Selection in three digits for callers that count the first digit (the
/// key's top 11 bits, `key_of(v) >> top_shift`) in a pass of their own, say
/// while they make the samples: the values at `ranks` (each below v.size())
/// from those summed counts and two more counting passes over the next 11
/// and the last 10 bits, each counting only the samples whose higher bits
/// are the ones chosen so far. Integer counts in fixed chunks, with four
/// interleaved counters so that a run of equal keys does not wait on one
/// counter: the same values for any thread count, those of a total-order
/// sort.
inline constexpr std::uint32_t top_shift = 21;
inline constexpr std::size_t top_bins = std::size_t{1} << (32 - top_shift);

namespace detail {

/// The bin of `counts` holding the sample of rank k; k becomes its rank
/// within the bin.
inline std::uint32_t bin_holding(const std::vector<std::uint64_t>& counts, std::uint64_t& k) {
  std::uint32_t bin = 0;
  while (bin + 1 < counts.size() && k >= counts[bin]) k -= counts[bin++];
  return bin;
}

}  // namespace detail

template <std::size_t R>
[[nodiscard]] std::array<float, R> values_at_ranks(std::span<const float> v, std::array<std::uint64_t, R> ranks,
                                                   const std::vector<std::uint64_t>& top) {
  constexpr std::size_t ways = 4;
  const std::size_t chunk = std::clamp(v.size() / 32, min_select_chunk, select_chunk);
  const std::size_t chunks = (v.size() + chunk - 1) / chunk;
  std::array<std::uint32_t, R> prefix{};
  for (std::size_t r = 0; r < R; ++r) prefix[r] = detail::bin_holding(top, ranks[r]) << top_shift;
  std::uint32_t mask = ~std::uint32_t{0} << top_shift;
  constexpr std::array<std::array<std::uint32_t, 2>, 2> digits{{{10, 11}, {0, 10}}};
  for (const auto& [shift, bits] : digits) {
    const std::size_t bins = std::size_t{1} << bits;
    const auto digit_mask = static_cast<std::uint32_t>(bins - 1);
    // Per chunk: the counters of rank 0, then of rank 1 and so on, `ways` each.
    const std::size_t per_chunk = R * ways * bins;
    std::vector<std::uint32_t> counts(chunks * per_chunk, 0);
    par::for_each_index(chunks, [&](std::size_t c) {
      std::uint32_t* hist = counts.data() + c * per_chunk;
      const std::size_t hi = std::min(v.size(), (c + 1) * chunk);
      for (std::size_t i = c * chunk; i < hi; ++i) {
        const std::uint32_t key = key_of(v[i]);
        const std::size_t way = (i % ways) * bins + ((key >> shift) & digit_mask);
        for (std::size_t r = 0; r < R; ++r)
          if ((key & mask) == prefix[r]) ++hist[r * ways * bins + way];
      }
    });
    for (std::size_t r = 0; r < R; ++r) {
      std::vector<std::uint64_t> total(bins, 0);
      for (std::size_t g = 0; g < chunks * ways; ++g) {
        const std::uint32_t* part = counts.data() + (g / ways) * per_chunk + (r * ways + g % ways) * bins;
        for (std::size_t b = 0; b < bins; ++b) total[b] += part[b];
      }
      prefix[r] |= detail::bin_holding(total, ranks[r]) << shift;
    }
    mask |= digit_mask << shift;
  }
  std::array<float, R> out;
  for (std::size_t r = 0; r < R; ++r) out[r] = value_of(prefix[r]);
  return out;
}

}  // namespace nightloom::rank
