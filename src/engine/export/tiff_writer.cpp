/*
 * Lays out the complete TIFF head in memory, then passes it and the pixels to the PartFile in file
 * order. Entry objects carry values already serialised by put16 and put32, so one pass over them
 * adds up lengths and assigns offsets, and a second emits the bytes. Both passes must agree on
 * entry order, the four-byte inline limit and the padding, or the stored offsets point at the
 * wrong bytes. Pixels then come either from rows converted strip by strip or from a ready sample
 * array. Write failures end the pixel loops through file.ok() and are reported once, after them.
 */
#include "engine/export/tiff_writer.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/export/big_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::exporting {

namespace {

enum Type : std::uint16_t { kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

// One directory entry before layout. `count` is the number of elements of `type`, not bytes: three
// shorts have count 3 and six value bytes.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;  ///< little-endian bytes of the value
};

std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case kShort: return 2;
    case kLong: return 4;
    case kRational: return 8;
    default: return 1;
  }
}

// Emits the low byte first by shifting, so the result does not depend on the host's byte order;
// bits above 16 are dropped.
void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Keeps only the low 32 bits of `v`; for offsets, the size check in write_tiff_rgb makes sure
// nothing is lost.
void put32(std::vector<std::uint8_t>& b, std::uint64_t v) {
  put16(b, static_cast<std::uint32_t>(v & 0xFFFFu));
  put16(b, static_cast<std::uint32_t>((v >> 16) & 0xFFFFu));
}

Entry shorts(std::uint16_t tag, std::initializer_list<std::uint32_t> vs) {
  Entry e{tag, kShort, static_cast<std::uint32_t>(vs.size()), {}};
  for (auto v : vs) put16(e.value, v);
  return e;
}
Entry one_long(std::uint16_t tag, std::uint64_t v) {
  Entry e{tag, kLong, 1, {}};
  put32(e.value, v);
  return e;
}
Entry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
  Entry e{tag, kRational, 1, {}};
  put32(e.value, num);
  put32(e.value, den);
  return e;
}

// A multiple of both sample sizes (2 and 4), so a piece never splits a sample when bytes are
// swapped.
constexpr std::size_t stream_bytes = 1 << 16;

}  // namespace

// Rows converted on demand count as 16-bit, since `f32` is empty for them. The product is formed
// in 64 bits.
std::uint64_t tiff_pixel_bytes(const TiffPixels& p) noexcept {
  const std::uint64_t sample = p.f32.empty() ? 2 : 4;
  return std::uint64_t{p.width} * p.height * 3 * sample;
}

std::expected<void, std::string> write_tiff_rgb(PartFile& file, const TiffPixels& p,
                                                std::span<const std::uint8_t> icc) {
  // Also keeps row_bytes above zero, which the strip division below relies on.
  if (p.width == 0 || p.height == 0) {
    return std::unexpected(std::string("The TIFF encoder needs a width and a height of at least 1."));
  }
  const bool is_float = !p.f32.empty();
  const std::uint32_t sample_bytes = is_float ? 4 : 2;
  const std::uint64_t row_bytes = std::uint64_t{p.width} * 3 * sample_bytes;
  const std::uint64_t pixel_bytes = row_bytes * p.height;
  const std::size_t samples = std::size_t{p.width} * p.height * 3;
  // Float samples take precedence: when `f32` is filled, `u16_rows` is ignored.
  const bool streamed = p.u16_rows != nullptr && !is_float;
  if (streamed ? (p.u16_rows->width != p.width || p.u16_rows->height != p.height)
               : (is_float ? p.f32.size() : p.u16.size()) != samples) {
    return std::unexpected(std::string("The TIFF encoder was given the wrong number of samples."));
  }
  // For 6000 x 4000 16-bit pixels a row is 36000 bytes, giving 27 + 1 = 28 rows per strip and 143
  // strips, the last with 24 rows. The + 1 keeps at least one row when a row exceeds a megabyte.
  const std::uint64_t rows_per_strip = 1000000 / row_bytes + 1;
  const std::uint64_t strips = (p.height + rows_per_strip - 1) / rows_per_strip;

  // The directory's entries; the strip offsets are filled in once the
  // layout is known.
  std::vector<Entry> entries;
  entries.push_back(one_long(256, p.width));
  entries.push_back(one_long(257, p.height));
  entries.push_back(shorts(258, {sample_bytes * 8, sample_bytes * 8, sample_bytes * 8}));
  entries.push_back(shorts(259, {1}));
  entries.push_back(shorts(262, {2}));
  // Must stay the sixth entry, because offsets_index finds it by position. Its count is set now so
  // that the layout can reserve its space while the value is still empty.
  entries.push_back(Entry{273, kLong, static_cast<std::uint32_t>(strips), {}});
  entries.push_back(shorts(277, {3}));
  entries.push_back(one_long(278, rows_per_strip));
  Entry counts{279, kLong, static_cast<std::uint32_t>(strips), {}};
  for (std::uint64_t s = 0; s < strips; ++s) {
    const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, p.height - s * rows_per_strip);
    put32(counts.value, rows * row_bytes);
  }
  entries.push_back(std::move(counts));
  entries.push_back(rational(282, 1, 1));
  entries.push_back(rational(283, 1, 1));
  entries.push_back(shorts(296, {1}));
  entries.push_back(shorts(317, {1}));
  const std::uint32_t format = is_float ? 3 : 1;
  entries.push_back(shorts(339, {format, format, format}));
  // The highest tag number, so appending it last keeps the directory ascending.
  if (!icc.empty()) entries.push_back(Entry{34675, kUndefined, static_cast<std::uint32_t>(icc.size()),
                                            std::vector<std::uint8_t>(icc.begin(), icc.end())});

  // Layout: header, directory, out-of-line values, strips.
  const std::uint64_t ifd_at = 8;
  // Entry count (2 bytes), 12 bytes per entry, then the next-directory offset (4 bytes): 14
  // entries without a profile take 174 bytes, so values start at 182.
  const std::uint64_t ifd_bytes = 2 + 12 * entries.size() + 4;
  std::uint64_t values_at = ifd_at + ifd_bytes;
  std::uint64_t cursor = values_at;
  std::vector<std::uint64_t> value_offset(entries.size(), 0);
  const std::size_t offsets_index = 5;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Computed from count and type rather than value.size(), which is still 0 for the strip
    // offsets.
    const std::uint64_t len = std::uint64_t{entries[i].count} * type_size(entries[i].type);
    if (len > 4) {
      value_offset[i] = cursor;
      cursor += len + (len & 1);
    }
  }
  const std::uint64_t data_at = cursor;
  // Checked before the first write, and before the strip offsets are narrowed to 32 bits.
  if (data_at + pixel_bytes > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("The picture is too large for a TIFF file."));
  }
  Entry& offsets = entries[offsets_index];
  for (std::uint64_t s = 0; s < strips; ++s) put32(offsets.value, data_at + s * rows_per_strip * row_bytes);

  std::vector<std::uint8_t> head;
  head.reserve(static_cast<std::size_t>(data_at));
  head.push_back('I');
  head.push_back('I');
  put16(head, 42);
  put32(head, ifd_at);
  put16(head, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    put16(head, e.tag);
    put16(head, e.type);
    put32(head, e.count);
    // Short values sit in the entry itself, zero-padded at the end; a picture of one strip stores
    // its strip offset this way.
    if (e.value.size() <= 4) {
      std::uint8_t inline_value[4] = {};
      std::memcpy(inline_value, e.value.data(), e.value.size());
      head.insert(head.end(), inline_value, inline_value + 4);
    } else {
      put32(head, value_offset[i]);
    }
  }
  put32(head, 0);  // no further directory
  // Same order and even padding as the layout loop, so the head ends exactly at data_at.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].value.size() <= 4) continue;
    head.insert(head.end(), entries[i].value.begin(), entries[i].value.end());
    if (entries[i].value.size() & 1) head.push_back(0);
  }
  file.write(head.data(), head.size());

  if (streamed) {
    // Strip by strip: the rows are converted into one reused strip buffer
    // (about a megabyte) and written as they are ready.
    const RgbRows<std::uint16_t>& rows = *p.u16_rows;
    const std::size_t row_samples = std::size_t{p.width} * 3;
    auto strip = make_big_buffer<std::uint16_t>(static_cast<std::size_t>(rows_per_strip) * row_samples);
    for (std::uint64_t y = 0; y < p.height && file.ok(); y += rows_per_strip) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rows_per_strip, p.height - y));
      // Each band fills its own rows of the strip buffer, so the bands share no output.
      par::for_rows(n, row_samples, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
          std::uint16_t* out = strip.get() + r * row_samples;
          rows.fill(static_cast<std::size_t>(y) + r, out);
          if constexpr (std::endian::native != std::endian::little) {
            for (std::size_t i = 0; i < row_samples; ++i) out[i] = __builtin_bswap16(out[i]);
          }
        }
      });
      // Writes only the n rows just filled; the last strip may leave older rows behind them in the
      // buffer.
      file.write(strip.get(), n * row_samples * 2);
    }
    if (!file.ok()) return std::unexpected(file.error_text());
    return {};
  }

  // Pixel data: native little-endian samples go out as they are; other hosts
  // swap through a bounce buffer.
  const auto* bytes = is_float ? reinterpret_cast<const std::uint8_t*>(p.f32.data())
                               : reinterpret_cast<const std::uint8_t*>(p.u16.data());
  if constexpr (std::endian::native == std::endian::little) {
    for (std::uint64_t at = 0; at < pixel_bytes && file.ok(); at += stream_bytes) {
      file.write(bytes + at, static_cast<std::size_t>(std::min<std::uint64_t>(stream_bytes, pixel_bytes - at)));
    }
  } else {
    std::vector<std::uint8_t> swapped(stream_bytes);
    for (std::uint64_t at = 0; at < pixel_bytes && file.ok(); at += stream_bytes) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(stream_bytes, pixel_bytes - at));
      for (std::size_t i = 0; i < n; i += sample_bytes) {
        // Reverses the bytes within each sample: for a float, output bytes 0 to 3 take input bytes
        // 3 to 0.
        for (std::uint32_t k = 0; k < sample_bytes; ++k) swapped[i + k] = bytes[at + i + sample_bytes - 1 - k];
      }
      file.write(swapped.data(), n);
    }
  }
  if (!file.ok()) return std::unexpected(file.error_text());
  return {};
}

}  // namespace nightloom::exporting
