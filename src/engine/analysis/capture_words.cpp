/*
 * Matches lower-case word lists against free text and checks file names against fixed shapes. Only
 * ASCII letters are folded, without regard to the locale. first_token_in and line_containing fold
 * the text but not the word, so a word with a capital in it would never match. starts_with_any
 * folds nothing, so is_seestar_video_name lower-cases the subject before passing it on.
 */
#include "engine/analysis/capture_words.hpp"

namespace nightloom::capture_class {
namespace {

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string_view> first_token_in(std::string_view text,
                                               std::span<const std::string_view> words) {
  if (text.empty()) return std::nullopt;
  const std::string lower = ascii_lower(text);
  for (const std::string_view w : words) {
    // The returned view is the list's own word, not a piece of the local lower-cased copy, so it
    // outlives this call.
    if (lower.find(w) != std::string::npos) return w;
  }
  return std::nullopt;
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> words) {
  for (const std::string_view w : words) {
    if (text.starts_with(w)) return true;
  }
  return false;
}

bool is_phone_video_name(std::string_view file_name) {
  std::string up(file_name);
  for (char& c : up) c = upper(c);
  // Four bytes are the least that make the s[3] read below valid; "VID7" is the shortest name that
  // can pass.
  if (up.size() < 4) return false;
  const std::string_view s = up;
  if (s.starts_with("VID_") && s.size() > 4 && is_digit(s[4])) return true;
  if (s.starts_with("VID") && is_digit(s[3])) return true;
  if (s.starts_with("PXL_")) return true;
  if (s.size() > 5 && s.starts_with("MVIMG_")) return true;
  return s.starts_with("MOV_");
}

bool is_seestar_video_name(std::string_view file_name) {
  // 18 is the length of kShape, so this check covers both the indexing in the loop and substr(18).
  if (file_name.size() < 18) return false;
  static constexpr std::string_view kShape = "dddd-dd-dd-dddddd-";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = file_name[i];
    // Only the shape counts, not the calendar: "2024-99-99-999999-moon" passes.
    if (kShape[i] == 'd' ? !is_digit(c) : c != '-') return false;
  }
  static constexpr std::array<std::string_view, 5> kSubjects = {"lunar", "solar", "planet", "sun",
                                                                "moon"};
  return starts_with_any(ascii_lower(file_name.substr(18)), kSubjects);
}

std::optional<std::string> line_containing(std::string_view text, std::string_view word) {
  while (true) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A CR is cut only before an LF; one that ends the last line stays in the returned text.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (ascii_lower(line).find(word) != std::string::npos) return std::string(line);
    // Tested after the search, so the last line, which has no LF, is still examined.
    if (lf == std::string_view::npos) return std::nullopt;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace nightloom::capture_class
