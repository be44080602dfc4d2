// The processing report written beside an exported picture: one JSON object
// of the run's numbers and decisions, keys in ascending byte order at every
// level, two-space indentation and a closing newline.
//
// Name: the picture's path with its extension replaced by "report.json"
// (M31.jpg -> M31.report.json; a path without an extension gains
// ".report.json").
// Numbers: single-precision values are widened to double and written as the
// shortest decimal that reads back (0.85f -> 0.8500000238418579); values that
// are not finite are null. Texts with invalid UTF-8 get U+FFFD in place of
// each bad byte; that is never a failure.
// File: written under a part name and renamed when complete; a failure keeps
// an earlier report and leaves no part file, answering "The report could not
// be written: {system's text}".
// Threads: the caller holds the session's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/export/encode_image.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::export_extras {

/// The application's own version (the build's), as the report states it.
inline constexpr const char* kAppVersion = NIGHTLOOM_VERSION;

/// A civil UTC time split for printing: date "YYYY-MM-DD" and the time of day
/// rounded to the nearest tenth of a second (halves up).
struct UtcParts {
  std::string date;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::int64_t tenth = 0;
};
[[nodiscard]] UtcParts utc_parts(std::int64_t ms);
/// "{date}T{hh}:{mm}:{ss}.{tenth}Z".
[[nodiscard]] std::string utc_text(std::int64_t ms);

/// Where the report of a picture at `picture_path` goes.
[[nodiscard]] std::filesystem::path report_path(const std::filesystem::path& picture_path);

/// The report object (cannot fail; a picture whose size cannot be read
/// back gives null width and height).
[[nodiscard]] nlohmann::json build_report(const Session& session, const std::string& path,
                                          const exporting::EncodeOptions& options, bool stacked, Style style);

/// Builds and writes the report; answers its path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_report(
    const Session& session, const std::string& path, const exporting::EncodeOptions& options, bool stacked,
    Style style);

}  // namespace nightloom::export_extras
