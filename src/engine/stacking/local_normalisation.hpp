// Local normalisation: taking out of an aligned frame the smooth,
// large-scale part of its difference to the reference (a rising moon, a
// town's glow, passing haze), while keeping the frame's own mean level.
//
// The difference of the two luminance planes is measured in sky tiles, a
// degree-2 polynomial surface is fitted to the tile levels with the sky
// background fit, and the surface less its mean is subtracted from every
// channel of the frame, so colour balance and overall level are untouched
// (level matching is left to the frame's gain and offset). The frame is
// changed only when the fitted surface spans at least 3 spreads of the
// difference plane; smaller differences are noise, not sky.
//
// Input:        frame and reference on the same pixel grid (the frame
//               warped onto the reference, NaN where it has no data), same
//               channel count, both sides at least 64 pixels.
// Output:       the frame, changed in place; true when it was changed.
//               Non-finite samples stay non-finite.
// Determinism:  bit-identical for any thread count (per-pixel work writes
//               its own samples; the surface mean is summed in fixed chunks
//               folded in order).
// Memory:       two luminance planes and the surface, 4 B/px each.
// Failures:     none: whenever it cannot or need not act it answers false
//               and leaves the frame as it was.
#pragma once

#include <cstddef>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::localnorm {

/// Smallest width and height a frame must have.
inline constexpr std::size_t min_side_px = 64;
/// The fitted surface must span this many spreads of the difference plane.
inline constexpr float min_range_spreads = 3.0f;
/// Tiles whose finite, non-zero share is below this give no sample.
inline constexpr float min_tile_coverage = 0.5f;

/// Tile side: clamp(min(width, height) / 24, 24, 128) (integer division).
[[nodiscard]] std::size_t tile_side(std::size_t width, std::size_t height) noexcept;

/// Removes the smooth difference to `reference` from `frame` (see above).
bool normalise_to_reference(ImageBuf& frame, const ImageBuf& reference);

}  // namespace nightloom::localnorm
