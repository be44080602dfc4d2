#include "support/rng.hpp"

#include <cmath>
#include <limits>

namespace nightloom::testsupport {
namespace {

// ln 2 split so that k * ln2_hi is exact for the exponents we meet.
constexpr double ln2_hi = 6.93147180369123816490e-01;
constexpr double ln2_lo = 1.90821492927058770002e-10;
constexpr double inv_ln2 = 1.44269504088896338700e+00;
constexpr double sqrt_half = 0.70710678118654752440;

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

}  // namespace

double det_log(double x) noexcept {
  if (std::isnan(x) || x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0) return -std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return x;
  int e = 0;
  double m = std::frexp(x, &e);  // x = m * 2^e, m in [0.5, 1): exact
  if (m < sqrt_half) {
    m *= 2;
    e -= 1;
  }
  // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716, so twelve terms
  // of the odd series reach below one part in 1e17.
  static constexpr double inv_odd[13] = {1.0,      1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13,
                                         1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23, 1.0 / 25};
  const double s = (m - 1) / (m + 1);
  const double z = s * s;
  double series = inv_odd[12];
  for (int n = 11; n >= 0; --n) series = inv_odd[n] + z * series;
  const double ln_m = 2 * s * series;
  const double k = e;
  return (k * ln2_hi + (ln_m + k * ln2_lo));
}

double det_exp(double x) noexcept {
  if (std::isnan(x)) return x;
  if (x > 709.782712893384) return std::numeric_limits<double>::infinity();
  if (x < -745.2) return 0.0;
  // x = k ln2 + r with |r| <= ln2 / 2; e^r by its Taylor series to degree 18.
  const double k = std::nearbyint(x * inv_ln2);
  const double r = (x - k * ln2_hi) - k * ln2_lo;
  static constexpr double inv_n[19] = {0,          1.0,        1.0 / 2,    1.0 / 3,    1.0 / 4,
                                       1.0 / 5,    1.0 / 6,    1.0 / 7,    1.0 / 8,    1.0 / 9,
                                       1.0 / 10,   1.0 / 11,   1.0 / 12,   1.0 / 13,   1.0 / 14,
                                       1.0 / 15,   1.0 / 16,   1.0 / 17,   1.0 / 18};
  double p = 1.0;
  for (int n = 18; n >= 1; --n) p = 1.0 + (r * inv_n[n]) * p;
  return std::ldexp(p, static_cast<int>(k));
}

double det_pow(double x, double y) noexcept {
  if (x == 0) return y > 0 ? 0.0 : std::numeric_limits<double>::infinity();
  return det_exp(y * det_log(x));
}

double log_factorial(std::uint64_t k) noexcept {
  if (k < 32) {
    double f = 1;
    for (std::uint64_t i = 2; i <= k; ++i) f *= static_cast<double>(i);  // exact below 23!, then ~1 ulp
    return det_log(f);
  }
  // Stirling: ln n! = (n + 1/2) ln n - n + ln(2 pi)/2 + 1/(12n) - 1/(360n^3) + 1/(1260n^5) - 1/(1680n^7)
  const double n = static_cast<double>(k);
  const double inv = 1 / n;
  const double inv2 = inv * inv;
  const double corr = inv * (1.0 / 12 - inv2 * (1.0 / 360 - inv2 * (1.0 / 1260 - inv2 / 1680)));
  return (n + 0.5) * det_log(n) - n + 0.91893853320467274178 + corr;
}

Rng::Rng(std::uint64_t seed) noexcept {
  std::uint64_t state = seed;
  for (auto& word : s_) word = splitmix64(state);
}

Rng Rng::stream(std::uint64_t seed, std::uint64_t index) noexcept {
  std::uint64_t state = seed;
  const std::uint64_t a = splitmix64(state);
  state = index ^ 0xD1B54A32D192ED03ull;
  const std::uint64_t b = splitmix64(state);
  return Rng(a ^ rotl(b, 17));
}

std::uint64_t Rng::next_u64() noexcept {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double Rng::uniform() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

double Rng::uniform(double lo, double hi) noexcept { return lo + (hi - lo) * uniform(); }

std::uint64_t Rng::below(std::uint64_t n) noexcept {
  if (n == 0) return 0;
  // Reject the top partial block so every residue is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    const std::uint64_t v = next_u64();
    if (v < limit) return v % n;
  }
}

double Rng::normal() noexcept {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  for (;;) {
    const double u = 2 * uniform() - 1;
    const double v = 2 * uniform() - 1;
    const double s = u * u + v * v;
    if (s >= 1 || s == 0) continue;
    const double f = std::sqrt(-2 * det_log(s) / s);  // sqrt is correctly rounded by IEEE-754
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
  }
}

double Rng::normal(double mean, double sd) noexcept { return mean + sd * normal(); }

std::uint64_t Rng::poisson(double mean) noexcept {
  if (!(mean > 0) || std::isinf(mean)) return 0;
  if (mean < 10) {
    // Count uniforms until their product falls below e^-mean.
    const double limit = det_exp(-mean);
    std::uint64_t k = 0;
    double product = uniform();
    while (product > limit) {
      ++k;
      product *= uniform();
    }
    return k;
  }
  // Transformed rejection with squeeze (Hormann 1993, "PTRS").
  const double smu = std::sqrt(mean);
  const double b = 0.931 + 2.53 * smu;
  const double a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4);
  const double vr = 0.9277 - 3.6224 / (b - 2);
  // Logarithms only for the slow path (about one draw in seven at most).
  double log_mean = 0, log_inv_alpha = 0;
  bool have_logs = false;
  for (;;) {
    const double u = uniform() - 0.5;
    const double v = uniform();
    const double us = 0.5 - std::fabs(u);
    const double kf = std::floor((2 * a / us + b) * u + mean + 0.43);
    if (us >= 0.07 && v <= vr) return static_cast<std::uint64_t>(kf);
    if (kf < 0 || (us < 0.013 && v > us)) continue;
    const auto k = static_cast<std::uint64_t>(kf);
    if (!have_logs) {
      log_mean = det_log(mean);
      log_inv_alpha = det_log(inv_alpha);
      have_logs = true;
    }
    if (det_log(v) + log_inv_alpha - det_log(a / (us * us) + b) <=
        -mean + kf * log_mean - log_factorial(k)) {
      return k;
    }
  }
}

}  // namespace nightloom::testsupport
