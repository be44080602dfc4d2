// The edge step: an experimental correction of colour steps along the four
// edges of a stretched colour picture (stacking borders where fewer frames
// overlapped, or a vignetting the flats missed, leave a band whose colour
// offset from the luminance differs from the frame's inside).
//
// Each side's band of B = min(W/8, H/8, 128) lines is measured line by line:
// the median of each channel's offset from the luminance over the sky
// pixels of the line. Against the median of the band's innermost eighth,
// a median-of-three profile, faded out towards the inside, is the
// correction; a side whose eight outermost lines step by less than 0.005 is
// left alone. All four sides are measured before any is corrected.
//
// Input:        a colour picture (C >= 3, planes 0..2 = R, G, B, white at
//               1.0), W and H at least 256; anything else passes unchanged.
//               The optional sky weight (one value per pixel) marks the sky
//               where it is 0.5 or more; without it the sky is the pixels
//               at or below the 40th percentile of the luminance.
// Output:       planes 0..2 changed in place, floored at 0, NaN results 0.
// Diagnostics:  NIGHTLOOM_DIAG_STATS prints one line per measured side.
// Threads:      runs on the caller's thread (the bands are small).
// Determinism:  a pure function of its inputs.
#pragma once

#include <span>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::pipeline {

/// True when the chain runs the edge step: the render is a learned one and
/// NIGHTLOOM_TMP_EDGE is present (any value, the empty one included).
[[nodiscard]] bool edge_step_switched_on(bool learned, const EnvLookup& env);

/// Measures and removes the colour steps along the four edges.
void edge_step(ImageBuf& picture, std::span<const float> sky_weight, const EnvLookup& env = process_environment());

}  // namespace nightloom::pipeline
