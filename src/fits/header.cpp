/*
 * Turns the text cards of a header into typed frame metadata. Card text passes through a strict
 * decimal parser and quote stripping; the FitsHeader lookups are built on these, and
 * frame_meta_from_header queries them property by property with ordered alias lists. Helpers
 * settle the filter, frame type and sky mapping, where several keywords compete. The order of
 * steps matters: the file name, channel count and instrument texts are set before the steps that
 * read them, and recognised telescope data only fills gaps before the pixel scale gets its second
 * attempt.
 */
#include "fits/header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/analysis/capture_recognition.hpp"
#include "util/numeric.hpp"

namespace nightloom {
namespace {

// Unlike std::isspace, this ignores the C locale and is defined for negative chars, so bytes of
// UTF-8 sequences simply count as non-space.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

// Decided from the decimal exponent of the first significant digit, never
// through the C library, whose parsers follow the process locale's decimal
// separator (a GTK process takes the user's).
double fits::out_of_range_value(std::string_view s) {
  // The text must be non-empty and already match the decimal grammar, because front() and the
  // digit arithmetic below check nothing. parse_decimal calls this only after its own grammar
  // pass.
  const bool negative = s.front() == '-';
  if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
  std::int64_t lead = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  std::size_t i = 0;
  std::int64_t integer_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++integer_digits;
  // Leading zeros are skipped: "0012" has four integer digits, the first non-zero one at k = 2, so
  // lead becomes 4 - 1 - 2 = 1.
  for (std::size_t k = 0; k < static_cast<std::size_t>(integer_digits) && !found; ++k) {
    if (s[k] != '0') {
      lead = integer_digits - 1 - static_cast<std::int64_t>(k);
      found = true;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Fraction digits count downwards from -1, so "0.05" finds its 5 at k = 2 and lead becomes -2.
    // A non-zero integer digit found earlier keeps its place.
    for (std::int64_t k = 1; i < s.size() && is_digit(s[i]); ++i, ++k) {
      if (!found && s[i] != '0') {
        lead = -k;
        found = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool exp_negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    for (; i < s.size(); ++i) {
      // The cap keeps exponent * 10 far below the 64-bit limit however many exponent digits the
      // text has.
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (exp_negative) exponent = -exponent;
  }
  // The sign of the combined exponent is enough only because the value is known to be out of
  // range: "1234e400" gives 3 + 400, so infinity; "0.001e-400" gives -3 - 400, so zero. An
  // ordinary "12" would also yield infinity, so this must not serve as a general parser.
  const double magnitude =
      found && lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

namespace {

/// Strict decimal grammar: [+-] digits [. digits] [(e|E) [+-] digits], with
/// at least one digit in the mantissa.
std::optional<double> parse_decimal(std::string_view s) {
  // The grammar is checked by hand first, since from_chars alone would accept "inf" and "nan" and
  // would stop quietly at trailing text.
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and a
  // lone sign fail.
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    // Without this check "1e+" would get past the grammar as if its exponent were complete.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars takes no leading '+'; the grammar is already checked.
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars leaves v untouched when the result is out of range, so returning v would turn
  // "1e999" into 0. Callers can therefore receive an infinity as a parsed value.
  if (ec == std::errc::result_out_of_range) return fits::out_of_range_value(body);
  if (ec != std::errc{} || ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace fits {

// The result is a view into the caller's buffer and is valid only as long as that buffer; unquote
// inherits this.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view s) noexcept {
  s = trim(s);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  // The second trim removes padding that stood inside the quotes: "' M31 '" becomes " M31 " and
  // then "M31".
  return trim(s);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

}  // namespace fits

FitsHeader FitsHeader::from_cards(std::vector<HeaderCard> cards) {
  FitsHeader h;
  h.cards_ = std::move(cards);
  h.index_.reserve(h.cards_.size());
  // try_emplace leaves an existing entry alone, which is what makes the first card of a keyword
  // win. The index stores positions instead of pointers, so it stays correct when the header is
  // copied or moved.
  for (std::size_t i = 0; i < h.cards_.size(); ++i) h.index_.try_emplace(h.cards_[i].keyword, i);
  return h;
}

// The pointer refers into cards_, so it must not outlive the header. The transparent hash lets
// find take the view without building a string.
const HeaderCard* FitsHeader::card(std::string_view keyword) const {
  const auto it = index_.find(keyword);
  return it == index_.end() ? nullptr : &cards_[it->second];
}

std::optional<std::string> FitsHeader::get(std::string_view keyword) const {
  const HeaderCard* c = card(keyword);
  return c ? std::optional<std::string>(c->value) : std::nullopt;
}

std::optional<double> FitsHeader::get_f64(std::initializer_list<std::string_view> aliases) const {
  for (const std::string_view k : aliases) {
    // Returning here even on a failed parse stops the search: with aliases GAIN and EGAIN, an
    // unreadable GAIN hides a good EGAIN.
    if (const HeaderCard* c = card(k)) return fits::parse_number(c->value);
  }
  return std::nullopt;
}

std::optional<std::string> FitsHeader::get_string(
    std::initializer_list<std::string_view> aliases) const {
  for (const std::string_view k : aliases) {
    if (const HeaderCard* c = card(k)) {
      const std::string_view v = fits::unquote(c->value);
      // An empty first match also ends the search. A caller that wants to go past empty values
      // must ask for one keyword at a time, as qualifying_filter does.
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
  }
  return std::nullopt;
}

namespace fits {

std::optional<double> parse_number(std::string_view text, bool fortran_d) {
  const std::string_view t = trim(text);
  if (auto v = parse_decimal(t)) return v;
  // The retry covers "1.5D+03", which becomes "1.5E+03" and reads as 1500. The swapped text must
  // pass the same grammar, so a word containing D is still rejected. Lower-case d is not
  // converted.
  if (!fortran_d || t.find('D') == std::string_view::npos) return std::nullopt;
  std::string swapped(t);
  for (char& c : swapped) {
    if (c == 'D') c = 'E';
  }
  return parse_decimal(swapped);
}

// Only the text is lower-cased, so the words must be given in lower case. Any byte other than an
// ASCII letter or digit ends a run: "dark_001" splits into "dark" and "001".
bool contains_word(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string low = ascii_lower(text);
  std::size_t i = 0;
  while (i < low.size()) {
    if (!is_alpha(low[i]) && !is_digit(low[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < low.size() && (is_alpha(low[j]) || is_digit(low[j]))) ++j;
    const std::string_view run(low.data() + i, j - i);
    for (const std::string_view w : words) {
      // Plurals need their own entry: for "flats12", "flat" leaves "s12" and fails, while "flats"
      // leaves "12" and matches.
      if (!run.starts_with(w)) continue;
      bool digits_only = true;
      for (const char c : run.substr(w.size())) digits_only = digits_only && is_digit(c);
      if (digits_only) return true;
    }
    i = j;
  }
  return false;
}

std::optional<double> parse_sexagesimal(std::string_view text, bool hours) {
  const std::string_view t = unquote(text);
  if (t.empty()) return std::nullopt;
  std::string s(t);
  for (char& c : s) {
    // Unit markers become separators, so "5h35m17.3s" splits just like "5 35 17.3". Only
    // lower-case letters are replaced; "5H35" stays one piece and fails to parse.
    if (c == 'h' || c == 'd' || c == 'm' || c == '\'' || c == 's' || c == '"') c = ' ';
  }
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == ':') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != ':') ++j;
    // The pieces are views into s, which must not change from here on.
    pieces.emplace_back(s.data() + i, j - i);
    i = j;
  }
  if (pieces.empty()) return std::nullopt;
  const double scale = hours ? 15.0 : 1.0;
  if (pieces.size() == 1) {
    const auto v = parse_number(pieces[0], false);
    if (!v) return std::nullopt;
    return hours ? *v * 15.0 : *v;
  }
  // The sign comes from the text because "-00 30 00" parses its first piece as negative zero,
  // which compares equal to zero. The magnitude is summed from absolute degrees and the sign
  // applied last, giving -0.5.
  const bool negative = pieces[0].starts_with('-');
  const auto first = parse_number(pieces[0], false);
  if (!first) return std::nullopt;
  // Unreadable minutes or seconds count as zero, and pieces after the third are ignored; only a
  // bad first piece makes the result absent.
  const double minutes = parse_number(pieces[1], false).value_or(0.0);
  const double seconds = pieces.size() > 2 ? parse_number(pieces[2], false).value_or(0.0) : 0.0;
  // For "05 35 17.3" in hours: 5 + 0.58333 + 0.00481 = 5.58814, times 15 gives about 83.822
  // degrees.
  double v = (std::fabs(*first) + minutes / 60.0) + seconds / 3600.0;
  v = v * scale;
  return negative ? -v : v;
}

double exposure_unit_seconds(std::string_view comment) {
  static constexpr std::array<std::string_view, 4> hour_words = {"hr", "hrs", "hour", "hours"};
  static constexpr std::array<std::string_view, 4> minute_words = {"min", "mins", "minute",
                                                                   "minutes"};
  static constexpr std::array<std::string_view, 9> milli_words = {
      "ms",          "msec",         "msecs",   "millisec", "millisecs",
      "millisecond", "milliseconds", "msecond", "mseconds"};
  const std::string low = ascii_lower(comment);
  // Runs here consist of letters only, unlike in contains_word, so "10ms" yields the word "ms".
  // The whole run must equal an entry, so "minimum" is not "min".
  auto has_word = [&](std::span<const std::string_view> set) {
    std::size_t i = 0;
    while (i < low.size()) {
      if (!is_alpha(low[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < low.size() && is_alpha(low[j])) ++j;
      const std::string_view word(low.data() + i, j - i);
      for (const std::string_view w : set) {
        if (word == w) return true;
      }
      i = j;
    }
    return false;
  };
  // The first matching set wins, so a comment naming both minutes and milliseconds is read as
  // minutes.
  if (has_word(hour_words)) return 3600.0;
  if (has_word(minute_words)) return 60.0;
  if (has_word(milli_words)) return 0.001;
  return 1.0;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  // Each pass strips trailing slashes and then at most one "." component: "a/b/." becomes "a/b/",
  // the next pass makes it "a/b", and the loop ends.
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // A trailing "." component names the directory before it.
    if (path == ".") return std::nullopt;
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  if (path.empty()) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

namespace {

std::optional<std::string> qualifying_filter(const FitsHeader& h) {
  static constexpr std::array<std::string_view, 6> candidates = {"FILTNAM1", "FILTER",   "FILTER1",
                                                                 "FILTNAME", "FILTNAM2", "FILTER2"};
  std::optional<std::string> first_present;
  for (const std::string_view k : candidates) {
    auto v = h.get_string({k});
    if (!v) continue;
    // The first non-empty value is kept as a last resort, even if the test below passes over it.
    if (!first_present) first_present = v;
    const std::string up = ascii_upper(*v);
    bool digits_only = true;
    for (const char c : up) digits_only = digits_only && is_digit(c);
    // Placeholders and bare numbers do not settle the filter: FILTER "CLEAR" with FILTER2 "Ha"
    // gives "Ha". The digit test cannot succeed on an empty text, since get_string never returns
    // one.
    if (up == "NONE" || up == "OPEN" || up.starts_with("CLEAR") || digits_only) continue;
    return v;
  }
  // The band code is consulted only after the filter keywords have failed to qualify, yet it
  // outranks a remembered "CLEAR". An unlisted code falls through to that remembered value.
  if (const auto band = h.get_f64({"BANDPASS"})) {
    switch (num::round_sat<std::int64_t>(*band)) {
      case 0:
      case 1:
      case 8:
      case 9:
        return "Bj";
      case 18:
      case 19:
        return "V";
      case 35:
      case 36:
        return "R";
      case 37:
      case 38:
        return "I";
      default:
        break;
    }
  }
  return first_present;
}

FrameType frame_type_of(const FitsHeader& h, std::string_view file_name) {
  // A non-empty type text decides alone, and an unrecognised one gives Unknown without looking at
  // the file name. Matching is by substring in this order, so "Dark Flat" is Dark.
  if (const auto t = h.get_string({"IMAGETYP", "FRAME", "OBSTYPE", "IMGTYPE", "IMAGETYPE"})) {
    const std::string low = ascii_lower(*t);
    auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
    if (has("bias") || has("zero")) return FrameType::Bias;
    if (has("dark")) return FrameType::Dark;
    if (has("flat")) return FrameType::Flat;
    if (has("light") || has("object") || has("science")) return FrameType::Light;
    return FrameType::Unknown;
  }
  // File names need whole words, so "darkflat.fits" matches neither dark nor flat and ends as
  // Light, the default.
  const std::string name = ascii_lower(file_name);
  if (contains_word(name, {"bias", "biases", "offset"})) return FrameType::Bias;
  if (contains_word(name, {"dark", "darks"})) return FrameType::Dark;
  if (contains_word(name, {"flat", "flats"})) return FrameType::Flat;
  return FrameType::Light;
}

std::optional<Wcs> wcs_of(const FitsHeader& h) {
  const auto crpix1 = h.get_f64({"CRPIX1"}), crpix2 = h.get_f64({"CRPIX2"});
  const auto crval1 = h.get_f64({"CRVAL1"}), crval2 = h.get_f64({"CRVAL2"});
  if (!crpix1 || !crpix2 || !crval1 || !crval2) return std::nullopt;
  Wcs w;
  w.crpix = {*crpix1, *crpix2};
  w.crval = {*crval1, *crval2};
  const auto cd11 = h.get_f64({"CD1_1"}), cd12 = h.get_f64({"CD1_2"});
  const auto cd21 = h.get_f64({"CD2_1"}), cd22 = h.get_f64({"CD2_2"});
  const auto cdelt1 = h.get_f64({"CDELT1"}), cdelt2 = h.get_f64({"CDELT2"});
  const auto pc11 = h.get_f64({"PC1_1"}), pc12 = h.get_f64({"PC1_2"});
  const auto pc21 = h.get_f64({"PC2_1"}), pc22 = h.get_f64({"PC2_2"});
  // The sources are ranked: a complete CD matrix, then CDELT with a complete PC matrix, then CDELT
  // with a rotation angle. A partly present matrix is ignored, not padded with defaults.
  if (cd11 && cd12 && cd21 && cd22) {
    w.cd = {{{*cd11, *cd12}, {*cd21, *cd22}}};
  } else if (cdelt1 && cdelt2 && pc11 && pc12 && pc21 && pc22) {
    w.cd = {{{*cdelt1 * *pc11, *cdelt1 * *pc12}, {*cdelt2 * *pc21, *cdelt2 * *pc22}}};
  } else if (cdelt1 && cdelt2) {
    // The factor converts degrees to radians. Without a rotation card the angle is 0 and the
    // matrix is diagonal, holding just the two CDELT values.
    const double r = h.get_f64({"CROTA2", "CROTA1"}).value_or(0.0) * 0.017453292519943295;
    const double c = std::cos(r), s = std::sin(r);
    w.cd = {{{*cdelt1 * c, -(*cdelt2 * s)}, {*cdelt1 * s, *cdelt2 * c}}};
  } else {
    return std::nullopt;
  }
  // The square root of the determinant's magnitude is the mean pixel size in degrees; fabs allows
  // for mirrored axes. CDELT values of -0.0003 and 0.0003 give a determinant of -9e-8 and a scale
  // of 0.0003.
  const double det = w.cd[0][0] * w.cd[1][1] - w.cd[0][1] * w.cd[1][0];
  const double scale = std::sqrt(std::fabs(det));
  // Negating the whole condition also rejects NaN, which fails each comparison. A singular matrix
  // has scale 0 and is dropped here.
  if (!(scale > 1e-7 && scale < 1.0 && std::fabs(*crval2) <= 90.0)) return std::nullopt;
  return w;
}

/// Pixel size x 206.265 x binning / focal length, when both are above 0.
std::optional<double> scale_from_optics(std::optional<double> focal_mm,
                                        std::optional<double> pixel_um, double binning) {
  // Written as !(x > 0) so that NaN is refused along with zero and negatives. A 3.76 um pixel at
  // 530 mm gives about 1.46 arcseconds unbinned and 2.93 at binning 2.
  if (!focal_mm || !pixel_um || !(*focal_mm > 0.0) || !(*pixel_um > 0.0)) return std::nullopt;
  return *pixel_um * 206.265 * binning / *focal_mm;
}

}  // namespace

FrameMeta frame_meta_from_header(std::string_view path, const FitsHeader& h) {
  FrameMeta m;
  m.path = lossy_utf8(path);
  const auto name = path_file_name(path);
  m.file_name = lossy_utf8(name ? *name : path);

  m.is_plate = h.has("PLTLABEL") || h.has("PLATEID") || h.has("PLTSCALE");

  m.channels = 1;
  // NAXIS3 counts only when NAXIS announces at least three axes; otherwise the single channel
  // stands. The clamp turns an extent of 0 into 1 and 4 into 3.
  if (const auto naxis = h.get_f64({"NAXIS"}); naxis && num::round_sat<std::int64_t>(*naxis) >= 3) {
    if (const auto n3 = h.get_f64({"NAXIS3"})) {
      m.channels = static_cast<std::uint64_t>(
          num::clamp<std::int64_t>(num::round_sat<std::int64_t>(*n3), 1, 3));
    }
  }
  auto extent = [&](std::string_view k) -> std::uint64_t {
    const auto v = h.get_f64({k});
    // Negative extents are raised to 0 before the unsigned rounding; a missing or unreadable one
    // is 0 too.
    return v ? num::round_sat<std::uint64_t>(num::fmax_nan(*v, 0.0)) : 0;
  };
  m.width = extent("NAXIS1");
  m.height = extent("NAXIS2");
  m.bit_depth = num::round_sat<std::int32_t>(h.get_f64({"BITPIX"}).value_or(0.0));

  m.bayer_pattern = h.get_string({"BAYERPAT", "BAYERPATTERN", "COLORTYP"});
  // Needs m.channels from above: a pattern card on a three-channel picture does not mark it as a
  // colour filter mosaic.
  m.is_cfa = m.bayer_pattern.has_value() && m.channels == 1;

  // The card itself is fetched instead of using get_f64, because the unit stands in the same
  // card's comment: 5 with "minutes" becomes 300 seconds. The break keeps the first-present rule,
  // so an unreadable EXPTIME leaves the exposure absent.
  for (const std::string_view k : {"EXPTIME", "EXPOSURE", "EXPOSURE_TIME", "ITIME", "INTTIME"}) {
    const HeaderCard* c = h.card(k);
    if (!c) continue;
    if (const auto v = parse_number(c->value))
      m.exposure_s = *v * exposure_unit_seconds(c->comment);
    break;
  }

  m.gain = h.get_f64({"GAIN", "CCD-GAIN", "GAINRAW", "EGAIN", "EGAINX"});
  m.iso = h.get_f64({"ISOSPEED", "ISO", "ISOSPD"});
  m.offset = h.get_f64({"OFFSET", "BLKLEVEL", "BLKLEVL", "BIASLEVL"});
  m.sensor_temp_c = h.get_f64({"CCD-TEMP", "CCDTEMP", "TEMPERAT", "SENSORTEMP", "SET-TEMP",
                               "SETTEMP", "CAMTEMP", "TEMP", "DETTEM", "SENSOR-T"});
  m.telescope = h.get_string({"TELESCOP", "TELESCOPE", "SCOPE", "OTA"});
  m.camera = h.get_string({"INSTRUME", "CAMERA", "DETNAM", "DETECTOR", "CAMMOD", "CAM-MOD"});
  m.focal_length_mm = h.get_f64({"FOCALLEN", "FOCAL"});
  m.aperture_mm = h.get_f64({"APTDIA", "APERTURE"});
  m.pixel_size_um = h.get_f64({"XPIXSZ", "PIXSIZE1", "PIXSZ"});
  if (const auto b = h.get_f64({"XBINNING", "BINNING", "BINX"}))
    m.binning = num::round_sat<std::int64_t>(*b);
  m.date_obs = h.get_string({"DATE-OBS", "DATE_OBS", "DATE-LOC", "DATE"});
  m.object = h.get_string({"OBJECT", "TARGET", "OBJNAME"});
  m.software = h.get_string({"SWCREATE", "CREATOR", "PROGRAM", "SWOWNER"});

  m.filter = qualifying_filter(h);

  // Numeric degrees come first. If they are unreadable or outside 0 to 360, the text keywords are
  // tried as hours, so sexagesimal text in RA ends up relying on OBJCTRA or its aliases.
  if (const auto ra = h.get_f64({"CRVAL1", "RA", "RA_OBJ", "OBJCTRA_D"});
      ra && *ra >= 0.0 && *ra <= 360.0) {
    m.ra_deg = ra;
  } else if (const auto text = h.get_string({"OBJCTRA", "RA---TAN", "TELRA"})) {
    if (const auto v = parse_sexagesimal(*text, true); v && *v >= 0.0 && *v <= 360.0) m.ra_deg = v;
  }
  // Same scheme as right ascension, but the text is already in degrees and is not multiplied by
  // 15.
  if (const auto dec = h.get_f64({"CRVAL2", "DEC", "DEC_OBJ"}); dec && std::fabs(*dec) <= 90.0) {
    m.dec_deg = dec;
  } else if (const auto text = h.get_string({"OBJCTDEC", "TELDEC"})) {
    if (const auto v = parse_sexagesimal(*text, false); v && std::fabs(*v) <= 90.0) m.dec_deg = v;
  }

  m.frame_type = frame_type_of(h, m.file_name);

  m.site = h.get_string({"OBSERVAT", "SITENAME", "ORIGIN"});
  // Coordinates stand in for a site name only as a pair; one alone leaves the site absent.
  if (!m.site) {
    const auto lat = h.get_string({"SITELAT", "LATITUDE", "OBSGEO-B"});
    const auto lon = h.get_string({"SITELONG", "LONGITUD", "OBSGEO-L"});
    if (lat && lon) m.site = fmt::format("{} {}", *lat, *lon);
  }

  const auto plate_scale = h.get_f64({"PLTSCALE"});
  const auto plate_pixel = h.get_f64({"XPIXELSZ"});
  if (plate_scale && plate_pixel && *plate_scale > 0.0 && *plate_pixel > 0.0) {
    // Dividing by 1000 joins a scale per millimetre to a pixel size in micrometres: 67.2 and 25.28
    // give about 1.699 arcseconds. When both cards are positive this takes precedence over the
    // optics.
    m.pixel_scale_arcsec = *plate_scale * *plate_pixel / 1000.0;
  } else {
    const auto bin = h.get_f64({"XBINNING", "BINNING", "BINX"});
    // Binning is raised to at least 1 for the calculation only; m.binning keeps the header's
    // rounded value, even 0.
    const double b =
        bin ? static_cast<double>(std::max<std::int64_t>(num::round_sat<std::int64_t>(*bin), 1))
            : 1.0;
    m.pixel_scale_arcsec = scale_from_optics(h.get_f64({"FOCALLEN", "FOCAL"}),
                                             h.get_f64({"XPIXSZ", "PIXSIZE1", "PIXSZ"}), b);
  }

  m.wcs = wcs_of(h);

  // Recognition must run after these fields are read. The array holds copies, so filling the
  // fields below does not alter the texts.
  const std::array<std::optional<std::string>, 4> texts = {m.camera, m.telescope, m.software,
                                                           std::optional<std::string>(m.file_name)};
  if (const auto model = capture_class::recognise_smart_telescope(texts)) {
    // Header values take priority; the model supplies only what is still absent.
    if (!m.telescope) m.telescope = model->name;
    if (!m.camera && model->sensor) m.camera = model->sensor;
    if (!m.focal_length_mm && model->focal_length_mm) m.focal_length_mm = model->focal_length_mm;
    if (!m.aperture_mm && model->aperture_mm) m.aperture_mm = model->aperture_mm;
    if (!m.pixel_size_um && model->pixel_size_um) m.pixel_size_um = model->pixel_size_um;
  }
  // A focal length or pixel size just supplied by the model can now complete the calculation. A
  // scale already found from the header is left alone.
  if (!m.pixel_scale_arcsec) {
    const double b = m.binning ? static_cast<double>(std::max<std::int64_t>(*m.binning, 1)) : 1.0;
    m.pixel_scale_arcsec = scale_from_optics(m.focal_length_mm, m.pixel_size_um, b);
  }
  return m;
}

}  // namespace fits
}  // namespace nightloom
