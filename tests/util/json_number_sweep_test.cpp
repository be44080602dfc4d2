// Every number the JSON writer puts out carries the significant digits of
// std::to_chars' shortest round-trip text for the value's own width (32-bit
// floats through `json::f32`, doubles through `json::f64`). The sweep covers
// tens of millions of bit patterns spread over the whole range of each type.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace nightloom {
namespace {

// A decimal reduced to its significant digits (no leading or trailing zeros)
// and the power of ten of the first digit, so that "16777216.0" and
// "1.6777216e+07" compare equal while any extra or missing digit does not.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
  bool operator==(const Decimal&) const = default;
};

Decimal reduce(std::string_view text) {
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find_first_of("eE");
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    text = text.substr(0, e);
  }
  const std::size_t point = text.find('.');
  const int int_digits = static_cast<int>(point == std::string_view::npos ? text.size() : point);
  std::string all;
  for (char c : text) {
    if (c != '.') all += c;
  }
  const std::size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{d.negative, "0", 0};
  const std::size_t last = all.find_last_not_of('0');
  d.digits = all.substr(first, last - first + 1);
  d.exponent = exponent + int_digits - 1 - static_cast<int>(first);
  return d;
}

// std::to_chars' shortest round-trip text at the value's own width.
template <class T>
std::string shortest(T v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// A fixed sequence of 64-bit patterns (splitmix64).
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// Runs `check(i)` for i in [0, n) on a few threads and answers how many
// failed, with the first failing index of the lowest chunk that had one.
template <class Check>
std::pair<std::uint64_t, std::uint64_t> sweep(std::uint64_t n, Check check) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::uint64_t> failures(threads, 0);
  std::vector<std::uint64_t> first(threads, n);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::uint64_t begin = n * t / threads;
      const std::uint64_t end = n * (t + 1) / threads;
      for (std::uint64_t i = begin; i < end; ++i) {
        if (!check(i)) {
          if (failures[t]++ == 0) first[t] = i;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  std::uint64_t total = 0;
  std::uint64_t first_failure = n;
  for (unsigned t = 0; t < threads; ++t) {
    total += failures[t];
    first_failure = std::min(first_failure, first[t]);
  }
  return {total, first_failure};
}

bool float_written_shortest(float v) {
  const std::string written = json::dump(json::f32(v));
  if (!std::isfinite(v)) return written == "null";
  return reduce(written) == reduce(shortest(v));
}

bool double_written_shortest(double v) {
  const std::string written = json::dump(json::f64(v));
  if (!std::isfinite(v)) return written == "null";
  return reduce(written) == reduce(shortest(v));
}

TEST(JsonNumberSweep, ReducedFormsCompareDigitsAndExponentOnly) {
  EXPECT_EQ(reduce("16777216.0"), reduce("1.6777216e+07"));
  EXPECT_EQ(reduce("0.0"), reduce("0"));
  EXPECT_EQ(reduce("0.0001"), reduce("1e-04"));
  EXPECT_EQ(reduce("-2.5e-07"), reduce("-0.00000025"));
  EXPECT_FALSE(reduce("1.4297763000000001") == reduce("1.4297763e+00"));
  EXPECT_FALSE(reduce("10.0") == reduce("1e+00"));
  EXPECT_FALSE(reduce("-1.0") == reduce("1e+00"));
}

// 2^32 / 409 = about 10.5 million floats, every 409th bit pattern, which
// reaches every exponent and sign and a spread of mantissas in each.
TEST(JsonNumberSweep, FloatsAreWrittenWithTheShortestDigits) {
  constexpr std::uint64_t kStride = 409;
  constexpr std::uint64_t kCount = (std::uint64_t{1} << 32) / kStride;
  const auto [failures, first] = sweep(kCount, [](std::uint64_t i) {
    return float_written_shortest(std::bit_cast<float>(static_cast<std::uint32_t>(i * kStride)));
  });
  EXPECT_EQ(failures, 0u) << "first: " << std::bit_cast<float>(static_cast<std::uint32_t>(first * kStride));
}

// 10 million doubles: random bit patterns over the whole range, and the
// neighbours of random decimals with few digits (where extra digits show).
TEST(JsonNumberSweep, DoublesAreWrittenWithTheShortestDigits) {
  constexpr std::uint64_t kCount = 5'000'000;
  const auto [failures, first] = sweep(2 * kCount, [](std::uint64_t i) {
    const std::uint64_t r = mix(i);
    double v = 0;
    if (i % 2 == 0) {
      v = std::bit_cast<double>(r);
    } else {
      // k / 10^p for a short k, then one step up or down.
      const double base = static_cast<double>(r % 100000000) / std::pow(10.0, static_cast<int>((r >> 40) % 12));
      v = (r >> 63) ? std::nextafter(base, 0.0) : base;
    }
    return double_written_shortest(v);
  });
  EXPECT_EQ(failures, 0u) << "first index: " << first;
}

}  // namespace
}  // namespace nightloom
