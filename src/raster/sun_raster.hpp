// Reading Sun Raster images (.sr, .ras, .sun): depth 1, 8, 24 or 32 bits,
// types 0 (old), 1 (standard), 2 (run-length) and 3 (RGB order), with an
// optional colour map of equal red, green and blue parts.
//
// Header: eight big-endian 32-bit fields (signature 59 A6 6A 95, width,
// height, depth, data length (unused), type, map type, map length), then
// the map's bytes (always skipped past, used only for map type 1), then
// rows of ceil(width x depth / 8) bytes rounded up to an even count.
//
// Output:       one grey plane (depth 1, depth 8 without a map or with a
//               grey map) or three colour planes, values 0..1.
// Memory:       the declared size is weighed against the memory budget of
//               one picture (lib/memory_budget) when the file can hold its
//               rows; then no more of the file than such a picture can use,
//               then planes proven by the file's bytes (the run-length
//               expansion grows only as its input yields bytes).
// Determinism:  conversion in row bands on the shared pool.
// Failures, as `VideoError` Other sentences naming the file:
//   "{file}: not a Sun Raster image, the one kind of .sr file Nightloom reads"
//   "{file}: {reason}" with one of: "not a Sun Raster image",
//   "a Sun Raster image of {}x{} pixels cannot be read",
//   "a Sun Raster image of {} bits per pixel cannot be read",
//   "Sun Raster type {} cannot be read", "the colour map ends early",
//   "the pixel data ends early", "the run-length data ends early";
//   a file that cannot be read gives "{file}: {system error}", one that is
//   not a regular file the refusal of imagebuf/regular_file, and a declared
//   size over the budget "{file}: {the budget's sentence}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "video/video_error.hpp"

namespace nightloom::sunraster {

/// The largest width and height read.
inline constexpr std::uint64_t max_side = 65536;

/// The image of a Sun Raster file.
[[nodiscard]] std::expected<ImageBuf, VideoError> read_sun_raster(
    const std::filesystem::path& path);

/// Exactly `wanted` bytes expanded from run-length data (0x80 escapes:
/// 80 00 is one 0x80, 80 n v is n + 1 copies of v), or
/// "the run-length data ends early".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> unpack_rle(
    std::span<const std::uint8_t> data, std::uint64_t wanted);

/// One plane from 1-bit rows (most significant bit first): red[bit] / 255
/// when `red` has at least 2 entries, else 1 - bit.
[[nodiscard]] std::vector<float> expand_1bit(std::span<const std::uint8_t> rows, std::size_t width,
                                             std::size_t height, std::size_t row_bytes,
                                             std::span<const std::uint8_t> red);

/// One plane from 8-bit rows: red[v] / 255 when v < red.size(), else v / 255.
[[nodiscard]] std::vector<float> expand_8bit(std::span<const std::uint8_t> rows, std::size_t width,
                                             std::size_t height, std::size_t row_bytes,
                                             std::span<const std::uint8_t> red);

}  // namespace nightloom::sunraster
