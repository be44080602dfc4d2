// Marks that earlier processing left in a picture: soft blotches in a dark
// background whose pixel-to-pixel texture is smooth (heavy noise
// reduction), steps at the 8-pixel block boundaries of lossy compression,
// and a coloured margin drawn round the picture.
//
// Input:        any picture (one or three planes); non-finite samples take
//               part in the sorts in IEEE total order.
// Determinism:  the tiles are measured on the pool, each into its own slot;
//               the block sums run in fixed row bands folded in order.
//               Bit-identical for any thread count.
// Memory:       the luminance plane, three floats per tile and one tile's
//               scratch per worker.
// Failures:     none; pictures too small for a measure give 0 for it.
#pragma once

#include <cstddef>

#include "engine/analysis/marks.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::marks {

/// Tile side of the blotch measure: round(min(W, H) / 90) within 3..64.
[[nodiscard]] std::size_t blotch_tile_size(std::size_t width, std::size_t height) noexcept;

/// blotch: spread (P84 - P16) of the 3 x 3-smoothed tile medians of the
/// dark tiles over their median texture, minus 1 (0 with fewer than 8
/// tiles either way). blocks: mean step across 8-pixel boundaries over the
/// mean step elsewhere, minus 1 (0 under 64 px a side). framePx: the
/// widest margin of `planetary::find_coloured_border`.
[[nodiscard]] ProcessingMarks measure_marks(const ImageBuf& image);

}  // namespace nightloom::marks
