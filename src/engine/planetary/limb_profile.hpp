// The width of a bright body's limb: how many pixels the edge takes to fall
// from the body's level to the sky.
//
// Method:       the bright level and the sky (median of the values below
//               5 % of it), the centre of the pixels above half the level,
//               72 rays from it sampled every 0.25 px (bilinear, clamped)
//               and smoothed by a three-tap mean; on each ray the steepest
//               one-pixel drop across half the level gives (level - sky) /
//               drop; the result is the upper median of at least 8 rays.
// Input:        one grey plane, width x height, nominally 0..1.
// Output:       the limb width in pixels; NaN when it cannot be measured
//               (no bright centre, fewer than 8 rays crossing the edge).
// Determinism:  the sums are serial; the bright level and the sky are exact
//               selections (integer counts on the pool): the same bits for
//               any thread count.
// Failure:      none.
#pragma once

#include <cstddef>
#include <span>

namespace nightloom::planetary {

[[nodiscard]] float limb_profile(std::span<const float> plane, std::size_t width, std::size_t height);

}  // namespace nightloom::planetary
