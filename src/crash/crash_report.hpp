// Gathering the traces of an earlier run: the crash note `last-crash.txt` and
// the breadcrumbs of jobs the process did not survive ("running-*.txt"),
// both in the application-data folder.
//
// `take_crash_report` reads them into one text and deletes them, so every
// trace is reported once. Every file failure is ignored: what cannot be read
// is passed over, what cannot be deleted is reported again next time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crash/live_mark.hpp"
#include "lib/folders.hpp"

namespace nightloom::crash {

/// The most bytes of a gathered report.
inline constexpr std::size_t kMaxCrashReportBytes = 4000;

/// The crash text used when only breadcrumbs were found.
inline constexpr std::string_view kClosedWithoutError =
    "The app closed while it was working, with no error recorded.";

/// Whether a file name (bytes) names a breadcrumb: valid UTF-8, at least 8
/// bytes, beginning "running-" and ending ".txt" (case-sensitive).
[[nodiscard]] bool is_breadcrumb_name(std::string_view name);

/// Marks a breadcrumb file as belonging to a job this process is running, for
/// as long as the object lives: the report passes such files over, so that a
/// page reloaded during a job (or a second tab) files no report of a crash
/// that did not happen, and the job's watcher keeps its file.
///
/// Other processes on the same data folder (a second window, a second
/// server, `--invoke`) learn it from `hold_on_disk`: the breadcrumb's live
/// mark (crash/live_mark.hpp), "<breadcrumb>.live", held until the job ends.
/// The mark goes with the process, so a breadcrumb passed over is reported
/// at a later start once its process has died. The breadcrumb's own name and
/// text are untouched.
class LiveBreadcrumb {
 public:
  explicit LiveBreadcrumb(std::filesystem::path path);
  ~LiveBreadcrumb();
  LiveBreadcrumb(const LiveBreadcrumb&) = delete;
  LiveBreadcrumb& operator=(const LiveBreadcrumb&) = delete;

  /// Creates and locks the mark beside the breadcrumb (its folder must
  /// exist); called before the breadcrumb is first written. Repeated calls
  /// do nothing; a folder where the mark cannot be made leaves only the
  /// in-process mark.
  void hold_on_disk();

 private:
  std::filesystem::path path_;  ///< the breadcrumb's path
  std::filesystem::path name_;  ///< its file name
  LiveMark mark_;               ///< the mark on disk, when held
};

/// How many breadcrumbs this process marks as live now: the watchers of its
/// jobs that have not finished yet.
[[nodiscard]] std::size_t live_breadcrumb_count();

/// The crash note (trimmed), then, after a line break each, the texts of
/// the breadcrumbs sorted by path and then text; cut to 4000 bytes on a
/// character boundary. Breadcrumbs of jobs running in this process or in
/// another one (held by a `LiveBreadcrumb`) are neither reported nor
/// deleted; the marks of dead jobs go with their breadcrumbs. None when there
/// is no application-data folder or nothing to report.
[[nodiscard]] std::optional<std::string> take_crash_report();
[[nodiscard]] std::optional<std::string> take_crash_report(const EnvLookup& env);

}  // namespace nightloom::crash
