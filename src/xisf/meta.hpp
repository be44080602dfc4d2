// XISF metadata as FITS-style header cards, so that frame metadata and the
// Bayer cell of an XISF image are read by the same routines as for FITS.
//
// Cards, in this order (lookups see the first card of a keyword, so the
// order is the precedence): SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2, then
// NAXIS3 (two or more channels) or BAYERPAT and ROWORDER from a
// `ColorFilterArray` (one channel); IMAGETYP; copies of the `FITSKeyword`
// children; then cards from `Property` children through a fixed table
// (focal length and aperture converted from metres to millimetres).
// Invented cards other than NAXIS* say where they came from in their comment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "fits/header.hpp"
#include "xisf/container.hpp"

namespace nightloom::xisf {

/// The header of an image element; never fails, unusable metadata is skipped.
[[nodiscard]] FitsHeader meta_from_xisf(const XmlElement& image, std::uint64_t width,
                                        std::uint64_t height, std::uint64_t channels,
                                        XisfSampleFormat format);

/// The header of a file's image without reading its pixel data (neither
/// the data location nor the data size is checked).
[[nodiscard]] std::expected<FitsHeader, XisfError> read_header_only(
    const std::filesystem::path& path);

}  // namespace nightloom::xisf
