#include "engine/finishing/finishing_records.hpp"

namespace nightloom {

std::string_view style_name(Style style) noexcept {
  switch (style) {
    case Style::natural: return "natural";
    case Style::enhanced: return "enhanced";
    case Style::dramatic: return "dramatic";
  }
  return "natural";
}

}  // namespace nightloom
