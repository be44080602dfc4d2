// The brief that travels with every picture sent to the enhancement
// service, its compact JSON form, and the sky facts taken from a date.
//
// JSON:        one compact object, keys in a fixed order; optional keys left
//              out when absent (never null); the moon object only when the
//              waxing state is known. Texts that are not valid UTF-8 are sent
//              with each bad byte replaced by U+FFFD, so a Latin-1 target
//              name never stops the brief from being written.
// Dates:       "YYYY-MM-DD" with an optional "THH:MM"; years 1900..2200.
//              Days count from 2000-01-01 12:00 UTC; a date alone is noon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enhance/enhance_records.hpp"
#include "util/json.hpp"

namespace nightloom::enhance_brief {

struct EnhanceGeometry {
  std::uint64_t frameW = 0;
  std::uint64_t frameH = 0;
  float objectPx = 0;
  float centreX = 0.5f;
  float centreY = 0.5f;
  std::optional<float> angleDeg;
  float flatness = 1;
  std::optional<float> bandAngleDeg;
};

inline constexpr std::uint8_t kWaxingUnknown = 2;

struct EnhanceBrief {
  enhance::SubjectClass cls = enhance::SubjectClass::deepsky;
  std::optional<std::string> body;
  std::optional<std::string> dsoType;
  std::optional<std::string> catalogue;
  std::optional<std::string> date;
  std::uint8_t illuminatedPct = 0;
  std::uint8_t waxing = kWaxingUnknown;  ///< 1 waxing, 0 waning, 2 unknown
  std::optional<float> ringOpeningDeg;
  EnhanceGeometry geometry;
  std::optional<std::string> solarFilter;
  std::vector<enhance::EnhanceFault> faults;
};

/// The text with every byte that starts no well-formed UTF-8 sequence
/// replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

/// The brief as sent (see above).
[[nodiscard]] Json brief_json(const EnhanceBrief& brief);

/// Days since 2000-01-01 12:00 UTC of a date text, or none when its first
/// ten characters are no valid date.
[[nodiscard]] std::optional<double> days_since_j2000(std::string_view text);

/// The Moon's illuminated percentage and whether it is waxing.
struct MoonFacts {
  std::uint8_t illuminatedPct = 0;
  bool waxing = false;
};
[[nodiscard]] MoonFacts moon_facts(double days);

/// Saturn's ring opening in degrees (one decimal) between 1980-03-03 and
/// 2038-10-15; none outside.
[[nodiscard]] std::optional<float> ring_opening_deg(double days);

/// Rounds half away from zero to `decimals` decimals in single precision.
[[nodiscard]] float round_to(float value, int decimals);

/// clamp((v - a) / (b - a), 0, 1), the difference formed in single precision.
[[nodiscard]] float rising_ramp(float v, float a, float b);
/// clamp((a - v) / (a - b), 0, 1) for a > b.
[[nodiscard]] float falling_ramp(float v, float a, float b);

/// Appends the fault when the value is finite and the severity at least
/// 0.15: severity rounded to two decimals, value to four.
void add_fault(std::vector<enhance::EnhanceFault>& faults, std::string name, float value, float severity);

/// Highest severity first; equal severities keep their order.
void sort_faults(std::vector<enhance::EnhanceFault>& faults);

}  // namespace nightloom::enhance_brief
