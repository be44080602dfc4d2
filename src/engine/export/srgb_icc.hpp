// The sRGB colour profile embedded in every exported JPEG, PNG and TIFF.
//
// A 2500-byte ICC version 2.1 display profile ("mntr", RGB data, XYZ
// connection space, D50 illuminant), big-endian throughout. Its nine tags
// are listed in the table in the byte order of their signatures (bTRC,
// bXYZ, cprt, desc, gTRC, gXYZ, rTRC, rXYZ, wtpt); the three tone curves
// share one 1024-entry curve of the sRGB decoding function. The bytes are
// built once from these values on first use and never change afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nightloom::exporting {

/// Length of the profile in bytes.
inline constexpr std::size_t srgb_icc_size = 2500;

/// The profile's bytes (the `SRGB_ICC` constant of the export).
[[nodiscard]] std::span<const std::uint8_t, srgb_icc_size> srgb_icc();

}  // namespace nightloom::exporting
