/*
 * Turns the front of an XISF file into typed values. read_signature checks the head and returns
 * the header text; once that is parsed into elements, find_image_element picks the image and the
 * parse functions each read one of its attributes, independently of one another. Attribute faults
 * come back as an XisfError whose kind selects the sentence built by message(), except in
 * parse_bounds and parse_compression, which answer with an empty optional. A text block location
 * only views the element's text, so the element tree has to stay alive while that location is in
 * use.
 */
#include "xisf/container.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

#include "xisf/file.hpp"
#include "xisf/text.hpp"

namespace nightloom {

namespace {

// Indexed by XisfSampleFormat::Value, so the order must match the enumerators; parse() turns the
// index straight back into the enum.
constexpr std::array<std::string_view, 6> sample_format_names = {"UInt8",  "UInt16",  "UInt32",
                                                                 "UInt64", "Float32", "Float64"};
// Same indexing as the names: entry 4 is Float32 with 4 bytes, entry 5 is Float64 with 8.
constexpr std::array<std::uint64_t, 6> sample_format_bytes = {1, 2, 4, 8, 4, 8};

// Bytes the head is read through.
constexpr std::size_t head_buffer_bytes = 8 * 1024;

}  // namespace

XisfError XisfError::from_io(const IoFailure& failure) {
  // An early end of file drops the failure's text, because the truncated sentence carries no
  // detail.
  return failure.end_of_file ? truncated() : io(failure.text);
}

std::string XisfError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("file could not be opened: {}", detail);
    case Kind::NotXisf:
      return fmt::format("not an XISF file (the {} signature is missing)", detail);
    case Kind::Truncated:
      return "file is truncated or corrupted";
    case Kind::Malformed:
      return fmt::format("the XISF header is malformed: {}", detail);
    case Kind::NoImage:
      return "no image found in this file";
    case Kind::Distributed:
      return fmt::format(
          "this is a distributed XISF: the pixel data lives in a separate file ({}) rather than in "
          "this one",
          detail);
    case Kind::UnsupportedSampleFormat:
      return fmt::format("unsupported sample format {}", detail);
    case Kind::Other:
      return detail;
    case Kind::UnsupportedCodec:
      return fmt::format(
          "this XISF uses the {} compression codec, which Nightloom does not decode; re-save it "
          "from "
          "PixInsight with compression disabled",
          detail);
    case Kind::Decompress:
      return fmt::format("compressed pixel data could not be decoded ({})", detail);
    case Kind::ZeroSize:
      return "image has zero size";
  }
  // Reached only if kind holds a value outside the enumerators; the switch itself returns for each
  // of them.
  return detail;
}

std::optional<XisfSampleFormat> XisfSampleFormat::parse(std::string_view text) {
  const std::string_view t = xisf::trim(text);
  for (std::size_t i = 0; i < sample_format_names.size(); ++i) {
    if (t == sample_format_names[i]) return XisfSampleFormat{static_cast<Value>(i)};
  }
  return std::nullopt;
}

std::string_view XisfSampleFormat::name() const noexcept { return sample_format_names[value]; }

namespace xisf {

std::uint64_t sample_size(XisfSampleFormat format) noexcept {
  return sample_format_bytes[format.value];
}

std::expected<std::string, XisfError> read_signature(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::unexpected(XisfError::from_open(file.error()));
  // With at least 16 bytes present, the indexing of head up to byte 11 below stays in range once
  // the read succeeds. A shorter file is reported with the expected signature, since there may be
  // no 8 bytes to show.
  if (file->size() < 16) return std::unexpected(XisfError::not_xisf(std::string(signature)));
  std::vector<std::uint8_t> head;
  if (auto r = file->read_at(0, 16, head, head_buffer_bytes); !r) {
    return std::unexpected(XisfError::from_io(r.error()));
  }
  if (std::string_view(reinterpret_cast<const char*>(head.data()), 8) != signature) {
    // Starts as eight question marks, and only printable, non-space ASCII bytes replace them, so
    // binary content cannot reach the error message.
    std::string shown(8, '?');
    for (std::size_t i = 0; i < 8; ++i) {
      if (head[i] >= 0x21 && head[i] <= 0x7E) shown[i] = static_cast<char>(head[i]);
    }
    return std::unexpected(XisfError::not_xisf(std::move(shown)));
  }
  // Each byte is widened before shifting so the top one cannot overflow an int. Bytes 00 10 00 00
  // give 0x10 << 8 = 4096.
  const std::uint64_t length = std::uint64_t{head[8]} | (std::uint64_t{head[9]} << 8) |
                               (std::uint64_t{head[10]} << 16) | (std::uint64_t{head[11]} << 24);
  if (length == 0) return std::unexpected(XisfError::malformed("it declares a length of zero"));
  // Checked before the header buffer is filled, so a forged length cannot cause a large
  // allocation. The length comes from 32 bits, so adding 16 in 64-bit arithmetic cannot wrap.
  if (length > max_header_bytes || 16 + length > file->size())
    return std::unexpected(XisfError::truncated());
  std::vector<std::uint8_t> header;
  if (auto r = file->read_at(16, length, header, head_buffer_bytes); !r) {
    return std::unexpected(XisfError::from_io(r.error()));
  }
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

namespace {

// Tests the element itself before its children, so an outer match wins over a nested one. An Image
// without geometry is not returned but is still searched. Null means nothing matched.
const XmlElement* find_image_in(const XmlElement& element) {
  if (element.name == "Image" && attribute(element, "geometry")) return &element;
  for (const XmlElement& child : element.children) {
    // Skips the whole subtree, so an Image nested in a thumbnail cannot be taken for the main one.
    if (child.name == "Thumbnail") continue;
    if (const XmlElement* found = find_image_in(child)) return found;
  }
  return nullptr;
}

}  // namespace

const XmlElement* find_image_element(const XmlElement& root) { return find_image_in(root); }

std::expected<XisfGeometry, XisfError> parse_geometry(const XmlElement& image) {
  const std::string_view value = attribute(image, "geometry").value_or(std::string_view{});
  const std::vector<std::string_view> pieces = split(value, ':');
  if (pieces.size() < 3) {
    return std::unexpected(
        XisfError::malformed(fmt::format("geometry \"{}\" is not width:height:channels", value)));
  }
  std::vector<std::uint64_t> numbers;
  numbers.reserve(pieces.size());
  // A piece that is not a number becomes 0, so a bad width, height or channel count ends as the
  // zero size error below rather than as malformed.
  for (const std::string_view piece : pieces) numbers.push_back(parse_unsigned(piece).value_or(0));
  const std::size_t k = numbers.size();
  // The pieces between the second and the last are further spatial axes. For 100:80:1:3, k is 4
  // and only index 2 is tested; it is 1, so the result is 100 by 80 with 3 channels. For
  // 100:80:5:3 the image is refused as having 3 spatial axes.
  for (std::size_t i = 2; i + 1 < k; ++i) {
    if (numbers[i] > 1) {
      return std::unexpected(XisfError::other(
          fmt::format("an image with {} spatial axes is not supported; export 2-D frames", k - 1)));
    }
  }
  const XisfGeometry g{numbers[0], numbers[1], numbers[k - 1]};
  if (g.width == 0 || g.height == 0 || g.channels == 0)
    return std::unexpected(XisfError::zero_size());
  if (g.channels >= 5) {
    return std::unexpected(XisfError::other(
        fmt::format("an image with {} channels is not supported; export mono or RGB", g.channels)));
  }
  return g;
}

std::optional<std::pair<double, double>> parse_bounds(std::string_view text) {
  const std::vector<std::string_view> pieces = split(text, ':');
  if (pieces.size() < 2) return std::nullopt;
  const auto lo = parse_f64(trim(pieces[0]));
  const auto hi = parse_f64(trim(pieces[1]));
  // The strict comparison also rejects equal bounds, so a returned pair has a positive width.
  // Pieces after the second are ignored.
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) || !(*lo < *hi)) return std::nullopt;
  return std::pair{*lo, *hi};
}

std::expected<XisfDataLocation, XisfError> parse_location(const XmlElement& image) {
  const std::string_view value = trim(attribute(image, "location").value_or("embedded"));
  const std::vector<std::string_view> pieces = split(value, ':');
  // Reads the first piece unchecked, so this relies on split giving at least one piece even for
  // empty text.
  const std::string_view kind = trim(pieces[0]);
  if (kind == "attachment") {
    const auto position = pieces.size() > 1 ? parse_unsigned(pieces[1]) : std::nullopt;
    if (!position)
      return std::unexpected(
          XisfError::malformed(fmt::format("location \"{}\" has no position", value)));
    const auto size = pieces.size() > 2 ? parse_unsigned(pieces[2]) : std::nullopt;
    if (!size)
      return std::unexpected(
          XisfError::malformed(fmt::format("location \"{}\" has no size", value)));
    return XisfAttachment{*position, *size};
  }
  if (kind == "inline") return XisfTextBlock{image.text};
  if (kind == "embedded") {
    const XmlElement* data = find_descendant(image, "Data");
    if (!data) return std::unexpected(XisfError::malformed("an embedded block has no <Data>"));
    return XisfTextBlock{data->text};
  }
  if (kind == "url" || kind == "path") {
    // Cuts at the first colon of the whole value instead of using pieces, so colons inside the
    // reference survive: path:a:b is reported as a:b.
    const std::size_t colon = value.find(':');
    return std::unexpected(XisfError::distributed(
        colon == std::string_view::npos ? std::string("elsewhere")
                                        : std::string(trim(value.substr(colon + 1)))));
  }
  return std::unexpected(XisfError::malformed(fmt::format("unknown data location \"{}\"", kind)));
}

std::optional<XisfCompression> parse_compression(const XmlElement& image) {
  const auto attr = attribute(image, "compression");
  if (!attr) return std::nullopt;
  const std::vector<std::string_view> pieces = split(trim(*attr), ':');
  XisfCompression c;
  const std::string_view codec = trim(pieces[0]);
  c.codec.reserve(codec.size());
  // Lowers ASCII letters only, independent of the locale, so later comparisons of the codec name
  // can be exact.
  for (char ch : codec)
    c.codec.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  const auto size = pieces.size() > 1 ? parse_unsigned(pieces[1]) : std::nullopt;
  if (!size) return std::nullopt;
  c.uncompressed_size = *size;
  const auto item = pieces.size() > 2 ? parse_unsigned(pieces[2]) : std::nullopt;
  c.item_size = item.value_or(0);
  // The suffix is removed so that codec names only the algorithm. For zlib+sh:1000:2 the result is
  // zlib, 1000 bytes, item size 2 and shuffled; with item size 1 there is nothing to reorder, so
  // the flag stays false.
  if (c.codec.size() > 2 && c.codec.ends_with("+sh")) {
    c.codec.resize(c.codec.size() - 3);
    c.shuffled = c.item_size > 1;
  }
  return c;
}

bool is_interleaved(const XmlElement& image) {
  const auto v = attribute(image, "pixelStorage");
  return v && iequals(*v, "normal");
}

std::expected<XisfSampleFormat, XisfError> parse_sample_format(const XmlElement& image) {
  const auto v = attribute(image, "sampleFormat");
  if (!v) return XisfSampleFormat{XisfSampleFormat::UInt16};
  if (auto f = XisfSampleFormat::parse(*v)) return *f;
  return std::unexpected(XisfError::unsupported_sample_format(std::string(*v)));
}

}  // namespace xisf
}  // namespace nightloom
