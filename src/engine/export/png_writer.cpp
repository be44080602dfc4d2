#include "engine/export/png_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/export/big_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::exporting {

namespace {

constexpr std::size_t idat_chunk_bytes = std::size_t{1} << 20;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

/// Writes one chunk (length, type, data, CRC of type and data) to `sink`.
template <class Sink>
void put_chunk(Sink& sink, const char* type, const std::uint8_t* data, std::size_t size) {
  std::uint8_t head[8];
  put_be32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);
  std::uint8_t tail[4];
  put_be32(tail, crc);
  sink(head, 8);
  if (size > 0) sink(data, size);
  sink(tail, 4);
}

/// Scratch of one row band: the two raw rows and the four candidate rows.
struct FilterScratch {
  std::vector<std::uint8_t> prev, cur, cand[4];
  explicit FilterScratch(std::size_t n) : prev(n, 0), cur(n) {
    for (auto& c : cand) c.resize(n);
  }
};

/// Sum of the bytes read as signed, in absolute value.
std::uint64_t signed_abs_sum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t total = 0;
  std::uint32_t part = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = static_cast<std::int8_t>(p[i]);
    part += static_cast<std::uint32_t>(v < 0 ? -v : v);
    if ((i & 0xFFFF) == 0xFFFF) {  // flush before the 32-bit part sum could overflow
      total += part;
      part = 0;
    }
  }
  return total + part;
}

/// Filters one raw row against the previous one (zeros for the first) into
/// out[0] (the filter type, 1..4) and out[1..]. Each candidate is computed
/// in its own straight loop (the first `bpp` bytes, which have no left
/// neighbour, apart) so the compiler can vectorise them.
void filter_row(FilterScratch& s, std::size_t n, std::size_t bpp, std::uint8_t* out) {
  const std::uint8_t* __restrict x = s.cur.data();
  const std::uint8_t* __restrict up = s.prev.data();
  std::uint8_t* __restrict sub = s.cand[0].data();
  std::uint8_t* __restrict upf = s.cand[1].data();
  std::uint8_t* __restrict avg = s.cand[2].data();
  std::uint8_t* __restrict pae = s.cand[3].data();
  const std::size_t head = std::min(bpp, n);
  for (std::size_t i = 0; i < head; ++i) {
    sub[i] = x[i];
    upf[i] = static_cast<std::uint8_t>(x[i] - up[i]);
    avg[i] = static_cast<std::uint8_t>(x[i] - (up[i] >> 1));
    pae[i] = static_cast<std::uint8_t>(x[i] - up[i]);  // Paeth with a = c = 0 predicts b
  }
  for (std::size_t i = head; i < n; ++i) {
    sub[i] = static_cast<std::uint8_t>(x[i] - x[i - bpp]);
    upf[i] = static_cast<std::uint8_t>(x[i] - up[i]);
    avg[i] = static_cast<std::uint8_t>(x[i] - ((x[i - bpp] + up[i]) >> 1));
  }
  for (std::size_t i = head; i < n; ++i) {
    const int a = x[i - bpp], b = up[i], c = up[i - bpp];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    pae[i] = static_cast<std::uint8_t>(x[i] - pred);
  }
  int best = 0;
  std::uint64_t best_sum = signed_abs_sum(sub, n);
  for (int f = 1; f < 4; ++f) {
    const std::uint64_t sum = signed_abs_sum(s.cand[f].data(), n);
    if (sum < best_sum) best = f, best_sum = sum;
  }
  out[0] = static_cast<std::uint8_t>(best + 1);
  std::memcpy(out + 1, s.cand[best].data(), n);
}

/// The raw (big-endian) bytes of row y.
void raw_row(const Rgb8Image& img, std::size_t y, std::uint8_t* out) {
  const std::size_t n = std::size_t{img.width} * 3;
  std::memcpy(out, img.samples.get() + y * n, n);
}
void raw_row(const Rgb16Image& img, std::size_t y, std::uint8_t* out) {
  const std::size_t n = std::size_t{img.width} * 3;
  const std::uint16_t* s = img.samples.get() + y * n;
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(s[i]);
  }
}

template <class Image, class Sink>
std::expected<void, std::string> encode(const Image& img, int bit_depth, std::span<const std::uint8_t> icc,
                                        Sink&& sink) {
  if (img.width == 0 || img.height == 0) {
    return std::unexpected(std::string("The PNG encoder needs a width and a height of at least 1."));
  }
  constexpr std::uint32_t png_max = std::numeric_limits<std::int32_t>::max();
  const std::size_t bpp = bit_depth == 16 ? 6 : 3;
  std::size_t row_bytes = 0, filtered_bytes = 0;
  if (img.width > png_max || img.height > png_max || __builtin_mul_overflow(std::size_t{img.width}, bpp, &row_bytes) ||
      __builtin_mul_overflow(row_bytes + 1, std::size_t{img.height}, &filtered_bytes)) {
    return std::unexpected(std::string("The picture is too large for a PNG file."));
  }

  // Filtering: rows are independent (each reads its own raw row and the one
  // above), so bands run on the pool with their own two raw rows.
  auto filtered = make_big_buffer<std::uint8_t>(filtered_bytes);
  par::for_rows(img.height, row_bytes, [&](std::size_t y0, std::size_t y1) {
    FilterScratch scratch(row_bytes);
    if (y0 > 0) raw_row(img, y0 - 1, scratch.prev.data());
    for (std::size_t y = y0; y < y1; ++y) {
      raw_row(img, y, scratch.cur.data());
      filter_row(scratch, row_bytes, bpp, filtered.get() + y * (row_bytes + 1));
      std::swap(scratch.prev, scratch.cur);
    }
  });

  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  if (compressor == nullptr) return std::unexpected(std::string("The PNG encoder could not start."));
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, filtered_bytes);
  auto packed = make_big_buffer<std::uint8_t>(bound);
  const std::size_t packed_bytes =
      libdeflate_zlib_compress(compressor, filtered.get(), filtered_bytes, packed.get(), bound);
  libdeflate_free_compressor(compressor);
  filtered.reset();
  if (packed_bytes == 0) return std::unexpected(std::string("The PNG encoder could not compress the picture."));

  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  sink(signature, 8);
  std::uint8_t ihdr[13];
  put_be32(ihdr, img.width);
  put_be32(ihdr + 4, img.height);
  ihdr[8] = static_cast<std::uint8_t>(bit_depth);
  ihdr[9] = 2;   // RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlacing
  put_chunk(sink, "IHDR", ihdr, sizeof ihdr);
  if (!icc.empty()) {
    uLongf z_len = compressBound(static_cast<uLong>(icc.size()));
    std::vector<std::uint8_t> iccp(3 + z_len);
    iccp[0] = '_';
    iccp[1] = 0;  // end of the profile name
    iccp[2] = 0;  // compression method: zlib
    if (compress2(iccp.data() + 3, &z_len, icc.data(), static_cast<uLong>(icc.size()), 6) != Z_OK) {
      return std::unexpected(std::string("The PNG encoder could not compress the colour profile."));
    }
    iccp.resize(3 + z_len);
    put_chunk(sink, "iCCP", iccp.data(), iccp.size());
  }
  for (std::size_t at = 0; at < packed_bytes; at += idat_chunk_bytes) {
    put_chunk(sink, "IDAT", packed.get() + at, std::min(idat_chunk_bytes, packed_bytes - at));
  }
  put_chunk(sink, "IEND", nullptr, 0);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const Rgb8Image& image) {
  std::vector<std::uint8_t> out;
  auto r = encode(image, 8, {}, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, std::string> write_png_rgb16(PartFile& file, const Rgb16Image& image,
                                                 std::span<const std::uint8_t> icc) {
  auto r = encode(image, 16, icc, [&](const std::uint8_t* p, std::size_t n) { file.write(p, n); });
  if (!r) return r;
  if (!file.ok()) return std::unexpected(file.error_text());
  return {};
}

}  // namespace nightloom::exporting
