// PNG encoding of interleaved RGB pictures, laid out by our own code.
//
// Chunks: the signature, IHDR (colour type 2, no interlacing), iCCP when a
// profile is given (name "_", the profile compressed by zlib at level 6),
// IDAT chunks of up to 1 MiB, IEND; nothing else. Every row's filter is
// chosen adaptively among Sub, Up, Average and Paeth: the one whose
// filtered row has the smallest sum of absolute values, the bytes read as
// signed (the first of equals). 16-bit samples go big-endian.
// Compression: one zlib stream in the fast mode (level 1, run-length
// matching only), which writes stored blocks wherever they are shorter.
// Streaming: rows are converted, filtered and compressed in bands of about
// 4 MB; no copy of the whole picture, filtered or compressed, is made.
// Determinism: the rows of a band are filtered on the shared pool, each row
// from its own raw row and the one above; the bytes are the same for any
// thread count.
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
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const RgbRows<std::uint8_t>& rows);

/// A 16-bit RGB PNG with `icc` in an iCCP chunk, written to `file` as the
/// rows are encoded; the caller closes or discards the file. Write errors
/// are the file's.
[[nodiscard]] std::expected<void, std::string> write_png_rgb16(PartFile& file, const RgbRows<std::uint16_t>& image,
                                                               std::span<const std::uint8_t> icc);

}  // namespace nightloom::exporting
