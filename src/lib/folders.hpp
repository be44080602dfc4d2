// Where the application keeps its files.
//
// - Application data (crash notes, job breadcrumbs, update files, install
//   key, optional models): NIGHTLOOM_DATA_DIR, else $XDG_DATA_HOME/nightloom,
//   else $HOME/.local/share/nightloom. None when no usable variable is set;
//   every feature that keeps a file there is then off.
// - Caches: NIGHTLOOM_CACHE_DIR, else $XDG_CACHE_HOME/nightloom, else
//   $HOME/.cache/nightloom; the video crop cache lives in its videos/.
// - Temporary files (processing caches): a per-user
//   folder of mode 0700: NIGHTLOOM_TMP_DIR, else the cache folder's tmp/
//   (so $XDG_CACHE_HOME/nightloom/tmp or $HOME/.cache/nightloom/tmp). Never
//   $XDG_RUNTIME_DIR, a RAM-backed file system of a tenth of memory or so,
//   too small for caches of gigabytes; never a shared, predictable path in
//   /tmp, where another user could plant a link or a folder of their own.
//   Start-up removes the processing caches a previous run left there.
//
// XDG variables that are empty or hold a relative path are ignored, as the
// base-directory convention asks. `app_data_dir` and `cache_dir` never touch
// the disk: writers create the folder right before they write.
// `private_temp_dir` creates its folder and checks it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nightloom {

/// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
[[nodiscard]] EnvLookup process_environment();

[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env);

[[nodiscard]] std::optional<std::filesystem::path> cache_dir();
[[nodiscard]] std::optional<std::filesystem::path> cache_dir(const EnvLookup& env);

/// Where the per-user temporary folder is (the processing caches live in
/// it), without touching the disk; none when no variable names one.
[[nodiscard]] std::optional<std::filesystem::path> private_temp_dir_path(const EnvLookup& env);

/// The per-user temporary folder, created with mode 0700 (parents as needed)
/// when missing, and accepted only when it is a real folder (not a link),
/// owned by this user and closed to group and others. Fails with a sentence
/// naming the folder and the reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_dir();
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_dir(
    const EnvLookup& env);

/// Checks (and creates when missing) one private folder as above.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_private_dir(
    const std::filesystem::path& dir);

}  // namespace nightloom
