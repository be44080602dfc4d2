// Installing an update with an administrator's approval, where the program
// cannot write beside its own install folder, and the answer for installs
// that belong to the system.
//
// The asking side (`install_with_approval`) writes the verified archive to a
// private file and asks the system's standard way to run one command as the
// administrator (pkexec, whose agent shows the approval dialog on a desktop)
// to run this program's own installer: the program at its installed path,
// never a downloaded one:
//
//   <program> --install-update <version> <signature, base64> <archive file>
//
// Only what no one but the administrator can change is run that way: the
// program file, its `bin` folder, the install folder and every folder above
// it (links resolved) must belong to root and be writable by no group or
// other user (`elevation_refusal`). Otherwise another user could put their
// own program where the approved one is about to run; the answer names the
// folder and its owner, and nothing is written.
//
// pkexec runs with its own text agent disabled and standard input from
// /dev/null, so that without a desktop agent it answers at once instead of
// waiting for a password on the terminal the program was started from.
//
// The elevated side (`run_elevated_install`) trusts nothing it is handed: it
// finds the install folder from its own path (none is taken from the
// command line), checks the same ownership again, refuses a release that is
// not newer than itself, reads the archive file (a regular file, not through
// a link, at most `kMaxArchiveBytes`) into memory, verifies its minisign
// signature against the key built into the program for that version, then
// unpacks and swaps with `install_bundle` (no link followed, nothing outside
// the folder, rolled back on failure), gives every file of the new install
// the owner of the folder it replaces (root, by the check above, so no
// folder of the tree can be swapped by someone else during that walk), and
// removes the previous install. Its failure is one line on standard error,
// and exit status 1.
//
// Answers of the asking side:
//   "The administrator's approval was not given, so nothing was installed."
//   "No way to ask for an administrator's approval was found (pkexec), so nothing was installed."
//   `kNoApprovalDialog`, when pkexec found no agent to show its dialog
//   "Nightloom was installed by the system; its package manager updates it, so nothing was written."
//   `elevation_refusal`'s sentence, when someone else could change the program
//   the elevated installer's own line, or "The installation with the administrator's approval failed."
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "lib/machine.hpp"
#include "update/records.hpp"

namespace nightloom::update {

/// The largest archive the elevated installer reads.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;
/// The program's option that runs the elevated installer.
inline constexpr std::string_view kInstallUpdateOption = "--install-update";

inline constexpr std::string_view kApprovalRefused =
    "The administrator's approval was not given, so nothing was installed.";
inline constexpr std::string_view kNoApprovalAgent =
    "No way to ask for an administrator's approval was found (pkexec), so nothing was installed.";
inline constexpr std::string_view kPackageManagerInstall =
    "Nightloom was installed by the system; its package manager updates it, so nothing was written.";
inline constexpr std::string_view kElevatedInstallFailed =
    "The installation with the administrator's approval failed.";
/// pkexec's answer when no agent could show its dialog; {} is the install folder.
inline constexpr std::string_view kNoApprovalDialog =
    "No dialog asking for the administrator's approval could be shown (no authentication agent is running), "
    "so nothing was installed: update Nightloom from a desktop session, or have an administrator unpack "
    "the new release into {}.";
/// The elevated side's answer to a release no newer than itself: the
/// release's version, then its own.
inline constexpr std::string_view kNotNewer =
    "Nightloom {} is not newer than the installed {}, so nothing was installed.";

/// Who owns a path and its permission bits, the path itself (not a link's
/// target).
struct PathOwner {
  uid_t uid = 0;
  mode_t mode = 0;
};
/// Looks up a path's owner; `system_owners` asks the file system (lstat),
/// tests put their own.
using OwnerProbe = std::function<std::expected<PathOwner, SystemError>(const std::filesystem::path&)>;
[[nodiscard]] OwnerProbe system_owners();

/// None when the program file, its folder, the install folder and every
/// folder above them, links resolved, belong to root and are writable by no
/// group or other user; else the sentence naming the first that is not and
/// its owner. An empty probe asks the file system.
[[nodiscard]] std::optional<std::string> elevation_refusal(const std::filesystem::path& program,
                                                           const OwnerProbe& owners);

/// How a command run with an administrator's approval ended.
struct ElevatedRun {
  bool started = false;       ///< false: the approval agent itself could not be run
  int exit_status = -1;       ///< the command's exit status (126 and 127: approval refused)
  std::string error_text;     ///< what it wrote on standard error
};

/// Runs `argv` (the program first) as the administrator, after the approval.
using Elevation = std::function<ElevatedRun(const std::vector<std::string>& argv)>;

/// pkexec (from /usr/bin unless another is named), without a shell and
/// without its own text agent; standard input is /dev/null and standard
/// error is collected.
[[nodiscard]] ElevatedRun run_with_pkexec(const std::vector<std::string>& argv);
[[nodiscard]] ElevatedRun run_with_pkexec(const std::vector<std::string>& argv, const std::filesystem::path& pkexec);

/// What the asking side works with.
struct ApprovalRequest {
  std::filesystem::path program;          ///< this program, as installed
  std::optional<std::filesystem::path> install;  ///< its install folder; none: a system install
  std::filesystem::path scratch;          ///< a private folder for the archive file
  std::string version;
  std::string signature;                  ///< base64 of the minisign signature file
  OwnerProbe owners;                      ///< empty: the file system's
};

/// Installs `archive` through `elevate`; nothing when it went in.
[[nodiscard]] std::expected<void, std::string> install_with_approval(const ApprovalRequest& request,
                                                                     std::string_view archive,
                                                                     const Elevation& elevate);

/// What the elevated side works with: its own path, the key it trusts and
/// the machine facts (tests hand in a scratch install).
struct ElevatedContext {
  std::expected<std::filesystem::path, SystemError> program = std::filesystem::path();
  std::string key;
  std::string running_version;  ///< the installed program's own version
  MachineProbe probe;
  OwnerProbe owners;            ///< empty: the file system's

  /// /proc/self/exe, the built-in key, the build's version and the system's facts.
  [[nodiscard]] static ElevatedContext for_process();
};

/// The elevated installer: `arguments` are those after `--install-update`.
/// Answers nothing when installed, else the sentence (also for bad use).
[[nodiscard]] std::expected<void, std::string> run_elevated_install(const std::vector<std::string>& arguments,
                                                                    const ElevatedContext& context);

/// The program's entry for `--install-update`: the exit status.
[[nodiscard]] int elevated_install_main(int argc, char** argv);

}  // namespace nightloom::update
