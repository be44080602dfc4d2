/*
 * Converts between Style values and their lower-case names by exact, case-sensitive match, with
 * natural as the result for a name or value outside the three.
 */
#include "engine/finishing/finishing_records.hpp"

namespace nightloom {

Style style_from_name(std::string_view name) noexcept {
  if (name == "enhanced") return Style::enhanced;
  if (name == "dramatic") return Style::dramatic;
  return Style::natural;
}

std::string_view style_name(Style style) noexcept {
  switch (style) {
    case Style::natural: return "natural";
    case Style::enhanced: return "enhanced";
    case Style::dramatic: return "dramatic";
  }
  return "natural";
}

}  // namespace nightloom
