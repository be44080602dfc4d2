/*
 * Pins the edge results of small numeric helpers: NaN operands, crossed clamp bounds, casts and
 * arithmetic that leave the target type's range, and a total order over floats. The tests are
 * independent and share only the two constants below. NaN compares unequal to itself, so NaN
 * results are checked with isnan, not EXPECT_EQ.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "util/numeric.hpp"

namespace nightloom::num {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(Numeric, MaxMinIgnoreNan) {
  EXPECT_EQ(fmax_nan(nan, 2.0f), 2.0f);
  EXPECT_EQ(fmax_nan(2.0f, nan), 2.0f);
  EXPECT_TRUE(std::isnan(fmax_nan(nan, nan)));
  EXPECT_EQ(fmin_nan(nan, -1.0f), -1.0f);
  EXPECT_EQ(fmin_nan(3.0f, 1.0f), 1.0f);
}

TEST(Numeric, ClampNeverCrossesBounds) {
  EXPECT_EQ(clamp(5.0f, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(clamp(-5.0f, 0.0f, 1.0f), 0.0f);
  // Crossed bounds: max(lo) then min(hi) gives hi, where std::clamp is undefined.
  EXPECT_EQ(clamp(0.5f, 2.0f, 1.0f), 1.0f);
  // The max with lo comes first and drops the NaN, so the lower bound comes out; clamp_keep_nan
  // lets the NaN through.
  EXPECT_EQ(clamp(nan, 0.0f, 1.0f), 0.0f);
  EXPECT_TRUE(std::isnan(clamp_keep_nan(nan, 0.0f, 1.0f)));
  EXPECT_EQ(clamp_keep_nan(inf, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(clamp(7, 10, 3), 3);
}

TEST(Numeric, SaturatingCasts) {
  EXPECT_EQ(sat_cast<std::uint8_t>(300.0f), 255);
  EXPECT_EQ(sat_cast<std::uint8_t>(-3.0f), 0);
  EXPECT_EQ(sat_cast<std::int32_t>(nan), 0);
  EXPECT_EQ(sat_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(sat_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  // Casting cuts toward zero, while round_sat below sends halves away from zero.
  EXPECT_EQ(sat_cast<std::int32_t>(-2.7f), -2);
  EXPECT_EQ(sat_cast<std::uint64_t>(1e30f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(round_sat<int>(2.5f), 3);
  EXPECT_EQ(round_sat<int>(-2.5f), -3);
  EXPECT_EQ(sat_int<std::uint8_t>(-1), 0);
  EXPECT_EQ(sat_int<std::uint8_t>(1000), 255);
}

TEST(Numeric, SaturatingUnsignedArithmetic) {
  EXPECT_EQ(sat_sub<std::uint32_t>(3, 5), 0u);
  EXPECT_EQ(sat_sub<std::uint32_t>(5, 3), 2u);
  EXPECT_EQ(sat_add<std::uint8_t>(200, 100), 255);
  std::size_t out = 0;
  EXPECT_FALSE(mul_fits(std::size_t{1} << 40, std::size_t{1} << 40, out));
  EXPECT_TRUE(mul_fits(1000, 1000, out));
  EXPECT_EQ(out, 1000000u);
}

TEST(Numeric, TotalOrderRanksLikeIeee) {
  const float neg_nan = -nan;
  // Strictly ascending, with -0 below +0 although == calls them equal. Neighbours are compared
  // both ways, so a tie fails as well.
  const float ordered[] = {neg_nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, inf, nan};
  TotalOrderLess less;
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(less(ordered[i], ordered[i + 1])) << i;
    EXPECT_FALSE(less(ordered[i + 1], ordered[i])) << i;
  }
}

}  // namespace
}  // namespace nightloom::num
