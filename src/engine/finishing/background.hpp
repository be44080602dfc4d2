// Sky statistics of a tile background grid.
//
// `sky_samples` picks the tile levels that describe open sky (tiles whose
// samples are mostly usable); `sky_spread` is the P95 - P5 spread of those
// levels, a measure of how uneven the sky is.
#pragma once

#include <span>
#include <vector>

#include "engine/stars/star_background.hpp"

namespace nightloom::background {

/// The levels whose coverage is at least 0.5, in tile order, when at least 4
/// qualify and they are at least an eighth of all tiles; otherwise (and when
/// the two lists differ in length) a copy of all levels.
[[nodiscard]] std::vector<float> sky_samples(std::span<const float> coverage,
                                             std::span<const float> levels);

/// max(P95 - P5, 0) of the grid's sky samples (positions round((n-1)*p));
/// 0 for a grid without tiles.
[[nodiscard]] float sky_spread(const stars::BackgroundGrid& grid);

}  // namespace nightloom::background
