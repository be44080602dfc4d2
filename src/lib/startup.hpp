// What start-up prepares before the shell exists: the process set-up that
// comes before `run` (SIGPIPE ignored, closed standard streams reopened on
// /dev/null), the open-files limit, and the shell's configuration built on
// a helper thread with an 8 MiB stack.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/resource.h>

namespace nightloom {

/// The most open files start-up asks for.
inline constexpr rlim_t kOpenFilesWanted = 10240;

/// The soft limit to set for the given limits, or none to leave it:
/// min(hard, 10240) when the soft limit is below that. RLIM_INFINITY counts
/// as larger than any number.
[[nodiscard]] std::optional<rlim_t> open_files_soft_target(rlim_t soft, rlim_t hard);

/// Applies `open_files_soft_target` to RLIMIT_NOFILE; every failure is
/// ignored. Answers the soft limit in force afterwards (0 when unreadable).
rlim_t raise_open_files_limit();

/// Fixes the heap thresholds when asked (util::fix_heap_thresholds_if_asked), ignores SIGPIPE
/// and opens each closed standard stream (0, 1, 2) on "/dev/null".
void prepare_process();

/// The window and application values the shell is built from.
struct ShellConfig {
  std::string product_name = "Nightloom";
  std::string version = NIGHTLOOM_VERSION;
  std::string window_label = "main";
  std::string window_title = "Nightloom";
  int width = 1440;
  int height = 940;
  int min_width = 1080;
  int min_height = 720;
  std::string entry_page = "index.html";
  std::size_t asset_count = 0;  ///< files in the packed page
};

/// Runs `build` on a new thread with an 8 MiB stack and waits for it. A
/// thread that cannot be created stops the process with "unable to create
/// thread with 8MiB stack"; a build that throws prints that the configuration
/// failed during creation and ends the process with exit code 101.
[[nodiscard]] ShellConfig build_on_config_thread(const std::function<ShellConfig()>& build);

}  // namespace nightloom
