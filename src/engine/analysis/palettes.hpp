// The palettes that a session's filters allow.
#pragma once

#include <cstdint>
#include <string_view>

namespace nightloom {

enum class Palette : std::uint8_t { lrgb = 0, sho = 1, hoo = 2, hso = 3, haRgb = 4, manual = 5 };

/// "lrgb", "sho", "hoo", "hso", "haRgb" or "manual".
[[nodiscard]] constexpr std::string_view palette_name(Palette p) noexcept {
  switch (p) {
    case Palette::lrgb: return "lrgb";
    case Palette::sho: return "sho";
    case Palette::hoo: return "hoo";
    case Palette::hso: return "hso";
    case Palette::haRgb: return "haRgb";
    case Palette::manual: return "manual";
  }
  return "manual";
}

}  // namespace nightloom
