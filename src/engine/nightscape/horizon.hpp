// The horizon of a nightscape stack: joining the star-aligned sky to the
// ground stacked as taken, and taking the light-pollution colour off the sky
// just above the ground.
//
// Input:        pictures and the sky weight map of the same width and height
//               (0 ground .. 1 sky); anything else leaves the picture as it is.
// Output:       the picture changed in place; neither step fails.
// Determinism:  per-pixel passes run on the pool over disjoint chunks; the
//               distance transform and the sampling run on the calling
//               thread. Bit-identical for any thread count.
// Memory:       one distance plane and per-bin offset lists (at most a third
//               of the pixels in all).
#pragma once

#include <cstddef>

#include "engine/nightscape/nightscape.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::nightscape {

/// Sky from `aligned`, ground from `as_taken`, smoothstep seam on weights
/// 0.5 .. 1; a non-finite sample takes the other stack's value. Does nothing
/// unless the stacks and the map agree in size and there is a channel.
void join_along_horizon(ImageBuf& aligned, const ImageBuf& as_taken, const SkyWeightMap& map);

/// The join's sky share of a weight: smoothstep of clamp((m - 0.5) 2, 0, 1).
[[nodiscard]] float horizon_sky_share(float weight) noexcept;

/// What the horizon colour step did.
struct HorizonColour {
  bool applied = false;
  float largest = 0.0f;  ///< the largest correction as a share of the sky level
};

/// Width of the horizon band: max(0.2 min(w, h), 64) px.
[[nodiscard]] float horizon_band(std::size_t width, std::size_t height) noexcept;

/// The correction's fade in bin k: max(0, 1 - 8 (k + 0.5) / band).
[[nodiscard]] float horizon_fade(std::size_t bin, float band) noexcept;

/// Takes the colour cast of the sky near the ground off, band by band of
/// distance from the ground. Not applied (picture untouched) for fewer than
/// three channels, a map mean of 0.999 or more, sizes that differ, fewer
/// than 500 reference samples or a correction under 1 % of the sky level.
[[nodiscard]] HorizonColour remove_horizon_colour(ImageBuf& image, const SkyWeightMap& map);

}  // namespace nightloom::nightscape
