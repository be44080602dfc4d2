// The identified subject of a session: a catalogue object, a solar-system
// body or a kind of scene.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nightloom {

enum class TargetKind : std::uint8_t {
  nebula,
  planetaryNebula,
  supernovaRemnant,
  galaxy,
  globularCluster,
  openCluster,
  solarSystem,
  sun,
  milkyWay,
  unknown,
};

/// The kind's name as written in JSON ("planetaryNebula", ...).
[[nodiscard]] std::string_view target_kind_name(TargetKind kind) noexcept;

struct Target {
  std::string id;
  std::string name;
  TargetKind kind = TargetKind::unknown;
  float confidence = 0.0f;
  std::string source;  ///< what the identification rests on
  std::optional<double> separation_arcmin;
};

}  // namespace nightloom
