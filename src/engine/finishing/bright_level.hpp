// A robust "white" of a picture: a high level that isolated hot pixels and
// small specks do not reach.
//
// Rule:        L = the finite sample at position round(0.999 (n - 1)) in
//              ascending order; when 16 or more finite samples lie strictly
//              above 0.3 L, the level is the one at round(0.98 (k - 1)) of
//              those k, otherwise L. The result is at least 1e-6; 1.0 when no
//              sample is finite (NaN and infinities are dropped).
// Cost:        two exact selections; large samples are counted on the
//              pool in place, small ones selected on a copy. The input is
//              unchanged; the level is the same either way.
#pragma once

#include <span>

namespace nightloom::enhance {

[[nodiscard]] float bright_level(std::span<const float> samples);

}  // namespace nightloom::enhance
