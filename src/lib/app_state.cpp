#include "lib/app_state.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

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

void GoneCallers::add(std::string caller) {
  if (caller.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::ranges::find(gone_, caller) != gone_.end()) return;
  if (gone_.size() >= kRemembered) gone_.pop_front();
  gone_.push_back(std::move(caller));
}

bool GoneCallers::contains(std::string_view caller) const {
  if (caller.empty()) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::find(gone_, caller) != gone_.end();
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
  release(std::move(taken));
  return true;
}

}  // namespace nightloom
