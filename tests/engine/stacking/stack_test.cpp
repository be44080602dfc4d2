#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"
#include "engine/stacking/stack.hpp"
#include "util/numeric.hpp"

namespace nightloom::stack {
namespace {

constexpr float stack_nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

CombineParams with_method(std::uint8_t method, std::uint64_t iterations = 4) {
  CombineParams p;
  p.method = method;
  p.iterations = iterations;
  return p;
}

std::pair<std::uint32_t, float> run(std::vector<float> values, std::vector<float> weights,
                                    const CombineParams& params) {
  return combine_samples(values, weights, params);
}

std::pair<std::uint32_t, float> run(std::vector<float> values, const CombineParams& params) {
  std::vector<float> weights(values.size(), 1.0f);
  return combine_samples(values, weights, params);
}

TEST(Combine, OneSampleIsReturnedByEveryMethodWhateverItsWeight) {
  for (std::uint8_t method = 0; method <= 5; ++method) {
    for (float w : {1.0f, 0.0f, -3.0f, stack_nan_f}) {
      const auto [used, value] = run({0.37f}, {w}, with_method(method));
      EXPECT_EQ(used, 1u) << int(method);
      EXPECT_EQ(value, 0.37f) << int(method) << " weight " << w;
    }
  }
}

TEST(Combine, MedianIsTheUpperMiddleElementAndIgnoresWeights) {
  const auto median = with_method(method_median);
  EXPECT_EQ(run({0.2f, 0.9f}, {100.0f, 0.0f}, median), std::make_pair(2u, 0.9f));
  EXPECT_EQ(run({4.0f, 1.0f, 3.0f, 2.0f}, median), std::make_pair(4u, 3.0f));
  EXPECT_EQ(run({5.0f, 1.0f, 3.0f}, median), std::make_pair(3u, 3.0f));
  // Ascending order is the IEEE total order: -0.0 sorts before +0.0.
  const auto [used, zero] = run({0.0f, -0.0f}, median);
  EXPECT_EQ(used, 2u);
  EXPECT_FALSE(std::signbit(zero));
}

TEST(Combine, AverageIsTheWeightedMeanInDouble) {
  const auto [used, value] = run({1.0f, 2.0f, 4.0f}, {1.0f, 2.0f, 5.0f}, with_method(method_average));
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(value, static_cast<float>(25.0 / 8.0));
}

// Weights that do not sum to a positive number fall back to the plain
// single-precision mean, summed from -0.0.
TEST(Combine, WeightsSummingToZeroGiveThePlainMean) {
  const std::vector<float> values = {0.1f, 0.7f, 0.3f};
  float plain = -0.0f;
  for (float v : values) plain += v;
  plain /= 3.0f;
  for (std::uint8_t method : {method_average, method_sigma_clip, method_winsorized_sigma_clip,
                              method_linear_fit_clip}) {
    for (const std::vector<float>& weights :
         {std::vector<float>{1.0f, -1.0f, 0.0f}, std::vector<float>{0.0f, 0.0f, 0.0f},
          std::vector<float>{-1.0f, -1.0f, 1.0f}, std::vector<float>{stack_nan_f, 1.0f, 1.0f}}) {
      const auto [used, value] = run(values, weights, with_method(method));
      EXPECT_EQ(used, 3u);
      EXPECT_EQ(value, plain) << int(method);
    }
  }
  // The plain mean of negative zeros stays negative zero.
  const auto [used, zero] = run({-0.0f, -0.0f}, {0.0f, 0.0f}, with_method(method_average));
  EXPECT_EQ(used, 2u);
  EXPECT_TRUE(std::signbit(zero));
  EXPECT_EQ(weighted_mean({}, {}), 0.0f);
}

TEST(Combine, SigmaClipCases) {
  const auto sigma = with_method(method_sigma_clip);
  // Three samples: nothing can be rejected; weighted mean of all.
  EXPECT_EQ(run({1.0f, 2.0f, 100.0f}, {1.0f, 1.0f, 2.0f}, sigma), std::make_pair(3u, 50.75f));
  // One bright outlier among tightly grouped samples is rejected.
  {
    const auto [used, value] = run({10.0f, 10.1f, 9.9f, 10.05f, 9.95f, 50.0f}, sigma);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(value, static_cast<float>((10.0 + double(10.1f) + double(9.9f) + double(10.05f) +
                                         double(9.95f)) / 5.0));
  }
  // More than half identical: no spread, everything farther than 1e-6 goes.
  {
    const auto [used, value] =
        run({5.0f, 5.0f, 5.0000005f, 5.0f, 5.0f, 5.1f, 4.0f}, sigma);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(value, static_cast<float>((4 * 5.0 + double(5.0000005f)) / 5.0));
  }
  // No rounds at all: the weighted mean of every sample.
  EXPECT_EQ(run({1.0f, 1.0f, 1.0f, 1.0f, 9.0f}, with_method(method_sigma_clip, 0)),
            std::make_pair(5u, 13.0f / 5.0f));
}

// Round one (median 1, spread 2 x 1.4826) rejects only the far sample; in
// round two the narrower group (median 0, same spread) also rejects 9.5.
TEST(Combine, SigmaClipRoundLimit) {
  const std::vector<float> values = {-3.0f, -2.0f, -1.0f, 0.0f, 9.5f, 0.0f, 1.0f, 2.0f, 3.0f, 1000.0f};
  EXPECT_EQ(run(values, with_method(method_sigma_clip, 1)), std::make_pair(9u, 9.5f / 9.0f));
  EXPECT_EQ(run(values, with_method(method_sigma_clip, 4)), std::make_pair(8u, 0.0f));
}

TEST(Combine, WinsorizedRejectsWhatLiesOutsideTheLastClampedWindow) {
  // Median 3, deviations {2,1,0,1,97} -> upper median 1 -> spread 1.4826;
  // 100 is clamped to 3 + 3 x 1.4826, the next round finds the same window,
  // and the sample outside it leaves the mean instead of sitting at its edge.
  const auto [used, value] = run({1.0f, 2.0f, 3.0f, 4.0f, 100.0f}, with_method(method_winsorized_sigma_clip));
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(value, 2.5f);

  // Zero spread: samples away from the median leave; the value is the median.
  const auto [used0, value0] =
      run({2.0f, 2.0f, 2.0f, 2.0f, 9.0f, -4.0f}, with_method(method_winsorized_sigma_clip));
  EXPECT_EQ(used0, 4u);
  EXPECT_EQ(value0, 2.0f);

  // No rounds: plain weighted mean of every sample.
  EXPECT_EQ(run({1.0f, 2.0f, 3.0f, 4.0f, 100.0f}, with_method(method_winsorized_sigma_clip, 0)),
            std::make_pair(5u, 22.0f));
}

// Three bright samples among fourteen (a trail crossing 3 of 14 frames):
// they must leave the value, not pull it up by their clamped share.
TEST(Combine, WinsorizedLeavesNoShareOfThreeOutliersInFourteen) {
  testsupport::Rng rng(74);
  double worst = 0.0;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<float> v;
    double clean_sum = 0.0;
    for (int i = 0; i < 11; ++i) {
      v.push_back(static_cast<float>(0.1 + 0.01 * rng.normal()));
      clean_sum += static_cast<double>(v.back());
    }
    for (int i = 0; i < 3; ++i) v.insert(v.begin() + 4 * i, static_cast<float>(0.1 + 0.2 + 0.01 * rng.normal()));
    const auto [used, value] = run(v, with_method(method_winsorized_sigma_clip));
    EXPECT_LE(used, 11u);
    worst = std::max(worst, std::fabs(static_cast<double>(value) - clean_sum / 11.0));
  }
  // The clean samples' own mean is the truth up to the rare clean sample the
  // window also leaves out (a fraction of the noise sigma 0.01).
  EXPECT_LT(worst, 0.006);
}

TEST(Combine, LinearFitNeverRejectsFromFiveOrFewer) {
  for (std::size_t n = 1; n <= 5; ++n) {
    std::vector<float> values(n - 1, 1.0f);
    values.push_back(1000.0f);
    std::vector<float> weights(n, 1.0f);
    const double expected = (static_cast<double>(n - 1) + 1000.0) / static_cast<double>(n);
    const auto [used, value] = run(values, weights, with_method(method_linear_fit_clip));
    EXPECT_EQ(used, n);
    EXPECT_EQ(value, static_cast<float>(expected)) << n;
  }
}

TEST(Combine, LinearFitRejectsAnOutlierOffTheSortedLine) {
  // 0..19 on a perfect line plus one far sample: once it goes, the rest are
  // all within three of their line's scatter and the rounds stop.
  std::vector<float> values;
  std::vector<float> weights;
  for (int i = 19; i >= 0; --i) {
    values.push_back(static_cast<float>(i));
    weights.push_back(1.0f);
  }
  values.insert(values.begin() + 7, 1000.0f);
  weights.insert(weights.begin() + 7, 1.0f);
  const auto [used, value] = run(values, weights, with_method(method_linear_fit_clip));
  EXPECT_EQ(used, 20u);
  EXPECT_EQ(value, 9.5f);
  // Codes above 4 behave as linear fit clipping.
  EXPECT_EQ(run(values, weights, with_method(200)), std::make_pair(20u, 9.5f));
}

TEST(Combine, LinearFitWeightsTravelWithTheirSamples) {
  // Sorting must carry each weight with its sample: the weighted mean of the
  // survivors uses the original pairing.
  std::vector<float> values = {3.0f, 1.0f, 2.0f, 5.0f, 4.0f};
  std::vector<float> weights = {3.0f, 1.0f, 2.0f, 5.0f, 4.0f};
  const auto [used, value] = run(values, weights, with_method(method_linear_fit_clip));
  EXPECT_EQ(used, 5u);
  EXPECT_EQ(value, static_cast<float>(55.0 / 15.0));
}

TEST(Combine, PositionSkipsNonFiniteSamplesAndCountsFinite) {
  // Three frames, two positions each (stride 2).
  const std::vector<float> band = {1.0f, stack_nan_f, inf_f, -inf_f, 3.0f, stack_nan_f};
  const std::vector<float> weights = {1.0f, 5.0f, 3.0f};
  const CombineParams params = with_method(method_average);
  const CombineContext context{3, band, 2, weights, params};
  CombineScratch scratch;
  CombinedSample out{};
  combine_position(out, context, scratch, 0);
  EXPECT_EQ(out.finite, 2u);
  EXPECT_EQ(out.used, 2u);
  EXPECT_EQ(out.value, static_cast<float>((1.0 + 9.0) / 4.0));
  combine_position(out, context, scratch, 1);
  EXPECT_EQ(out.value, 0.0f);
  EXPECT_EQ(out.used, 0u);
  EXPECT_EQ(out.finite, 0u);
}

// Plain transcriptions of the clipping rules, with medians taken from a full
// sort: the kernels select medians by faster means and must agree exactly.
float sorted_median(std::vector<float> v) {
  std::sort(v.begin(), v.end(), num::TotalOrderLess{});
  return v[v.size() / 2];
}
float sorted_spread(const std::vector<float>& v, float m) {
  std::vector<float> d;
  for (float x : v) d.push_back(std::fabs(x - m));
  return 1.4826f * sorted_median(d);
}
std::pair<std::uint32_t, float> reference_sigma_clip(const std::vector<float>& v, const std::vector<float>& w,
                                                     const CombineParams& p) {
  std::vector<std::uint8_t> kept(v.size(), 1);
  std::vector<float> working = v;
  for (std::uint64_t k = 0; p.iterations != 0 && working.size() > 3;) {
    const float m = sorted_median(working);
    const float s = sorted_spread(working, m);
    const float lo = s > spread_floor ? m - p.kappa_low * s : m - substitute_margin;
    const float hi = s > spread_floor ? m + p.kappa_high * s : m + substitute_margin;
    const std::size_t before = working.size();
    working.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (kept[i] && !(lo <= v[i] && v[i] <= hi)) kept[i] = 0;
      if (kept[i]) working.push_back(v[i]);
    }
    ++k;
    if (!(s > spread_floor) || working.size() == before || working.size() < 3 || k >= p.iterations) break;
  }
  std::vector<float> kv, kw;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (kept[i]) {
      kv.push_back(v[i]);
      kw.push_back(w[i]);
    }
  }
  return {static_cast<std::uint32_t>(kv.size()), weighted_mean(kv, kw)};
}
// Winsorized clipping written out: rounds clamp a copy into the window about
// its median; the last window computed keeps the original samples.
std::pair<std::uint32_t, float> reference_winsorized(const std::vector<float>& v, const std::vector<float>& w,
                                                     const CombineParams& p) {
  std::vector<float> clamped = v;
  bool has_window = false;
  float lo = 0.0f;
  float hi = 0.0f;
  for (std::uint64_t k = 0; k < p.iterations; ++k) {
    const float m = sorted_median(clamped);
    const float s = sorted_spread(clamped, m);
    has_window = true;
    lo = s > spread_floor ? m - p.kappa_low * s : m - substitute_margin;
    hi = s > spread_floor ? m + p.kappa_high * s : m + substitute_margin;
    if (!(s > spread_floor)) break;
    std::size_t changed = 0;
    for (float& x : clamped) {
      if (x < lo || x > hi) {
        x = x < lo ? lo : hi;
        ++changed;
      }
    }
    if (changed == 0) break;
  }
  if (!has_window) return {static_cast<std::uint32_t>(v.size()), weighted_mean(v, w)};
  std::vector<float> kv, kw;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (lo <= v[i] && v[i] <= hi) {
      kv.push_back(v[i]);
      kw.push_back(w[i]);
    }
  }
  if (kv.empty()) return {static_cast<std::uint32_t>(v.size()), weighted_mean(clamped, w)};
  return {static_cast<std::uint32_t>(kv.size()), weighted_mean(kv, kw)};
}

// One round of linear fit clipping by the rule as first written: a least-
// squares line through all the sorted samples (index, value), each judged by
// its residual over the residuals' rms. Answers which samples are kept, or
// none when the rms is 0 (the round stops).
std::optional<std::vector<bool>> residual_rule_round(const std::vector<float>& sv, const CombineParams& p) {
  const std::size_t n = sv.size();
  double sum = 0;
  for (const float x : sv) sum += x;
  const double mean = sum / static_cast<double>(n);
  const double c = static_cast<double>(n - 1) / 2.0;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i) - c;
    sxx += d * d;
    sxy += d * (static_cast<double>(sv[i]) - mean);
  }
  const double slope = sxx > 0 ? sxy / sxx : 0.0;
  std::vector<double> e(n);
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = static_cast<double>(sv[i]) - (mean + slope * (static_cast<double>(i) - c));
    squares += e[i] * e[i];
  }
  const double rms = std::sqrt(squares / static_cast<double>(n));
  if (rms <= 1e-12) return std::nullopt;
  std::vector<bool> keep(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double z = e[i] / rms;
    keep[i] = -static_cast<double>(p.kappa_low) <= z && z <= static_cast<double>(p.kappa_high);
  }
  return keep;
}

// The samples sorted stably in total order, the weights travelling along.
void sort_with_weights(const std::vector<float>& v, const std::vector<float>& w, std::vector<float>& sv,
                       std::vector<float>& sw) {
  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return num::TotalOrderLess{}(v[a], v[b]); });
  sv.clear();
  sw.clear();
  for (const std::size_t i : order) {
    sv.push_back(v[i]);
    sw.push_back(w[i]);
  }
}

// Linear fit clipping by the rule as first written, every round judged by
// the residuals about the line through all the samples.
std::pair<std::uint32_t, float> residual_rule_linear_fit(const std::vector<float>& v, const std::vector<float>& w,
                                                         const CombineParams& p) {
  if (v.size() <= 4) return {static_cast<std::uint32_t>(v.size()), weighted_mean(v, w)};
  std::vector<float> sv, sw;
  sort_with_weights(v, w, sv, sw);
  const std::uint64_t limit = p.iterations <= 1 ? 1 : p.iterations;
  std::uint64_t rounds = 0;
  while (sv.size() >= 5) {
    const auto keep = residual_rule_round(sv, p);
    if (!keep) break;
    std::vector<float> kv, kw;
    for (std::size_t i = 0; i < sv.size(); ++i) {
      if (!(*keep)[i]) continue;
      kv.push_back(sv[i]);
      kw.push_back(sw[i]);
    }
    if (kv.size() == sv.size() || kv.size() < 5) break;
    sv = std::move(kv);
    sw = std::move(kw);
    if (++rounds >= limit) break;
  }
  return {static_cast<std::uint32_t>(sv.size()), weighted_mean(sv, sw)};
}

// Linear fit clipping written out step by step: a stable sort in total
// order, then rounds of a least-squares line through (index, value) whose
// slope over that of unit normal noise is the scatter, rejecting about the
// line's centre; a round whose fitted samples are all equal judges by the
// residual rule above.
std::pair<std::uint32_t, float> reference_linear_fit(const std::vector<float>& v,
                                                     const std::vector<float>& w,
                                                     const CombineParams& p) {
  if (v.size() <= 4) return {static_cast<std::uint32_t>(v.size()), weighted_mean(v, w)};
  std::vector<float> sv, sw;
  sort_with_weights(v, w, sv, sw);
  const std::uint64_t limit = p.iterations <= 1 ? 1 : p.iterations;
  std::uint64_t rounds = 0;
  while (sv.size() >= 5) {
    const std::size_t n = sv.size();
    // From 8 samples on, the line leaves out the lowest and the highest.
    const std::size_t lo = n >= 8 ? 1 : 0, hi = n - lo;
    double sum = 0;
    for (std::size_t i = lo; i < hi; ++i) sum += sv[i];
    const double mean = sum / static_cast<double>(hi - lo);
    const double c = static_cast<double>(n - 1) / 2.0;
    double sxx = 0, sxy = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const double d = static_cast<double>(i) - c;
      sxx += d * d;
      sxy += d * (static_cast<double>(sv[i]) - mean);
    }
    const double slope = sxx > 0 ? sxy / sxx : 0.0;
    const double scatter = slope / normal_order_slope(n);
    std::vector<bool> keep(n);
    if (scatter > residual_floor) {
      for (std::size_t i = 0; i < n; ++i) {
        const double z = (static_cast<double>(sv[i]) - mean) / scatter;
        keep[i] = -static_cast<double>(p.kappa_low) <= z && z <= static_cast<double>(p.kappa_high);
      }
    } else if (auto by_residuals = residual_rule_round(sv, p)) {
      keep = std::move(*by_residuals);
    } else {
      break;
    }
    std::vector<float> kv, kw;
    for (std::size_t i = 0; i < n; ++i) {
      if (!keep[i]) continue;
      kv.push_back(sv[i]);
      kw.push_back(sw[i]);
    }
    if (kv.size() == n || kv.size() < 5) break;
    sv = std::move(kv);
    sw = std::move(kw);
    if (++rounds >= limit) break;
  }
  return {static_cast<std::uint32_t>(sv.size()), weighted_mean(sv, sw)};
}

// The expected slope of sorted unit normal noise over the positions the line
// is fitted to (all below 8 samples, all but the two ends from 8 on),
// against Blom's scores found by bisection on the error function.
TEST(Combine, NormalOrderSlopeMatchesBlomScores) {
  const auto quantile = [](double p) {
    double lo = -10, hi = 10;
    for (int i = 0; i < 200; ++i) {
      const double mid = (lo + hi) / 2;
      (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
  };
  for (const std::size_t n : {2u, 5u, 15u, 30u, 200u, 5000u}) {
    const double c = static_cast<double>(n - 1) / 2.0;
    const std::size_t ends = n >= 8 ? 1 : 0;
    double sxx = 0, sxy = 0;
    for (std::size_t i = ends; i < n - ends; ++i) {
      const double d = static_cast<double>(i) - c;
      sxx += d * d;
      sxy += d * quantile((static_cast<double>(i) + 0.625) / (static_cast<double>(n) + 0.25));
    }
    EXPECT_NEAR(normal_order_slope(n), sxy / sxx, 1e-8 * sxy / sxx) << n;
  }
  EXPECT_EQ(normal_order_slope(1), 0.0);
}

// A drifting-sky session as the combination sees it, with known truth: 30
// (or 15) frames matched in level and noise, so a sky pixel's samples are
// noise about the truth; a satellite trail of peak 12 sigma and a Gaussian
// cross-section (sigma 1.5 px) in one frame; and pixels of a star whose
// samples drift with each frame's gain by up to +-5 sigma. Linear fit
// clipping must keep nearly every frame's noise (effective frames within 5%
// of the plain mean's), take the trail out to within 0.2 of the master's
// noise along its path, and leave the drift alone.
TEST(Combine, LinearFitOnADriftingSkyKeepsFramesAndLosesTrails) {
  for (const std::size_t frames : {15u, 30u}) {
    testsupport::Rng rng(frames);
    CombineScratch scratch;
    const CombineParams p = with_method(method_linear_fit_clip, 4);
    std::vector<float> values, weights;
    // Sky: the variance of the result over many pixels.
    double squares = 0;
    constexpr int sky_pixels = 20000;
    for (int k = 0; k < sky_pixels; ++k) {
      values.clear();
      for (std::size_t f = 0; f < frames; ++f) values.push_back(static_cast<float>(rng.normal()));
      weights.assign(frames, 1.0f);
      const double r = combine_samples(values, weights, p, scratch).second;
      squares += r * r;
    }
    const double effective = static_cast<double>(sky_pixels) / squares;
    EXPECT_GT(effective, 0.95 * static_cast<double>(frames)) << frames;
    // The trail: its mean residual over 400 rows of its cross-section, in
    // units of the master's noise per pixel.
    const double master_noise = 1.0 / std::sqrt(static_cast<double>(frames));
    double residual = 0;
    int samples = 0;
    for (int row = 0; row < 400; ++row) {
      for (int x = -4; x <= 4; ++x) {
        values.clear();
        for (std::size_t f = 0; f < frames; ++f) values.push_back(static_cast<float>(rng.normal()));
        values[frames / 3] += static_cast<float>(12.0 * std::exp(-x * x / (2.0 * 1.5 * 1.5)));
        weights.assign(frames, 1.0f);
        residual += combine_samples(values, weights, p, scratch).second;
        ++samples;
      }
    }
    EXPECT_LT(residual / samples / master_noise, 0.2) << frames;
    // The drifting star: every frame kept nearly everywhere.
    std::size_t all_kept = 0;
    for (int k = 0; k < 2000; ++k) {
      values.clear();
      for (std::size_t f = 0; f < frames; ++f) {
        const double drift =
            10.0 * (static_cast<double>(f) / static_cast<double>(frames - 1) - 0.5);
        values.push_back(static_cast<float>(100.0 + drift + rng.normal()));
      }
      weights.assign(frames, 1.0f);
      all_kept += combine_samples(values, weights, p, scratch).first == frames ? 1 : 0;
    }
    EXPECT_GT(all_kept, 1900u) << frames;
  }
}

TEST(Combine, LinearFitAgreesWithTheWrittenOutRule) {
  // Two high samples: the first round removes only the far one, which the
  // line leaves out; the near one, still inside the line, widens the
  // scatter enough to stay. Once it is the highest, the line leaves it out
  // and a second round removes it. Iterations 0 and 1 both allow one round.
  std::vector<float> v, w;
  for (int i = 0; i < 30; ++i) {
    v.push_back(static_cast<float>(i % 7) * 0.01f + 1.0f);
    w.push_back(1.0f + static_cast<float>(i % 3));
  }
  v.push_back(40.0f);
  w.push_back(1.0f);
  v.push_back(1.105f);
  w.push_back(2.0f);
  const auto ref1 = reference_linear_fit(v, w, with_method(method_linear_fit_clip, 1));
  const auto ref2 = reference_linear_fit(v, w, with_method(method_linear_fit_clip, 2));
  ASSERT_EQ(ref1.first, 31u);
  ASSERT_LT(ref2.first, 31u);
  for (const std::uint64_t iterations : {0u, 1u}) {
    EXPECT_EQ(run(v, w, with_method(method_linear_fit_clip, iterations)), ref1) << iterations;
  }
  EXPECT_EQ(run(v, w, with_method(method_linear_fit_clip, 2)), ref2);

  // Six samples, one far: removing it leaves 5 and happens; with a kappa so
  // tight that fewer than 5 would remain, nothing is removed at all.
  const std::vector<float> six = {1.0f, 1.1f, 0.9f, 1.05f, 0.95f, 9.0f};
  const std::vector<float> ones(6, 1.0f);
  CombineParams p = with_method(method_linear_fit_clip, 4);
  p.kappa_low = p.kappa_high = 1.5f;
  EXPECT_EQ(run(six, ones, p), reference_linear_fit(six, ones, p));
  EXPECT_EQ(run(six, ones, p).first, 5u);
  p.kappa_low = p.kappa_high = 0.05f;
  EXPECT_EQ(run(six, ones, p), std::make_pair(6u, weighted_mean(six, ones)));
  EXPECT_EQ(reference_linear_fit(six, ones, p).first, 6u);

  // And on random lists of every length, with ties, signed zeros and outliers.
  testsupport::Rng rng(77);
  for (std::size_t n = 1; n <= 120; ++n) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<float> rv(n), rw(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto kind = rng.next_u64() % 8;
        rv[i] = kind == 0   ? 0.5f
                : kind == 1 ? (rng.next_u64() % 2 == 0 ? 0.0f : -0.0f)
                : kind == 2 ? static_cast<float>(5.0 + 3.0 * rng.uniform())
                            : static_cast<float>(0.5 + 0.01 * rng.normal());
        rw[i] = static_cast<float>(0.5 + rng.uniform());
      }
      for (const std::uint64_t iterations : {0u, 1u, 2u, 5u}) {
        CombineParams q = with_method(method_linear_fit_clip, iterations);
        q.kappa_low = trial % 2 == 0 ? 3.0f : 1.5f;
        q.kappa_high = trial % 3 == 0 ? 3.0f : 2.0f;
        ASSERT_EQ(run(rv, rw, q), reference_linear_fit(rv, rw, q))
            << n << " " << trial << " " << iterations;
      }
    }
  }
}

// Quantised or clipped data: equal samples and one outlier. The samples the
// line is fitted to are all equal, so the slope gives no scatter; the round
// then takes the outlier out exactly where the residual rule does (from 15
// samples on at kappa 3; a lone outlier among 8 stays).
TEST(Combine, LinearFitTakesALoneOutlierFromEqualSamplesAsTheResidualRuleDoes) {
  const struct {
    std::size_t n;
    float outlier;
    std::uint32_t used;
    float value;
  } cases[] = {
      {8, 0.8f, 8, (7 * 0.2f + 0.8f) / 8}, {15, 0.8f, 14, 0.2f}, {20, 0.8f, 19, 0.2f},
      {30, 0.8f, 29, 0.2f},                {20, 0.0f, 19, 0.2f}, {30, 1.0f, 29, 0.2f},
  };
  for (const auto& c : cases) {
    std::vector<float> v(c.n - 1, 0.2f);
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(c.n / 2), c.outlier);
    const std::vector<float> w(c.n, 1.0f);
    const CombineParams p = with_method(method_linear_fit_clip, 5);
    const auto written = residual_rule_linear_fit(v, w, p);
    EXPECT_EQ(written.first, c.used) << c.n;
    EXPECT_NEAR(written.second, c.value, 1e-6f) << c.n;
    EXPECT_EQ(run(v, w, p), written) << c.n << " samples, outlier " << c.outlier;
  }
}

TEST(Combine, ClippingAgreesWithSortedReferenceForEveryListLength) {
  testsupport::Rng rng(2024);
  for (std::size_t n = 1; n <= 150; ++n) {
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<float> v(n);
      std::vector<float> w(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Noise, repeated values, signed zeros, far outliers and huge magnitudes.
        // Trial 4 is clean noise, where the first round usually keeps everything.
        const auto kind = trial == 4 ? 9 : rng.next_u64() % 10;
        v[i] = kind == 0   ? 0.5f
               : kind == 1 ? (rng.next_u64() % 2 == 0 ? 0.0f : -0.0f)
               : kind == 2 ? static_cast<float>(5.0 + 3.0 * rng.uniform())
               : kind == 3 && trial == 5 ? static_cast<float>(3e38 * (rng.uniform() - 0.5))
                           : static_cast<float>(0.5 + 0.01 * rng.normal());
        w[i] = static_cast<float>(0.5 + rng.uniform());
      }
      for (std::uint64_t iterations : {0u, 1u, 4u}) {
        CombineParams p = with_method(method_sigma_clip, iterations);
        p.kappa_low = trial % 2 == 0 ? 3.0f : 1.5f;
        p.kappa_high = trial % 3 == 0 ? 3.0f : 2.0f;
        ASSERT_EQ(run(v, w, p), reference_sigma_clip(v, w, p)) << n << " " << trial << " " << iterations;
        p.method = method_winsorized_sigma_clip;
        ASSERT_EQ(run(v, w, p), reference_winsorized(v, w, p)) << n << " " << trial << " " << iterations;
      }
    }
  }
}

bool same_result(const CombinedSample& a, const CombinedSample& b) {
  return std::bit_cast<std::uint32_t>(a.value) == std::bit_cast<std::uint32_t>(b.value) && a.used == b.used &&
         a.finite == b.finite;
}

// Several positions per pass must reproduce the one-at-a-time gatherer bit
// for bit, for every frame count the sorting networks cover (and past it),
// on bands holding signed zeros, ties, outliers, NaN and infinities, with
// weights that may sum to zero and kappas that reject everything.
TEST(Combine, PositionsAtOnceMatchOneAtATimeBitForBit) {
  testsupport::Rng rng(77);
  constexpr std::size_t positions = 8 * 3 + 5;  // whole lane groups and a tail
  std::vector<std::size_t> frame_counts;
  for (std::size_t n = 1; n <= 70; ++n) frame_counts.push_back(n);
  for (std::size_t n : {100u, 129u, 256u, 257u}) frame_counts.push_back(n);
  for (std::size_t frames : frame_counts) {
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<float> band(frames * positions);
      for (float& v : band) {
        const auto kind = rng.next_u64() % (trial == 0 ? 40 : 12);
        v = kind == 0                 ? stack_nan_f
            : kind == 1               ? (rng.next_u64() % 2 == 0 ? inf_f : -inf_f)
            : kind == 2               ? (rng.next_u64() % 2 == 0 ? 0.0f : -0.0f)
            : kind == 3               ? 0.5f
            : kind == 4               ? static_cast<float>(5.0 + 3.0 * rng.uniform())
            : kind == 5 && trial == 2 ? static_cast<float>(3e38 * (rng.uniform() - 0.5))
                                      : static_cast<float>(0.5 + 0.01 * rng.normal());
      }
      // Columns of one position only: all NaN, all zeros of both signs.
      for (std::size_t i = 0; i < frames; ++i) {
        band[i * positions + 3] = stack_nan_f;
        band[i * positions + 9] = i % 3 == 0 ? 0.0f : -0.0f;
      }
      std::vector<float> weights(frames);
      for (float& w : weights) w = trial == 1 ? 0.0f : static_cast<float>(0.5 + rng.uniform());
      for (std::uint8_t method = 0; method <= 5; ++method) {
        for (std::uint64_t iterations : {0u, 1u, 4u}) {
          CombineParams p = with_method(method, iterations);
          if (trial == 1) p.kappa_low = 1.0f;
          if (trial == 2 && iterations == 1) p.kappa_low = -1.0f;  // lo above hi: nothing survives
          const CombineContext context{frames, band, positions, weights, p};
          CombineScratch one_scratch;
          std::vector<CombinedSample> expected(positions);
          for (std::size_t q = 0; q < positions; ++q) combine_position(expected[q], context, one_scratch, q);
          for (bool narrow : {false, true}) {
            CombineScratch scratch;
            std::vector<CombinedSample> got(positions);
            // From position 1 on: groups need not start at a multiple of eight.
            got[0] = expected[0];
            combine_positions(std::span(got).subspan(1), context, scratch, 1, narrow);
            for (std::size_t q = 0; q < positions; ++q) {
              ASSERT_TRUE(same_result(got[q], expected[q]))
                  << "frames " << frames << " trial " << trial << " method " << int(method) << " iterations "
                  << iterations << " narrow " << narrow << " position " << q << ": " << got[q].value << "/"
                  << got[q].used << "/" << got[q].finite << " vs " << expected[q].value << "/" << expected[q].used
                  << "/" << expected[q].finite;
            }
          }
        }
      }
    }
  }
}

// The frames kept_frames names are the samples the method keeps: as many
// as combine_position reports, and for sigma clipping (bit for bit, in frame
// order) and linear fit the same mean, on columns of noise with outliers,
// signed zeros, NaN and infinities, for every method, round count and a
// kappa that keeps nothing.
TEST(Combine, KeptFramesAreTheSamplesTheMethodKeeps) {
  testsupport::Rng rng(91);
  for (std::size_t frames = 1; frames <= 60; ++frames) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<float> column(frames);
      for (float& v : column) {
        const auto kind = rng.next_u64() % (trial == 0 ? 40 : 12);
        v = kind == 0   ? stack_nan_f
            : kind == 1 ? (rng.next_u64() % 2 == 0 ? inf_f : -inf_f)
            : kind == 2 ? (rng.next_u64() % 2 == 0 ? 0.0f : -0.0f)
            : kind == 3 ? static_cast<float>(5.0 + 3.0 * rng.uniform())
                        : static_cast<float>(0.5 + 0.01 * rng.normal());
      }
      std::vector<float> weights(frames);
      for (float& w : weights) w = static_cast<float>(0.5 + rng.uniform());
      for (std::uint8_t method = 0; method <= 5; ++method) {
        for (std::uint64_t iterations : {0u, 1u, 4u}) {
          CombineParams p = with_method(method, iterations);
          if (trial == 3) p.kappa_low = -1.0f;  // lo above hi: nothing survives
          CombineScratch scratch;
          std::vector<std::uint8_t> kept(frames, 7);
          const std::size_t count = kept_frames(column, p, scratch, kept);
          CombinedSample expected;
          const CombineContext context{frames, column, 1, weights, p};
          combine_position(expected, context, scratch, 0);
          const auto where = ::testing::Message()
                             << "frames " << frames << " trial " << trial << " method "
                             << int(method) << " iterations " << iterations;
          ASSERT_EQ(std::count(kept.begin(), kept.end(), 1), static_cast<std::ptrdiff_t>(count))
              << where;
          for (std::size_t i = 0; i < frames; ++i) {
            ASSERT_TRUE(kept[i] == 0 || kept[i] == 1) << where;
            if (!std::isfinite(column[i])) ASSERT_EQ(kept[i], 0) << where;
          }
          if (expected.finite == 0) {
            ASSERT_EQ(count, 0u) << where;
            continue;
          }
          // Winsorized clipping that keeps nothing stands the clamped mean in
          // for all of them; the other methods report what they kept.
          ASSERT_EQ(count, expected.used) << where;
          if (method != method_sigma_clip && method < method_linear_fit_clip) continue;
          std::vector<float> values, chosen;
          for (std::size_t i = 0; i < frames; ++i) {
            if (!kept[i]) continue;
            values.push_back(column[i]);
            chosen.push_back(weights[i]);
          }
          if (values.empty()) continue;
          const float mean = weighted_mean(values, chosen);
          if (method == method_sigma_clip) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(mean),
                      std::bit_cast<std::uint32_t>(expected.value))
                << where;
          } else {
            ASSERT_NEAR(mean, expected.value, 1e-5f * (1.0f + std::fabs(expected.value))) << where;
          }
        }
      }
    }
  }
}

// The value ranges sigma clipping keeps, found side by side, hold exactly
// the samples kept_frames names for each position: in whole lane groups and
// the tail, for every frame count the networks sort and past it.
TEST(Combine, SigmaClipRangesHoldTheKeptSamples) {
  testsupport::Rng rng(17);
  constexpr std::size_t positions = 8 * 3 + 5;
  std::vector<std::size_t> frame_counts;
  for (std::size_t n = 1; n <= 40; ++n) frame_counts.push_back(n);
  for (std::size_t n : {100u, 256u, 257u}) frame_counts.push_back(n);
  for (std::size_t frames : frame_counts) {
    std::vector<float> band(frames * positions);
    for (float& v : band) {
      const auto kind = rng.next_u64() % 30;
      v = kind == 0   ? stack_nan_f
          : kind == 1 ? (rng.next_u64() % 2 == 0 ? inf_f : -inf_f)
          : kind == 2 ? (rng.next_u64() % 2 == 0 ? 0.0f : -0.0f)
          : kind == 3 ? static_cast<float>(5.0 + 3.0 * rng.uniform())
                      : static_cast<float>(0.5 + 0.01 * rng.normal());
    }
    for (std::size_t i = 0; i < frames; ++i) band[i * positions + 3] = stack_nan_f;
    const std::vector<float> weights(frames, 1.0f);
    for (std::uint64_t iterations : {0u, 1u, 4u}) {
      const CombineParams p = with_method(method_sigma_clip, iterations);
      const CombineContext context{frames, band, positions, weights, p};
      for (bool narrow : {false, true}) {
        CombineScratch scratch;
        std::vector<KeptValues> ranges(positions);
        sigma_clip_ranges(ranges, context, scratch, narrow);
        std::vector<float> column(frames);
        std::vector<std::uint8_t> kept(frames);
        for (std::size_t q = 0; q < positions; ++q) {
          for (std::size_t i = 0; i < frames; ++i) column[i] = band[i * positions + q];
          (void)kept_frames(column, p, scratch, kept);
          for (std::size_t i = 0; i < frames; ++i) {
            const float v = column[i];
            const bool inside = std::isfinite(v) && ranges[q].lo <= v && v <= ranges[q].hi;
            ASSERT_EQ(inside, kept[i] == 1)
                << "frames " << frames << " iterations " << iterations << " narrow " << narrow
                << " position " << q << " frame " << i;
          }
        }
      }
    }
  }
}

TEST(Combine, MethodNames) {
  const char* json[] = {"average", "median", "sigmaClip", "winsorizedSigmaClip", "linearFitClip"};
  const char* shown[] = {"Average", "Median", "Sigma clipping", "Winsorized sigma clipping",
                         "Linear fit clipping"};
  for (std::uint8_t code = 0; code < 5; ++code) {
    EXPECT_EQ(method_name(code), json[code]);
    EXPECT_EQ(method_display_name(code), shown[code]);
    EXPECT_EQ(method_code(json[code]), code);
  }
  EXPECT_EQ(method_display_name(9), "Linear fit clipping");
  EXPECT_FALSE(method_code("Average").has_value());
}

}  // namespace
}  // namespace nightloom::stack
