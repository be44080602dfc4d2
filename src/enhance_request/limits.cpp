/*
 * Turns the header's JSON text into a checked Limits value and keeps the last one. read_limits
 * starts from the defaults, overwrites the fields the text names through the kFields table, and
 * then lets sanitise put back the default of a field that is out of range; a shape or type error
 * gives none instead. LimitsStore parses before it takes its exclusive lock, and readers share the
 * lock while copying the slot.
 */
#include "enhance_request/limits.hpp"

#include <cmath>
#include <cstddef>
#include <mutex>

#include "util/json.hpp"

namespace nightloom::enhance_request {
namespace {

/// One row of the limits table: key, member, allowed range (inclusive).
struct LimitField {
  std::string_view key;
  float Limits::* member;
  float min;
  float max;
};

// The row order carries meaning: the array form assigns its numbers by row, so a new limit goes at
// the same position here and in Limits.
constexpr std::array<LimitField, 17> kFields{{
    {"bodyIouMin", &Limits::bodyIouMin, 0.5f, 0.99f},
    {"bodyAreaShare", &Limits::bodyAreaShare, 0.005f, 0.25f},
    {"centrePx", &Limits::centrePx, 0.5f, 30.0f},
    {"centreShare", &Limits::centreShare, 0.005f, 0.2f},
    {"objectIouMin", &Limits::objectIouMin, 0.4f, 0.99f},
    {"angleDegMax", &Limits::angleDegMax, 0.5f, 20.0f},
    {"lengthShare", &Limits::lengthShare, 0.01f, 0.4f},
    {"flatnessShare", &Limits::flatnessShare, 0.01f, 0.5f},
    {"starMatchShare", &Limits::starMatchShare, 0.3f, 0.99f},
    {"starMedianShiftPx", &Limits::starMedianShiftPx, 0.1f, 5.0f},
    {"starInventedShare", &Limits::starInventedShare, 0.01f, 0.6f},
    {"nebulaMin", &Limits::nebulaMin, 0.3f, 0.95f},
    {"maxShiftShare", &Limits::maxShiftShare, 0.02f, 0.5f},
    {"roundShiftShare", &Limits::roundShiftShare, 0.02f, 0.6f},
    {"maxScale", &Limits::maxScale, 0.05f, 0.5f},
    {"bandTurnDeg", &Limits::bandTurnDeg, 5.0f, 90.0f},
    {"bandCoherenceMin", &Limits::bandCoherenceMin, 0.1f, 0.95f},
}};

/// A JSON number as a 32-bit float: integers converted directly, fractions
/// read as 64-bit floats and rounded (beyond the float range: infinite).
std::optional<float> number_f32(const Json& v) {
  // Unsigned comes first because a value above the signed 64-bit maximum would not survive the
  // read as a signed integer.
  if (v.is_number_integer() && v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return std::nullopt;
}

void sanitise(Limits& limits) {
  const Limits defaults;
  for (const LimitField& f : kFields) {
    const float v = limits.*(f.member);
    // A NaN fails isfinite and falls to the default too. For centrePx, 40 lies above 30 and
    // becomes 3, while 30 itself is kept.
    if (!(std::isfinite(v) && f.min <= v && v <= f.max)) limits.*(f.member) = defaults.*(f.member);
  }
}

}  // namespace

std::optional<Limits> read_limits(std::string_view text) {
  // The strict reader refuses duplicate keys and trailing text; leading
  // whitespace is part of JSON.
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  Limits out;
  if (parsed->is_object()) {
    for (const auto& [key, value] : parsed->items()) {
      for (const LimitField& f : kFields) {
        if (f.key != key) continue;
        auto v = number_f32(value);
        if (!v) return std::nullopt;
        out.*(f.member) = *v;
      }
    }
  } else if (parsed->is_array()) {
    if (parsed->size() > kFields.size()) return std::nullopt;
    std::size_t i = 0;
    for (const Json& value : *parsed) {
      auto v = number_f32(value);
      if (!v) return std::nullopt;
      // A shorter array leaves the remaining fields at their defaults; the size test above keeps
      // the index inside the table.
      out.*(kFields[i++].member) = *v;
    }
  } else {
    return std::nullopt;
  }
  sanitise(out);
  return out;
}

void LimitsStore::remember(std::optional<std::string_view> text) {
  std::optional<Limits> next = text ? read_limits(*text) : std::nullopt;
  std::unique_lock lock(mutex_);
  stored_ = next;
}

Limits LimitsStore::current() const {
  std::shared_lock lock(mutex_);
  return stored_.value_or(Limits{});
}

void remember_limits(LimitsStore& store, std::optional<std::string_view> text) { store.remember(text); }

Limits current_limits(const LimitsStore& store) { return store.current(); }

}  // namespace nightloom::enhance_request
