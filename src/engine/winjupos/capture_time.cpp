/*
 * Works out when a planetary video was taken, as Unix milliseconds in UTC, and formats such a time
 * for file names and labels. capture_time tries its sources in a fixed order: the SER file's own
 * times, the notes of the capture sidecar, then a time written in the file name. The stacked
 * frames' mean position in the recording, 0 for the first frame and 1 for the last, moves a start
 * or middle time to the moment the stack stands for. Times outside the valid window are not
 * returned, and arithmetic on values read from files is checked for overflow, with an empty
 * optional meaning no time.
 */
#include "engine/winjupos/capture_time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/regular_file.hpp"

namespace nightloom::winjupos {

namespace {

constexpr std::uint64_t kTicksAt1970 = 621355968000000000ULL;
// Clears the top two bits of a tick count. The remaining 62 bits fit in a signed 64-bit integer,
// which the header time in ser_time relies on.
constexpr std::uint64_t kTickBits = ~(std::uint64_t{3} << 62);
constexpr std::size_t kSerHeader = 178;
/// The longest trailer read: the times of 32 million frames.
constexpr std::uint64_t kMaxTrailerBytes = std::uint64_t{256} << 20;

// add, mul and sub return nothing on overflow, so a caller can stop at the step that failed
// instead of running into undefined signed overflow.
std::optional<std::int64_t> add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::int64_t> mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::int64_t> sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// A finite double rounded half away from zero, when it fits in 64 bits.
std::optional<std::int64_t> round_i64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double r = std::round(v);
  // Both limits are exact doubles, -2^63 and 2^63. The upper test has to be >=, because the
  // largest 64-bit integer has no double of its own and 2^63 would overflow the cast.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// Plain division rounds towards zero, which would put times before 1970 on the wrong day. Here -1
// / 14400 gives 0 with a remainder, so the quotient becomes -1. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

__int128 floor_div128(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keys match without regard to ASCII case, and the first of several equal keys wins. The pointer
// refers into `section` and is valid only as long as that is neither changed nor destroyed.
const std::string* first_entry(const CapturePairs& section, std::string_view key) {
  for (const auto& [k, v] : section) {
    if (same_ignoring_case(k, key)) return &v;
  }
  return nullptr;
}

// Builds the value from the highest byte down, so the result does not depend on the machine's byte
// order or on alignment. `p` must have 8 readable bytes.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Days from 1970-01-01 to the civil date (400-year eras, any year).
std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day at the end; January and February
  // therefore belong to the year before.
  const auto yy = sub(y, m <= 2 ? 1 : 0);
  if (!yy) return std::nullopt;
  const std::int64_t era = floor_div(*yy, 400);
  const std::int64_t yoe = *yy - era * 400;  // 0..399; era * 400 cannot overflow (|era| <= max/400)
  // March becomes 0 and February 11. For 1970-01-01 the year is 1969, era 4, yoe 369, mp 10 and
  // doy 306, so doe is 135080; 4 * 146097 + 135080 = 719468, and subtracting 719468 gives day 0.
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const auto base = mul(era, 146097);
  if (!base) return std::nullopt;
  const auto days = add(*base, doe);
  if (!days) return std::nullopt;
  return sub(*days, 719468);
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, with the same March-based year. Day 0 becomes 719468, era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is January 1; the last line adds 1 to 1969 because the
// month is at most 2. The first addition is unchecked, so `z` must be well inside the 64-bit
// range, as a day count made from milliseconds is.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Zero, negative, infinite and NaN rates count as no rate, so recording_ms never divides by one of
// them.
std::optional<double> usable_rate(std::optional<double> rate) {
  if (rate && std::isfinite(*rate) && *rate > 0.0) return rate;
  return std::nullopt;
}

// round((frames - 1) / rate * 1000), halves away from zero.
std::optional<std::int64_t> recording_ms(std::uint64_t frames, double rate) {
  // `frames` must be at least 1, or the unsigned subtraction wraps; the callers require 2. 300
  // frames at 30 per second span 299 intervals, 9967 ms.
  return round_i64(static_cast<double>(frames - 1) / rate * 1000.0);
}

// t + round((f - 0.5) * duration).
std::optional<std::int64_t> shift_by_position(std::int64_t t, double f, std::int64_t duration) {
  // `t` is the middle of the recording, so f = 0.5 leaves it alone. With f = 0.75 and a duration
  // of 60000 ms the time moves 15000 ms later.
  const auto shift = round_i64((f - 0.5) * static_cast<double>(duration));
  if (!shift) return std::nullopt;
  return add(t, *shift);
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return lossy_utf8(slash == std::string::npos ? std::string_view(path)
                                               : std::string_view(path).substr(slash + 1));
}

}  // namespace

// Reads one 8-byte tick count per frame, 10000 ticks to the millisecond. A single time outside the
// window rejects the whole list, since the entries must stay aligned with frame indices. Fewer
// than 8 bytes left at the end are ignored, and empty input gives an empty list.
std::optional<std::vector<std::int64_t>> ser_timestamps(std::span<const std::uint8_t> bytes) {
  std::vector<std::int64_t> out;
  out.reserve(bytes.size() / 8);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t ticks = le64(bytes.data() + i) & kTickBits;
    const std::uint64_t ms = (ticks - kTicksAt1970) / 10000;  // wraps for a time before 1970
    if (ms < static_cast<std::uint64_t>(kValidFromMs) ||
        ms > static_cast<std::uint64_t>(kValidUntilMs - 1)) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::int64_t>(ms));
  }
  return out;
}

// Rejects a list whose earliest and latest times are more than a day apart; exactly one day still
// passes. It compares the extremes, not the first and last entries, so the order of the times does
// not matter.
std::optional<std::vector<std::int64_t>> time_span(std::optional<std::vector<std::int64_t>> list) {
  if (!list || list->size() < 2) return list;
  const auto [lo, hi] = std::minmax_element(list->begin(), list->end());
  // Both lie in the window, so the difference cannot overflow.
  if (*hi - *lo >= kDayMs + 1) return std::nullopt;
  return list;
}

std::optional<std::int64_t> parse_digits(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const auto digit = static_cast<std::int64_t>(text[i] - '0');
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    // Negative numbers are built by subtracting digits, so the smallest 64-bit value parses too,
    // although its positive counterpart would overflow.
    if (__builtin_add_overflow(v, negative ? -digit : digit, &v)) return std::nullopt;
  }
  return v;
}

// Milliseconds since midnight from six digits and an optional fraction: "123456.7" gives 45296000
// + 700. A second of 60 is accepted for leap seconds. A dot must be followed by a digit.
std::optional<std::int64_t> parse_hhmmss(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  if (whole.size() != 6 || !std::all_of(whole.begin(), whole.end(), is_digit)) return std::nullopt;
  const auto two = [&](std::size_t at) { return (whole[at] - '0') * 10 + (whole[at + 1] - '0'); };
  const int hh = two(0);
  const int mm = two(2);
  const int ss = two(4);
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::int64_t ms = ((static_cast<std::int64_t>(hh) * 60 + mm) * 60 + ss) * 1000;
  if (dot == std::string_view::npos) return ms;
  // Digits past the third are dropped without being looked at, so the fraction is truncated, not
  // rounded.
  const std::string_view fraction = text.substr(dot + 1).substr(0, 3);
  if (fraction.empty() || !std::all_of(fraction.begin(), fraction.end(), is_digit)) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  for (char c : fraction) n = n * 10 + (c - '0');
  // Scales a short fraction up to milliseconds: ".7" goes from 7 to 700 and ".07" from 7 to 70.
  for (std::size_t k = fraction.size(); k < 3; ++k) n *= 10;
  return ms + n;
}

std::optional<std::int64_t> civil_to_unix_ms(std::int64_t year, std::int64_t month,
                                             std::int64_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const auto days = days_from_civil(year, month, day);
  if (!days) return std::nullopt;
  return mul(*days, kDayMs);
}

std::optional<std::int64_t> parse_iso_datetime(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, t);
  const std::string_view time = text.substr(t + 1);
  // Splits at `sep` into exactly three pieces.
  const auto three = [](std::string_view s, char sep) -> std::optional<std::array<std::string_view, 3>> {
    std::array<std::string_view, 3> parts;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t at = s.find(sep);
      if (at == std::string_view::npos) return std::nullopt;
      parts[i] = s.substr(0, at);
      s.remove_prefix(at + 1);
    }
    // A further separator means more than three pieces. This also turns away a date with a minus
    // sign before the year.
    if (s.find(sep) != std::string_view::npos) return std::nullopt;
    parts[2] = s;
    return parts;
  };
  const auto d = three(date, '-');
  const auto h = three(time, ':');
  if (!d || !h) return std::nullopt;
  const auto year = parse_digits((*d)[0]);
  const auto month = parse_digits((*d)[1]);
  const auto day = parse_digits((*d)[2]);
  const auto hour = parse_digits((*h)[0]);
  const auto minute = parse_digits((*h)[1]);
  const std::string_view sec_text = (*h)[2];
  double seconds = 0.0;
  const char* end = sec_text.data() + sec_text.size();
  // from_chars ignores the locale, so the decimal point is always a dot. Comparing `ptr` with
  // `end` below rejects text after the number; "inf" and "nan" do parse here, and round_i64 turns
  // them away later.
  const auto [ptr, ec] = std::from_chars(sec_text.data(), end, seconds);
  if (!year || !month || !day || !hour || !minute || sec_text.empty() || ec != std::errc() ||
      ptr != end) {
    return std::nullopt;
  }
  const auto base = civil_to_unix_ms(*year, *month, *day);
  if (!base) return std::nullopt;
  auto minutes = mul(*hour, 60);
  if (!minutes) return std::nullopt;
  minutes = add(*minutes, *minute);
  if (!minutes) return std::nullopt;
  const auto clock = mul(*minutes, 60000);
  const auto sec_ms = round_i64(seconds * 1000.0);
  if (!clock || !sec_ms) return std::nullopt;
  const auto r = add(*base, *clock);
  if (!r) return std::nullopt;
  return add(*r, *sec_ms);
}

// Looks the name up twice: body_from_name turns it into the program's own body name, and the table
// maps that to the code. A body without an entry in the table gives nothing.
std::optional<std::string_view> body_code(std::string_view name) {
  const auto body = planetary::body_from_name(name);
  if (!body) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> codes{{
      {"Mercury", "Mer"},
      {"Venus", "Ven"},
      {"Mars", "Mar"},
      {"Jupiter", "Jup"},
      {"Saturn", "Sat"},
      {"Uranus", "Ura"},
      {"Neptune", "Nep"},
      {"The Sun", "Sun"},
      {"The Moon", "Moon"},
  }};
  for (const auto& [b, code] : codes) {
    if (b == *body) return code;
  }
  return std::nullopt;
}

// The mean index of the selected frames as a fraction of the recording: frames 10 and 30 out of
// 101 give 20 / 100 = 0.2. With no selected frame or fewer than two frames it returns 0.5, the
// middle. The clamp covers indices beyond `frame_count`.
double stack_position(std::span<const PlanetaryFrameGrade> grades, std::uint64_t frame_count) {
  if (frame_count < 2) return 0.5;
  double sum = 0.0;
  std::uint64_t n = 0;
  for (const PlanetaryFrameGrade& g : grades) {
    if (!g.selected) continue;
    sum += static_cast<double>(g.index);
    ++n;
  }
  if (n == 0) return 0.5;
  const double f = sum / static_cast<double>(n) / static_cast<double>(frame_count - 1);
  return std::clamp(f, 0.0, 1.0);
}

// Returns the time from the first section that yields a complete one; a section with a missing or
// malformed entry is passed over and the next one tried. A section naming another file is skipped,
// while one without a file name is accepted.
std::optional<std::int64_t> notes_time(const std::vector<CapturePairs>& sections,
                                       const TimeContext& context) {
  for (const CapturePairs& section : sections) {
    if (const std::string* fn = first_entry(section, "filename");
        fn != nullptr && !same_ignoring_case(*fn, context.file_name)) {
      continue;
    }
    const std::string* date = first_entry(section, "date(ut)");
    if (date == nullptr) continue;
    const std::string* fmt_entry = first_entry(section, "date_format");
    const std::string_view format = fmt_entry != nullptr ? std::string_view(*fmt_entry) : "ddMMyy";
    // Equal lengths let the loop below use one index for both strings without a further bounds
    // check.
    if (format.size() != date->size() || date->empty()) continue;
    std::optional<std::int64_t> year, month, day;
    bool ok = true;
    // Walks the format in runs of one repeated letter and parses the date characters at the same
    // places; other characters must match exactly. With ddMMyy, "040523" gives day 4, month 5 and
    // year 2000 + 23. Case counts: MM is the month, and a run such as mm rejects the section.
    for (std::size_t i = 0; i < format.size() && ok;) {
      const char c = format[i];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter) {
        ok = (*date)[i] == c;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < format.size() && format[j] == c) ++j;
      const auto value = parse_digits(std::string_view(*date).substr(i, j - i));
      const std::string_view run = format.substr(i, j - i);
      if (!value) {
        ok = false;
      } else if (run == "MM") {
        month = value;
      } else if (run == "yy") {
        year = add(2000, *value);
        ok = year.has_value();
      } else if (run == "yyyy") {
        year = value;
      } else if (run == "dd") {
        day = value;
      } else {
        ok = false;
      }
      i = j;
    }
    if (!ok || !year || !month || !day) continue;
    if (*day < 1 || *day > 31 || *month < 1 || *month > 12) continue;
    const auto date_ms = civil_to_unix_ms(*year, *month, *day);
    if (!date_ms) continue;
    const std::string* mid_entry = first_entry(section, "mid(ut)");
    if (mid_entry == nullptr) continue;
    auto mid = parse_hhmmss(*mid_entry);
    if (!mid) continue;
    const std::string* start_entry = first_entry(section, "start(ut)");
    const std::string* end_entry = first_entry(section, "end(ut)");
    const auto start = start_entry != nullptr ? parse_hhmmss(*start_entry) : std::nullopt;
    const auto end = end_entry != nullptr ? parse_hhmmss(*end_entry) : std::nullopt;
    std::optional<std::int64_t> duration;
    // Wraps a recording that passes midnight: from 23:50 to 00:10 the difference is -85200000 ms,
    // and adding a day gives 1200000 ms, or 20 minutes.
    if (start && end) duration = ((*end - *start) % kDayMs + kDayMs) % kDayMs;
    // The date belongs to the start, so a middle earlier in the day than the start falls on the
    // following day.
    if (start && *mid < *start) *mid += kDayMs;
    auto t = add(*date_ms, *mid);
    if (!t || !in_window(*t)) continue;
    // Without both start and end there is no duration, and the middle time is returned unshifted.
    if (duration && !context.no_shift) {
      t = shift_by_position(*t, context.position, *duration);
      if (!t || !in_window(*t)) continue;
    }
    return t;
  }
  return std::nullopt;
}

// Finds a time such as 2023-05-04-1234_5 in the file name, then shifts it to the stack's position.
// When a section has usable startcapture and endcapture entries, the name's time is taken as the
// start of the recording; otherwise it is taken as the middle.
std::optional<std::int64_t> name_time(const std::vector<CapturePairs>& sections,
                                      const TimeContext& context) {
  const std::string name = lowered(context.file_name);
  constexpr std::string_view pattern = "DDDD-DD-DD-DDDD";
  std::optional<std::int64_t> found;
  for (std::size_t p = 0; p + pattern.size() <= name.size(); ++p) {
    // Keeps a match from starting inside a longer run of digits.
    if (p > 0 && is_digit(name[p - 1])) continue;
    bool match = true;
    for (std::size_t i = 0; i < pattern.size() && match; ++i) {
      match = pattern[i] == 'D' ? is_digit(name[p + i]) : name[p + i] == pattern[i];
    }
    if (!match) continue;
    const std::size_t after = p + pattern.size();
    std::int64_t tenth = 0;
    // The digit after the minute is tenths of a minute, with or without a separator: "1234_5",
    // "1234.5" and "12345" all mean 12:34:30, as 5 * 6000 is 30000 ms.
    if (after + 1 < name.size() && (name[after] == '.' || name[after] == '_') &&
        is_digit(name[after + 1])) {
      tenth = name[after + 1] - '0';
    } else if (after < name.size() && is_digit(name[after])) {
      tenth = name[after] - '0';
    }
    const std::string_view n(name);
    const auto year = parse_digits(n.substr(p, 4));
    const auto month = parse_digits(n.substr(p + 5, 2));
    const auto day = parse_digits(n.substr(p + 8, 2));
    const auto hour = parse_digits(n.substr(p + 11, 2));
    const auto minute = parse_digits(n.substr(p + 13, 2));
    if (!year || !month || !day || !hour || !minute) return std::nullopt;
    // An impossible hour or minute, or a time outside the window, moves on to the next match in
    // the name. An impossible month or day ends the search with no time.
    if (*hour > 23 || *minute > 59) continue;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    const auto base = civil_to_unix_ms(*year, *month, *day);
    if (!base) return std::nullopt;
    const std::int64_t t = *base + (*hour * 60 + *minute) * 60000 + tenth * 6000;
    if (!in_window(t)) continue;
    found = t;
    break;
  }
  if (!found) return std::nullopt;
  std::int64_t t = *found;
  for (const CapturePairs& section : sections) {
    const std::string* sc = first_entry(section, "startcapture");
    const std::string* ec = first_entry(section, "endcapture");
    if (sc == nullptr || ec == nullptr) continue;
    const auto s = parse_iso_datetime(*sc);
    const auto e = parse_iso_datetime(*ec);
    if (!s || !e || *e < *s) continue;
    const auto span = sub(*e, *s);
    if (!span || *span > kDayMs) continue;
    // Moves from start to middle, which is what shift_by_position expects. For a span of 60000 ms
    // and position 0.75 this adds 30000 and the shift another 15000, so the time ends up at 45000
    // ms, three quarters of the way through.
    t += *span / 2;  // both small: t is in the window and the span at most a day
    if (!context.no_shift) {
      const auto shifted = shift_by_position(t, context.position, *span);
      if (!shifted) return std::nullopt;
      t = *shifted;
    }
    if (!in_window(t)) return std::nullopt;
    return t;
  }
  if (const auto rate = usable_rate(context.frame_rate);
      rate && context.frame_count >= 2 && !context.no_shift) {
    const auto duration = recording_ms(context.frame_count, *rate);
    // A duration that does not fit leaves the name's time as it is.
    if (!duration) return t;
    const auto shifted = shift_by_position(t, context.position, *duration);
    if (!shifted) return std::nullopt;
    t = *shifted;
  }
  if (!in_window(t)) return std::nullopt;
  return t;
}

// Takes the number after the first "fps=" in any case, so "FPS=29.97" gives 29.97. A run like
// "1.2.3" is rejected because the parser stops before its end, and a rate of zero counts as none.
std::optional<double> header_frame_rate(std::string_view header_texts) {
  const std::string text = lowered(header_texts);
  const std::size_t at = text.find("fps=");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + 4;
  while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
  const char* first = text.data() + at + 4;
  const char* last = text.data() + end;
  if (first == last) return std::nullopt;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return usable_rate(v);
}

// Tries the per-frame times in the trailer first and falls back to the header's start time. The
// header's frame rate is returned even when no time is found, because capture_time needs it for
// the file name route. A file that can't be opened, is too short or lacks the signature gives an
// empty result.
SerTime ser_time(const std::string& path, std::span<const PlanetaryFrameGrade> grades,
                 const TimeContext& context, std::optional<double> source_rate) {
  SerTime out;
  // Opened without blocking and only when it is a regular file.
  const auto file = open_regular_file(path);
  if (!file) return out;
  std::array<std::uint8_t, kSerHeader> h{};
  if (file->read_some(0, h) != h.size()) return out;
  if (std::string_view(reinterpret_cast<const char*>(h.data()), 14) != "LUCAM-RECORDER") return out;
  out.header_read = true;
  // The cast makes the comparison signed, so a value with the top bit set counts as one plane.
  const std::uint64_t planes = static_cast<std::int32_t>(le32(h.data() + 18)) > 99 ? 3 : 1;
  const std::uint64_t sample_bytes = le32(h.data() + 34) > 8 ? 2 : 1;
  const std::uint64_t width = le32(h.data() + 26);
  const std::uint64_t height = le32(h.data() + 30);
  const std::uint64_t frames = le32(h.data() + 38);
  const std::uint64_t utc_ticks = le64(h.data() + 170) & kTickBits;
  // Ticks fit in 62 bits, so the signed difference cannot overflow.
  const std::int64_t header_time =
      (static_cast<std::int64_t>(utc_ticks) - static_cast<std::int64_t>(kTicksAt1970)) / 10000;
  const std::string texts =
      lossy_utf8(std::string_view(reinterpret_cast<const char*>(h.data() + 42), 120));
  out.header_rate = header_frame_rate(texts);
  // A source rate that is present but unusable means no rate; the header's rate is used only when
  // the source gives none.
  const std::optional<double> rate = source_rate ? usable_rate(source_rate) : out.header_rate;

  std::uint64_t frame_bytes = 0;
  std::uint64_t frames_size = 0;
  std::uint64_t trailer_bytes = 0;
  std::uint64_t needed = 0;
  // The order matters, as each step uses the product before it, and && stops at the first
  // overflow. The sum is the smallest file that can hold header, frames and an 8-byte time per
  // frame.
  const bool sizes_fit = !__builtin_mul_overflow(width, height, &frame_bytes) &&
                         !__builtin_mul_overflow(frame_bytes, planes * sample_bytes, &frame_bytes) &&
                         !__builtin_mul_overflow(frame_bytes, frames, &frames_size) &&
                         !__builtin_mul_overflow(frames, std::uint64_t{8}, &trailer_bytes) &&
                         !__builtin_add_overflow(frames_size, trailer_bytes, &needed) &&
                         !__builtin_add_overflow(needed, std::uint64_t{kSerHeader}, &needed);
  // A trailer longer than any capture's (a sparse file declaring billions
  // of frames) is not read.
  if (sizes_fit && frames != 0 && frame_bytes != 0 && file->size() >= needed &&
      trailer_bytes <= kMaxTrailerBytes) {
    std::vector<std::uint8_t> bytes(trailer_bytes);
    if (file->read_some(kSerHeader + frames_size, bytes) != bytes.size()) {
      return out;  // a read failure ends both SER routes
    }
    const auto list = time_span(ser_timestamps(bytes));
    if (list && !list->empty()) {
      __int128 sum = 0;
      std::int64_t count = 0;
      bool any_selected = false;
      // Averages the times of the selected frames and ignores an index past the list. If nothing
      // was selected, all frames count. If every selected index is past the list, the count stays
      // 0 and the header route below takes over.
      for (const PlanetaryFrameGrade& g : grades) {
        if (!g.selected) continue;
        any_selected = true;
        if (g.index < list->size()) {
          sum += (*list)[g.index];
          ++count;
        }
      }
      if (!any_selected) {
        for (std::int64_t v : *list) sum += v;
        count = static_cast<std::int64_t>(list->size());
      }
      if (count > 0) {
        out.time = static_cast<std::int64_t>(sum / count);
        return out;
      }
    }
  }
  // The header time is the start of the recording, so the shift is position * duration, not
  // measured from the middle: position 0.5 of 60000 ms adds 30000. Without a shift there is no
  // result here, since the start alone does not stand for the stack.
  if (in_window(header_time) && !context.no_shift && context.frame_count >= 2 && rate) {
    const auto duration = recording_ms(context.frame_count, *rate);
    if (duration) {
      if (const auto shift = round_i64(context.position * static_cast<double>(*duration))) {
        const auto t = add(header_time, *shift);
        // A frame rate far too low cannot carry the time out of the window.
        if (t && in_window(*t)) out.time = t;
      }
    }
  }
  return out;
}

// Gives a time only for a single source that is not a set of stills.
std::optional<std::int64_t> capture_time(std::span<const std::string> source_paths,
                                         const VideoSource& source,
                                         std::span<const PlanetaryFrameGrade> grades) {
  if (source_paths.size() != 1 || source.info.format == SourceFormat::stills) return std::nullopt;
  const std::string& path = source_paths.front();
  TimeContext context;
  context.file_name = file_name_of(path);
  context.frame_count = source.info.frame_count;
  context.position = stack_position(grades, context.frame_count);
  // A lossy source or a name containing "pipp" in any case turns off shifting by frame position;
  // the header route then gives nothing, and the other routes return unshifted times.
  context.no_shift =
      source.info.lossy || lowered(context.file_name).find("pipp") != std::string::npos;
  const std::optional<double> source_rate = source.info.fps;
  const SerTime ser = ser_time(path, grades, context, source_rate);
  if (ser.time) return ser.time;
  const std::vector<CapturePairs> sections = read_capture_sidecar(path);
  if (const auto t = notes_time(sections, context)) return t;
  // Set only now because name_time alone reads it. As in ser_time, an unusable source rate is not
  // replaced by the header's.
  context.frame_rate = source_rate ? usable_rate(source_rate) : ser.header_rate;
  return name_time(sections, context);
}

// Rounds to the nearest tenth of a minute and writes it after the minute: 12:34:30 is m = 7545,
// giving 12, 34 and 5, so "1234_5". The 128-bit sum keeps the added half unit from overflowing.
std::string winjupos_name(std::int64_t t, std::string_view initials,
                          std::optional<std::string_view> body) {
  const auto c = static_cast<std::int64_t>(floor_div128(static_cast<__int128>(t) + 3000, 6000));
  // Splitting after the rounding lets the carry reach the date: 23:59:58 rounds to 14400 units and
  // becomes 0000_0 of the next day.
  const std::int64_t day = floor_div(c, 14400);
  const std::int64_t m = c - day * 14400;
  const Civil date = civil_from_days(day);
  std::string name = fmt::format("{:04}-{:02}-{:02}-{:02}{:02}_{}", date.year, date.month, date.day,
                                 m / 600, (m % 600) / 10, m % 10);
  std::string kept;
  // Keeps the first eight ASCII letters and digits and drops the rest, so the initials can't bring
  // separators into the name. If none remain, their dash is left out too.
  for (char ch : initials) {
    const bool alnum = is_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (alnum && kept.size() < 8) kept.push_back(ch);
  }
  if (!kept.empty()) name += "-" + kept;
  if (body) name += fmt::format("-{}", *body);
  return name;
}

// Rounds to the nearest minute, halves upwards, before splitting off the day: 12:34:30 reads
// 12:35, and 23:59:30 reads 00:00 on the next date.
std::string minute_text(std::int64_t t) {
  const auto minute = static_cast<std::int64_t>(floor_div128(static_cast<__int128>(t) + 30000, 60000));
  const std::int64_t day = floor_div(minute, 1440);
  const std::int64_t m = minute - day * 1440;
  const Civil date = civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UT", date.year, date.month, date.day, m / 60,
                     m % 60);
}

}  // namespace nightloom::winjupos
