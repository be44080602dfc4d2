// The job watcher: one thread per job that polls the job's status every
// 100 ms, tells the page through the event sink whenever the status moved,
// and keeps a breadcrumb file while the job runs so that the next start can
// tell what a job that the process did not survive was doing.
//
// A pass: look the job up (gone: stop); copy its status under the status
// mutex; emit "nightloom://job-progress" with the copy when progress (exact
// 32-bit comparison), stage, status or filesProcessed differ from the last
// emitted copy (or nothing was emitted yet); stop on a final status; note a
// new step text in the step history (at most 5 entries); rewrite the
// breadcrumb when 2 whole seconds have passed since the start and since the
// last write. After the loop the breadcrumb is deleted. Emitting, formatting
// and file work happen with no lock held; every file or emit error is
// ignored.
//
// Clock, sleep, memory facts, folder and sink are injected so that tests
// drive passes with a fake clock and no sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crash/crash_report.hpp"
#include "lib/app_state.hpp"
#include "lib/jobs.hpp"
#include "lib/machine.hpp"
#include "util/json.hpp"

namespace nightloom {

/// Name of the progress event.
inline constexpr std::string_view kJobProgressEvent = "nightloom://job-progress";

/// Where the back end's events go (the shell implements it). Implementations
/// may be called from any thread. A job's progress is emitted with the job's
/// caller as the emitting thread's caller (lib/caller.hpp).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

/// `format_duration` of whole seconds: "59 s", "1 min 0 s", "2 h 2 min".
[[nodiscard]] std::string format_duration(std::uint64_t seconds);

/// A byte count as the breadcrumb writes it: "{:.1} GB" of bytes / 2^30 when
/// that is at least 1, else "{} MB" of bytes / 2^20 rounded half away from 0.
[[nodiscard]] std::string format_memory_size(std::uint64_t bytes);

/// The breadcrumb text of one status copy (cut to at most 2000 bytes on a
/// character boundary). `history` holds the step entries, oldest first.
[[nodiscard]] std::string breadcrumb_text(const JobStatus& status, std::uint64_t elapsed_s,
                                          const MemoryStatus& memory,
                                          const std::deque<std::string>& history);

/// What the watcher depends on besides the job table. `now` and `sleep` are
/// required; without `memory` the breadcrumb leaves the memory figures out.
struct WatcherEnvironment {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<MemoryStatus()> memory;
  /// The breadcrumb folder; none: nothing is written or deleted.
  std::optional<std::filesystem::path> folder;

  /// The real clock and sleep, the system's memory facts and the parent of
  /// `last_crash_path` as the folder.
  [[nodiscard]] static WatcherEnvironment system();
};

/// The watcher's loop, one pass at a time.
class JobWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollPeriod{100};
  static constexpr std::uint64_t kBreadcrumbEvery_s = 2;
  static constexpr std::size_t kHistoryLength = 5;
  static constexpr std::size_t kMaxBreadcrumbBytes = 2000;

  JobWatcher(std::shared_ptr<const AppState> state, std::string job_id,
             std::shared_ptr<EventSink> sink, WatcherEnvironment env);

  /// One pass without the sleep. Answers false when the loop must end.
  bool poll();
  /// Deletes the breadcrumb (errors ignored). Called once after the loop.
  void finish();
  /// Polls until the job is gone or final, sleeping between passes, then finishes.
  void run();

  /// The breadcrumb file, when there is a folder.
  [[nodiscard]] std::optional<std::filesystem::path> breadcrumb_path() const;
  [[nodiscard]] const std::deque<std::string>& history() const { return history_; }

 private:
  void write_breadcrumb(const JobStatus& status, std::uint64_t elapsed_s);

  std::shared_ptr<const AppState> state_;
  std::string job_id_;
  std::shared_ptr<EventSink> sink_;
  WatcherEnvironment env_;
  WatcherEnvironment::Clock::time_point start_;
  WatcherEnvironment::Clock::time_point last_write_;
  std::optional<JobStatus> last_emitted_;
  std::string previous_step_;
  std::deque<std::string> history_;
  /// Keeps the crash report off this job's breadcrumb while the job runs.
  std::optional<crash::LiveBreadcrumb> live_;
};

/// Starts the watcher of `job_id` on a detached thread of its own (nobody
/// waits for it); the thread holds `sink` and `state` until it ends.
void watch_job(std::shared_ptr<EventSink> sink, std::shared_ptr<const AppState> state,
               std::string job_id);

}  // namespace nightloom
