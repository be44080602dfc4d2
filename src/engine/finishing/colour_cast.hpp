// Per-pixel arithmetic of the colour stages that remove casts stacking and
// stretching leave behind: green in stars and sky, magenta in narrowband
// pictures, hydrogen-alpha recorded in green, and small colour offsets of
// the sky and of faint signal.
//
// Input:        pictures of at least 3 channels (planes 0, 1, 2 are red,
//               green, blue), changed in place. A kernel whose inputs do
//               not have the expected lengths (fewer than 3 channels, a mask
//               or reference of another size) does nothing; none reports an
//               error.
// Weights:      a mask weights by w = clamp(mask, 0, 1); pixels with w <= 0
//               are not changed.
// Determinism:  pixels are independent and run on the pool; the green cap's
//               noise allowance is measured first, on the calling thread.
#pragma once

#include <array>
#include <span>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::color {

/// 0.525 as the single-precision value the caps compare against.
inline constexpr float green_cap_ratio = 0.52499998f;

/// Noise allowance of the green cap: 2.5 MAD sigma of G - G_ref over the
/// pixels 0, 7, 14, ... with mask <= 0, when there are at least 64; else 0.
[[nodiscard]] float green_noise_allowance(const ImageBuf& picture, std::span<const float> mask,
                                          const ImageBuf& reference);

struct SkyModel;

/// green_noise_allowance against a sky model (star_repair.hpp) of the
/// picture's size; 0 for a model of another size or with fewer than 3 planes.
[[nodiscard]] float green_noise_allowance(const ImageBuf& picture, std::span<const float> mask,
                                          const SkyModel& sky);

/// Caps green at 0.525 x the red-plus-blue excess over the local sky
/// `reference` (3 planes of the picture's size) plus the noise allowance,
/// weighted by the mask. Red and blue are never changed.
void cap_green_excess(ImageBuf& picture, std::span<const float> mask, const ImageBuf& reference);

/// cap_green_excess against a sky model, its levels worked out where they
/// are read: the same bits as against the model drawn, without its planes.
/// Nothing changes for a model of another size or with fewer than 3 planes.
void cap_green_excess(ImageBuf& picture, std::span<const float> mask, const SkyModel& sky);

/// Caps green at 0.525 x the red-plus-blue excess over fixed sky levels,
/// weighted by the mask.
void cap_green_plain(ImageBuf& picture, std::span<const float> mask, const std::array<float, 3>& sky);

/// Pulls green towards (R + B)/2 by `amount` where it stands above it, fully
/// at the sky's green level and fading to nothing `range` above it; an
/// optional weight plane multiplies the strength.
void neutralise_sky_green(ImageBuf& picture, const std::array<float, 3>& sky, float range, float amount,
                          std::span<const float> weight = {});

/// Lifts green towards min(R, B) by `amount` where it lies below both.
void lift_magenta_green(ImageBuf& picture, float amount);

/// Moves green's excess over (R + B)/2, times `amount`, into red (and takes
/// 0.3 of it out of green); a pixel whose largest channel then exceeds 1 is
/// scaled down to 1.
void move_green_to_red(ImageBuf& picture, float amount);

}  // namespace nightloom::color

namespace nightloom::background {

/// Lifts channel plane P by amount a x (Q - s) where the guide Q stands above
/// the sky s by e <= T, fading linearly from T to nothing at 5T; floored at 0.
void lift_faint_colour(std::span<float> channel, std::span<const float> guide, float sky, float threshold,
                       float amount);

}  // namespace nightloom::background
