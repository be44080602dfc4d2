// A small writer of uncompressed DNG files for raw-decoding tests (built
// on libtiff, so an independent library lays out the container).
//
// The file holds one 16-bit colour-filter mosaic in IFD0 (one strip, no
// compression), the DNG level tags, the optional active area and default
// crop, Make/Model/Orientation, and an EXIF IFD with exposure, ISO and
// focal length.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nightloom::testsupport::dng {

struct DngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> samples;  ///< width x height, row after row
  /// DNG CFA colours of the 2 x 2 cell counted from the active area's
  /// origin (0 red, 1 green, 2 blue): RGGB by default.
  std::array<std::uint8_t, 4> cfa{0, 1, 1, 2};
  /// Black level per 2 x 2 position from the active area's origin.
  std::array<std::uint32_t, 4> black{0, 0, 0, 0};
  std::uint32_t white = 65535;
  /// top, left, bottom, right
  std::optional<std::array<std::uint32_t, 4>> active_area;
  /// x, y, width, height relative to the active area
  std::optional<std::array<std::uint32_t, 4>> default_crop;
  std::string make = "Testmaker";
  std::string model = "Testmaker Model 1";
  std::uint16_t orientation = 1;
  std::optional<double> exposure_s;
  std::optional<std::uint16_t> iso;
  std::optional<double> focal_mm;
};

/// Writes the DNG; fails with a sentence naming the path.
[[nodiscard]] std::expected<void, std::string> write_dng(const std::filesystem::path& path,
                                                         const DngImage& image);

}  // namespace nightloom::testsupport::dng
