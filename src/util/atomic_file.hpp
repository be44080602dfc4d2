// Whole-file writes that readers never see half done: the bytes go to a part
// file beside the final name first and are renamed over it once complete.
//
// Each write has a part file of its own, "<name>.<16 hex digits>.part" in the
// same folder, created exclusively, so writers of the same file on several
// threads or processes never write into or delete each other's part; the
// last rename wins. Part files that a crash left behind are removed at the
// next start (`remove_leftover_part_files`).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <time.h>

namespace nightloom {

/// Writes `bytes` to `path` through a part file of its own and a rename. The
/// part file is created with `mode` (before the process mask), exclusively
/// and never through a link. On failure nothing is left behind and the old
/// file, if any, is unchanged; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_file_replacing(
    const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

/// Hands the producer of `write_file_streamed` its bytes' way to the part
/// file. Returns false once a write has failed (later calls do nothing).
using ChunkSink = std::function<bool(std::string_view)>;

/// The streaming form of `write_file_replacing`: `produce` writes the file's
/// bytes piece by piece through the sink. The part file is renamed over
/// `path` only when `produce` answers success and every write, the flush and
/// the close succeeded; otherwise it is removed and the old file, if any,
/// stays. A producer failure is answered unchanged; a write failure is the
/// system's text.
[[nodiscard]] std::expected<void, std::string> write_file_streamed(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const ChunkSink&)>& produce, unsigned mode = 0644);

/// Whether `name` has the form of a part file of `write_file_replacing`.
[[nodiscard]] bool is_part_file_name(std::string_view name);

/// Part files older than this are left over from a process that ended
/// mid-write; younger ones may belong to a write still going on in another
/// process.
inline constexpr std::chrono::seconds kLeftoverPartAge{60};

/// Whether a file last written at `mtime` is at least `kLeftoverPartAge`
/// old at `now` (a time after `now` is not).
[[nodiscard]] bool is_leftover_age(const struct timespec& mtime, std::chrono::system_clock::time_point now);

/// Deletes the part files directly in `folder` (links among them deleted,
/// never followed) whose modification lies at least `kLeftoverPartAge` back.
/// Answers how many were deleted; every failure is passed over.
std::size_t remove_leftover_part_files(const std::filesystem::path& folder);

}  // namespace nightloom
