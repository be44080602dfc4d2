#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cache_fixture.hpp"
#include "support/rng.hpp"
#include "support/temp_dir.hpp"
#include "engine/stacking/cache_file.hpp"
#include "util/parallel.hpp"

namespace nightloom::stack {
namespace {

using testsupport::TempDir;
using testing::make_cache;
using testing::read_bytes;
using testsupport::Rng;
using testing::write_bytes;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le32(b, at) | (std::uint64_t{le32(b, at + 4)} << 32);
}
void set_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set_le64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Largest error of a decoded code: half a step of t, times dv/dt = ln 4096 (|v| + 1/4095).
float quantisation_bound(float v) {
  const double half_step = 0.5 * 1.8337508 / 65534.0;
  return static_cast<float>(half_step * 8.317766 * (std::fabs(v) + 1.0 / 4095.0) * 1.02 + 1e-7);
}

bool same_sample(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A noisy sky with a few bright spots, planar.
ImageBuf noisy_frame(std::size_t w, std::size_t h, std::size_t c, std::uint64_t seed) {
  ImageBuf image(w, h, c);
  Rng rng(seed);
  for (std::size_t i = 0; i < image.data.size(); ++i) {
    image.data[i] = 0.08f + 0.004f * static_cast<float>(rng.normal());
    if (rng.uniform() < 0.002) image.data[i] += 1.5f;
  }
  return image;
}

Result<void> read_rows(const std::filesystem::path& path, std::uint64_t w, std::uint64_t h, std::uint64_t channel,
                       std::uint64_t first, std::uint64_t count, std::span<float> out) {
  const int fd = open_cache_file(path);
  EXPECT_GE(fd, 0);
  auto r = read_cache_strip(w, h, fd, channel, first, count, out);
  ::close(fd);
  return r;
}

TEST(CacheCodes, EndsOfTheRangeAndMissingData) {
  EXPECT_EQ(encode_sample(-0.0625f, 1.0f, 0.0f), 0);
  EXPECT_EQ(encode_sample(-5.0f, 1.0f, 0.0f), 0);
  EXPECT_EQ(encode_sample(4.0f, 1.0f, 0.0f), 65534);
  EXPECT_EQ(encode_sample(1e30f, 1.0f, 0.0f), 65534);
  for (float bad : {nan_f, inf_f, -inf_f}) EXPECT_EQ(encode_sample(bad, 1.0f, 0.0f), cache_nan_code);
  // Finite samples that the mapping turns into infinities or NaN.
  EXPECT_EQ(encode_sample(1e30f, 1e30f, 0.0f), cache_nan_code);
  EXPECT_EQ(encode_sample(1.0f, inf_f, 0.0f), cache_nan_code);
  EXPECT_EQ(encode_sample(0.0f, 1.0f, nan_f), cache_nan_code);
  // Gain and offset apply before coding.
  EXPECT_EQ(encode_sample(0.5f, 2.0f, -0.5f), encode_sample(0.5f, 1.0f, 0.0f));
  EXPECT_EQ(encode_sample(-0.0f, 1.0f, 0.0f), encode_sample(0.0f, 1.0f, 0.0f));

  EXPECT_TRUE(std::isnan(decode_code(cache_nan_code)));
  EXPECT_NEAR(decode_code(0), -0.0625f, 1e-5f);
  EXPECT_NEAR(decode_code(65534), 4.0f, 1e-3f);
  EXPECT_NEAR(decode_code(encode_sample(0.0f, 1.0f, 0.0f)), 0.0f, 1e-7f);
  for (std::uint32_t c = 1; c < 65535; ++c) ASSERT_LT(decode_code(c - 1), decode_code(c)) << c;
}

TEST(CacheCodes, RoundTripStaysWithinQuantisation) {
  Rng rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Half uniform over the range, half log-spread towards zero.
    float v = i % 2 == 0 ? static_cast<float>(-0.0625 + rng.uniform() * 4.0625)
                         : static_cast<float>(std::pow(10.0, -7.0 + 7.6 * rng.uniform()));
    if (i % 4 == 1) v = -v * 0.0625f / 4.0f;
    const float back = decode_code(encode_sample(v, 1.0f, 0.0f));
    ASSERT_LE(std::fabs(back - v), quantisation_bound(v)) << v;
  }
}

// {100, 101, 99}: first code in 16 bits, then one group of deltas +1, -2
// (zigzag 2, 3; mean 2, k0 1): k = 1 costs 6 bits, k = 0 costs 7, k = 2 ties
// at 6 and loses. Bits: 00000000 01100100 | 00001 | 01 0 | 01 1 | 00000.
TEST(CacheCodes, CodedChunkBitsByHand) {
  std::vector<float> frame;
  for (std::uint16_t c : {100, 101, 99}) {
    frame.push_back(decode_code(c));
    ASSERT_EQ(encode_sample(frame.back(), 1.0f, 0.0f), c);
  }
  const std::vector<std::uint64_t> bands = {0};
  const auto chunks = encode_bands(bands, frame, 3, 1, 1, 0.0f, 1.0f);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(chunks[0].bytes.begin(), chunks[0].bytes.end()),
            (std::vector<std::uint8_t>{0x00, 0x64, 0x0A, 0x60}));
  EXPECT_EQ(chunks[0].table_word, 4u | cache_coded_flag);

  std::uint16_t codes[3] = {};
  ASSERT_TRUE(cache_bit_reader(chunks[0].bytes.data(), chunks[0].bytes.size(), codes, 3));
  EXPECT_EQ(codes[0], 100);
  EXPECT_EQ(codes[1], 101);
  EXPECT_EQ(codes[2], 99);
}

TEST(CacheCodes, ChunksThatCodingDoesNotShrinkAreRaw) {
  const std::vector<float> one = {decode_code(0x1234)};
  const std::vector<std::uint64_t> bands = {0};
  auto chunks = encode_bands(bands, one, 1, 1, 1, 0.0f, 1.0f);
  EXPECT_EQ(chunks[0].table_word, 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(chunks[0].bytes.begin(), chunks[0].bytes.end()),
            (std::vector<std::uint8_t>{0x34, 0x12}));

  // Alternating extremes cost far more than 16 bits a code when coded.
  std::vector<float> wild(64);
  for (std::size_t i = 0; i < wild.size(); ++i) wild[i] = i % 2 == 0 ? -1.0f : 9.0f;
  chunks = encode_bands(bands, wild, 64, 1, 1, 0.0f, 1.0f);
  EXPECT_EQ(chunks[0].table_word, 128u);
  ASSERT_EQ(chunks[0].bytes.size(), 128u);
  EXPECT_EQ(chunks[0].bytes[2], 0xFE);  // 65534 little-endian
  EXPECT_EQ(chunks[0].bytes[3], 0xFF);
}

TEST(CacheFile, HeaderTableAndRecordBytes) {
  TempDir folder;
  auto cache = make_cache(folder.path(), 7, 20, 2);
  const ImageBuf frame = noisy_frame(7, 20, 2, 1);
  ASSERT_TRUE(cache_write_frame(cache, frame, 0.0f, 1.0f, 1.0f));
  ASSERT_TRUE(cache_write_frame(cache, frame, 0.01f, 1.0f, 0.5f));

  ASSERT_EQ(cache.frame_files.size(), 2u);
  EXPECT_EQ(cache.frame_files[0], folder.path() / "frame_00000.nlc");
  EXPECT_EQ(cache.frame_files[1], folder.path() / "frame_00001.nlc");
  EXPECT_EQ(cache.weights, (std::vector<float>{1.0f, 0.5f}));

  const auto bytes = read_bytes(cache.frame_files[0]);
  const auto size1 = std::filesystem::file_size(cache.frame_files[1]);
  EXPECT_EQ(cache.total_bytes, bytes.size() + size1);
  EXPECT_EQ(cache.largest_file, std::max<std::uint64_t>(bytes.size(), size1));

  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "NLC2");
  EXPECT_EQ(le32(bytes, 4), 7u);
  EXPECT_EQ(le32(bytes, 8), 20u);
  EXPECT_EQ(le32(bytes, 12), 2u);
  EXPECT_EQ(le32(bytes, 16), 16u);
  EXPECT_EQ(le32(bytes, 20), 4u);  // two bands (16 + 4 rows) per channel
  const std::uint64_t table = le64(bytes, 24);
  EXPECT_EQ(table + 12 * 4, bytes.size());
  std::uint64_t expected_offset = 32;
  const std::uint64_t band_samples[] = {7 * 16, 7 * 4, 7 * 16, 7 * 4};
  for (std::size_t b = 0; b < 4; ++b) {
    EXPECT_EQ(le64(bytes, table + 12 * b), expected_offset) << b;
    const std::uint32_t word = le32(bytes, table + 12 * b + 8);
    const std::uint32_t length = word & 0x7FFFFFFFu;
    if ((word & cache_coded_flag) == 0) {
      EXPECT_EQ(length, 2 * band_samples[b]);
    } else {
      EXPECT_LT(length, 2 * band_samples[b]);
    }
    expected_offset += length;
  }
  EXPECT_EQ(expected_offset, table);

  struct stat st {};
  ASSERT_EQ(::stat(cache.frame_files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CacheFile, RoundTripOfEveryKindOfSample) {
  constexpr std::size_t w = 37, h = 45, c = 3;  // last band of each channel: 13 rows
  ImageBuf frame(w, h, c);
  Rng rng(11);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    switch (i % 11) {
      case 0: frame.data[i] = nan_f; break;
      case 1: frame.data[i] = i % 2 == 0 ? inf_f : -inf_f; break;
      case 2: frame.data[i] = static_cast<float>(-2.0 + rng.uniform()); break;  // below the range
      case 3: frame.data[i] = static_cast<float>(5.0 + 100.0 * rng.uniform()); break;  // above it
      case 4: frame.data[i] = -0.0f; break;
      default: frame.data[i] = static_cast<float>(0.1 + 0.01 * rng.normal());
    }
  }
  const float gain = 1.5f;
  const float offset = -0.1f;
  TempDir folder;
  auto cache = make_cache(folder.path(), w, h, c);
  ASSERT_TRUE(cache_write_frame(cache, frame, offset, gain, 2.0f));

  struct Rows {
    std::uint64_t first, count;
  };
  for (const Rows rows : {Rows{0, 45}, Rows{0, 16}, Rows{5, 20}, Rows{16, 16}, Rows{40, 5}, Rows{44, 1},
                          Rows{30, 100}}) {
    for (std::size_t ch = 0; ch < c; ++ch) {
      const std::size_t existing = std::min<std::uint64_t>(rows.count, h - rows.first) * w;
      std::vector<float> out(rows.count * w, 12345.0f);
      ASSERT_TRUE(read_rows(cache.frame_files[0], w, h, ch, rows.first, rows.count, out))
          << rows.first << "+" << rows.count;
      for (std::size_t j = 0; j < out.size(); ++j) {
        if (j >= existing) {
          ASSERT_EQ(out[j], 12345.0f) << "wrote past the rows that exist";
          continue;
        }
        const float s = frame.data[ch * w * h + rows.first * w + j];
        const float v = s * gain + offset;
        const float expect = decode_code(encode_sample(s, gain, offset));
        ASSERT_TRUE(same_sample(out[j], expect)) << j;
        if (!std::isfinite(s)) {
          ASSERT_TRUE(std::isnan(out[j]));
        } else if (v < -0.0625f) {
          ASSERT_EQ(out[j], decode_code(0));
        } else if (v > 4.0f) {
          ASSERT_EQ(out[j], decode_code(65534));
        } else {
          ASSERT_LE(std::fabs(out[j] - v), quantisation_bound(v)) << s;
        }
      }
    }
  }

  // A destination shorter than the rows asked for takes only what fits.
  std::vector<float> short_out(w + 3, 7.0f);
  ASSERT_TRUE(read_rows(cache.frame_files[0], w, h, 1, 3, 4, std::span<float>(short_out).first(w + 1)));
  EXPECT_TRUE(same_sample(short_out[w], decode_code(encode_sample(frame.at(1, 0, 4), gain, offset))));
  EXPECT_EQ(short_out[w + 1], 7.0f);
}

TEST(CacheFile, WriterRefusesBadWeightsAndGeometryBeforeCreatingAFile) {
  TempDir folder;
  auto cache = make_cache(folder.path(), 4, 4, 1);
  const ImageBuf frame = noisy_frame(4, 4, 1, 3);
  for (float weight : {0.0f, -0.0f, -1.0f, nan_f, inf_f, -inf_f}) {
    const auto r = cache_write_frame(cache, frame, 0.0f, 1.0f, weight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "frame weight must be positive");
    EXPECT_EQ(r.error().kind, FailureKind::BadInput);
  }
  for (const ImageBuf& wrong : {ImageBuf(5, 4, 1), ImageBuf(4, 3, 1), ImageBuf(4, 4, 3)}) {
    const auto r = cache_write_frame(cache, wrong, 0.0f, 1.0f, 1.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "frame geometry does not match the cache");
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_TRUE(cache.frame_files.empty());
  EXPECT_EQ(cache.total_bytes, 0u);
  // The smallest positive weight is a weight.
  EXPECT_TRUE(cache_write_frame(cache, frame, 0.0f, 1.0f, std::numeric_limits<float>::denorm_min()));
}

TEST(CacheFile, AFrameCodedAheadWritesTheSameFile) {
  // Two channels of 1100 rows: more than one group of bands per channel.
  const ImageBuf frame = noisy_frame(48, 1100, 2, 11);
  TempDir folder;
  auto direct = make_cache(folder.path() / "direct", 48, 1100, 2);
  auto ahead = make_cache(folder.path() / "ahead", 48, 1100, 2);
  std::filesystem::create_directories(direct.folder);
  std::filesystem::create_directories(ahead.folder);
  ASSERT_TRUE(cache_write_frame(direct, frame, 0.01f, 1.3f, 0.7f));
  ASSERT_TRUE(cache_write_encoded(ahead, encode_frame(frame, 0.01f, 1.3f), 0.7f));
  EXPECT_EQ(read_bytes(ahead.frame_files.at(0)), read_bytes(direct.frame_files.at(0)));
  EXPECT_EQ(ahead.weights, direct.weights);
  EXPECT_EQ(ahead.total_bytes, direct.total_bytes);
  EXPECT_EQ(ahead.largest_file, direct.largest_file);

  // The same refusals as the direct write, before any file is made.
  const auto bad_weight = cache_write_encoded(ahead, encode_frame(frame, 0.0f, 1.0f), 0.0f);
  ASSERT_FALSE(bad_weight);
  EXPECT_EQ(bad_weight.error().message, "frame weight must be positive");
  const auto wrong = cache_write_encoded(ahead, encode_frame(noisy_frame(48, 1099, 2, 1), 0.0f, 1.0f), 1.0f);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "frame geometry does not match the cache");
  EXPECT_EQ(ahead.frame_files.size(), 1u);
}

// The wide and the baseline coding forms, written directly or coded ahead,
// give one file, and it reads back as each sample's code.
TEST(CacheFile, EitherCodingFormWritesTheSameFile) {
  // Three channels of 1100 rows (more than one group of bands each), with
  // missing and out-of-range samples and a band stored raw.
  ImageBuf frame = noisy_frame(301, 1100, 3, 21);
  Rng rng(4);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    const double u = rng.uniform();
    if (u < 0.01) frame.data[i] = nan_f;
    else if (u < 0.015) frame.data[i] = (i % 2 == 0) ? inf_f : -inf_f;
    else if (u < 0.02) frame.data[i] = (i % 2 == 0) ? 7.0f : -1.0f;
  }
  // Alternating ends of the scale: coding would not shrink this band.
  for (std::size_t i = 301 * 16 * 5; i < 301 * 16 * 6; ++i) {
    frame.data[i] = (i % 2 == 0 ? 3.9f : -0.06f) + static_cast<float>(0.001 * rng.uniform());
  }
  TempDir folder;
  std::vector<std::vector<std::uint8_t>> files;
  for (const bool wide : {true, false}) {
    const bool before = allow_wide_cache_coder(wide);
    for (const bool ahead : {false, true}) {
      auto cache = make_cache(folder.path() / (std::to_string(files.size())), 301, 1100, 3);
      std::filesystem::create_directories(cache.folder);
      ASSERT_TRUE(ahead ? cache_write_encoded(cache, encode_frame(frame, 0.03f, 0.9f), 1.0f)
                        : cache_write_frame(cache, frame, 0.03f, 0.9f, 1.0f));
      files.push_back(read_bytes(cache.frame_files.at(0)));
      if (files.size() == 1) {
        std::vector<float> back(301 * 1100);
        for (std::uint64_t c = 0; c < 3; ++c) {
          ASSERT_TRUE(read_rows(cache.frame_files.at(0), 301, 1100, c, 0, 1100, back));
          for (std::size_t i = 0; i < back.size(); ++i) {
            const float want = decode_code(encode_sample(frame.data[c * back.size() + i], 0.9f, 0.03f));
            ASSERT_TRUE(same_sample(back[i], want)) << "channel " << c << " sample " << i;
          }
        }
      }
    }
    (void)allow_wide_cache_coder(before);
  }
  for (std::size_t f = 1; f < files.size(); ++f) EXPECT_EQ(files[f], files[0]) << "file " << f;
  // Both kinds of chunk are in the file: a raw chunk's table word has bit 31 clear.
  const std::uint64_t table = le64(files[0], 24);
  std::size_t raw = 0;
  for (std::size_t b = 0; b < 3 * 69; ++b) raw += (le32(files[0], table + 12 * b + 8) & cache_coded_flag) == 0 ? 1 : 0;
  EXPECT_GE(raw, 1u);
  EXPECT_LT(raw, 3u * 69u);
}

TEST(CacheFile, WriterNeverFollowsOrReplacesAnExistingName) {
  TempDir folder;
  const auto victim = folder.path() / "victim";
  write_bytes(victim, {1, 2, 3});
  std::filesystem::create_symlink(victim, folder.path() / "frame_00000.nlc");
  auto cache = make_cache(folder.path(), 4, 4, 1);
  const auto r = cache_write_frame(cache, noisy_frame(4, 4, 1, 5), 0.0f, 1.0f, 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Internal);
  EXPECT_EQ(read_bytes(victim), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(cache.frame_files.empty());

  // Reading through a link is refused as well.
  EXPECT_LT(open_cache_file(folder.path() / "frame_00000.nlc"), 0);
}

TEST(CacheFile, ThreadCountDoesNotChangeTheFile) {
  // 1100 rows: 69 bands, more than one group of 64.
  const ImageBuf frame = noisy_frame(48, 1100, 1, 9);
  auto write = [&](int threads) {
    par::ThreadLimit limit(threads);
    TempDir folder;
    auto cache = make_cache(folder.path(), 48, 1100, 1);
    EXPECT_TRUE(cache_write_frame(cache, frame, 0.0f, 1.0f, 1.0f));
    return read_bytes(cache.frame_files.at(0));
  };
  const auto one = write(1);
  EXPECT_EQ(one, write(8));
  EXPECT_LT(one.size(), 2 * frame.data.size());  // noisy sky still codes smaller than raw
}

TEST(CacheBitReader, RefusesMalformedStreams) {
  std::uint16_t codes[40] = {};
  EXPECT_TRUE(cache_bit_reader(nullptr, 0, codes, 0));
  const std::uint8_t one_byte[] = {0x12};
  EXPECT_FALSE(cache_bit_reader(one_byte, 1, codes, 1));
  const std::uint8_t just_first[] = {0x12, 0x34};
  ASSERT_TRUE(cache_bit_reader(just_first, 2, codes, 1));
  EXPECT_EQ(codes[0], 0x1234);
  // Not enough bits for a second code.
  EXPECT_FALSE(cache_bit_reader(just_first, 2, codes, 2));

  // Group parameter 17..31 does not decode; 16 does.
  for (std::uint32_t k = 16; k < 32; ++k) {
    // first code 0, k in 5 bits, then a 1 bit and k zero bits (z = 0).
    std::vector<std::uint8_t> s = {0x00, 0x00, static_cast<std::uint8_t>((k << 3) | 0x04), 0x00, 0x00, 0x00};
    EXPECT_EQ(cache_bit_reader(s.data(), s.size(), codes, 2), k == 16) << k;
  }
  // A delta that leaves 0..65535: first code 65535, then +1 (z = 2, k = 1: "01" "0").
  const std::uint8_t over[] = {0xFF, 0xFF, 0x0A, 0x00};
  EXPECT_FALSE(cache_bit_reader(over, sizeof over, codes, 2));
  // Below 0: first code 0, delta -1 (z = 1 with k = 0: "01").
  const std::uint8_t under[] = {0x00, 0x00, 0x02, 0x00};
  EXPECT_FALSE(cache_bit_reader(under, sizeof under, codes, 2));
  // More than 2^20 zero bits before a 1.
  std::vector<std::uint8_t> run(2 + 1 + (1u << 20) / 8 + 2, 0x00);
  run.back() = 0xFF;
  EXPECT_FALSE(cache_bit_reader(run.data(), run.size(), codes, 2));
}

// Bit-at-a-time transcription of the chunk decoder: the word-at-a-time
// reader must agree with it on success, failure and every code.
bool reference_bit_reader(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& codes,
                          std::size_t code_count) {
  codes.assign(code_count, 0);
  if (code_count == 0) return true;
  if (bytes.size() < 2) return false;
  std::uint64_t pos = 0;
  const std::uint64_t total = bytes.size() * 8;
  auto bit = [&](std::uint32_t& out) {
    if (pos >= total) return false;
    out = (bytes[pos / 8] >> (7 - pos % 8)) & 1u;
    ++pos;
    return true;
  };
  auto read = [&](unsigned n, std::uint64_t& out) {
    out = 0;
    for (unsigned i = 0; i < n; ++i) {
      std::uint32_t b = 0;
      if (!bit(b)) return false;
      out = out * 2 + b;
    }
    return true;
  };
  std::uint64_t first = 0;
  if (!read(16, first)) return false;
  codes[0] = static_cast<std::uint16_t>(first);
  std::int64_t previous = static_cast<std::int64_t>(first);
  for (std::size_t start = 1; start < code_count; start += 32) {
    std::uint64_t k = 0;
    if (!read(5, k) || k > 16) return false;
    for (std::size_t j = start; j < std::min(code_count, start + 32); ++j) {
      std::uint64_t q = 0;
      for (std::uint32_t b = 0;;) {
        if (!bit(b)) return false;
        if (b == 1) break;
        if (++q > (1u << 20)) return false;
      }
      std::uint64_t r = 0;
      if (!read(static_cast<unsigned>(k), r)) return false;
      const std::uint64_t z = (q << k) | r;
      const std::int64_t code = previous + (static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1));
      if (code < 0 || code > 65535) return false;
      codes[j] = static_cast<std::uint16_t>(code);
      previous = code;
    }
  }
  return true;
}

// Random streams with zero runs around and beyond one 64-bit window, every
// group parameter (and some invalid ones), cut at every length.
TEST(CacheBitReader, AgreesWithBitAtATimeDecodingOnRandomAndCutStreams) {
  Rng rng(5150);
  int decoded_whole = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t acc = 0;
    unsigned pending = 0;
    auto put = [&](std::uint64_t value, unsigned bits) {
      for (unsigned i = bits; i-- > 0;) {
        acc = acc * 2 + ((value >> i) & 1u);
        if (++pending == 8) {
          bytes.push_back(static_cast<std::uint8_t>(acc));
          acc = 0;
          pending = 0;
        }
      }
    };
    // Even trials write valid streams (codes stay inside 0..65535, long runs
    // only with small parameters); odd ones anything, mostly refused.
    const bool valid = trial % 2 == 0;
    const std::size_t codes_written = 1 + rng.next_u64() % 120;
    std::int64_t previous = 20000 + static_cast<std::int64_t>(rng.next_u64() % 20000);
    put(static_cast<std::uint64_t>(previous), 16);
    for (std::size_t start = 1; start < codes_written; start += 32) {
      const unsigned k = !valid && rng.next_u64() % 40 == 0 ? 17 + rng.next_u64() % 15 : rng.next_u64() % 17;
      put(k, 5);
      const unsigned written_k = k > 16 ? 16 : k;
      for (std::size_t j = start; j < std::min(codes_written, start + 32); ++j) {
        const auto pick = rng.next_u64() % 10;
        const bool long_run = !valid || written_k <= 5;
        std::uint64_t q = pick == 0 && long_run   ? 40 + rng.next_u64() % 40     // about one window
                          : pick == 1 && long_run ? 100 + rng.next_u64() % 400  // several windows
                                                  : rng.next_u64() % 4;
        std::uint64_t r = rng.next_u64() & ((std::uint64_t{1} << written_k) - 1);
        if (valid) {
          auto next = [&](std::uint64_t z) {
            return previous + (static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1));
          };
          std::uint64_t z = (q << written_k) | r;
          if (next(z) < 0 || next(z) > 65535) z ^= 1;  // the same step the other way
          q = z >> written_k;
          r = z & ((std::uint64_t{1} << written_k) - 1);
          previous = next(z);
        }
        for (std::uint64_t zero = 0; zero < q; ++zero) put(0, 1);
        put(1, 1);
        put(r, written_k);
      }
    }
    while (pending != 0) put(0, 1);
    const std::size_t full = bytes.size();
    for (std::size_t cut = 0; cut <= full; cut += (full > 64 && cut > 16 && cut + 16 < full) ? 7 : 1) {
      const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      for (std::size_t asked : {codes_written, codes_written / 2 + 1, codes_written + 3}) {
        std::vector<std::uint16_t> expected;
        const bool expected_ok = reference_bit_reader(part, expected, asked);
        std::vector<std::uint16_t> got(asked, 0);
        const bool ok = cache_bit_reader(part.data(), part.size(), got.data(), asked);
        ASSERT_EQ(ok, expected_ok) << "trial " << trial << " cut " << cut << " asked " << asked;
        if (ok) {
          ASSERT_EQ(got, expected) << "trial " << trial << " cut " << cut << " asked " << asked;
          decoded_whole += cut == full && asked == codes_written ? 1 : 0;
        }
      }
    }
  }
  // Most whole streams are valid: the agreement covers decoding, not only refusal.
  EXPECT_GT(decoded_whole, 120);
}

class CorruptCache : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = make_cache(folder_.path(), 20, 40, 1);
    ImageBuf frame = noisy_frame(20, 40, 1, 4);
    // Band 2 (rows 32..39) is written raw: values jumping across the range.
    for (std::size_t i = 32 * 20; i < 40 * 20; ++i) frame.data[i] = i % 2 == 0 ? -1.0f : 9.0f;
    ASSERT_TRUE(cache_write_frame(cache_, frame, 0.0f, 1.0f, 1.0f));
    path_ = cache_.frame_files[0];
    bytes_ = read_bytes(path_);
    table_ = le64(bytes_, 24);
    ASSERT_NE(le32(bytes_, table_ + 8) & cache_coded_flag, 0u);
    ASSERT_EQ(le32(bytes_, table_ + 24 + 8), 2u * 20 * 8);
  }
  // Writes `bytes` and reads rows first..first+count-1; returns the failure text, or "" on success.
  std::string read_with(const std::vector<std::uint8_t>& bytes, std::uint64_t first = 0,
                        std::uint64_t count = 40) {
    std::filesystem::remove(path_);
    write_bytes(path_, bytes);
    std::vector<float> out(count * 20);
    const auto r = read_rows(path_, 20, 40, 0, first, count, out);
    return r ? std::string() : r.error().message;
  }

  TempDir folder_;
  ProcessingCache cache_;
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t table_ = 0;
};

TEST_F(CorruptCache, EachFaultGivesItsSentence) {
  EXPECT_EQ(read_with(bytes_), "");

  auto b = bytes_;
  b[3] = '1';
  EXPECT_EQ(read_with(b), "processing cache: not a cache file");

  b = bytes_;
  set_le64(b, table_ + 12, le64(b, table_ + 12) + 1);
  EXPECT_EQ(read_with(b), "processing cache: chunks out of place");

  b = bytes_;  // a raw chunk one code short (reading only that band)
  set_le32(b, table_ + 24 + 8, 2 * 20 * 8 - 2);
  EXPECT_EQ(read_with(b, 32, 8), "processing cache: a chunk did not decode");

  b = bytes_;  // the coded chunk of band 0 gets group parameter 31
  b[32 + 2] = 0xFF;
  EXPECT_EQ(read_with(b, 0, 16), "processing cache: a chunk did not decode");

  b = bytes_;  // a coded chunk cut short by its table word
  set_le32(b, table_ + 8, 2u | cache_coded_flag);
  set_le64(b, table_ + 12, 32 + 2);
  EXPECT_EQ(read_with(b, 0, 20), "processing cache: a chunk did not decode");
}

// Neighbouring coded chunks are decoded together; a fault in either is
// still found, and a chunk that does not decode is reported before a later
// entry that is out of place, as a walk through the table in order finds them.
TEST_F(CorruptCache, FaultsInChunksDecodedTogetherKeepTheirOrder) {
  ASSERT_NE(le32(bytes_, table_ + 12 + 8) & cache_coded_flag, 0u);  // band 1 is coded too
  const std::uint64_t band1 = le64(bytes_, table_ + 12);
  std::vector<float> whole(32 * 20);
  ASSERT_TRUE(read_rows(path_, 20, 40, 0, 0, 32, whole));
  for (std::size_t band = 0; band < 2; ++band) {
    std::vector<float> alone(16 * 20);
    ASSERT_TRUE(read_rows(path_, 20, 40, 0, 16 * band, 16, alone));
    for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(whole[band * 320 + i], alone[i]) << band << " " << i;
  }

  auto b = bytes_;  // the second of the two gets group parameter 31
  b[band1 + 2] = 0xFF;
  EXPECT_EQ(read_with(b, 0, 32), "processing cache: a chunk did not decode");
  EXPECT_EQ(read_with(b, 0, 16), "");

  b = bytes_;  // the first does not decode and the second is out of place
  b[32 + 2] = 0xFF;
  set_le64(b, table_ + 12, band1 + 1);
  EXPECT_EQ(read_with(b, 0, 32), "processing cache: a chunk did not decode");

  b = bytes_;  // both decode but the raw band after them is out of place
  set_le64(b, table_ + 24, le64(b, table_ + 24) + 2);
  EXPECT_EQ(read_with(b, 0, 40), "processing cache: chunks out of place");
  EXPECT_EQ(read_with(b, 0, 32), "");
}

TEST_F(CorruptCache, PromisesBeyondTheFileAreEndOfFile) {
  const std::string eof = "processing cache: unexpected end of file";
  auto b = bytes_;
  b.resize(20);
  EXPECT_EQ(read_with(b), eof);

  b = bytes_;
  b.resize(b.size() - 1);  // the table is cut
  EXPECT_EQ(read_with(b), eof);

  b = bytes_;
  set_le64(b, 24, ~std::uint64_t{0} - 5);  // table offset that wraps around
  EXPECT_EQ(read_with(b), eof);

  b = bytes_;  // a chunk that claims 2 GiB: refused before anything is allocated
  set_le32(b, table_ + 8, 0x7FFFFFFFu | cache_coded_flag);
  EXPECT_EQ(read_with(b, 0, 16), eof);

  b = bytes_;
  set_le64(b, table_, ~std::uint64_t{0} - 3);  // chunk offset that wraps around
  EXPECT_EQ(read_with(b, 0, 16), eof);
}

// Thousands of damaged files: every read ends in success or one of the
// reader's own failures, never a crash (the fuzz target runs the same reader
// under sanitizers).
TEST_F(CorruptCache, MutatedFilesNeverEscapeTheReader) {
  Rng rng(99);
  std::filesystem::remove(path_);
  for (int round = 0; round < 3000; ++round) {
    auto b = bytes_;
    const int edits = 1 + static_cast<int>(rng.next_u64() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng.next_u64() % b.size();
      switch (rng.next_u64() % 3) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng.next_u64() % 8)); break;
        case 1: b[at] = static_cast<std::uint8_t>(rng.next_u64()); break;
        default: b.resize(at); break;
      }
      if (b.empty()) break;
    }
    const std::string message = read_with(b, rng.next_u64() % 40, 1 + rng.next_u64() % 40);
    if (!message.empty()) {
      ASSERT_EQ(message.rfind("processing cache: ", 0), 0u) << message;
    }
  }
}

}  // namespace
}  // namespace nightloom::stack
