// The smooth sky background of a linear stacked picture: fitting it,
// taking it out, and judging how uneven it is.
//
// `remove_gradient` fits a surface to the sky tiles of each channel (a
// robust polynomial in picture coordinates, or a smoothed tile surface) and
// subtracts it, adding the surface's mean back so the picture keeps its
// level. `fit_model` is the robust least-squares polynomial fit behind it
// (local normalisation uses it too). `assess_gradient` measures the spread
// of a stack's sky and suggests a surface. `sky_samples` and `sky_spread`
// are the small sky statistics of a tile grid.
//
// Coordinates:  a sample or pixel at column px, row py of a W x H plane
//               sits at x = -1 + 2 px / W, y = -1 + 2 py / H (no half-pixel
//               shift); polynomial terms are x^i y^j for i = 0..d, j = 0..d-i
//               in that order (linear: 1, y, x).
// Input:        linear pictures of any channel count; non-finite samples
//               are left to the tile grid, which ignores them.
// Output:       new pictures; the input is never changed. Nothing fails as a
//               whole: a channel whose fit fails is left as it is.
// Determinism:  bit-identical for any thread count (per-pixel work writes
//               its own samples; sums are folded in fixed chunks in order).
// Memory:       one surface plane (4 B/px) besides the output copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/stars/star_background.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::background {

/// The background surface. Linear, quadratic and cubic are polynomials of
/// degree 1, 2 and 3; adaptive is a smoothed surface of sky tiles.
enum class BackgroundModel : std::uint8_t { linear = 0, quadratic = 1, cubic = 2, adaptive = 3 };

/// "linear", "quadratic", "cubic" or "adaptive".
[[nodiscard]] std::string_view model_name(BackgroundModel model) noexcept;

/// Polynomial degree of a model (0 for adaptive).
[[nodiscard]] int model_degree(BackgroundModel model) noexcept;

/// One sky sample in picture coordinates (see the header).
struct SkySample {
  double x = 0;
  double y = 0;
  double value = 0;
};

/// A fitted polynomial: one coefficient per term in term order.
struct PolynomialFit {
  std::vector<double> coefficients;
  std::uint64_t kept = 0;      ///< samples in the final fit
  std::uint64_t rejected = 0;  ///< samples left out of the final fit
};

/// What `remove_gradient` made.
struct GradientRemoval {
  ImageBuf image;
  std::uint64_t samples = 0;   ///< kept samples over all channels (tiles for adaptive)
  std::uint64_t rejected = 0;  ///< rejected samples over all channels (0 for adaptive)
  float amplitude = 0.0f;      ///< largest peak-to-peak range of a subtracted surface
  BackgroundModel model = BackgroundModel::linear;
};

/// How uneven the sky of a stack is, and the surface suggested for it.
struct SkyGradient {
  float gradient = 0.0f;         ///< P95 - P5 of the sky tiles as a share of the sky level
  float colour_residual = 0.0f;  ///< spread of the colour difference left by a plane fit
  BackgroundModel suggestion = BackgroundModel::linear;  ///< linear, quadratic or cubic
};

/// Tile side of `remove_gradient`: clamp(min(width, height) / 24, 24, 128).
[[nodiscard]] std::size_t gradient_tile_side(std::size_t width, std::size_t height) noexcept;

/// Number of terms of a polynomial of degree d: (d+1)(d+2)/2.
[[nodiscard]] std::size_t term_count(int degree) noexcept;

/// Subtracts the fitted sky surface of every channel. `mask` (width x
/// height, >= 0.5 marks sky) chooses the tiles of a polynomial fit; a mask
/// of another length, or any mask with adaptive, is ignored.
[[nodiscard]] GradientRemoval remove_gradient(const ImageBuf& image, BackgroundModel model,
                                              std::span<const float> mask = {});

/// Robust polynomial fit of degree 1..3 to sky samples: least squares on the
/// kept samples, then samples outside [m - 4s, m + 2s] of the residuals are
/// left out (an outer-ring sample may stand up to 8 % of the sky level
/// high) and the fit is repeated, at most four fits in all. None when there
/// are fewer than 3 x terms samples, fewer than 2 x terms kept, a
/// near-singular system or a non-finite coefficient.
[[nodiscard]] std::optional<PolynomialFit> fit_model(std::span<const SkySample> samples,
                                                     int degree);

/// Measures the sky gradient of a stack and suggests a surface: quadratic
/// from a gradient of 0.15, cubic from 0.6; below that quadratic when the
/// colour residual exceeds 0.005, else linear.
[[nodiscard]] SkyGradient assess_gradient(const ImageBuf& image);

/// The levels whose coverage is at least 0.5, in tile order, when at least 4
/// qualify and they are at least an eighth of all tiles; otherwise (and when
/// the two lists differ in length) a copy of all levels.
[[nodiscard]] std::vector<float> sky_samples(std::span<const float> coverage,
                                             std::span<const float> levels);

/// max(P95 - P5, 0) of the grid's sky samples (positions round((n-1)*p));
/// 0 for a grid without tiles.
[[nodiscard]] float sky_spread(const stars::BackgroundGrid& grid);

// Steps, public so that each can be tested on its own.

/// One sky sample per tile at the tile centres (T div 2 + c T, T div 2 + r T),
/// row by row. With a mask of width x height values, only tiles whose centre
/// pixel (clamped into the picture) has a mask value of at least 0.5.
[[nodiscard]] std::vector<SkySample> tile_samples(const stars::BackgroundGrid& grid,
                                                  std::span<const float> mask = {});

/// Keep flag (1 or 0) per tile: level at most median + 2 sigma of the
/// well-covered tiles, and coverage at least 0.5; all tiles when fewer than
/// a quarter would be kept.
[[nodiscard]] std::vector<std::uint8_t> select_sky_tiles(const stars::BackgroundGrid& grid);

/// Gaussian-weighted (sigma 6 tiles, reach 12) mean of the kept tiles' levels
/// around each tile; 0 for a tile with no kept tile in reach.
[[nodiscard]] std::vector<float> smooth_tiles(const stars::BackgroundGrid& grid,
                                              std::span<const std::uint8_t> keep);

/// Bilinear surface of per-tile values over the whole plane, with tile
/// values at the tile centres and held flat beyond the outer centres.
/// Writes width x height values into `out`.
void interpolate_tiles(const stars::BackgroundGrid& grid, std::span<const float> smoothed,
                       std::span<float> out);

/// The polynomial's value at (x, y), in double precision.
[[nodiscard]] double evaluate_model(std::span<const double> coefficients, int degree, double x,
                                    double y);

/// v := v - (surface - mean) for every sample, on the pool.
void subtract_model(std::span<float> plane, std::span<const float> surface, float mean);

}  // namespace nightloom::background
