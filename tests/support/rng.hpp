// Seeded random numbers for synthetic test data.
//
// Every draw is computed with integer operations and IEEE-754 basic
// arithmetic only (our own log/exp below, no <random> distributions and no
// libm transcendental calls), so one seed gives the same bits on every
// machine and library version. Generator: xoshiro256** seeded through
// splitmix64.
#pragma once

#include <array>
#include <cstdint>

namespace nightloom::testsupport {

/// Natural logarithm of x > 0 (0 gives -inf, negative or NaN gives NaN),
/// within about 1 ulp; deterministic everywhere.
[[nodiscard]] double det_log(double x) noexcept;
/// e^x within about 1 ulp (overflow gives +inf, deep underflow 0); deterministic.
[[nodiscard]] double det_exp(double x) noexcept;
/// x^y for x > 0 as det_exp(y * det_log(x)); x == 0 gives 0 for y > 0.
[[nodiscard]] double det_pow(double x, double y) noexcept;
/// ln(k!) (exact table below 32, Stirling series above; relative error < 1e-15).
[[nodiscard]] double log_factorial(std::uint64_t k) noexcept;

/// One random stream. Copying an Rng copies its state (both copies then
/// draw the same numbers).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept;

  /// An independent stream for item `index` of a seeded task (a row, a
  /// frame): the same (seed, index) always gives the same stream, so work
  /// split over threads draws the same numbers as serial work.
  [[nodiscard]] static Rng stream(std::uint64_t seed, std::uint64_t index) noexcept;

  /// 64 uniform random bits.
  std::uint64_t next_u64() noexcept;
  /// Uniform in [0, 1) with 53 random bits.
  double uniform() noexcept;
  /// Uniform in [lo, hi).
  double uniform(double lo, double hi) noexcept;
  /// Uniform integer in [0, n) without modulo bias; 0 when n == 0.
  std::uint64_t below(std::uint64_t n) noexcept;
  /// Standard normal (Marsaglia's polar method; the second value of each
  /// pair is kept for the next call).
  double normal() noexcept;
  /// Normal with the given mean and standard deviation.
  double normal(double mean, double sd) noexcept;
  /// Poisson-distributed count with the given mean (exact for every mean:
  /// multiplication method below 10, Hormann's transformed rejection with
  /// squeeze above). A mean that is not positive or not finite gives 0.
  std::uint64_t poisson(double mean) noexcept;

 private:
  std::array<std::uint64_t, 4> s_{};
  double spare_ = 0;
  bool has_spare_ = false;
};

}  // namespace nightloom::testsupport
