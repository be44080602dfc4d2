/*
 * Works out from a filter name and a file name which emission lines a channel shows, which colour
 * slot it takes under a palette, and its wavelength in nanometres. The compose functions join both
 * names into one upper-cased text, then test it for whole tokens and for substrings. The tests run
 * in a fixed order and the first hit decides, so moving a line can change the result. The check in
 * the target namespace is separate and stricter: it reads the filter name alone and accepts only
 * an exact match.
 */
#include "engine/compose/filter_lines.hpp"

#include <initializer_list>
#include <vector>

namespace nightloom::compose {
namespace {

// Plain ASCII ranges keep the result independent of the locale. Bytes of non-ASCII characters
// therefore separate tokens.
bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// The upper-cased name text and its tokens (views into it).
class NameText {
 public:
  NameText(const std::optional<std::string>& filter, std::string_view file_name) {
    const std::string_view f = filter ? std::string_view(*filter) : std::string_view();
    text_.reserve(f.size() + 1 + file_name.size());
    text_.append(f);
    // The space keeps the end of the filter name from merging with the start of the file name: "R"
    // and "M31.fits" give the tokens R, M31 and FITS, not RM31.
    text_.push_back(' ');
    text_.append(file_name);
    for (char& c : text_) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::size_t i = 0;
    while (i < text_.size()) {
      if (!is_alnum(text_[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text_.size() && is_alnum(text_[j])) ++j;
      // The tokens point into text_, which must not change from here on.
      tokens_.emplace_back(text_.data() + i, j - i);
      i = j;
    }
  }
  // A copy's tokens would still point into the text of the object it was copied from.
  NameText(const NameText&) = delete;
  NameText& operator=(const NameText&) = delete;

  // Compares whole tokens, which short names need: "HA" must not be found in "HALO".
  [[nodiscard]] bool word(std::initializer_list<std::string_view> words) const {
    for (const auto t : tokens_) {
      for (const auto w : words) {
        if (t == w) return true;
      }
    }
    return false;
  }
  // Searches the joined text with its punctuation, so it finds "H-ALPHA", which the tokens split
  // into H and ALPHA.
  [[nodiscard]] bool contains(std::initializer_list<std::string_view> texts) const {
    const std::string_view all(text_);
    for (const auto t : texts) {
      if (all.find(t) != std::string_view::npos) return true;
    }
    return false;
  }
  [[nodiscard]] const std::vector<std::string_view>& tokens() const { return tokens_; }

 private:
  std::string text_;
  std::vector<std::string_view> tokens_;
};

// The three lines are tested independently, so a name such as "HA_OIII" sets both ha and oiii.
// Callers decide which one takes precedence.
NarrowbandLines lines_of(const NameText& n) {
  NarrowbandLines l;
  l.ha = n.word({"HYDROGEN", "HALPHA", "HA"}) || n.contains({"H-ALPHA", "H_ALPHA", "6563", "F656", "656N"});
  l.oiii = n.word({"O3", "OXYGEN", "OIII"}) || n.contains({"O-III", "5007", "F502", "502N"});
  l.sii = n.word({"S2", "SII", "SULFUR", "SULPHUR"}) || n.contains({"S-II", "6717", "6724", "F673", "673N"});
  return l;
}

/// The number of a filter token "F" + exactly three digits within 200..1100.
std::optional<float> filter_number(const NameText& n) {
  for (const auto t : n.tokens()) {
    if (t.size() < 4 || t[0] != 'F') continue;
    if (!is_digit(t[1]) || !is_digit(t[2]) || !is_digit(t[3])) continue;
    // Letters may follow the three digits but a fourth digit may not: "F814W" gives 814, while
    // "F1000" is passed over. A number out of range, such as 105, does not end the search, and
    // later tokens are still tried.
    if (t.size() > 4 && is_digit(t[4])) continue;
    const int v = (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (v >= 200 && v <= 1100) return static_cast<float>(v);
  }
  return std::nullopt;
}

}  // namespace

NarrowbandLines narrowband_name(const std::optional<std::string>& filter, std::string_view file_name) {
  const NameText n(filter, file_name);
  return lines_of(n);
}

ChannelSlot classify_broadband(const std::optional<std::string>& filter, std::string_view file_name,
                               Palette palette) {
  using enum ChannelSlot;
  const NameText n(filter, file_name);
  const NarrowbandLines l = lines_of(n);
  // H-alpha takes precedence over the other lines. Under sho it is green, but a name that also
  // carries sii goes to red.
  if (l.ha) return palette == Palette::sho && !l.sii ? green : red;
  if (l.oiii) {
    switch (palette) {
      case Palette::lrgb:
      case Palette::manual: return blue;
      // Reached only without H-alpha. A name with both oiii and sii follows sii here and under
      // hso, and oiii alone is blue.
      case Palette::sho: return l.sii ? red : blue;
      case Palette::hoo: return green;
      case Palette::hso: return l.sii ? green : blue;
      // Returning here keeps a narrowband channel from being sorted by the broadband tests below.
      case Palette::haRgb: return unused;
    }
  }
  if (l.sii) {
    switch (palette) {
      case Palette::lrgb:
      case Palette::manual:
      case Palette::sho: return red;
      case Palette::hoo:
      case Palette::haRgb: return unused;
      case Palette::hso: return green;
    }
  }
  // Filter codes are tested before single letters, as they say more: "R_F606W.fits" becomes green
  // despite its R.
  if (n.contains({"F814", "F850", "F775", "F625", "F658", "F673", "SLOAN_R", "SDSS_R"})) return red;
  if (n.word({"IR", "I"})) return red;
  if (n.contains({"F555", "F606", "F547", "SLOAN_G", "SDSS_G"})) return green;
  if (n.contains({"F435", "F450", "F438", "F475", "SLOAN_B", "SDSS_B"})) return blue;
  // Luminance comes before the colour words, so a name with both LUM and RED is luminance.
  if (n.contains({"F350LP", "F600LP"}) || n.word({"L", "LUM", "LUMINANCE", "CLEAR", "IRCUT"}) ||
      n.contains({"IR-CUT"})) {
    return luminance;
  }
  if (n.word({"R", "RED"})) return red;
  if (n.word({"G", "V", "GREEN", "VISUAL"})) return green;
  if (n.word({"B", "BLUE", "BLU"})) return blue;
  return unused;
}

std::optional<float> filter_wavelength(const std::optional<std::string>& filter, std::string_view file_name) {
  const NameText n(filter, file_name);
  // The named lines come before the filter number, so "F502N" gives 501 rather than 502. A code
  // not listed here, such as "F673N", takes its own number, 673.
  if (n.word({"S2", "SII"}) || n.contains({"6717", "6724"})) return 672.0f;
  if (n.word({"HALPHA", "HA"}) || n.contains({"H-ALPHA", "6563", "F656"})) return 656.0f;
  if (n.word({"O3", "OIII"}) || n.contains({"5007", "F502", "502N"})) return 501.0f;
  if (n.word({"HBETA", "HB"}) || n.contains({"4861"})) return 486.0f;
  if (auto f = filter_number(n)) return f;
  // Band letters are the last resort and stand for rough band centres. "F814W_R" has already
  // returned 814 by now.
  if (n.word({"Z"})) return 900.0f;
  if (n.word({"I", "IR", "INFRARED", "NEARIR"})) return 800.0f;
  if (n.word({"R", "RED"})) return 650.0f;
  if (n.word({"V", "VISUAL", "G", "GREEN"})) return 550.0f;
  if (n.word({"B", "BJ", "BLUE", "BLU"})) return 445.0f;
  if (n.word({"U", "UV", "ULTRAVIOLET"})) return 365.0f;
  if (n.word({"L", "LUM", "LUMINANCE", "CLEAR"})) return 550.0f;
  return std::nullopt;
}

}  // namespace nightloom::compose

namespace nightloom::target {
namespace {

/// Length of the Unicode white-space character at the start of `s`, 0 if none.
std::size_t space_at(std::string_view s) {
  // char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = u(0);
  // Lengths are in UTF-8 bytes. The longer forms check the size before reading further bytes, so a
  // character cut off at the end counts as no space.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (c == 0xe1 && s.size() >= 3 && u(1) == 0x9a && u(2) == 0x80) return 3;
  if (c == 0xe2 && s.size() >= 3) {
    if (u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf)) return 3;
    if (u(1) == 0x81 && u(2) == 0x9f) return 3;
  }
  if (c == 0xe3 && s.size() >= 3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

/// Length of the Unicode white-space character that ends `s`, 0 if none.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The match must fill the whole tail. In "a b" the two-byte tail " b" starts with a space of
    // length 1, not 2, and is rejected.
    if (space_at(tail) == n) return n;
  }
  return 0;
}

}  // namespace

bool is_narrowband_filter_name(const compose::ChannelInput& input) {
  if (!input.filter) return false;
  // Trimming moves only the view; the input's filter text stays unchanged.
  std::string_view s = *input.filter;
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view w : {"ha", "h-alpha", "halpha", "oiii", "o3", "sii", "s2"}) {
    // The whole trimmed name must match: " Ha " is accepted, "Ha 7nm" is not. A name of spaces
    // alone ends up empty and gives false.
    if (lower == w) return true;
  }
  return false;
}

}  // namespace nightloom::target
