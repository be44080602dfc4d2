#include "pipeline/session/session.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/caller.hpp"
#include "lib/jobs.hpp"
#include "lib/memory_budget.hpp"

namespace nightloom {

namespace {

// The entries alive now and the observer of their lives. The mutex is held
// to change or walk the list; entry locks are only ever tried under it.
struct LiveEntries {
  std::mutex mutex;
  std::vector<SessionEntry*> entries;
  std::shared_ptr<const SessionLifeObserver> observer;
};

LiveEntries& live_entries() {
  // Never destroyed: sessions held by detached jobs may end during exit.
  static LiveEntries* const live = new LiveEntries;
  return *live;
}

void tell_observer(bool ended, const Session& session) {
  std::shared_ptr<const SessionLifeObserver> observer;
  {
    LiveEntries& live = live_entries();
    std::lock_guard lock(live.mutex);
    observer = live.observer;
  }
  if (observer && *observer) (*observer)(ended, session_input_paths(session));
}

}  // namespace

SessionEntry::SessionEntry(Session s)
    : session(std::move(s)), caller(current_caller()), arrival(current_arrival()) {
  {
    LiveEntries& live = live_entries();
    std::lock_guard lock(live.mutex);
    live.entries.push_back(this);
  }
  tell_observer(false, session);
}

SessionEntry::~SessionEntry() {
  {
    LiveEntries& live = live_entries();
    std::lock_guard lock(live.mutex);
    std::erase(live.entries, this);
  }
  tell_observer(true, session);
}

std::vector<std::string> session_input_paths(const Session& session) {
  std::vector<std::string> out;
  for (const SessionFrame& f : session.analysis.frames) out.push_back(f.path);
  for (const auto* set : {&session.calibration_sets.darks, &session.calibration_sets.flats,
                          &session.calibration_sets.bias, &session.source_paths}) {
    out.insert(out.end(), set->begin(), set->end());
  }
  if (session.video) {
    out.push_back(session.video->file_path);
    out.push_back(session.video->info.path);
    out.insert(out.end(), session.video->stills.begin(), session.video->stills.end());
  }
  std::erase_if(out, [](const std::string& p) { return p.empty(); });
  return out;
}

bool path_is_below(std::string_view path, std::string_view folder) noexcept {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

void set_session_life_observer(SessionLifeObserver observer) {
  auto shared = std::make_shared<const SessionLifeObserver>(std::move(observer));
  LiveEntries& live = live_entries();
  std::lock_guard lock(live.mutex);
  live.observer = std::move(shared);
}

bool some_live_session_reads_below(const std::filesystem::path& folder) {
  const std::string prefix = folder.string();
  LiveEntries& live = live_entries();
  std::lock_guard lock(live.mutex);
  for (SessionEntry* entry : live.entries) {
    std::unique_lock session_lock(entry->mutex, std::try_to_lock);
    if (!session_lock.owns_lock()) return true;
    for (const std::string& path : session_input_paths(entry->session)) {
      if (path_is_below(path, prefix)) return true;
    }
  }
  return false;
}

std::string store_session(AppState& state, Session session) {
  std::string id = session.analysis.session_id;
  auto entry = std::make_shared<SessionEntry>(std::move(session));
  const std::string caller = entry->caller;
  const std::uint64_t arrival = entry->arrival;
  // The memory ledger hears of the session before it is in the table, so
  // that a close that finds it there always finds it counted; a replaced
  // entry under the same id is not a new session, and the count goes back.
  process_memory_ledger().session_opened(id);
  // A replaced session is released here, after the table mutex.
  auto replaced = state.sessions.insert(id, std::move(entry));
  if (replaced != nullptr) process_memory_ledger().session_closed(id);
  // Checked after the entry is in the table: a caller that goes after this
  // finds it there.
  if (state.gone_callers.ends(caller, arrival) && close_session(state, id)) {
    state.gone_callers.note_ended_session(caller, id);
  }
  return id;
}

void end_work_of_gone_caller(AppState& state, const std::string& caller) {
  if (caller.empty()) return;
  state.gone_callers.add(caller);
  for (const std::string& id : state.jobs.ids_where([&](const Job& job) { return job.caller == caller; })) {
    if (cancel_job(state, id)) state.gone_callers.note_ended_job(caller, id);
  }
  const auto sessions = state.sessions.ids_where([&](const SessionEntry& e) { return e.caller == caller; });
  for (const std::string& id : sessions) {
    if (close_session(state, id)) state.gone_callers.note_ended_session(caller, id);
  }
}

SessionAnalysis clone_session_analysis(const SessionAnalysis& analysis) {
  // Every member is a value (texts, lists, optionals): the copy shares nothing.
  return analysis;
}

namespace pipeline {

bool automatic_choice(const SessionFrame& frame) noexcept {
  return !frame.error && !frame.quality.auto_rejected;
}

std::vector<std::uint64_t> selected_frame_indices(const Session& session) {
  std::vector<std::uint64_t> out;
  const auto& overrides = session.selection_overrides;
  for (const SessionFrame& f : session.analysis.frames) {
    if (f.error) continue;
    bool in = f.selected;
    if (!overrides.empty()) {
      if (auto it = overrides.find(f.index); it != overrides.end()) in = it->second;
    }
    if (in) out.push_back(f.index);
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, std::string> set_frame_selection(Session& session,
                                                                           std::uint64_t index,
                                                                           bool selected) {
  auto& frames = session.analysis.frames;
  if (index >= frames.size()) return std::unexpected(std::string("Unknown frame."));
  SessionFrame& frame = frames[index];
  if (selected && frame.error) {
    return std::unexpected(std::string("That frame could not be read, so it cannot be included."));
  }
  session.selection_overrides[index] = selected;
  frame.selected = selected;
  frame.user_override = true;
  return selected_frame_indices(session);
}

std::vector<std::uint64_t> reset_frame_selection(Session& session) {
  session.selection_overrides.clear();
  for (SessionFrame& f : session.analysis.frames) {
    f.selected = automatic_choice(f);
    f.user_override = false;
  }
  return selected_frame_indices(session);
}

}  // namespace pipeline
}  // namespace nightloom
