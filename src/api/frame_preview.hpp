// The `frame_preview` command: one frame of a session loaded from its file,
// stretched so the faint sky shows (target background 0.15, no highlight
// protection) and answered as a PNG data URL reduced to the longest side
// the page asks for (0: full size; otherwise 256..16384, never enlarged).
// Reply {dataUrl, width, height}.
//
// The session's lock is held only to find the frame and copy its path; the
// decoding runs without it. Errors: "Unknown session.", "Unknown frame.",
// the frame's own error text when it could not be read at analysis time
// (the file is not tried again), the loader's or the encoder's sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/dispatcher.hpp"

namespace nightloom::api {

struct FramePreview {
  std::string data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The longest side the encoder is given for a picture of width x height.
[[nodiscard]] std::uint32_t preview_long_side(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t max_edge);

/// Loads, stretches and encodes one frame file.
[[nodiscard]] std::expected<FramePreview, std::string> frame_preview_job(const std::string& path,
                                                                         std::uint32_t max_edge);

[[nodiscard]] CommandResult frame_preview(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api
