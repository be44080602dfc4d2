// Synthetic pictures with known truth for tests: star fields, sky,
// noise, defects, trails, known transforms, Bayer mosaics and planets.
//
// Coordinates: pixel (i, j) is column i of row j, rows top to bottom; its
// centre is at (i, j) and it covers [i - 0.5, i + 0.5] x [j - 0.5, j + 0.5].
// A star at (10, 20) is centred on pixel (10, 20); its intensity-weighted
// centroid over pixel indices is (10, 20).
//
// Determinism: everything random takes a seed and draws through
// testsupport::Rng (same bits on every machine). Rendering runs on the pool
// in row bands and each pixel sums its contributions in list order, so the
// result is bit-identical for any thread count; rendering uses libm's
// exp/erf/pow, so pictures are bit-identical wherever the C library is the
// same and agree to ~1e-7 elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

// ---------------------------------------------------------------- stars

/// One star of the truth list.
struct Star {
  double x = 0;            ///< centre, pixel coordinates (see above)
  double y = 0;
  double flux = 0;         ///< total flux: the sum over an unbounded plane, in image units
  double fwhm_px = 3;      ///< full width at half maximum along the major axis
  double ellipticity = 0;  ///< 1 - minor/major, in [0, 1)
  double angle_deg = 0;    ///< direction of the major axis, turning from +x toward +y
};

/// Gaussian FWHM of a given sigma: 2 sqrt(2 ln 2) sigma.
[[nodiscard]] constexpr double fwhm_from_sigma(double sigma_px) { return 2.3548200450309493 * sigma_px; }
[[nodiscard]] constexpr double sigma_from_fwhm(double fwhm_px) { return fwhm_px / 2.3548200450309493; }

enum class PsfShape {
  gaussian,  ///< exp(-r^2 / (2 sigma^2))
  moffat,    ///< (1 + r^2 / alpha^2)^-beta, alpha from the FWHM and beta
};

enum class PsfSampling {
  /// Each pixel gets the PSF's integral over its area: exact (erf) for a
  /// Gaussian whose axes lie along x and y, a midpoint rule otherwise, on
  /// an n x n sub-grid within two FWHM of the centre (n odd, 3 or more,
  /// finer for narrow stars; error there below 0.2%) and 3 x 3 beyond.
  integrated,
  /// Each pixel gets the PSF's value at its centre (times the pixel area).
  point,
};

struct PsfOptions {
  PsfShape shape = PsfShape::gaussian;
  double moffat_beta = 4.765;  ///< above 1 (the flux is infinite otherwise); less counts as 1.05
  PsfSampling sampling = PsfSampling::integrated;
};

/// Distance from the centre, in units of the major-axis FWHM, out to which
/// a star is drawn: beyond it the PSF holds less than 1e-4 of the flux (a
/// Gaussian: 6.4 sigma; a Moffat: grows as beta falls, ~4.2 FWHM at 4.765).
[[nodiscard]] double render_radius_px(const Star& star, const PsfOptions& psf);

/// Adds each star to every plane, scaled per plane by `plane_gain` (all 1
/// when empty; otherwise one gain per plane). Stars are drawn only within
/// render_radius_px of their centre and only where they fall on the picture;
/// a star with a non-finite centre or flux is left out.
void add_stars(ImageBuf& image, std::span<const Star> stars, const PsfOptions& psf = {},
               std::span<const double> plane_gain = {});

/// Options for a random star list with a power-law brightness distribution.
struct RandomStarOptions {
  std::size_t count = 100;
  std::size_t width = 0;
  std::size_t height = 0;
  double margin_px = 0;   ///< centres stay this far inside the picture
  double flux_min = 100;  ///< faintest total flux
  double flux_max = 1e5;  ///< brightest total flux
  /// Star counts per magnitude grow as 10^(slope * m), i.e. N(> F) ~ F^(-2.5 slope);
  /// 0 spreads magnitudes uniformly.
  double counts_slope_per_mag = 0.4;
  double fwhm_px = 3;
  double ellipticity = 0;
  double angle_deg = 0;
  /// When > 0, a centre closer than this to an earlier star is drawn again
  /// (up to 100 times; a star that finds no room is left out, so a crowded
  /// field may return fewer than `count`).
  double min_separation_px = 0;
};

/// A random star list, brightest first.
[[nodiscard]] std::vector<Star> random_stars(const RandomStarOptions& options, std::uint64_t seed);

/// A picture and the stars drawn on it.
struct StarField {
  ImageBuf image;
  std::vector<Star> stars;
};

/// A zero background with the given stars (see add_stars).
[[nodiscard]] StarField render_star_field(std::size_t width, std::size_t height, std::span<const Star> stars,
                                          const PsfOptions& psf = {}, std::size_t channels = 1);
/// A zero background with random_stars(options, seed) drawn on one plane.
[[nodiscard]] StarField random_star_field(const RandomStarOptions& options, const PsfOptions& psf,
                                          std::uint64_t seed);

// ------------------------------------------------------ known transforms

/// x' = a x + b y + c, y' = d x + e y + f.
struct Affine {
  double a = 1, b = 0, c = 0;
  double d = 0, e = 1, f = 0;

  /// Turn by `angle_deg` (from +x toward +y) and scale by `scale` about
  /// (centre_x, centre_y), then shift by (shift_x, shift_y).
  [[nodiscard]] static Affine similarity(double shift_x, double shift_y, double angle_deg, double scale,
                                         double centre_x, double centre_y);
  [[nodiscard]] static Affine translation(double shift_x, double shift_y);

  [[nodiscard]] std::array<double, 2> apply(double x, double y) const;
  /// The inverse map (a singular map gives NaN coefficients).
  [[nodiscard]] Affine inverse() const;
  /// This map applied after `first`.
  [[nodiscard]] Affine after(const Affine& first) const;
};

/// The stars as they appear after the map: exact centres; the PSF's shape
/// matrix is carried through the linear part (FWHM, ellipticity and angle
/// follow), and flux is kept.
[[nodiscard]] std::vector<Star> transform_stars(std::span<const Star> stars, const Affine& map);

// -------------------------------------------------------- sky and noise

/// A smooth sky: level at the picture's centre plus a linear gradient,
/// times the radial vignetting factor.
struct Sky {
  double level = 0;
  double gradient_x = 0;  ///< change per pixel along +x
  double gradient_y = 0;  ///< change per pixel along +y
  double vignetting = 0;  ///< fraction of light lost at the corners (see vignetting_factor)
};

/// 1 - vignetting * (r / r_corner)^2, r measured from the picture's centre
/// ((width - 1) / 2, (height - 1) / 2) to (x, y).
[[nodiscard]] double vignetting_factor(double vignetting, std::size_t width, std::size_t height, double x,
                                       double y);
/// The sky's true value at (x, y) for a picture of the given size.
[[nodiscard]] double sky_at(const Sky& sky, std::size_t width, std::size_t height, double x, double y);
/// Adds the sky to every plane.
void add_sky(ImageBuf& image, const Sky& sky);
/// Multiplies every sample by vignetting_factor (stars and sky alike).
void apply_vignetting(ImageBuf& image, double vignetting);

/// Photon shot noise and read noise of a sensor with `electrons_per_unit`
/// electrons per image unit: a sample v becomes Poisson(v * g) / g +
/// Normal(0, read_noise_e) / g. Samples at or below 0 get read noise only;
/// NaN stays NaN. Its standard deviation is noise_sigma(v).
struct SensorNoise {
  double electrons_per_unit = 1000;
  double read_noise_e = 0;

  [[nodiscard]] double sigma_at(double value) const;
};

/// Adds sensor noise; the draws for each row of each plane come from their
/// own stream, so the result does not depend on the thread count.
void add_sensor_noise(ImageBuf& image, const SensorNoise& noise, std::uint64_t seed);
/// Adds Normal(0, sigma) to every sample (same streams as above).
void add_gaussian_noise(ImageBuf& image, double sigma, std::uint64_t seed);

// ------------------------------------------------- defects and artefacts

/// A pixel forced to a fixed value in every plane.
struct Defect {
  std::size_t x = 0;
  std::size_t y = 0;
  float value = 0;
  bool is_hot = false;
};

struct DefectOptions {
  std::size_t hot_count = 0;
  std::size_t cold_count = 0;
  float hot_value = 1;
  float cold_value = 0;
  std::size_t margin_px = 0;  ///< defects stay this far from the border
};

/// Sets hot and cold pixels at distinct random positions (hot ones first in
/// the list); at most as many as fit inside the margin.
std::vector<Defect> add_defects(ImageBuf& image, const DefectOptions& options, std::uint64_t seed);

/// A straight trail (satellite, plane): every point within width_px / 2 of
/// the segment (x0, y0)-(x1, y1) has `brightness` added.
struct Trail {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width_px = 2;
  double brightness = 0.5;
};

/// Adds the trail to every plane; each pixel gets brightness times the
/// fraction of its area the trail covers (4 x 4 sub-samples).
void add_trail(ImageBuf& image, const Trail& trail);

/// Clips every sample above `level` to `level`; returns how many it clipped.
std::size_t clip_saturation(ImageBuf& image, float level);

// --------------------------------------------------------------- colour

/// Colour filter arrays; the name lists the top-left 2 x 2 cell row by row.
enum class CfaPattern { rggb, bggr, grbg, gbrg };

/// Plane (0 red, 1 green, 2 blue) the filter at (x, y) passes, rows top-down.
[[nodiscard]] int cfa_channel(CfaPattern pattern, std::size_t x, std::size_t y);
/// A one-plane mosaic: each pixel keeps the plane its filter passes. Needs
/// three planes (returns an empty picture otherwise).
[[nodiscard]] ImageBuf bayer_mosaic(const ImageBuf& rgb, CfaPattern pattern);

// -------------------------------------------------------------- planets

/// A limb-darkened disc with parallel bands.
struct Planet {
  double centre_x = 0;
  double centre_y = 0;
  double radius_px = 10;
  double brightness = 0.8;      ///< at the centre of the disc, before bands
  double limb_darkening = 0.5;  ///< u in I = 1 - u (1 - mu), mu = sqrt(1 - (r/R)^2)
  int band_count = 0;           ///< dark bands between the poles
  double band_contrast = 0.2;   ///< depth of a band: I *= 1 - contrast * (1 - cos(...)) / 2
  double band_angle_deg = 0;    ///< bands run along this direction (0: along +x)
  double blur_sigma_px = 0;     ///< Gaussian seeing blur after drawing
  std::array<double, 3> colour{1, 1, 1};  ///< gain per plane (planes beyond 3 use 1)
};

/// The disc's true intensity at (x, y) before pixel averaging and blur.
[[nodiscard]] double planet_intensity(const Planet& planet, double x, double y);
/// A picture of the planet on black: 4 x 4 sub-samples per pixel, then the
/// blur (a separable Gaussian to 4 sigma, edges repeating the border sample;
/// our own, so that planetary tests never judge a filter by its own output).
[[nodiscard]] ImageBuf render_planet(std::size_t width, std::size_t height, std::size_t channels,
                                     const Planet& planet);

/// A colour deep-sky render for benchmarks: flat planes at 0.10, 0.09 and
/// 0.08, 3000 random stars (flux 1 to 20, 20 px from the edges) and
/// Gaussian noise of sigma 0.002.
[[nodiscard]] ImageBuf starry_render(std::size_t width, std::size_t height, std::uint64_t seed);

/// A faint star field (one star per 16,000 pixels) on a 0.08 sky with noise,
/// on `channels` equal planes, its stars drawn one by one rather than over
/// the whole picture so that tens of megapixels are made in seconds. The
/// samples are not clipped.
[[nodiscard]] ImageBuf sparse_star_field(std::size_t width, std::size_t height, std::size_t channels);

/// Light `index` of a dithered series of one field: `base` shifted by
/// (2.7 x (index mod 7), 1.9 x (index mod 5)) px and drawn on one plane, on
/// a flat sky of 0.04 with noise of sigma 0.003 (seed 1000 + index).
[[nodiscard]] ImageBuf dithered_light(std::span<const Star> base, std::size_t index, std::size_t width,
                                      std::size_t height);

}  // namespace nightloom::testsupport
