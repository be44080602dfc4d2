// The black point of the finishing stretch measured on the full-size
// master, for renders on a reduced copy that must match the full render's
// shadows.
//
// Grey plane: g0*0.2126 R + g1*0.7152 G + g2*0.0722 B with gains on a
// picture of three or more planes, else the luminance. Samples: every s-th
// value, s = max(floor(p / 400000), 1), finite ones only. Result
// m - k * max(mad_sigma, 1e-7) with m the upper median and k the thread's
// shadow clip factor; 0 without a finite sample.
// Threads: the grey plane on the pool; deterministic for any thread count.
#pragma once

#include <array>
#include <optional>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::stretch {

[[nodiscard]] float master_black_point(const ImageBuf& master, const std::optional<std::array<float, 3>>& gains);

}  // namespace nightloom::stretch
