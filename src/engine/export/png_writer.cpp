#include "engine/export/png_writer.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>  // its CRC-32
#include <zlib.h>       // the colour profile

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

/// Scratch of one row band: the converted samples of a row and the two raw
/// (big-endian) rows, each preceded by `bpp` zero bytes so that the left
/// neighbours of the first pixel read as 0 without a special case.
template <class Sample>
struct FilterScratch {
  std::size_t bpp;
  std::vector<Sample> samples;
  std::vector<std::uint8_t> prev, cur;
  FilterScratch(std::size_t width, std::size_t n, std::size_t bpp_)
      : bpp(bpp_), samples(width * 3), prev(bpp_ + n, 0), cur(bpp_ + n, 0) {}
  [[nodiscard]] std::uint8_t* row() noexcept { return cur.data() + bpp; }
};

/// The four predictors of PNG filtering at byte i (x: this row, up: the row
/// above; both readable from i - bpp).
struct SubPred {
  static int at(const std::uint8_t* x, const std::uint8_t*, std::size_t i, std::size_t bpp) { return x[i - bpp]; }
};
struct UpPred {
  static int at(const std::uint8_t*, const std::uint8_t* up, std::size_t i, std::size_t) { return up[i]; }
};
struct AvgPred {
  static int at(const std::uint8_t* x, const std::uint8_t* up, std::size_t i, std::size_t bpp) {
    return (x[i - bpp] + up[i]) >> 1;
  }
};
struct PaethPred {
  static int at(const std::uint8_t* x, const std::uint8_t* up, std::size_t i, std::size_t bpp) {
    const std::int16_t a = x[i - bpp], b = up[i], c = up[i - bpp];
    const auto p = static_cast<std::int16_t>(a + b - c);
    const auto pa = static_cast<std::int16_t>(p > a ? p - a : a - p);
    const auto pb = static_cast<std::int16_t>(p > b ? p - b : b - p);
    const auto pc = static_cast<std::int16_t>(p > c ? p - c : c - p);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
  }
};

/// Sum of the filtered bytes read as signed, in absolute value. The inner
/// loop has no branch so it vectorises; 65536 bytes of at most 128 fit in
/// 32 bits.
template <class Pred>
std::uint64_t filter_cost(const std::uint8_t* __restrict x, const std::uint8_t* __restrict up, std::size_t n,
                          std::size_t bpp) {
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < n; at += 65536) {
    const std::size_t end = std::min(n, at + 65536);
    std::uint32_t part = 0;
    for (std::size_t i = at; i < end; ++i) {
      const int v = static_cast<std::int8_t>(static_cast<std::uint8_t>(x[i] - Pred::at(x, up, i, bpp)));
      part += static_cast<std::uint32_t>(v < 0 ? -v : v);
    }
    total += part;
  }
  return total;
}

template <class Pred>
void apply_filter(const std::uint8_t* __restrict x, const std::uint8_t* __restrict up, std::size_t n,
                  std::size_t bpp, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - Pred::at(x, up, i, bpp));
}

/// Filters the raw row in s.cur against s.prev (zeros above the first row)
/// into out[0] (the filter type, 1..4) and out[1..n]: the predicting filter
/// whose row has the smallest cost, the first of equals. The costs are
/// measured without storing the candidates; only the chosen row is written.
template <class Sample>
void filter_row(FilterScratch<Sample>& s, std::size_t n, std::uint8_t* out) {
  const std::uint8_t* x = s.cur.data() + s.bpp;
  const std::uint8_t* up = s.prev.data() + s.bpp;
  const std::size_t bpp = s.bpp;
  const std::uint64_t cost[4] = {filter_cost<SubPred>(x, up, n, bpp), filter_cost<UpPred>(x, up, n, bpp),
                                 filter_cost<AvgPred>(x, up, n, bpp), filter_cost<PaethPred>(x, up, n, bpp)};
  int best = 0;
  for (int f = 1; f < 4; ++f) {
    if (cost[f] < cost[best]) best = f;
  }
  out[0] = static_cast<std::uint8_t>(best + 1);
  switch (best) {
    case 0: apply_filter<SubPred>(x, up, n, bpp, out + 1); break;
    case 1: apply_filter<UpPred>(x, up, n, bpp, out + 1); break;
    case 2: apply_filter<AvgPred>(x, up, n, bpp, out + 1); break;
    default: apply_filter<PaethPred>(x, up, n, bpp, out + 1); break;
  }
}

/// The raw (big-endian) bytes of row y into s.cur.
void raw_row(const RgbRows<std::uint8_t>& rows, std::size_t y, FilterScratch<std::uint8_t>& s) {
  rows.fill(y, s.row());
}
void raw_row(const RgbRows<std::uint16_t>& rows, std::size_t y, FilterScratch<std::uint16_t>& s) {
  rows.fill(y, s.samples.data());
  const std::uint16_t* __restrict in = s.samples.data();
  std::uint8_t* __restrict out = s.row();
  const std::size_t n = s.samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
  }
}

/// Filtered rows per compressed band: about four megabytes.
constexpr std::size_t band_filtered_bytes = std::size_t{4} << 20;

template <class Sample, class Sink>
std::expected<void, std::string> encode(const RgbRows<Sample>& img, int bit_depth, std::span<const std::uint8_t> icc,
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

  // One zlib stream in igzip's fastest level: filtered photographs have few
  // long matches, and at level 1 it compresses about three times as fast as
  // zlib's run-length mode for a few per cent more bytes. Blocks that would
  // grow are written stored.
  isal_zstream zs;
  isal_deflate_init(&zs);
  auto level_buf = make_big_buffer<std::uint8_t>(ISAL_DEF_LVL1_DEFAULT);
  zs.level = 1;
  zs.level_buf = level_buf.get();
  zs.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  zs.gzip_flag = IGZIP_ZLIB;
  zs.flush = NO_FLUSH;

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

  // Rows are converted, filtered and compressed band by band; each full
  // output buffer becomes one IDAT chunk. Within a band, row ranges are
  // filtered on the pool, each range converting the row above its first
  // again; a row's filtering depends only on its raw row and the one above,
  // so the bytes are the same however the rows are split.
  const std::size_t band_rows = std::max<std::size_t>(1, band_filtered_bytes / (row_bytes + 1));
  auto band = make_big_buffer<std::uint8_t>(std::min<std::size_t>(band_rows, img.height) * (row_bytes + 1));
  auto packed = make_big_buffer<std::uint8_t>(idat_chunk_bytes);
  zs.next_out = packed.get();
  zs.avail_out = static_cast<std::uint32_t>(idat_chunk_bytes);
  const std::size_t threads = static_cast<std::size_t>(std::max(par::thread_count(), 1));

  for (std::size_t y = 0; y < img.height; y += band_rows) {
    const std::size_t n = std::min<std::size_t>(band_rows, img.height - y);
    const std::size_t range_rows = std::max<std::size_t>((n + threads - 1) / threads, 8);
    par::for_chunks(n, range_rows, [&](std::size_t r0, std::size_t r1) {
      FilterScratch<Sample> scratch(img.width, row_bytes, bpp);
      if (y + r0 > 0) {
        raw_row(img, y + r0 - 1, scratch);
        std::swap(scratch.prev, scratch.cur);
      }
      for (std::size_t r = r0; r < r1; ++r) {
        raw_row(img, y + r, scratch);
        filter_row(scratch, row_bytes, band.get() + r * (row_bytes + 1));
        std::swap(scratch.prev, scratch.cur);
      }
    });
    const bool last = y + n >= img.height;
    zs.next_in = band.get();
    std::size_t left = n * (row_bytes + 1);
    for (;;) {
      // The stream counts input in 32 bits: feed at most 1 GiB at a time.
      const std::size_t take = std::min<std::size_t>(left, std::size_t{1} << 30);
      zs.avail_in = static_cast<std::uint32_t>(take);
      const bool finishing = last && take == left;
      zs.end_of_stream = finishing ? 1 : 0;
      if (isal_deflate(&zs) != COMP_OK) {
        return std::unexpected(std::string("The PNG encoder could not compress the picture."));
      }
      left -= take - zs.avail_in;
      if (zs.avail_out == 0) {
        put_chunk(sink, "IDAT", packed.get(), idat_chunk_bytes);
        zs.next_out = packed.get();
        zs.avail_out = static_cast<std::uint32_t>(idat_chunk_bytes);
        continue;
      }
      if (finishing ? zs.internal_state.state == ZSTATE_END : left == 0) break;
    }
  }
  const std::size_t tail = idat_chunk_bytes - zs.avail_out;
  if (tail > 0) put_chunk(sink, "IDAT", packed.get(), tail);
  put_chunk(sink, "IEND", nullptr, 0);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const Rgb8Image& image) {
  return encode_png_rgb8(rows_of(image));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const RgbRows<std::uint8_t>& rows) {
  std::vector<std::uint8_t> out;
  auto r = encode(rows, 8, {}, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, std::string> write_png_rgb16(PartFile& file, const RgbRows<std::uint16_t>& image,
                                                 std::span<const std::uint8_t> icc) {
  auto r = encode(image, 16, icc, [&](const std::uint8_t* p, std::size_t n) { file.write(p, n); });
  if (!r) return r;
  if (!file.ok()) return std::unexpected(file.error_text());
  return {};
}

}  // namespace nightloom::exporting
