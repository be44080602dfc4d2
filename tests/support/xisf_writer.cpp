/*
 * Builds complete XISF files in memory from a fixture description and writes them to disk. The
 * stored samples are shuffled first and compressed second, then either turned into Base64 text
 * inside the XML or appended after it as an attachment. The header text is made last because it
 * records the compression and the place of the data, and the fixed 16-byte head goes in front.
 * Override texts from the fixture change only what the header says, not the bytes that are stored.
 */
#include "support/xisf_writer.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "support/fits_writer.hpp"

namespace nightloom::testsupport::xisf {

namespace {

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  using U = std::conditional_t<
      sizeof(T) == 1, std::uint8_t,
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  // Going through the unsigned type of the same size lets floats and integers share the shifts
  // below. The 16-bit value 258 is written as 2, 1.
  const U u = std::bit_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

template <class T>
T to_int(double v) {
  // NaN has no integer value and fails both range tests below, so it is settled first.
  if (std::isnan(v)) return 0;
  // Follows the current rounding mode, which by default sends halves to the even neighbour: 2.5
  // becomes 2 and 3.5 becomes 4.
  const double r = std::nearbyint(v);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The comparison includes equality because the largest 64-bit value rounds up to 2^64 as a
  // double, and casting that back would overflow.
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

std::size_t format_size(std::string_view format) {
  if (format == "UInt8") return 1;
  if (format == "UInt16") return 2;
  if (format == "UInt32" || format == "Float32") return 4;
  // Also the answer for an empty or unknown name, so a fixture without a sample format shuffles by
  // 8 unless it sets item_size.
  return 8;
}

std::string_view codec_name(Codec c) {
  switch (c) {
    case Codec::Zlib:
      return "zlib";
    case Codec::Zstd:
      return "zstd";
    case Codec::Lz4:
      return "lz4";
    case Codec::Lz4hc:
      return "lz4hc";
    case Codec::None:
      break;
  }
  return "";
}

std::string header_xml(const ImageFixture& fixture, std::string_view location,
                       std::string_view compression, std::string_view text_block) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\">\n<Image";
  // Values are escaped here, so callers pass plain text; names are written as given.
  auto attr = [&](std::string_view k, std::string_view v) {
    x += ' ';
    x += k;
    x += "=\"";
    x += escape(v);
    x += '"';
  };
  attr("geometry", fixture.geometry);
  if (!fixture.sample_format.empty()) attr("sampleFormat", fixture.sample_format);
  for (const auto& [k, v] : fixture.attributes) attr(k, v);
  // An empty text leaves the attribute out, which is how an empty override in the fixture removes
  // it.
  if (!location.empty()) attr("location", location);
  if (!compression.empty()) attr("compression", compression);
  x += '>';
  // Goes in as raw XML without escaping, so it can hold whole elements.
  x += fixture.children;
  // Inline text sits directly inside the Image element, after any children; an attachment puts no
  // text here.
  if (fixture.where == Where::Inline) x += text_block;
  if (fixture.where == Where::Embedded) {
    x += "<Data encoding=\"base64\">";
    x += text_block;
    x += "</Data>";
  }
  x += "</Image>\n</xisf>\n";
  return x;
}

}  // namespace

std::vector<std::uint8_t> sample_bytes(std::string_view format, std::span<const double> values) {
  std::vector<std::uint8_t> out;
  for (const double v : values) {
    if (format == "UInt8")
      put_le(out, to_int<std::uint8_t>(v));
    else if (format == "UInt16")
      put_le(out, to_int<std::uint16_t>(v));
    else if (format == "UInt32")
      put_le(out, to_int<std::uint32_t>(v));
    else if (format == "UInt64")
      put_le(out, to_int<std::uint64_t>(v));
    else if (format == "Float32")
      put_le(out, static_cast<float>(v));
    else if (format == "Float64")
      put_le(out, v);
    else
      throw std::invalid_argument("unknown sample format");
  }
  return out;
}

std::vector<std::uint8_t> shuffle_bytes(std::span<const std::uint8_t> bytes, std::size_t s) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  // Guards the division below; an item size of zero means no shuffling.
  if (s == 0) return out;
  const std::size_t k = bytes.size() / s;
  for (std::size_t j = 0; j < s; ++j) {
    // With s = 2, the bytes a0 a1 b0 b1 c become a0 b0 a1 b1 c: k is 2, and the odd last byte
    // keeps its place from the initial copy.
    for (std::size_t i = 0; i < k; ++i) out[j * k + i] = bytes[i * s + j];
  }
  return out;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes, Codec codec) {
  std::vector<std::uint8_t> out;
  switch (codec) {
    case Codec::None:
      return {bytes.begin(), bytes.end()};
    case Codec::Zlib: {
      // Holds the buffer's capacity going in and the compressed length coming out, hence the
      // second resize.
      uLongf n = compressBound(static_cast<uLong>(bytes.size()));
      out.resize(n);
      if (compress2(out.data(), &n, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK)
        throw std::runtime_error("zlib compression failed");
      out.resize(n);
      return out;
    }
    case Codec::Zstd: {
      out.resize(ZSTD_compressBound(bytes.size()));
      const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
      // The result is either a length or an error code, so it must be checked before it is used as
      // a size.
      if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
      out.resize(n);
      return out;
    }
    case Codec::Lz4:
    case Codec::Lz4hc: {
      out.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
      const auto* src = reinterpret_cast<const char*>(bytes.data());
      auto* dst = reinterpret_cast<char*>(out.data());
      const int n = codec == Codec::Lz4
                        ? LZ4_compress_default(src, dst, static_cast<int>(bytes.size()),
                                               static_cast<int>(out.size()))
                        : LZ4_compress_HC(src, dst, static_cast<int>(bytes.size()),
                                          static_cast<int>(out.size()), 9);
      // LZ4 reports failure as zero or less.
      if (n <= 0 && !bytes.empty()) throw std::runtime_error("lz4 compression failed");
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold one or two bytes; missing ones count as zero bits and their
    // characters become '='. The single byte 'M' (0x4D) gives "TQ==".
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
  }
  return out;
}

// Apostrophes can stay as they are because attributes are written between double quotes.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::uint8_t> build(const ImageFixture& fixture) {
  std::vector<std::uint8_t> block(fixture.data);
  std::string compression;
  if (fixture.codec != Codec::None) {
    const std::size_t item =
        fixture.item_size ? fixture.item_size : format_size(fixture.sample_format);
    // Shuffling must come before compression, since a reader undoes the two in the opposite order.
    // Without a codec the shuffle flag has no effect.
    if (fixture.shuffle) block = shuffle_bytes(block, item);
    block = compress(block, fixture.codec);
    // Records the size before compression, which a reader needs to size its output. Thirty bytes
    // of UInt16, shuffled under LZ4, give "lz4+sh:30:2".
    compression =
        fixture.shuffle
            ? fmt::format("{}+sh:{}:{}", codec_name(fixture.codec), fixture.data.size(), item)
            : fmt::format("{}:{}", codec_name(fixture.codec), fixture.data.size());
  }
  if (fixture.compression) compression = *fixture.compression;

  std::string text;
  if (fixture.where != Where::Attachment) {
    const std::string b64 = base64(block);
    if (fixture.line_width == 0) {
      text = b64;
    } else {
      for (std::size_t i = 0; i < b64.size(); i += fixture.line_width) {
        // The added whitespace is not part of the Base64 data; it makes a reader skip blanks, tabs
        // and line breaks.
        text += "\n \t ";
        text += b64.substr(i, fixture.line_width);
      }
      text += "\n\t";
    }
  }
  std::string location = fixture.where == Where::Inline     ? "inline:base64"
                         : fixture.where == Where::Embedded ? "embedded"
                                                            : "";
  if (fixture.where != Where::Attachment) {
    if (fixture.location) location = *fixture.location;
    // The data is already in the XML, so nothing follows the header.
    return assemble(header_xml(fixture, location, compression, text));
  }
  // The attachment follows the header; its position is part of the header,
  // so settle the header length first (it changes only with the digit count).
  std::size_t position = 16;
  std::string header;
  // A first guess of 16 might give a 200-byte header, so position 216; the third digit makes the
  // header 201 bytes and the position 217, which then holds. With an overridden location the
  // length is fixed and the second round ends the loop.
  for (int round = 0; round < 4; ++round) {
    location = fixture.location ? *fixture.location
                                : fmt::format("attachment:{}:{}", position, block.size());
    header = header_xml(fixture, location, compression, text);
    if (16 + header.size() == position) break;
    position = 16 + header.size();
  }
  return assemble(header, block);
}

std::vector<std::uint8_t> assemble(std::string_view header, std::span<const std::uint8_t> tail,
                                   std::optional<std::uint32_t> declared_length) {
  std::vector<std::uint8_t> out = {'X', 'I', 'S', 'F', '0', '1', '0', '0'};
  // Only the written field is overridden; the whole header still follows, so a test can make the
  // two disagree.
  put_le(out, declared_length.value_or(static_cast<std::uint32_t>(header.size())));
  put_le(out, std::uint32_t{0});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::expected<void, std::string> write(const std::filesystem::path& path,
                                       const ImageFixture& fixture) {
  // Passes on the result of write_bytes, so a file error reaches the caller as text.
  return fits::write_bytes(path, build(fixture));
}

}  // namespace nightloom::testsupport::xisf
