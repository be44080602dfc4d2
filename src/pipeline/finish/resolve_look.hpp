// The first step of every finishing render: the look's table parameters
// become this render's parameters, and the picture is brought to display
// range. With a scene measurement the parameters are tuned to the stack
// (empty sky, noise, star crowding, clipping), every automatic change is
// recorded as a tuning note with the sentence the page shows, and every
// value the user set wins over the automatic one. Then the user's detail
// stop, colour balance and exposure apply, a filled frame gets its
// background level searched, and the picture is stretched. On a nightscape
// whose sky weights mark ground, the stretch's black point is kept under the
// landscape's own floor so that the ground keeps its texture.
//
// Input:        a FinishRequest (the render's arguments), read only.
// Output:       ResolvedLook: the working picture (stretched for deep-sky
//               sources, a colour-balanced copy for planetary ones), the
//               final parameters, the tuning (only with a measurement) and
//               the fitted stretch. Never fails.
// Environment:  NIGHTLOOM_DEBUG_PARAMS present: the parameters are printed
//               to stderr; NIGHTLOOM_FILLED_SKY: the filled-sky target level.
// Per thread:   reads the fixed black point; sets the shadow clip factor
//               around the final stretch.
// Determinism:  medians and searches on the calling thread; passes on the
//               pool; bit-identical for any thread count.
// Memory:       the working copy, its stretched copy and one luminance plane.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/analysis/target.hpp"
#include "engine/finishing/finishing_records.hpp"
#include "engine/pixels/adjustments.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/finish/style_params.hpp"

namespace nightloom::pipeline {

/// The record of one render's automatic tuning: notes in rule order, the
/// measurement, and the effective values by parameter name.
using StyleTuning = TuningReport;

/// The arguments of a finishing render.
struct FinishRequest {
  const ImageBuf& picture;                     ///< linear master or a reduced copy; 1 or 3 planes
  TargetKind kind = TargetKind::unknown;
  Style style = Style::enhanced;
  const Adjustments& adjustments;
  const ColorAdjustments& colour;
  std::array<std::uint64_t, 2> colour_source{};  ///< session words; only the saturation damping reads them
  std::optional<SceneMeasurement> measurement;
  std::span<const float> sky_weight;           ///< counts only with W x H values
  std::uint8_t picture_source = 0;             ///< below 4 deep-sky (star path); 4 and above planetary
  bool learned = false;                        ///< the session's switch for learned restoration
};

/// Picture-source bytes from which on the planet path runs, and the one that
/// also drops highlight protection and saturation.
inline constexpr std::uint8_t planet_source_first = 4;
inline constexpr std::uint8_t planet_source_plain = 5;

/// Detail stops 0..3 ("soft", "natural", "detailed", "punchy"); columns:
/// sharpen and tighten factor, sharpen floor, sharpen ceiling, contrast
/// factor, contrast floor, contrast ceiling, denoise factor.
inline constexpr std::array<std::array<float, 7>, 4> DETAIL_STOPS = {{
    {0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 1.2f, 1.4f},
    {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.2f, 1.0f},
    {3.0f, 0.8f, 1.5f, 2.5f, 1.0f, 1.8f, 1.15f},
    {5.0f, 1.5f, 2.0f, 4.0f, 2.0f, 2.6f, 1.3f},
}};

/// What the first step hands to the rest of the chain.
struct ResolvedLook {
  ImageBuf picture;
  StyleParams params;
  std::optional<StyleTuning> tuning;
  StretchParams stretch;
};

/// The parameters after the scene tuning, the user's values, the exposure,
/// the detail stop, the colour-source damping, the automatic highlight check
/// and the planetary override (steps before any pixel work). `tuning` is
/// filled when the request has a measurement.
[[nodiscard]] StyleParams resolve_parameters(const FinishRequest& request, std::optional<StyleTuning>& tuning);

/// The filled-sky background search on `working` (colour-balanced, linear):
/// the target background at which the stretched sky estimate reaches T
/// (NIGHTLOOM_FILLED_SKY, else `target_background`); T itself when the
/// picture is too small to search.
[[nodiscard]] float filled_sky_background(const ImageBuf& working, float target_background,
                                          float highlight_protection);

/// The whole first step.
[[nodiscard]] ResolvedLook resolve_look(const FinishRequest& request);

/// The highest black point a nightscape's landscape allows on the full
/// `master` with the user's colour balance applied: the floor the render of
/// the master itself lowers its black point to (none without ground).
[[nodiscard]] std::optional<float> ground_black_floor(const ImageBuf& master, std::span<const float> sky_weight,
                                                      const Adjustments& adjustments);

}  // namespace nightloom::pipeline
