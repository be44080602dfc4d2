#include "crash/crash_report.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "crash/crash.hpp"
#include "util/text.hpp"

namespace nightloom::crash {

namespace {

using text::trim;

namespace fs = std::filesystem;

// The whole file as UTF-8 text, or none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::optional<std::string> bytes = text::read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// The file names of the breadcrumbs of jobs running now (job ids are unique
// in a process, so the name alone tells). The lock is held only to look a
// name up or change the set, never across file work.
struct LiveSet {
  std::mutex mutex;
  std::multiset<fs::path> paths;
};

LiveSet& live_set() {
  // Never destroyed: a watcher on a detached thread may end during exit.
  static LiveSet* const set = new LiveSet;
  return *set;
}

bool is_live(const fs::path& path) {
  LiveSet& set = live_set();
  std::lock_guard lock(set.mutex);
  return set.paths.contains(path.filename());
}

}  // namespace

LiveBreadcrumb::LiveBreadcrumb(fs::path path) : path_(std::move(path)), name_(path_.filename()) {
  LiveSet& set = live_set();
  std::lock_guard lock(set.mutex);
  set.paths.insert(name_);
}

void LiveBreadcrumb::hold_on_disk() {
  if (mark_.held()) return;
  mark_ = LiveMark(path_);
}

LiveBreadcrumb::~LiveBreadcrumb() {
  mark_ = LiveMark();
  LiveSet& set = live_set();
  std::lock_guard lock(set.mutex);
  if (auto it = set.paths.find(name_); it != set.paths.end()) set.paths.erase(it);
}

std::size_t live_breadcrumb_count() {
  LiveSet& set = live_set();
  std::lock_guard lock(set.mutex);
  return set.paths.size();
}

bool is_breadcrumb_name(std::string_view name) {
  return name.size() >= 8 && name.starts_with("running-") && name.ends_with(".txt") &&
         is_valid_utf8(name);
}

std::optional<std::string> take_crash_report() { return take_crash_report(process_environment()); }

std::optional<std::string> take_crash_report(const EnvLookup& env) {
  const auto note_path = last_crash_path(env);
  if (!note_path) return std::nullopt;
  std::error_code ec;

  std::optional<std::string> crash_text;
  if (auto text = read_text(*note_path)) {
    const std::string_view trimmed = trim(*text);
    if (!trimmed.empty()) crash_text = std::string(trimmed);
  }
  fs::remove(*note_path, ec);

  std::vector<std::pair<fs::path, std::string>> crumbs;
  const fs::path folder = note_path->parent_path();
  std::vector<fs::path> marks;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    if (name.ends_with(kLiveSuffix) && is_breadcrumb_name(std::string_view(name).substr(0, name.size() - kLiveSuffix.size()))) {
      marks.push_back(path);
      continue;
    }
    if (!is_breadcrumb_name(name)) continue;
    // A job still running, in this process or another one.
    if (is_live(path) || mark_held(path)) continue;
    auto text = read_text(path);
    if (!text) continue;  // stays on disk
    crumbs.emplace_back(path, std::string(trim(*text)));
  }
  std::sort(crumbs.begin(), crumbs.end());
  bool any_text = false;
  for (const auto& [path, text] : crumbs) {
    std::error_code rm;
    fs::remove(path, rm);
    any_text = any_text || !text.empty();
  }
  // The marks of jobs whose process died go, with or without their
  // breadcrumbs (a job that ended before its first breadcrumb).
  for (const fs::path& mark : marks) {
    if (!is_live(mark.parent_path() / mark.stem())) remove_dead_mark(mark);
  }

  if (!crash_text) {
    if (!any_text) return std::nullopt;
    crash_text = std::string(kClosedWithoutError);
  }
  std::string report = std::move(*crash_text);
  for (const auto& [path, text] : crumbs) {
    if (text.empty()) continue;
    report += '\n';
    report += text;
  }
  return truncate_at_char_boundary(report, kMaxCrashReportBytes);
}

}  // namespace nightloom::crash
