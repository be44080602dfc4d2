/*
 * Reduces the filter names to four yes-or-no answers and picks the palette list from them; at
 * least one palette is returned, even for no names.
 */
#include "pipeline/session/filter_names.hpp"

#include <initializer_list>
#include <string_view>

namespace nightloom::pipeline {
namespace {

// The whole name must match, so "Ha 7nm" is not taken for "Ha".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool any_named(std::span<const std::string> names, std::initializer_list<std::string_view> words) {
  for (const auto& n : names) {
    for (const auto w : words) {
      if (ascii_iequal(n, w)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Palette> classify_filter_names(std::span<const std::string> names) {
  const bool ha = any_named(names, {"H-alpha", "Halpha", "Ha"});
  const bool o = any_named(names, {"O3", "OIII"});
  const bool s = any_named(names, {"S2", "SII"});
  // Each colour needs its own match, but spellings may mix: "Red", "G", "b" is a full set.
  const bool rgb = any_named(names, {"Red", "R"}) && any_named(names, {"Green", "G"}) &&
                   any_named(names, {"Blue", "B"});
  if (rgb) {
    if (!ha) return {Palette::lrgb};
    // SII without OIII adds nothing here.
    if (!o) return {Palette::haRgb};
    if (!s) return {Palette::haRgb, Palette::hoo};
    return {Palette::haRgb, Palette::sho, Palette::hoo};
  }
  if (ha && o && s) return {Palette::sho, Palette::hoo};
  if (ha && o) return {Palette::hoo};
  // Narrowband names without H-alpha, such as OIII with SII, also end here.
  return {Palette::lrgb};
}

}  // namespace nightloom::pipeline
