// The colour a Sun stack is finished in: neutral grey, white light, or the
// deep red of a hydrogen-alpha filter.
#pragma once

#include <cstdint>

namespace nightloom {

enum class SolarPalette : std::uint8_t { neutral = 0, whiteLight = 1, hydrogenAlpha = 2 };

}  // namespace nightloom
