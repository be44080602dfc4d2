// The short stages of the finishing chain: the user's colour balance before
// the stretch, the sky tilt after a single-frame restoration, and at the end
// of the star path the saturation, the black point, the clamp, the user's
// levels, the desaturation of bright pixels and the user's colour tools.
//
// Input:        the chain's working picture (C planes of W x H f32, plane c
//               at c W H); a colour picture has C >= 3 and only its first
//               three planes are ever touched by the colour stages. Mono
//               pictures pass the colour stages unchanged.
// Output:       the picture, changed in place (the colour tools return a new
//               one). None of the stages fails: a stage that has nothing to
//               measure leaves the picture as it is.
// Determinism:  per-sample and per-pixel passes on the pool; the tilt's
//               sums and the medians are taken on the calling thread, so
//               every result is bit-identical for any thread count.
#pragma once

#include <array>
#include <optional>

#include "engine/finishing/finishing_records.hpp"
#include "engine/pixels/adjustments.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/finish/style_params.hpp"
#include "pipeline/finish/tone_kernels.hpp"

namespace nightloom::pipeline {

/// Amount of H-alpha moved from green back into red by the saturation stage.
inline constexpr float ha_in_green_amount = 1.0f;

/// Multiplies every sample of `plane` by `gain` (on the pool).
void colour_balance_gain(std::span<float> plane, float gain);

/// The user's colour balance: planes 0, 1, 2 of a colour picture times the
/// red, green and blue gains, each clamped to [0.2, 3]. No clamp of the
/// samples follows. Nothing happens without `colorBalance` or on a mono picture.
void apply_colour_balance(ImageBuf& picture, const Adjustments& adjustments);
/// The gains `apply_colour_balance` multiplies the planes by (clamped to
/// 0.2..3), none without a colour balance.
[[nodiscard]] std::optional<std::array<float, 3>> colour_balance_gains(const Adjustments& adjustments);

/// The sky tilt: the linear slopes of R - G and B - G across the sky
/// (pixels at or below the median luminance, every 7th) are fitted by least
/// squares and removed from R and B, floored at 0; the constant offset and
/// green stay. Colour pictures only.
void sky_tilt(ImageBuf& picture);

/// The user's levels when any of levelsBlack, levelsMid, levelsWhite is
/// set: returns the per-channel histograms taken just before, and applies
/// the levels to every sample. Without a levels field nothing changes and
/// nothing is returned.
[[nodiscard]] std::optional<ChannelHistograms> apply_user_levels(ImageBuf& picture, const Adjustments& adjustments);

/// Pulls bright, luminous pixels of a colour picture towards grey.
void desaturate_bright(ImageBuf& picture);

/// The user's colour tools, unless the record is neutral.
void apply_colour_tools(ImageBuf& picture, const ColorAdjustments& colour);

/// The saturation stage: with a measurement that says H-alpha was recorded
/// in green, green's excess over (R + B)/2 goes back into red; then, when
/// |saturation - 1| >= 1e-4, saturation about the Rec.709 luminance, floored
/// at 0. Colour pictures only.
void saturation_stage(ImageBuf& picture, const StyleParams& params,
                      const std::optional<SceneMeasurement>& measurement);

/// The black-point stage: the user's contrast (|c| >= 1e-4) as a midtone
/// S-curve of strength 0.5 clamp(c, -1, 1) on every sample, then every
/// sample shifted so the median luminance (every 9th finite value) lands on
/// `target_background`, floored at 0. Without a finite luminance value the
/// shift is left out.
void black_point_stage(ImageBuf& picture, const StyleParams& params, const Adjustments& adjustments);

}  // namespace nightloom::pipeline
