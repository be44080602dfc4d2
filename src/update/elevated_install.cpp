/*
 * Installs an update into a folder the user cannot write to, by having pkexec run this same
 * program a second time as root. The asking half checks who could change the program, writes the
 * archive to a private file, waits for the child and turns its exit status and error text into a
 * result. The elevated half takes nothing on trust from the first: it repeats the owner check,
 * refuses versions that are not newer, and verifies the signature before it swaps folders. The
 * halves share only the argument list, the archive file, the exit status and standard error.
 */
#include "update/elevated_install.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "update/install.hpp"
#include "update/semver.hpp"
#include "update/verify.hpp"

extern char** environ;

namespace nightloom::update {
namespace fs = std::filesystem;

namespace {

// Absolute because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kPkexec = "/usr/bin/pkexec";
/// pkexec's statuses when the approval was refused or could not be asked for.
constexpr int kNotAuthorised = 126;
constexpr int kAgentFailed = 127;
/// What pkexec says when no agent could show its dialog.
constexpr std::string_view kNoAgentLine = "No authentication agent found";
/// Bytes of the installer's standard error kept for its sentence.
constexpr std::size_t kMaxErrorText = 4096;

/// The last non-empty line of a text, trimmed.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // The end is already trimmed, so "one\ntwo\n" gives "two"; a text without a line break is
  // returned whole, and a blank one gives an empty string.
  const std::size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

/// Writes `bytes` to a fresh file in `folder` that only this user may read
/// or write; answers its path.
std::expected<fs::path, std::string> write_private_archive(const fs::path& folder, std::string_view bytes) {
  // A failure here is not reported by itself: mkostemp then fails in the missing folder, and its
  // errno makes the sentence.
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string name = (folder / ".approved-install-XXXXXX").string();
  // Replaces the six X's inside `name`, so from here on `name` is the real path used for cleanup
  // and for the answer.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("The update could not be handed over: {}", std::strerror(errno)));
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if 6 of 10 are taken, the next round starts at offset
  // 6 with 4 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(name.c_str());
      return std::unexpected(fmt::format("The update could not be handed over: {}", std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also discards the
  // file.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("The update could not be handed over: {}", std::strerror(e)));
  }
  // The caller now owns the file and has to remove it.
  return fs::path(name);
}

/// The whole archive file: a regular file reached without a link, no larger
/// than the bound.
std::expected<std::string, std::string> read_archive(const fs::path& path) {
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP, and O_NONBLOCK keeps the
  // open from hanging on a named pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return std::unexpected(std::string("the update archive is not a regular file"));
  if (fd < 0) return std::unexpected(fmt::format("the update archive could not be opened: {}", std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor, not the path, so the file examined is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("the update archive is not a regular file"));
  }
  // Checked before the resize below, so an oversized file cannot make this process allocate its
  // full size.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes) {
    ::close(fd);
    return std::unexpected(std::string("the update archive is larger than any release"));
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does; both leave `done` short.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank while it was read is cut short here; the signature
  // check below refuses it.
  bytes.resize(done);
  return bytes;
}

/// Gives every entry of `root` (itself included) the owner `uid:gid`,
/// never following a link.
std::expected<void, std::string> give_tree_to(const fs::path& root, uid_t uid, gid_t gid) {
  std::error_code ec;
  // The root is changed separately because the iterator below yields only what lies inside it.
  if (::lchown(root.c_str(), uid, gid) != 0) {
    return std::unexpected(fmt::format("could not give {} its owner back: {}", root.string(), std::strerror(errno)));
  }
  // Without follow_directory_symlink the walk does not descend through links. An iteration error
  // ends the loop and is reported after it.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) {
      return std::unexpected(
          fmt::format("could not give {} its owner back: {}", it->path().string(), std::strerror(errno)));
    }
  }
  if (ec) return std::unexpected(fmt::format("could not give {} its owner back: {}", root.string(), ec.message()));
  return {};
}

/// "name (user N)", or "user N" for a number no account names.
std::string owner_text(uid_t uid) {
  // Holds the strings that `entry` points to, so the name must be formatted before this goes out
  // of scope.
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  // An unknown number is no error for getpwuid_r: it returns 0 and leaves `found` null, hence both
  // tests.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fmt::format("{} (user {})", found->pw_name, uid);
  }
  return fmt::format("user {}", uid);
}

}  // namespace

OwnerProbe system_owners() {
  return [](const fs::path& path) -> std::expected<PathOwner, SystemError> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SystemError{errno});
    return PathOwner{st.st_uid, st.st_mode};
  };
}

// Answers nothing when elevation may go ahead, otherwise the sentence to show. An empty `probe`
// falls back to the real file system.
std::optional<std::string> elevation_refusal(const fs::path& program, const OwnerProbe& probe) {
  const OwnerProbe owners = probe ? probe : system_owners();
  std::error_code ec;
  // Every link on the way is resolved: what is checked is what would run.
  const fs::path real = fs::canonical(program, ec);
  if (ec) {
    return fmt::format("Nightloom was not updated: {} could not be looked at ({}). Nothing was written.",
                       program.string(), ec.message());
  }
  // Whoever can write to a folder can replace what is in it, so each parent counts as much as the
  // program: /opt/app/bin is followed by /opt/app, /opt and /.
  for (fs::path path = real;; path = path.parent_path()) {
    const auto owner = owners(path);
    if (!owner) {
      return fmt::format("Nightloom was not updated: {} could not be looked at ({}). Nothing was written.",
                         path.string(), owner.error().message());
    }
    if (owner->uid != 0) {
      return fmt::format(
          "Nightloom was not updated: {} belongs to {}, who could change the program that the administrator "
          "would approve, so its owner or an administrator must update it. Nothing was written.",
          path.string(), owner_text(owner->uid));
    }
    // Mode 0755 passes, while 0775 is refused for its group bit. A sticky folder such as 1777 is
    // refused as well.
    if ((owner->mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fmt::format(
          "Nightloom was not updated: {}, owned by {}, can be changed by other users too, who could change the "
          "program that the administrator would approve, so its owner or an administrator must update it. "
          "Nothing was written.",
          path.string(), owner_text(owner->uid));
    }
    // The root folder is its own parent. Testing this last means that / has been checked too.
    if (path == path.parent_path()) break;
  }
  return std::nullopt;
}

ElevatedRun run_with_pkexec(const std::vector<std::string>& argv) { return run_with_pkexec(argv, kPkexec); }

// Blocks until the child ends. `started` stays false when the pipe or the spawn failed, and the
// exit status then means nothing.
ElevatedRun run_with_pkexec(const std::vector<std::string>& argv, const fs::path& pkexec) {
  ElevatedRun run;
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing to read: pkexec's own text agent is off, and nothing it starts
  // may wait for a password on the terminal this program was started from.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on standard error does not inherit close-on-exec, so it survives into pkexec
  // while both original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> words{pkexec.string(), "--disable-internal-agent"};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers lead into the strings of `words`, which must not be changed or extended until
  // the spawn is done.
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, pkexec.c_str(), &actions, nullptr, args.data(), environ);
  // The parent's copy of the write end has to be closed as well, or the read loop below would
  // never see the end of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(err_pipe[0]);
    return run;
  }
  run.started = true;
  char buffer[512];
  while (true) {
    const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the bound so that the child cannot block on a full pipe. The size is
    // tested before appending, so the text may exceed the bound by up to 511 bytes.
    if (run.error_text.size() < kMaxErrorText) run.error_text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported the way shells do it: signal 9 becomes 137.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return run;
}

// The cheap refusals come first, so no file is written and no approval is asked for when the
// install could not go ahead.
std::expected<void, std::string> install_with_approval(const ApprovalRequest& request, std::string_view archive,
                                                       const Elevation& elevate) {
  if (!request.install) return std::unexpected(std::string(kPackageManagerInstall));
  if (auto refusal = elevation_refusal(request.program, request.owners)) return std::unexpected(std::move(*refusal));
  auto file = write_private_archive(request.scratch, archive);
  if (!file) return std::unexpected(std::move(file.error()));
  // The order after the option word must match what run_elevated_install unpacks: version,
  // signature, archive path.
  const ElevatedRun run = elevate({request.program.string(), std::string(kInstallUpdateOption), request.version,
                                   request.signature, file->string()});
  // The child has ended by now, so the archive goes whatever the outcome; a failed removal does
  // not change the result.
  std::error_code ec;
  fs::remove(*file, ec);
  if (!run.started) return std::unexpected(std::string(kNoApprovalAgent));
  if (run.exit_status == 0) return {};
  const std::string said = last_line(run.error_text);
  // Status 127 covers several failures, so only pkexec's own text tells a missing agent from the
  // refusal handled below.
  if (run.exit_status == kAgentFailed && run.error_text.find(kNoAgentLine) != std::string::npos) {
    return std::unexpected(fmt::format(fmt::runtime(kNoApprovalDialog), request.install->string()));
  }
  if (run.exit_status == kNotAuthorised || run.exit_status == kAgentFailed) {
    return std::unexpected(std::string(kApprovalRefused));
  }
  // The child's own sentence is preferred. Text that is empty or not valid UTF-8, for instance cut
  // by the size bound, gives way to the general one.
  if (!said.empty() && crash::is_valid_utf8(said)) return std::unexpected(said);
  return std::unexpected(std::string(kElevatedInstallFailed));
}

// Key and running version come from this program and not from the arguments, so the caller cannot
// choose what the update is checked against.
ElevatedContext ElevatedContext::for_process() {
  ElevatedContext c;
  c.program = running_program();
  c.key = std::string(builtin_update_key());
  c.running_version = NIGHTLOOM_VERSION;
  c.probe = MachineProbe::system();
  c.owners = system_owners();
  return c;
}

std::expected<void, std::string> run_elevated_install(const std::vector<std::string>& arguments,
                                                      const ElevatedContext& context) {
  if (arguments.size() != 3) {
    return std::unexpected(fmt::format("usage: nightloom {} <version> <signature> <archive>", kInstallUpdateOption));
  }
  const std::string& version = arguments[0];
  const std::string& signature = arguments[1];
  if (!context.program) return std::unexpected(context.program.error().message());
  // The folder is this program's own, never one named by the caller.
  const auto install = install_folder_of(*context.program);
  if (!install) return std::unexpected(std::string(kPackageManagerInstall));
  // Checked again here: the asking side may have been anyone's program.
  if (auto refusal = elevation_refusal(*context.program, context.owners)) return std::unexpected(std::move(*refusal));
  // A genuine signature is not enough: an older signed release would otherwise pass and could be
  // used to go back.
  if (!is_newer(version, context.running_version)) {
    return std::unexpected(fmt::format(fmt::runtime(kNotNewer), version, context.running_version));
  }
  auto bytes = read_archive(arguments[2]);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The signature is checked over the bytes in memory, and the same bytes are installed below, so
  // changing the file after it was read has no effect.
  if (verify_update_signature(*bytes, signature, context.key, version) != Verdict::good) {
    return std::unexpected(std::string("The update's signature does not match its archive, so nothing was installed."));
  }
  // Taken before the swap, while the path still holds the old folder, whose owner the new tree is
  // to receive.
  struct stat owner {};
  if (::lstat(install->c_str(), &owner) != 0 || !S_ISDIR(owner.st_mode)) {
    return std::unexpected(fmt::format("{} could not be looked at: {}", install->string(), std::strerror(errno)));
  }
  auto swapped = install_bundle(*install, *bytes, version, context.probe);
  if (!swapped) return std::unexpected(swapped.error().message());
  // Files created by root would otherwise stay root's. If the owner cannot be restored, the swap
  // is undone.
  if (auto given = give_tree_to(swapped->install, owner.st_uid, owner.st_gid); !given) {
    std::string message = given.error();
    if (auto back = roll_back(*swapped); !back) {
      message += fmt::format(" (the previous version could not be put back: {}; it is kept in {})",
                             back.error().message(), swapped->old.string());
    }
    return std::unexpected(std::move(message));
  }
  // Must stay last: the rollback above needs the previous version.
  discard_previous(*swapped);
  return {};
}

// Skips the program name and the option word. The error goes to standard error, where the asking
// half picks up its last line, so it should fit on one line.
int elevated_install_main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 2; i < argc; ++i) arguments.emplace_back(argv[i]);
  const auto done = run_elevated_install(arguments, ElevatedContext::for_process());
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().c_str());
  return 1;
}

}  // namespace nightloom::update
