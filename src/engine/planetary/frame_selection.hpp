// Lucky-imaging frame selection: marks the sharpest share of graded frames.
//
// Input:        the grade list of a capture (its `sharpness` is read, its
//               `selected` rewritten; the order is kept) and the share to keep.
// Rule:         keep is clamped to 0.0005..1 (NaN passes), n = round(keep *
//               count) in 32-bit floats (halves away from zero), at least 1,
//               at most count. The n sharpest frames (IEEE total order, ties
//               to the earlier frame) are selected when their sharpness is
//               above 0: a frame that could not be measured is never kept.
// Memory:       one list of frame positions.
// Failures:     none.
#pragma once

#include <cstddef>
#include <span>

#include "engine/planetary/planetary_records.hpp"

namespace nightloom::planetary {

/// Rewrites every `selected` flag; returns how many frames are now selected.
std::size_t select_best_frames(std::span<PlanetaryFrameGrade> grades, float keep);

}  // namespace nightloom::planetary
