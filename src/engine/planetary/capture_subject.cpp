#include "engine/planetary/capture_subject.hpp"

#include <array>
#include <string_view>

namespace nightloom::planetary {
namespace {

/// The text's ASCII letters and digits, lower-cased.
std::string letters_of(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      out.push_back(ch);
    }
  }
  return out;
}

bool has(std::string_view letters, std::string_view part) {
  return letters.find(part) != std::string_view::npos;
}

/// Full planet names only: their short forms are too common inside other
/// words to be looked for anywhere.
constexpr std::array<std::string_view, 8> planet_names{"jupiter", "saturn",  "mars",    "venus",
                                                        "mercury", "uranus", "neptune", "pluto"};

}  // namespace

std::optional<CaptureBody> subject_from_name(std::span<const std::string> texts) {
  bool solar = false, lunar = false;
  for (const std::string& text : texts) {
    const std::string x = letters_of(text);
    if (x.empty()) continue;
    bool planet = false;
    for (const std::string_view name : planet_names) planet = planet || has(x, name);
    if (planet) continue;
    if ((has(x, "sun") && !has(x, "sunset")) || has(x, "solar") || has(x, "halpha") ||
        has(x, "hydrogenalpha") || has(x, "sunspot")) {
      solar = true;
    }
    if (has(x, "moon") || has(x, "luna")) lunar = true;
  }
  if (solar) return lunar ? std::nullopt : std::optional(CaptureBody::sun);
  if (lunar) return CaptureBody::moon;
  return std::nullopt;
}

}  // namespace nightloom::planetary
