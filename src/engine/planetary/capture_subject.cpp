#include "engine/planetary/capture_subject.hpp"

#include <string_view>
#include <vector>

namespace nightloom::planetary {
namespace {

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (const char ch : text) {
    const bool upper = ch >= 'A' && ch <= 'Z';
    if (upper || (ch >= 'a' && ch <= 'z')) {
      cur.push_back(upper ? static_cast<char>(ch - 'A' + 'a') : ch);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

std::optional<CaptureBody> subject_from_name(std::span<const std::string> texts) {
  bool solar = false, lunar = false;
  for (const std::string& text : texts) {
    const std::vector<std::string> w = words_of(text);
    for (std::size_t i = 0; i < w.size(); ++i) {
      const std::string& x = w[i];
      if (x == "sun" || x == "solar" || x == "sunspot" || x == "sunspots" || x == "halpha" ||
          x == "hydrogenalpha") {
        solar = true;
      } else if ((x == "h" || x == "hydrogen") && i + 1 < w.size() && w[i + 1] == "alpha") {
        solar = true;
      } else if (x == "moon" || x == "luna" || x == "lunar") {
        lunar = true;
      }
    }
  }
  if (solar) return lunar ? std::nullopt : std::optional(CaptureBody::sun);
  if (lunar) return CaptureBody::moon;
  return std::nullopt;
}

}  // namespace nightloom::planetary
