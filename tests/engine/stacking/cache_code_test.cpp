// The cache's sample codes against the logarithmic definition they come
// from, kept here as the reference: every float that the code scale can
// see (all of [-0.0625, 4]; everything else is clamped onto its ends or is
// no data) must get the same code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <utility>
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

// A chunk's bytes and table word.
struct ReferenceBand {
  std::vector<std::uint8_t> bytes;
  std::uint32_t table_word = 0;
};

std::vector<std::uint8_t> bytes_of(const EncodedBand& band) { return {band.bytes.begin(), band.bytes.end()}; }

// The band coder as it was: the chunk bytes and table word of one band from
// its samples, a bit at a time.
ReferenceBand reference_band(std::span<const float> samples, float offset, float gain) {
  const std::size_t count = samples.size();
  std::vector<std::uint16_t> codes(count);
  for (std::size_t i = 0; i < count; ++i) codes[i] = reference_code(samples[i], gain, offset);
  ReferenceBand band;
  std::vector<std::uint8_t>& out = band.bytes;
  std::uint64_t acc = 0;
  unsigned pending = 0;
  const auto put = [&](std::uint32_t value, unsigned bits) {
    if (bits == 0) return;
    acc = (acc << bits) | (value & ((std::uint64_t{1} << bits) - 1));
    pending += bits;
    while (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> pending));
    }
  };
  const std::size_t raw_bytes = 2 * count;
  if (count > 0) {
    put(codes[0], 16);
    std::uint32_t z[32];
    for (std::size_t start = 1; start < count; start += 32) {
      const std::size_t n = std::min<std::size_t>(32, count - start);
      std::uint64_t sum = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const auto d = static_cast<std::int32_t>(codes[start + j]) - static_cast<std::int32_t>(codes[start + j - 1]);
        z[j] = static_cast<std::uint32_t>(d) * 2u ^ static_cast<std::uint32_t>(d >> 31);
        sum += z[j];
      }
      const std::uint64_t mean = sum / n;
      const unsigned k0 = mean == 0 ? 0u : 63u - static_cast<unsigned>(__builtin_clzll(mean));
      const unsigned candidates[4] = {std::min(k0, 16u), k0 == 0 ? 0u : std::min(k0 - 1, 16u), std::min(k0, 15u) + 1,
                                      std::min(k0, 14u) + 2};
      unsigned best_k = candidates[0];
      std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
      for (unsigned k : candidates) {
        std::uint64_t cost = 0;
        for (std::size_t j = 0; j < n; ++j) cost += k + 1 + (z[j] >> k);
        if (cost < best_cost) {
          best_cost = cost;
          best_k = k;
        }
      }
      put(best_k, 5);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::uint64_t q = z[j] >> best_k; q > 0; --q) put(0, 1);
        put(1, 1);
        put(z[j], best_k);
      }
      if (out.size() >= raw_bytes) break;
    }
    if (pending > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - pending)));
  }
  if (out.size() < raw_bytes) {
    band.table_word = static_cast<std::uint32_t>(out.size()) | cache_coded_flag;
  } else {
    out.assign(raw_bytes, 0);
    for (std::size_t i = 0; i < count; ++i) {
      out[2 * i] = static_cast<std::uint8_t>(codes[i]);
      out[2 * i + 1] = static_cast<std::uint8_t>(codes[i] >> 8);
    }
    band.table_word = static_cast<std::uint32_t>(raw_bytes);
  }
  return band;
}

// Every float of one sign whose magnitude bits run from 0 to `last_bits`.
void expect_all_equal(std::uint32_t sign, std::uint32_t last_bits) {
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint32_t> first_bad{0xFFFF'FFFFu};
  const std::uint64_t count = std::uint64_t{last_bits} + 1;
  par::for_chunks(count, std::size_t{1} << 22, [&](std::size_t b, std::size_t e) {
    std::uint64_t bad = 0;
    // Blocks through the bulk coder (its four-wide path and its tail) and
    // every value once more through encode_sample.
    constexpr std::size_t block = 1027;
    std::vector<float> values(block);
    std::vector<std::uint16_t> codes(block);
    for (std::size_t m0 = b; m0 < e; m0 += block) {
      const std::size_t n = std::min(block, e - m0);
      for (std::size_t j = 0; j < n; ++j) values[j] = std::bit_cast<float>(static_cast<std::uint32_t>(m0 + j) | sign);
      encode_samples(std::span<const float>(values.data(), n), 1.0f, 0.0f, codes);
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint16_t want = reference_code(values[j], 1.0f, 0.0f);
        if (codes[j] != want || encode_sample(values[j], 1.0f, 0.0f) != want) {
          ++bad;
          const auto bits = std::bit_cast<std::uint32_t>(values[j]);
          std::uint32_t seen = first_bad.load();
          while (bits < seen && !first_bad.compare_exchange_weak(seen, bits)) {
          }
        }
      }
    }
    mismatches += bad;
  });
  EXPECT_EQ(mismatches.load(), 0u) << "first differing input bits 0x" << std::hex << first_bad.load();
}

// Coding in the baseline forms while it lives (the wide forms where the
// processor runs them otherwise).
class BaselineForms {
 public:
  BaselineForms() : before_(allow_wide_cache_coder(false)) {}
  ~BaselineForms() { (void)allow_wide_cache_coder(before_); }
  BaselineForms(const BaselineForms&) = delete;
  BaselineForms& operator=(const BaselineForms&) = delete;

 private:
  bool before_;
};

TEST(CacheCode, EveryPositiveFloatUpToFourKeepsItsCode) {
  expect_all_equal(0, std::bit_cast<std::uint32_t>(4.0f));
}

TEST(CacheCode, EveryNegativeFloatDownToTheFloorKeepsItsCode) {
  expect_all_equal(0x8000'0000u, std::bit_cast<std::uint32_t>(0.0625f));
}

TEST(CacheCode, EveryPositiveFloatUpToFourKeepsItsCodeInTheBaselineForms) {
  const BaselineForms baseline;
  ASSERT_FALSE(cache_coder_is_wide());
  expect_all_equal(0, std::bit_cast<std::uint32_t>(4.0f));
}

TEST(CacheCode, EveryNegativeFloatDownToTheFloorKeepsItsCodeInTheBaselineForms) {
  const BaselineForms baseline;
  ASSERT_FALSE(cache_coder_is_wide());
  expect_all_equal(0x8000'0000u, std::bit_cast<std::uint32_t>(0.0625f));
}

// The tests above check the wide forms only where coding takes them: on a
// processor that runs them it must (the packed table must be exact for the
// code scale), or they would check the baseline twice.
TEST(CacheCode, TheWideFormsAreTakenWhereTheProcessorRunsThem) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4") == 0) GTEST_SKIP() << "no x86-64-v4 here";
  EXPECT_TRUE(cache_coder_is_wide());
#else
  GTEST_SKIP() << "no wide forms in this build";
#endif
}

void expect_scaled_codes_equal();

TEST(CacheCode, GainOffsetClampingAndMissingValuesKeepTheirCodes) {
  expect_scaled_codes_equal();
  const BaselineForms baseline;
  expect_scaled_codes_equal();
}

void expect_scaled_codes_equal() {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples{0.0f,   -0.0f,   1e-45f, -1e-45f, 0.1f,   -0.07f, 4.5f,
                                   -1.0f,  1e30f,   -1e30f, 3.4e38f, -3.4e38f, inf,  -inf,
                                   nan,    0.0801f, 0.25f,  1.0f,    2.0f,   3.999f};
  const std::vector<std::pair<float, float>> scalings{{1, 0}, {0.9f, 0.013f}, {1.7f, -0.05f}, {3e38f, 0},
                                                      {-1, 0}, {0, 0.5f},     {1e-20f, 0}};
  std::vector<std::uint16_t> codes(samples.size());
  for (const auto& [gain, offset] : scalings) {
    encode_samples(samples, gain, offset, codes);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::uint16_t want = reference_code(samples[i], gain, offset);
      EXPECT_EQ(encode_sample(samples[i], gain, offset), want)
          << "sample " << samples[i] << " gain " << gain << " offset " << offset;
      EXPECT_EQ(codes[i], want) << "sample " << samples[i] << " gain " << gain << " offset " << offset;
    }
  }
}

// Frames whose bands take every path of the coder: smooth sky with stars
// (small deltas), steps and missing samples (long zero runs and big
// deltas), white noise over the whole range (raw chunks), a constant.
TEST(CacheCode, BandChunksAreTheBytesOfTheBitAtATimeCoder) {
  struct Frame {
    std::size_t w, h;
    int kind;
  };
  const std::vector<Frame> frames{{301, 37, 0}, {64, 33, 1}, {97, 16, 2}, {50, 20, 3}, {1, 5, 0}, {33, 1, 1}};
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.004f);
  std::uniform_real_distribution<float> any(-0.2f, 4.5f);
  for (const Frame& f : frames) {
    std::vector<float> px(f.w * f.h);
    for (std::size_t i = 0; i < px.size(); ++i) {
      const std::size_t x = i % f.w;
      switch (f.kind) {
        case 0: px[i] = 0.08f + noise(rng) + (x % 41 == 7 ? 1.5f : 0.0f); break;
        case 1: px[i] = (i / 7) % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : (x % 2 ? 3.9f : -0.06f); break;
        case 2: px[i] = any(rng); break;
        default: px[i] = 0.25f;
      }
    }
    std::vector<std::uint64_t> numbers((f.h + 15) / 16);
    for (std::size_t b = 0; b < numbers.size(); ++b) numbers[b] = b;
    for (const auto& [gain, offset] : std::vector<std::pair<float, float>>{{1.0f, 0.0f}, {0.8f, 0.02f}}) {
      const auto got = encode_bands(numbers, px, f.w, f.h, 1, offset, gain);
      ASSERT_EQ(got.size(), numbers.size());
      for (std::size_t b = 0; b < numbers.size(); ++b) {
        const std::size_t rows = std::min<std::size_t>(16, f.h - b * 16);
        const ReferenceBand want =
            reference_band(std::span<const float>(px).subspan(b * 16 * f.w, rows * f.w), offset, gain);
        EXPECT_EQ(bytes_of(got[b]), want.bytes) << "kind " << f.kind << " band " << b;
        EXPECT_EQ(got[b].table_word, want.table_word) << "kind " << f.kind << " band " << b;
      }
    }
  }
}

// Frames for the comparison below. Each names its kind.
struct TestFrame {
  const char* kind;
  std::size_t w, h, channels;
  std::vector<float> px;
};

std::vector<TestFrame> frames_of_every_kind() {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.004f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<TestFrame> frames;
  const auto add = [&](const char* kind, std::size_t w, std::size_t h, std::size_t channels, auto&& value) {
    TestFrame f{kind, w, h, channels, std::vector<float>(w * h * channels)};
    for (std::size_t i = 0; i < f.px.size(); ++i) f.px[i] = value(i % w, (i / w) % h, i / (w * h));
    frames.push_back(std::move(f));
  };
  // Sky with a gradient and stars, a wide frame of 3 bands (the last short).
  add("sky", 3000, 37, 1, [&](std::size_t x, std::size_t y, std::size_t) {
    const float star = (x % 97 == 13 && y % 11 == 5) ? 2.5f * unit(rng) : 0.0f;
    return 0.08f + 0.01f * static_cast<float>(x) / 3000.0f + noise(rng) + star;
  });
  // Missing and out-of-range samples in a sky: NaN, both infinities, values
  // below and above the scale, huge values whose scaling overflows.
  add("missing and out of range", 257, 35, 2, [&](std::size_t, std::size_t, std::size_t) {
    const float u = unit(rng);
    if (u < 0.03f) return nan;
    if (u < 0.05f) return inf;
    if (u < 0.07f) return -inf;
    if (u < 0.09f) return -5.0f;
    if (u < 0.11f) return 4.5f;
    if (u < 0.12f) return 3e38f;
    if (u < 0.13f) return -3e38f;
    if (u < 0.14f) return -0.0f;
    return 0.1f + noise(rng);
  });
  // White noise over the whole scale: chunks that coding does not shrink.
  add("raw", 129, 33, 1, [&](std::size_t, std::size_t, std::size_t) { return -0.07f + 4.2f * unit(rng); });
  // Raw bands beside coded ones: noise rows then smooth rows.
  add("raw beside coded", 200, 48, 1, [&](std::size_t, std::size_t y, std::size_t) {
    return y < 16 || y >= 32 ? 4.0f * unit(rng) : 0.2f + noise(rng);
  });
  // Random walks over the codes with steps of every size, from none to
  // the whole scale, and jumps to the ends: groups whose codes join four or
  // two at a time or go one by one, and zero runs past one put.
  std::vector<std::uint16_t> walk;
  {
    std::int32_t c = 30000;
    const float scales[] = {0.0f, 0.7f, 3.0f, 40.0f, 300.0f, 2000.0f, 9000.0f, 30000.0f};
    for (std::size_t i = 0; i < 257 * 96; ++i) {
      const float scale = scales[(i / 257 / 4) % 8];
      const float u = unit(rng);
      const float step = scale * std::log(1.0f / std::max(unit(rng), 1e-7f)) * (u < 0.5f ? -1.0f : 1.0f);
      c = std::clamp<std::int32_t>(c + static_cast<std::int32_t>(step), 0, 65534);
      if (unit(rng) < 0.004f) c = unit(rng) < 0.5f ? 0 : 65534;
      walk.push_back(static_cast<std::uint16_t>(c));
    }
  }
  add("walks", 257, 96, 1, [&](std::size_t x, std::size_t y, std::size_t) { return decode_code(walk[y * 257 + x]); });
  // One long step in a quiet band: a zero run of many puts.
  add("one long step", 300, 16, 1, [&](std::size_t x, std::size_t y, std::size_t) {
    return x == 150 && y == 3 ? 4.0f : 0.0f;
  });
  // Tiny bands: one sample, a few, one group exactly, one past it.
  add("1x1", 1, 1, 1, [&](std::size_t, std::size_t, std::size_t) { return 0.3f; });
  add("2x1", 2, 1, 1, [&](std::size_t x, std::size_t, std::size_t) { return 0.3f + 0.01f * static_cast<float>(x); });
  add("1x17", 1, 17, 3, [&](std::size_t, std::size_t, std::size_t) { return 0.08f + noise(rng); });
  add("33x1", 33, 1, 1, [&](std::size_t, std::size_t, std::size_t) { return 0.08f + noise(rng); });
  add("31x2", 31, 2, 1, [&](std::size_t, std::size_t, std::size_t) { return 0.08f + noise(rng); });
  add("3x3x3", 3, 3, 3, [&](std::size_t, std::size_t, std::size_t) { return 0.5f * unit(rng); });
  add("constant", 64, 20, 1, [&](std::size_t, std::size_t, std::size_t) { return 0.25f; });
  return frames;
}

// The chunks of every band of many frames, coded in the wide and the
// baseline forms, are the bytes of the bit-at-a-time coder, and so are the
// chunks written to a cache file by either form.
TEST(CacheCode, BandChunksOfEveryKindOfFrameAreTheOldBytesInEitherForm) {
  const auto frames = frames_of_every_kind();
  const std::vector<std::pair<float, float>> scalings{{1.0f, 0.0f}, {0.8f, 0.02f}, {1.9f, -0.1f}};
  std::size_t coded = 0, raw = 0;
  for (const bool baseline : {false, true}) {
    const bool before = allow_wide_cache_coder(!baseline);
    for (const TestFrame& f : frames) {
      const std::size_t per_channel = (f.h + 15) / 16;
      std::vector<std::uint64_t> numbers(per_channel * f.channels);
      for (std::size_t b = 0; b < numbers.size(); ++b) numbers[b] = b;
      // In file order and in reverse, so bands are placed in any order.
      std::vector<std::uint64_t> reversed(numbers.rbegin(), numbers.rend());
      for (const auto& [gain, offset] : scalings) {
        const auto got = encode_bands(numbers, f.px, f.w, f.h, f.channels, offset, gain);
        const auto got_reversed = encode_bands(reversed, f.px, f.w, f.h, f.channels, offset, gain);
        ASSERT_EQ(got.size(), numbers.size());
        ASSERT_EQ(got_reversed.size(), numbers.size());
        for (std::size_t b = 0; b < numbers.size(); ++b) {
          const std::size_t channel = b / per_channel, row = (b % per_channel) * 16;
          const std::size_t rows = std::min<std::size_t>(16, f.h - row);
          const ReferenceBand want = reference_band(
              std::span<const float>(f.px).subspan(channel * f.w * f.h + row * f.w, rows * f.w), offset, gain);
          const std::string where = std::string(f.kind) + (baseline ? ", baseline" : ", wide") + ", band " +
                                    std::to_string(b) + ", gain " + std::to_string(gain);
          EXPECT_EQ(bytes_of(got[b]), want.bytes) << where;
          EXPECT_EQ(got[b].table_word, want.table_word) << where;
          const EncodedBand& other = got_reversed[numbers.size() - 1 - b];
          EXPECT_EQ(bytes_of(other), want.bytes) << where << ", reversed";
          EXPECT_EQ(other.table_word, want.table_word) << where << ", reversed";
          ((want.table_word & cache_coded_flag) != 0 ? coded : raw) += 1;
        }
      }
    }
    (void)allow_wide_cache_coder(before);
  }
  // Both kinds of chunk were met.
  EXPECT_GT(coded, 100u);
  EXPECT_GT(raw, 20u);
}

}  // namespace
}  // namespace nightloom::stack
