#include "lib/app_state.hpp"

#include "lib/jobs.hpp"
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

}  // namespace nightloom

namespace nightloom {

bool close_session(AppState& state, std::string_view session_id) {
  // The table's reference is dropped here, after the table mutex is released.
  std::shared_ptr<SessionEntry> taken = state.sessions.take(session_id);
  if (taken == nullptr) return false;
  const bool last = taken.use_count() == 1;
  taken.reset();
  // The session's pictures are freed now (unless a job still holds them);
  // what the allocator kept of them goes back to the system, so a closed
  // session of a large master does not leave gigabytes resident.
  if (last) util::give_back_freed_memory();
  return true;
}

}  // namespace nightloom
