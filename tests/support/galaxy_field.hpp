// A finished deep-sky picture of known truth for star removal: a flat sky
// with a slight gradient, galaxies of 20 to 80 px FWHM and compact stars of
// 2 to 4 px FWHM, with noise, every sample in 0..1. Beside the picture it
// keeps the truth without stars (sky, galaxies and the same noise), the
// galaxies' own light and both truth lists, so a test can ask how much of
// each galaxy's light a starless layer kept and how much of each star's it
// left. Seeded: one seed gives the same bits on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

/// One galaxy of the truth list: an elliptical profile whose surface
/// brightness falls to half its peak at fwhm_px / 2 along the major axis.
struct Galaxy {
  double x = 0;
  double y = 0;
  double fwhm_px = 40;     ///< along the major axis
  double peak = 0.3;       ///< above the sky
  double axis_ratio = 1;   ///< minor / major, in (0, 1]
  double angle_deg = 0;    ///< major axis, turning from +x toward +y
  bool exponential = true; ///< exp(-r / h) (a disc); false: a Gaussian (an elliptical)
  double bulge_share = 0;  ///< a central Gaussian bulge whose peak is this share of `peak`
  double bulge_fwhm_px = 0;  ///< the bulge's FWHM; 0: fwhm_px / 6
  /// Two logarithmic spiral arms in the disc's own plane: the disc's light
  /// times 1 + arm_amplitude * cos(2 (phi - ln(r / h) / tan(pitch))), h the
  /// disc's scale length, the arms fading in over the inner scale length.
  /// 0: no arms.
  double arm_amplitude = 0;
  double arm_pitch_deg = 21.5;
};

/// The galaxy's light at (x, y), above the sky.
[[nodiscard]] double galaxy_light(const Galaxy& g, double x, double y);

struct GalaxyFieldOptions {
  std::size_t width = 720;
  std::size_t height = 540;
  double sky = 0.10;             ///< at the left edge
  double sky_gradient = 0.02;    ///< added across the width
  double noise = 0.004;
  std::size_t star_count = 220;
  double star_fwhm_min = 2.0;
  double star_fwhm_max = 4.0;
  double star_peak_min = 0.04;   ///< faintest star's peak above the sky
  double star_peak_max = 0.85;
  /// Stars keep this many galaxy FWHMs (major axis) from every galaxy centre.
  double star_clearance = 1.6;
};

struct GalaxyField {
  ImageBuf image;              ///< sky + galaxies + stars + noise, clamped to 0..1
  ImageBuf starless_truth;     ///< the same without the stars, clamped to 0..1
  std::vector<double> galaxy_light;  ///< per pixel, the galaxies' light (no sky, no noise)
  std::vector<Galaxy> galaxies;
  std::vector<Star> stars;     ///< Gaussian stars (flux = their total light)
};

/// The three galaxies the star-removal tests use: a face-on spiral of 80 px
/// FWHM with a bulge, an inclined disc of 32 px and an elliptical of 20 px,
/// placed for a picture of at least 720 x 540.
[[nodiscard]] std::vector<Galaxy> standard_galaxies();

/// Spirals like those of a real session: a two-armed spiral with a small
/// bulge, exponential scale length 34 px (about 300 px across), axis ratio
/// 0.69, arm amplitude 0.6 and pitch 21.5 degrees, and two small ones of
/// scale length 11 px (about 100 px across) with arms of amplitude 0.3,
/// placed for a picture of at least 900 x 640.
[[nodiscard]] std::vector<Galaxy> spiral_galaxies();

/// Renders the field: the galaxies as given, random stars (uniform in
/// position outside the galaxies' clearance, peaks log-uniform, FWHM
/// uniform in the range) and Gaussian noise, all from `seed`.
[[nodiscard]] GalaxyField make_galaxy_field(const GalaxyFieldOptions& options, const std::vector<Galaxy>& galaxies,
                                            std::uint64_t seed);

}  // namespace nightloom::testsupport
