// When a stacked planetary capture was recorded, and the WinJUPOS-style
// file name built from that moment.
//
// A capture time is a signed count of milliseconds since 1970-01-01 UTC,
// accepted only from 1990-01-01 up to, not including, 2100-01-01. It marks
// the centre of the stacked frames, found from (first that answers): the
// SER trailer's per-frame timestamps, the SER header's start time with the
// frame rate, the capture notes beside the video ("Date(UT)", "Mid(UT)",
// "Start(UT)", "End(UT)"), a "YYYY-MM-DD-HHMM" stamp in the file name
// (refined by the notes' "StartCapture"/"EndCapture" or the frame rate).
//
// Bad input:   every parser works in checked 64-bit arithmetic (128-bit for
//              the trailer mean); an overflow anywhere means no value, so a
//              header or notes file cannot wrap a time into the window. A
//              trailer whose size overflows is no trailer.
// Window:      every route's final answer lies in the window: a shift by
//              the stack position (a frame rate far too low, a notes time
//              at the window's edge) never carries a time out of it.
// Failures:    silent: an unreadable or unparsable source passes to the
//              next one; in the end there may be no time.
// Threads:     pure functions apart from the file reads of `capture_time`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/capture_notes.hpp"

namespace nightloom::winjupos {

inline constexpr std::int64_t kValidFromMs = 631152000000;    ///< 1990-01-01T00:00:00Z
inline constexpr std::int64_t kValidUntilMs = 4102444800000;  ///< 2100-01-01T00:00:00Z, excluded
inline constexpr std::int64_t kDayMs = 86400000;

[[nodiscard]] constexpr bool in_window(std::int64_t t) noexcept {
  return t >= kValidFromMs && t < kValidUntilMs;
}

/// The SER trailer's timestamps in Unix ms: whole little-endian 8-byte .NET
/// tick counts (top two bits cleared; a remainder is ignored). Void when any
/// lies outside the window; fewer than 8 bytes give an empty list.
[[nodiscard]] std::optional<std::vector<std::int64_t>> ser_timestamps(
    std::span<const std::uint8_t> bytes);

/// Voids a list of two or more entries spanning 86,400,001 ms or more.
[[nodiscard]] std::optional<std::vector<std::int64_t>> time_span(
    std::optional<std::vector<std::int64_t>> list);

/// "HHMMSS[.fff]" as milliseconds of the day (HH <= 23, MM <= 59, SS <= 60;
/// the first up to three fraction digits, scaled to milliseconds).
[[nodiscard]] std::optional<std::int64_t> parse_hhmmss(std::string_view text);

/// "Y-M-DTh:m:s[.f][Z...]" as Unix ms; hour, minute and second unchecked.
[[nodiscard]] std::optional<std::int64_t> parse_iso_datetime(std::string_view text);

/// The start of a proleptic Gregorian day as Unix ms; month 1..12 and day
/// 1..31 (the 31st of a short month runs into the next).
[[nodiscard]] std::optional<std::int64_t> civil_to_unix_ms(std::int64_t year, std::int64_t month,
                                                           std::int64_t day);

/// A signed decimal integer: optional sign, then digits only.
[[nodiscard]] std::optional<std::int64_t> parse_digits(std::string_view text);

/// The WinJUPOS body code of a name `planetary::body_from_name` recognises
/// ("Jup", "Sat", "Mar", "Ven", "Mer", "Ura", "Nep", "Sun", "Moon").
[[nodiscard]] std::optional<std::string_view> body_code(std::string_view name);

/// Where the stacked frames lie in the recording, 0..1 (0.5 when none is
/// selected or the capture has fewer than 2 frames).
[[nodiscard]] double stack_position(std::span<const PlanetaryFrameGrade> grades,
                                    std::uint64_t frame_count);

/// What the notes and file-name routes need besides the notes.
struct TimeContext {
  std::string file_name;             ///< the video's last path component
  double position = 0.5;             ///< stack position f
  bool no_shift = false;             ///< lossy, or a frame-sorted ("pipp") video
  std::uint64_t frame_count = 0;
  std::optional<double> frame_rate;  ///< usable (finite, > 0) or none
};

/// The notes route: the first section with a usable date and mid time.
[[nodiscard]] std::optional<std::int64_t> notes_time(const std::vector<CapturePairs>& sections,
                                                     const TimeContext& context);

/// The file-name route, refined by the notes or the frame rate.
[[nodiscard]] std::optional<std::int64_t> name_time(const std::vector<CapturePairs>& sections,
                                                    const TimeContext& context);

/// The first "fps=" number of the SER header texts (lower-cased), when usable.
[[nodiscard]] std::optional<double> header_frame_rate(std::string_view header_texts);

/// The SER routes on the file's bytes (header, trailer); `rate` is the
/// source's frame rate when it has one. Answers the time, and the header's
/// frame rate whenever the header was read.
struct SerTime {
  std::optional<std::int64_t> time;
  std::optional<double> header_rate;
  bool header_read = false;
};
[[nodiscard]] SerTime ser_time(const std::string& path, std::span<const PlanetaryFrameGrade> grades,
                               const TimeContext& context, std::optional<double> source_rate);

/// The capture time of a session's stacked frames: exactly one source path
/// and a capture that is not an image sequence, else none.
[[nodiscard]] std::optional<std::int64_t> capture_time(
    std::span<const std::string> source_paths, const VideoSource& source,
    std::span<const PlanetaryFrameGrade> grades);

/// "YYYY-MM-DD-HHMM_t[-INITIALS][-BODY]": t rounded to tenths of a minute;
/// initials keep at most 8 ASCII letters and digits.
[[nodiscard]] std::string winjupos_name(std::int64_t t, std::string_view initials,
                                        std::optional<std::string_view> body);

/// "{YYYY}-{MM}-{DD} {hh}:{mm} UT", t rounded to the nearest minute.
[[nodiscard]] std::string minute_text(std::int64_t t);

}  // namespace nightloom::winjupos
