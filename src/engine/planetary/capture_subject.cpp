#include "engine/planetary/capture_subject.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

bool is_upper(char ch) { return ch >= 'A' && ch <= 'Z'; }
bool is_lower(char ch) { return ch >= 'a' && ch <= 'z'; }

/// The text's words, lower-cased: runs of ASCII letters, a capital after a
/// small letter starting a new one ("FullMoon" is "full" and "moon").
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  char previous = '\0';
  for (const char ch : text) {
    const bool letter = is_upper(ch) || is_lower(ch);
    if (!letter || (is_upper(ch) && is_lower(previous))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    }
    if (letter) word.push_back(is_upper(ch) ? static_cast<char>(ch - 'A' + 'a') : ch);
    previous = ch;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> wanted) {
  for (const std::string& w : words) {
    for (const std::string_view x : wanted) {
      if (w == x) return true;
    }
  }
  return false;
}

/// Full planet names only: their short forms are too common inside other
/// words to be looked for anywhere.
constexpr std::array<std::string_view, 8> planet_names{"jupiter", "saturn",  "mars",    "venus",
                                                        "mercury", "uranus", "neptune", "pluto"};

}  // namespace

std::optional<CaptureBody> subject_from_name(std::span<const std::string> texts,
                                            std::span<const std::string> notes) {
  bool solar = false, lunar = false;
  const auto read = [&](const std::string& text, bool named) {
    const std::string x = letters_of(text);
    if (x.empty()) return;
    bool planet = false;
    for (const std::string_view name : planet_names) planet = planet || has(x, name);
    if (planet) return;
    // The longer words are specific enough to be found inside others.
    if (has(x, "solar") || has(x, "halpha") || has(x, "hydrogenalpha") || has(x, "sunspot")) solar = true;
    if (named) {
      if (has(x, "sun") && !has(x, "sunset")) solar = true;
      if (has(x, "moon") || has(x, "luna")) lunar = true;
      return;
    }
    const std::vector<std::string> words = words_of(text);
    if (has_word(words, {"sun", "suns"})) solar = true;
    if (has_word(words, {"moon", "moons", "luna", "lunar"})) lunar = true;
  };
  for (const std::string& text : texts) read(text, false);
  for (const std::string& text : notes) read(text, true);
  if (solar) return lunar ? std::nullopt : std::optional(CaptureBody::sun);
  if (lunar) return CaptureBody::moon;
  return std::nullopt;
}

}  // namespace nightloom::planetary
