// Baseline JPEG encoding of 8-bit RGB pictures with libjpeg-turbo.
//
// Segments, in this order: SOI; APP0 "JFIF" 1.02 (density unit 0, 1 x 1,
// no thumbnail); APP2 "ICC_PROFILE" pieces when a profile is given; SOF0;
// DQT table 0; DQT table 1; DHT DC 0, AC 0, DC 1, AC 1; SOS; the entropy-
// coded data; EOI. YCbCr as JFIF defines it, components 1, 2, 3 all sampled
// 1 x 1; the Annex K tables scaled by the quality (0 counts as 1, above 100
// as 100); the typical Annex K Huffman tables; no restart markers.
//
// libjpeg-turbo writes the quantisation tables before the frame header, so
// the encoded header is rearranged here to put SOF0 ahead of the DQT
// segments; nothing else of libjpeg's output is changed.
// Failures carry libjpeg's own message (for example for a side above
// libjpeg's 65500-pixel limit).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/export/convert.hpp"

namespace nightloom::exporting {

/// Quality as the encoder uses it: 0 becomes 1, above 100 becomes 100.
[[nodiscard]] constexpr int effective_jpeg_quality(std::uint8_t quality) noexcept {
  return quality == 0 ? 1 : (quality > 100 ? 100 : quality);
}

/// Receives the encoded bytes in order, in pieces of up to 64 KiB.
using JpegSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

/// Encodes row by row (a few rows converted at a time) and hands the file
/// to `sink` as it is produced; `icc` empty leaves out the APP2 segments.
/// The header (up to the start of scan) is held back until it is complete.
[[nodiscard]] std::expected<void, std::string> encode_jpeg(const RgbRows<std::uint8_t>& rows, std::uint8_t quality,
                                                           std::span<const std::uint8_t> icc, const JpegSink& sink);

/// The whole JPEG file in memory.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    const Rgb8Image& image, std::uint8_t quality, std::span<const std::uint8_t> icc);

}  // namespace nightloom::exporting
