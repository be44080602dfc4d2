#include "engine/stacking/stack.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"

namespace nightloom::stack {

namespace {

constexpr std::array<std::string_view, 5> json_names = {"average", "median", "sigmaClip",
                                                        "winsorizedSigmaClip", "linearFitClip"};
constexpr std::array<std::string_view, 5> display_names = {
    "Average", "Median", "Sigma clipping", "Winsorized sigma clipping", "Linear fit clipping"};

// Factor that turns a median absolute deviation into a Gaussian sigma.
constexpr float mad_factor = 1.4826f;

std::uint32_t count32(std::size_t n) noexcept { return num::sat_int<std::uint32_t>(n); }

// Lists up to this long are selected without partitioning (below).
constexpr std::size_t small_list = 64;
// Below this length counting ranks beats narrowing by buckets.
constexpr std::size_t rank_count_list = 24;
constexpr int buckets = 64;

// Smallest and largest of a non-empty list of finite values, four lanes at a
// time (GCC vector types: plain SSE compares and blends), two independent
// pairs so the loop is not one long dependency chain.
std::pair<float, float> finite_extremes(std::span<const float> values) noexcept {
  using lanes = float __attribute__((vector_size(16)));
  const std::size_t n = values.size();
  const float first = values[0];
  lanes lo_a = {first, first, first, first};
  lanes hi_a = lo_a;
  lanes lo_b = lo_a;
  lanes hi_b = lo_a;
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    lanes x;
    lanes y;
    std::memcpy(&x, values.data() + j, sizeof x);
    std::memcpy(&y, values.data() + j + 4, sizeof y);
    lo_a = x < lo_a ? x : lo_a;
    hi_a = x > hi_a ? x : hi_a;
    lo_b = y < lo_b ? y : lo_b;
    hi_b = y > hi_b ? y : hi_b;
  }
  lo_a = lo_b < lo_a ? lo_b : lo_a;
  hi_a = hi_b > hi_a ? hi_b : hi_a;
  float lo = first;
  float hi = first;
  for (int l = 0; l < 4; ++l) {
    lo = lo_a[l] < lo ? lo_a[l] : lo;
    hi = hi_a[l] > hi ? hi_a[l] : hi;
  }
  for (; j < n; ++j) {
    lo = values[j] < lo ? values[j] : lo;
    hi = values[j] > hi ? values[j] : hi;
  }
  return {lo, hi};
}

// Element `want` in ascending order of n <= small_list finite values, found
// by counting each candidate's rank with branch-free comparisons.
float select_by_rank(const float* a, std::size_t n, std::size_t want) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = a[i];
    std::uint32_t below = 0;
    std::uint32_t at_most = 0;
    for (std::size_t j = 0; j < n; ++j) {
      below += a[j] < x ? 1u : 0u;
      at_most += a[j] <= x ? 1u : 0u;
    }
    if (below <= want && want < at_most) return x;
  }
  return a[0];  // not reached for finite values
}

// The same by narrowing: each value goes to one of 64 buckets by
// (v - min) * (63 / (max - min)). That mapping is monotone in v even after
// rounding, so the bucket holding rank `want` holds exactly the values of
// those ranks; a level or two leaves a handful of values to rank.
float select_by_buckets(const float* a, std::size_t n, std::size_t want) noexcept {
  std::array<std::array<float, small_list>, 2> narrowed;
  std::array<std::uint8_t, small_list> bucket;
  const float* current = a;
  for (int level = 0; level < 3 && n > 8; ++level) {
    const auto [lo, hi] = finite_extremes({current, n});
    if (!(hi > lo)) return lo;
    const float scale = static_cast<float>(buckets - 1) / (hi - lo);
    if (!std::isfinite(scale) || !(scale > 0.0f)) break;
    for (std::size_t j = 0; j < n; ++j) {
      bucket[j] = static_cast<std::uint8_t>(std::min(static_cast<int>((current[j] - lo) * scale), buckets - 1));
    }
    std::array<std::uint32_t, buckets> count{};
    for (std::size_t j = 0; j < n; ++j) ++count[bucket[j]];
    std::size_t before = 0;
    std::uint8_t wanted_bucket = 0;
    while (before + count[wanted_bucket] <= want) {
      before += count[wanted_bucket];
      ++wanted_bucket;
    }
    float* out = narrowed[static_cast<std::size_t>(level % 2)].data();
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n; ++j) {
      out[kept] = current[j];
      kept += bucket[j] == wanted_bucket ? 1u : 0u;
    }
    want -= before;
    n = kept;
    current = out;
  }
  return select_by_rank(current, n, want);
}

// Element n/2 of finite values, compared with the plain "<". It differs from
// the total-order choice only by the sign of a zero, which the clipping
// methods cannot observe (the centre enters only through differences and
// bounds, and a zero replacing a sample cannot change a weighted mean).
// For the few dozen samples of a position, partitioning is dominated by
// mispredicted branches, so short lists use the branch-free selections
// above; longer ones use Hoare's partitioning around the wanted slot.
float finite_median(std::span<float> values) noexcept {
  float* a = values.data();
  const std::size_t n = values.size();
  if (n <= rank_count_list) return select_by_rank(a, n, n / 2);
  if (n <= small_list) return select_by_buckets(a, n, n / 2);
  const auto k = static_cast<std::ptrdiff_t>(n / 2);
  std::ptrdiff_t lo = 0;
  std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(values.size()) - 1;
  while (lo < hi) {
    const float pivot = a[k];
    std::ptrdiff_t i = lo;
    std::ptrdiff_t j = hi;
    do {
      while (a[i] < pivot) ++i;
      while (pivot < a[j]) --j;
      if (i <= j) {
        std::swap(a[i], a[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j < k) lo = i;
    if (k < i) hi = j;
  }
  return a[k];
}

float median_of_copy(std::span<const float> values, std::vector<float>& work) {
  work.assign(values.begin(), values.end());
  return finite_median(work);
}

// The standard normal quantile, Phi^-1(p) for 0 < p < 1 (Acklam's rational
// approximation, relative error below 1.2e-9).
double normal_quantile(double p) noexcept {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  constexpr double low = 0.02425;
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (p > 1.0 - low) return -normal_quantile(1.0 - p);
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

double compute_normal_order_slope(std::size_t n) noexcept {
  if (n < 2) return 0.0;
  const double dn = static_cast<double>(n);
  const double centre = (dn - 1.0) / 2.0;
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = order_fit_trim(n); i < n - order_fit_trim(n); ++i) {
    const double di = static_cast<double>(i) - centre;
    sxx += di * di;
    sxy += di * normal_quantile((static_cast<double>(i) + 0.625) / (dn + 0.25));
  }
  return sxy / sxx;
}

// True when the first clipping round about median m provably keeps every
// sample, found without selecting the spread: every sample lies inside
// [m - kl*s, m + kh*s] as soon as s reaches some `need`, and s (1.4826 times
// the upper median of |v - m|) is at least `need` exactly when no more than
// n/2 of the scaled deviations fall below it. Both bounds and the scaled
// deviations use the kernel's own single-precision operations, which are
// monotone, so the answer is exact; it only saves a selection.
bool first_round_keeps_all(std::span<const float> values, float m, const CombineParams& params) noexcept {
  const float kl = params.kappa_low;
  const float kh = params.kappa_high;
  if (!(kl > 0.0f && kh > 0.0f && std::isfinite(kl) && std::isfinite(kh))) return false;
  const auto [lowest, highest] = finite_extremes(values);
  constexpr float inf = std::numeric_limits<float>::infinity();
  auto keeps_all = [&](float spread) { return m - kl * spread <= lowest && highest <= m + kh * spread; };
  float need = std::max({(m - lowest) / kl, (highest - m) / kh, std::nextafter(spread_floor, inf)});
  for (int step = 0; !keeps_all(need); ++step) {
    if (step == 4 || !std::isfinite(need)) return false;
    need = std::nextafter(need, inf);
  }
  std::size_t below = 0;
  for (float v : values) below += mad_factor * std::fabs(v - m) < need ? 1u : 0u;
  return below <= values.size() / 2;
}

// Drops the samples (and their weights) whose mark is 0, keeping the order.
void keep_marked(std::vector<float>& values, std::vector<float>& weights, const std::vector<std::uint8_t>& kept) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!kept[i]) continue;
    values[out] = values[i];
    weights[out] = weights[i];
    ++out;
  }
  values.resize(out);
  weights.resize(out);
}

// The values a sigma-clipping round keeps about median m with spread s:
// [m - kappa_low * s, m + kappa_high * s], or m +- the substitute margin when
// there is no spread.
std::pair<float, float> acceptance_window(float m, float spread, const CombineParams& params) noexcept {
  if (spread > spread_floor) return {m - params.kappa_low * spread, m + params.kappa_high * spread};
  return {m - substitute_margin, m + substitute_margin};
}

// Method 2: rejection about the median until nothing more leaves.
std::pair<std::uint32_t, float> sigma_clip(std::vector<float>& values, std::vector<float>& weights,
                                           const CombineParams& params, CombineScratch& s) {
  const std::size_t n = values.size();
  if (params.iterations != 0 && n > 3 && first_round_keeps_all(values, median_of_copy(values, s.work), params)) {
    return {count32(n), weighted_mean(values, weights)};
  }
  s.kept.assign(n, 1);
  std::vector<float>& working = s.work_weights;  // kept samples in frame order
  working.assign(values.begin(), values.end());
  std::uint64_t round = 0;
  while (params.iterations != 0) {
    if (working.size() <= 3) break;
    const float m = median_of_copy(working, s.work);
    const float spread = spread_about(working, m, s.work);
    const auto [lo, hi] = acceptance_window(m, spread, params);
    const std::size_t before = working.size();
    working.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (!s.kept[i]) continue;
      const float v = values[i];
      if (!(lo <= v && v <= hi)) {
        s.kept[i] = 0;
      } else {
        working.push_back(v);
      }
    }
    ++round;
    if (!(spread > spread_floor) || working.size() == before || working.size() < 3 ||
        round >= params.iterations) {
      break;
    }
  }
  keep_marked(values, weights, s.kept);
  return {count32(values.size()), weighted_mean(values, weights)};
}

// Method 3: winsorized sigma clipping. The rounds clamp the samples into the
// window about their median, so that an outlier cannot inflate the centre or
// the spread the next round measures; the window of the last round then
// decides which of the original samples are kept, and the value is the
// weighted mean of those. Clamping alone would leave every outlier in the
// mean at the window's edge: a satellite trail in 3 of 14 frames, each
// sample held three sigmas up, would stand 3 x 3 / 14 = 0.64 of a frame's
// sigma above the sky, more than twice the sigma of the stack itself.
std::pair<std::uint32_t, float> winsorized_clip(std::vector<float>& values, std::vector<float>& weights,
                                                const CombineParams& params, CombineScratch& s) {
  const std::size_t n = values.size();
  std::vector<float>& clamped = s.work_weights;
  clamped.assign(values.begin(), values.end());
  std::optional<std::pair<float, float>> window;
  for (std::uint64_t round = 0; round < params.iterations; ++round) {
    const float m = median_of_copy(clamped, s.work);
    if (round == 0 && first_round_keeps_all(clamped, m, params)) break;
    const float spread = spread_about(clamped, m, s.work);
    window = acceptance_window(m, spread, params);
    if (!(spread > spread_floor)) break;
    const auto [lo, hi] = *window;
    std::size_t changed = 0;
    for (float& v : clamped) {
      if (v < lo) {
        v = lo;
        ++changed;
      } else if (v > hi) {
        v = hi;
        ++changed;
      }
    }
    if (changed == 0) break;
  }
  if (!window) return {count32(n), weighted_mean(values, weights)};
  const auto [lo, hi] = *window;
  s.kept.resize(n);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s.kept[i] = lo <= values[i] && values[i] <= hi ? 1 : 0;
    kept += s.kept[i];
  }
  // The window is centred on a median of samples that all lie in earlier
  // windows, so it holds original samples; should it hold none, the
  // clamped mean stands in rather than no value.
  if (kept == 0) return {count32(n), weighted_mean(clamped, weights)};
  keep_marked(values, weights, s.kept);
  return {count32(kept), weighted_mean(values, weights)};
}

// Method 4: rejection about the centre of a straight line through the
// sorted samples, with the scatter that line's slope implies. From 8 samples
// on, the lowest and the highest stay out of the fit, so that one trail
// cannot widen the scatter it is judged by. The slope of n sorted samples of
// noise sigma is sigma x normal_order_slope(n); when the samples also drift
// from frame to frame (a sky that brightens, a gain that changes) the slope
// grows with the drift, so a drifting pixel keeps its frames while noise
// alone is judged by its own sigma. The residuals about the line are not a
// scatter: through 30 samples of pure noise their rms is about a quarter of
// sigma, so a rejection at 3 of them trims the noise's own tails round after
// round and loses frames without removing trails.
std::pair<std::uint32_t, float> linear_fit_clip(std::vector<float>& values,
                                                std::vector<float>& weights,
                                                const CombineParams& params, CombineScratch& s) {
  const std::size_t n = values.size();
  if (n <= 4) return {count32(n), weighted_mean(values, weights)};

  // Stable sort by value in total order, weights travelling along.
  s.order.resize(n);
  std::iota(s.order.begin(), s.order.end(), std::uint32_t{0});
  std::stable_sort(s.order.begin(), s.order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return num::total_order_key(values[a]) < num::total_order_key(values[b]);
  });
  s.work.resize(n);
  s.work_weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.work[i] = values[s.order[i]];
    s.work_weights[i] = weights[s.order[i]];
  }
  values.assign(s.work.begin(), s.work.end());
  weights.assign(s.work_weights.begin(), s.work_weights.end());

  const std::uint64_t limit = params.iterations <= 1 ? 1 : params.iterations;
  const double k_low = params.kappa_low;
  const double k_high = params.kappa_high;
  std::uint64_t rounds = 0;
  while (values.size() >= 5) {
    const std::size_t count = values.size();
    const std::size_t first = order_fit_trim(count), last = count - first;
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(values[i]);
    const double mean = sum / static_cast<double>(last - first);
    const double centre = (static_cast<double>(count) - 1.0) / 2.0;
    double sxx = 0.0;
    double sxy = 0.0;
    for (std::size_t i = first; i < last; ++i) {
      const double di = static_cast<double>(i) - centre;
      sxx += di * di;
      sxy += di * (static_cast<double>(values[i]) - mean);
    }
    const double slope = sxx > 0.0 ? sxy / sxx : 0.0;
    // Each sample is judged as (v - (level + tilt x (i - centre))) / scale.
    double level = mean;
    double tilt = 0.0;
    double scale = slope / normal_order_slope(count);
    if (!(scale > residual_floor)) {
      // The samples the line is fitted to are all equal (quantised or
      // clipped data), so their slope gives no scatter. This round judges
      // by the straight line through all the samples and the rms of their
      // residuals instead, so that a lone outlier among equal samples goes
      // where that rule takes it out.
      double all = 0.0;
      for (std::size_t i = 0; i < count; ++i) all += static_cast<double>(values[i]);
      level = all / static_cast<double>(count);
      double axx = 0.0;
      double axy = 0.0;
      for (std::size_t i = 0; i < count; ++i) {
        const double di = static_cast<double>(i) - centre;
        axx += di * di;
        axy += di * (static_cast<double>(values[i]) - level);
      }
      tilt = axx > 0.0 ? axy / axx : 0.0;
      double squares = 0.0;
      for (std::size_t i = 0; i < count; ++i) {
        const double e = static_cast<double>(values[i]) - (level + tilt * (static_cast<double>(i) - centre));
        squares += e * e;
      }
      scale = std::sqrt(squares / static_cast<double>(count));
      if (!(scale > residual_floor)) break;
    }
    s.kept.assign(count, 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double fit = level + tilt * (static_cast<double>(i) - centre);
      const double z = (static_cast<double>(values[i]) - fit) / scale;
      if (-k_low <= z && z <= k_high) {
        s.kept[i] = 1;
        ++kept;
      }
    }
    if (kept == count || kept < 5) break;
    keep_marked(values, weights, s.kept);
    ++rounds;
    if (rounds >= limit) break;
  }
  return {count32(values.size()), weighted_mean(values, weights)};
}

// ---------------------------------------------------------------------------
// Several positions per pass (combine_positions).
//
// Eight (or four) neighbouring positions are combined side by side: lane l of
// every vector belongs to position first + l. Their samples are sorted
// together by one sorting network on their IEEE total-order keys (integer
// min/max; non-finite samples enter as +inf and sort last), so each
// position's finite samples end up in ascending total order in its lane,
// bits unchanged. On a sorted list every clipping round of sigma clipping is
// exact and cheap: the median is the middle element, the deviations |v - m|
// of the elements below and above the middle form two ascending runs whose
// merge gives the spread, and the samples kept by a round (lo <= v <= hi) are
// a contiguous range. Since each round keeps a value interval, the samples
// kept at the end are exactly those whose value lies between the smallest and
// largest survivor, which lets the weighted mean run over the band in frame
// order, as the scalar kernel sums it, with the lanes' double sums side by
// side.

// Batcher's odd-even merge sort for the next power of two of `n`, as pairs of
// element indices (lower first). Padding elements would hold +inf, which no
// comparator moves, so comparators that touch them are left out.
void build_network(std::size_t n, std::vector<std::uint16_t>& pairs) {
  pairs.clear();
  std::size_t size = 1;
  while (size < n) size *= 2;
  for (std::size_t p = 1; p < size; p *= 2) {
    for (std::size_t k = p; k >= 1; k /= 2) {
      for (std::size_t j = k % p; j + k < size; j += 2 * k) {
        for (std::size_t i = 0; i < k && i + j + k < size; ++i) {
          const std::size_t a = i + j;
          const std::size_t b = i + j + k;
          if (a / (2 * p) != b / (2 * p) || b >= n) continue;
          pairs.push_back(static_cast<std::uint16_t>(a));
          pairs.push_back(static_cast<std::uint16_t>(b));
        }
      }
    }
  }
}

// The samples one lane keeps: the sorted range [first, end) of its column.
struct KeptRange {
  std::size_t first = 0;
  std::size_t end = 0;
};

// Sigma clipping (method 2) on the ascending finite samples col[0], col[step],
// ... col[(n - 1) * step].
KeptRange sigma_clip_sorted(const float* col, std::size_t step, std::size_t n,
                            const CombineParams& params) noexcept {
  auto at = [col, step](std::size_t i) { return col[i * step]; };
  std::size_t a = 0;
  std::size_t b = n;
  for (std::uint64_t round = 0; params.iterations != 0 && b - a > 3;) {
    const std::size_t count = b - a;
    const std::size_t mid = a + count / 2;
    const float m = at(mid);
    // Element count/2 of the ascending deviations. The deviations of the
    // elements below the middle, walking down (run A), and of those from the
    // middle up (run B) are each ascending; the wanted element is the largest
    // of the first t = count/2 + 1 of their merge, found by a binary search
    // for how many of those come from A.
    const std::size_t size_a = mid - a;
    const std::size_t size_b = b - mid;
    auto dev_a = [&](std::size_t i) { return std::fabs(at(mid - 1 - i) - m); };
    auto dev_b = [&](std::size_t j) { return std::fabs(at(mid + j) - m); };
    const std::size_t t = count / 2 + 1;
    std::size_t take_lo = t > size_b ? t - size_b : 0;
    std::size_t take_hi = std::min(size_a, t);
    // A branch here (speculated past) beats a select: the select would chain
    // every halving behind the loads and compare of the one before.
    while (take_lo < take_hi) {
      const std::size_t i = (take_lo + take_hi) / 2;
      if (dev_a(i) < dev_b(t - i - 1)) {
        take_lo = i + 1;
      } else {
        take_hi = i;
      }
    }
    const std::size_t from_b = t - take_lo;
    const float last_a = take_lo > 0 ? dev_a(take_lo - 1) : 0.0f;
    const float last_b = from_b > 0 ? dev_b(from_b - 1) : 0.0f;
    const float deviation = last_a < last_b ? last_b : last_a;
    const float spread = mad_factor * deviation;
    const auto [lo, hi] = acceptance_window(m, spread, params);
    std::size_t na = a;
    while (na < b && !(lo <= at(na))) ++na;
    std::size_t nb = b;
    while (nb > na && !(at(nb - 1) <= hi)) --nb;
    a = na;
    b = nb;
    ++round;
    if (!(spread > spread_floor) || b - a == count || b - a < 3 || round >= params.iterations) break;
  }
  return {a, b};
}

// The values sigma clipping keeps of finite samples (sorted here in place):
// every round keeps a value interval, so they are those between the
// smallest and the largest survivor of the sorted list, as combine_positions
// finds them. lo above hi when none survives.
KeptValues sigma_clip_range_of(std::vector<float>& finite, const CombineParams& params) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::sort(finite.begin(), finite.end(), num::TotalOrderLess{});
  const KeptRange range = sigma_clip_sorted(finite.data(), 1, finite.size(), params);
  return range.end > range.first ? KeptValues{finite[range.first], finite[range.end - 1]}
                                 : KeptValues{inf, -inf};
}

// The plain single-precision mean of one position's samples inside [lo, hi],
// in frame order (the fallback of weighted_mean).
float plain_mean_between(const CombineContext& context, std::size_t position, float lo, float hi) noexcept {
  float sum = -0.0f;
  std::uint32_t count = 0;
  const float* sample = context.band.data() + position;
  for (std::size_t i = 0; i < context.frames; ++i, sample += context.stride) {
    if (lo <= *sample && *sample <= hi) {
      sum += *sample;
      ++count;
    }
  }
  return count == 0 ? 0.0f : sum / static_cast<float>(count);
}

#define NIGHTLOOM_LANES_INLINE inline __attribute__((always_inline))

// Vectors of 32 bytes pass between always-inlined helpers only; the note
// about their calling convention without AVX does not apply (GCC reports it
// at the end of the file, so it stays off from here on).
#pragma GCC diagnostic ignored "-Wpsabi"

// Vector types of L lanes (spelt out: GCC drops vector_size on dependent types).
template <std::size_t L>
struct LaneTypes;
template <>
struct LaneTypes<4> {
  typedef float floats __attribute__((vector_size(16)));
  typedef std::int32_t ints __attribute__((vector_size(16)));
  // Half the lanes, widened to double (one register each).
  typedef float half_floats __attribute__((vector_size(8)));
  typedef double half_doubles __attribute__((vector_size(16)));
  typedef std::int64_t half_wide_ints __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<8> {
  typedef float floats __attribute__((vector_size(32)));
  typedef std::int32_t ints __attribute__((vector_size(32)));
  typedef float half_floats __attribute__((vector_size(16)));
  typedef double half_doubles __attribute__((vector_size(32)));
  typedef std::int64_t half_wide_ints __attribute__((vector_size(32)));
};

// The lane kernel for L positions at a time; instantiated per instruction set.
template <std::size_t L>
struct Lanes {
  using floats = typename LaneTypes<L>::floats;
  using ints = typename LaneTypes<L>::ints;
  using half_floats = typename LaneTypes<L>::half_floats;
  using half_doubles = typename LaneTypes<L>::half_doubles;
  using half_wide_ints = typename LaneTypes<L>::half_wide_ints;
  static constexpr std::size_t H = L / 2;

  static NIGHTLOOM_LANES_INLINE floats load(const float* p) noexcept {
    floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static NIGHTLOOM_LANES_INLINE void store(float* p, floats v) noexcept { std::memcpy(p, &v, sizeof v); }

  // All-ones in the lanes whose sample is finite.
  static NIGHTLOOM_LANES_INLINE ints finite(floats v) noexcept {
    ints bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7FFFFFFF) < 0x7F800000;
  }

  // Total-order key of each lane (finite values map back bit for bit).
  static NIGHTLOOM_LANES_INLINE ints key_of(floats v) noexcept {
    ints bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ ((bits >> 31) & 0x7FFFFFFF);
  }

  // Sorts the keys of rows 0..frames-1 and turns them back into samples.
  static NIGHTLOOM_LANES_INLINE void sort(float* rows, std::size_t frames,
                                          const std::vector<std::uint16_t>& pairs) noexcept {
    const std::uint16_t* pair = pairs.data();
    const std::uint16_t* const end = pair + pairs.size();
    for (; pair != end; pair += 2) {
      float* pa = rows + pair[0] * L;
      float* pb = rows + pair[1] * L;
      ints a;
      ints b;
      std::memcpy(&a, pa, sizeof a);
      std::memcpy(&b, pb, sizeof b);
      const ints low = b < a ? b : a;
      const ints high = b < a ? a : b;
      std::memcpy(pa, &low, sizeof low);
      std::memcpy(pb, &high, sizeof high);
    }
    for (std::size_t i = 0; i < frames; ++i) {
      ints k;
      std::memcpy(&k, rows + i * L, sizeof k);
      const ints bits = k ^ ((k >> 31) & 0x7FFFFFFF);
      std::memcpy(rows + i * L, &bits, sizeof bits);
    }
  }

  static NIGHTLOOM_LANES_INLINE half_doubles widen(const float* p) noexcept {
    half_floats v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, half_doubles);
  }
  static NIGHTLOOM_LANES_INLINE half_doubles keep_bits(half_doubles v, half_wide_ints keep) noexcept {
    return reinterpret_cast<half_doubles>(reinterpret_cast<half_wide_ints>(v) & keep);
  }

  // As below when every lane keeps every frame's sample (all finite): no
  // masks, the same sums.
  static NIGHTLOOM_LANES_INLINE void weighted_means_of_all(const CombineContext& context, std::size_t first,
                                                           float* value) noexcept {
    half_doubles sum_vw_a = {};
    half_doubles sum_vw_b = {};
    double sum_w = 0.0;
    const float* row = context.band.data() + first;
    for (std::size_t i = 0; i < context.frames; ++i, row += context.stride) {
      const double w = static_cast<double>(context.weights[i]);
      sum_vw_a += widen(row) * w;
      sum_vw_b += widen(row + H) * w;
      sum_w += w;
    }
    for (std::size_t l = 0; l < L; ++l) {
      const double vw = l < H ? sum_vw_a[l] : sum_vw_b[l - H];
      value[l] = sum_w > 0.0 ? static_cast<float>(vw / sum_w)
                             : plain_mean_between(context, first + l, -std::numeric_limits<float>::max(),
                                                  std::numeric_limits<float>::max());
    }
  }

  // The two halves of the lanes are summed in separate registers (a single
  // eight-double vector would live in memory and stall on every add).
  static NIGHTLOOM_LANES_INLINE void weighted_means(const CombineContext& context, std::size_t first, floats lo,
                                                    floats hi, bool keeps_all, float* value) noexcept {
    if (keeps_all) {
      weighted_means_of_all(context, first, value);
      return;
    }
    half_doubles lo_a;
    half_doubles lo_b;
    half_doubles hi_a;
    half_doubles hi_b;
    for (std::size_t l = 0; l < H; ++l) {
      lo_a[l] = lo[l];
      lo_b[l] = lo[H + l];
      hi_a[l] = hi[l];
      hi_b[l] = hi[H + l];
    }
    half_doubles sum_vw_a = {};
    half_doubles sum_vw_b = {};
    half_doubles sum_w_a = {};
    half_doubles sum_w_b = {};
    const float* row = context.band.data() + first;
    for (std::size_t i = 0; i < context.frames; ++i, row += context.stride) {
      // Widening is exact, so comparing in double keeps the same samples.
      const half_doubles v_a = widen(row);
      const half_doubles v_b = widen(row + H);
      const half_wide_ints keep_a = lo_a <= v_a && v_a <= hi_a;
      const half_wide_ints keep_b = lo_b <= v_b && v_b <= hi_b;
      const half_doubles w = half_doubles{} + static_cast<double>(context.weights[i]);
      sum_vw_a += keep_bits(v_a * w, keep_a);
      sum_vw_b += keep_bits(v_b * w, keep_b);
      sum_w_a += keep_bits(w, keep_a);
      sum_w_b += keep_bits(w, keep_b);
    }
    for (std::size_t l = 0; l < L; ++l) {
      const double vw = l < H ? sum_vw_a[l] : sum_vw_b[l - H];
      const double sw = l < H ? sum_w_a[l] : sum_w_b[l - H];
      value[l] = sw > 0.0 ? static_cast<float>(vw / sw) : plain_mean_between(context, first + l, lo[l], hi[l]);
    }
  }

  // Combines positions first .. first + L - 1 by `method` (0, 1 or 2). With
  // `ranges`, sigma clipping also leaves each position's kept value range.
  static NIGHTLOOM_LANES_INLINE void combine(CombinedSample* out, const CombineContext& context,
                                             CombineScratch& scratch, std::size_t first,
                                             std::uint8_t method, KeptValues* ranges) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    ints finite_count = {};
    float* rows = scratch.lanes.data();
    const float* row = context.band.data() + first;
    const ints inf_key = key_of(floats{} + inf);
    for (std::size_t i = 0; i < context.frames; ++i, row += context.stride) {
      const floats v = load(row);
      const ints is_finite = finite(v);
      finite_count -= is_finite;
      if (method != method_average) {
        const ints key = (key_of(v) & is_finite) | (inf_key & ~is_finite);
        std::memcpy(rows + i * L, &key, sizeof key);
      }
    }

    floats lo = {};
    floats hi = {};
    std::array<std::uint32_t, L> used{};
    if (method == method_average) {
      // Every finite sample; infinities fall outside, NaN compares false.
      lo -= std::numeric_limits<float>::max();
      hi += std::numeric_limits<float>::max();
      for (std::size_t l = 0; l < L; ++l) used[l] = static_cast<std::uint32_t>(finite_count[l]);
    } else {
      sort(rows, context.frames, scratch.network);
      for (std::size_t l = 0; l < L; ++l) {
        const auto n = static_cast<std::size_t>(finite_count[l]);
        const float* col = rows + l;
        if (method == method_median) {
          out[l] = n == 0 ? CombinedSample{} : CombinedSample{col[(n / 2) * L], count32(n), count32(n)};
          continue;
        }
        const KeptRange kept = sigma_clip_sorted(col, L, n, context.params);
        used[l] = count32(kept.end - kept.first);
        lo[l] = kept.end > kept.first ? col[kept.first * L] : inf;
        hi[l] = kept.end > kept.first ? col[(kept.end - 1) * L] : -inf;
        if (ranges != nullptr) ranges[l] = KeptValues{lo[l], hi[l]};
      }
      if (method == method_median) return;
    }
    bool keeps_all = true;
    for (std::size_t l = 0; l < L; ++l) {
      keeps_all = keeps_all && used[l] == context.frames && static_cast<std::size_t>(finite_count[l]) == context.frames;
    }
    std::array<float, L> value{};
    weighted_means(context, first, lo, hi, keeps_all, value.data());
    for (std::size_t l = 0; l < L; ++l) {
      const auto n = static_cast<std::uint32_t>(finite_count[l]);
      out[l] = n == 0 ? CombinedSample{} : CombinedSample{value[l], used[l], n};
    }
  }
};

#undef NIGHTLOOM_LANES_INLINE

// Lane counts: eight with AVX2 (one register per row), four with the SSE2 of
// every x86-64. Both give the same bits: the operations are IEEE-exact
// compares, selections, conversions, products and sums in the same order.
constexpr std::size_t wide_lanes = 8;
constexpr std::size_t narrow_lanes = 4;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx2"))) void combine_wide(CombinedSample* out,
                                                  const CombineContext& context,
                                                  CombineScratch& scratch, std::size_t first,
                                                  std::uint8_t method,
                                                  KeptValues* ranges = nullptr) {
  Lanes<wide_lanes>::combine(out, context, scratch, first, method, ranges);
}
bool has_wide_lanes() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#else
void combine_wide(CombinedSample* out, const CombineContext& context, CombineScratch& scratch,
                  std::size_t first, std::uint8_t method, KeptValues* ranges = nullptr) {
  Lanes<wide_lanes>::combine(out, context, scratch, first, method, ranges);
}
bool has_wide_lanes() noexcept { return false; }
#endif

void combine_narrow(CombinedSample* out, const CombineContext& context, CombineScratch& scratch,
                    std::size_t first, std::uint8_t method, KeptValues* ranges = nullptr) {
  Lanes<narrow_lanes>::combine(out, context, scratch, first, method, ranges);
}

}  // namespace

std::string_view method_name(std::uint8_t code) noexcept {
  return json_names[std::min<std::size_t>(code, method_linear_fit_clip)];
}

std::string_view method_display_name(std::uint8_t code) noexcept {
  return display_names[std::min<std::size_t>(code, method_linear_fit_clip)];
}

std::optional<std::uint8_t> method_code(std::string_view name) noexcept {
  for (std::size_t i = 0; i < json_names.size(); ++i) {
    if (json_names[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

float upper_median_in_place(std::span<float> values) noexcept {
  return stats::select_in_place(values, values.size() / 2);
}

// The same figure as stats::mad_sigma, selected in the caller's scratch so
// that combining a position allocates nothing.
float spread_about(std::span<const float> values, float centre, std::vector<float>& work) {
  if (values.empty()) return 0.0f;
  work.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) work[i] = std::fabs(values[i] - centre);
  // Deviations carry no sign and no NaN (finite inputs), so "<" ranks them
  // exactly as the total order does.
  return mad_factor * finite_median(work);
}

double normal_order_slope(std::size_t n) noexcept {
  // Worked out once per count on first use; every thread works out the same
  // bits, so a race to fill an entry is harmless.
  constexpr std::size_t cached = 4096;
  static std::array<std::atomic<double>, cached> table{};
  if (n >= cached) return compute_normal_order_slope(n);
  double v = table[n].load(std::memory_order_relaxed);
  if (v == 0.0 && n >= 2) {
    v = compute_normal_order_slope(n);
    table[n].store(v, std::memory_order_relaxed);
  }
  return v;
}

float weighted_mean(std::span<const float> values, std::span<const float> weights) noexcept {
  double sum_vw = 0.0;
  double sum_w = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    sum_vw += static_cast<double>(values[i]) * static_cast<double>(weights[i]);
    sum_w += static_cast<double>(weights[i]);
  }
  if (sum_w > 0.0) return static_cast<float>(sum_vw / sum_w);
  if (values.empty()) return 0.0f;
  float sum = -0.0f;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

std::pair<std::uint32_t, float> combine_samples(std::vector<float>& values, std::vector<float>& weights,
                                                const CombineParams& params, CombineScratch& scratch) {
  switch (std::min(params.method, method_linear_fit_clip)) {
    case method_average:
      return {count32(values.size()), weighted_mean(values, weights)};
    case method_median:
      return {count32(values.size()), upper_median_in_place(values)};
    case method_sigma_clip:
      return sigma_clip(values, weights, params, scratch);
    case method_winsorized_sigma_clip:
      return winsorized_clip(values, weights, params, scratch);
    default:
      return linear_fit_clip(values, weights, params, scratch);
  }
}

std::pair<std::uint32_t, float> combine_samples(std::vector<float>& values, std::vector<float>& weights,
                                                const CombineParams& params) {
  CombineScratch scratch;
  return combine_samples(values, weights, params, scratch);
}

std::size_t kept_frames(std::span<const float> values, const CombineParams& params,
                        CombineScratch& scratch, std::span<std::uint8_t> kept) {
  // The kernels keep values and weights in step and shorten both to the
  // samples they keep; with each sample's frame number for its weight, the
  // weights left are the frames kept.
  scratch.values.clear();
  scratch.weights.clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    kept[i] = 0;
    if (!std::isfinite(values[i])) continue;
    scratch.values.push_back(values[i]);
    scratch.weights.push_back(static_cast<float>(i));
  }
  const auto method = std::min(params.method, method_linear_fit_clip);
  if (method == method_average || method == method_median || scratch.values.empty()) {
    for (std::size_t i = 0; i < values.size(); ++i) kept[i] = std::isfinite(values[i]) ? 1 : 0;
    return scratch.values.size();
  }
  (void)combine_samples(scratch.values, scratch.weights, params, scratch);
  for (const float frame : scratch.weights) kept[static_cast<std::size_t>(frame)] = 1;
  return scratch.weights.size();
}

void combine_position(CombinedSample& out, const CombineContext& context, CombineScratch& scratch,
                      std::size_t position) {
  scratch.values.clear();
  scratch.weights.clear();
  const float* sample = context.band.data() + position;
  for (std::size_t i = 0; i < context.frames; ++i, sample += context.stride) {
    const float v = *sample;
    if (!std::isfinite(v)) continue;
    scratch.values.push_back(v);
    scratch.weights.push_back(context.weights[i]);
  }
  if (scratch.values.empty()) {
    out = CombinedSample{};
    return;
  }
  const auto finite = count32(scratch.values.size());
  const auto [used, value] = combine_samples(scratch.values, scratch.weights, context.params, scratch);
  out = CombinedSample{value, used, finite};
}

namespace {

// Runs group(p, wide) for whole groups of lanes, positions p .. p + lanes - 1
// for p = 0, lanes, ..., while the frames fit the sorting network (built
// first when `sorts`); returns how many positions the groups covered.
template <class Group>
std::size_t for_lane_groups(std::size_t count, const CombineContext& context,
                            CombineScratch& scratch, bool sorts, bool narrow_lanes_only,
                            Group&& group) {
  const bool wide = !narrow_lanes_only && has_wide_lanes();
  const std::size_t lanes = wide ? wide_lanes : narrow_lanes;
  if (context.frames > batch_max_frames || count < lanes) return 0;
  if (sorts && scratch.network_frames != context.frames) {
    build_network(context.frames, scratch.network);
    scratch.network_frames = context.frames;
  }
  scratch.lanes.resize(context.frames * lanes);
  std::size_t p = 0;
  for (; p + lanes <= count; p += lanes) group(p, wide);
  return p;
}

}  // namespace

void combine_positions(std::span<CombinedSample> out, const CombineContext& context, CombineScratch& scratch,
                       std::size_t first, bool narrow_lanes_only) {
  const auto method = std::min(context.params.method, method_linear_fit_clip);
  std::size_t p = 0;
  if (method <= method_sigma_clip) {
    p = for_lane_groups(out.size(), context, scratch, method != method_average, narrow_lanes_only,
                        [&](std::size_t q, bool wide) {
                          (wide ? combine_wide : combine_narrow)(out.data() + q, context, scratch,
                                                                 first + q, method, nullptr);
                        });
  }
  for (; p < out.size(); ++p) combine_position(out[p], context, scratch, first + p);
}

void sigma_clip_ranges(std::span<KeptValues> out, const CombineContext& context,
                       CombineScratch& scratch, bool narrow_lanes_only) {
  // The lanes write every position's range; their combined samples are not kept.
  std::array<CombinedSample, wide_lanes> combined{};
  std::size_t p = for_lane_groups(
      out.size(), context, scratch, true, narrow_lanes_only, [&](std::size_t q, bool wide) {
        (wide ? combine_wide : combine_narrow)(combined.data(), context, scratch, q,
                                               method_sigma_clip, out.data() + q);
      });
  std::vector<float>& finite = scratch.work;
  for (; p < out.size(); ++p) {
    finite.clear();
    const float* sample = context.band.data() + p;
    for (std::size_t i = 0; i < context.frames; ++i, sample += context.stride) {
      if (std::isfinite(*sample)) finite.push_back(*sample);
    }
    out[p] = sigma_clip_range_of(finite, context.params);
  }
}

}  // namespace nightloom::stack
