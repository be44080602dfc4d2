// The setup step the shell runs once as the application starts: it installs
// the task-failure panic hook, registers the application state and removes
// the processing caches that an earlier run left behind.
//
// Stale caches: folders of the per-user temporary folder (lib/folders) whose
// names begin with "session_" or "stack_" (processing caches) or "compose_"
// (channel masters of multi-filter runs) and whose own modification time
// lies at least 2 hours in the past. Links among them are deleted, never
// followed for deletion. Every failure leaves the entry in place; only the
// summary line "Reclaimed {:.1} GB from {} processing cache(s) left by a
// previous run." is printed, and only when something was deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "lib/app_state.hpp"

namespace nightloom {

/// The managed states the shell hands to commands.
struct AppHandle {
  std::shared_ptr<AppState> app_state;
};

/// A cache folder is stale once its modification lies this far back.
inline constexpr std::chrono::seconds kStaleCacheAge{7200};

/// What a clean-up removed.
struct CacheCleanup {
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
};

/// Installs `report_task_panic` over the current panic hook, registers an
/// empty `AppState` unless one is registered already (the registered one
/// stays), runs `clean_stale_caches` and removes the part files that an
/// interrupted write left in the application-data folder. It has no failure
/// of its own.
void setup(AppHandle& app);

/// Cleans the per-user temporary folder when it exists and is ours (a real
/// folder owned by this user); prints the summary on the standard error stream.
CacheCleanup clean_stale_caches();

/// The clean-up of one folder at time `now`; the summary goes to `out`.
CacheCleanup clean_stale_caches_in(const std::filesystem::path& cache_folder,
                                   std::chrono::system_clock::time_point now, std::FILE* out);

/// The bytes of the files below `folder`: folders (links followed) are
/// descended into, anything else counts its own size (links not followed).
/// A folder that cannot be listed counts 0. A link back to a folder that is
/// already being measured is not descended into again.
[[nodiscard]] std::uint64_t folder_size(const std::filesystem::path& folder);

}  // namespace nightloom
