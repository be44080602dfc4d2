/*
 * Replaces the install folder with a verified package and can put the previous one back. At
 * start-up, a pending package is read, checked and removed from the update folder; install_bundle
 * unpacks it into a temporary folder beside the install and swaps the two; relaunch then executes
 * the new program in this same process. If that fails, roll_back restores the previous folder and
 * the reason is recorded. If it succeeds, the new program learns the temporary folder from an
 * environment variable and finish_replacement deletes it. Swapped carries the paths between these
 * steps, and the variable carries the folder across the exec.
 */
#include "update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "update/semver.hpp"
#include "update/unpack.hpp"
#include "update/update_commands.hpp"
#include "update/verify.hpp"

namespace nightloom::update {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return p.string(); }

UpdateError io(std::string text) { return {UpdateError::Kind::io, std::move(text)}; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
 private:
  int fd_;
};

void remove_children(int dir_fd);

}  // namespace

// Works with remove_children in mutual recursion. Each step opens a name relative to its parent's
// descriptor and refuses links, so a folder swapped for a link during the walk does not lead the
// deletion outside the tree.
void remove_folder_entry(int dir_fd, const std::string& name) {
  // Read-only folders from a package must still be emptied, so the mode
  // comes first. It is changed on the name itself: a link that took the
  // folder's place keeps its target's mode.
  ::fchmodat(dir_fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
  const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child >= 0) remove_children(child);
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTDIR) ::unlinkat(dir_fd, name.c_str(), 0);
}

namespace {

// Takes over dir_fd: closedir closes it, or the error path does, so the caller must not use or
// close it afterwards.
void remove_children(int dir_fd) {
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return;
  }
  // All names are gathered before the first deletion, because removing entries while readdir is
  // still walking the folder may disturb the listing.
  std::vector<std::pair<std::string, bool>> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    const bool is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    names.emplace_back(std::string(n), is_dir);
  }
  for (const auto& [name, is_dir] : names) {
    if (is_dir) {
      remove_folder_entry(::dirfd(d), name);
    } else {
      ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
  }
  ::closedir(d);
}

// Must match what make_temp_folder produces, the prefix and six letters or digits, since
// finish_replacement deletes a folder on the strength of this name.
bool is_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 6) return false;
  for (const char c : name.substr(kTempPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// mkdir itself tests whether the name is free, so no other process can take it in between. Only a
// taken name leads to another try; any other error ends the search and is reported for the parent.
std::expected<fs::path, UpdateError> make_temp_folder(const fs::path& parent) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (sodium_init() < 0) return std::unexpected(io("no random numbers to name a folder with"));
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name(kTempPrefix);
    for (int i = 0; i < 6; ++i) name += kChars[randombytes_uniform(static_cast<std::uint32_t>(kChars.size()))];
    const fs::path candidate = parent / name;
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(install_error_from_io(errno, parent));
  }
  return std::unexpected(install_error_from_io(EEXIST, parent));
}

/// The package in `folder` holds Nightloom `version`: the marker names it
/// and the program is an executable regular file.
bool holds_nightloom(const fs::path& folder, std::string_view version) {
  auto marker = read_whole_file(folder / std::string(kMarkerFile));
  if (!marker || *marker != marker_text(version)) return false;
  struct stat st {};
  const fs::path program = folder / "bin" / "nightloom";
  return ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Swaps both names in one step, so the install path exists at every moment; both must lie on the
// same file system.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

std::string marker_text(std::string_view version) { return release_comment(version) + "\n"; }

// Goes by position and marker: /opt/app/bin/nightloom gives /opt/app if the marker file lies there
// as a regular file. install_pending_update reads none as a system install.
std::optional<fs::path> install_folder_of(const fs::path& program) {
  const fs::path bin = program.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path root = bin.parent_path();
  struct stat st {};
  const fs::path marker = root / std::string(kMarkerFile);
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return root;
}

// The first answer is kept for the life of the process. The kernel's link follows the running file
// when its folder is renamed, so asking again after a swap would give a path in the temporary
// folder.
std::expected<fs::path, SystemError> running_program() {
  static std::once_flag once;
  static std::expected<fs::path, SystemError> found = fs::path();
  std::call_once(once, [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) found = std::unexpected(SystemError{ec.value()});
    else found = std::move(p);
  });
  return found;
}

bool is_read_only_location(const fs::path& install, const MachineProbe& probe) {
  const fs::path parent = install.parent_path();
  if (parent.empty() || parent == install) return true;
  if (!probe.volume_stats) return false;
  const auto stats = probe.volume_stats(parent.string());
  return stats && stats->read_only;
}

UpdateError install_error_from_io(int error, const fs::path& path) {
  if (error == EROFS) return {UpdateError::Kind::read_only, path_text(path)};
  if (error == EACCES || error == EPERM) return {UpdateError::Kind::no_permission, path_text(path)};
  return io(SystemError{error}.message());
}

void remove_tree(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(path.c_str());  // a link or a file: removed itself, never followed
    return;
  }
  remove_children(fd);
  ::rmdir(path.c_str());
}

std::expected<Swapped, UpdateError> install_bundle(const fs::path& install_in, std::string_view archive,
                                                   std::string_view version, const MachineProbe& probe) {
  if (is_read_only_location(install_in, probe)) return std::unexpected(UpdateError{UpdateError::Kind::read_only, path_text(install_in)});
  fs::path install = install_in;
  if (install.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(install_error_from_io(ec.value(), install.parent_path()));
    install = cwd / install;
  }
  const fs::path parent = install.parent_path();
  auto temp = make_temp_folder(parent);
  if (!temp) return std::unexpected(temp.error());
  const auto fail = [&](UpdateError e) -> std::expected<Swapped, UpdateError> {
    remove_tree(*temp);
    return std::unexpected(std::move(e));
  };
  const fs::path fresh = *temp / "new";
  if (::mkdir(fresh.c_str(), 0755) != 0) return fail(io(SystemError{errno}.message()));
  {
    Fd dest(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dest.get() < 0) return fail(io(SystemError{errno}.message()));
    if (auto unpacked = unpack_archive(archive, dest.get()); !unpacked) return fail(unpacked.error());
  }
  // The folder keeps the install's own permission bits.
  struct stat st {};
  // Set after unpacking: an install folder with mode 0555 would otherwise keep its new files from
  // being created by an ordinary user.
  if (::stat(install.c_str(), &st) == 0) ::chmod(fresh.c_str(), st.st_mode & 07777);
  if (!holds_nightloom(fresh, version)) return fail({UpdateError::Kind::not_nightloom, std::string(version)});

  // After an exchange the previous install sits where the fresh folder was, so old names temp/new;
  // the fallback below moves it to temp/old instead.
  Swapped swapped{install, *temp, fresh, true};
  if (exchange(fresh, install)) return swapped;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return fail(install_error_from_io(errno, install));
  // No exchange on this file system: two renames, the first undone if the
  // second fails.
  swapped.exchanged = false;
  swapped.old = *temp / "old";
  if (::rename(install.c_str(), swapped.old.c_str()) != 0) return fail(install_error_from_io(errno, install));
  if (::rename(fresh.c_str(), install.c_str()) != 0) {
    // Saved because the second rename overwrites errno, and the answer should name the first
    // cause.
    const int first = errno;
    if (::rename(swapped.old.c_str(), install.c_str()) != 0) {
      // The previous install is only inside the temporary folder: keep it.
      return std::unexpected(install_error_from_io(first, install));
    }
    return fail(install_error_from_io(first, install));
  }
  return swapped;
}

void discard_previous(const Swapped& swapped) { remove_tree(swapped.temp); }

// Undoes the swap the way it was made. The temporary folder is removed only after the previous
// install is back, as until then it holds the sole copy.
std::expected<void, SystemError> roll_back(const Swapped& swapped) {
  if (swapped.exchanged) {
    if (!exchange(swapped.old, swapped.install)) return std::unexpected(SystemError{errno});
  } else {
    // The new install moves aside first, as its name must be free. Should the old one then not go
    // back, the new one is returned, so that some program remains at the install path.
    const fs::path failed = swapped.temp / "new";
    if (::rename(swapped.install.c_str(), failed.c_str()) != 0) return std::unexpected(SystemError{errno});
    if (::rename(swapped.old.c_str(), swapped.install.c_str()) != 0) {
      const int e = errno;
      (void)::rename(failed.c_str(), swapped.install.c_str());
      return std::unexpected(SystemError{e});
    }
  }
  remove_tree(swapped.temp);
  return {};
}

// Gives an update only if its version is newer, its archive is readable and the signature fits;
// otherwise the pending files are deleted, so the next start does not meet them again. Without a
// pending file nothing is touched.
std::optional<StagedUpdate> read_pending_update(const fs::path& dir, std::string_view key,
                                                std::string_view running_version) {
  auto text = read_whole_file(dir / std::string(kPendingFile));
  if (!text) return std::nullopt;
  const auto discard = [&]() -> std::optional<StagedUpdate> {
    remove_pending_files(dir);
    return std::nullopt;
  };
  auto pending = parse_pending(*text);
  if (!pending || !parse_version(pending->version) || !is_newer(pending->version, running_version)) return discard();
  auto bytes = read_whole_file(dir / std::string(kArchiveFile));
  if (!bytes) return discard();
  if (verify_update_signature(*bytes, pending->signature, key, pending->version) != Verdict::good) return discard();
  return StagedUpdate{std::move(*pending), std::move(*bytes)};
}

StartupContext StartupContext::for_process(std::vector<std::string> arguments) {
  StartupContext c;
  c.update_dir = update::update_dir();
  c.key = std::string(builtin_update_key());
  c.running_version = NIGHTLOOM_VERSION;
  c.program = running_program();
  c.arguments = std::move(arguments);
  c.probe = MachineProbe::system();
  return c;
}

SystemError relaunch(const fs::path& install, const std::vector<std::string>& arguments,
                     const std::optional<fs::path>& replaced) {
  const fs::path program = install / "bin" / "nightloom";
  std::vector<char*> argv;
  std::string first = program.string();
  argv.push_back(first.data());
  // The first argument is replaced by the installed path; an empty or one-element list leaves
  // nothing to copy. The strings must stay alive and unchanged until execv, since argv holds
  // pointers into them.
  std::vector<std::string> rest(arguments.size() > 1 ? arguments.begin() + 1 : arguments.end(), arguments.end());
  for (auto& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (replaced) ::setenv(kReplacedVariable, replaced->c_str(), 1);
  // Buffered output would be lost when execv replaces the memory.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  const int e = errno;
  if (replaced) ::unsetenv(kReplacedVariable);
  return SystemError{e};
}

std::string not_started_message(std::string_view version, const SystemError& why) {
  return fmt::format("Nightloom {} could not be started, so this version was kept: {}", version, why.message());
}

void install_pending_update(const StartupContext& c) {
  if (!c.update_dir) return;
  const fs::path& dir = *c.update_dir;
  struct stat st {};
  if (::stat((dir / std::string(kPendingFile)).c_str(), &st) != 0) return;
  auto staged = read_pending_update(dir, c.key, c.running_version);
  if (!staged) return;
  // Removed before the attempt, while the contents are held in memory: a package that fails is
  // then not tried again at every start, and the new program does not find it pending.
  remove_pending_files(dir);
  const auto record = [&](std::string code, std::string message) {
    write_launch_failure(dir, LaunchFailure{staged->pending.version, std::move(code), std::move(message)});
  };
  if (!c.program) return record("other", c.program.error().message());
  const auto install = install_folder_of(*c.program);
  if (!install) {
    const UpdateError e{UpdateError::Kind::system_install, c.program->string()};
    return record(e.code(), e.message());
  }
  auto swapped = install_bundle(*install, staged->bytes, staged->pending.version, c.probe);
  if (!swapped) return record(swapped.error().code(), swapped.error().message());
  staged->bytes = std::string();  // not needed by the new program
  const SystemError why = relaunch(swapped->install, c.arguments, swapped->temp);
  // Still here: the new program could not start. The previous install goes
  // back, and the start-up goes on with it.
  std::string message = not_started_message(staged->pending.version, why);
  if (auto back = roll_back(*swapped); !back) {
    message += fmt::format(" (the previous version could not be put back: {}; it is kept in {})",
                           back.error().message(), swapped->old.string());
  }
  record("other", std::move(message));
}

// The order matters: finish_replacement must read the variable before an update can set it again,
// and its call to running_program fixes the path before any swap.
void startup(const std::vector<std::string>& arguments, std::string_view key) {
  finish_replacement(running_program());
  set_process_arguments(arguments);
  StartupContext context = StartupContext::for_process(arguments);
  context.key = std::string(key);
  install_pending_update(context);
}

void finish_replacement(const std::expected<fs::path, SystemError>& program) {
  const char* value = std::getenv(kReplacedVariable);
  if (value == nullptr) return;
  const fs::path replaced = value;
  ::unsetenv(kReplacedVariable);
  if (!program) return;
  const auto install = install_folder_of(*program);
  if (!install || !is_temp_name(replaced.filename().string())) return;
  std::error_code ec;
  // Both parents are resolved before comparing, so a path through a link still counts as the same
  // place; a folder elsewhere is left alone whatever the variable says.
  const fs::path here = fs::canonical(install->parent_path(), ec);
  if (ec) return;
  const fs::path there = fs::canonical(replaced.parent_path(), ec);
  if (ec || here != there) return;
  remove_tree(here / replaced.filename());
}

}  // namespace nightloom::update
