/*
 * Follows one job from a thread of its own, passing its progress to the event sink and keeping a
 * breadcrumb file on disk. Each poll works on a private copy of the status, which feeds the event,
 * the step history and the breadcrumb text in turn. Polling ends when the job has left the table
 * or its status is final, and finish then removes the file. The state between passes belongs to
 * the watcher alone, so it needs no lock.
 */
#include "lib/job_watcher.hpp"

#include "crash/crash_notes.hpp"

#include "util/atomic_file.hpp"

#include <cmath>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "lib/caller.hpp"
#include "imagebuf/frame_meta.hpp"
#include "util/numeric.hpp"

namespace nightloom {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

// Whole seconds from `from` to `to`; none when the clock reads earlier.
std::optional<std::uint64_t> whole_seconds(WatcherEnvironment::Clock::time_point from,
                                           WatcherEnvironment::Clock::time_point to) {
  // Subtracting would give a negative count, which the unsigned cast would turn into a huge one.
  // The count is cut, not rounded: 1999 ms is 1 s.
  if (to < from) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// The message and the label are not compared, so a change in them alone sends no event; they
// travel with the next one.
bool status_moved(const JobStatus& now, const JobStatus& before) {
  // Exact comparison of the 32-bit progress values, as stored.
  return now.progress != before.progress || now.stage != before.stage ||
         now.status != before.status || now.files_processed != before.files_processed;
}

bool is_final(JobState s) {
  return s == JobState::completed || s == JobState::failed || s == JobState::cancelled;
}

std::string step_text(const JobStatus& s) {
  if (s.message) return fmt::format("{}: {}", s.stage_label, *s.message);
  return s.stage_label;
}

}  // namespace

std::string format_duration(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  // Seconds are dropped from one hour on: 3725 s gives 3725 / 3600 = 1 and 125 / 60 = 2, so "1 h 2
  // min".
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string format_memory_size(std::uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / kGiB;
  // The unit is chosen before rounding, so one byte less than 1 GiB reads "1024 MB", not "1.0 GB".
  if (gib >= 1.0) return fmt::format("{:.1f} GB", gib);
  const double mib = static_cast<double>(bytes) / kMiB;
  return fmt::format("{} MB", num::round_sat<std::uint64_t>(mib));
}

std::string breadcrumb_text(const JobStatus& status, std::uint64_t elapsed_s,
                            const MemoryStatus& memory, const std::deque<std::string>& history) {
  // Labels and steps may contain file paths, so both are redacted before they enter the text.
  std::string text = fmt::format("Nightloom {} was at: {}", NIGHTLOOM_VERSION,
                                 crash::redact_paths(status.stage_label));
  // A total of 0 means there is no frame count to show.
  if (status.total_files != 0) {
    text += fmt::format(", frame {} of {}", status.files_processed, status.total_files);
  }
  text += fmt::format(", {} into the job.", format_duration(elapsed_s));
  // Each branch inside ends the memory sentence with its own full stop; without a resident figure
  // the whole sentence is left out.
  if (memory.resident_bytes) {
    text += fmt::format(" Memory in use {}", format_memory_size(*memory.resident_bytes));
    if (memory.peak_resident_bytes) {
      text += fmt::format(" (peak {})", format_memory_size(*memory.peak_resident_bytes));
    }
    if (memory.available_bytes && memory.total_bytes) {
      text += fmt::format(", {} free of {}.", format_memory_size(*memory.available_bytes),
                          format_memory_size(*memory.total_bytes));
    } else if (memory.total_bytes) {
      text += fmt::format(", of {}.", format_memory_size(*memory.total_bytes));
    } else {
      text += ".";
    }
  }
  if (!history.empty()) {
    text += " Last steps: ";
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (i != 0) text += "; ";
      text += crash::redact_paths(history[i]);
    }
    text += ".";
  }
  // Step texts may name files whose names are not UTF-8; a breadcrumb that
  // is not UTF-8 could never be reported (nor deleted) at the next start.
  return crash::truncate_at_char_boundary(lossy_utf8(text), JobWatcher::kMaxBreadcrumbBytes);
}

WatcherEnvironment WatcherEnvironment::system() {
  WatcherEnvironment env;
  env.now = [] { return Clock::now(); };
  env.sleep = [](std::chrono::milliseconds d) {
    // sleep_for resumes after interruptions for the time that remains.
    std::this_thread::sleep_for(d);
  };
  env.memory = [] { return read_memory_status(); };
  // Without a crash note path that has a parent, the folder stays unset and breadcrumbs are off.
  if (auto note = last_crash_path(); note && note->has_parent_path()) {
    env.folder = note->parent_path();
  }
  return env;
}

// The initialisers rely on the members' declaration order: env_ must be in place before start_
// reads its clock, and last_write_ copies start_.
JobWatcher::JobWatcher(std::shared_ptr<const AppState> state, std::string job_id,
                       std::shared_ptr<EventSink> sink, WatcherEnvironment env)
    : state_(std::move(state)),
      job_id_(std::move(job_id)),
      sink_(std::move(sink)),
      env_(std::move(env)),
      start_(env_.now()),
      last_write_(start_) {
  if (auto path = breadcrumb_path()) live_.emplace(std::move(*path));
}

std::optional<std::filesystem::path> JobWatcher::breadcrumb_path() const {
  if (!env_.folder) return std::nullopt;
  return breadcrumb_file_name(*env_.folder, job_id_);
}

bool JobWatcher::poll() {
  JobStatus snapshot;
  std::string caller;
  {
    // The job reference lives for this pass only.
    auto job = state_->jobs.find_entry(job_id_);
    if (!job) return false;
    snapshot = snapshot_job_status(*job);
    caller = job->caller;
  }

  if (!last_emitted_ || status_moved(snapshot, *last_emitted_)) {
    try {
      // Emitted as the job's caller, so that its progress goes to whoever
      // started it, even once the job has left the table.
      const CallerScope as_owner(std::move(caller));
      sink_->emit(kJobProgressEvent, serialize_job_status(snapshot));
    } catch (...) {
      // A page that cannot be reached does not stop the watcher.
    }
    // Recorded even when the emit threw, so an unreachable page is not sent the same status again
    // on every pass.
    last_emitted_ = snapshot;
  }
  // Comes after the emit, so that a final status seen here is still sent before the loop ends.
  if (is_final(snapshot.status)) return false;

  const auto now = env_.now();
  const auto since_start = whole_seconds(start_, now);
  std::string step = step_text(snapshot);
  // Only the latest step is compared, so going from A to B and back to A makes three entries. A
  // sixth entry pushes out the oldest.
  if (step != previous_step_) {
    history_.push_back(fmt::format("+{} {}", format_duration(since_start.value_or(0)), step));
    if (history_.size() > kHistoryLength) history_.pop_front();
    previous_step_ = std::move(step);
  }

  const auto since_write = whole_seconds(last_write_, now);
  // Both times start out equal, so the first write comes at 2 s at the earliest. After a write at
  // 2.0 s, a pass at 3.9 s counts 1 whole second and waits. A clock that reads earlier gives none
  // and skips the write.
  if (env_.folder && since_start && since_write && *since_start >= kBreadcrumbEvery_s &&
      *since_write >= kBreadcrumbEvery_s) {
    write_breadcrumb(snapshot, *since_start);
    // Moves on whether or not the write succeeded, so a failing disk is tried again only after the
    // full interval.
    last_write_ = now;
  }
  return true;
}

// Needs env_.folder to be set, as it is dereferenced unchecked; poll tests it before calling.
void JobWatcher::write_breadcrumb(const JobStatus& status, std::uint64_t elapsed_s) {
  const MemoryStatus memory = env_.memory ? env_.memory() : MemoryStatus{};
  const std::string text = breadcrumb_text(status, elapsed_s, memory, history_);
  std::error_code ec;
  std::filesystem::create_directories(*env_.folder, ec);
  // Other processes on this folder see the job alive before its breadcrumb.
  if (live_) live_->hold_on_disk();
  // A crash while writing must not leave half a breadcrumb for the next start.
  (void)write_file_replacing(*breadcrumb_path(), text);
}

void JobWatcher::finish() {
  if (auto path = breadcrumb_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  // Released only after the file is removed; the other way round, the breadcrumb could be taken
  // for that of a job that did not survive.
  live_.reset();
}

void JobWatcher::run() {
  while (poll()) env_.sleep(kPollPeriod);
  finish();
}

void watch_job(std::shared_ptr<EventSink> sink, std::shared_ptr<const AppState> state,
               std::string job_id) {
  // The watcher is built inside the thread, so elapsed times count from when the thread starts
  // running. If no thread can be created, std::thread throws to the caller.
  std::thread([sink = std::move(sink), state = std::move(state),
               id = std::move(job_id)]() mutable {
    // An alternate signal stack belongs to a single thread, so this thread has to install its own.
    crash::install_alternate_signal_stack();
    JobWatcher watcher(std::move(state), std::move(id), std::move(sink),
                       WatcherEnvironment::system());
    watcher.run();
  }).detach();
}

}  // namespace nightloom
