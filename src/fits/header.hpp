// FITS-style header cards and the frame metadata read from them.
//
// A `FitsHeader` is the list of value cards of one header (commentary cards
// never enter it) with an index of the first card of each keyword; later
// cards with the same keyword are kept but never found. Values are text as
// the reader delivered it (trimmed, string quotes removed, doubled quotes
// reduced); there is no typed value. Lookups take ordered alias lists: the
// first keyword present decides, even when its value does not parse.
//
// Everything here is a pure function of its inputs; nothing fails.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "imagebuf/frame_meta.hpp"

namespace nightloom {

struct HeaderCard {
  std::string keyword;  ///< trimmed, compared exactly
  std::string value;    ///< trimmed text, no string quotes
  std::string comment;  ///< trimmed, empty when none
};

class FitsHeader {
 public:
  FitsHeader() = default;
  /// Indexes the first card of every keyword.
  [[nodiscard]] static FitsHeader from_cards(std::vector<HeaderCard> cards);

  [[nodiscard]] const std::vector<HeaderCard>& cards() const noexcept { return cards_; }
  /// The first card with exactly this keyword.
  [[nodiscard]] const HeaderCard* card(std::string_view keyword) const;
  /// Value text of the first card with exactly this keyword.
  [[nodiscard]] std::optional<std::string> get(std::string_view keyword) const;
  [[nodiscard]] bool has(std::string_view keyword) const { return card(keyword) != nullptr; }
  /// The first present alias's value as a decimal number (a Fortran "D"
  /// exponent is accepted); absent when it does not parse.
  [[nodiscard]] std::optional<double> get_f64(
      std::initializer_list<std::string_view> aliases) const;
  /// The first present alias's value, trimmed and stripped of single quotes
  /// at both ends; absent when that leaves nothing.
  [[nodiscard]] std::optional<std::string> get_string(
      std::initializer_list<std::string_view> aliases) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::vector<HeaderCard> cards_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

namespace fits {

/// Text without ASCII white space at either end.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
/// Trimmed, stripped of every single quote at both ends, trimmed again.
[[nodiscard]] std::string_view unquote(std::string_view text) noexcept;
/// ASCII letters upper-cased, every other byte kept.
[[nodiscard]] std::string ascii_upper(std::string_view text);

/// A FITS number: optional sign, digits, optional fraction and exponent
/// (E or e), surrounding white space ignored; with `fortran_d`, a failed
/// parse is retried with every upper-case D read as E.
[[nodiscard]] std::optional<double> parse_number(std::string_view text, bool fortran_d = true);

/// The value of a well-formed decimal number ([+-] digits [. digits]
/// [(e|E) [+-] digits]) beyond the range of a double: an infinity when its
/// magnitude is too large, zero when too small, with its sign. Independent
/// of the process locale.
[[nodiscard]] double out_of_range_value(std::string_view text);

/// True when some run of ASCII letters and digits of the lower-cased text
/// starts with one of `words` and continues with digits only (or ends):
/// "dark" matches "dark" and "dark001" but not "darkflat" or "masterdark".
[[nodiscard]] bool contains_word(std::string_view text,
                                 std::initializer_list<std::string_view> words);

/// "05 35 17.3", "05:35:17.3", "5h35m17.3s", "-05 23 28" or a plain number,
/// in degrees (multiplied by 15 when `hours`).
[[nodiscard]] std::optional<double> parse_sexagesimal(std::string_view text, bool hours);

/// Seconds per unit of an exposure card, from the words of its comment:
/// hours ("hr", "hrs", "hour", "hours"), then minutes ("min", "mins",
/// "minute", "minutes"), then milliseconds ("ms", "msec", "millisec",
/// "milliseconds", ...); seconds otherwise. Markers count only as whole
/// words, so "exposure through filter" and "nominal exposure" are seconds.
[[nodiscard]] double exposure_unit_seconds(std::string_view comment);

/// The last normal component of a path ("a/b.fits" -> "b.fits", "a/b/." ->
/// "b"); none for "/", "..", a path ending in "..", or an empty path.
[[nodiscard]] std::optional<std::string_view> path_file_name(std::string_view path);

/// The frame metadata a header and its file's path give (never fails; what
/// is missing or unreadable stays absent).
[[nodiscard]] FrameMeta frame_meta_from_header(std::string_view path, const FitsHeader& header);

}  // namespace fits
}  // namespace nightloom
