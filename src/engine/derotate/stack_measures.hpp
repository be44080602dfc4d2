// Measures of one planetary stack that the derotated stacking of several
// videos needs: how sharp the disc is, how noisy it is relative to its
// level, and how elongated the bright subject is (Saturn's rings make a
// planet that has no name recognisable).
//
// Input:        a stack (any plane count; the luminance is measured).
// Determinism:  the sums are taken over fixed row chunks folded in order and
//               the sorts are stable, so every answer is the same for any
//               thread count.
// Memory:       the luminance plane and at most two blurred copies of it, or
//               one smoothed copy and its sorted finite values.
// Failures:     none; what cannot be measured answers 0 or none.
#pragma once

#include <optional>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::derotate {

/// Sum of |4 L(x, y) - L(x-1, y) - L(x+1, y) - L(x, y-1) - L(x, y+1)| over
/// the inner pixels whose centre lies within 0.85 disc radii of the disc
/// centre, divided by the sum of L there. 0 without a disc, with fewer than
/// 3 rows, without such a pixel or when the sum of L is not positive.
[[nodiscard]] float stack_sharpness(const ImageBuf& stack);

/// The standard deviation of L minus its Gaussian blur (sigma 2) over the
/// smoothest quarter of the pixels within 0.7 disc radii (ranked by the
/// blur difference |B2 - B6|), divided by the mean level there. None without
/// a disc, with fewer than 400 such pixels or a level not above 0.
[[nodiscard]] std::optional<float> stack_noise(const ImageBuf& stack);

/// Elongation (long over short axis of the second moments) of the pixels
/// brighter than the median plus a tenth of the way to the top, in the
/// luminance smoothed once. None with fewer than 64 finite samples, a flat
/// picture or fewer than 50 bright pixels.
[[nodiscard]] std::optional<double> bright_elongation(const ImageBuf& stack);

/// A subject this elongated is taken for a ringed planet.
inline constexpr double ringed_elongation = 1.5;

}  // namespace nightloom::derotate
