// A small FITS writer for test fixtures (readers under test parse what it
// writes; hostile fixtures are made by truncating or patching its bytes).
//
// Layout: a primary HDU, then optional IMAGE extensions. Each header is
// 80-byte cards padded with spaces to a multiple of 2880 bytes; each data
// unit is big-endian samples padded with zero bytes to a multiple of 2880.
// Cards are written in fixed format: key in columns 1-8, "= " in 9-10,
// strings quoted from column 11 (at least 8 characters inside the quotes,
// quotes doubled), numbers and logicals right-aligned to column 30, then
// " / comment". A card longer than 80 characters is cut at 80.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport::fits {

/// A value written exactly as given (columns 11-80), for malformed or
/// unusual values ("1.5D3", "  12:30:45", a bad logical).
struct RawValue {
  std::string text;
};

/// No value: a commentary card (COMMENT, HISTORY, blank key) written as the
/// key followed by the comment text from column 9.
struct NoValue {};

using CardValue = std::variant<NoValue, std::string, double, std::int64_t, bool, RawValue>;

struct Card {
  std::string key;
  CardValue value;
  std::string comment;
};

/// One 80-character card in fixed format.
[[nodiscard]] std::string format_card(const Card& card);

/// One image header-and-data unit.
struct ImageHdu {
  int bitpix = 16;  ///< 8, 16, 32, 64, -32 or -64
  /// NAXIS1 (width), NAXIS2 (height), NAXIS3 (planes) ...; empty for no data.
  std::vector<std::int64_t> axes;
  /// Stored (not physical) values in file order, NAXIS1 fastest. Integer
  /// types round to nearest and saturate at their range; NaN becomes 0.
  std::vector<double> stored;
  std::optional<double> bzero;   ///< written as an integer when whole
  std::optional<double> bscale;  ///< likewise
  /// Written after the structural cards and BZERO/BSCALE, before END.
  std::vector<Card> cards;
};

struct FitsFile {
  ImageHdu primary;
  std::vector<ImageHdu> extensions;  ///< written as XTENSION= 'IMAGE   '
};

/// How a picture's samples become stored values.
struct EncodeOptions {
  int bitpix = 16;
  /// Physical value of a sample of 1.0 (0: the type's unsigned maximum for
  /// integer types, 255 / 65535 / 4294967295; 1 for float types; for BITPIX 64
  /// 65535).
  double white = 0;
  /// Store 16- and 32-bit data as unsigned with the usual BZERO offset
  /// (32768, 2147483648); off: signed, no BZERO card.
  bool unsigned_offset = true;
  /// Write the picture's last row first (the file then reads bottom-up).
  bool bottom_up = false;
};

/// An HDU holding the picture: NAXIS 2 for one plane, 3 for more (planes
/// in order); stored = round((sample * white - bzero)) for integer types.
[[nodiscard]] ImageHdu image_hdu(const ImageBuf& image, const EncodeOptions& options = {});

/// Damage applied to the encoded bytes, in this order: each patch
/// overwrites bytes at its offset (growing the file if it reaches past the
/// end), then the file is cut to `truncate_to` bytes.
struct Damage {
  struct Patch {
    std::size_t offset = 0;
    std::string bytes;
  };
  std::vector<Patch> patches;
  std::optional<std::size_t> truncate_to;
};

/// The complete file.
[[nodiscard]] std::vector<std::uint8_t> encode(const FitsFile& file, const Damage& damage = {});

/// Byte offset of the first card whose key is `key` (padded to 8
/// columns), searching every 80-byte card from the start of the file; for
/// aiming Damage patches at a card.
[[nodiscard]] std::optional<std::size_t> find_card(const std::vector<std::uint8_t>& bytes, std::string_view key);

/// Writes the file; fails with a sentence naming the path.
[[nodiscard]] std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                          const FitsFile& file, const Damage& damage = {});
/// Writes raw bytes (for fixtures assembled by hand).
[[nodiscard]] std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                                           const std::vector<std::uint8_t>& bytes);

}  // namespace nightloom::testsupport::fits
