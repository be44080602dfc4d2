// The request and the answer of the two video exports of a planetary
// session (`export_rotation_video`, `export_aligned_video`), and how each
// is read from and written to JSON.
//
// Request:  an object (camelCase keys, unknown ones ignored, a key given
//           twice refused by the JSON parser) or an array of exactly seven
//           values in the order sessionId, path, options, format, fps,
//           chunks, maxFrames. Only sessionId and path are required; absent
//           and null both mean "not given". The integers accept JSON
//           integers only (fps below 2^32). Refusals are the JSON reader's
//           sentences ("missing field `path`", "invalid type: ...").
// Answer:   keys path, frames, width, height, bytes, log, warnings in that
//           order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/planetary/planetary_options.hpp"
#include "util/json.hpp"

namespace nightloom::pipeline {

enum class VideoFormat { gif, avi };

struct VideoExportRequest {
  std::string session_id;
  std::string path;  ///< written as given: no extension is added or tested
  std::optional<PlanetaryOptions> options;
  std::optional<VideoFormat> format;     ///< none: GIF
  std::optional<std::uint32_t> fps;      ///< none: 12
  std::optional<std::uint64_t> chunks;   ///< rotation export: slice count
  std::optional<std::uint64_t> max_frames;  ///< aligned export: at most this many frames

  [[nodiscard]] VideoFormat format_or_gif() const { return format.value_or(VideoFormat::gif); }
  [[nodiscard]] std::uint32_t fps_or_default() const { return fps.value_or(12); }
};

struct VideoExportResult {
  std::string path;
  std::uint64_t frames = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bytes = 0;  ///< the written file's size; 0 when it cannot be read
  std::vector<std::string> log;
  std::vector<std::string> warnings;
};

[[nodiscard]] std::expected<VideoFormat, std::string> read_video_format(const Json& value);
[[nodiscard]] std::expected<VideoExportRequest, std::string> read_video_export_request(const Json& value);
[[nodiscard]] Json video_export_result_json(const VideoExportResult& result);

}  // namespace nightloom::pipeline
