#include "lib/app_state.hpp"

#include "lib/jobs.hpp"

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
  return state.sessions.take(session_id) != nullptr;
}

}  // namespace nightloom
