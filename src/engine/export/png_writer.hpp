// PNG encoding of interleaved RGB pictures, laid out by our own code.
//
// Chunks: the signature, IHDR (colour type 2, no interlacing), iCCP when a
// profile is given (name "_", the profile compressed by zlib at level 6),
// IDAT, IEND; nothing else. Every row's filter is chosen adaptively among
// Sub, Up, Average and Paeth: the one whose filtered row has the smallest
// sum of absolute values, the bytes read as signed. The filtered rows are
// compressed as one zlib stream by libdeflate's fastest level, which writes
// stored blocks wherever they are shorter. 16-bit samples go big-endian.
// (libpng's zlib path takes several seconds for a 24-megapixel 16-bit
// picture on one core; this one about a third of that.)
// Determinism: row filtering on the shared pool, each row on its own; the
// bytes are the same for any thread count.
// Memory: the filtered rows and the compressed stream (each at most about
// the size of the samples).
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
/// Fails with "The PNG encoder needs a width and a height of at least 1."
/// or "The picture is too large for a PNG file.".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const Rgb8Image& image);

/// A 16-bit RGB PNG with `icc` in an iCCP chunk, written to `file`; the
/// caller closes or discards the file. Write errors are the file's.
[[nodiscard]] std::expected<void, std::string> write_png_rgb16(PartFile& file, const Rgb16Image& image,
                                                               std::span<const std::uint8_t> icc);

}  // namespace nightloom::exporting
