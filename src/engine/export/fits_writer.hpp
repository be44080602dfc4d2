// A picture as a single-HDU FITS file of 32-bit IEEE floats.
//
// Header: 80-byte ASCII cards in this order: SIMPLE, BITPIX -32, NAXIS (2 for
// one plane, 3 otherwise), NAXIS1, NAXIS2, NAXIS3 (two or more planes), BZERO
// 0.0, BSCALE 1.0, EXPTIME (three decimals), STACKCNT, OBJECT, TELESCOP and
// INSTRUME (when known), SWCREATE, one COMMENT, one HISTORY card per history
// text, END; padded with spaces to a multiple of 2880 bytes.
// Value cards: keyword in columns 1-8, "= ", the value right-aligned to end in
// column 30, then " / comment"; the field is cut after 70 bytes.
// Texts: an inner single quote is doubled, and a text whose quoted form would
// not fit in the 70-byte field is shortened so that its closing quote stays;
// characters outside printable ASCII are written in their plain ASCII form
// ("·" as "-", accented letters without their marks) before any cut,
// and those without one (control characters included) as "?", so every
// card is valid FITS. Commentary cards carry their text from column 11, cut
// after 70 bytes.
// Data: every sample exactly as it is (NaN, negatives and values above 1
// included), big-endian, plane after plane, rows from the top; padded with
// zero bytes to a multiple of 2880 bytes.
// Writing: through a 1 MiB buffer into a part file renamed over the
// destination when complete; a failure leaves nothing behind and keeps an
// earlier file. Folders are not created.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "util/failure.hpp"

namespace nightloom::exporting {

/// What the caller knows about the picture.
struct FitsHeaderFacts {
  std::optional<std::string> object;
  std::optional<std::string> telescope;
  std::optional<std::string> instrument;
  double exposure_seconds = 0.0;  ///< total integration time
  std::uint64_t frames_integrated = 0;
  std::vector<std::string> history;  ///< one HISTORY card each, in order
};

/// The header cards (each exactly 80 bytes, END included, no padding).
[[nodiscard]] std::vector<std::string> fits_header_cards(const ImageBuf& image, const FitsHeaderFacts& facts);

/// Writes the file. Fails with the system's sentence.
[[nodiscard]] Result<void> write_fits(const std::string& path, const ImageBuf& image,
                                      const FitsHeaderFacts& facts);

}  // namespace nightloom::exporting
