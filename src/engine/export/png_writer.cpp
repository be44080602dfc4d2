#include "engine/export/png_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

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

inline int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

inline unsigned signed_abs(std::uint8_t v) {
  const int s = static_cast<std::int8_t>(v);
  return static_cast<unsigned>(s < 0 ? -s : s);
}

/// Filters one raw row against the previous one (zeros for the first) into
/// out[0] (the filter type) and out[1..].
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                std::uint8_t* out) {
  std::uint64_t sum[4] = {0, 0, 0, 0};  // Sub, Up, Average, Paeth
  for (std::size_t i = 0; i < n; ++i) {
    const int x = cur[i];
    const int a = i >= bpp ? cur[i - bpp] : 0;
    const int b = prev[i];
    const int c = i >= bpp ? prev[i - bpp] : 0;
    sum[0] += signed_abs(static_cast<std::uint8_t>(x - a));
    sum[1] += signed_abs(static_cast<std::uint8_t>(x - b));
    sum[2] += signed_abs(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
    sum[3] += signed_abs(static_cast<std::uint8_t>(x - paeth(a, b, c)));
  }
  int best = 0;
  for (int f = 1; f < 4; ++f) {
    if (sum[f] < sum[best]) best = f;
  }
  out[0] = static_cast<std::uint8_t>(best + 1);
  std::uint8_t* o = out + 1;
  for (std::size_t i = 0; i < n; ++i) {
    const int x = cur[i];
    const int a = i >= bpp ? cur[i - bpp] : 0;
    const int b = prev[i];
    const int c = i >= bpp ? prev[i - bpp] : 0;
    int pred = 0;
    switch (best) {
      case 0: pred = a; break;
      case 1: pred = b; break;
      case 2: pred = (a + b) >> 1; break;
      default: pred = paeth(a, b, c); break;
    }
    o[i] = static_cast<std::uint8_t>(x - pred);
  }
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
    std::vector<std::uint8_t> prev(row_bytes, 0), cur(row_bytes);
    if (y0 > 0) raw_row(img, y0 - 1, prev.data());
    for (std::size_t y = y0; y < y1; ++y) {
      raw_row(img, y, cur.data());
      filter_row(cur.data(), prev.data(), row_bytes, bpp, filtered.get() + y * (row_bytes + 1));
      std::swap(prev, cur);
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
