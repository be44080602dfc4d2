// The soft highlight shoulder of planetary and lunar pictures: a pixel
// whose brightest channel m stands above 0.9 has every channel scaled by
// the same factor, so that m lands on 0.9 + h (1 - exp(-(m - 0.9)/h))
// (h = 0.100000024): slope 1 at the knee, approaching 1.0 from below. Hue
// is kept. Only planes 0 .. min(channels, 3) - 1 are touched.
//
// Gate:         a picture whose disc reaches the frame border (a surface
//               filling the frame) is left alone unless NIGHTLOOM_LUNAR_SHOULDER
//               is present (any value, "0" and empty included).
// Non-finite:   NaN samples are passed over when taking a pixel's maximum;
//               a pixel whose samples are all NaN is left alone.
// Determinism:  per-pixel and per-sample passes on the pool.
// Memory:       one plane (the per-pixel maximum).
#pragma once

#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// The stored shoulder width, the f32 just above 0.1.
inline constexpr float lunar_shoulder_width = 0.100000024f;

/// The shoulder in place.
void apply_lunar_shoulder(ImageBuf& picture);

/// The same without the border gate (the rule itself).
void lunar_shoulder_kernel(ImageBuf& picture);

}  // namespace nightloom::planetary
