// Text that accompanies captures: the key=value notes file a capture
// program writes next to a video, and whether a filter name means a
// narrowband or multi-band filter. Neither reports errors; both run on the
// calling thread and hold no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nightloom {

/// Notes files larger than this are skipped.
inline constexpr std::size_t max_capture_notes_bytes = 65536;

using CapturePairs = std::vector<std::pair<std::string, std::string>>;

/// The pairs of "<video>.txt" then "<video without extension>.txt", one
/// list per regular file of at most 65536 bytes found, in that order.
[[nodiscard]] std::vector<CapturePairs> read_capture_sidecar(const std::string& video_path);

/// True when the ASCII-upper-cased name contains any narrowband fragment.
[[nodiscard]] bool filter_is_narrowband(const std::optional<std::string>& filter);

}  // namespace nightloom
