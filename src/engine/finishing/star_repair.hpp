// The star stages of a finished colour (or mono) picture: repainting the
// coloured halos round large stars, taking the stretched wings off star
// profiles, drawing stars smaller, and the smooth sky model the green cap
// of star pixels compares against.
//
// Star windows: every star's window is clipped to the picture; stars with
//               a non-finite centre or width are passed over, and centres
//               far outside the picture touch nothing.
// Order:        each stage gives the bits of one pass over its stars in the
//               order it defines (later stars see earlier changes, or leave
//               marked pixels alone), while running on the pool: stars
//               measured on the unchanged picture are measured side by
//               side and drawn band by band in order; the tightening runs
//               in rounds of stars whose squares do not meet, each after
//               every earlier star it overlaps. Per-pixel passes run on
//               the pool.
// Failures:     none: a star without enough sky, core or peak is left alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom::starmgmt {

/// One byte per pixel: 1 where any of the first three channels is at 0.95
/// or more. Empty for pictures of fewer than three channels.
[[nodiscard]] std::vector<std::uint8_t> clipped_pixels(const ImageBuf& picture);

/// Halo repaint: the light round each halo star takes the colour of the
/// star's core (or grey when the core is clipped or less green than its
/// ring), keeping its luminance excess over the local sky. `hue_threshold`
/// and `hue_mode` come from the caller's switch. Colour pictures only.
void repair_halos(ImageBuf& picture, std::span<const stars::StarRecord> halo_stars,
                  std::span<const std::uint8_t> clipped, float hue_threshold, bool hue_mode);

/// The picture's luminance as imagebuf::luminance gives it (a copy of a
/// grey picture's plane), written into `out` without zero-filling it first.
void luminance_copy(const ImageBuf& picture, util::OverwriteVector<float>& out);

/// Counters of one tightening run.
struct TightenSummary {
  std::size_t tightened = 0;
  std::size_t eligible = 0;
  std::size_t edge = 0;
  std::size_t sky = 0;
  std::size_t peak = 0;
};

/// Takes the share t of each eligible star's wing excess over a Gaussian
/// core (brightest first; pixels within a brighter star's extent are left
/// to it). `stars` is the stage's list (halo stars, then the star list).
TightenSummary tighten_stars(ImageBuf& picture, std::span<const stars::StarRecord> stars, float t, bool debug);
/// The same with the picture's luminance given (as luminance_copy makes it,
/// and not sharing memory with the picture); one of another length
/// tightens nothing.
TightenSummary tighten_stars(ImageBuf& picture, std::span<const float> luminance,
                             std::span<const stars::StarRecord> stars, float t, bool debug);

/// The reach of the star-size stage: clamp(max(3 FWHM, 1.5 sqrt(pixels)), 4, 60).
[[nodiscard]] float reduce_reach(float fwhm, std::uint64_t pixels) noexcept;

/// The stage's star list: `stars`, then each of `halo_stars` with no star
/// of the growing list within 3 px in both axes.
[[nodiscard]] std::vector<stars::StarRecord> reduce_star_list(std::span<const stars::StarRecord> stars,
                                                              std::span<const stars::StarRecord> halo_stars);

/// Redraws every eligible star with its median radial profile compressed
/// to 1 - 0.35 a of its radius; `weight` (one value per pixel, or empty for
/// 1 everywhere) scales the change and 0 protects a pixel.
void reduce_stars(ImageBuf& picture, std::span<const stars::StarRecord> stars, float amount,
                  std::span<const float> weight);

}  // namespace nightloom::starmgmt

namespace nightloom::color {

/// Block side of the sky model.
inline constexpr std::size_t sky_block = 48;

/// A smooth sky level per pixel and channel, kept as its block levels: the
/// medians of the star-free pixels (mask <= 0, or beyond the mask's end) of
/// 48 x 48 blocks, bilinear between block centres; a block with fewer than
/// 32 star-free pixels takes the channel's global level. A level is worked
/// out where it is read, so no plane of the picture's size is held.
struct SkyModel {
  /// The two block centres a column (or row) lies between, and how far.
  struct Tap {
    std::size_t i0 = 0, i1 = 0;
    float t = 0.0f;
  };
  std::size_t columns = 0, rows = 0;  ///< blocks across and down
  std::size_t planes = 0;             ///< the picture's planes measured, at most 3
  std::vector<float> levels;          ///< per plane, block row, block column
  std::vector<Tap> tx, ty;            ///< per pixel column, per pixel row

  /// Plane c's level at pixel (x, y) of the picture: 0 for a plane not
  /// measured.
  [[nodiscard]] float at(std::size_t c, std::size_t x, std::size_t y) const noexcept {
    if (c >= planes) return 0.0f;
    const float* l = levels.data() + c * rows * columns;
    const Tap& r = ty[y];
    const Tap& q = tx[x];
    const float top = (1.0f - q.t) * l[r.i0 * columns + q.i0] + q.t * l[r.i0 * columns + q.i1];
    const float bottom = (1.0f - q.t) * l[r.i1 * columns + q.i0] + q.t * l[r.i1 * columns + q.i1];
    return (1.0f - r.t) * top + r.t * bottom;
  }
};

/// The sky model of a picture with its star map.
[[nodiscard]] SkyModel fit_sky_model(const ImageBuf& picture, std::span<const float> star_map);

/// The sky model drawn: 3 planes of the picture's size, planes beyond the
/// picture's channels 0.
[[nodiscard]] ImageBuf sky_background_model(const ImageBuf& picture, std::span<const float> star_map);

}  // namespace nightloom::color
