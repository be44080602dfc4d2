// The all-sky star catalogue packed into the program, the cone query that
// selects the stars near a pointing, and precession of a pointing of another
// epoch to the catalogue's J2000 equinox.
//
// Packed block (little-endian): 4 tag letters, u32 record count, then
// 12-byte records {f32 RA deg, f32 Dec deg, u16 magnitude x 1000, i16 B-V
// x 1000} in non-decreasing order of declination. The program's block holds
// 1,480,260 Tycho-2 stars to magnitude 11.5 (17,763,128 bytes).
//
// Lifecycle:    the expanded catalogue (about 23.7 MB) is built once, by the
//               first caller, and never freed; concurrent first callers wait.
// Concurrency:  queries are read-only and run from any thread.
// Failure:      a block whose size disagrees with its header (or a build
//               without the catalogue) leaves the catalogue empty and
//               `star_catalogue_fault` says why; nothing is ever read past
//               the block's end.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nightloom::photometric {

/// One catalogue star, J2000 equatorial.
struct CatalogueStar {
  float ra = 0.0f;      ///< degrees, 0 <= ra < 360
  float dec = 0.0f;     ///< degrees
  float mag = 0.0f;     ///< V magnitude
  float colour = 0.0f;  ///< B - V colour index
};

/// Records the program's block must hold.
inline constexpr std::uint32_t packed_star_count = 1'480'260;

/// The bytes of the packed block as linked into the program (empty when the
/// program was built without the catalogue).
[[nodiscard]] std::span<const unsigned char> packed_star_block() noexcept;

/// Expands a packed block. Fails with an internal-error sentence when the
/// block is shorter than its 8-byte header or its size is not exactly
/// 8 + 12 x (header count); nothing past the block is read.
[[nodiscard]] std::expected<std::vector<CatalogueStar>, std::string> expand_star_block(
    std::span<const unsigned char> block);

/// The program's catalogue, expanded on first use (empty when the block is
/// damaged or missing).
[[nodiscard]] const std::vector<CatalogueStar>& star_catalogue();

/// Why the program's catalogue is empty, or nothing when it loaded; also
/// refuses a block that does not hold exactly `packed_star_count` records.
[[nodiscard]] const std::optional<std::string>& star_catalogue_fault();

/// The entries of `catalogue` (sorted by declination) within the
/// declination band dec_deg +- radius_deg whose RA lies within
/// min(radius / max(|cos dec|, 0.001), 180) degrees of ra_deg (wrapping at
/// 0/360) and whose magnitude is at most mag_limit, in catalogue order.
[[nodiscard]] std::vector<CatalogueStar> catalogue_stars_near(std::span<const CatalogueStar> catalogue,
                                                              double ra_deg, double dec_deg,
                                                              double radius_deg, float mag_limit);

/// The same query on the program's catalogue.
[[nodiscard]] std::vector<CatalogueStar> catalogue_stars_near(double ra_deg, double dec_deg, double radius_deg,
                                                              float mag_limit);

/// (RA, Dec) in degrees at J2000 of a position given at `epoch` (fractional
/// year), IAU 1976 precession angles; RA in [0, 360).
[[nodiscard]] std::pair<double, double> precess_to_j2000(double ra_deg, double dec_deg, double epoch);

}  // namespace nightloom::photometric
