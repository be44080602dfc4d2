// Opening a planetary capture file by its extension, the first step of a
// planetary session (the analysis of the frames comes after).
//
// The extension is the text after the file name's last dot, lower-cased
// (ASCII); a name without a dot, one whose only dot is its first character,
// and ".." have none.
//   - "ser": the SER reader; "avi": the AVI reader;
//   - "mp4": the compressed-video path (decoded once into a SER file of
//     crops in the crop cache, read through the SER reader), given the
//     caller's progress callback;
//   - any other extension, or none: the SER reader and, when it refuses,
//     the AVI reader; the SER refusal is dropped and the AVI one reported.
// `info.lossy` is true exactly for "mp4". Failures are the sentence of the
// last reader's VideoError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/planetary/planetary_records.hpp"
#include "osvideo/crop_cache.hpp"

namespace nightloom::video {

/// The lower-cased extension of the path's file name (see above).
[[nodiscard]] std::optional<std::string> capture_extension(std::string_view path);

/// Opens the capture (see above). `progress` reaches the compressed-video
/// conversion only; an empty callback always goes on.
[[nodiscard]] std::expected<VideoSource, std::string> open_video(
    const std::string& path, const osvideo::ProgressFn& progress = {});

}  // namespace nightloom::video
