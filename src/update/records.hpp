// The update folder and its files: the staged release archive, the record
// that describes it, and the note of a start-up installation that failed.
//
// Folder:  "update" inside the application data folder. Nothing creates it
//          but `stage_update` and `write_launch_failure`.
// Files:   update.bin (the archive exactly as downloaded), pending.json (a
//          `Pending` record), their ".part" forms while being written, and
//          launch-failed.json (a `LaunchFailure` record, read once).
// Order:   staging deletes pending.json first and writes it last, so
//          pending.json only ever describes a complete update.bin beside it.
// Records: compact JSON, keys in field order; reading refuses repeated keys,
//          missing or mistyped fields and trailing text, ignores other keys.
// Failures: everything but staging is silent (absent files included).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/folders.hpp"

namespace nightloom::update {

/// An operating-system error as the user reads it: "{text} (os error {n})".
struct SystemError {
  int code = 0;
  [[nodiscard]] std::string message() const;
};

struct Pending {
  std::string version;
  std::string signature;           ///< base64 of a minisign signature file
  std::optional<std::string> date; ///< "YYYY-MM-DD"
};

struct LaunchFailure {
  std::string version;
  std::string code;  ///< "read_only" or "other"
  std::string message;
};

inline constexpr std::string_view kArchiveFile = "update.bin";
inline constexpr std::string_view kArchivePart = "update.bin.part";
inline constexpr std::string_view kPendingFile = "pending.json";
inline constexpr std::string_view kPendingPart = "pending.json.part";
inline constexpr std::string_view kLaunchFailedFile = "launch-failed.json";

/// `app_data_dir()/update`, without touching the disk; none without a home.
[[nodiscard]] std::optional<std::filesystem::path> update_dir();
[[nodiscard]] std::optional<std::filesystem::path> update_dir(const EnvLookup& env);

[[nodiscard]] std::string pending_json(const Pending& p);
[[nodiscard]] std::optional<Pending> parse_pending(std::string_view text);
[[nodiscard]] std::string launch_failure_json(const LaunchFailure& f);
[[nodiscard]] std::optional<LaunchFailure> parse_launch_failure(std::string_view text);

/// Creates the folder, deletes pending.json, writes update.bin.part and
/// renames it onto update.bin, then writes pending.json.part and renames it
/// onto pending.json; the first failing step ends it with its error.
[[nodiscard]] std::expected<void, SystemError> stage_update(const std::filesystem::path& dir,
                                                            const Pending& release,
                                                            std::string_view archive);

/// Deletes pending.json, update.bin, update.bin.part, pending.json.part, in
/// this order, ignoring every failure.
void remove_pending_files(const std::filesystem::path& dir);

void write_launch_failure(const std::filesystem::path& dir, const LaunchFailure& failure);

/// Reads launch-failed.json, deletes it before parsing, and gives its record
/// (none when absent or unreadable).
[[nodiscard]] std::optional<LaunchFailure> read_launch_failure(const std::filesystem::path& dir);

/// The whole of a file (not followed through a final link), or its error.
[[nodiscard]] std::expected<std::string, SystemError> read_whole_file(const std::filesystem::path& path);
/// Creates or truncates a file (not through a final link) and writes `bytes`.
[[nodiscard]] std::expected<void, SystemError> write_whole_file(const std::filesystem::path& path,
                                                                std::string_view bytes);

}  // namespace nightloom::update
