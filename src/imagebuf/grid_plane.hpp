// The sky-level plane of a background grid written into a plane the caller
// owns (grid_to_plane_par's values, without a fresh zero-filled plane).
#pragma once

#include <span>

#include "engine/stars/star_background.hpp"

namespace nightloom {

/// grid_to_plane_par's samples written into `out` (width*height samples of
/// the grid's picture, not read first), on the pool; false, writing
/// nothing, when `out` has another length.
bool grid_to_plane_into(const stars::BackgroundGrid& grid, std::span<float> out);

}  // namespace nightloom
