// Star kernels of the finishing stages: making stars of a narrowband
// picture neutral on their local sky, and the blend that keeps the detail
// stage from brightening stars.
//
// Input:        pictures of 3 or more channels (planes 0, 1, 2 are red,
//               green, blue) or single planes; changed in place.
// Determinism:  the star neutralisation walks the candidates one after
//               another (neighbouring rings and discs overlap, so a fainter
//               star sees what a brighter one changed); the blend is
//               element-wise on the pool.
#pragma once

#include <span>

#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::color {

/// For each candidate, brightest first: the disc (distance < r + 1, with
/// r = clamp(1.5 FWHM, 1.5, 40)) takes the colour of its ring (r + 1 <= d
/// < r + 4; medians per channel, 8 or more ring pixels inside the picture
/// needed) and keeps its luminance above it where that is positive.
void neutralise_narrowband_stars(ImageBuf& picture, std::span<const stars::StarRecord> candidates);

}  // namespace nightloom::color

namespace nightloom::enhance {

/// a := (1 - w) a + w min(a, c): where w = 1 the plane cannot rise above
/// the reference c; where w = 0 it is unchanged. Over the shortest length.
void protect_stars(std::span<float> a, std::span<const float> reference, std::span<const float> weight);

}  // namespace nightloom::enhance
