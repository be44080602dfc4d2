// The cache's sample codes against the logarithmic definition they come
// from, kept here as the reference: every float that the code scale can
// see (all of [-0.0625, 4]; everything else is clamped onto its ends or is
// no data) must get the same code.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/stacking/cache_file.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::stack {
namespace {

// The encoder as it was: a logarithm per sample.
std::uint16_t reference_code(float sample, float gain, float offset) {
  constexpr float log_4096 = 8.317766f;
  constexpr float code_t0 = 0.66710615f;
  constexpr float code_width = 1.8337508f;
  constexpr float code_steps = 65534.0f;
  float v = sample * gain + offset;
  if (!std::isfinite(sample) || !std::isfinite(v)) return cache_nan_code;
  v = num::clamp(v, -0.0625f, 4.0f);
  const float sign = std::signbit(v) ? -1.0f : 1.0f;
  const float t = sign * std::log(1.0f + 4095.0f * std::fabs(v)) / log_4096 + code_t0;
  const float scaled = t / code_width * code_steps;
  return static_cast<std::uint16_t>(num::clamp(num::round_sat<std::int32_t>(scaled), 0, 65534));
}

// Every float of one sign whose magnitude bits run from 0 to `last_bits`.
void expect_all_equal(std::uint32_t sign, std::uint32_t last_bits) {
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint32_t> first_bad{0xFFFF'FFFFu};
  const std::uint64_t count = std::uint64_t{last_bits} + 1;
  par::for_chunks(count, std::size_t{1} << 22, [&](std::size_t b, std::size_t e) {
    std::uint64_t bad = 0;
    for (std::size_t m = b; m < e; ++m) {
      const auto bits = static_cast<std::uint32_t>(m) | sign;
      const float v = std::bit_cast<float>(bits);
      if (encode_sample(v, 1.0f, 0.0f) != reference_code(v, 1.0f, 0.0f)) {
        ++bad;
        std::uint32_t seen = first_bad.load();
        while (bits < seen && !first_bad.compare_exchange_weak(seen, bits)) {
        }
      }
    }
    mismatches += bad;
  });
  EXPECT_EQ(mismatches.load(), 0u) << "first differing input bits 0x" << std::hex << first_bad.load();
}

TEST(CacheCode, EveryPositiveFloatUpToFourKeepsItsCode) {
  expect_all_equal(0, std::bit_cast<std::uint32_t>(4.0f));
}

TEST(CacheCode, EveryNegativeFloatDownToTheFloorKeepsItsCode) {
  expect_all_equal(0x8000'0000u, std::bit_cast<std::uint32_t>(0.0625f));
}

TEST(CacheCode, GainOffsetClampingAndMissingValuesKeepTheirCodes) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples{0.0f,   -0.0f,   1e-45f, -1e-45f, 0.1f,   -0.07f, 4.5f,
                                   -1.0f,  1e30f,   -1e30f, 3.4e38f, -3.4e38f, inf,  -inf,
                                   nan,    0.0801f, 0.25f,  1.0f,    2.0f,   3.999f};
  const std::vector<std::pair<float, float>> scalings{{1, 0}, {0.9f, 0.013f}, {1.7f, -0.05f}, {3e38f, 0},
                                                      {-1, 0}, {0, 0.5f},     {1e-20f, 0}};
  for (const auto& [gain, offset] : scalings) {
    for (const float s : samples) {
      EXPECT_EQ(encode_sample(s, gain, offset), reference_code(s, gain, offset))
          << "sample " << s << " gain " << gain << " offset " << offset;
    }
  }
}

}  // namespace
}  // namespace nightloom::stack
