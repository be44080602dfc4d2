// Bounds-checked reading of TIFF-structured bytes (TIFF files, DNG
// containers, EXIF blocks): byte order, 16/32-bit values and IFD entries.
// Every read that would pass the end of the bytes gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nightloom::tiff {

/// One 12-byte IFD entry; `value` holds the raw 4-byte value field.
struct IfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;         ///< the field read as one 32-bit value
  std::uint16_t value16 = 0;       ///< the field's first 16-bit value
  std::uint64_t field_offset = 0;  ///< where the 4-byte field lies in the bytes
};

class ByteView {
 public:
  ByteView(std::span<const std::uint8_t> bytes, bool little_endian)
      : bytes_(bytes), little_(little_endian) {}
  /// "II" or "MM" at the start decides the byte order; anything else gives none.
  [[nodiscard]] static std::optional<ByteView> from_header(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::optional<std::uint16_t> u16(std::uint64_t at) const;
  [[nodiscard]] std::optional<std::uint32_t> u32(std::uint64_t at) const;
  /// The entries of the IFD at `at` (an entry count of 0 gives none).
  [[nodiscard]] std::optional<std::vector<IfdEntry>> ifd(std::uint64_t at) const;
  /// The 12-byte entry that starts at `at`; none when it passes the end.
  [[nodiscard]] std::optional<IfdEntry> entry_at(std::uint64_t at) const;
  /// Decodes a 12-byte entry held in `raw`.
  [[nodiscard]] IfdEntry entry(std::span<const std::uint8_t, 12> raw,
                               std::uint64_t field_offset) const;
  [[nodiscard]] bool little_endian() const noexcept { return little_; }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_ = true;
};

}  // namespace nightloom::tiff
