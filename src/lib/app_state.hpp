// The application state: the one shared record that start-up builds and hands
// to every command and job watcher, with its table of running jobs and its
// table of open sessions.
//
// Tables map an id (compared byte for byte, so letter case matters) to a
// shared entry. The table keeps one reference; every successful lookup hands
// out one more, so an entry taken out of its table stays usable by whoever
// looked it up earlier and dies with the last reference.
//
// Locking: a table's mutex is held only for the lookup, insertion or removal
// itself; nothing else is locked and nothing waits under it. Entry locks (a
// session's mutex, a job's status mutex) are taken only after the lookup has
// returned, so the table mutex is never held while another lock is taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enhance_request/enhance_results.hpp"
#include "enhance_request/limits.hpp"
#include "enhance_session/telemetry.hpp"

namespace nightloom {

struct Job;           // lib/jobs.hpp
struct SessionEntry;  // pipeline/session/session.hpp: a mutex around one Session

/// A map from id to shared entry behind one mutex.
template <class Entry>
class SharedTable {
 public:
  using Ref = std::shared_ptr<Entry>;

  /// The entry stored under `id`, with a new reference, or null when unknown.
  [[nodiscard]] Ref find_entry(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }

  /// Stores `entry` under `id`. An entry already stored there loses its table
  /// reference; it is handed back so that the caller drops it after the table
  /// mutex is released (a session may own large buffers).
  [[nodiscard]] Ref insert(std::string id, Ref entry) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(std::move(id), entry);
    if (inserted) return nullptr;
    return std::exchange(it->second, std::move(entry));
  }

  /// Stores `entry` under `id` only when the id is free; answers whether it
  /// was stored (an entry already there keeps its place).
  [[nodiscard]] bool insert_new(std::string id, Ref entry) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::move(id), std::move(entry)).second;
  }

  /// Removes `id` and hands back the table's reference (null when absent;
  /// an absent id changes nothing).
  [[nodiscard]] Ref take(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    Ref out = std::move(it->second);
    entries_.erase(it);
    return out;
  }

  /// The ids of the entries `pred` holds true for, in id order. `pred` runs
  /// with the table mutex held: it may read only what never changes in an
  /// entry, and takes no lock.
  template <class Pred>
  [[nodiscard]] std::vector<std::string> ids_where(Pred pred) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, entry] : entries_) {
      if (pred(*entry)) out.push_back(id);
    }
    return out;
  }

  /// Number of entries now (diagnostics and tests).
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Ref, std::less<>> entries_;
};

/// The callers (lib/caller.hpp) that went away: a page closed, reloaded, or
/// without its event stream for too long. Work of theirs ends, including
/// work that starts or is stored after they went (a command on its way as
/// they went), since nobody would see it. A caller that comes back (its
/// event stream opens again) is live again: what arrives from then on runs,
/// while what arrived before still ends. Each is told what was ended while
/// it was away. Bounded: the oldest are forgotten first.
class GoneCallers {
 public:
  static constexpr std::size_t kRemembered = 4096;
  /// Ids kept of each kind of work ended while a caller was away.
  static constexpr std::size_t kMaxReported = 256;

  /// What was ended of a caller's work because it went away.
  struct Ended {
    std::vector<std::string> jobs;
    std::vector<std::string> sessions;
    bool operator==(const Ended&) const = default;
  };

  /// `caller` went away: all its work ends, whenever it arrived, until it
  /// comes back. Nothing for the empty caller.
  void add(std::string caller);
  /// `caller` came back: work that arrives from now on runs. Answers what
  /// was ended while it was away, or none when it was not away.
  [[nodiscard]] std::optional<Ended> came_back(std::string_view caller);
  /// Whether work of `caller` that arrived at `arrival` (lib/caller.hpp)
  /// ends: the caller went away, and is away still or came back only after
  /// that arrival. Never for the empty caller.
  [[nodiscard]] bool ends(std::string_view caller, std::uint64_t arrival) const;
  /// Notes a job or a session ended because `caller` went away, for
  /// `came_back` to tell; nothing when the caller is not away now.
  void note_ended_job(std::string_view caller, std::string id);
  void note_ended_session(std::string_view caller, std::string id);

 private:
  static constexpr std::uint64_t kAway = ~std::uint64_t{0};
  struct Record {
    std::string caller;
    std::uint64_t back_since = kAway;  ///< the arrival it came back at; kAway while away
    Ended ended;                       ///< while away
  };
  [[nodiscard]] Record* find(std::string_view caller);
  [[nodiscard]] const Record* find(std::string_view caller) const;

  mutable std::mutex mutex_;
  std::deque<Record> records_;
};

/// The shared application state. Built once at start-up (as a shared_ptr so
/// that every command and watcher can hold it for as long as it runs).
struct AppState {
  SharedTable<Job> jobs;
  SharedTable<SessionEntry> sessions;
  /// The acceptance limits the enhancement service sent last.
  enhance_request::LimitsStore enhance_limits;
  /// The accepted enhancement of each session, beside the session table.
  enhance_request::EnhanceResults enhance_results;
  /// Telemetry pictures waiting for their upload address (at most two).
  telemetry::PictureStore telemetry_pictures;
  GoneCallers gone_callers;
};

/// `find_entry` on the job table.
[[nodiscard]] std::shared_ptr<Job> find_job(const AppState& state, std::string_view job_id);

/// `find_entry` on the session table.
[[nodiscard]] std::shared_ptr<SessionEntry> find_session(const AppState& state,
                                                         std::string_view session_id);

/// `remove_entry` on the job table: takes the job out and drops the table's
/// reference. An unknown id changes nothing. Called once by every job command
/// when its work has ended and the final status is set; the job's watcher
/// then ends at its next poll.
void remove_entry(AppState& state, std::string_view job_id);

/// What becomes of the table's reference to a closed session.
using SessionRelease = std::function<void(std::shared_ptr<SessionEntry>)>;

/// One thread that drops closed sessions in the order they were handed
/// over, made with the first hand-over and running until the process ends
/// (the object is never destroyed). `start` runs the loop on a new thread
/// and answers whether it could; when it cannot, a session handed over is
/// let go on the caller's thread instead, and the next hand-over tries again.
class SessionReaper {
 public:
  using Starter = std::function<bool(std::function<void()> loop)>;
  explicit SessionReaper(Starter start = {});
  SessionReaper(const SessionReaper&) = delete;
  SessionReaper& operator=(const SessionReaper&) = delete;

  void post(std::shared_ptr<SessionEntry> entry);
  /// Waits until every session handed over so far has been dropped.
  void drain();

 private:
  void run();
  static void drop(std::shared_ptr<SessionEntry> entry);

  Starter start_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<SessionEntry>> queue_;
  bool busy_ = false;
  bool started_ = false;
};

/// Drops the reference on the process's one releasing thread, and gives
/// what the allocator kept back to the system when it was the last: freeing
/// a large session takes long enough to hold up the commands that must
/// always answer. Only the hand-over takes a lock, held for a queue push.
void release_in_background(std::shared_ptr<SessionEntry> entry);

/// Removes a session from the session table (the body of `close_session`).
/// Answers whether it was there. The table's reference goes to `release`
/// after the table mutex is released; the session itself is destroyed when
/// the last holder lets go.
bool close_session(AppState& state, std::string_view session_id,
                   const SessionRelease& release = release_in_background);

}  // namespace nightloom
