#include "crash/crash_report.hpp"

#include <algorithm>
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

LiveBreadcrumb::LiveBreadcrumb(fs::path path) : path_(path.filename()) {
  LiveSet& set = live_set();
  std::lock_guard lock(set.mutex);
  set.paths.insert(path_);
}

LiveBreadcrumb::~LiveBreadcrumb() {
  LiveSet& set = live_set();
  std::lock_guard lock(set.mutex);
  if (auto it = set.paths.find(path_); it != set.paths.end()) set.paths.erase(it);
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
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_breadcrumb_name(path.filename().native())) continue;
    if (is_live(path)) continue;  // a job of this process, still running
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
