/*
 * Checks the path from raw text and bytes to a single capture time in Unix milliseconds UTC. The
 * parsers come first, then notes, file names and output names on literal values, and last
 * capture_time on files written to a temporary directory. An empty optional means that a source
 * gives no time. The file tests show what follows: a void or absent SER trailer leaves the header
 * to answer, and without a header time the file name does. A position of 0.5 is the middle of the
 * capture, and other positions shift the time from there.
 */
#include "engine/winjupos/capture_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/video_files.hpp"

namespace nightloom::winjupos {
namespace {

using testsupport::Bytes;

constexpr std::int64_t kAug20_2021 = 1629417600000;  // 2021-08-20T00:00:00Z
constexpr std::int64_t kAug20_2020 = 1597881600000;  // 2020-08-20T00:00:00Z
constexpr std::uint64_t kTicks1970 = 621355968000000000ULL;

// A tick is 100 ns, so 10000 make a millisecond, and the constant moves Unix zero onto the tick
// scale. A negative ms wraps in the cast, and the unsigned sum wraps back to the right tick.
std::uint64_t ticks_of(std::int64_t ms) { return static_cast<std::uint64_t>(ms) * 10000 + kTicks1970; }

// Entries of selected index the vector unchecked, so each must be below n.
std::vector<PlanetaryFrameGrade> grades(std::uint64_t n, const std::vector<std::uint64_t>& selected) {
  std::vector<PlanetaryFrameGrade> g(n);
  for (std::uint64_t i = 0; i < n; ++i) g[i].index = i;
  for (std::uint64_t i : selected) g[i].selected = true;
  return g;
}

TEST(WinjuposParsers, HhmmssTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Second 60 is accepted as a leap second, so 235960 gives 86400 s, a full day, while second 61,
  // minute 60 and hour 24 are refused. The fraction is read as a decimal, so .05 is 50 ms, and
  // digits past the millisecond do not show in the result. A dot needs digits after it, and a sign
  // cannot stand in for one of the six digits.
  const Case cases[] = {
      {"000010.5", 10500},        {"013029.999", 5429999}, {"235960", 86400000},
      {"123456.123456", 45296123}, {"000000.05", 50},        {"240000", std::nullopt},
      {"006000", std::nullopt},    {"000061", std::nullopt}, {"12345", std::nullopt},
      {"1234567", std::nullopt},   {"123456.", std::nullopt}, {"123456.x", std::nullopt},
      {"+12345", std::nullopt},    {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hhmmss(c.text), c.ms) << c.text;
}

TEST(WinjuposParsers, DigitsCivilAndIsoTable) {
  EXPECT_EQ(parse_digits("+42"), 42);
  EXPECT_EQ(parse_digits("-7"), -7);
  // The minimum has no positive counterpart in 64 bits, so it must parse although its magnitude
  // alone would overflow.
  EXPECT_EQ(parse_digits("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_digits("9223372036854775808"), std::nullopt);  // overflows: no value
  EXPECT_EQ(parse_digits("+"), std::nullopt);
  EXPECT_EQ(parse_digits(""), std::nullopt);
  EXPECT_EQ(parse_digits("1 2"), std::nullopt);

  EXPECT_EQ(civil_to_unix_ms(1970, 1, 1), 0);
  EXPECT_EQ(civil_to_unix_ms(2021, 8, 20), kAug20_2021);
  // The day is not checked against the length of its month: 31 April runs on into 1 May. Month 13
  // and day 0 below are still refused.
  EXPECT_EQ(civil_to_unix_ms(2021, 4, 31), civil_to_unix_ms(2021, 5, 1));
  EXPECT_EQ(civil_to_unix_ms(1969, 12, 31), -86400000);
  EXPECT_EQ(civil_to_unix_ms(2000, 3, 1), 951868800000);
  EXPECT_EQ(civil_to_unix_ms(2021, 13, 1), std::nullopt);
  EXPECT_EQ(civil_to_unix_ms(2021, 1, 0), std::nullopt);
  // Extreme years must end in no value instead of overflowing the signed day and millisecond
  // arithmetic.
  EXPECT_EQ(civil_to_unix_ms(std::numeric_limits<std::int64_t>::max(), 6, 1), std::nullopt);
  EXPECT_EQ(civil_to_unix_ms(std::numeric_limits<std::int64_t>::min(), 1, 1), std::nullopt);

  EXPECT_EQ(parse_iso_datetime("2021-08-20T01:30:00Z"), kAug20_2021 + 5400000);
  // Repeated Z suffixes are tolerated, and the half second adds 500 ms to 01:30:00.
  EXPECT_EQ(parse_iso_datetime("2021-08-20T01:30:00.5ZZ"), kAug20_2021 + 5400500);
  // Hours are not limited to 23 here: 25 hours carry into the next day at 01:00. An hour count too
  // large for the arithmetic gives no value, as the later row shows.
  EXPECT_EQ(parse_iso_datetime("2021-08-20T25:00:00"), kAug20_2021 + 25 * 3600000);
  EXPECT_EQ(parse_iso_datetime("2021-08-20 01:30:00"), std::nullopt);
  EXPECT_EQ(parse_iso_datetime("2021-08-20T01:30"), std::nullopt);
  EXPECT_EQ(parse_iso_datetime("2021-08T01:30:00"), std::nullopt);
  EXPECT_EQ(parse_iso_datetime("2021-08-20T9223372036854775807:00:00"), std::nullopt);
  EXPECT_EQ(parse_iso_datetime("2021-08-20T00:00:1e300"), std::nullopt);
}

TEST(WinjuposParsers, TrailerTimestampsAndSpan) {
  // Packs each time as one 8-byte little-endian stamp. top_bits is ORed into every stamp to set
  // flag bits above the tick count.
  const auto trailer = [](const std::vector<std::int64_t>& ms, std::uint64_t top_bits = 0) {
    Bytes b;
    for (std::int64_t v : ms) testsupport::put_le64(b, ticks_of(v) | top_bits);
    return b;
  };
  // Bit 63 lies far above any tick count used here, so the reader has to mask it off to get the
  // same times back.
  EXPECT_EQ(ser_timestamps(trailer({kAug20_2021, kAug20_2021 + 20}, std::uint64_t{1} << 63)),
            (std::vector<std::int64_t>{kAug20_2021, kAug20_2021 + 20}));
  Bytes short_bytes{1, 2, 3};
  // Three bytes hold no complete stamp. The result is an empty list, which differs from the empty
  // optional of a voided one.
  EXPECT_EQ(ser_timestamps(short_bytes), std::vector<std::int64_t>{});
  // One timestamp from 1989 voids the whole list; one before 1970 wraps and voids it too.
  EXPECT_EQ(ser_timestamps(trailer({kAug20_2021, 599616000000})), std::nullopt);
  Bytes before_1970;
  testsupport::put_le64(before_1970, 1000);
  EXPECT_EQ(ser_timestamps(before_1970), std::nullopt);

  // A span of exactly one day is the longest accepted; one millisecond more gives no span.
  EXPECT_TRUE(time_span(std::vector<std::int64_t>{kAug20_2021, kAug20_2021 + kDayMs}).has_value());
  EXPECT_EQ(time_span(std::vector<std::int64_t>{kAug20_2021 + kDayMs + 1, kAug20_2021}), std::nullopt);
  EXPECT_EQ(time_span(std::nullopt), std::nullopt);
}

TEST(WinjuposNotes, DateAndMidTable) {
  const auto section = [](CapturePairs p) { return std::vector<CapturePairs>{std::move(p)}; };
  TimeContext at_half{"jup.ser", 0.5, false, 100, std::nullopt};
  TimeContext at_three_quarters = at_half;
  at_three_quarters.position = 0.75;
  TimeContext no_shift = at_three_quarters;
  no_shift.no_shift = true;
  // The capture crosses midnight: it starts at 23:59:50 and its middle, 00:00:10.5, is earlier on
  // the clock than its start, so the middle belongs to the day after the given date.
  const CapturePairs midnight{{"Date(UT)", "200820"},
                              {"Mid(UT)", "000010.5"},
                              {"Start(UT)", "235950"},
                              {"End(UT)", "000030"}};
  const std::int64_t mid = kAug20_2020 + kDayMs + 10500;  // 2020-08-21T00:00:10.500Z
  EXPECT_EQ(notes_time(section(midnight), at_half), mid);
  // Start to end lasts 40 s, and position 0.75 lies a quarter of that past the middle, which adds
  // 10 s. With no_shift the middle stays as it is.
  EXPECT_EQ(notes_time(section(midnight), at_three_quarters), mid + 10000);
  EXPECT_EQ(notes_time(section(midnight), no_shift), mid);

  struct Case {
    CapturePairs notes;
    std::optional<std::int64_t> t;
  };
  // Keys match without regard to case, and a date without a format is read as day, month,
  // two-digit year. A date that does not fit its format, an unknown format letter, a missing
  // middle or month 13 gives no time. A section naming another file is skipped, while JUP.SER
  // matches jup.ser.
  const Case cases[] = {
      {{{"date(ut)", "2021-08-20"}, {"DATE_FORMAT", "yyyy-MM-dd"}, {"mid(ut)", "013000"}},
       kAug20_2021 + 5400000},
      {{{"Date(UT)", "20.08.21"}, {"Date_Format", "dd.MM.yy"}, {"Mid(UT)", "013000"}},
       kAug20_2021 + 5400000},
      {{{"Date(UT)", "20.08.2021"}, {"Date_Format", "dd.MM.yy"}, {"Mid(UT)", "013000"}}, std::nullopt},
      {{{"Date(UT)", "200821"}, {"Date_Format", "ddMMzz"}, {"Mid(UT)", "013000"}}, std::nullopt},
      {{{"Date(UT)", "200821"}}, std::nullopt},
      {{{"Date(UT)", "201321"}, {"Mid(UT)", "013000"}}, std::nullopt},
      {{{"Date(UT)", "200889"}, {"Mid(UT)", "013000"}}, 3775339800000},  // yy is 2000 + yy
      {{{"FileName", "other.ser"}, {"Date(UT)", "200821"}, {"Mid(UT)", "013000"}}, std::nullopt},
      {{{"FileName", "JUP.SER"}, {"Date(UT)", "200821"}, {"Mid(UT)", "013000"}}, kAug20_2021 + 5400000},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(notes_time(section(cases[i].notes), at_half), cases[i].t) << i;
  }
  // A skipped section lets the next one answer.
  const std::vector<CapturePairs> two{
      {{"FileName", "other.ser"}, {"Date(UT)", "200821"}, {"Mid(UT)", "013000"}},
      {{"Date(UT)", "200821"}, {"Mid(UT)", "020000"}}};
  EXPECT_EQ(notes_time(two, at_half), kAug20_2021 + 7200000);
}

TEST(WinjuposName, FileNameStampTable) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> t;
  };
  const std::int64_t at_0130 = kAug20_2021 + 5400000;
  // Digits after the minute are tenths of a minute: _4 adds 24 s, and 7 adds 42 s with or without
  // a separator. A digit directly before the year rules the stamp out. A month of 13 ends the
  // search even though a good stamp follows, whereas hour 25 or the year 1989 only moves it on to
  // the next stamp.
  const Case cases[] = {
      {"2021-08-20-0130_4-jup.ser", at_0130 + 24000},
      {"x2021-08-20-0130.ser", at_0130},
      {"2021-08-20-01307.ser", at_0130 + 42000},
      {"2021-08-20-0130.7.ser", at_0130 + 42000},
      {"12021-08-20-0130.ser", std::nullopt},
      {"2021-13-20-0130-2021-08-20-0130.ser", std::nullopt},
      {"2021-08-20-2530-2021-08-20-0130.ser", at_0130},
      {"1989-08-20-0130-2021-08-20-0130.ser", at_0130},
      {"jupiter.ser", std::nullopt},
  };
  TimeContext context{"", 0.5, false, 0, std::nullopt};
  for (const Case& c : cases) {
    context.file_name = c.name;
    EXPECT_EQ(name_time({}, context), c.t) << c.name;
  }
  // Refined by the notes' capture start and end (the name is the start), or
  // by the frame rate (the name is the middle).
  context.file_name = "2021-08-20-0130-jup.ser";
  context.position = 0.75;
  const std::vector<CapturePairs> notes{
      {{"StartCapture", "2021-08-20T01:30:00Z"}, {"EndCapture", "2021-08-20T01:31:00Z"}}};
  // The notes give a 60 s capture, so 30 s lead from the named start to the middle, and position
  // 0.75 adds another quarter, 15 s.
  EXPECT_EQ(name_time(notes, context), at_0130 + 30000 + 15000);
  context.frame_count = 1001;
  context.frame_rate = 50.0;
  // 1001 frames have 1000 intervals, 20 s at 50 frames per second. The name already is the middle,
  // so only the quarter past it, 5 s, is added.
  EXPECT_EQ(name_time({}, context), at_0130 + 5000);
  context.no_shift = true;
  // no_shift drops only the offset for the position; the step from the start to the middle
  // remains.
  EXPECT_EQ(name_time(notes, context), at_0130 + 30000);
  EXPECT_EQ(name_time({}, context), at_0130);
}

TEST(WinjuposName, NamesAndCaptionMinutes) {
  const std::int64_t t = kAug20_2021 + 5400000 + 29999;  // 01:30:29.999
  // The seconds are rounded to a tenth of a minute, so 29.999 s becomes _5. The observer text
  // loses everything but letters and digits and is then cut to eight characters.
  EXPECT_EQ(winjupos_name(t, "j. smith-2025!", body_code("Jupiter")), "2021-08-20-0130_5-jsmith20-Jup");
  EXPECT_EQ(winjupos_name(t, "AB", std::string_view("Jup")), "2021-08-20-0130_5-AB-Jup");
  // 57 s is 9.5 tenths and rounds up to ten, which must carry into the next minute as 0131_0.
  EXPECT_EQ(winjupos_name(kAug20_2021 + 5457000, "AB", std::string_view("Jup")), "2021-08-20-0131_0-AB-Jup");
  // Nothing is left of this observer text, so its part and its dash are both omitted.
  EXPECT_EQ(winjupos_name(t, "!?.", std::nullopt), "2021-08-20-0130_5");
  EXPECT_EQ(winjupos_name(t, "abcdefghijk", std::nullopt), "2021-08-20-0130_5-abcdefgh");
  // Captions round to the nearest minute: 30 s goes up, while 29.999 s stays.
  EXPECT_EQ(minute_text(kAug20_2021 + 5430000), "2021-08-20 01:31 UT");
  EXPECT_EQ(minute_text(t), "2021-08-20 01:30 UT");

  EXPECT_EQ(body_code("Jupiter"), "Jup");
  EXPECT_EQ(body_code("The Moon"), "Moon");
  EXPECT_EQ(body_code("The Sun"), "Sun");
  EXPECT_EQ(body_code("Pluto"), std::nullopt);
  EXPECT_EQ(body_code("M42"), std::nullopt);
}

// A SER file of n 2x2 mono frames with the given header time, instrument
// text and trailer.
void write_ser(const std::filesystem::path& path, std::uint32_t n, std::optional<std::int64_t> start,
               const std::string& instrument, const std::vector<std::int64_t>& trailer) {
  testsupport::SerHeader h;
  h.width = 2;
  h.height = 2;
  h.frame_count = n;
  h.instrument = instrument;
  std::vector<Bytes> frames(n, Bytes(4, 10));
  Bytes tail;
  for (std::int64_t v : trailer) testsupport::put_le64(tail, ticks_of(v));
  Bytes bytes = testsupport::ser_bytes(h, frames, tail);
  if (start) {
    // Stores the start ticks in the header's UTC time field, bytes 170 to 177, low byte first.
    for (int i = 0; i < 8; ++i) bytes[170 + i] = static_cast<std::uint8_t>(ticks_of(*start) >> (8 * i));
  }
  testsupport::write_file_bytes(path, bytes);
}

TEST(WinjuposCaptureTime, SerTrailerHeaderAndChecks) {
  testsupport::TempDir dir;
  const std::string path = dir.file("capture.ser").string();
  const std::int64_t start = kAug20_2021 + 5400000;
  VideoSource source;
  source.info.format = SourceFormat::ser;
  source.info.frame_count = 1000;

  std::vector<std::int64_t> stamps(1000);
  for (std::size_t i = 0; i < stamps.size(); ++i) stamps[i] = start + static_cast<std::int64_t>(i) * 20;
  write_ser(path, 1000, start, "", stamps);
  std::vector<std::uint64_t> kept;
  for (std::uint64_t i = 100; i < 1000; ++i) kept.push_back(i);
  const std::vector<std::string> paths{path};
  // 900 of 1000 stacked: the mean of their stamps, not of all 1000.
  EXPECT_EQ(capture_time(paths, source, grades(1000, kept)), start + 549 * 20 + 10);
  // With no frame selected, all 1000 count: the mean index 499.5 times 20 ms is 9990 ms.
  EXPECT_EQ(capture_time(paths, source, grades(1000, {})), start + 499 * 20 + 10);

  // No trailer: the header time with fps=50 from the Instrument text.
  write_ser(path, 1000, start, "Cam fps=50 gain=1", {});
  std::vector<PlanetaryFrameGrade> g = grades(1000, {600, 800});  // mean 700
  // 1000 frames at 50 per second span 999 intervals, or 19980 ms.
  EXPECT_EQ(capture_time(paths, source, g), start + 14000);  // round(700 / 999 * 19980)
  // A trailer stamp from 1989 voids the trailer: the header decides.
  stamps[3] = 599616000000;
  write_ser(path, 1000, start, "fps=50", stamps);
  EXPECT_EQ(capture_time(paths, source, g), start + 14000);
  // A lossy capture, two source paths, or an image sequence: no shift or no time.
  VideoSource lossy = source;
  lossy.info.lossy = true;
  // The name capture.ser holds no date, so the file name cannot supply a time in this or the next
  // two checks.
  EXPECT_EQ(capture_time(paths, lossy, g), std::nullopt);
  const std::vector<std::string> two{path, path};
  EXPECT_EQ(capture_time(two, source, g), std::nullopt);
  VideoSource stills = source;
  stills.info.format = SourceFormat::stills;
  EXPECT_EQ(capture_time(paths, stills, g), std::nullopt);
}

TEST(WinjuposCaptureTime, OverflowingTrailerSizeIsNoTrailer) {
  testsupport::TempDir dir;
  const std::string path = dir.file("2021-08-20-0130-jup.ser").string();
  testsupport::SerHeader h;
  // Width times height is already just under 2^64, so the bytes per pixel and the frame count push
  // the trailer offset past 64 bits. A wrapped offset could land inside this tiny file and turn
  // frame bytes into stamps.
  h.width = 0xFFFFFFFFu;
  h.height = 0xFFFFFFFFu;
  h.depth = 16;
  h.colour_id = 100;
  h.frame_count = 0xFFFFFFFFu;
  testsupport::write_file_bytes(path, testsupport::ser_bytes(h, {Bytes(64, 1)}));
  VideoSource source;
  source.info.frame_count = 1;
  const std::vector<std::string> paths{path};
  // No trailer and no header time: the file name answers.
  EXPECT_EQ(capture_time(paths, source, grades(1, {0})), kAug20_2021 + 5400000);
}

TEST(WinjuposCaptureTime, NotesBesideTheVideo) {
  testsupport::TempDir dir;
  const std::string path = dir.file("jupiter.avi").string();
  testsupport::write_file_bytes(path, Bytes(16, 0));
  // The stream is a temporary that closes at the end of this statement, so the notes are complete
  // on disk before capture_time looks for them.
  std::ofstream(path + ".txt") << "Date(UT)=200820\nMid(UT)=000010.5\nStart(UT)=235950\nEnd(UT)=000030\n";
  VideoSource source;
  source.info.format = SourceFormat::avi;
  source.info.frame_count = 101;
  const std::vector<std::string> paths{path};
  // Frame 75 of 0 to 100 gives position 0.75, and a quarter of the 40 s capture adds the last
  // 10000 ms. The day is added because the middle falls after midnight.
  EXPECT_EQ(capture_time(paths, source, grades(101, {75})), kAug20_2020 + kDayMs + 10500 + 10000);
}

}  // namespace
}  // namespace nightloom::winjupos
