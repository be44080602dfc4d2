/*
 * Turns image descriptions into the bytes of a FITS file. image_hdu maps a picture's samples to
 * stored values; encode then writes each HDU as a header and a data unit, both filled to whole
 * blocks, and applies the damage last, so patch offsets count from the start of the finished file.
 * write_file hands those bytes to write_bytes, which does the disk work. The functions keep no
 * state between calls.
 */
#include "support/fits_writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/numeric.hpp"

namespace nightloom::testsupport::fits {
namespace {

constexpr std::size_t block = 2880;
constexpr std::size_t card_len = 80;

// to_chars without a precision gives the shortest text that reads back as the same double, so no
// value changes on the way through a header. 3 becomes 3.0 and 1e+20 becomes 1E+20.
std::string real_text(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Infinity and NaN leave here, before the code below would add ".0" to their names.
  if (!std::isfinite(v)) return s;
  for (char& ch : s)
    if (ch == 'e') ch = 'E';
  // A real needs a decimal point or an exponent to read as one.
  if (s.find_first_of(".E") == std::string::npos) s += ".0";
  return s;
}

std::string value_text(const CardValue& value) {
  struct Visitor {
    std::string operator()(const NoValue&) const { return {}; }
    std::string operator()(const std::string& s) const {
      // The opening quote counts toward the 9 below, so at least 8 characters stand inside the
      // quotes: IMAGE gets three spaces. A doubled quote counts as two characters.
      std::string quoted = "'";
      for (char ch : s) {
        quoted += ch;
        if (ch == '\'') quoted += '\'';
      }
      while (quoted.size() < 9) quoted += ' ';
      return quoted + "'";
    }
    // The value starts in column 11, so a width of 20 ends it at column 30. Longer text is not cut
    // here but runs on to the right.
    std::string operator()(double v) const { return fmt::format("{:>20}", real_text(v)); }
    std::string operator()(std::int64_t v) const { return fmt::format("{:>20}", v); }
    std::string operator()(bool v) const { return fmt::format("{:>20}", v ? "T" : "F"); }
    std::string operator()(const RawValue& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value);
}

// Whole scaling values are written as integers, as most writers do.
CardValue scale_value(double v) {
  // Below 2^53 the cast to an integer is exact. NaN fails the first test and infinity the second,
  // so neither reaches the cast.
  if (std::trunc(v) == v && std::fabs(v) < 0x1p53) return static_cast<std::int64_t>(v);
  return v;
}

void put_card(std::string& header, const Card& card) { header += format_card(card); }

// The order of the cards matters: readers expect SIMPLE or XTENSION first, then BITPIX, NAXIS and
// the axis lengths, with PCOUNT and GCOUNT next in an extension. The caller's own cards come after
// these.
void put_structure(std::string& header, const ImageHdu& hdu, bool primary, bool has_extensions) {
  if (primary) {
    put_card(header, {"SIMPLE", true, "conforms to the FITS standard"});
  } else {
    put_card(header, {"XTENSION", std::string("IMAGE"), "image extension"});
  }
  put_card(header, {"BITPIX", std::int64_t{hdu.bitpix}, ""});
  put_card(header, {"NAXIS", static_cast<std::int64_t>(hdu.axes.size()), ""});
  for (std::size_t i = 0; i < hdu.axes.size(); ++i) {
    put_card(header, {fmt::format("NAXIS{}", i + 1), hdu.axes[i], ""});
  }
  if (primary && has_extensions) put_card(header, {"EXTEND", true, ""});
  if (!primary) {
    put_card(header, {"PCOUNT", std::int64_t{0}, ""});
    put_card(header, {"GCOUNT", std::int64_t{1}, ""});
  }
  if (hdu.bzero) put_card(header, {"BZERO", scale_value(*hdu.bzero), ""});
  if (hdu.bscale) put_card(header, {"BSCALE", scale_value(*hdu.bscale), ""});
  for (const Card& card : hdu.cards) put_card(header, card);
  put_card(header, {"END", NoValue{}, ""});
  // Rounds up to whole blocks: 36 cards fill 2880 bytes and stay as they are, 37 cards (2960
  // bytes) grow to 5760. This relies on the header string starting empty for each HDU.
  header.resize((header.size() + block - 1) / block * block, ' ');
}

// The bit_cast to an unsigned type of the same size keeps the bit pattern of floats and negative
// numbers, and the shifts then take the highest byte first: -2 as a 16-bit integer is written FF
// FE.
template <class T>
void put_big_endian(std::vector<std::uint8_t>& out, T value) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  const U bits = std::bit_cast<U>(value);
  for (int shift = static_cast<int>(8 * sizeof(T)) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

// Writes the samples as they come; their number is not compared with the axes in the header.
void put_data(std::vector<std::uint8_t>& out, const ImageHdu& hdu) {
  const std::size_t start = out.size();
  for (double v : hdu.stored) {
    switch (hdu.bitpix) {
      case 8: put_big_endian(out, num::round_sat<std::uint8_t>(v)); break;
      case 16: put_big_endian(out, num::round_sat<std::int16_t>(v)); break;
      case 32: put_big_endian(out, num::round_sat<std::int32_t>(v)); break;
      case 64: put_big_endian(out, num::round_sat<std::int64_t>(v)); break;
      case -32: put_big_endian(out, static_cast<float>(v)); break;
      case -64: put_big_endian(out, v); break;
      default: break;  // an unknown BITPIX writes a header with no data
    }
  }
  // The padding is measured from the start of this data unit. An HDU without samples gets none, as
  // 0 rounds up to 0.
  const std::size_t written = out.size() - start;
  out.resize(start + (written + block - 1) / block * block, 0);
}

}  // namespace

std::string format_card(const Card& card) {
  std::string key = card.key;
  if (key.size() < 8) key.resize(8, ' ');
  std::string text;
  // END takes this path too: its key is padded to 8 columns and the rest of the card is blank.
  if (std::holds_alternative<NoValue>(card.value)) {
    text = key + card.comment;
  } else {
    text = key + "= " + value_text(card.value);
    if (!card.comment.empty()) text += " / " + card.comment;
  }
  // The resize does two jobs: it pads a short card with spaces and cuts a long one.
  text.resize(card_len, ' ');
  return text;
}

ImageHdu image_hdu(const ImageBuf& image, const EncodeOptions& o) {
  ImageHdu hdu;
  hdu.bitpix = o.bitpix;
  hdu.axes = {static_cast<std::int64_t>(image.width), static_cast<std::int64_t>(image.height)};
  if (image.channels > 1) hdu.axes.push_back(static_cast<std::int64_t>(image.channels));
  const bool is_float = o.bitpix < 0;
  double white = o.white;
  // A white of 0 asks for the default of the sample type.
  if (white == 0) {
    switch (o.bitpix) {
      case 8: white = 255; break;
      case 16: white = 65535; break;
      case 32: white = 4294967295.0; break;
      case 64: white = 65535; break;
      default: white = 1; break;
    }
  }
  // The offset moves the unsigned range onto the signed one. With 16 bits and the default white, a
  // sample of 0 is stored as 0 - 32768 = -32768 and a sample of 1 as 65535 - 32768 = 32767, the
  // two ends of the type. Other types keep 0 and get no BZERO card.
  double zero = 0;
  if (o.unsigned_offset && o.bitpix == 16) zero = 32768;
  if (o.unsigned_offset && o.bitpix == 32) zero = 2147483648.0;
  if (zero != 0) {
    hdu.bzero = zero;
    hdu.bscale = 1.0;
  }
  hdu.stored.reserve(image.data.size());
  for (std::size_t c = 0; c < image.channels; ++c) {
    for (std::size_t r = 0; r < image.height; ++r) {
      // With bottom_up and a height of 100, the first row written is row 99.
      const std::size_t y = o.bottom_up ? image.height - 1 - r : r;
      for (std::size_t x = 0; x < image.width; ++x) {
        const double physical = static_cast<double>(image.at(c, x, y)) * white;
        // Values outside the type's range are kept here; put_data saturates them when it writes.
        hdu.stored.push_back(is_float ? physical : std::round(physical - zero));
      }
    }
  }
  return hdu;
}

std::vector<std::uint8_t> encode(const FitsFile& file, const Damage& damage) {
  std::vector<std::uint8_t> out;
  auto put_hdu = [&](const ImageHdu& hdu, bool primary) {
    std::string header;
    put_structure(header, hdu, primary, !file.extensions.empty());
    out.insert(out.end(), header.begin(), header.end());
    put_data(out, hdu);
  };
  put_hdu(file.primary, true);
  for (const ImageHdu& ext : file.extensions) put_hdu(ext, false);
  // Patches run in list order, so a later one wins where two overlap. The buffer grows with zero
  // bytes before the copy, which needs the room to exist.
  for (const Damage::Patch& patch : damage.patches) {
    if (out.size() < patch.offset + patch.bytes.size()) out.resize(patch.offset + patch.bytes.size(), 0);
    std::memcpy(out.data() + patch.offset, patch.bytes.data(), patch.bytes.size());
  }
  // This only shortens: a length at or beyond the end changes nothing.
  if (damage.truncate_to && *damage.truncate_to < out.size()) out.resize(*damage.truncate_to);
  return out;
}

// A block holds exactly 36 cards, so steps of 80 bytes from the start stay on card boundaries in
// later headers too. Data units are compared along the way. The padding keeps NAXIS from matching
// NAXIS1.
std::optional<std::size_t> find_card(const std::vector<std::uint8_t>& bytes, std::string_view key) {
  std::string padded(key);
  if (padded.size() < 8) padded.resize(8, ' ');
  for (std::size_t pos = 0; pos + card_len <= bytes.size(); pos += card_len) {
    if (std::memcmp(bytes.data() + pos, padded.data(), padded.size()) == 0) return pos;
  }
  return std::nullopt;
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             const std::vector<std::uint8_t>& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  if (!stream) return std::unexpected(fmt::format("cannot create {}", path.string()));
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write error that shows up only then is still caught by the
  // test below.
  stream.close();
  if (!stream) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const FitsFile& file,
                                            const Damage& damage) {
  return write_bytes(path, encode(file, damage));
}

}  // namespace nightloom::testsupport::fits
