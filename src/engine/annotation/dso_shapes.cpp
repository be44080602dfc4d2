/*
 * Turns a tab-separated text of object shapes into a lookup table, answers queries by identifier,
 * and offers the white space and prefix tests used on designations. The text helpers share one
 * UTF-8 decoder, so a malformed byte ends a scan as ordinary text instead of raising an error.
 * parse_dso_shapes passes over rows it cannot read. shape_for parses the text of dso_shapes_text()
 * once, on its first call, and afterwards only searches that table.
 */
#include "engine/annotation/dso_shapes.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace nightloom::annotate {

namespace {

/// One code point of well-formed UTF-8 at `text[i]` and its length; a byte
/// that starts no well-formed sequence reads as U+FFFD of length 1 (never
/// white space, never a digit).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  const auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  std::size_t n = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  for (std::size_t k = 1; k < n; ++k) {
    const int c = cont(k);
    if (c < 0) return {0xFFFD, 1};
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  // A three-byte form below U+0800 or a four-byte form below U+10000 is overlong. Two-byte forms
  // need no such test, because the lowest accepted lead byte, 0xC2, already gives at least 0x80.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

/// Length of the white space that ends `text` (whole code points).
std::size_t trailing_white_space(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Walks back over at most three continuation bytes to find where the last code point begins.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto [cp, n] = code_point_at(text, start);
    // The decoded sequence must finish exactly at `end`; otherwise the tail is malformed, counts
    // as text and stops the trimming.
    if (start + n != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.size() - end;
}

// The whole field has to be one finite number: from_chars takes no leading white space or plus
// sign, and a rest such as the blank in "1.5 " refuses the field.
std::optional<float> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  float v = 0.0f;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, n] = code_point_at(text, i);
    if (!is_unicode_white_space(cp)) break;
    i += n;
  }
  // The front goes first, so a text of nothing but white space is already empty when its end is
  // measured.
  text.remove_prefix(i);
  text.remove_suffix(trailing_white_space(text));
  return text;
}

// The prefix must be followed by a digit, with or without white space between: for the prefix "M",
// both "M31" and "M 31" pass, while "Mel 22" and a bare "M" do not.
bool has_designation_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  std::size_t i = prefix.size();
  while (i < text.size()) {
    const auto [cp, n] = code_point_at(text, i);
    if (!is_unicode_white_space(cp)) return cp >= U'0' && cp <= U'9';
    i += n;
  }
  return false;
}

ShapeTable parse_dso_shapes(std::string_view text) {
  ShapeTable table;
  table.reserve(text.size() / 16 + 1);
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view cols[3];
    std::size_t found = 0;
    while (found < 3) {
      const std::size_t tab = line.find('\t');
      cols[found++] = line.substr(0, tab);
      // A row with more than three columns keeps its first three; a row with fewer is passed over
      // below.
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (found < 3) continue;
    const auto minor = parse_decimal(cols[1]);
    const auto angle = parse_decimal(cols[2]);
    if (!minor || !angle) continue;
    // A later row with the same identifier replaces the earlier one.
    table.insert_or_assign(std::string(cols[0]), DsoShape{*minor, *angle});
  }
  return table;
}

std::optional<DsoShape> shape_for(std::string_view id) {
  static const ShapeTable table = parse_dso_shapes(dso_shapes_text());
  const auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace nightloom::annotate
