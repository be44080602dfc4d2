// Bayer colour-filter cells and demosaicing of one-plane mosaics.
//
// The colour of the sample at column x and row y of a mosaic is the cell's
// entry at (y mod 2, x mod 2), counted from the first stored sample; colours
// are red 0, green 1, blue 2, which is also the order of the output planes.
//
// Input:        width x height samples, row after row (exactly that many).
// Output:       a fresh 3-plane ImageBuf of the same size; the input is not
//               changed and nothing is clamped except where stated.
// Determinism:  both routines give the same bits for any thread count.
// Memory:       the output image only; nothing per pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "imagebuf/imagebuf.hpp"

namespace nightloom {

class FitsHeader;

struct CfaPattern {
  enum Value : std::uint8_t { RGGB = 0, BGGR = 1, GRBG = 2, GBRG = 3 };
  Value value = RGGB;

  /// "RGGB", "BGGR", "GRBG" or "GBRG" in any letter case, optionally quoted
  /// and padded; anything else (inner white space included) gives none.
  [[nodiscard]] static std::optional<CfaPattern> parse(std::string_view text);
  [[nodiscard]] std::string_view name() const noexcept;
  /// Colour (0 red, 1 green, 2 blue) of the sample at column x, row y.
  [[nodiscard]] int colour_at(std::size_t x, std::size_t y) const noexcept;
  /// The cell seen from one column further on (RGGB <-> GRBG, BGGR <-> GBRG).
  [[nodiscard]] CfaPattern shifted_column() const noexcept;
  /// The cell seen from one row further on (RGGB <-> GBRG, BGGR <-> GRBG).
  [[nodiscard]] CfaPattern shifted_row() const noexcept;

  friend bool operator==(const CfaPattern&, const CfaPattern&) = default;
};

namespace bayer {

/// The cell that applies to the plane in the order the file stores it.
///
/// BAYERPAT (then BAYERPATTERN, COLORTYP) names the cell of the picture
/// seen top-down from its declared origin; the first present alias decides.
/// A "BOTTOM-UP" ROWORDER means the stored first row is the picture's last
/// row, so an even number of rows (NAXIS2) shifts the cell by one row; an
/// odd YBAYROFF shifts it by one row, an odd XBAYROFF by one column.
[[nodiscard]] std::optional<CfaPattern> cfa_from_header(const FitsHeader& header);

/// Each missing colour is the mean of that colour among the (up to) eight
/// neighbours inside the image, or the own sample when there is none.
/// Runs on the calling thread.
[[nodiscard]] ImageBuf debayer_bilinear(std::span<const float> samples, std::size_t width,
                                        std::size_t height, CfaPattern pattern);

/// Gradient-corrected 5 x 5 linear interpolation in the interior (values
/// below 0 and NaN become 0), the bilinear rule within two pixels of an
/// edge. Runs in row bands on the shared pool.
[[nodiscard]] ImageBuf debayer_gradient_par(std::span<const float> samples, std::size_t width,
                                            std::size_t height, CfaPattern pattern);

}  // namespace bayer
}  // namespace nightloom
