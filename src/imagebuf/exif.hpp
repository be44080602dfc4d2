// Our own small EXIF readers: the lens focal length of a JPEG and the
// orientation an image file records. Best effort: any read past the end,
// a wrong marker or an unexpected entry type means "no value", never a
// failure of the load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nightloom::exif {

/// Bytes of a JPEG that the focal-length scan reads at most.
inline constexpr std::size_t jpeg_scan_bytes = 262144;

/// The TIFF block of the first EXIF APP1 segment of JPEG bytes.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> jpeg_exif_block(
    std::span<const std::uint8_t> data);
/// FocalLength (920A, RATIONAL, above 0), else FocalLengthIn35mmFilm (A405,
/// SHORT, not 0), from the EXIF IFD of a TIFF block.
[[nodiscard]] std::optional<double> focal_length_from_block(std::span<const std::uint8_t> block);
/// Orientation (0112, SHORT, 1..8) of IFD0 of a TIFF block.
[[nodiscard]] std::optional<std::uint16_t> orientation_from_block(
    std::span<const std::uint8_t> block);

/// The focal length of a JPEG file (first 262144 bytes only).
[[nodiscard]] std::optional<double> jpeg_focal_length(const std::string& path);
/// The EXIF orientation code of a JPEG, PNG or TIFF file (recognised by
/// content): the one its APP1 EXIF, eXIf chunk or Orientation tag records,
/// 1 when it records none (or an invalid one); none for any other file or
/// one that cannot be read.
[[nodiscard]] std::optional<std::uint16_t> image_orientation(const std::string& path);

}  // namespace nightloom::exif
