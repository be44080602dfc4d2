// Decoders of XISF data blocks: standard Base64 for text blocks and the
// zlib, Zstandard and LZ4 block codecs.
//
// Memory: a decoder never allocates more than the declared size, and never
// more up front than its input could possibly expand to (the codec's
// largest compression ratio), so a small block declaring a huge size costs
// small memory; output beyond the declared size is dropped as it is made.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xisf/container.hpp"

namespace nightloom::xisf {

/// Standard Base64 (RFC 4648, "+" and "/", final group padded with "="),
/// no white space allowed; the error is the decoder's description.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64(
    std::string_view text);

/// The block decoded by `codec` ("zlib", "zstd", "lz4", "lz4hc"), at most
/// `declared` bytes of it. Fewer bytes mean the stream held fewer; the
/// caller decides whether that is enough. Unknown codecs fail with
/// UnsupportedCodec, damaged streams with Decompress.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, XisfError> decompress_block(
    std::string_view codec, std::span<const std::uint8_t> input, std::uint64_t declared);

}  // namespace nightloom::xisf
