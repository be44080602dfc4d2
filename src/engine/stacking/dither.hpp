// Dither assessment: whether a set of registered frames landed on enough
// different sub-pixel positions for a drizzle to recover detail below the
// pixel grid, and whether the optics draw stars small enough for it to be
// worth doing. The answer is a grid scale (1.0 = no drizzle, 1.5 or 2.0)
// with the sentence that explains it.
//
// Input:        frame -> reference transforms (the reference's being the
//               identity), the number of frames the stack would use, and
//               the typical star width in pixels.
// Determinism:  pure functions of their inputs, on the calling thread.
// Failures:     none; every shortfall is a scale of 1.0 with its sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/registration/affine.hpp"
#include "engine/stacking/stack_report.hpp"

namespace nightloom {

/// The grid a stack would be rebuilt on, and why.
struct DrizzleDecision {
  float scale = 1.0f;  ///< 1.0, 1.5 or 2.0
  std::string reason;
};

namespace drizzle {

/// Fewest measured transforms a phase measurement needs.
inline constexpr std::size_t min_dither_transforms = 4;
/// Fewest frames a dither can be recommended for.
inline constexpr std::uint64_t min_dither_frames = 15;
/// Fewest frames a drizzle is worth making from.
inline constexpr std::uint64_t min_drizzle_frames = 30;
/// Phase spread from which the frames count as dithered.
inline constexpr float min_phase_spread = 0.25f;

/// Measures where the centre (cx, cy) of each frame lands relative to the
/// reference's centre: phaseSpread is 1 - R of the circular mean of the
/// fractional offsets, averaged over both axes (0 = one phase for all), and
/// excursion the larger range of the offsets. Fewer than 4 transforms, or
/// fewer than 15 frames, or a spread under 0.25 do not recommend a drizzle.
[[nodiscard]] DitherAssessment assess_dither_phase(std::span<const AffineTransform> transforms,
                                                   std::uint64_t frames, float cx, float cy);

/// Turns an assessment and the typical star width (pixels) into a scale:
/// 2.0 below 1.8 px, 1.5 below 2.5 px, otherwise 1.0; always 1.0 when the
/// assessment does not recommend a drizzle, with fewer than 30 frames, or
/// without a usable star width.
[[nodiscard]] DrizzleDecision assess_undersampling(const DitherAssessment& assessment,
                                                   std::optional<float> star_width_px,
                                                   std::uint64_t frames);

/// `text` with its first character turned to lower case (the rest as is).
[[nodiscard]] std::string lower_first(std::string_view text);

}  // namespace drizzle
}  // namespace nightloom
