// Crash-note helpers shared with the job watcher: where the crash note lives,
// how job breadcrumb files are named, and the scrubbing of folder names out of
// texts that end up in those files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/folders.hpp"

namespace nightloom {

/// `last-crash.txt` inside the application-data folder, or none when that
/// folder cannot be determined. Touches no disk.
[[nodiscard]] std::optional<std::filesystem::path> last_crash_path();
[[nodiscard]] std::optional<std::filesystem::path> last_crash_path(const EnvLookup& env);

/// The breadcrumb file of a job: `folder` joined with "running-", the job id
/// with every character other than ASCII letters, digits and '-' left out
/// (at most the first 64 kept), and ".txt".
[[nodiscard]] std::filesystem::path breadcrumb_file_name(const std::filesystem::path& folder,
                                                         std::string_view job_id);

namespace crash {

/// Cuts every file path in `text` down to its last component. A path starts
/// with '/' or '\', with "~/", or with an ASCII letter, ':' and a separator,
/// at the start of the text or after a space, '"', '\'', '(' or '='; from its
/// first character up to and including the last separator anywhere after
/// it, the text is removed. This repeats, scanning from the beginning, until
/// no path is left. A text without paths comes back unchanged.
[[nodiscard]] std::string redact_paths(std::string_view text);

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
/// values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
/// UTF-8 character boundary.
[[nodiscard]] std::string truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace crash
}  // namespace nightloom
