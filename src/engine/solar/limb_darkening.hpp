// Limb darkening of a solar picture: finds the disc, measures how much
// brighter its centre is than its limb, divides most of the radial fall-off
// out when allowed and marked, and puts the picture on a fixed scale (sky 0,
// inner-disc median 0.74 on the luminance).
//
// Input:        any ImageBuf (one or three planes), linear; not changed.
// Output:       a LimbResult with a new picture of the same size and planes.
//               Without a disc the picture is an unscaled copy.
// Flattening:   only with allow_flatten and a centre-to-limb ratio above 1.15
//               (strictly); each pixel inside the disc is multiplied by
//               1 + 0.85 * (min(inner / ring level, 4) - 1), the same factor
//               on every plane.
// Rescale:      (v - sky) * 0.74 / (inner level - sky); nothing is clamped.
// Determinism:  per-sample work on the pool over fixed ranges; no reductions
//               there, so the result is the same for any thread count.
// Failures:     none.
#pragma once

#include <cstddef>
#include <span>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::solar {

struct LimbResult {
  ImageBuf image;            ///< flattened and rescaled picture
  float cx = 0.0f;           ///< disc centre, pixels (0 without a disc)
  float cy = 0.0f;
  float radius = 0.0f;       ///< disc radius, pixels (0 without a disc)
  float ratio = 1.0f;        ///< centre-to-limb brightness ratio before flattening
  float noise = 1e-5f;       ///< robust sky noise beyond 1.5 radii, rescaled
  bool found = false;        ///< a disc was found
  bool flattened = false;    ///< the fall-off was divided out
  bool compressed = false;   ///< set by the planetary caller for a lossy source
};

/// Ratio above which (strictly) the darkening counts as marked.
inline constexpr float flatten_ratio_threshold = 1.15f;
/// The inner-disc median's level after rescaling.
inline constexpr float rescaled_disc_level = 0.74f;

[[nodiscard]] LimbResult flatten_limb_darkening(const ImageBuf& image, bool allow_flatten);

/// For every sample of `values` (all planes; position from i mod plane_size):
/// t = clamp((d - r0) / ramp, 0, 1) with d the distance from (cx, cy); where
/// t > 0 the sample becomes (1 - t) * value + t * other. Works over the
/// samples `values` and `other` share; a plane_size or width of 0 does nothing.
void blend_by_radius(std::span<float> values, std::size_t plane_size, std::size_t width, float cx,
                     float cy, float r0, float ramp, std::span<const float> other);

}  // namespace nightloom::solar
