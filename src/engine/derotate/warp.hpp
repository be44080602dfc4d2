// The derotation warp: one planetary stack resampled as it would have looked
// dt seconds later, seen with another disc geometry. Every output pixel
// centre is traced onto the target disc's flattened globe, turned back about
// the rotation axis by the planet's rotation over dt (faster inside the
// System I band when the planet has one, blended smoothly out to 1.4 band
// widths), traced to the source disc and sampled there: Lanczos-3 (6 x 6
// taps, normalised, in double precision) away from the border, bilinear
// within three pixels of it, nothing where even that would leave the source.
//
// Input:        any ImageBuf (width W, height H, c planes), linear; not
//               changed. Planes beyond the fourth are not sampled.
// Output:       a w x h picture with the source's c planes, zero where
//               nothing was sampled, and one coverage value per output pixel:
//               the smaller of the foreshortening cosines at the target and
//               at the source, 0 where nothing was sampled. Values are not
//               clamped (Lanczos ringing may overshoot).
// Safety:       a disc whose centre or radius is not a finite number, or
//               whose radius is not above 0, samples nothing; a source point
//               that is not a number or lies far outside is left empty.
// Determinism:  row bands on the pool, each pixel computed on its own, so the
//               result is the same for any thread count. Only the rows and
//               columns of the target disc's box are visited.
// Memory:       the two outputs, allocated once and zero-filled.
// Failures:     none.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/derotate/globe.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::derotate {

struct WarpedStack {
  ImageBuf picture;
  std::vector<float> coverage;  ///< one value per output pixel, row-major
};

/// Turns per second of the surface at planetocentric latitude phi.
[[nodiscard]] double rotation_rate(const PlanetRotation& rotation, double phi) noexcept;

/// The Lanczos-3 weight of a tap at distance d: 1 below 1e-9, 0 from 3 on.
[[nodiscard]] double lanczos3(double d) noexcept;

[[nodiscard]] WarpedStack warp_to_moment(const ImageBuf& source, const PlanetDisc& from, const PlanetDisc& to,
                                         std::size_t width, std::size_t height, const PlanetRotation& rotation,
                                         double dt_s, double sense);

}  // namespace nightloom::derotate
