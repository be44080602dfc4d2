// Which colour palettes a set of filter names allows.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/analysis/palettes.hpp"

namespace nightloom::pipeline {

/// The palettes the filter names allow, the preferred one first. Names are
/// compared without regard to ASCII case: H-alpha ("H-alpha", "Halpha",
/// "Ha"), OIII ("O3", "OIII"), SII ("S2", "SII") and a full red, green and
/// blue set ("Red"/"R", "Green"/"G", "Blue"/"B"); luminance plays no part.
/// With RGB: lrgb alone without H-alpha, else haRgb, then sho (with OIII and
/// SII) and hoo (with OIII). Without RGB: sho and hoo for H-alpha, OIII and
/// SII, hoo for H-alpha and OIII, and lrgb for anything else.
[[nodiscard]] std::vector<Palette> classify_filter_names(std::span<const std::string> names);

}  // namespace nightloom::pipeline
