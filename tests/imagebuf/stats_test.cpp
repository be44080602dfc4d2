#include "imagebuf/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace nightloom::stats {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

/// 0, 1, ..., n-1 as floats in a fixed shuffled order, so that the element at
/// index k of the sorted list is k itself.
std::vector<float> shuffled_ramp(std::size_t n, float scale = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * scale;
  std::mt19937 rng(1234);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

TEST(UpperMedian, ElementAtHalfTheCountInTotalOrder) {
  // Even counts take the upper of the two middle elements, not their mean.
  for (const std::size_t n : {1u, 2u, 5u, 64u, 1001u}) {
    std::vector<float> v = shuffled_ramp(n);
    EXPECT_EQ(upper_median(v), static_cast<float>(n / 2)) << n;
    EXPECT_TRUE(std::all_of(v.begin(), v.begin() + n / 2, [&](float x) { return x < float(n / 2); }));
  }
  std::vector<float> none;
  EXPECT_EQ(upper_median(none), 0.0f);
  // NaN ranks after every number; -0 before +0.
  std::vector<float> with_nan = {nan, 1.0f, -nan, 3.0f, 2.0f};
  EXPECT_EQ(upper_median(with_nan), 2.0f);
  std::vector<float> zeros = {0.0f, -0.0f};
  EXPECT_FALSE(std::signbit(upper_median(zeros)));
  std::vector<float> three_zeros = {0.0f, -0.0f, -0.0f};
  EXPECT_TRUE(std::signbit(upper_median(three_zeros)));
}

TEST(MadSigma, UpperMedianOfDeviations) {
  const std::vector<float> v = {1, 2, 3, 4};
  // Deviations 1.5, 0.5, 0.5, 1.5: the upper median is 1.5, not the mean 1.0.
  EXPECT_EQ(mad_sigma(v, 2.5f), 1.4826f * 1.5f);
  EXPECT_EQ(mad_sigma(std::vector<float>{7.0f}, 5.0f), 1.4826f * 2.0f);
  EXPECT_EQ(mad_sigma({}, 3.0f), 0.0f);
}

TEST(MadSigma, NanRanksAsTheLargestDeviation) {
  // About the median 3 the deviations are 2, 0 and NaN; the upper median of
  // three is the middle one, 2, only if NaN ranks last. A NaN with its sign
  // bit set must rank last as well.
  EXPECT_EQ(mad_sigma(std::vector<float>{1.0f, 3.0f, nan}, 3.0f), 1.4826f * 2.0f);
  EXPECT_EQ(mad_sigma(std::vector<float>{-nan, 1.0f, 3.0f}, 3.0f), 1.4826f * 2.0f);
  EXPECT_TRUE(std::isnan(mad_sigma(std::vector<float>{1.0f, 2.0f}, nan)));
  // Two NaNs among three: the middle deviation is a NaN.
  EXPECT_TRUE(std::isnan(mad_sigma(std::vector<float>{nan, nan, 2.0f}, 2.0f)));
}

TEST(MadSigma, InputIsNotReordered) {
  const std::vector<float> v = {5, 1, 4, 2, 3};
  const std::vector<float> before = v;
  (void)mad_sigma(v, 3.0f);
  EXPECT_EQ(v, before);
}

TEST(Percentile, IndexFromClampedFraction) {
  struct Case {
    std::size_t n;
    float q;
    float expected;  // element index of a shuffled ramp 0..n-1
  };
  const Case cases[] = {
      {4, 0.5f, 2},     // 1.5 goes up: the third smallest
      {4, -1.0f, 0},    // below 0 becomes 0: the minimum
      {4, 2.0f, 3},     // above 1 becomes 1: the maximum
      {4, nan, 0},      // NaN selects index 0
      {6, 0.5f, 3},     // 2.5 rounds away from zero (not to the even 2)
      {11, 0.25f, 3},   // 2.5 again
      {101, 0.9f, 90},  // 0.9f*100 = 90.0000...
      {1, 0.7f, 0},    {1000, 1.0f, 999},
  };
  for (const Case& c : cases) {
    std::vector<float> v = shuffled_ramp(c.n);
    EXPECT_EQ(percentile(v, c.q), c.expected) << "n=" << c.n << " q=" << c.q;
  }
  std::vector<float> empty;
  EXPECT_EQ(percentile(empty, 0.5f), 0.0f);
}

TEST(Percentile, PartitionsTheListAroundTheResult) {
  std::vector<float> v = shuffled_ramp(500);
  const float p = percentile(v, 0.3f);  // 0.3f*499 = 149.7 -> 150
  ASSERT_EQ(p, 150.0f);
  ASSERT_EQ(v[150], 150.0f);
  for (std::size_t i = 0; i < 150; ++i) EXPECT_LT(v[i], p) << i;
  for (std::size_t i = 151; i < v.size(); ++i) EXPECT_GT(v[i], p) << i;
  std::vector<float> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, [] {
    std::vector<float> r(500);
    std::iota(r.begin(), r.end(), 0.0f);
    return r;
  }());
}

TEST(Percentile, RanksInTotalOrder) {
  // -0 ranks before +0; negative NaN first; positive NaN last.
  std::vector<float> zeros = {0.0f, -0.0f};
  const float low = percentile(zeros, 0.0f);
  EXPECT_EQ(low, 0.0f);
  EXPECT_TRUE(std::signbit(low));

  std::vector<float> v = {2.0f, nan, -inf, 1.0f, -nan};
  const float first = percentile(v, 0.0f);
  EXPECT_TRUE(std::isnan(first) && std::signbit(first));
  std::vector<float> w = {2.0f, nan, -inf, 1.0f, -nan};
  const float last = percentile(w, 1.0f);
  EXPECT_TRUE(std::isnan(last) && !std::signbit(last));
  std::vector<float> u = {2.0f, nan, -inf, 1.0f, -nan};
  EXPECT_EQ(percentile(u, 0.25f), -inf);
}

TEST(Percentile999, IndexAmongFiniteValues) {
  struct Case {
    std::size_t n;
    float expected;
  };
  const Case cases[] = {{1, 0},       {10, 9},     {999, 998},  {500, 499},
                        {3000, 2997}, {1000, 999}, {1001, 999}, {2000, 1998}};
  for (const Case& c : cases) {
    const std::vector<float> v = shuffled_ramp(c.n);
    EXPECT_EQ(percentile_999(v), c.expected) << c.n;
  }
  EXPECT_EQ(percentile_999({}), 0.0f);
  EXPECT_EQ(percentile_999(std::vector<float>{nan, inf, -inf}), 0.0f);
}

TEST(Percentile999, IgnoresNonFiniteValues) {
  std::vector<float> v = shuffled_ramp(10);
  v.insert(v.begin() + 3, inf);
  v.insert(v.begin() + 5, nan);
  v.push_back(-inf);
  v.push_back(-nan);
  const std::vector<float> before = v;
  EXPECT_EQ(percentile_999(v), 9.0f);
  // 2000 finite values plus non-finite ones still take index 1998.
  std::vector<float> big = shuffled_ramp(2000);
  big.insert(big.begin() + 100, 5, inf);
  EXPECT_EQ(percentile_999(big), 1998.0f);
  EXPECT_EQ(std::memcmp(v.data(), before.data(), v.size() * sizeof(float)), 0);
}

TEST(MedianP999Midpoint, NeedsEnoughSpreadAndValues) {
  EXPECT_EQ(median_p999_midpoint(shuffled_ramp(255)), std::nullopt);
  EXPECT_EQ(median_p999_midpoint(std::vector<float>(256, 0.5f)), std::nullopt);
  EXPECT_EQ(median_p999_midpoint({}), std::nullopt);

  // 0..255: upper median 128, 99.9th percentile index 255 -> 255.
  EXPECT_EQ(median_p999_midpoint(shuffled_ramp(256)), 128.0f + 127.0f * 0.5f);
  // 0..2999: median 1500, index 2997 -> 2997.
  EXPECT_EQ(median_p999_midpoint(shuffled_ramp(3000)), 1500.0f + 1497.0f * 0.5f);

  // Non-finite values do not count towards the 256.
  std::vector<float> few = shuffled_ramp(255);
  few.insert(few.end(), 20, nan);
  few.insert(few.end(), 20, inf);
  EXPECT_EQ(median_p999_midpoint(few), std::nullopt);
  few.push_back(255.0f);
  EXPECT_EQ(median_p999_midpoint(few), 128.0f + 127.0f * 0.5f);
}

TEST(MedianP999Midpoint, SpreadMustExceedTheThreshold) {
  // 299 zeros and one top value: median 0, 99.9th percentile index 299 = top.
  std::vector<float> v(300, 0.0f);
  v[17] = 1e-4f;
  EXPECT_EQ(median_p999_midpoint(v), std::nullopt);  // d = 1e-4 is not above 1e-4
  v[17] = 2e-4f;
  EXPECT_EQ(median_p999_midpoint(v), 2e-4f * 0.5f);
}

}  // namespace
}  // namespace nightloom::stats
