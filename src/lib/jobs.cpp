/*
 * Makes jobs, puts them in the state's table and turns later changes into short updates of the
 * status record under the job's own mutex. Work reports through the setters or through the
 * callbacks built near the end, whose return value carries the cancel flag back to it. Stage,
 * file, progress, message and outcome updates tell the observer before they unlock; cancelling and
 * setting the prefix do not. A status query finds the job by id, copies its record under the mutex
 * and builds the JSON from the copy with the mutex free again.
 */
#include "lib/jobs.hpp"

#include <utility>

#include "lib/caller.hpp"
#include "util/numeric.hpp"
#include "util/uuid.hpp"

namespace nightloom {

namespace {

// Indexed by the enumerator's value: `completed` is 2 and reads entry 2. A state added at the end
// of JobState without a name here would be written as empty text.
constexpr std::array<std::string_view, 5> kStateNames = {"queued", "processing", "completed",
                                                         "failed", "cancelled"};
// Same order as JobStage. `exporting`, at index 10, has a name here but no entry in
// JOB_STAGE_LABELS.
constexpr std::array<std::string_view, 11> kStageNames = {
    "reading",    "analyzing", "calibrating", "registering", "stacking", "background",
    "color",      "stretching", "denoising",  "finishing",   "exporting"};

// fraction x 100 as `progress`: max(0) then min(100), so NaN records 0.
float percent_of(float fraction) { return num::clamp(fraction * 100.0f, 0.0f, 100.0f); }

/// Tells the job's observer, if any, of a change; the caller holds the mutex.
void changed(const Job& job) {
  // Called inside the lock because the observer gets the live record by reference; after
  // unlocking, another thread could be changing it.
  if (job.observer) job.observer(job.status);
}

// A job started by a page that has gone (its command was on its way as the
// page went), or by a command that arrived before the page came back, is
// cancelled as it starts. Checked after the job is in the table: a page
// that goes after this finds it there.
void end_if_caller_gone(AppState& state, const Job& job) {
  // cancel_job looks the job up by id, so both makers insert it before they come here; earlier,
  // the lookup would miss it and the flag would stay unset.
  if (!state.gone_callers.ends(job.caller, job.arrival)) return;
  (void)cancel_job(state, job.id);
  state.gone_callers.note_ended_job(job.caller, job.id);
}

}  // namespace

std::string_view job_state_name(JobState state) noexcept {
  const auto i = static_cast<std::size_t>(state);
  return i < kStateNames.size() ? kStateNames[i] : std::string_view{};
}

std::string_view job_stage_name(JobStage stage) noexcept {
  const auto i = static_cast<std::size_t>(stage);
  return i < kStageNames.size() ? kStageNames[i] : std::string_view{};
}

std::string_view job_stage_label(JobStage stage) noexcept {
  const auto i = static_cast<std::size_t>(stage);
  // `exporting` is 10 and the table ends at index 9, so this bound is what gives it its empty
  // label.
  return i < JOB_STAGE_LABELS.size() ? JOB_STAGE_LABELS[i] : std::string_view{};
}

void JobStatus::set_message(std::string_view text) {
  // The prefix is joined in when the message is set: "Video 2 of 3: " and "Stacking" are stored as
  // one text of 22 characters. Both branches build the new text before replacing the old message.
  if (message_prefix) {
    std::string m;
    m.reserve(message_prefix->size() + text.size());
    m.append(*message_prefix).append(text);
    message = std::move(m);
  } else {
    message = std::string(text);
  }
}

// The body copies from the member `id`, since the argument has been moved from by then.
Job::Job(std::string job_id) : id(std::move(job_id)) { status.job_id = id; }

std::shared_ptr<Job> create_job(AppState& state, std::uint64_t total_files) {
  auto job = std::make_shared<Job>(new_uuid_v4());
  job->caller = current_caller();
  job->arrival = current_arrival();
  // Needs no lock: no other thread can reach the job until it is in the table.
  job->status.total_files = total_files;
  // A replaced entry (a repeated UUID) is dropped after the table is unlocked.
  auto replaced = state.jobs.insert(job->id, job);
  end_if_caller_gone(state, *job);
  return job;
}

std::shared_ptr<Job> register_job_with_id(AppState& state, std::string job_id) {
  // Copied, not moved, because the same text is still needed as the table key below.
  auto job = std::make_shared<Job>(job_id);
  job->caller = current_caller();
  job->arrival = current_arrival();
  // Returning here also protects the job that holds the id: the check below cancels by id and
  // would reach that one.
  if (!state.jobs.insert_new(std::move(job_id), job)) return nullptr;
  end_if_caller_gone(state, *job);
  return job;
}

void set_job_stage(Job& job, JobStage stage) { set_job_stage(job, stage, 0.0f); }

void set_job_stage(Job& job, JobStage stage, float fraction) {
  const float p = percent_of(fraction);
  std::lock_guard lock(job.status_mutex);
  auto& s = job.status;
  s.stage = stage;
  s.stage_label = std::string(job_stage_label(stage));
  s.status = JobState::processing;
  s.progress = p;
  // The counts belonged to the stage before; they stay 0 until a pass reports its own.
  s.files_processed = 0;
  s.total_files = 0;
  changed(job);
}

void set_job_files(Job& job, std::uint64_t n) {
  std::lock_guard lock(job.status_mutex);
  job.status.files_processed = 1;
  job.status.total_files = n;
  changed(job);
}

void set_job_progress(Job& job, float fraction) {
  const float p = percent_of(fraction);
  std::lock_guard lock(job.status_mutex);
  job.status.progress = p;
  changed(job);
}

bool advance_job_progress(Job& job, float fraction) {
  const float p = percent_of(fraction);
  std::lock_guard lock(job.status_mutex);
  // Compared and written under one lock, so two threads reporting together cannot lower the
  // figure. At 50, a fraction of 0.5 answers false and tells nobody, while 0.75 records 75.
  if (!(p > job.status.progress)) return false;
  job.status.progress = p;
  changed(job);
  return true;
}

void set_job_message(Job& job, std::string_view text) {
  std::lock_guard lock(job.status_mutex);
  job.status.set_message(text);
  changed(job);
}

void set_job_message_prefix(Job& job, std::optional<std::string> prefix) {
  std::lock_guard lock(job.status_mutex);
  // The message already set keeps its old beginning; the next set_job_message uses the new prefix.
  job.status.message_prefix = std::move(prefix);
}

void set_job_outcome(Job& job, bool succeeded) {
  const bool cancelled = job.is_cancelled();
  std::lock_guard lock(job.status_mutex);
  // Success is tested first, so work that still finished after a late cancel ends as `completed`.
  if (succeeded) {
    job.status.status = JobState::completed;
    job.status.progress = 100.0f;
  } else {
    job.status.status = cancelled ? JobState::cancelled : JobState::failed;
  }
  changed(job);
}

std::string job_failure_answer(const Job& job, std::string work_error) {
  if (job.is_cancelled()) return "Cancelled.";
  return work_error;
}

bool cancel_job(AppState& state, std::string_view job_id) {
  auto job = state.jobs.find_entry(job_id);
  if (!job) return false;
  // Set before the status, so whoever reads the `cancelled` written below can rely on the work
  // having been told to stop.
  job->cancel_flag.store(true, std::memory_order_release);
  std::lock_guard lock(job->status_mutex);
  job->status.status = JobState::cancelled;
  return true;
}

JobStatus snapshot_job_status(const JobStatus& status) { return status; }

JobStatus snapshot_job_status(const Job& job) {
  // The returned copy is complete before the guard unlocks, so its fields belong together.
  std::lock_guard lock(job.status_mutex);
  return snapshot_job_status(job.status);
}

Json serialize_job_status(const JobStatus& s) {
  Json out = Json::object();
  out["jobId"] = s.job_id;
  out["status"] = job_state_name(s.status);
  out["stage"] = job_stage_name(s.stage);
  out["stageLabel"] = s.stage_label;
  out["progress"] = json::f32(s.progress);
  out["filesProcessed"] = s.files_processed;
  out["totalFiles"] = s.total_files;
  out["message"] = json::opt_text(s.message);
  out["preview"] = json::opt_text(s.preview);
  out["previewFrames"] = s.preview_frames;
  return out;
}

Json job_status(const AppState& state, std::string_view job_id) {
  auto job = state.jobs.find_entry(job_id);
  if (!job) return nullptr;
  return serialize_job_status(snapshot_job_status(*job));
}

std::function<bool(float)> job_progress_callback(std::shared_ptr<Job> job) {
  return [job = std::move(job)](float fraction) {
    set_job_progress(*job, fraction);
    // Read after the update, so a cancel that arrives while the progress is being recorded already
    // stops the step.
    return !job->is_cancelled();
  };
}

std::function<bool(float, std::uint64_t, std::uint64_t)> job_counting_progress_callback(
    std::shared_ptr<Job> job) {
  return [job = std::move(job)](float fraction, std::uint64_t done, std::uint64_t total) {
    const float p = percent_of(fraction);
    {
      // One lock for all three fields: a poll never pairs a new percentage with old counts. A call
      // with 0.5, 20 and 40 shows 50 percent and 20 of 40. The block ends the lock before the flag
      // is read.
      std::lock_guard lock(job->status_mutex);
      job->status.progress = p;
      job->status.files_processed = done;
      job->status.total_files = total;
      changed(*job);
    }
    return !job->is_cancelled();
  };
}

StepContext job_step_context(const std::shared_ptr<Job>& job) {
  StepContext ctx;
  // A plain address inside the job. Code that keeps it after dropping `ctx.progress` must hold its
  // own reference to the job.
  ctx.cancel_flag = &job->cancel_flag;
  ctx.progress = job_progress_callback(job);
  return ctx;
}

}  // namespace nightloom
