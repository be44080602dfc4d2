/*
 * Supplies the crash code with file locations and text clean-up. The note's path is built in one
 * place, so the code that writes the note and the code that later collects it agree on it. The
 * text functions work on bytes, keep no state and return new strings or a verdict, so they can be
 * called in any order.
 */
#include "crash/crash.hpp"

#include <cstdint>

namespace nightloom {

namespace {

// Counts kept characters, not those read, so a breadcrumb name has at most 8 + 64 + 4 = 76 bytes.
constexpr std::size_t kMaxIdChars = 64;

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Does a path begin at `at`? A drive path needs three bytes: letter, ':', separator.
bool path_begins(std::string_view s, std::size_t at) {
  const std::string_view rest = s.substr(at);
  if (rest.empty()) return false;
  if (is_separator(rest[0])) return true;
  if (rest.size() >= 2 && rest[0] == '~' && rest[1] == '/') return true;
  return rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && is_separator(rest[2]);
}

// Requiring one of these before a path keeps "and/or" whole, since its slash follows a letter.
bool opens_path(char c) { return c == ' ' || c == '"' || c == '\'' || c == '(' || c == '='; }

std::optional<std::size_t> first_path_start(std::string_view s) {
  if (path_begins(s, 0)) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (opens_path(s[i - 1]) && path_begins(s, i)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> last_crash_path() {
  return last_crash_path(process_environment());
}

std::optional<std::filesystem::path> last_crash_path(const EnvLookup& env) {
  auto dir = app_data_dir(env);
  if (!dir) return std::nullopt;
  return *dir / "last-crash.txt";
}

// Separators and dots are dropped, so the id cannot lead out of `folder`: "../a b-1" gives
// "running-ab-1.txt". An empty id gives "running-.txt".
std::filesystem::path breadcrumb_file_name(const std::filesystem::path& folder,
                                           std::string_view job_id) {
  std::string name = "running-";
  std::size_t kept = 0;
  for (char c : job_id) {
    if (kept == kMaxIdChars) break;
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-') {
      name.push_back(c);
      ++kept;
    }
  }
  name += ".txt";
  return folder / name;
}

namespace crash {

// "open /home/u/a.txt failed" becomes "open a.txt failed". The cut runs to the last separator of
// the whole text, so "copy /a/b to /c/d" becomes "copy d".
std::string redact_paths(std::string_view text) {
  std::string s(text);
  while (!s.empty()) {
    const auto start = first_path_start(s);
    if (!start) break;
    // Every path start holds a separator, so this always finds one and each
    // round removes at least one byte.
    const std::size_t last = s.find_last_of("/\\");
    if (last == std::string::npos || last < *start) break;
    s.erase(*start, last - *start + 1);
  }
  return s;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. The bytes
      // C0 AF give 0x2F, which the overlong test below refuses.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

// With a limit of 2, the bytes 61 C3 A9 are cut at 1, because A9 continues the character begun by
// C3. Reading `text[cut]` is in range since the text is longer than the limit here.
std::string truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so the cut falls before a
  // character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace crash
}  // namespace nightloom
