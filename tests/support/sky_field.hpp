// Synthetic sky for the plate solver, the photometric calibration and the
// plane gradient rule: a small random star catalogue around a pointing, and
// pictures rendered from it under a known pointing, scale, rotation and
// mirroring, with per-star colours and per-channel instrument gains.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/platesolve/plate_solution.hpp"
#include "engine/platesolve/star_catalogue.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

/// `count` stars uniform on the sky within a square patch of `half_deg`
/// (in declination, and in RA scaled by 1/cos dec) around (ra, dec):
/// magnitudes uniform in 6..11.5, colour indices in -0.3..2.0; sorted by
/// declination as the packed catalogue is.
[[nodiscard]] std::vector<photometric::CatalogueStar> synthetic_catalogue(double ra_deg, double dec_deg,
                                                                          double half_deg, std::size_t count,
                                                                          std::uint64_t seed);

struct SkyFieldOptions {
  std::size_t width = 3000;
  std::size_t height = 2000;
  double ra_deg = 0;  ///< true picture centre
  double dec_deg = 0;
  double scale_arcsec = 2.0;
  double rotation_deg = 0;  ///< picture -> north-up frame turn, about the centre
  bool mirrored = false;    ///< the picture flipped left to right
  std::size_t channels = 1;
  std::array<double, 3> gains{1.0, 1.0, 1.0};  ///< instrument gain per channel
  bool coloured = false;  ///< per-star colour from its B-V (see .cpp)
  double flux_unit = 0.02;  ///< total flux of a magnitude-12 star
  double fwhm_px = 3.0;
  double sky = 0.05;
  double noise = 2e-4;
};

struct SkyField {
  ImageBuf image;
  /// Picture position of every catalogue star (NaN when not projectable),
  /// in catalogue order.
  std::vector<std::array<double, 2>> positions;
};

/// Renders the catalogue stars that fall on the picture.
[[nodiscard]] SkyField render_sky_field(const std::vector<photometric::CatalogueStar>& catalogue,
                                        const SkyFieldOptions& options, std::uint64_t seed);

/// True colour ratios of a star of index bv: (red, green, blue) with green 1,
/// so that -2.5 log10(blue/green) = 0.6 (bv - 0.65) and -2.5 log10(green/red)
/// = 0.5 (bv - 0.65): a star of index 0.65 is white.
[[nodiscard]] std::array<double, 3> star_colour(double bv);

/// Sky position to picture position under `solution` (projection, then the
/// inverse transform), or NaN.
[[nodiscard]] std::array<double, 2> solved_position(const PlateSolution& solution, double ra_deg, double dec_deg);

}  // namespace nightloom::testsupport
