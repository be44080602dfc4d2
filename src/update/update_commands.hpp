// The update commands: update_launch_failure, check_update, download_update,
// install_update and install_downloaded_update.
//
// Replies:  check_update rejects with a text; the other three reject with
//           {code, message} (codes "missing", "read_only", "other").
// Channels: download progress goes to the page as the event
//           "nightloom://channel" {channelId, message}, the channel id being
//           the `onEvent` value as the page gave it and the message
//           {event, data?} with event Started {contentLength},
//           Progress {chunkLength}, Downloaded or Installed.
// State:    the release last staged by download_update, guarded by a mutex
//           held only to replace or copy it.
// Facility: where the program may not write beside its install folder, the
//           held release (install_downloaded_update) or the one just
//           downloaded (install_update) goes in through the installer run
//           with an administrator's approval (update/elevated_install); an
//           install that belongs to the system is the package manager's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "update/feed.hpp"
#include "update/elevated_install.hpp"
#include "update/install.hpp"

namespace nightloom::update {

/// Everything the commands read from the process, replaceable in tests.
struct UpdateEnvironment {
  UpdateSettings settings;
  std::optional<std::filesystem::path> update_dir;
  std::string key;
  std::string running_version;
  std::expected<std::filesystem::path, SystemError> program = std::filesystem::path();
  MachineProbe probe;
  /// Starts the new program in place of this one; returns only on failure.
  std::function<SystemError(const Swapped&)> restart;
  /// Replaces the install with the archive; `install_bundle` when empty
  /// (tests put a refusal of their own).
  std::function<std::expected<Swapped, UpdateError>(const std::filesystem::path& install, std::string_view archive,
                                                    std::string_view version, const MachineProbe& probe)>
      install;
  /// Runs a command with an administrator's approval (pkexec); used where
  /// the program cannot write beside its install folder.
  Elevation elevate;
  /// Who owns the install's folders, asked before an approval (empty: the
  /// file system).
  OwnerProbe owners;
  /// Starts the install's program in place of this one after an
  /// installation with approval (the previous install is gone by then);
  /// returns only on failure.
  std::function<SystemError(const std::filesystem::path& install)> restart_in_place;

  /// The process's own: environment settings, built-in key, /proc/self/exe,
  /// and a restart with the arguments given to `set_process_arguments`.
  [[nodiscard]] static UpdateEnvironment for_process();
};

/// The arguments a restart passes on (argv, the program's name first).
void set_process_arguments(std::vector<std::string> arguments);
[[nodiscard]] std::vector<std::string> process_arguments();

/// The release download_update last staged.
struct DownloadedUpdate {
  std::mutex mutex;
  std::optional<Release> release;
};

void add_update_commands(CommandHandlers& handlers, std::shared_ptr<const UpdateEnvironment> environment,
                         std::shared_ptr<DownloadedUpdate> downloaded = std::make_shared<DownloadedUpdate>());

}  // namespace nightloom::update
