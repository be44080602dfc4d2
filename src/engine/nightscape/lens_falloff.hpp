// Lens fall-off of a stacked picture without flat frames: the darkening
// towards the corners measured ring by ring from the centre, fitted as
// 1 + a r^2 + b r^4 per plane, and divided out when it is clear but not
// extreme (the deciding corner level, green for a colour picture, in
// 0.2 .. 0.85).
//
// Input:        any ImageBuf; pictures under 64 px either way are left alone.
// Output:       the picture changed in place, or untouched when not applied;
//               never fails. Non-finite samples stay out of the measurement
//               and stay non-finite.
// Cost:         about 400000 sampled pixels per plane; one pass to divide.
//               Runs on the calling thread.
#pragma once

#include <cstddef>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::nightscape {

/// What the fall-off step did.
struct LensFalloff {
  bool applied = false;
  float corner_level = 1.0f;  ///< the model at r = 0.95 of the deciding plane (meaningful when applied)
};

/// Sampling step of the measurement: max(1, floor(sqrt(w h / 400000))).
[[nodiscard]] std::size_t falloff_step(std::size_t width, std::size_t height) noexcept;

/// Measures the fall-off and divides it out when it decides to.
[[nodiscard]] LensFalloff flatten_lens_falloff(ImageBuf& image);

}  // namespace nightloom::nightscape
