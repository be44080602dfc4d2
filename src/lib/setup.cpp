#include "lib/setup.hpp"

#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "crash/crash.hpp"
#include "crash/panic.hpp"
#include "lib/folders.hpp"
#include "lib/memory_budget.hpp"
#include "osvideo/crop_cache.hpp"
#include "util/atomic_file.hpp"
#include "util/numeric.hpp"

namespace nightloom {

namespace {

namespace fs = std::filesystem;

using DirId = std::pair<dev_t, ino_t>;

std::uint64_t folder_size_below(const fs::path& folder, std::set<DirId>& open) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A link that leads back into a folder being measured would never end.
      const DirId id{st.st_dev, st.st_ino};
      if (!open.insert(id).second) continue;
      total = num::sat_add(total, folder_size_below(path, open));
      open.erase(id);
      continue;
    }
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && own.st_size > 0) {
      total = num::sat_add(total, static_cast<std::uint64_t>(own.st_size));
    }
  }
  return total;
}

bool is_cache_name(std::string_view name) {
  return name.starts_with("session_") || name.starts_with("stack_") || name.starts_with("compose_");
}

std::chrono::system_clock::time_point modification_time(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::uint64_t folder_size(const fs::path& folder) {
  std::set<DirId> open;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) open.insert({st.st_dev, st.st_ino});
  return folder_size_below(folder, open);
}

CacheCleanup clean_stale_caches_in(const fs::path& cache_folder,
                                   std::chrono::system_clock::time_point now, std::FILE* out) {
  CacheCleanup done;
  std::error_code ec;
  fs::directory_iterator it(cache_folder, ec);
  if (ec) return done;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) continue;
    const std::string name = path.filename().native();
    if (!crash::is_valid_utf8(name) || !is_cache_name(name)) continue;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) continue;
    const auto modified = modification_time(own);
    if (modified > now || now - modified < kStaleCacheAge) continue;
    const std::uint64_t size = folder_size(path);
    std::error_code rm;
    // remove_all deletes a link itself and never descends through it.
    fs::remove_all(path, rm);
    if (rm) continue;
    done.folders += 1;
    done.bytes = num::sat_add(done.bytes, size);
  }
  if (done.folders > 0 && out != nullptr) {
    const double gib = static_cast<double>(done.bytes) / 1073741824.0;
    fmt::print(out, "Reclaimed {:.1f} GB from {} processing cache(s) left by a previous run.\n", gib,
               done.folders);
    std::fflush(out);
  }
  return done;
}

CacheCleanup clean_stale_caches() {
  auto folder = private_temp_dir_path(process_environment());
  if (!folder) return {};
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0) return {};
  // Exists: accept it only when it is a real, private folder of ours.
  if (!ensure_private_dir(*folder)) return {};
  return clean_stale_caches_in(*folder, std::chrono::system_clock::now(), stderr);
}

void setup(AppHandle& app) {
  crash::install_report_task_panic();
  if (!app.app_state) app.app_state = std::make_shared<AppState>();
  // The memory ledger takes what the process holds now, before any picture
  // is opened, as the program's own.
  (void)process_memory_ledger();
  clean_stale_caches();
  // Crash notes, breadcrumbs and the install key are written through part
  // files; a process that ended mid-write leaves its part behind.
  if (auto data = app_data_dir()) (void)remove_leftover_part_files(*data);
  // The crop cache of compressed videos is kept across runs; only stale
  // part files and cache files unused for two weeks go.
  if (const auto base = cache_dir()) {
    osvideo::clean_crop_cache(*base / "videos", std::chrono::system_clock::now());
  }
}

}  // namespace nightloom
