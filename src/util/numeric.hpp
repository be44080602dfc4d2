// Numeric semantics shared by every module.
//
// Many steps are specified with the behaviour of "max that ignores NaN",
// "float-to-int casts that saturate", "unsigned subtraction that saturates"
// and "a clamp that tolerates crossed bounds". They live here, once, so no
// module reaches for std::clamp (undefined when low > high) or a raw cast
// (undefined for out-of-range floats).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace nightloom::num {

/// max that ignores NaN: if one side is NaN the other is returned; both NaN gives NaN.
template <std::floating_point T>
[[nodiscard]] constexpr T fmax_nan(T a, T b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

/// min that ignores NaN: if one side is NaN the other is returned; both NaN gives NaN.
template <std::floating_point T>
[[nodiscard]] constexpr T fmin_nan(T a, T b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

/// Clamp that never crosses its bounds: max(lo) first, then min(hi), both
/// NaN-ignoring. With lo > hi the result is hi. A NaN value gives lo (the
/// NaN-ignoring max picks lo); use clamp_keep_nan where NaN must survive.
template <std::floating_point T>
[[nodiscard]] constexpr T clamp(T v, T lo, T hi) noexcept {
  return fmin_nan(fmax_nan(v, lo), hi);
}

/// Clamp that keeps NaN as NaN: values below lo become lo, above hi become hi.
/// With lo > hi the result is hi for every number (the upper test wins).
template <std::floating_point T>
[[nodiscard]] constexpr T clamp_keep_nan(T v, T lo, T hi) noexcept {
  if (std::isnan(v)) return v;
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

/// Integer clamp with the same no-crossing rule: max(lo) then min(hi).
template <std::integral T>
[[nodiscard]] constexpr T clamp(T v, T lo, T hi) noexcept {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

/// Float-to-integer cast that saturates: NaN gives 0, values beyond the
/// target's range give its minimum or maximum, others truncate toward zero.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To sat_cast(From v) noexcept {
  if (std::isnan(v)) return To{0};
  constexpr auto lo = static_cast<long double>(std::numeric_limits<To>::min());
  constexpr auto hi = static_cast<long double>(std::numeric_limits<To>::max());
  const auto t = std::trunc(static_cast<long double>(v));
  if (t <= lo) return std::numeric_limits<To>::min();
  if (t >= hi) return std::numeric_limits<To>::max();
  return static_cast<To>(t);
}

/// Integer-to-integer conversion that saturates at the target's range.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr To sat_int(From v) noexcept {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

/// Unsigned subtraction that stops at zero.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T sat_sub(T a, T b) noexcept {
  return a > b ? T(a - b) : T{0};
}

/// Unsigned addition that stops at the type's maximum.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T sat_add(T a, T b) noexcept {
  const T r = T(a + b);
  return r < a ? std::numeric_limits<T>::max() : r;
}

/// Unsigned multiplication that stops at the type's maximum.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T sat_mul(T a, T b) noexcept {
  T r{};
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

/// Checked product of sizes: false when a*b overflows size_t.
[[nodiscard]] constexpr bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

/// Round to nearest with halves away from zero, saturating to the target.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To round_sat(From v) noexcept {
  return sat_cast<To>(std::round(v));
}

/// Key for ranking floats in the IEEE-754 total order (-NaN < -inf < ... < -0
/// < +0 < ... < +inf < +NaN) with plain integer comparison.
[[nodiscard]] inline std::int32_t total_order_key(float v) noexcept {
  std::int32_t bits;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, sizeof bits);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

/// Strict "less" in the IEEE-754 total order, for sorting and selection.
struct TotalOrderLess {
  [[nodiscard]] bool operator()(float a, float b) const noexcept {
    return total_order_key(a) < total_order_key(b);
  }
};

}  // namespace nightloom::num
