// The records of an export request as the page describes it: the request,
// its marks (watermark and solar caption) and its labels, with their
// enumerations. Plain data; the JSON reader is ExportRequest::deserialize
// (api/mod/export_request.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/finishing/finishing_records.hpp"

namespace nightloom {

/// The file format of an export; the number is the stored position.
enum class ExportFormat : std::uint8_t { jpeg = 0, png = 1, tiff = 2, fits = 3 };
enum class ExportPreset : std::uint8_t {
  instagram = 0,
  social_media = 1,
  print = 2,
  wallpaper = 3,
  maximum_quality = 4,
  custom = 5
};
/// The finished look, or the stacked master before finishing.
enum class ExportSource : std::uint8_t { processed = 0, stacked = 1 };
enum class MarkCorner : std::uint8_t { top_left = 0, top_right = 1, bottom_left = 2, bottom_right = 3, bottom_centre = 4 };
enum class AnnotationKind : std::uint8_t { deep_sky = 0, star = 1, grid = 2 };

/// One or two short lines of text, optionally with a logo, in a corner.
struct Mark {
  std::string text;
  MarkCorner corner = MarkCorner::bottom_right;
  float scale = 1.0f;
  float opacity = 0.85f;
  std::optional<std::string> second_line;
  std::optional<std::string> logo;  ///< path of a PNG or JPEG file chosen by the user
};

/// One drawn label in picture pixel coordinates.
struct Annotation {
  AnnotationKind kind = AnnotationKind::deep_sky;
  std::string label;
  std::optional<std::string> sublabel;
  float x = 0.0f;
  float y = 0.0f;
  float radius = 0.0f;
  std::optional<float> minor_radius;
  std::optional<float> angle_deg;
  float priority = 0.0f;
};

struct ExportRequest {
  std::string session_id;
  Style style = Style::natural;
  std::string path;
  std::optional<ExportPreset> preset;
  std::optional<ExportFormat> format;
  std::optional<std::uint8_t> quality;
  std::optional<std::uint32_t> max_edge;
  std::optional<float> upscale;
  std::optional<ExportSource> source;
  std::optional<Mark> watermark;
  std::optional<std::vector<Annotation>> annotations;
  bool report = false;
  std::optional<Mark> solar_caption;

  /// Reads the command argument `request`: an object (unknown keys ignored);
  /// fails with the JSON reader's sentence ("missing field `path`",
  /// "invalid type: ...", "unknown variant `...`, expected ...").
  [[nodiscard]] static std::expected<ExportRequest, std::string> deserialize(const nlohmann::ordered_json& value);

  /// Reads one `ExportFormat` value as `format` is read here: a name, or an
  /// object whose single key is a name and whose value is null; fails with
  /// the JSON reader's sentence ("invalid type: ...", "unknown variant ...").
  [[nodiscard]] static std::expected<ExportFormat, std::string> read_format(const nlohmann::ordered_json& value);
};

}  // namespace nightloom
