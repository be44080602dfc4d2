// Blanking a nightscape's ground before stacking, so that the landscape,
// which moves against the stars, is left out of the combination.
//
// Input:        one plane and the frame's sky weight plane (1 sky, 0
//               ground; nightscape::sky_weight_map) of the same width and
//               height; callers apply it to each plane of the image.
// Output:       in place: every sample whose weight is below 0.5 becomes the
//               canonical quiet NaN; a weight of 0.5 or more, or a NaN
//               weight, keeps the sample. Only the first min(plane, weights)
//               samples are looked at.
// Determinism:  chunks of samples on the shared pool, each written once.
#pragma once

#include <span>

namespace nightloom::nightscape {

/// Weights below this mark ground.
inline constexpr float ground_weight_below = 0.5f;

void blank_ground(std::span<float> plane, std::span<const float> sky_weights);

}  // namespace nightloom::nightscape
