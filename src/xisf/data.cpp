/*
 * Produces the raw bytes of an image's data block and turns them into floats. read_data_block
 * fetches the bytes from the file or from header text, decompresses them and undoes byte
 * shuffling, in that order, since shuffling was applied before compression. convert_samples then
 * rescales little-endian samples, and deinterleave regroups pixels into planes when they are
 * stored interleaved. The loops over samples and items are split on the pool, and each task writes
 * only its own output positions, so no locking is needed.
 */
#include "xisf/data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "util/parallel.hpp"
#include "xisf/codecs.hpp"
#include "xisf/file.hpp"
#include "xisf/text.hpp"

namespace nightloom::xisf {

namespace {

// Attachments are read through pieces of this size.
constexpr std::size_t attachment_chunk = 1024 * 1024;

// Samples converted per task.
constexpr std::size_t convert_chunk = 1 << 16;

// Copies through memcpy because p need not be aligned for T. T has to be an integer type, as
// byteswap accepts no others.
template <class T>
T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// The stored sample at p, widened to a double.
template <class T>
double sample_at(const std::uint8_t* p) noexcept {
  // Floating types are loaded as integers of the same width, so the byte order is settled before
  // the bits are read as a number.
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<double>(std::bit_cast<float>(load_le<std::uint32_t>(p)));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(load_le<std::uint64_t>(p));
  } else {
    // Exact for integers up to 32 bits; 64-bit values above 2^53 may be rounded.
    return static_cast<double>(load_le<T>(p));
  }
}

constexpr double kFloatMax = std::numeric_limits<float>::max();

// One loop per stored type, so each is a straight run the compiler can vectorise.
template <class T>
void convert_as(const std::uint8_t* base, double low, double range, std::span<float> out) {
  par::for_chunks(out.size(), convert_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // A 16-bit sample of 32768 with low 0 and range 65535 gives about 0.500008. A NaN fails the
      // comparison below and is stored as 0. Results outside 0 to 1 are kept, not clamped.
      const double v = (sample_at<T>(base + i * sizeof(T)) - low) / range;
      // Finite in 64 bits may still be beyond the 32-bit range: such a
      // value counts as not finite too (and is never narrowed).
      out[i] = std::fabs(v) <= kFloatMax ? static_cast<float>(v) : 0.0f;
    }
  });
}

std::expected<std::vector<std::uint8_t>, XisfError> read_raw(const std::filesystem::path& path,
                                                             const XisfDataLocation& location) {
  if (const auto* text = std::get_if<XisfTextBlock>(&location)) {
    auto bytes = decode_base64(strip_spaces(text->text));
    if (!bytes)
      return std::unexpected(
          XisfError::malformed(fmt::format("base64 data is malformed ({})", bytes.error())));
    return std::move(*bytes);
  }
  const auto& at = std::get<XisfAttachment>(location);
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::unexpected(XisfError::from_open(file.error()));
  // Saturates instead of adding when the sum would wrap; a wrapped end could be small and pass the
  // size check that follows.
  const std::uint64_t end = at.size > std::numeric_limits<std::uint64_t>::max() - at.position
                                ? std::numeric_limits<std::uint64_t>::max()
                                : at.position + at.size;
  if (end > file->size()) return std::unexpected(XisfError::truncated());
  std::vector<std::uint8_t> bytes;
  if (auto r = file->read_at(at.position, at.size, bytes, attachment_chunk); !r) {
    return std::unexpected(XisfError::from_io(r.error()));
  }
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> unshuffle_bytes(std::span<const std::uint8_t> bytes,
                                          std::uint64_t item_size) {
  // Starts as a full copy so that bytes after the last whole item are already in place.
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  if (item_size == 0) return out;
  // The limit of one more than the length keeps the value within size_t and makes k zero for an
  // oversized item, which leaves the plain copy as the result.
  const std::size_t s =
      static_cast<std::size_t>(std::min<std::uint64_t>(item_size, bytes.size() + 1));
  // Seven bytes with item size 2 give k = 3: input a0 a1 a2 b0 b1 b2 x becomes a0 b0 a1 b1 a2 b2
  // x.
  const std::size_t k = bytes.size() / s;
  // Items in chunks on the pool: each task writes its own run of items.
  const std::uint8_t* in = bytes.data();
  std::uint8_t* dst = out.data();
  // The chunk counts items, so it is divided by the item size to keep tasks near 65536 bytes; the
  // minimum of 1 covers items larger than that.
  par::for_chunks(k, std::max<std::size_t>(1, convert_chunk / s),
                  [&](std::size_t b, std::size_t e) {
                    for (std::size_t j = 0; j < s; ++j) {
                      const std::uint8_t* src = in + j * k;
                      for (std::size_t i = b; i < e; ++i) dst[i * s + j] = src[i];
                    }
                  });
  return out;
}

std::vector<float> convert_samples(std::span<const std::uint8_t> bytes, XisfSampleFormat format,
                                   double low, double high) {
  const std::size_t width = static_cast<std::size_t>(sample_size(format));
  // Integer division drops an incomplete sample at the end.
  const std::size_t n = bytes.size() / width;
  double range = high - low;
  // Avoids dividing by zero when the bounds coincide; samples are then only shifted by low.
  if (std::fabs(high - low) <= std::numeric_limits<double>::epsilon()) range = 1.0;
  std::vector<float> out(n);
  const std::uint8_t* base = bytes.data();
  switch (format.value) {
    case XisfSampleFormat::UInt8:
      convert_as<std::uint8_t>(base, low, range, out);
      break;
    case XisfSampleFormat::UInt16:
      convert_as<std::uint16_t>(base, low, range, out);
      break;
    case XisfSampleFormat::UInt32:
      convert_as<std::uint32_t>(base, low, range, out);
      break;
    case XisfSampleFormat::UInt64:
      convert_as<std::uint64_t>(base, low, range, out);
      break;
    case XisfSampleFormat::Float32:
      convert_as<float>(base, low, range, out);
      break;
    case XisfSampleFormat::Float64:
      convert_as<double>(base, low, range, out);
      break;
  }
  return out;
}

std::vector<float> deinterleave(std::span<const float> samples, std::size_t n, std::size_t c) {
  std::vector<float> out(n * c);
  if (c == 0) return out;
  par::for_chunks(n, convert_chunk, [&](std::size_t b, std::size_t e) {
    // With n = 2 and c = 3, r0 g0 b0 r1 g1 b1 becomes r0 r1 g0 g1 b0 b1. The caller must supply at
    // least n * c samples, since the size is not checked here.
    for (std::size_t p = 0; p < c; ++p) {
      float* plane = out.data() + p * n;
      for (std::size_t i = b; i < e; ++i) plane[i] = samples[i * c + p];
    }
  });
  return out;
}

std::expected<std::vector<std::uint8_t>, XisfError> read_data_block(
    const std::filesystem::path& path, const XisfDataLocation& location,
    const std::optional<XisfCompression>& compression, std::uint64_t expected_bytes) {
  // Compared with the image's need before any reading, so the header cannot ask the decoder for
  // more than the image can use.
  const std::uint64_t declared = compression ? compression->uncompressed_size : expected_bytes;
  if (declared > expected_bytes) {
    return std::unexpected(XisfError::malformed(fmt::format(
        "a data block declares {} bytes for an image needing {}", declared, expected_bytes)));
  }
  auto raw = read_raw(path, location);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<std::uint8_t> block;
  if (!compression) {
    block = std::move(*raw);
  } else {
    auto decoded = decompress_block(compression->codec, *raw, declared);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Frees the compressed bytes before unshuffling allocates a second full-size buffer.
    raw->clear();
    raw->shrink_to_fit();
    if (decoded->size() < declared) return std::unexpected(XisfError::truncated());
    decoded->resize(static_cast<std::size_t>(declared));
    if (compression->shuffled && compression->item_size >= 2 &&
        declared >= compression->item_size) {
      block = unshuffle_bytes(*decoded, compression->item_size);
    } else {
      block = std::move(*decoded);
    }
  }
  // Still needed after the checks above: a compressed block may declare less than the image needs,
  // and an uncompressed one has not been measured yet. A longer uncompressed block is returned
  // uncut.
  if (block.size() < expected_bytes) return std::unexpected(XisfError::truncated());
  return block;
}

}  // namespace nightloom::xisf
