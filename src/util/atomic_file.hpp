// Whole-file writes that readers never see half done: the bytes go to
// "<name>.part" first and are renamed over the final name once complete.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nightloom {

/// Writes `bytes` to `path` through "<path>.part" and a rename. The part file
/// is created with `mode` (before the process mask) and never through a link.
/// On failure nothing is left behind and the old file, if any, is unchanged;
/// the error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_file_replacing(
    const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace nightloom
