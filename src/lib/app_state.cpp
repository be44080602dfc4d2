#include "lib/app_state.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "lib/caller.hpp"
#include "lib/jobs.hpp"
#include "lib/memory_budget.hpp"
#include "util/return_freed_blocks.hpp"

namespace nightloom {

std::shared_ptr<Job> find_job(const AppState& state, std::string_view job_id) {
  return state.jobs.find_entry(job_id);
}

std::shared_ptr<SessionEntry> find_session(const AppState& state, std::string_view session_id) {
  return state.sessions.find_entry(session_id);
}

void remove_entry(AppState& state, std::string_view job_id) {
  auto removed = state.jobs.take(job_id);
}

GoneCallers::Record* GoneCallers::find(std::string_view caller) {
  auto it = std::ranges::find(records_, caller, &Record::caller);
  return it == records_.end() ? nullptr : &*it;
}

const GoneCallers::Record* GoneCallers::find(std::string_view caller) const {
  auto it = std::ranges::find(records_, caller, &Record::caller);
  return it == records_.end() ? nullptr : &*it;
}

void GoneCallers::add(std::string caller) {
  if (caller.empty()) return;
  std::lock_guard lock(mutex_);
  Record record{std::move(caller), kAway, {}};
  auto it = std::ranges::find(records_, record.caller, &Record::caller);
  if (it != records_.end()) {
    // Gone again: what it was told of is behind it; it is the newest now.
    if (it->back_since == kAway) record.ended = std::move(it->ended);
    records_.erase(it);
  }
  if (records_.size() >= kRemembered) records_.pop_front();
  records_.push_back(std::move(record));
}

std::optional<GoneCallers::Ended> GoneCallers::came_back(std::string_view caller) {
  if (caller.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  Record* record = find(caller);
  if (record == nullptr || record->back_since != kAway) return std::nullopt;
  // Numbered under the lock: work that checks after this and arrived
  // before it still ends.
  record->back_since = next_arrival();
  return std::exchange(record->ended, {});
}

bool GoneCallers::ends(std::string_view caller, std::uint64_t arrival) const {
  if (caller.empty()) return false;
  std::lock_guard lock(mutex_);
  const Record* record = find(caller);
  return record != nullptr && arrival < record->back_since;
}

namespace {

void note(std::vector<std::string>& ids, std::string id) {
  if (ids.size() >= GoneCallers::kMaxReported || std::ranges::find(ids, id) != ids.end()) return;
  ids.push_back(std::move(id));
}

}  // namespace

void GoneCallers::note_ended_job(std::string_view caller, std::string id) {
  std::lock_guard lock(mutex_);
  Record* record = find(caller);
  if (record != nullptr && record->back_since == kAway) note(record->ended.jobs, std::move(id));
}

void GoneCallers::note_ended_session(std::string_view caller, std::string id) {
  std::lock_guard lock(mutex_);
  Record* record = find(caller);
  if (record != nullptr && record->back_since == kAway) note(record->ended.sessions, std::move(id));
}

}  // namespace nightloom

namespace nightloom {

SessionReaper::SessionReaper(Starter start) : start_(std::move(start)) {
  if (!start_) {
    start_ = [](std::function<void()> loop) {
      try {
        std::thread(std::move(loop)).detach();
        return true;
      } catch (const std::system_error&) {
        return false;  // no thread to be had now (a limit on threads, no memory)
      }
    };
  }
}

void SessionReaper::post(std::shared_ptr<SessionEntry> entry) {
  {
    std::lock_guard lock(mutex_);
    // The thread is made before anything is queued for it: a session is
    // never left waiting for a thread that does not exist.
    if (!started_) started_ = start_([this] { run(); });
    if (started_) {
      queue_.push_back(std::move(entry));
      ready_.notify_one();
      return;
    }
  }
  // No thread: the caller lets go of the session itself.
  drop(std::move(entry));
}

void SessionReaper::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SessionReaper::drop(std::shared_ptr<SessionEntry> entry) {
  const bool last = entry.use_count() == 1;
  entry.reset();
  // The session's pictures are freed now (unless a job still holds them);
  // what the allocator kept of them goes back to the system, so a closed
  // session of a large master does not leave gigabytes resident.
  if (last) util::give_back_freed_memory();
}

void SessionReaper::run() {
  while (true) {
    std::shared_ptr<SessionEntry> entry;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      entry = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    drop(std::move(entry));
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

namespace {

SessionReaper& session_reaper() {
  // Never destroyed: jobs on detached threads may let sessions go during
  // exit; the process's end stops its thread.
  static SessionReaper* const reaper = new SessionReaper;
  return *reaper;
}

// A picture refused for what the process holds first waits for the
// sessions being freed: a page that closes a session and opens the next
// picture at once must not be told that other work is in progress.
const bool release_waiter_installed = [] {
  (void)set_memory_release_waiter([] { session_reaper().drain(); });
  return true;
}();

}  // namespace

void release_in_background(std::shared_ptr<SessionEntry> entry) { session_reaper().post(std::move(entry)); }

bool close_session(AppState& state, std::string_view session_id, const SessionRelease& release) {
  // The table's reference leaves the table under its mutex and is handed on
  // after it is released.
  std::shared_ptr<SessionEntry> taken = state.sessions.take(session_id);
  if (taken == nullptr) return false;
  process_memory_ledger().session_closed(session_id);
  release(std::move(taken));
  return true;
}

}  // namespace nightloom
