/*
 * Works out the data, cache and temporary folders from environment variables, and prepares the
 * temporary one on disk. Each lookup takes an EnvLookup, so the same rules run on the process
 * environment or on a substitute. The data and cache lookups try the application's own variable,
 * then an XDG base, then HOME, and only compute a path. The temporary folder starts from the cache
 * lookup, and its path then passes through ensure_private_dir, which answers with the path or a
 * sentence of refusal.
 */
#include "lib/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nightloom {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppFolder = "nightloom";

// A variable that is set but empty counts as unset, so the lookup falls through to the next
// choice.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A base-directory variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto v = non_empty(env, name);
  // The value has at least one character here, so reading index 0 is valid.
  if (!v || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

// With HOME=/home/u and sub ".cache" this gives /home/u/.cache/nightloom; a relative HOME gives
// none.
std::optional<fs::path> home_relative(const EnvLookup& env, std::string_view sub) {
  auto home = absolute_var(env, "HOME");
  if (!home) return std::nullopt;
  return *home / sub / kAppFolder;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<fs::path> app_data_dir() { return app_data_dir(process_environment()); }

std::optional<fs::path> app_data_dir(const EnvLookup& env) {
  // The override is taken as it stands: it may be relative, and no application folder is appended.
  if (auto v = non_empty(env, "NIGHTLOOM_DATA_DIR")) return fs::path(*v);
  if (auto v = absolute_var(env, "XDG_DATA_HOME")) return *v / kAppFolder;
  return home_relative(env, ".local/share");
}

std::optional<fs::path> cache_dir() { return cache_dir(process_environment()); }

std::optional<fs::path> cache_dir(const EnvLookup& env) {
  if (auto v = non_empty(env, "NIGHTLOOM_CACHE_DIR")) return fs::path(*v);
  if (auto v = absolute_var(env, "XDG_CACHE_HOME")) return *v / kAppFolder;
  return home_relative(env, ".cache");
}

std::expected<fs::path, std::string> ensure_private_dir(const fs::path& dir) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("The temporary folder {} cannot be used: {}.", dir.string(), why));
  };
  if (dir.empty()) return refuse("no folder was given");

  // Creating with 0700 at once leaves no moment in which others could enter. A folder that already
  // exists is no failure here; the checks below decide on it.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == ENOENT && dir.has_parent_path()) {
      std::error_code ec;
      // The parents get default permissions, only the last folder is private. An error here is
      // ignored because the second mkdir fails too and supplies the reason.
      fs::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
    } else if (errno != EEXIST) {
      return refuse(std::strerror(errno));
    }
  }
  struct stat lst {};
  // This look only picks the clearer wording, since opening a link with O_DIRECTORY can report
  // ENOTDIR; the open below is what enforces the rule.
  if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return refuse("it is a link");
  // Check what is there through a descriptor that refuses links, so that the
  // folder cannot be swapped between the checks and the mode change.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("it is a link");
    if (errno == ENOTDIR) return refuse("it is not a folder");
    return refuse(std::strerror(errno));
  }
  struct stat st {};
  std::optional<std::string_view> problem;
  // The reason is stored instead of returned, so that every outcome reaches the close. Mode 0755
  // masked with 0077 leaves 0055, so the folder is narrowed to 0700; mode 0700 leaves 0 and is not
  // touched.
  if (::fstat(fd, &st) != 0) {
    problem = "its details cannot be read";
  } else if (st.st_uid != ::geteuid()) {
    problem = "it belongs to another user";
  } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
    // Ours but open to others: it is closed rather than refused.
    problem = "it is open to other users";
  }
  ::close(fd);
  if (problem) return refuse(*problem);
  return dir;
}

std::expected<fs::path, std::string> private_temp_dir() {
  return private_temp_dir(process_environment());
}

std::optional<fs::path> private_temp_dir_path(const EnvLookup& env) {
  if (auto v = non_empty(env, "NIGHTLOOM_TMP_DIR")) return fs::path(*v);
  // Not $XDG_RUNTIME_DIR: on desktops that is a small RAM-backed file system,
  // and processing caches reach gigabytes.
  if (auto c = cache_dir(env)) return *c / "tmp";
  return std::nullopt;
}

std::expected<fs::path, std::string> private_temp_dir(const EnvLookup& env) {
  if (auto dir = private_temp_dir_path(env)) return ensure_private_dir(*dir);
  return std::unexpected(std::string(
      "There is no folder for temporary files: set HOME, XDG_CACHE_HOME or NIGHTLOOM_TMP_DIR."));
}

}  // namespace nightloom
