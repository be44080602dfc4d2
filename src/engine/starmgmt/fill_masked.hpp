// Masked-pixel fill: the masked pixels of one plane replaced by values
// interpolated from the unmasked pixels around them, by a push-pull pyramid.
//
// Push:         level 0 is the plane with weight 1 (unmasked) or 0 (masked);
//               while the last level is at least 3 x 3, a level of
//               ceil(w/2) x ceil(h/2) is added whose pixel is the weighted
//               mean of the (up to four) fine pixels it covers, with weight
//               min(sum of weights, 1); a cell of zero weight holds 0.
// Coarsest:     before the pull, each pixel of the coarsest level that
//               only masked pixels reached (weight 0) takes the weighted
//               mean of its weighted 8-neighbours, ring by ring outwards, so
//               no black cell is pulled down (a flat plane of v with its
//               corner masked fills v).
// Pull:         from the coarsest level down to level 1, every pixel of the
//               finer level with weight wf < 1 becomes v wf + B (1 - wf), B
//               the bilinear sample of the coarser level at the fine pixel's
//               centre. Unmasked pixels keep their values exactly.
// Edges:        a plane narrower or lower than 3 pixels is returned as it
//               is; a plane whose every pixel is masked becomes 0.
// Non-finite:   a non-finite unmasked sample spreads into the fills near it.
// Determinism:  every pixel of a level is computed from the level above
//               (push) or below (pull) alone; rows run on the pool, and the
//               result is the same for any thread count.
// Memory:       the pyramid's coarser levels, values and weights: about 2/3
//               of a plane of floats beyond the output (the finest level's
//               weights are read from the mask), none of it zero-filled
//               (every element is written first); a `MaskedFill` reused
//               across planes of one size keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/overwrite_buffer.hpp"

namespace nightloom::starmgmt {

/// The filled copy of `plane` (width x height); `mask` holds one byte per
/// pixel, non-zero = masked. Both must hold width * height entries; shorter
/// ones give an unchanged copy of the plane.
[[nodiscard]] util::OverwriteVector<float> fill_masked(std::span<const float> plane,
                                             std::span<const std::uint8_t> mask, std::size_t width,
                                             std::size_t height);

/// The pyramid of a fill, kept between fills of planes of one size so that
/// a run over several planes allocates it once.
struct MaskedFill {
  struct Level {
    util::OverwriteVector<float> values;
    util::OverwriteVector<float> weights;
    std::size_t w = 0;
    std::size_t h = 0;
  };
  std::vector<Level> levels;
};

/// fill_masked into `work`: the answer is the returned span, which lives in
/// `work` until its next use. Same bits as fill_masked.
[[nodiscard]] std::span<const float> fill_masked(std::span<const float> plane, std::span<const std::uint8_t> mask,
                                                 std::size_t width, std::size_t height, MaskedFill& work);

/// fill_masked on the plane itself: it becomes the filled plane, with the
/// same bits as fill_masked gives, and `work` holds only the pyramid's
/// coarser levels. A pixel not masked keeps its value.
/// Shorter buffers leave the plane as it is.
void fill_masked_in_place(std::span<float> plane, std::span<const std::uint8_t> mask,
                          std::size_t width, std::size_t height, MaskedFill& work);

}  // namespace nightloom::starmgmt
