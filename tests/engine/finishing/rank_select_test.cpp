#include "engine/finishing/rank_select.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

/// Values with every awkward case: both zeros, both NaNs, infinities,
/// subnormals, many ties, and enough of them to span several chunks.
std::vector<float> awkward_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.1f, 0.05f);
  std::vector<float> v(n);
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                            0.25f};
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 97 == 0) ? specials[(i / 97) % 8] : normal(rng);
  return v;
}

/// rank::select over n indices read by `src` gives, at each rank of `ranks`
/// and each thread count, the element a total-order selection of `kept`
/// (the values src accepts) puts there, and counts every kept value.
template <typename Source>
void expect_total_order_selection(std::size_t n, const Source& src, const std::vector<float>& kept,
                                  std::initializer_list<std::size_t> ranks, std::initializer_list<int> thread_counts,
                                  const std::string& label) {
  for (const std::size_t k : ranks) {
    std::vector<float> copy = kept;
    const float want = stats::select_in_place(copy, k);
    for (const int threads : thread_counts) {
      const par::ThreadLimit limit(threads);
      const std::optional<rank::Selected> got = rank::select(n, src, [k](std::size_t) { return k; });
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->count, kept.size());
      EXPECT_EQ(bits(got->value), bits(want)) << label << " k " << k << " threads " << threads;
    }
  }
}

TEST(RankSelect, MatchesTotalOrderSelectionBitForBit) {
  const std::vector<float> values = awkward_values(2'500'000, 5);
  const std::size_t n = values.size();
  // (filter: every value / finite only / every third), then ranks.
  for (int filter = 0; filter < 3; ++filter) {
    std::vector<float> kept;
    for (std::size_t i = 0; i < n; ++i) {
      if (filter == 1 && !std::isfinite(values[i])) continue;
      if (filter == 2 && i % 3 != 0) continue;
      kept.push_back(values[i]);
    }
    const auto src = [&](std::size_t i, float& v) {
      v = values[i];
      if (filter == 1) return static_cast<bool>(std::isfinite(v));
      if (filter == 2) return i % 3 == 0;
      return true;
    };
    expect_total_order_selection(
        n, src, kept, {0, kept.size() / 10, kept.size() / 2, kept.size() * 999 / 1000, kept.size() - 1}, {1, 8},
        "filter " + std::to_string(filter));
  }
}

// Sets of 2^22 indices or more take the two 16-bit digits, smaller ones the
// three short digits (the test above): both give the sorted element.
TEST(RankSelect, LongSetsMatchTotalOrderSelectionBitForBit) {
  const std::vector<float> values = awkward_values((std::size_t{1} << 22) + 12345, 9);
  const std::size_t n = values.size();
  for (const bool finite_only : {false, true}) {
    std::vector<float> kept;
    for (const float v : values)
      if (!finite_only || std::isfinite(v)) kept.push_back(v);
    const auto src = [&](std::size_t i, float& v) {
      v = values[i];
      return !finite_only || static_cast<bool>(std::isfinite(v));
    };
    expect_total_order_selection(n, src, kept, {0, kept.size() / 2, kept.size() - 1}, {1, 8},
                                 "finite " + std::to_string(finite_only));
  }
}

// Short sets spread over many chunks: ties, both zeros and NaNs of both
// signs in sets of a few hundred thousand, the size of a preview's samples.
TEST(RankSelect, ShortSetsOfManyChunksMatchTotalOrderSelection) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{31}, std::size_t{16385}, std::size_t{192000}}) {
    const std::vector<float> values = awkward_values(n, static_cast<std::uint32_t>(n));
    const auto src = [&](std::size_t i, float& v) {
      v = values[i];
      return true;
    };
    expect_total_order_selection(n, src, values, {0, n / 3, n / 2, n - 1}, {1, 3, 8}, "n " + std::to_string(n));
  }
}

TEST(RankSelect, NothingWithoutSamplesAndMedianOfFew) {
  EXPECT_FALSE(rank::upper_median(10, [](std::size_t, float&) { return false; }).has_value());
  const std::vector<float> v = {3.0f, -1.0f, 2.0f, -0.0f};
  const std::optional<rank::Selected> m = rank::upper_median(v.size(), [&](std::size_t i, float& x) {
    x = v[i];
    return true;
  });
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->value, 2.0f);
  EXPECT_EQ(m->count, 4u);
}

}  // namespace
}  // namespace nightloom
