#include "engine/stacking/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#if defined(__SSE2__)
// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which -Wmaybe-uninitialized reports wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "util/cpu_clones.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::stack {

namespace {

// Code scale: v in [-0.0625, 4] -> t = sign*ln(1 + 4095|v|)/ln 4096 + t0 -> 0..65534.
constexpr float code_low = -0.0625f;
constexpr float code_high = 4.0f;
constexpr float log_4096 = 8.317766f;
constexpr float code_t0 = 0.66710615f;      // ln(1 + 4095*0.0625) / ln 4096
constexpr float code_width = 1.8337508f;    // width of the mapped range of t
constexpr float code_steps = 65534.0f;
constexpr float code_step_inv = 1.5259255e-5f;  // 1/65534 in single precision
constexpr std::uint32_t max_chunk_length = 0x7FFF'FFFFu;
constexpr std::size_t bands_per_write_group = 16;
constexpr std::size_t write_buffer_bytes = 1u << 20;
constexpr std::size_t group_size = 32;
constexpr std::uint32_t max_group_parameter = 16;

constexpr std::array<std::uint8_t, 4> magic = {'N', 'L', 'C', '2'};

// Whether the coder uses the x86-64-v4 forms (where the processor runs them).
std::atomic<bool>& wide_coder_switch() {
#if defined(NIGHTLOOM_HAS_AVX512_TARGET)
  static std::atomic<bool> on{cpu::has_x86_64_v4()};
#else
  static std::atomic<bool> on{false};
#endif
  return on;
}

bool wide_coder() noexcept { return wide_coder_switch().load(std::memory_order_relaxed); }

Failure format_failure(const char* what) {
  return Failure::bad_input(fmt::format("processing cache: {}", what));
}

Failure os_failure(const char* action, const std::filesystem::path& path, int err) {
  return Failure::internal(fmt::format("could not {} {}: {}", action, path.string(), std::strerror(err)));
}

Failure os_failure(const char* action, int err) {
  return Failure::internal(fmt::format("could not {} the processing cache file: {}", action, std::strerror(err)));
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The decoded value of every code, built once.
const std::array<float, 65536>& decode_table() {
  static const auto table = [] {
    std::array<float, 65536> t{};
    for (std::uint32_t c = 0; c < 65536; ++c) {
      if (c == cache_nan_code) {
        t[c] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      const float tc = static_cast<float>(c) * code_step_inv * code_width - code_t0;
      const float sign = std::signbit(tc) ? -1.0f : 1.0f;
      t[c] = sign * (std::exp(std::fabs(tc) * log_4096) - 1.0f) / 4095.0f;
    }
    return t;
  }();
  return table;
}

// The code of a value already clamped to [code_low, code_high], by the
// logarithm: the definition of the code scale, which the table below
// reproduces exactly.
std::uint16_t code_by_logarithm(float v) noexcept {
  const float sign = std::signbit(v) ? -1.0f : 1.0f;
  const float t = sign * std::log(1.0f + 4095.0f * std::fabs(v)) / log_4096 + code_t0;
  const float scaled = t / code_width * code_steps;
  // Rounding may not reach the no-data code: the top of the range is 65534.
  return static_cast<std::uint16_t>(num::clamp(num::round_sat<std::int32_t>(scaled), 0, 65534));
}

// Codes without a logarithm per sample. code_by_logarithm never falls as v
// rises (each rounding step is monotone), so it is fixed by the smallest
// value of each code (`threshold`). A value's magnitude bits pick a bucket
// of 2^bucket_shift neighbouring floats of one sign; the bucket holds the
// code of its lowest value. Buckets are narrow enough (2^-13 of the value)
// that one threshold at most lies inside each: the code is the base plus one
// comparison. Should a bucket ever hold more (checked when the table is
// built) the comparisons repeat up to `max_steps`, and beyond that the
// logarithm is used.
class CodeTable {
 public:
  static constexpr unsigned bucket_shift = 10;
  // Magnitudes below 2^-30 share bucket 0 of their sign.
  static constexpr std::uint32_t floor_bits = 0x3080'0000u;
  static constexpr std::uint32_t sign_bit = 0x8000'0000u;
  static constexpr int max_steps = 4;
  static constexpr std::uint32_t bucket_mask = (1u << bucket_shift) - 1;

  CodeTable() {
    const std::uint32_t high_bits = std::bit_cast<std::uint32_t>(code_high);
    const std::uint32_t low_bits = std::bit_cast<std::uint32_t>(code_low) & ~sign_bit;
    positive_buckets_ = bucket_of(high_bits) + 1;
    const std::uint32_t negative_buckets = bucket_of(low_bits) + 1;
    base_.resize(positive_buckets_ + negative_buckets);
    // Ordinals: a magnitude for v >= 0, minus the magnitude below; code_by_logarithm
    // is monotone along them, and -0 stands with +0 (they have one code).
    const auto value_of = [](std::int64_t ordinal) {
      return ordinal >= 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(ordinal))
                          : std::bit_cast<float>(static_cast<std::uint32_t>(-ordinal) | sign_bit);
    };
    const std::int64_t lowest = -static_cast<std::int64_t>(low_bits);
    const std::int64_t highest = high_bits;
    threshold_.assign(65536 + max_steps + 1, std::numeric_limits<float>::infinity());
    // Smallest value of each code, by bisection over the ordinals.
    par::for_chunks(65535, 1024, [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = std::max<std::size_t>(c0, 1); c < c1; ++c) {
        std::int64_t lo = lowest, hi = highest + 1;
        while (lo < hi) {
          const std::int64_t mid = lo + (hi - lo) / 2;
          if (code_by_logarithm(value_of(mid)) >= c) {
            hi = mid;
          } else {
            lo = mid + 1;
          }
        }
        if (lo <= highest) threshold_[c] = value_of(lo);
      }
    });
    threshold_[0] = -std::numeric_limits<float>::infinity();
    // Base code of every bucket (its lowest value), and the most thresholds
    // above the base inside one bucket (its highest value).
    std::atomic<int> widest{0};
    std::atomic<bool> packable{true};
    packed_.resize(base_.size());
    par::for_chunks(base_.size(), 4096, [&](std::size_t b0, std::size_t b1) {
      int local = 0;
      for (std::size_t b = b0; b < b1; ++b) {
        const bool negative = b >= positive_buckets_;
        const auto bucket = static_cast<std::uint32_t>(negative ? b - positive_buckets_ : b);
        std::uint32_t first = bucket == 0 ? 0 : floor_bits + (bucket << bucket_shift);
        std::uint32_t last = floor_bits + (((bucket + 1) << bucket_shift) - 1);
        last = std::min(last, negative ? low_bits : high_bits);
        first = std::min(first, last);
        const float low_value = negative ? std::bit_cast<float>(last | sign_bit) : std::bit_cast<float>(first);
        const float high_value = negative ? std::bit_cast<float>(first | sign_bit) : std::bit_cast<float>(last);
        const std::uint16_t base = code_by_logarithm(low_value);
        base_[b] = base;
        int steps = 0;
        while (steps <= max_steps && high_value >= threshold_[base + steps + 1]) ++steps;
        local = std::max(local, steps);
        // The packed entry: where the one threshold lies in the bucket, as
        // the rank of its first value (1024: none inside).
        std::uint32_t split = 1024;
        if (steps == 1) {
          const float next = threshold_[base + 1];
          const std::uint32_t next_bits = std::bit_cast<std::uint32_t>(next) & ~sign_bit;
          // Magnitudes below the floor all rank first in bucket 0 (last when
          // negative): the threshold must lie above them.
          if (next_bits < floor_bits || (!negative && next_bits == floor_bits) || (next < 0.0f) != negative ||
              next == 0.0f) {
            packable = false;
          } else {
            split = rank_in_bucket(next_bits, negative);
          }
        }
        packed_[b] = base | (split << 16);
      }
      int seen = widest.load();
      while (local > seen && !widest.compare_exchange_weak(seen, local)) {
      }
    });
    steps_ = std::max(widest.load(), 1);
    usable_ = steps_ <= max_steps;
    packed_usable_ = usable_ && steps_ == 1 && packable.load();
  }

  // The codes of samples[i] * gain + offset (cache_nan_code where the sample
  // or the result is not finite), as encode_sample gives them.
  void encode(std::span<const float> samples, float gain, float offset, std::uint16_t* codes) const noexcept {
    if (!usable_ || steps_ != 1) {
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const float v = samples[i] * gain + offset;
        codes[i] = !std::isfinite(samples[i]) || !std::isfinite(v) ? cache_nan_code
                                                                   : code(num::clamp(v, code_low, code_high));
      }
      return;
    }
#if defined(NIGHTLOOM_HAS_AVX512_TARGET)
    if (packed_usable_ && wide_coder()) {
      encode_wide(samples, gain, offset, codes);
      return;
    }
#endif
    // Branch-free form of the above for the usual one-comparison table.
    const std::uint16_t* base = base_.data();
    const float* threshold = threshold_.data();
    const std::uint32_t negative_start = positive_buckets_;
    constexpr float float_max = std::numeric_limits<float>::max();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four samples at a time up to the table look-ups: the same float
    // operations per lane, then two loads and one comparison per sample.
    const __m128 gain_v = _mm_set1_ps(gain), offset_v = _mm_set1_ps(offset);
    const __m128 magnitude_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFF'FFFF));
    const __m128 max_v = _mm_set1_ps(float_max), low_v = _mm_set1_ps(code_low), high_v = _mm_set1_ps(code_high);
    const __m128i floor_v = _mm_set1_epi32(static_cast<int>(floor_bits));
    const __m128i negative_v = _mm_set1_epi32(static_cast<int>(negative_start));
    alignas(16) float clamped[4];
    alignas(16) std::uint32_t bucket[4];
    alignas(16) std::int32_t valid[4];
    for (; i + 4 <= samples.size(); i += 4) {
      const __m128 s = _mm_loadu_ps(samples.data() + i);
      const __m128 v = _mm_add_ps(_mm_mul_ps(s, gain_v), offset_v);
      // False for NaN and infinities of either.
      const __m128 ok = _mm_and_ps(_mm_cmple_ps(_mm_and_ps(s, magnitude_mask), max_v),
                                   _mm_cmple_ps(_mm_and_ps(v, magnitude_mask), max_v));
      const __m128 c = _mm_and_ps(_mm_min_ps(_mm_max_ps(v, low_v), high_v), ok);
      const __m128i bits = _mm_castps_si128(c);
      __m128i magnitude = _mm_castps_si128(_mm_and_ps(c, magnitude_mask));
      // Magnitudes stay below 2^31 here, so a signed comparison orders them.
      const __m128i above = _mm_cmpgt_epi32(magnitude, floor_v);
      magnitude = _mm_or_si128(_mm_and_si128(above, magnitude), _mm_andnot_si128(above, floor_v));
      __m128i b = _mm_srli_epi32(_mm_sub_epi32(magnitude, floor_v), static_cast<int>(bucket_shift));
      b = _mm_add_epi32(b, _mm_and_si128(_mm_srai_epi32(bits, 31), negative_v));
      _mm_store_ps(clamped, c);
      _mm_store_si128(reinterpret_cast<__m128i*>(bucket), b);
      _mm_store_si128(reinterpret_cast<__m128i*>(valid), _mm_castps_si128(ok));
      for (int l = 0; l < 4; ++l) {
        std::uint32_t code = base[bucket[l]];
        code += clamped[l] >= threshold[code + 1] ? 1u : 0u;
        codes[i + l] = valid[l] != 0 ? static_cast<std::uint16_t>(code) : cache_nan_code;
      }
    }
#endif
    for (; i < samples.size(); ++i) {
      const float s = samples[i];
      const float v = s * gain + offset;
      const bool missing = !(std::fabs(s) <= float_max) || !(std::fabs(v) <= float_max);
      // Finite, so the clamp is a plain max then min; a missing sample looks
      // up 0 and is replaced afterwards.
      const float c = missing ? 0.0f : std::min(std::max(v, code_low), code_high);
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(c);
      const std::uint32_t b = bucket_of(bits & ~sign_bit) + (bits >> 31) * negative_start;
      std::uint32_t code = base[b];
      code += c >= threshold[code + 1] ? 1u : 0u;
      codes[i] = missing ? cache_nan_code : static_cast<std::uint16_t>(code);
    }
  }

#if defined(NIGHTLOOM_HAS_AVX512_TARGET)
  // The one-comparison form above, sixteen samples at a time: the same
  // float operations per lane, then one gathered packed entry per sample,
  // whose split stands for the threshold comparison. The last partial block
  // runs masked.
  NIGHTLOOM_AVX512_TARGET void encode_wide(std::span<const float> samples, float gain, float offset,
                                           std::uint16_t* codes) const noexcept {
    const __m512 gain_v = _mm512_set1_ps(gain), offset_v = _mm512_set1_ps(offset);
    const __m512 max_v = _mm512_set1_ps(std::numeric_limits<float>::max());
    const __m512 low_v = _mm512_set1_ps(code_low), high_v = _mm512_set1_ps(code_high);
    const __m512i floor_v = _mm512_set1_epi32(static_cast<int>(floor_bits));
    const __m512i negative_v = _mm512_set1_epi32(static_cast<int>(positive_buckets_));
    const __m512i magnitude_mask = _mm512_set1_epi32(0x7FFF'FFFF);
    const __m512i low_half = _mm512_set1_epi32(0xFFFF);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i missing = _mm512_set1_epi32(cache_nan_code);
    const __m512i rank_mask = _mm512_set1_epi32(static_cast<int>(bucket_mask));
    const void* packed = packed_.data();
    const std::size_t count = samples.size();
    for (std::size_t i = 0; i < count; i += 16) {
      const __mmask16 lanes = count - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (count - i)) - 1);
      const __m512 s = _mm512_maskz_loadu_ps(lanes, samples.data() + i);
      const __m512 v = _mm512_add_ps(_mm512_mul_ps(s, gain_v), offset_v);
      // False for NaN and infinities of either.
      const __mmask16 ok = _mm512_cmp_ps_mask(_mm512_abs_ps(s), max_v, _CMP_LE_OQ) &
                           _mm512_cmp_ps_mask(_mm512_abs_ps(v), max_v, _CMP_LE_OQ);
      const __m512 c = _mm512_maskz_mov_ps(ok, _mm512_min_ps(_mm512_max_ps(v, low_v), high_v));
      const __m512i bits = _mm512_castps_si512(c);
      const __m512i magnitude = _mm512_max_epi32(_mm512_and_si512(bits, magnitude_mask), floor_v);
      __m512i b = _mm512_srli_epi32(_mm512_sub_epi32(magnitude, floor_v), bucket_shift);
      const __mmask16 negative = _mm512_movepi32_mask(bits);
      b = _mm512_mask_add_epi32(b, negative, b, negative_v);
      __m512i rank = _mm512_and_si512(_mm512_sub_epi32(magnitude, floor_v), rank_mask);
      rank = _mm512_mask_xor_epi32(rank, negative, rank, rank_mask);
      const __m512i entry = _mm512_i32gather_epi32(b, packed, 4);
      __m512i code = _mm512_and_si512(entry, low_half);
      code = _mm512_mask_add_epi32(code, _mm512_cmpge_epu32_mask(rank, _mm512_srli_epi32(entry, 16)), code, one);
      code = _mm512_mask_mov_epi32(missing, ok, code);
      _mm256_mask_storeu_epi16(codes + i, lanes, _mm512_cvtepi32_epi16(code));
    }
  }
#endif

  // Whether the packed entries stand for the thresholds.
  [[nodiscard]] bool packed() const noexcept { return packed_usable_; }

  // The code of v in [code_low, code_high].
  [[nodiscard]] std::uint16_t code(float v) const noexcept {
    if (!usable_) return code_by_logarithm(v);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t b = bucket_of(bits & ~sign_bit) + (bits >> 31) * positive_buckets_;
    std::uint32_t c = base_[b];
    c += v >= threshold_[c + 1] ? 1u : 0u;
    for (int k = 1; k < steps_; ++k) c += v >= threshold_[c + 1] ? 1u : 0u;
    return static_cast<std::uint16_t>(c);
  }

 private:
  static std::uint32_t bucket_of(std::uint32_t magnitude_bits) noexcept {
    return (std::max(magnitude_bits, floor_bits) - floor_bits) >> bucket_shift;
  }
  // Rank of a magnitude among the 1024 of its bucket, in the order of the
  // values (so reversed for negative values).
  static std::uint32_t rank_in_bucket(std::uint32_t magnitude_bits, bool negative) noexcept {
    const std::uint32_t offset = (std::max(magnitude_bits, floor_bits) - floor_bits) & bucket_mask;
    return negative ? bucket_mask - offset : offset;
  }

  std::vector<std::uint16_t> base_;
  // Per bucket: base code | split << 16, where a value of rank at least
  // `split` in its bucket (rank_in_bucket) has the code above the base.
  // Exact when every bucket holds at most one threshold and bucket 0's
  // threshold lies above the magnitudes that share its first rank.
  std::vector<std::uint32_t> packed_;
  bool packed_usable_ = false;
  std::vector<float> threshold_;  // threshold_[c]: smallest value of code c; +inf past the last
  std::uint32_t positive_buckets_ = 0;
  int steps_ = 1;
  bool usable_ = false;
};

const CodeTable& code_table() {
  // The table is built on the pool. Isolated, the building thread runs only
  // the table's own tasks while it waits: it cannot pick up another band's
  // encoding, which would wait on this very initialisation for ever.
  static const CodeTable table = tbb::this_task_arena::isolate([] { return CodeTable(); });
  return table;
}

// MSB-first bit stream writer into a buffer the caller has sized for every
// byte it may write plus 8 bytes of slack. Fewer than 8 bits wait in the
// word between puts: each put stores the word's next 8 bytes and moves on by
// its whole bytes, with no branch, the bits of the partial byte going out
// again with the next put.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out), next_(out) {}
  // 1 to 57 bits; bits of `value` above `bits` must be clear.
  [[gnu::always_inline]] void put(std::uint64_t value, unsigned bits) {
    acc_ = (acc_ << bits) | value;
    pending_ += bits;
    const std::uint64_t word = __builtin_bswap64(acc_ << (64 - pending_));
    std::memcpy(next_, &word, sizeof word);
    next_ += pending_ >> 3;
    pending_ &= 7;
  }
  void put_zeros(std::uint64_t count) {
    while (count > 0) {
      const auto n = static_cast<unsigned>(std::min<std::uint64_t>(count, 57));
      put(0, n);
      count -= n;
    }
  }
  // Whole bytes written so far.
  [[nodiscard]] std::size_t whole_bytes() const { return static_cast<std::size_t>(next_ - out_); }
  // The stream's length in bytes: the last partial byte is already stored,
  // zero-padded, by the put that wrote its bits.
  [[nodiscard]] std::size_t finish() const { return whole_bytes() + (pending_ > 0 ? 1 : 0); }

 private:
  std::uint8_t* out_;
  std::uint8_t* next_;
  std::uint64_t acc_ = 0;
  unsigned pending_ = 0;
};

// 64 bits of an MSB-first stream starting at bit `pos`, most significant
// first; bits past the end of the stream read as zero. At least 57 bits of the
// window are stream bits when the stream is long enough.
inline std::uint64_t bit_window(const std::uint8_t* bytes, std::size_t byte_count, std::uint64_t pos) noexcept {
  const std::uint64_t byte = pos >> 3;
  std::uint64_t word = 0;
  if (byte + 8 <= byte_count) {
    std::memcpy(&word, bytes + byte, sizeof word);
    word = __builtin_bswap64(word);
  } else {
    for (std::uint64_t i = 0; i < 8 && byte + i < byte_count; ++i) {
      word |= static_cast<std::uint64_t>(bytes[byte + i]) << (56 - 8 * i);
    }
  }
  return word << (pos & 7);
}

// One code whose zero run and remainder do not fit one window: the zero run
// (at most cache_max_zero_run bits), its 1 bit and k remainder bits, all of
// which must lie inside the stream. Advances `pos` and sets z = q * 2^k + r.
bool read_long_code(const std::uint8_t* bytes, std::size_t byte_count, unsigned k, std::uint64_t& pos,
                    std::uint64_t& z) noexcept {
  const std::uint64_t total_bits = static_cast<std::uint64_t>(byte_count) * 8;
  std::uint64_t q = 0;
  for (;;) {
    if (pos >= total_bits) return false;
    const std::uint64_t window = bit_window(bytes, byte_count, pos);
    if (window == 0) {
      const std::uint64_t stream_bits = std::min<std::uint64_t>(64 - (pos & 7), total_bits - pos);
      q += stream_bits;
      pos += stream_bits;
      if (q > cache_max_zero_run) return false;
      continue;
    }
    const auto zeros = static_cast<unsigned>(__builtin_clzll(window));
    q += zeros;
    if (q > cache_max_zero_run) return false;
    pos += zeros + 1;
    break;
  }
  if (pos + k > total_bits) return false;
  const std::uint64_t rest = k == 0 ? 0 : bit_window(bytes, byte_count, pos) >> (64 - k);
  pos += k;
  z = (q << k) | rest;
  return true;
}

// Decoder of one coded chunk, a code at a time. Word at a time: every read
// looks at a 64-bit window (at least 57 bits of the stream); a code whose zero
// run and remainder fit the window costs one load, a count of leading zeros
// and two shifts. Longer runs and the end of the chunk take the general path.
class ChunkDecoder {
 public:
  ChunkDecoder(const std::uint8_t* bytes, std::size_t byte_count, std::uint16_t* codes_out) noexcept
      : bytes_(bytes), byte_count_(byte_count), total_bits_(static_cast<std::uint64_t>(byte_count) * 8),
        out_(codes_out) {}

  bool first_code() noexcept {
    if (byte_count_ < 2) return false;
    previous_ = static_cast<std::int64_t>(bit_window(bytes_, byte_count_, 0) >> 48);
    out_[0] = static_cast<std::uint16_t>(previous_);
    pos_ = 16;
    return true;
  }

  bool group_parameter() noexcept {
    if (pos_ + 5 > total_bits_) return false;
    k_ = static_cast<unsigned>(bit_window(bytes_, byte_count_, pos_) >> 59);
    pos_ += 5;
    return k_ <= max_group_parameter;
  }

  // Decodes the code at `index` of the output.
  bool code(std::size_t index) noexcept {
    const std::uint64_t window = bit_window(bytes_, byte_count_, pos_);
    std::uint64_t z = 0;
    const unsigned zeros = window == 0 ? 64u : static_cast<unsigned>(__builtin_clzll(window));
    if (zeros + 1 + k_ <= 57) {
      pos_ += zeros + 1 + k_;
      if (pos_ > total_bits_) return false;
      const std::uint64_t rest = k_ == 0 ? 0 : (window << (zeros + 1)) >> (64 - k_);
      z = (static_cast<std::uint64_t>(zeros) << k_) | rest;
    } else if (!read_long_code(bytes_, byte_count_, k_, pos_, z)) {
      return false;
    }
    const std::int64_t d = static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
    const std::int64_t code = previous_ + d;
    if (code < 0 || code > 65535) return false;
    out_[index] = static_cast<std::uint16_t>(code);
    previous_ = code;
    return true;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t byte_count_;
  std::uint64_t total_bits_;
  std::uint16_t* out_;
  std::uint64_t pos_ = 0;
  std::int64_t previous_ = 0;
  unsigned k_ = 0;
};

// Two chunks of the same code count decoded in one loop: each code waits on
// the one before it in its own stream, so interleaving two streams lets the
// processor overlap them. True when both decode; on false the caller decodes
// them one by one to learn which failed.
bool decode_chunk_pair(const std::uint8_t* bytes_a, std::size_t count_a, std::uint16_t* out_a,
                       const std::uint8_t* bytes_b, std::size_t count_b, std::uint16_t* out_b,
                       std::size_t code_count) noexcept {
  if (code_count == 0) return true;
  ChunkDecoder a(bytes_a, count_a, out_a);
  ChunkDecoder b(bytes_b, count_b, out_b);
  bool ok = a.first_code() & b.first_code();
  for (std::size_t start = 1; ok && start < code_count; start += group_size) {
    const std::size_t n = std::min(group_size, code_count - start);
    ok = a.group_parameter() & b.group_parameter();
    for (std::size_t j = start; ok && j < start + n; ++j) ok = a.code(j) & b.code(j);
  }
  return ok;
}

std::uint32_t zigzag(std::int32_t d) {
  return static_cast<std::uint32_t>(d) * 2u ^ static_cast<std::uint32_t>(d >> 31);
}

unsigned floor_log2(std::uint64_t v) { return 63u - static_cast<unsigned>(__builtin_clzll(v)); }

// Bytes a coded chunk may pass its raw size by before coding stops (one
// group adds at most 5 + 32 * (16 + 1 + 16) bits), plus the writer's slack.
constexpr std::size_t chunk_slack_bytes = 160 + 8;

// The Rice parameters tried for a group whose zigzag values sum to `sum`
// over `n` values, in the order ties are settled (the first wins).
inline std::array<unsigned, 4> candidate_parameters(std::uint64_t sum, std::size_t n) {
  const std::uint64_t mean = n == group_size ? sum / group_size : sum / n;
  const unsigned k0 = mean == 0 ? 0u : floor_log2(mean);
  return {std::min(k0, 16u), k0 == 0 ? 0u : std::min(k0 - 1, 16u), std::min(k0, 15u) + 1, std::min(k0, 14u) + 2};
}

// The candidate of least cost, n * (k + 1) bits plus the quotients' sum.
inline unsigned cheapest_parameter(const std::array<unsigned, 4>& candidates,
                                   const std::array<std::uint32_t, 4>& quotients, std::size_t n) {
  unsigned best_k = candidates[0];
  std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
  for (int c = 0; c < 4; ++c) {
    const std::uint64_t cost = static_cast<std::uint64_t>(n) * (candidates[c] + 1) + quotients[c];
    if (cost < best_cost) {
      best_cost = cost;
      best_k = candidates[c];
    }
  }
  return best_k;
}

// One zigzag value with parameter k: the zero run, the 1 bit and the remainder.
[[gnu::always_inline]] inline void put_rice(BitWriter& bits, std::uint32_t z, unsigned k) {
  const std::uint32_t q = z >> k;
  const std::uint64_t tail = (std::uint64_t{1} << k) | (z & ((std::uint32_t{1} << k) - 1));
  if (q + 1 + k <= 57) [[likely]] {
    bits.put(tail, q + 1 + k);
  } else {
    bits.put_zeros(q);
    bits.put(tail, 1 + k);
  }
}

// The coded chunk of `count` codes (count >= 1) into `out`, which holds
// 2 * count + chunk_slack_bytes bytes: its length, or 2 * count when coding
// does not make it smaller (the chunk is then stored raw).
std::size_t code_chunk(const std::uint16_t* codes, std::size_t count, std::uint8_t* out) {
  const std::size_t raw_bytes = 2 * count;
  BitWriter bits(out);
  bits.put(codes[0], 16);
  std::array<std::uint32_t, group_size> z{};
  for (std::size_t start = 1; start < count; start += group_size) {
    const std::size_t n = std::min(group_size, count - start);
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      z[j] = zigzag(static_cast<std::int32_t>(codes[start + j]) - static_cast<std::int32_t>(codes[start + j - 1]));
      sum += z[j];
    }
    const auto candidates = candidate_parameters(sum, n);
    std::array<std::uint32_t, 4> quotients{};
    for (int c = 0; c < 4; ++c) {
      // Zigzag values are below 2^17, so 32 of them shifted sum within 32 bits.
      for (std::size_t j = 0; j < n; ++j) quotients[c] += z[j] >> candidates[c];
    }
    const unsigned k = cheapest_parameter(candidates, quotients, n);
    bits.put(k, 5);
    for (std::size_t j = 0; j < n; ++j) put_rice(bits, z[j], k);
    // Once the coded form cannot win there is no point in finishing it.
    if (bits.whole_bytes() >= raw_bytes) return raw_bytes;
  }
  return bits.finish();
}

#if defined(NIGHTLOOM_HAS_AVX512_TARGET)
// Zigzag values of sixteen deltas now - before.
NIGHTLOOM_AVX512_TARGET inline __m512i zigzag_of(__m512i now, __m512i before) {
  const __m512i d = _mm512_sub_epi32(now, before);
  return _mm512_xor_si512(_mm512_slli_epi32(d, 1), _mm512_srai_epi32(d, 31));
}

// The sums of the sixteen lanes of a, b, c and d.
NIGHTLOOM_AVX512_TARGET inline std::array<std::uint32_t, 4> lane_sums(__m512i a, __m512i b, __m512i c, __m512i d) {
  // Per 128-bit block: [a0+a2, b0+b2, a1+a3, b1+b3], the same of c and d,
  // then [a, b, c, d] partial sums; the four blocks are added last.
  const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
  const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
  const __m512i abcd = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
  const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
  const __m128i quarter = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  std::array<std::uint32_t, 4> sums;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums.data()), quarter);
  return sums;
}

// Each 64-bit lane's two codes (the low 32 bits first in the stream) as
// one piece: bits and length.
struct Pieces {
  __m512i bits;
  __m512i lengths;
};

NIGHTLOOM_AVX512_TARGET inline Pieces joined_pairs(__m512i tails, __m512i lengths) {
  const __m512i low = _mm512_set1_epi64(0xFFFF'FFFF);
  const __m512i first_length = _mm512_and_si512(lengths, low), second_length = _mm512_srli_epi64(lengths, 32);
  const __m512i first = _mm512_and_si512(tails, low), second = _mm512_srli_epi64(tails, 32);
  return {_mm512_or_si512(_mm512_sllv_epi64(first, second_length), second),
          _mm512_add_epi64(first_length, second_length)};
}

// code_chunk with each group's zigzag values, their sum and the four
// candidates' quotient sums taken sixteen lanes at a time; the last partial
// group's missing lanes load as zero and add nothing. A whole group whose
// codes fit 57-bit pieces four at a time (or two at a time) goes out in 8
// (or 16) puts, the pieces joined in vector lanes.
NIGHTLOOM_AVX512_TARGET std::size_t code_chunk_wide(const std::uint16_t* codes, std::size_t count,
                                                    std::uint8_t* out) {
  const std::size_t raw_bytes = 2 * count;
  BitWriter bits(out);
  bits.put(codes[0], 16);
  alignas(64) std::uint32_t z[group_size];
  alignas(64) std::uint64_t piece_bits[group_size / 2];
  alignas(64) std::uint64_t piece_lengths[group_size / 2];
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i max_piece = _mm512_set1_epi64(57);
  const __m512i even_pairs = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd_pairs = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  for (std::size_t start = 1; start < count; start += group_size) {
    const std::size_t n = std::min(group_size, count - start);
    const std::uint32_t lanes = n == group_size ? 0xFFFF'FFFFu : (std::uint32_t{1} << n) - 1;
    const auto low_lanes = static_cast<__mmask16>(lanes), high_lanes = static_cast<__mmask16>(lanes >> 16);
    const std::uint16_t* at = codes + start;
    const __m512i z0 = zigzag_of(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(low_lanes, at)),
                                 _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(low_lanes, at - 1)));
    const __m512i z1 = zigzag_of(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(high_lanes, at + 16)),
                                 _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(high_lanes, at + 15)));
    const auto sum = static_cast<std::uint32_t>(_mm512_reduce_add_epi32(_mm512_add_epi32(z0, z1)));
    const auto candidates = candidate_parameters(sum, n);
    __m512i shifted[4];
    for (int c = 0; c < 4; ++c) {
      const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(candidates[c]));
      shifted[c] = _mm512_add_epi32(_mm512_srl_epi32(z0, shift), _mm512_srl_epi32(z1, shift));
    }
    const unsigned k = cheapest_parameter(candidates, lane_sums(shifted[0], shifted[1], shifted[2], shifted[3]), n);
    bits.put(k, 5);
    if (n == group_size) {
      // Each code's tail (its 1 bit and remainder) and length (zero run, 1, k).
      const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
      const __m512i top = _mm512_sll_epi32(one, shift);
      const __m512i remainder_mask = _mm512_sub_epi32(top, one);
      const __m512i base_length = _mm512_set1_epi32(static_cast<int>(k + 1));
      const __m512i tails0 = _mm512_or_si512(top, _mm512_and_si512(z0, remainder_mask));
      const __m512i tails1 = _mm512_or_si512(top, _mm512_and_si512(z1, remainder_mask));
      const __m512i lengths0 = _mm512_add_epi32(_mm512_srl_epi32(z0, shift), base_length);
      const __m512i lengths1 = _mm512_add_epi32(_mm512_srl_epi32(z1, shift), base_length);
      // Pairs need every code within 32 bits (the shifts above are exact then).
      if (_mm512_cmpgt_epu32_mask(_mm512_max_epu32(lengths0, lengths1), _mm512_set1_epi32(32)) == 0) {
        const Pieces p0 = joined_pairs(tails0, lengths0), p1 = joined_pairs(tails1, lengths1);
        if (_mm512_cmpgt_epu64_mask(_mm512_max_epu64(p0.lengths, p1.lengths), max_piece) == 0) {
          const __m512i first_length = _mm512_permutex2var_epi64(p0.lengths, even_pairs, p1.lengths);
          const __m512i second_length = _mm512_permutex2var_epi64(p0.lengths, odd_pairs, p1.lengths);
          const __m512i quad_lengths = _mm512_add_epi64(first_length, second_length);
          if (_mm512_cmpgt_epu64_mask(quad_lengths, max_piece) == 0) {
            const __m512i first = _mm512_permutex2var_epi64(p0.bits, even_pairs, p1.bits);
            const __m512i second = _mm512_permutex2var_epi64(p0.bits, odd_pairs, p1.bits);
            _mm512_store_si512(piece_bits, _mm512_or_si512(_mm512_sllv_epi64(first, second_length), second));
            _mm512_store_si512(piece_lengths, quad_lengths);
            for (int j = 0; j < 8; ++j) bits.put(piece_bits[j], static_cast<unsigned>(piece_lengths[j]));
          } else {
            _mm512_store_si512(piece_bits, p0.bits);
            _mm512_store_si512(piece_bits + 8, p1.bits);
            _mm512_store_si512(piece_lengths, p0.lengths);
            _mm512_store_si512(piece_lengths + 8, p1.lengths);
            for (int j = 0; j < 16; ++j) bits.put(piece_bits[j], static_cast<unsigned>(piece_lengths[j]));
          }
          if (bits.whole_bytes() >= raw_bytes) return raw_bytes;
          continue;
        }
      }
    }
    _mm512_store_si512(z, z0);
    _mm512_store_si512(z + 16, z1);
    for (std::size_t j = 0; j < n; ++j) put_rice(bits, z[j], k);
    if (bits.whole_bytes() >= raw_bytes) return raw_bytes;
  }
  return bits.finish();
}
#endif

// The codes of one band, kept by each thread for the next band. Bands of
// more samples than `kept_samples` use a buffer of their own.
struct BandCodes {
  static constexpr std::size_t kept_samples = std::size_t{1} << 18;
  util::OverwriteVector<std::uint16_t> codes;
};

// Codes one band, then writes its chunk into `slot` (2 * samples.size() +
// chunk_slack_bytes bytes); returns the chunk's length and table word.
std::pair<std::size_t, std::uint32_t> encode_one_band(std::span<const float> samples, float offset, float gain,
                                                      std::uint8_t* slot) {
  const CodeTable& table = code_table();
  const std::size_t count = samples.size();
  const std::size_t raw_bytes = 2 * count;
  thread_local BandCodes kept;
  BandCodes own;
  BandCodes& scratch = count <= BandCodes::kept_samples ? kept : own;
  if (scratch.codes.size() < count) scratch.codes.resize(count);
  std::uint16_t* codes = scratch.codes.data();
  table.encode(samples, gain, offset, codes);

  if (count > 0) {
#if defined(NIGHTLOOM_HAS_AVX512_TARGET)
    const std::size_t coded_bytes = wide_coder() ? code_chunk_wide(codes, count, slot) : code_chunk(codes, count, slot);
#else
    const std::size_t coded_bytes = code_chunk(codes, count, slot);
#endif
    if (coded_bytes < raw_bytes) return {coded_bytes, static_cast<std::uint32_t>(coded_bytes) | cache_coded_flag};
  }
  for (std::size_t i = 0; i < count; ++i) {
    slot[2 * i] = static_cast<std::uint8_t>(codes[i]);
    slot[2 * i + 1] = static_cast<std::uint8_t>(codes[i] >> 8);
  }
  return {raw_bytes, static_cast<std::uint32_t>(raw_bytes)};
}

// Owns a descriptor; closes it unless released.
class FileGuard {
 public:
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes at `offset`; 0 on success, -1 for end of file, else errno.
int read_exact(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return -1;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return 0;
}

Result<void> read_failure(int status) {
  if (status < 0) return fail(format_failure("unexpected end of file"));
  return fail(os_failure("read", status));
}

// Buffered writer of one new frame file.
class FrameFileWriter {
 public:
  explicit FrameFileWriter(int fd) : fd_(fd) { buffer_.reserve(write_buffer_bytes); }
  bool append(const std::uint8_t* p, std::size_t n) {
    if (buffer_.size() + n > write_buffer_bytes && !flush()) return false;
    if (n >= write_buffer_bytes) {
      if (!write_all(fd_, p, n)) return false;
    } else {
      buffer_.insert(buffer_.end(), p, p + n);
    }
    written_ += n;
    return true;
  }
  bool flush() {
    if (!write_all(fd_, buffer_.data(), buffer_.size())) return false;
    buffer_.clear();
    return true;
  }
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::uint16_t encode_sample(float sample, float gain, float offset) noexcept {
  std::uint16_t code = 0;
  code_table().encode({&sample, 1}, gain, offset, &code);
  return code;
}

void encode_samples(std::span<const float> samples, float gain, float offset,
                    std::span<std::uint16_t> codes) noexcept {
  code_table().encode(samples.first(std::min(samples.size(), codes.size())), gain, offset, codes.data());
}

bool allow_wide_cache_coder(bool allowed) noexcept {
#if defined(NIGHTLOOM_HAS_AVX512_TARGET)
  return wide_coder_switch().exchange(allowed && cpu::has_x86_64_v4());
#else
  (void)allowed;
  return wide_coder_switch().exchange(false);
#endif
}

bool cache_coder_is_wide() noexcept { return wide_coder() && code_table().packed(); }

float decode_code(std::uint16_t code) noexcept { return decode_table()[code]; }

std::uint64_t cache_bands_per_channel(std::uint64_t height) noexcept {
  return height / cache_rows_per_band + (height % cache_rows_per_band != 0 ? 1 : 0);
}

EncodedBands encode_bands(std::span<const std::uint64_t> band_numbers, std::span<const float> frame,
                          std::uint64_t width, std::uint64_t height, std::uint64_t channels, float offset,
                          float gain) {
  EncodedBands out;
  const std::uint64_t per_channel = cache_bands_per_channel(height);
  // Where each band's samples start and how many it has (none for a band
  // outside the frame), and its slot in the buffer.
  struct Placed {
    std::size_t start = 0;
    std::size_t count = 0;
    std::size_t slot = 0;
  };
  std::vector<Placed> placed(band_numbers.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < band_numbers.size(); ++i) {
    const std::uint64_t b = band_numbers[i];
    const std::uint64_t channel = b / per_channel;
    const std::uint64_t first_row = (b % per_channel) * cache_rows_per_band;
    placed[i].slot = total;
    if (channel >= channels || first_row >= height) continue;
    const std::uint64_t rows = std::min<std::uint64_t>(cache_rows_per_band, height - first_row);
    placed[i].start = channel * width * height + first_row * width;
    placed[i].count = rows * width;
    total += 2 * placed[i].count + chunk_slack_bytes;
  }
  out.storage_.resize(total);
  out.bands_.resize(band_numbers.size());
  par::for_each_index(band_numbers.size(), [&](std::size_t i) {
    const Placed& p = placed[i];
    if (p.count == 0) return;
    std::uint8_t* slot = out.storage_.data() + p.slot;
    const auto [length, word] = encode_one_band(frame.subspan(p.start, p.count), offset, gain, slot);
    out.bands_[i] = {std::span<const std::uint8_t>(slot, length), word};
  });
  return out;
}

bool is_out_of_space_error(int err) noexcept { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

namespace {

/// The checks and the file of cache_write_frame for a frame of the given
/// shape; `coded(first, count)` gives the chunks of bands first ..
/// first + count - 1 (called in order, one group at a time: group g + 1 may
/// be coded on the pool while group g is written).
template <class Coded>
Result<void> write_frame_file(ProcessingCache& cache, std::uint64_t width, std::uint64_t height,
                              std::uint64_t channels, bool whole, float weight, bool* out_of_space,
                              Coded&& coded) {
  if (out_of_space != nullptr) *out_of_space = false;
  if (!(std::isfinite(weight) && weight > 0.0f)) {
    return fail(Failure::bad_input("frame weight must be positive"));
  }
  if (width != cache.width || height != cache.height || channels != cache.channels || !whole) {
    return fail(Failure::bad_input("frame geometry does not match the cache"));
  }
  const std::uint64_t per_channel = cache_bands_per_channel(cache.height);
  const std::uint64_t band_count = per_channel * cache.channels;
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  if (cache.width > u32_max || cache.height > u32_max || cache.channels > u32_max || band_count > u32_max ||
      2 * cache_rows_per_band * cache.width > max_chunk_length) {
    return fail(Failure::unsupported("frame too large for the processing cache"));
  }

  const auto path = cache.folder / fmt::format("frame_{:05}.nlc", cache.frame_files.size());
  // The error number of the system call that failed, kept to tell a full
  // disk (or a file-size limit) from other faults.
  int os_error = 0;
  const auto os_fail = [&](const char* action) {
    os_error = errno;
    return fail(os_failure(action, path, os_error));
  };
  const auto note_space = [&] {
    if (out_of_space != nullptr) *out_of_space = is_out_of_space_error(os_error);
  };
  FileGuard file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    const auto failed = os_fail("create");
    note_space();
    return failed;
  }

  auto written = [&]() -> Result<std::uint64_t> {
    FrameFileWriter out(file.get());
    std::array<std::uint8_t, cache_header_bytes> header{};
    std::copy(magic.begin(), magic.end(), header.begin());
    put_u32(&header[4], static_cast<std::uint32_t>(cache.width));
    put_u32(&header[8], static_cast<std::uint32_t>(cache.height));
    put_u32(&header[12], static_cast<std::uint32_t>(cache.channels));
    put_u32(&header[16], cache_rows_per_band);
    put_u32(&header[20], static_cast<std::uint32_t>(band_count));
    if (!out.append(header.data(), header.size())) return os_fail("write");

    std::vector<std::uint8_t> table(band_count * cache_table_entry_bytes);
    std::uint64_t chunk_offset = cache_header_bytes;
    const auto group = [&](std::uint64_t first) {
      return coded(first, std::min<std::uint64_t>(band_count, first + bands_per_write_group) - first);
    };
    tbb::task_group coder;
    decltype(group(0)) next;
    // No return leaves while the coder still fills `next`.
    struct WaitOnExit {
      tbb::task_group& group;
      ~WaitOnExit() { group.wait(); }
    } wait_on_exit{coder};
    auto chunks = group(0);
    for (std::uint64_t first = 0; first < band_count; first += bands_per_write_group) {
      const std::uint64_t following = first + bands_per_write_group;
      if (following < band_count) {
        if constexpr (std::is_same_v<decltype(next), std::span<const EncodedBand>>) {
          next = group(following);
        } else {
          coder.run([&, following] { next = group(following); });
        }
      }
      for (std::uint64_t b = first; b < first + chunks.size(); ++b) {
        const EncodedBand& chunk = chunks[b - first];
        if (!out.append(chunk.bytes.data(), chunk.bytes.size())) return os_fail("write");
        put_u64(&table[b * cache_table_entry_bytes], chunk_offset);
        put_u32(&table[b * cache_table_entry_bytes + 8], chunk.table_word);
        chunk_offset += chunk.bytes.size();
      }
      coder.wait();
      chunks = std::move(next);
      next = {};
    }
    if (!out.append(table.data(), table.size()) || !out.flush()) return os_fail("write");
    std::array<std::uint8_t, 8> table_offset{};
    put_u64(table_offset.data(), chunk_offset);
    if (::pwrite(file.get(), table_offset.data(), table_offset.size(), 24) != 8) {
      return os_fail("write");
    }
    if (::close(file.release()) != 0) return os_fail("write");
    return out.written();
  }();
  if (!written) {
    // A partial file must not block a later attempt at the same index.
    ::close(file.release());
    ::unlink(path.c_str());
    note_space();
    return fail(written.error());
  }

  cache.total_bytes += *written;
  cache.largest_file = std::max(cache.largest_file, *written);
  cache.frame_files.push_back(path);
  cache.weights.push_back(weight);
  return {};
}

}  // namespace

Result<void> cache_write_frame(ProcessingCache& cache, const ImageBuf& frame, float offset, float gain,
                               float weight, bool* out_of_space) {
  const bool whole = frame.data.size() == frame.width * frame.height * frame.channels;
  return write_frame_file(cache, frame.width, frame.height, frame.channels, whole, weight, out_of_space,
                          [&](std::uint64_t first, std::uint64_t count) {
                            std::vector<std::uint64_t> numbers(count);
                            for (std::uint64_t b = 0; b < count; ++b) numbers[b] = first + b;
                            return encode_bands(numbers, frame.data, cache.width, cache.height, cache.channels,
                                                offset, gain);
                          });
}

EncodedFrame encode_frame(const ImageBuf& frame, float offset, float gain) {
  EncodedFrame out;
  out.width = frame.width;
  out.height = frame.height;
  out.channels = frame.channels;
  if (frame.data.size() != frame.width * frame.height * frame.channels || frame.data.empty()) return out;
  const std::uint64_t band_count = cache_bands_per_channel(frame.height) * frame.channels;
  if (band_count > std::numeric_limits<std::uint32_t>::max()) return out;
  std::vector<std::uint64_t> numbers(band_count);
  for (std::uint64_t b = 0; b < band_count; ++b) numbers[b] = b;
  out.bands = encode_bands(numbers, frame.data, frame.width, frame.height, frame.channels, offset, gain);
  return out;
}

Result<void> cache_write_encoded(ProcessingCache& cache, const EncodedFrame& frame, float weight,
                                 bool* out_of_space) {
  const bool whole = frame.bands.size() == cache_bands_per_channel(frame.height) * frame.channels;
  return write_frame_file(cache, frame.width, frame.height, frame.channels, whole, weight, out_of_space,
                          [&](std::uint64_t first, std::uint64_t count) {
                            return frame.bands.chunks().subspan(first, count);
                          });
}

bool cache_bit_reader(const std::uint8_t* bytes, std::size_t byte_count, std::uint16_t* codes_out,
                      std::size_t code_count) noexcept {
  if (code_count == 0) return true;
  ChunkDecoder chunk(bytes, byte_count, codes_out);
  if (!chunk.first_code()) return false;
  for (std::size_t start = 1; start < code_count; start += group_size) {
    const std::size_t n = std::min(group_size, code_count - start);
    if (!chunk.group_parameter()) return false;
    for (std::size_t j = start; j < start + n; ++j) {
      if (!chunk.code(j)) return false;
    }
  }
  return true;
}

int open_cache_file(const std::filesystem::path& path) noexcept {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

Result<void> read_cache_strip(std::uint64_t width, std::uint64_t height, int fd, std::uint64_t channel,
                              std::uint64_t first_row, std::uint64_t row_count, std::span<float> destination) {
  CacheReadScratch scratch;
  return read_cache_strip(width, height, fd, channel, first_row, row_count, destination, scratch);
}

Result<void> read_cache_strip(std::uint64_t width, std::uint64_t height, int fd, std::uint64_t channel,
                              std::uint64_t first_row, std::uint64_t row_count, std::span<float> destination,
                              CacheReadScratch& scratch) {
  if (row_count == 0 || width == 0 || first_row >= height || destination.empty()) return {};
  const std::uint64_t per_channel = cache_bands_per_channel(height);
  const std::uint64_t first_band = first_row / cache_rows_per_band;
  const std::uint64_t wanted_end = num::sat_add(first_row, row_count);
  const std::uint64_t rounded_end =
      num::sat_add(wanted_end, std::uint64_t{cache_rows_per_band - 1}) / cache_rows_per_band * cache_rows_per_band;
  const std::uint64_t end = std::min(height, rounded_end);
  const std::uint64_t band_rows_total = end - first_band * cache_rows_per_band;
  std::size_t wanted_codes = 0;
  if (!num::mul_fits(band_rows_total, width, wanted_codes)) return fail(format_failure("more codes than asked for"));
  const std::uint64_t bands = (end - 1) / cache_rows_per_band - first_band + 1;

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_failure("read", errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, cache_header_bytes> header{};
  if (const int s = read_exact(fd, header.data(), header.size(), 0); s != 0) return read_failure(s);
  if (!std::equal(magic.begin(), magic.end(), header.begin())) return fail(format_failure("not a cache file"));
  const std::uint64_t table_offset = get_u64(&header[24]);

  // The table entries wanted must lie inside the file.
  std::uint64_t first_entry = 0;
  std::uint64_t entry_pos = 0;
  std::uint64_t table_end = 0;
  if (__builtin_mul_overflow(channel, per_channel, &first_entry) ||
      __builtin_add_overflow(first_entry, first_band, &first_entry) ||
      __builtin_mul_overflow(first_entry, std::uint64_t{cache_table_entry_bytes}, &entry_pos) ||
      __builtin_add_overflow(entry_pos, table_offset, &entry_pos) ||
      __builtin_add_overflow(entry_pos, bands * cache_table_entry_bytes, &table_end) || table_end > file_size) {
    return read_failure(-1);
  }
  std::vector<std::uint8_t>& entries = scratch.entries;
  entries.resize(bands * cache_table_entry_bytes);
  if (const int s = read_exact(fd, entries.data(), entries.size(), entry_pos); s != 0) return read_failure(s);

  const std::uint64_t chunks_start = get_u64(&entries[0]);
  std::uint64_t chunk_bytes = 0;
  for (std::uint64_t i = 0; i < bands; ++i) {
    chunk_bytes += get_u32(&entries[i * cache_table_entry_bytes + 8]) & max_chunk_length;
  }
  std::uint64_t chunks_end = 0;
  if (__builtin_add_overflow(chunks_start, chunk_bytes, &chunks_end) || chunks_end > file_size) {
    return read_failure(-1);
  }
  std::vector<std::uint8_t>& bytes = scratch.bytes;
  bytes.resize(chunk_bytes);
  if (const int s = read_exact(fd, bytes.data(), bytes.size(), chunks_start); s != 0) return read_failure(s);

  std::vector<std::uint16_t>& codes = scratch.codes;
  codes.resize(wanted_codes);
  // Where each chunk goes, in table order, up to the first entry that is out
  // of place or would pass the codes wanted (reported after every chunk
  // before it has been decoded, as a walk in order would).
  using Placed = CacheReadScratch::Placed;
  std::vector<Placed>& placed = scratch.placed;
  placed.clear();
  const char* misplaced = nullptr;
  std::uint64_t pos = 0;
  std::size_t code_pos = 0;
  for (std::uint64_t i = 0; i < bands; ++i) {
    const std::uint8_t* entry = &entries[i * cache_table_entry_bytes];
    const std::uint64_t offset = get_u64(entry);
    const std::uint32_t word = get_u32(entry + 8);
    const std::uint64_t length = word & max_chunk_length;
    if (offset != chunks_start + pos) {
      misplaced = "chunks out of place";
      break;
    }
    const std::uint64_t band_first_row = (first_band + i) * cache_rows_per_band;
    const std::size_t band_codes =
        width * std::min<std::uint64_t>(cache_rows_per_band, height - band_first_row);
    if (band_codes > wanted_codes - code_pos) {
      misplaced = "more codes than asked for";
      break;
    }
    placed.push_back({pos, length, code_pos, band_codes, (word & cache_coded_flag) != 0});
    pos += length;
    code_pos += band_codes;
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& c = placed[i];
    if (!c.coded) {
      if (c.length != 2 * static_cast<std::uint64_t>(c.codes)) return fail(format_failure("a chunk did not decode"));
      const std::uint8_t* raw = bytes.data() + c.pos;
      for (std::size_t j = 0; j < c.codes; ++j) {
        codes[c.code_pos + j] = static_cast<std::uint16_t>(raw[2 * j] | (raw[2 * j + 1] << 8));
      }
      continue;
    }
    if (i + 1 < placed.size() && placed[i + 1].coded && placed[i + 1].codes == c.codes) {
      const Placed& d = placed[i + 1];
      if (decode_chunk_pair(bytes.data() + c.pos, c.length, codes.data() + c.code_pos, bytes.data() + d.pos,
                            d.length, codes.data() + d.code_pos, c.codes)) {
        ++i;
        continue;
      }
    }
    if (!cache_bit_reader(bytes.data() + c.pos, c.length, codes.data() + c.code_pos, c.codes)) {
      return fail(format_failure("a chunk did not decode"));
    }
  }
  if (misplaced != nullptr) return fail(format_failure(misplaced));
  if (code_pos != wanted_codes) return fail(format_failure("fewer codes than asked for"));

  const std::size_t skip = (first_row % cache_rows_per_band) * width;
  std::size_t asked = 0;
  if (!num::mul_fits(width, row_count, asked)) asked = std::numeric_limits<std::size_t>::max();
  const std::size_t count = std::min({asked, destination.size(), wanted_codes - skip});
  const auto& table = decode_table();
  for (std::size_t j = 0; j < count; ++j) destination[j] = table[codes[skip + j]];
  return {};
}

}  // namespace nightloom::stack
