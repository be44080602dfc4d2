// The disc body measure: five numbers describing the bright disc of one
// frame, from which the capture analysis tells a solar disc from the Moon.
//
// Input:        one frame, any channel count; its luminance is measured.
// Disc:         from solar::find_disc; none without a disc, with a radius
//               under 8 px or a centre level (rings 0..0.15 r) of 1e-4 or less.
// Passes:       two sweeps over the square round the disc, cut at the frame
//               edges (a NaN centre gives an empty square); 20 radial bins of
//               0.05 r.
// Failures:     none.
#pragma once

#include <optional>
#include <string>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::disc_body {

struct DiscMeasure {
  float radius = 0.0f;       ///< disc radius, pixels
  float limb_centre = 0.0f;  ///< mean level at 0.85..0.90 r over the centre level
  float lit = 0.0f;          ///< share of pixels within 0.95 r above a quarter of the centre level
  float ring_cv = 0.0f;      ///< coefficient of variation of the ring 0.50..0.55 r
  float inside = 0.0f;       ///< disc pixels in the frame over pi r^2 (at least 1)
};

[[nodiscard]] std::optional<DiscMeasure> measure(const ImageBuf& frame);

/// The diagnostic form: "None" or
/// "Some(DiscMeasure { radius: 12.5, limb_centre: 0.8, lit: 1.0, ring_cv: 0.01, inside: 1.0 })",
/// each number in its shortest round-trip text with ".0" on whole numbers.
[[nodiscard]] std::string debug_text(const std::optional<DiscMeasure>& measure);

}  // namespace nightloom::disc_body
