/*
 * Reads a Sun Raster file into an image of one or three float planes with values from 0 to 1. The
 * reader checks the magic number, weighs the declared size against the memory budget and reads no
 * more bytes than needed; the decoder then validates the header, picks out the colour map, unpacks
 * run-length data if the type asks for it, and converts the rows. Decoder errors are plain
 * sentences, to which the reader adds the file name.
 */
#include "raster/sun_raster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "imagebuf/regular_file.hpp"
#include "lib/memory_budget.hpp"
#include "util/parallel.hpp"

namespace nightloom::sunraster {

namespace {

// In packed data this byte opens a run; a pixel byte of the same value is written as this byte
// followed by zero.
constexpr std::uint8_t rle_escape = 0x80;
// A run of three input bytes yields at most 256 output bytes.
constexpr std::uint64_t rle_max_ratio = 86;

// The file stores numbers with the highest byte first, whatever the machine: 00 00 01 02 gives
// 258. The caller must make sure four bytes are there.
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Holds views into the file's bytes, so that buffer must outlive the map. The three parts have
// equal length, and a default map has no entries and counts as grey.
struct ColourMap {
  std::span<const std::uint8_t> red, green, blue;
  [[nodiscard]] std::size_t size() const noexcept { return red.size(); }
  [[nodiscard]] bool is_grey() const noexcept {
    return std::ranges::equal(red, green) && std::ranges::equal(green, blue);
  }
};

// Relies on decode's checks: a depth of 1, 8, 24 or 32, and at least `row_bytes` x `h` bytes in
// `pixels`. One-bit pictures, and 8-bit ones with no map or a grey one, become a single plane
// built from the red entries; the rest get three planes.
ImageBuf convert(std::span<const std::uint8_t> pixels, std::size_t w, std::size_t h,
                 std::size_t row_bytes, std::uint32_t depth, std::uint32_t type,
                 const ColourMap& map) {
  if (depth == 1) return ImageBuf(expand_1bit(pixels, w, h, row_bytes, map.red), w, h, 1);
  if (depth == 8 && (map.size() == 0 || map.is_grey())) {
    return ImageBuf(expand_8bit(pixels, w, h, row_bytes, map.red), w, h, 1);
  }
  ImageBuf out(w, h, 3);
  // The planes follow one another in the buffer: for 100 x 50 pixels, green starts at 5000 and
  // blue at 10000.
  float* r = out.data.data();
  float* g = r + w * h;
  float* b = g + w * h;
  if (depth == 8) {
    const std::size_t n = map.size();
    // Each band of rows writes its own part of the planes, so the threads need no lock.
    par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = pixels.data() + row_bytes * y;
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t v = row[x];
          const std::size_t i = y * w + x;
          // An index past the end of the map writes nothing and leaves the pixel as the new image
          // had it.
          if (v < n) {
            r[i] = static_cast<float>(map.red[v]) / 255.0f;
            g[i] = static_cast<float>(map.green[v]) / 255.0f;
            b[i] = static_cast<float>(map.blue[v]) / 255.0f;
          }
        }
      }
    });
    return out;
  }
  const std::size_t bpp = depth / 8;
  const bool rgb_order = type == 3;
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = pixels.data() + row_bytes * y;
      for (std::size_t x = 0; x < w; ++x) {
        // A 32-bit pixel starts with a padding byte, which the offset of 1 skips; for 24 bits the
        // offset is 0.
        const std::uint8_t* p = row + bpp * x + (bpp - 3);
        const std::size_t i = y * w + x;
        // Type 3 stores red first, the other types blue first.
        r[i] = static_cast<float>(rgb_order ? p[0] : p[2]) / 255.0f;
        g[i] = static_cast<float>(p[1]) / 255.0f;
        b[i] = static_cast<float>(rgb_order ? p[2] : p[0]) / 255.0f;
      }
    }
  });
  return out;
}

std::expected<ImageBuf, std::string> decode(std::span<const std::uint8_t> file) {
  // The fixed header takes 32 bytes, and every field read below depends on this test.
  if (file.size() < 32) return std::unexpected(std::string("not a Sun Raster image"));
  const std::uint32_t width = be32(&file[4]);
  const std::uint32_t height = be32(&file[8]);
  const std::uint32_t depth = be32(&file[12]);
  const std::uint32_t type = be32(&file[20]);
  const std::uint32_t map_type = be32(&file[24]);
  const std::uint32_t map_length = be32(&file[28]);
  if (width == 0 || height == 0 || width > max_side || height > max_side) {
    return std::unexpected(
        fmt::format("a Sun Raster image of {}x{} pixels cannot be read", width, height));
  }
  if (depth != 1 && depth != 8 && depth != 24 && depth != 32) {
    return std::unexpected(
        fmt::format("a Sun Raster image of {} bits per pixel cannot be read", depth));
  }
  if (type > 3) return std::unexpected(fmt::format("Sun Raster type {} cannot be read", type));
  // Has to come before the map is cut out, since subspan does not check its range.
  if (file.size() - 32 < map_length)
    return std::unexpected(std::string("the colour map ends early"));

  const std::span<const std::uint8_t> map_bytes = file.subspan(32, map_length);
  ColourMap map;
  if (map_type == 1) {
    // The map holds all reds, then all greens, then all blues: 768 bytes give 256 of each. Bytes
    // left over by the division are ignored.
    const std::size_t n = map_length / 3;
    map = {map_bytes.subspan(0, n), map_bytes.subspan(n, n), map_bytes.subspan(2 * n, n)};
  }
  std::uint64_t row_bytes = (std::uint64_t{width} * depth + 7) / 8;
  // Rows are padded to an even number of bytes: 3 pixels of 24 bits fill 9 bytes and are stored as
  // 10.
  row_bytes += row_bytes & 1;
  const std::uint64_t pixel_bytes = row_bytes * height;
  const std::span<const std::uint8_t> rest = file.subspan(32 + std::size_t{map_length});

  // Owns the unpacked rows that `pixels` then views, so it must live until convert returns.
  std::vector<std::uint8_t> expanded;
  std::span<const std::uint8_t> pixels;
  if (type == 2) {
    auto unpacked = unpack_rle(rest, pixel_bytes);
    if (!unpacked) return std::unexpected(std::move(unpacked.error()));
    expanded = std::move(*unpacked);
    pixels = expanded;
  } else {
    if (rest.size() < pixel_bytes) return std::unexpected(std::string("the pixel data ends early"));
    pixels = rest.subspan(0, static_cast<std::size_t>(pixel_bytes));
  }
  return convert(pixels, width, height, static_cast<std::size_t>(row_bytes), depth, type, map);
}

}  // namespace

// Copies plain bytes and expands escapes until `wanted` bytes are out; input beyond that is
// ignored. The bytes 80 00 give one 0x80, and 80 04 07 give five bytes of 7, because the count is
// stored less one. Input that ends too soon is an error, never a short result.
std::expected<std::vector<std::uint8_t>, std::string> unpack_rle(std::span<const std::uint8_t> data,
                                                                 std::uint64_t wanted) {
  const std::uint64_t bound = static_cast<std::uint64_t>(data.size()) * rle_max_ratio;
  std::vector<std::uint8_t> out;
  // Reserves no more than the input could expand to, so a small file that declares a huge picture
  // does not claim its memory up front.
  out.reserve(static_cast<std::size_t>(std::min(wanted, bound)));
  std::size_t i = 0;
  while (i < data.size() && out.size() < wanted) {
    const std::uint8_t b = data[i++];
    if (b != rle_escape) {
      out.push_back(b);
      continue;
    }
    // An escape cut off by the end of the data leaves the output short, which the size test after
    // the loop reports.
    if (i >= data.size()) break;
    const std::uint8_t count = data[i++];
    if (count == 0) {
      out.push_back(rle_escape);
      continue;
    }
    if (i >= data.size()) break;
    const std::uint8_t v = data[i++];
    // The last run may reach past the wanted size and is cut to fit.
    const std::uint64_t run =
        std::min<std::uint64_t>(std::uint64_t{count} + 1, wanted - out.size());
    out.insert(out.end(), static_cast<std::size_t>(run), v);
    continue;
  }
  if (out.size() < wanted) return std::unexpected(std::string("the run-length data ends early"));
  return out;
}

std::vector<float> expand_1bit(std::span<const std::uint8_t> rows, std::size_t width,
                               std::size_t height, std::size_t row_bytes,
                               std::span<const std::uint8_t> red) {
  std::vector<float> out(width * height);
  const bool mapped = red.size() >= 2;
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = rows.data() + row_bytes * y;
      for (std::size_t x = 0; x < width; ++x) {
        // The leftmost pixel is the highest bit: pixel 9 is bit 6 of the second byte. Without a
        // map of at least two entries, a set bit is black (0) and a clear one white (1).
        const unsigned bit = (row[x / 8] >> (7 - x % 8)) & 1u;
        out[y * width + x] =
            mapped ? static_cast<float>(red[bit]) / 255.0f : static_cast<float>(1u - bit);
      }
    }
  });
  return out;
}

std::vector<float> expand_8bit(std::span<const std::uint8_t> rows, std::size_t width,
                               std::size_t height, std::size_t row_bytes,
                               std::span<const std::uint8_t> red) {
  std::vector<float> out(width * height);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = rows.data() + row_bytes * y;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t v = row[x];
        // A value without a map entry stands for itself: with no map, 51 gives 51 / 255 = 0.2.
        out[y * width + x] = static_cast<float>(v < red.size() ? red[v] : v) / 255.0f;
      }
    }
  });
  return out;
}

std::expected<ImageBuf, VideoError> read_sun_raster(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto opened = open_regular_file(path.string());
  if (!opened) {
    if (opened.error().system_error == 0) return std::unexpected(VideoError::other(opened.error().sentence));
    return std::unexpected(VideoError::other(fmt::format("{}: {}", name, opened.error().text())));
  }
  std::array<std::uint8_t, 32> head{};
  const std::size_t head_bytes = opened->read_some(0, head);
  static constexpr std::uint8_t magic[4] = {0x59, 0xA6, 0x6A, 0x95};
  if (head_bytes < 4 || !std::equal(magic, magic + 4, head.begin())) {
    return std::unexpected(VideoError::other(
        fmt::format("{}: not a Sun Raster image, the one kind of .sr file Nightloom reads", name)));
  }
  // The declared size is weighed before the file is read, and no more of
  // the file is read than such a picture can use: its map, then its rows,
  // which run-length coding at worst doubles.
  std::uint64_t limit = opened->size();
  // If the header is short or its size or depth is out of range, this block is skipped or has no
  // effect, and decode words the refusal.
  if (head_bytes == head.size()) {
    const std::uint64_t width = be32(&head[4]), height = be32(&head[8]), depth = be32(&head[12]);
    const std::uint64_t type = be32(&head[20]), map_type = be32(&head[24]);
    if (width != 0 && height != 0 && width <= max_side && height <= max_side && depth <= 32) {
      const std::uint64_t stored = std::max<std::uint64_t>(depth / 8, 1);
      std::uint64_t row_bytes = (width * depth + 7) / 8;
      row_bytes += row_bytes & 1;
      const std::uint64_t map_bytes = be32(&head[28]);
      // For 100 x 50 pixels of 24 bits without a map this gives 32 + 2 x 300 x 50 + 2 = 30034
      // bytes.
      limit = 32 + map_bytes + 2 * row_bytes * height + 2;
      // Rows the file cannot hold end as "ends early" in the decoder when
      // reading the file is cheap; rows it can hold (a sparse file), or a
      // read that alone would pass the budget, are refused here.
      const std::uint64_t after_map = opened->size() > 32 + map_bytes ? opened->size() - 32 - map_bytes : 0;
      // Packed rows can be far smaller than the picture: 15000 bytes of rows may come from as few
      // as 174.
      const bool could_hold = after_map >= row_bytes * height / (type == 2 ? rle_max_ratio : 1);
      const std::uint64_t read_bytes = std::min(opened->size(), limit);
      // Packed files count their stored bytes twice, because the file's bytes and the unpacked
      // rows are in memory together. A mapped picture counts as three channels, since the map has
      // not yet been read to see whether it is grey.
      const PictureShape shape{width, height, type == 2 ? 2 * stored : stored,
                               std::uint64_t{depth >= 24 || map_type == 1 ? 3u : 1u}};
      if (auto fits = check_picture_budget(shape);
          !fits && (could_hold || read_bytes > picture_budget_bytes()))
        return std::unexpected(VideoError::other(fmt::format("{}: {}", name, fits.error())));
    }
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(opened->size(), limit)));
  // Shrinks the buffer to what was really read, so a short read reaches decode as data that ends
  // early, not as zeros.
  bytes.resize(opened->read_some(0, bytes));
  auto image = decode(bytes);
  if (!image) return std::unexpected(VideoError::other(fmt::format("{}: {}", name, image.error())));
  return std::move(*image);
}

}  // namespace nightloom::sunraster
