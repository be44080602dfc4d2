// The random streams: portable maths, moments of the samplers, stream independence.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"

namespace nightloom::testsupport {
namespace {

// Tests the random number support from the bottom up: the portable log, exp and factorial
// functions first, then the raw generator, then the uniform, normal and Poisson samplers. The
// maths is compared with the standard library, partly in units of the last place, which this
// helper measures at the reference value b. The samplers are judged by statistics over large
// samples. Seeds are fixed, so a run repeats exactly, and the tolerances are several standard
// errors wide in most checks.
double ulps_apart(double a, double b) { return std::fabs(a - b) / std::fabs(std::nextafter(b, INFINITY) - b); }

TEST(DetMath, LogAndExpAgreeWithLibmWithinTwoUlps) {
  Rng rng(7);
  for (int i = 0; i < 20000; ++i) {
    // A mantissa in [0.5, 1) with an exponent from -200 to 199 gives logarithms of both signs over
    // a wide range.
    const double x = std::ldexp(rng.uniform(0.5, 1.0), static_cast<int>(rng.below(400)) - 200);
    EXPECT_LE(ulps_apart(det_log(x), std::log(x)), 2.0) << x;
    // Beyond about 709.8 exp overflows a double, and below about -708 it loses precision, so the
    // sweep stops at 700.
    const double y = rng.uniform(-700, 700);
    EXPECT_LE(ulps_apart(det_exp(y), std::exp(y)), 2.0) << y;
  }
  EXPECT_EQ(det_log(1.0), 0.0);
  EXPECT_EQ(det_exp(0.0), 1.0);
  EXPECT_TRUE(std::isnan(det_log(-1.0)));
  EXPECT_EQ(det_log(0.0), -INFINITY);
  EXPECT_EQ(det_exp(800.0), INFINITY);
  EXPECT_EQ(det_exp(-800.0), 0.0);
  EXPECT_NEAR(det_pow(2.0, 10.0), 1024.0, 1e-12);
}

TEST(DetMath, LogFactorialMatchesLgamma) {
  for (std::uint64_t k : {0ull, 1ull, 2ull, 10ull, 31ull, 32ull, 33ull, 100ull, 1000ull, 123456ull}) {
    const double want = std::lgamma(static_cast<double>(k) + 1);
    // The tolerance is relative for large results but never below 1e-13, because log 0! and log 1!
    // are 0.
    EXPECT_NEAR(log_factorial(k), want, 1e-13 * std::max(1.0, want)) << k;
  }
}

TEST(Rng, SameSeedSameStreamDifferentSeedDifferentStream) {
  Rng a(42), b(42), c(43);
  int equal_ac = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t va = a.next_u64();
    EXPECT_EQ(va, b.next_u64());
    equal_ac += va == c.next_u64();
  }
  EXPECT_EQ(equal_ac, 0);
  // Streams for neighbouring rows must not repeat each other.
  Rng r0 = Rng::stream(5, 0), r1 = Rng::stream(5, 1), r0again = Rng::stream(5, 0);
  EXPECT_NE(r0.next_u64(), r1.next_u64());
  // Made after r0 and r1 have drawn, so a match shows that a stream depends on seed and index, not
  // on earlier use.
  Rng fresh = Rng::stream(5, 0);
  EXPECT_EQ(fresh.next_u64(), r0again.next_u64());
}

TEST(Rng, UniformAndBelowAreUnbiased) {
  Rng rng(1);
  constexpr int n = 200000;
  double sum = 0, lo = 1, hi = 0;
  std::vector<int> bins(7, 0);
  for (int i = 0; i < n; ++i) {
    const double u = rng.uniform();
    sum += u;
    lo = std::min(lo, u);
    hi = std::max(hi, u);
    ++bins[rng.below(7)];
  }
  EXPECT_GE(lo, 0.0);
  EXPECT_LT(hi, 1.0);
  // A uniform variable has variance 1/12; four standard errors come to about 0.0026 here.
  EXPECT_NEAR(sum / n, 0.5, 4 * std::sqrt(1.0 / 12 / n));
  double chi2 = 0;
  for (int b : bins) chi2 += (b - n / 7.0) * (b - n / 7.0) / (n / 7.0);
  EXPECT_LT(chi2, 22.5);  // 6 degrees of freedom, p ~ 0.001
  EXPECT_EQ(rng.below(0), 0u);
  EXPECT_EQ(rng.below(1), 0u);
}

TEST(Rng, NormalHasUnitMomentsAndGaussianTails) {
  Rng rng(3);
  constexpr int n = 400000;
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  int beyond2 = 0;
  for (int i = 0; i < n; ++i) {
    const double z = rng.normal();
    s1 += z;
    s2 += z * z;
    s3 += z * z * z;
    s4 += z * z * z * z;
    beyond2 += std::fabs(z) > 2;
  }
  EXPECT_NEAR(s1 / n, 0.0, 0.01);
  EXPECT_NEAR(s2 / n, 1.0, 0.01);
  EXPECT_NEAR(s3 / n, 0.0, 0.03);
  EXPECT_NEAR(s4 / n, 3.0, 0.05);
  EXPECT_NEAR(beyond2 / double(n), 0.0455003, 0.002);
  // The same seed gives the same first variate z, so the scaled form must equal 10 + 2z.
  Rng shifted(3);
  EXPECT_DOUBLE_EQ(shifted.normal(10, 2), 10 + 2 * Rng(3).normal());
}

// Poisson samples must match the distribution, not just its mean: compare
// the histogram with the exact probabilities (chi-square) on both sides of
// the switch between the two methods.
TEST(Rng, PoissonMatchesExactProbabilities) {
  for (double mean : {0.3, 3.0, 9.9, 10.0, 37.5, 2000.0}) {
    Rng rng(static_cast<std::uint64_t>(mean * 1000) + 11);
    constexpr int n = 200000;
    // For a mean of 10 the width is 25 and the histogram runs from 0 to 35.
    const int width = static_cast<int>(std::ceil(6 * std::sqrt(mean) + 6));
    const int lo = std::max(0, static_cast<int>(mean) - width);
    const int hi = static_cast<int>(mean) + width;
    std::vector<int> counts(static_cast<std::size_t>(hi - lo + 1), 0);
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<double>(rng.poisson(mean));
      sum += k;
      sum2 += k * k;
      if (k >= lo && k <= hi) ++counts[static_cast<std::size_t>(k - lo)];
    }
    const double m = sum / n;
    EXPECT_NEAR(m, mean, 5 * std::sqrt(mean / n)) << mean;
    EXPECT_NEAR(sum2 / n - m * m, mean, 0.03 * mean) << mean;
    double chi2 = 0;
    int dof = 0;
    for (int k = lo; k <= hi; ++k) {
      // Worked in logarithms because mean^k and k! overflow for a mean of 2000.
      const double expect = n * std::exp(-mean + k * std::log(mean) - std::lgamma(k + 1.0));
      // Chi-square is unreliable for cells with few expected counts.
      if (expect < 20) continue;
      const double got = counts[static_cast<std::size_t>(k - lo)];
      chi2 += (got - expect) * (got - expect) / expect;
      ++dof;
    }
    // Without a kept cell the comparison below would prove nothing.
    ASSERT_GT(dof, 0);
    // Mean + 5 standard deviations of a chi-square with dof degrees of freedom.
    EXPECT_LT(chi2, dof + 5 * std::sqrt(2.0 * dof)) << "mean " << mean << " dof " << dof;
  }
  Rng rng(1);
  EXPECT_EQ(rng.poisson(0), 0u);
  EXPECT_EQ(rng.poisson(-3), 0u);
  // NaN fails ordered comparisons, so a guard written as mean <= 0 alone would miss it.
  EXPECT_EQ(rng.poisson(NAN), 0u);
  EXPECT_EQ(rng.poisson(INFINITY), 0u);
}

}  // namespace
}  // namespace nightloom::testsupport
