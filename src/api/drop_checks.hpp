// Small commands around a drop and a stack: the temporary disk a stack
// needs (`disk_estimate`), the kinds of dropped file no reader takes
// (`unsupported_types`), whether the system refused to list a dropped folder
// (`folder_access_refused`), and the session folders below a root folder
// (`discover_sessions`).
//
// `disk_estimate` waits for the session lock and `discover_sessions` walks
// folders: both run on the pool, so that the inline commands never wait
// behind them. The walks of `discover_sessions` keep a walk guard
// (imagebuf/walk_guard.hpp).
//
// Bounds: `unsupported_types` looks at no more than 20000 items and no
// deeper than three levels below the dropped paths; hidden entries below
// the dropped paths are skipped. It and `folder_access_refused` never list
// or open a folder on a pseudo file system (the walk guard's rule). None of these fails on the file system:
// unreadable paths are passed over, except a `discover_sessions` root, which
// must be a folder ("That is not a folder.") that can be listed (else the
// system's sentence).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imagebuf/walk_guard.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"
#include "util/json.hpp"

namespace nightloom::api {

/// Free space always left aside when estimating a stack.
inline constexpr std::uint64_t kDiskReserveBytes = std::uint64_t{1} << 30;
/// Items `unsupported_types` examines at most.
inline constexpr std::uint64_t kUnsupportedScanLimit = 20000;

struct DiskEstimate {
  std::uint64_t required_bytes = 0;
  std::optional<std::uint64_t> available_bytes;
  std::uint64_t affordable_frames = 0;
  bool fits = true;
};

/// The estimate for a session's selected frames given the free bytes (none
/// when unknown); none when the session has no readable frame. The caller
/// holds the session's lock.
[[nodiscard]] std::optional<DiskEstimate> estimate_disk(const Session& session,
                                                        std::optional<std::uint64_t> free_bytes);
/// {requiredBytes, availableBytes, affordableFrames, fits}.
[[nodiscard]] Json disk_estimate_json(const DiskEstimate& e);

/// The unsupported extensions of a drop with their file counts, largest
/// count first (equal counts by extension), at most 12. Folders `guard`
/// keeps out (pseudo file systems) are not listed; its bound on entries is
/// not used. The form without a guard uses a fresh one.
[[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> unsupported_types(
    const std::vector<std::string>& paths);
[[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> unsupported_types(
    const std::vector<std::string>& paths, WalkGuard& guard);

/// Whether listing one of the dropped folders was refused for want of
/// permission. A folder `guard` keeps out (a pseudo file system) is passed
/// over without being opened.
[[nodiscard]] bool folder_access_refused(const std::vector<std::string>& paths);
[[nodiscard]] bool folder_access_refused(const std::vector<std::string>& paths, WalkGuard& guard);

struct SessionFolder {
  std::string path;
  std::string name;
  std::uint64_t file_count = 0;
};
/// The folders below `root` holding frames (calibration folders left out),
/// sorted by name; or the root alone when no such folder exists but it has
/// frames of its own. The walks keep `guard` (pseudo file systems are not
/// entered); past its bound on entries the command refuses with the
/// guard's sentence rather than answer part of the list.
[[nodiscard]] std::expected<std::vector<SessionFolder>, std::string> discover_sessions(
    const std::string& root);
[[nodiscard]] std::expected<std::vector<SessionFolder>, std::string> discover_sessions(
    const std::string& root, WalkGuard& guard);

/// Adds the four handlers, `still_is_solar_system` and `still_is_star_field`.
void add_drop_check_commands(CommandHandlers& handlers);

}  // namespace nightloom::api
