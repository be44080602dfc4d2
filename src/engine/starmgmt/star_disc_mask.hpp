// Soft star discs: a plane that is 1 over each measured star's disc, falls
// linearly to 0 across the disc's rim and is 0 elsewhere.
//
// Per star:     skipped when its eccentricity is above 0.68 (trails and
//               elongated blobs get no disc); radius r = scale x FWHM
//               clamped to 1.5..40; ramp w = max(0.4 r, 0.5); every pixel of
//               the (2R+1)^2 window round the rounded centre (R = ceil r,
//               clipped to the picture) takes max(its value,
//               clamp((r - d) / w, 0, 1)), d its distance to the unrounded
//               centroid. Overlaps combine by maximum, so order is irrelevant.
// Non-finite:   a star with a non-finite centroid, FWHM or eccentricity
//               draws nothing.
// Threads:      the calling thread; cost is the sum of the windows.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"

namespace nightloom::starmgmt {

/// The disc plane of width x height (empty when either is 0).
[[nodiscard]] std::vector<float> star_disc_mask(std::size_t width, std::size_t height,
                                                std::span<const stars::StarRecord> stars, float scale);

}  // namespace nightloom::starmgmt
