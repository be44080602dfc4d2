// Star detection and measurement: the one detector the whole engine calls.
//
// `detect_stars` models the sky on a grid of tiles, labels the connected
// groups of pixels that stand above the local background by a multiple of
// the local noise, measures each group by its intensity moments and sorts
// them into stars, trail-like elongated blobs and rejects. The result also
// carries the grid and whole-frame statistics (saturated and extended
// fractions, elongation coherence, eccentricity at the centre and edge).
//
// Input:        one plane of width * height f32 samples (luminance or one
//               channel, nominally 0..1); non-finite samples are ignored.
// Coordinates:  x is the column, y the row; the centre of the first pixel
//               is (0, 0).
// Determinism:  bit-identical for any thread count (the pool runs the
//               pre-smoothing, grid, threshold map and saturated count;
//               labelling and measuring are sequential).
// Memory:       a threshold map (4 B/px), visited marks (1 B/px), an
//               optional smoothed copy (4 B/px) and the fill stack: for the
//               duration of one call, or kept by the caller in a
//               DetectScratch and reused from frame to frame.
// Failure:      none; an empty plane gives an empty list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/stars/star_background.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom::stars {

/// Detection parameters. Every caller sets every field (start from one of
/// the presets below and adjust).
struct StarDetectOptions {
  std::uint64_t min_pixels = 0;       ///< a component with fewer pixels is dropped
  std::uint64_t max_star_pixels = 0;  ///< components at least this large are extended
  std::uint64_t fill_cap = 0;         ///< the fill stops recording beyond this many pixels
  std::uint64_t max_stars = 0;        ///< the most stars kept (the brightest)
  std::uint64_t tile_size = 0;        ///< background tile side, clamped to 16..512
  float threshold_sigma = 0;          ///< detection threshold in local-noise units
  float saturation = 0;               ///< a sample at or above this is saturated
  float max_fwhm = 0;                 ///< largest accepted star FWHM, pixels
  bool pre_smooth = false;            ///< 3x3 box mean before detecting
};

/// Preset for most callers: compact stars, at most 1500 kept.
[[nodiscard]] constexpr StarDetectOptions standard_options() noexcept {
  return {5, 900, 40000, 1500, 64, 5.0f, 0.985f, 30.0f, false};
}

/// Preset for large, bloated stars (plate solving, gradients, stacking).
[[nodiscard]] constexpr StarDetectOptions wide_options() noexcept {
  return {5, 40000, 40000, 3000, 64, 5.0f, 0.985f, 150.0f, false};
}

/// One measured star.
struct StarRecord {
  std::uint64_t pixels = 0;  ///< pixels in the component
  float x = 0;               ///< intensity-weighted centroid, column
  float y = 0;               ///< intensity-weighted centroid, row
  float flux = 0;            ///< sum of background-subtracted values (each clamped at 0)
  float peak = 0;            ///< largest background-subtracted value
  float fwhm = 0;            ///< full width at half maximum, pixels (threshold-corrected)
  float eccentricity = 0;    ///< sqrt(1 - minor^2/major^2), 0 for round
  float axis_ratio = 0;      ///< minor/major, 1 for round
  bool saturated = false;    ///< the component's highest sample reached the saturation level
};

/// A component too long and thin to be a star: a trail candidate.
struct ElongatedBlob {
  std::uint64_t pixels = 0;
  float x = 0;
  float y = 0;
  float length = 0;      ///< four times the major-axis standard deviation, pixels
  float elongation = 0;  ///< major/minor axis ratio, at least 1
  /// Direction of the major axis in radians, turning from +x toward +y,
  /// in [-pi/2, pi/2]: the line along which the candidate lies.
  float angle = 0;
};

struct StarList {
  std::vector<StarRecord> stars;     ///< discovery order, or brightest first when cut
  std::vector<ElongatedBlob> blobs;  ///< discovery order
  BackgroundGrid background;
  float saturated_fraction = 0;
  float extended_fraction = 0;
  float elongation_coherence = 0;
  float eccentricity_centre = 0;
  float eccentricity_edge = 0;
};

/// Frame-sized working memory of detect_stars, for a caller that detects on
/// many frames: one per concurrent call, reused from call to call (it grows
/// to the largest plane seen and never shrinks). What it holds between calls
/// does not affect any result.
struct DetectScratch {
  util::OverwriteVector<float> thresholds;      ///< 4 B/px
  util::OverwriteVector<float> smoothed;        ///< 4 B/px, with pre_smooth only
  util::OverwriteVector<std::uint8_t> visited;  ///< 1 B/px
  std::vector<std::size_t> fill_stack;
};

/// Detects and measures the stars of one plane of width x height samples.
/// Never fails: an empty plane, or a buffer shorter than width * height
/// (never read past its end), gives an empty list with all statistics 0.
[[nodiscard]] StarList detect_stars(std::span<const float> plane, std::size_t width,
                                    std::size_t height, const StarDetectOptions& options);
/// The same with the caller's scratch: no frame-sized allocation once the
/// scratch has grown to the plane. Results are identical to the call above.
[[nodiscard]] StarList detect_stars(std::span<const float> plane, std::size_t width,
                                    std::size_t height, const StarDetectOptions& options,
                                    DetectScratch& scratch);

/// Orders a short list by flux, largest first (stable insertion sort).
void sort_by_flux(std::span<StarRecord> stars);

}  // namespace nightloom::stars
