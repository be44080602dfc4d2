// A small XISF writer for test fixtures: one `Image` element whose pixel
// data is an attachment, inline Base64 text or an embedded <Data> block,
// optionally compressed (zlib, zstd, lz4, lz4hc) with or without byte
// shuffling. Hostile fixtures are made by giving attribute texts directly
// or by assembling a head and header by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nightloom::testsupport::xisf {

enum class Codec { None, Zlib, Zstd, Lz4, Lz4hc };
enum class Where { Attachment, Inline, Embedded };

/// Little-endian bytes of `values` in a sample format ("UInt8" ... "Float64");
/// integers are rounded to nearest and saturated at their range.
[[nodiscard]] std::vector<std::uint8_t> sample_bytes(std::string_view format,
                                                     std::span<const double> values);

/// Byte 0 of every item, then byte 1, ...; a partial last item is left in place.
[[nodiscard]] std::vector<std::uint8_t> shuffle_bytes(std::span<const std::uint8_t> bytes,
                                                      std::size_t item_size);

/// The bytes compressed by the codec (an LZ4 block without frame header).
[[nodiscard]] std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes, Codec codec);

/// Standard padded Base64.
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

/// Attribute text with &, <, > and " escaped.
[[nodiscard]] std::string escape(std::string_view text);

struct ImageFixture {
  std::string geometry = "1:1:1";
  std::string sample_format = "UInt16";  ///< not written when empty
  std::vector<std::uint8_t> data{};      ///< the samples as stored
  Where where = Where::Attachment;
  Codec codec = Codec::None;
  bool shuffle = false;
  std::size_t item_size = 0;  ///< shuffle item size; 0: the sample size
  /// Further attributes of <Image> (bounds, pixelStorage, imageType, ...).
  std::vector<std::pair<std::string, std::string>> attributes{};
  std::string children{};      ///< XML inside <Image> (properties, keywords, a CFA)
  std::size_t line_width = 0;  ///< > 0: Base64 text broken into lines of this many characters
  /// Overrides the written `location` / `compression` attributes (an empty
  /// optional writes the usual one; an empty text writes none).
  std::optional<std::string> location{};
  std::optional<std::string> compression{};
};

/// The header XML and the attachment that follow the 16-byte head.
[[nodiscard]] std::vector<std::uint8_t> build(const ImageFixture& fixture);

/// Head ("XISF0100", length, reserved) + header + tail; `declared_length`
/// overrides the written header length.
[[nodiscard]] std::vector<std::uint8_t> assemble(
    std::string_view header, std::span<const std::uint8_t> tail = {},
    std::optional<std::uint32_t> declared_length = std::nullopt);

/// Writes build(fixture) to `path`.
[[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& path,
                                                     const ImageFixture& fixture);

}  // namespace nightloom::testsupport::xisf
