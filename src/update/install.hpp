// Replacing a portable install folder with a verified release, and the
// installation at start-up.
//
// Install:   a portable install is a folder holding `bin/nightloom` and the
//            marker file `nightloom-install` ("nightloom {version} {platform}").
//            The running one is found from /proc/self/exe; a program that
//            does not sit in such a folder belongs to the system and cannot
//            update itself (`system_install`, code "read_only").
// Replacing: the package is unpacked into ".nightloom-update-XXXXXX/new"
//            beside the install; its marker must name the expected version
//            and its program be executable; then the two folders trade
//            places with renameat2(RENAME_EXCHANGE) (two renames where the
//            file system cannot exchange, the first undone if the second
//            fails). Permission errors are reported, never escalated.
// Start-up:  a staged release that verifies is consumed (its files removed),
//            installed, and the new program started with the same arguments
//            (execv). If it cannot start, the folders trade back, the failure
//            is recorded for the page, and the start-up goes on. The new
//            program removes the old folder once it runs (`finish_replacement`).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/machine.hpp"
#include "update/errors.hpp"
#include "update/records.hpp"

namespace nightloom::update {

inline constexpr std::string_view kMarkerFile = "nightloom-install";
inline constexpr std::string_view kTempPrefix = ".nightloom-update-";
/// Set for the new program by a start-up installation: the folder holding
/// the previous install, for the new program to remove.
inline constexpr const char* kReplacedVariable = "NIGHTLOOM_UPDATE_REPLACED";

/// The marker's text for a version: "nightloom {version} {platform}\n".
[[nodiscard]] std::string marker_text(std::string_view version);

/// The install folder enclosing `program` (".../bin/<program>" with the
/// marker beside bin), or none.
[[nodiscard]] std::optional<std::filesystem::path> install_folder_of(const std::filesystem::path& program);

/// The running program's path (read once), or the error met reading it.
[[nodiscard]] std::expected<std::filesystem::path, SystemError> running_program();

/// Whether the install folder cannot be replaced in place: no parent, or the
/// parent's file system is mounted read-only (asked through `probe`).
[[nodiscard]] bool is_read_only_location(const std::filesystem::path& install, const MachineProbe& probe);

/// EROFS: read_only; EACCES/EPERM: no_permission; else io with the system's text.
[[nodiscard]] UpdateError install_error_from_io(int error, const std::filesystem::path& path);

/// A swap that happened: `old` holds the previous install until it is
/// removed (`discard_previous`) or put back (`roll_back`).
struct Swapped {
  std::filesystem::path install;
  std::filesystem::path temp;  ///< the ".nightloom-update-XXXXXX" folder
  std::filesystem::path old;   ///< where the previous install now lies
  bool exchanged = false;      ///< by one exchange (else by two renames)
};

/// Unpacks, checks and swaps in; on failure the install is untouched and no
/// temporary folder is left.
[[nodiscard]] std::expected<Swapped, UpdateError> install_bundle(const std::filesystem::path& install,
                                                                std::string_view archive,
                                                                std::string_view version,
                                                                const MachineProbe& probe);

/// Removes the previous install (and the temporary folder).
void discard_previous(const Swapped& swapped);
/// Puts the previous install back and removes the temporary folder; on a
/// failure to put it back, the previous install stays where it is (never
/// deleted) and the error is given.
[[nodiscard]] std::expected<void, SystemError> roll_back(const Swapped& swapped);

/// Removes a folder and everything in it without following any link.
void remove_tree(const std::filesystem::path& path);
/// Empties and removes the folder `name` of the open folder `dir_fd`, as
/// `remove_tree` does with each folder it meets: its mode is first opened
/// up so that a read-only folder can be emptied. Whatever stands under that
/// name by then (a link put in the folder's place) is removed itself, never
/// followed, and its target keeps its mode.
void remove_folder_entry(int dir_fd, const std::string& name);

/// A staged release that verified.
struct StagedUpdate {
  Pending pending;
  std::string bytes;
};

/// The staged release when it parses, is newer than `running_version`,
/// and its bytes verify against `key`; otherwise none, and an unusable
/// staging is removed (a missing pending.json removes nothing).
[[nodiscard]] std::optional<StagedUpdate> read_pending_update(const std::filesystem::path& dir,
                                                              std::string_view key,
                                                              std::string_view running_version);

/// What the start-up installation works with; `for_process` fills it from
/// the running process.
struct StartupContext {
  std::optional<std::filesystem::path> update_dir;
  std::string key;
  std::string running_version;
  std::expected<std::filesystem::path, SystemError> program = std::filesystem::path();
  std::vector<std::string> arguments;  ///< argv, the program's name first
  MachineProbe probe;

  [[nodiscard]] static StartupContext for_process(std::vector<std::string> arguments);
};

/// Starts the install's program with `arguments` in place of this process;
/// returns (with the error) only when it could not be started.
[[nodiscard]] SystemError relaunch(const std::filesystem::path& install, const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& replaced);

/// "Nightloom {version} could not be started, so this version was kept: {why}".
[[nodiscard]] std::string not_started_message(std::string_view version, const SystemError& why);

/// The start-up installation: returns to let the start-up go on (having
/// recorded a failure when there was one), or does not return.
void install_pending_update(const StartupContext& context);

/// The whole start-up step, in this order: `finish_replacement`, keep the
/// arguments for a later restart, `install_pending_update` with `key`.
void startup(const std::vector<std::string>& arguments, std::string_view key);

/// Removes the previous install named by NIGHTLOOM_UPDATE_REPLACED when it
/// is a ".nightloom-update-XXXXXX" folder beside `program`'s install, then
/// unsets the variable. Nothing else is ever removed.
void finish_replacement(const std::expected<std::filesystem::path, SystemError>& program);

}  // namespace nightloom::update
