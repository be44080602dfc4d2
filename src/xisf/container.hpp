// The XISF container: the 16-byte head, the XML header and the typed
// attributes of the `Image` element (geometry, sample format, bounds,
// storage, data location, compression), plus `XisfError`, the error of
// every XISF operation. Nothing here reads pixel data.
//
// Head: "XISF0100", a little-endian 32-bit header length L (at most 64 MiB,
// checked against the file size before anything is allocated), 4 reserved
// bytes, then L bytes of UTF-8 XML (invalid sequences become U+FFFD).
//
// Everything runs on the calling thread and keeps no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "xisf/xml.hpp"

namespace nightloom {

/// An input/output failure as the readers see it.
struct IoFailure {
  bool end_of_file = false;  ///< the file ended before the requested bytes
  std::string text;          ///< the system's description otherwise
  /// The path named something other than a regular file; `text` is then
  /// the whole sentence.
  bool not_regular = false;
};

struct XisfError {
  enum class Kind : std::uint8_t {
    Io,
    NotXisf,
    Truncated,
    Malformed,
    NoImage,
    Distributed,
    UnsupportedSampleFormat,
    Other,
    UnsupportedCodec,
    Decompress,
    ZeroSize
  };
  Kind kind = Kind::Other;
  std::string detail;  ///< what the kind carries (empty for those that carry nothing)

  [[nodiscard]] static XisfError io(std::string text) { return {Kind::Io, std::move(text)}; }
  [[nodiscard]] static XisfError not_xisf(std::string signature) {
    return {Kind::NotXisf, std::move(signature)};
  }
  [[nodiscard]] static XisfError truncated() { return {Kind::Truncated, {}}; }
  [[nodiscard]] static XisfError malformed(std::string reason) {
    return {Kind::Malformed, std::move(reason)};
  }
  [[nodiscard]] static XisfError no_image() { return {Kind::NoImage, {}}; }
  [[nodiscard]] static XisfError distributed(std::string ref) {
    return {Kind::Distributed, std::move(ref)};
  }
  [[nodiscard]] static XisfError unsupported_sample_format(std::string v) {
    return {Kind::UnsupportedSampleFormat, std::move(v)};
  }
  [[nodiscard]] static XisfError other(std::string text) { return {Kind::Other, std::move(text)}; }
  [[nodiscard]] static XisfError unsupported_codec(std::string c) {
    return {Kind::UnsupportedCodec, std::move(c)};
  }
  [[nodiscard]] static XisfError decompress(std::string m) {
    return {Kind::Decompress, std::move(m)};
  }
  [[nodiscard]] static XisfError zero_size() { return {Kind::ZeroSize, {}}; }
  /// Truncated when the file ended early, Io otherwise.
  [[nodiscard]] static XisfError from_io(const IoFailure& failure);
  /// A failure to open: Io with the system's text, or Other with the
  /// sentence that refuses a path that is not a regular file.
  [[nodiscard]] static XisfError from_open(const IoFailure& failure) {
    return failure.not_regular ? other(failure.text) : io(failure.text);
  }

  /// The user's sentence.
  [[nodiscard]] std::string message() const;
};

struct XisfSampleFormat {
  enum Value : std::uint8_t {
    UInt8 = 0,
    UInt16 = 1,
    UInt32 = 2,
    UInt64 = 3,
    Float32 = 4,
    Float64 = 5
  };
  Value value = UInt16;

  /// One of the six names after trimming, exact letter case; none otherwise.
  [[nodiscard]] static std::optional<XisfSampleFormat> parse(std::string_view text);
  [[nodiscard]] std::string_view name() const noexcept;
  friend bool operator==(const XisfSampleFormat&, const XisfSampleFormat&) = default;
};

struct XisfGeometry {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  friend bool operator==(const XisfGeometry&, const XisfGeometry&) = default;
};

/// Pixel data in this file at an absolute byte range.
struct XisfAttachment {
  std::uint64_t position = 0;
  std::uint64_t size = 0;
};
/// Pixel data as Base64 text inside the header; views the element's text,
/// so the element must outlive it.
struct XisfTextBlock {
  std::string_view text;
};
using XisfDataLocation = std::variant<XisfAttachment, XisfTextBlock>;

struct XisfCompression {
  std::string codec;  ///< lower case, without "+sh"
  std::uint64_t uncompressed_size = 0;
  bool shuffled = false;
  std::uint64_t item_size = 0;  ///< 0 when not given
};

namespace xisf {

inline constexpr std::string_view signature = "XISF0100";
/// The largest header length accepted (64 MiB).
inline constexpr std::uint64_t max_header_bytes = 67108864;

/// Bytes per sample of the format.
[[nodiscard]] std::uint64_t sample_size(XisfSampleFormat format) noexcept;

/// The header text of the file (read through an 8 KiB buffer).
[[nodiscard]] std::expected<std::string, XisfError> read_signature(
    const std::filesystem::path& path);

/// The first element named exactly "Image" with a `geometry` attribute, in
/// pre-order from the root; "Thumbnail" children are not entered.
[[nodiscard]] const XmlElement* find_image_element(const XmlElement& root);

/// Width, height and channels from `geometry`; extra spatial axes must be 1.
[[nodiscard]] std::expected<XisfGeometry, XisfError> parse_geometry(const XmlElement& image);

/// (low, high) when both parse, are finite and low < high.
[[nodiscard]] std::optional<std::pair<double, double>> parse_bounds(std::string_view text);

/// Where the pixel data lives (default "embedded"); data in another file is
/// refused as Distributed.
[[nodiscard]] std::expected<XisfDataLocation, XisfError> parse_location(const XmlElement& image);

/// The `compression` attribute; none when absent or without a valid size.
[[nodiscard]] std::optional<XisfCompression> parse_compression(const XmlElement& image);

/// True when `pixelStorage` is exactly six letters spelling "normal" in any case.
[[nodiscard]] bool is_interleaved(const XmlElement& image);

/// The `sampleFormat` attribute ("UInt16" when absent); an unknown name is
/// UnsupportedSampleFormat carrying the value as written.
[[nodiscard]] std::expected<XisfSampleFormat, XisfError> parse_sample_format(
    const XmlElement& image);

}  // namespace xisf
}  // namespace nightloom
