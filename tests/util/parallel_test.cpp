/*
 * Checks the splitting of loops into chunks and bands, and a reduction whose result must not
 * depend on the thread count. Callbacks may run on several threads at once, so whatever they write
 * in common is atomic.
 */
#include <atomic>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "util/parallel.hpp"

namespace nightloom::par {
namespace {

TEST(Parallel, ForChunksCoversEveryIndexOnce) {
  for (std::size_t n : {0u, 1u, 7u, 1000u, 100003u}) {
    std::vector<std::atomic<int>> hits(n);
    for_chunks(n, 97, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
  }
}

TEST(Parallel, ForRowsBandsHaveEnoughSamples) {
  std::atomic<std::size_t> rows{0};
  std::atomic<bool> small_band{false};
  for_rows(1000, 100, [&](std::size_t y0, std::size_t y1) {
    rows += y1 - y0;
    // The band ending at row 1000 takes what is left over and may be small, so it is exempt.
    if (y1 != 1000 && (y1 - y0) * 100 < min_band_samples) small_band = true;
  });
  EXPECT_EQ(rows.load(), 1000u);
  EXPECT_FALSE(small_band.load());
}

// A float sum reduced in fixed chunks must give the same bits with any number of threads.
TEST(Parallel, ReduceIsBitIdenticalForAnyThreadCount) {
  std::vector<float> v(1'000'003);
  // Float addition is not associative: grouping these mixed-sign values differently would tend to
  // change the low bits of the sum.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i)) * 1e3f;
  auto sum = [&] {
    return reduce_chunks(
        v.size(), 4096, 0.0f,
        [&](std::size_t b, std::size_t e) {
          float s = 0;
          for (std::size_t i = b; i < e; ++i) s += v[i];
          return s;
        },
        [](float a, float b) { return a + b; });
  };
  float one;
  {
    ThreadLimit limit(1);
    EXPECT_EQ(thread_count(), 1);
    one = sum();
  }
  float many;
  {
    ThreadLimit limit(8);
    many = sum();
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(one), std::bit_cast<std::uint32_t>(many));
}

}  // namespace
}  // namespace nightloom::par
