/*
 * Turns a finished brief into JSON and supplies the small numeric helpers behind it: rounding,
 * severity ramps, fault collection and the sky facts of a date. Faults pass through `add_fault`,
 * which filters and rounds them, then `sort_faults`, and `brief_json` writes them in the order it
 * finds them. For the sky facts, `days_since_j2000` turns date text into a day count, which
 * `moon_facts` and `ring_opening_deg` take as input. Nothing here keeps state between calls.
 */
#include "enhance_brief/brief_record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

#include "util/unicode.hpp"

namespace nightloom::enhance_brief {
namespace {

Json text_json(const std::string& text) { return Json(lossy_utf8(text)); }

/// An optional sign followed by decimal digits, nothing else.
std::optional<long long> read_integer(std::string_view s) {
  // `from_chars` accepts a minus but not a plus, so the plus is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer check rejects trailing text such as "12x"; overflow arrives as an error code.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// `fmod` keeps the sign of its input, so -30 stays -30 and is lifted to 330.
double reduce_degrees(double a) {
  a = std::fmod(a, 360.0);
  return a < 0 ? a + 360.0 : a;
}

double sin_deg(double a) { return std::sin(a * std::numbers::pi / 180.0); }

}  // namespace

// Decodes and re-encodes, so names in any byte encoding reach the JSON as newly written UTF-8.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : unicode::decode_utf8(text)) unicode::append_utf8(out, cp);
  return out;
}

float round_to(float value, int decimals) {
  const float scale = std::pow(10.0f, static_cast<float>(decimals));
  return std::round(value * scale) / scale;
}

// 0 at `a` and below, 1 at `b` and above; needs a < b, since equal ends divide by zero.
float rising_ramp(float v, float a, float b) {
  const float span = b - a;
  return std::clamp((v - a) / span, 0.0f, 1.0f);
}

// Here `a` is the upper end, where the result is 0, and `b` the lower, where it is 1: v = 3 with a
// = 4, b = 2 gives 0.5.
float falling_ramp(float v, float a, float b) {
  const float span = a - b;
  return std::clamp((a - v) / span, 0.0f, 1.0f);
}

// The threshold applies before rounding, so 0.149 is dropped although it would round to 0.15.
// Dropping non-finite values also keeps NaN out of the comparison in `sort_faults`.
void add_fault(std::vector<enhance::EnhanceFault>& faults, std::string name, float value, float severity) {
  if (!std::isfinite(value) || !std::isfinite(severity) || severity < 0.15f) return;
  faults.push_back(enhance::EnhanceFault{std::move(name), round_to(severity, 2), round_to(value, 4)});
}

// Rounded severities often tie; the stable sort then keeps the order in which the faults were
// added.
void sort_faults(std::vector<enhance::EnhanceFault>& faults) {
  std::stable_sort(faults.begin(), faults.end(),
                   [](const auto& a, const auto& b) { return a.severity > b.severity; });
}

// Absent optional fields are left out rather than written as null, while `geometry` and `faults`
// are always present, the latter possibly empty.
Json brief_json(const EnhanceBrief& brief) {
  Json out = Json::object();
  out["class"] = std::string(enhance::subject_class_word(brief.cls));
  if (brief.body) out["body"] = text_json(*brief.body);
  if (brief.dsoType) out["dsoType"] = text_json(*brief.dsoType);
  if (brief.catalogue) out["catalogue"] = text_json(*brief.catalogue);
  if (brief.date) out["date"] = text_json(*brief.date);
  // Any value besides 0 and 1 means no Moon facts, and the illuminated share is then omitted too.
  if (brief.waxing == 0 || brief.waxing == 1) {
    Json moon = Json::object();
    moon["illuminatedPct"] = brief.illuminatedPct;
    moon["waxing"] = brief.waxing == 1;
    out["moon"] = std::move(moon);
  }
  if (brief.ringOpeningDeg) out["ringOpeningDeg"] = json::f32(*brief.ringOpeningDeg);
  const auto& g = brief.geometry;
  Json geometry = Json::object();
  geometry["frameW"] = g.frameW;
  geometry["frameH"] = g.frameH;
  geometry["objectPx"] = json::f32(g.objectPx);
  geometry["centreX"] = json::f32(g.centreX);
  geometry["centreY"] = json::f32(g.centreY);
  if (g.angleDeg) geometry["angleDeg"] = json::f32(*g.angleDeg);
  geometry["flatness"] = json::f32(g.flatness);
  if (g.bandAngleDeg) geometry["bandAngleDeg"] = json::f32(*g.bandAngleDeg);
  out["geometry"] = std::move(geometry);
  if (brief.solarFilter) out["solarFilter"] = text_json(*brief.solarFilter);
  Json faults = Json::array();
  for (const auto& f : brief.faults) {
    Json one = Json::object();
    one["name"] = text_json(f.name);
    one["severity"] = json::f32(f.severity);
    one["value"] = json::f32(f.value);
    faults.push_back(std::move(one));
  }
  out["faults"] = std::move(faults);
  return out;
}

// Days from 2000-01-01 12:00, negative before it. A date without a readable time counts as noon;
// "2000-01-01T18:00" gives 0.25.
std::optional<double> days_since_j2000(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  const std::string_view date = text.substr(0, 10);
  // Searching from index 1 keeps a leading minus from being taken as the separator.
  const auto d1 = date.find('-', 1);
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = date.find('-', d1 + 2);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto year = read_integer(date.substr(0, d1));
  const auto month = read_integer(date.substr(d1 + 1, d2 - d1 - 1));
  const auto day = read_integer(date.substr(d2 + 1));
  if (!year || !month || !day) return std::nullopt;
  if (*year < 1900 || *year > 2200 || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  double offset = 0;
  if (text.size() >= 16) {
    const std::string_view time = text.substr(11, 5);
    const auto colon = time.find(':');
    if (colon != std::string_view::npos) {
      const auto h = read_integer(time.substr(0, colon));
      const auto m = read_integer(time.substr(colon + 1));
      if (h && m) offset = static_cast<double>(*h) + static_cast<double>(*m) / 60.0 - 12.0;
    }
  }
  long long y = *year;
  long long m = *month;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the year's end. For 2000-01-01, y = 1999 and m = 13 make the sum below exactly 0.
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  const auto floor_div = [](long long a, long long b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
  };
  const long long n = 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) +
                      floor_div(153 * m - 457, 5) + *day - 730426;
  return static_cast<double>(n) + offset / 24.0;
}

// Low-precision series for the Moon's phase angle `i`, from the mean elongation `d` and the mean
// anomalies of Sun (`m`) and Moon (`mp`). Near d = 0 the angle is about 180 and the share about 0;
// near d = 180 the share is about 100. Waxing is judged from the mean elongation alone.
MoonFacts moon_facts(double days) {
  const double t = days / 36525.0;
  const double d = reduce_degrees(297.8501921 + 445267.1114034 * t);
  const double m = reduce_degrees(357.5291092 + 35999.0502909 * t);
  const double mp = reduce_degrees(134.9633964 + 477198.8675055 * t);
  const double i = reduce_degrees(180.0 - d - 6.289 * sin_deg(mp) + 2.1 * sin_deg(m) -
                                  1.274 * sin_deg(2 * d - mp) - 0.658 * sin_deg(2 * d) -
                                  0.214 * sin_deg(2 * mp) - 0.11 * sin_deg(d));
  const double share = (1.0 + std::cos(i * std::numbers::pi / 180.0)) / 2.0 * 100.0;
  const double pct = std::clamp(std::round(share), 0.0, 100.0);
  return MoonFacts{static_cast<std::uint8_t>(pct), d < 180.0};
}

// Approximates the opening as half a sine wave between neighbouring ring-plane crossings: zero at
// each crossing, 26.7 degrees midway. A sign of -1 gives a positive opening, as from 2009 to 2025.
// Days before the first crossing or from the last one on give none.
std::optional<float> ring_opening_deg(double days) {
  struct Crossing {
    const char* date;
    double sign;
  };
  static constexpr std::array<Crossing, 5> kCrossings{{{"1980-03-03", -1},
                                                       {"1995-11-19", +1},
                                                       {"2009-08-11", -1},
                                                       {"2025-05-06", +1},
                                                       {"2038-10-15", -1}}};
  for (std::size_t i = 0; i + 1 < kCrossings.size(); ++i) {
    const double t0 = *days_since_j2000(kCrossings[i].date);
    const double t1 = *days_since_j2000(kCrossings[i + 1].date);
    // Half-open, so a crossing belongs only to the interval it starts.
    if (days >= t0 && days < t1) {
      const double v = kCrossings[i].sign * -26.7 * std::sin(std::numbers::pi * (days - t0) / (t1 - t0));
      return round_to(static_cast<float>(v), 1);
    }
  }
  return std::nullopt;
}

}  // namespace nightloom::enhance_brief
