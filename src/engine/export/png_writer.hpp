// PNG encoding of interleaved RGB pictures with libpng.
//
// Chunks: the signature, IHDR (colour type 2, no interlacing), iCCP when a
// profile is given, IDAT, IEND; nothing else. Every row's filter is chosen
// by libpng among Sub, Up, Average and Paeth (the smallest sum of absolute
// filtered bytes read as signed), and the rows are compressed with zlib's
// fastest level, whose blocks fall back to stored blocks whenever that is
// shorter. 16-bit samples are written big-endian.
// Failures carry libpng's own message ("Image width is zero in IHDR").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/export/convert.hpp"
#include "engine/export/part_file.hpp"

namespace nightloom::exporting {

/// An 8-bit RGB PNG in memory, without a colour profile (the previews).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const Rgb8Image& image);

/// A 16-bit RGB PNG with `icc` in an iCCP chunk (name "_", zlib level 6),
/// written to `file`; the caller closes or discards the file.
[[nodiscard]] std::expected<void, std::string> write_png_rgb16(PartFile& file, const Rgb16Image& image,
                                                               std::span<const std::uint8_t> icc);

}  // namespace nightloom::exporting
