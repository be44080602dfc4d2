/*
 * Converts between UTF-8 and code points, tests code points against a table of ranges, and spells
 * them in plain ASCII. decode_utf8 yields the code points that is_alphanumeric and ascii_form take
 * one at a time, and append_utf8 turns them back into bytes. The lookups read constant tables, and
 * the two that are binary-searched have their order checked at build time.
 */
#include "util/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace nightloom::unicode {
namespace {

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kAlnumRanges[] = {
#include "util/unicode_alnum_ranges.inc"
};

// The binary search in is_alphanumeric relies on this order.
static_assert(std::is_sorted(std::begin(kAlnumRanges), std::end(kAlnumRanges),
                             [](const Range& a, const Range& b) { return a.last < b.first; }));

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool is_alphanumeric(char32_t cp) noexcept {
  if (cp < 0x80) {
    return (cp >= U'0' && cp <= U'9') || (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z');
  }
  // First range whose end is not below cp; cp is inside when it has begun.
  const auto* it = std::lower_bound(std::begin(kAlnumRanges), std::end(kAlnumRanges), cp,
                                    [](const Range& r, char32_t v) { return r.last < v; });
  // A code point past the last range, or in a gap between two, gives false.
  return it != std::end(kAlnumRanges) && it->first <= cp;
}

// Malformed input never fails the call: each byte that starts no valid sequence becomes one
// U+FFFD. A cut-off E2 82 at the end of the text therefore gives two of them.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the output never outgrows this.
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes; a lower result is an overlong form, such as
    // C0 80 for zero, and is refused.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A zero length marks a byte that cannot lead a sequence. The size test must come before the
    // loop, which reads the following bytes unchecked.
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const std::uint8_t b = byte(i + k);
      ok = (b & 0xC0) == 0x80;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(kReplacement);
      // Only the lead byte is skipped, so a valid character right after a broken sequence is still
      // decoded.
      ++i;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so a surrogate or too large value is written as the
  // three bytes EF BF BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Printable ASCII, U+0020 to U+007E, so that each character can be handed
// out as a view of one byte.
constexpr char kPrintable[] =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// U+00A0 to U+00FF; empty where there is no plain form.
constexpr std::array<std::string_view, 96> kLatin1 = {
    " ",  "!",   "c",   "L",  "",   "Y",  "|",  "S",  "\"", "(c)", "a",  "<<", "-",  "-",  "(R)", "-",
    "deg", "+/-", "2",  "3",  "'",  "u",  "P",  "-",  ",",  "1",   "o",  ">>", "1/4", "1/2", "3/4", "",
    "A",  "A",   "A",   "A",  "A",  "A",  "AE", "C",  "E",  "E",   "E",  "E",  "I",  "I",  "I",   "I",
    "D",  "N",   "O",   "O",  "O",  "O",  "O",  "x",  "O",  "U",   "U",  "U",  "U",  "Y",  "TH",  "ss",
    "a",  "a",   "a",   "a",  "a",  "a",  "ae", "c",  "e",  "e",   "e",  "e",  "i",  "i",  "i",   "i",
    "d",  "n",   "o",   "o",  "o",  "o",  "o",  "/",  "o",  "u",   "u",  "u",  "u",  "y",  "th",  "y"};

// U+0100 to U+017F: the base letter of each (the ligatures IJ and OE are
// spelt out below).
constexpr char kLatinExtendedA[] =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi??JjKkkLlLlLlLlLlNnNnNnnNnOoOoOo??RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
// 128 letters and the terminating null: the table is indexed by offset from U+0100, so one letter
// too few or too many would shift those after it.
static_assert(sizeof(kLatinExtendedA) == 128 + 1);

struct Spelling {
  char32_t cp;
  std::string_view ascii;
};

// Punctuation, spaces and signs with a usual ASCII spelling, sorted by code point.
constexpr Spelling kSigns[] = {
    {0x0132, "IJ"},  {0x0133, "ij"},   {0x0152, "OE"},   {0x0153, "oe"},   {0x0391, "Alpha"},
    {0x0394, "Delta"}, {0x03A3, "Sigma"}, {0x03B1, "alpha"}, {0x03B2, "beta"}, {0x03B3, "gamma"},
    {0x03B4, "delta"}, {0x03BB, "lambda"}, {0x03BC, "u"},    {0x03C3, "sigma"}, {0x2002, " "},
    {0x2003, " "},   {0x2009, " "},    {0x200A, " "},    {0x2010, "-"},    {0x2011, "-"},
    {0x2012, "-"},   {0x2013, "-"},    {0x2014, "-"},    {0x2015, "-"},    {0x2018, "'"},
    {0x2019, "'"},   {0x201A, ","},    {0x201C, "\""},   {0x201D, "\""},   {0x201E, "\""},
    {0x2022, "-"},   {0x2026, "..."},  {0x202F, " "},    {0x2032, "'"},    {0x2033, "\""},
    {0x2039, "<"},   {0x203A, ">"},    {0x2190, "<-"},   {0x2192, "->"},   {0x2194, "<->"},
    {0x2212, "-"},   {0x2217, "*"},    {0x2219, "-"},    {0x221A, "sqrt"}, {0x221E, "inf"},
    {0x2248, "~"},   {0x2260, "!="},   {0x2264, "<="},   {0x2265, ">="},   {0x22C5, "-"},
};

static_assert(std::is_sorted(std::begin(kSigns), std::end(kSigns),
                             [](const Spelling& a, const Spelling& b) { return a.cp < b.cp; }));

}  // namespace

// An empty result means no spelling is known. The views point into static storage and stay valid,
// but a one-character view is not null-terminated, so its length must be respected.
std::string_view ascii_form(char32_t cp) noexcept {
  if (cp >= 0x20 && cp < 0x7F) return {&kPrintable[cp - 0x20], 1};
  if (cp >= 0xA0 && cp <= 0xFF) return kLatin1[cp - 0xA0];
  // A '?' sends the code point on to the search below: U+0152 has offset 0x52, finds '?', and gets
  // "OE" from kSigns.
  if (cp >= 0x100 && cp <= 0x17F && kLatinExtendedA[cp - 0x100] != '?') return {&kLatinExtendedA[cp - 0x100], 1};
  const auto* it = std::lower_bound(std::begin(kSigns), std::end(kSigns), cp,
                                    [](const Spelling& s, char32_t v) { return s.cp < v; });
  // lower_bound stops at the next larger entry when there is no exact one, hence the equality
  // test.
  if (it != std::end(kSigns) && it->cp == cp) return it->ascii;
  return {};
}

}  // namespace nightloom::unicode
