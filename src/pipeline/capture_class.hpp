// Recognition of all-in-one smart telescopes from the texts they write into
// headers, file names and video metadata ("Seestar S50", "seestar_s50",
// "ZWO SEESTAR-S50" ...), and the optics and sensor of each model.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom::capture_class {

/// One model of the built-in table (without its recognition aliases).
struct SmartTelescope {
  std::optional<double> focal_length_mm;
  std::optional<double> aperture_mm;
  std::optional<double> pixel_size_um;
  std::string id;                     ///< stable identifier, e.g. "seestar-s50"
  std::string name;                   ///< display name, e.g. "ZWO Seestar S50"
  std::optional<std::string> bayer;   ///< the sensor's colour-filter pattern word
  std::optional<std::string> sensor;  ///< e.g. "Sony IMX462"
};

/// One token per present text: its ASCII letters (lower-cased) and digits,
/// every other character dropped; an empty or symbol-only text gives "".
[[nodiscard]] std::vector<std::string> equipment_tokens(
    std::span<const std::optional<std::string>> texts);

/// The first table model (in table order, then alias order) one of whose
/// aliases occurs in the space-joined tokens; none when nothing matches.
[[nodiscard]] std::optional<SmartTelescope> recognise_smart_telescope(
    std::span<const std::optional<std::string>> texts);

}  // namespace nightloom::capture_class
