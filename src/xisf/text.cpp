/*
 * Scans UTF-8 text byte by byte with fixed ASCII ranges, so no result depends on the C locale.
 * `unicode_space_at` is the base of the white-space functions: `trim` and `strip_spaces` walk
 * forward with it, `space_before` uses it to walk backward, and `parse_unsigned` trims before it
 * reads digits. Nothing is kept between calls. The views returned by `trim` and `split` point into
 * the caller's buffer, which has to outlive them.
 */
#include "xisf/text.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "fits/header.hpp"

namespace nightloom::xisf {

namespace {

// Code points of the White_Space property beyond ASCII, all of which take
// two or three bytes in UTF-8.
bool is_wide_space(std::uint32_t cp) noexcept {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Index where the white-space character that ends just before `end` starts,
// or `end` when none does.
std::size_t space_before(std::string_view t, std::size_t end) noexcept {
  if (end == 0) return end;
  const auto c = static_cast<unsigned char>(t[end - 1]);
  if (c < 0x80) return unicode_space_at(t, end - 1) ? end - 1 : end;
  // UTF-8 cannot be read backward directly, so each possible start is tried, and it counts only if
  // the character found there ends exactly at `end`. For E3 80 80 (U+3000), length 2 sees 80 80
  // and finds nothing, while length 3 matches.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    if (unicode_space_at(t, end - len) == len) return end - len;
  }
  return end;
}

}  // namespace

std::size_t unicode_space_at(std::string_view t, std::size_t i) noexcept {
  if (i >= t.size()) return 0;
  const auto c0 = static_cast<unsigned char>(t[i]);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && i + 1 < t.size()) {
    const auto c1 = static_cast<unsigned char>(t[i + 1]);
    // After the lead byte C2 the second byte equals the code point, so it can be compared
    // directly.
    return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  }
  // These three lead bytes cover U+1000 to U+3FFF, the range that holds the three-byte white
  // space. Other lead bytes fall through to 0.
  if ((c0 == 0xE1 || c0 == 0xE2 || c0 == 0xE3) && i + 2 < t.size()) {
    const auto c1 = static_cast<unsigned char>(t[i + 1]);
    const auto c2 = static_cast<unsigned char>(t[i + 2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    // Example: E2 80 83 gives 0x2000 | 0 | 3 = U+2003, which is white space.
    const std::uint32_t cp = ((c0 & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    return is_wide_space(cp) ? 3 : 0;
  }
  return 0;
}

std::string_view trim(std::string_view t) noexcept {
  std::size_t b = 0;
  while (b < t.size()) {
    const std::size_t n = unicode_space_at(t, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = t.size();
  // When the text is all white space, `b` has reached the end, this loop does not run and the
  // result is empty.
  while (e > b) {
    const std::size_t s = space_before(t, e);
    if (s == e) break;
    e = s;
  }
  return t.substr(b, e - b);
}

std::string strip_spaces(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t n = unicode_space_at(t, i);
    if (n) {
      i += n;
    } else {
      // Copying single bytes keeps longer characters whole, because a continuation byte (80 to BF)
      // is never taken for the start of a space.
      out.push_back(t[i++]);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
  std::string_view t = trim(text);
  // Trimming comes first, so " +12 " gives 12, but "+ 12", "++1" and "-1" fail at the digit check.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before the multiplication, which could wrap. With v = 1844674407370955161, the digit
    // 5 still passes and gives the 64-bit maximum, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> parse_f64(std::string_view t) noexcept {
  // from_chars refuses a leading "+", which the usual decimal notation allows.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // `from_chars` accepts a minus sign, so without this check "+-1" would be read as -1.
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // An out-of-range magnitude is still a number: infinity or zero as the
  // notation asks, decided without the C library's locale-bound parser.
  if (ec == std::errc::result_out_of_range && ptr == t.data() + t.size())
    return fits::out_of_range_value(t);
  // A number followed by anything else, such as "1.5mm", leaves `ptr` short of the end and is
  // refused.
  if (ec != std::errc{} || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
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

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t b = 0;
  for (;;) {
    // Adjacent separators give empty pieces: "a::b" splits into "a", "" and "b". Empty text gives
    // one empty piece.
    const std::size_t e = text.find(sep, b);
    if (e == std::string_view::npos) {
      out.push_back(text.substr(b));
      return out;
    }
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte
    // (which rules out overlong forms, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The byte cannot start a sequence, so it is replaced alone: two stray continuation bytes give
    // two replacements.
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete one is one replacement.
    std::size_t k = 1;
    bool ok = true;
    while (k < len) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char b = byte(i + k);
      // Only the second byte has a narrowed range; later ones may be any continuation byte.
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
      ++k;
    }
    if (ok) {
      out.append(s.substr(i, len));
    } else {
      out += replacement;
    }
    // The offending byte is not consumed but examined again as a possible start: E2 82 41 gives
    // one replacement and then "A". As `k` is at least 1, the loop always advances.
    i += k;
  }
  return out;
}

}  // namespace nightloom::xisf
