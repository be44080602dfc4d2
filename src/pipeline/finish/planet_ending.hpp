// The planet path of the finishing chain (pictures of the planetary
// pipeline): the planet touches (exposure, highlight shoulder, the user's
// wavelets, the planet-contrast boost), the banded-planet treatment of
// noisy banded planets, and the closing steps (saturation, contrast,
// denoise, lunar shoulder, clamp, levels, colour tools). No checkpoints,
// no notes.
//
// Levels:       the guarded levels of the star path: a black level at or
//               above 0.999 completes (everything at or below it black).
// Environment:  NIGHTLOOM_PLANET_CONTRAST (a number; absent, unparseable
//               and NaN fall back or count as 0 after the clamp to 0..2).
// Determinism:  statistics on the render's thread, pixel passes on the pool.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "pipeline/finish/finish_style.hpp"

namespace nightloom::pipeline {

/// Carries a change of luminance from `before` to `after` onto every plane:
/// v * after/before where before > 0.001, else v + after - before, clamped
/// to 0..1; a one-plane picture becomes `after`, clamped.
void ratio_transfer(ImageBuf& picture, std::span<const float> before, std::span<const float> after);

/// The planet-contrast amount after the highlight rule: a scaled by
/// clamp((1 - p999)/0.2, 0, 1) of the luminance; 0 without a finite value.
[[nodiscard]] float planet_contrast_amount(const ImageBuf& picture, float a);

/// Takes back what the treatment pushed above the disc's highlights of
/// `entry` (eight bisection rounds on the 99.9th percentile target).
void recover_planet_highlights(ImageBuf& picture, const ImageBuf& entry);

/// Layer boost (a > 0), finest-layer denoise on the disc, highlight recovery.
void treat_banded_planet(ImageBuf& picture, float a);

/// The closing steps; returns the histograms taken before the user's levels.
[[nodiscard]] std::optional<ChannelHistograms> close_planet_render(ImageBuf& picture, const StyleParams& params,
                                                                   const Adjustments& adjustments,
                                                                   const ColorAdjustments& colour);

/// The whole planet path on the context; sets `levels_histograms`.
void planet_stage(FinishContext& ctx);

}  // namespace nightloom::pipeline
