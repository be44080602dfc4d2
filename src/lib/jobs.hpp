// Jobs: the records of long commands, their status vocabulary, the operations
// that create, update, cancel and read them, and their JSON form.
//
// A job has a random id, a status record behind its own mutex and an atomic
// cancel flag. Work reads the flag without a lock (acquire) and `cancel_job`
// writes it (release) before it marks the status. Every operation here holds
// the status mutex only for its own short update or copy and never takes a
// table mutex while holding it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/step_context.hpp"
#include "lib/app_state.hpp"
#include "util/json.hpp"

namespace nightloom {

/// Where a job is in its life; written as its name.
enum class JobState : std::uint8_t { queued, processing, completed, failed, cancelled };

/// The coarse stage of a job's work; written as its name.
enum class JobStage : std::uint8_t {
  reading,
  analyzing,
  calibrating,
  registering,
  stacking,
  background,
  color,
  stretching,
  denoising,
  finishing,
  exporting,  ///< has no label: the page names it itself
};

/// The labels `set_job_stage` writes, for stages `reading` to `finishing`.
inline constexpr std::array<std::string_view, 10> JOB_STAGE_LABELS = {
    "Reading frames",     "Analysing frame quality",       "Applying calibration",
    "Aligning stars",     "Stacking",                      "Removing light pollution",
    "Calibrating colour", "Bringing out the faint detail", "Reducing noise",
    "Finishing"};

[[nodiscard]] std::string_view job_state_name(JobState state) noexcept;
[[nodiscard]] std::string_view job_stage_name(JobStage stage) noexcept;
/// The stage's label; empty for `exporting`, which has none.
[[nodiscard]] std::string_view job_stage_label(JobStage stage) noexcept;

/// What the page sees of a job. Members in the order of their JSON keys,
/// `message_prefix` last (never written).
struct JobStatus {
  std::string job_id;
  JobState status = JobState::queued;
  JobStage stage = JobStage::reading;
  std::string stage_label{JOB_STAGE_LABELS[0]};
  float progress = 0.0f;  ///< percent of the current stage, 0..100
  std::uint64_t files_processed = 0;
  std::uint64_t total_files = 0;  ///< 0 when not counted
  std::optional<std::string> message;
  std::optional<std::string> preview;  ///< data URL of the live stack
  std::uint64_t preview_frames = 0;
  /// When set, every message set through `set_message` starts with it
  /// ("Video 2 of 3: " while several videos are stacked one by one).
  std::optional<std::string> message_prefix;

  /// Replaces the message (prefixed when a prefix is set). The caller holds
  /// the job's status mutex.
  void set_message(std::string_view text);
};

/// A running job. Shared by the job table, the command that created it and
/// its watcher (one reference per poll).
struct Job {
  explicit Job(std::string job_id);

  const std::string id;
  /// Who started it (lib/caller.hpp): the caller of the command that made
  /// it, empty for nobody. Set before the job is in the table.
  std::string caller;
  /// When that command arrived (lib/caller.hpp); set with `caller`.
  std::uint64_t arrival = 0;
  /// Guards `status`; never held while a table mutex is taken.
  mutable std::mutex status_mutex;
  JobStatus status;
  /// Set by `cancel_job` (release), read by the work without a lock (acquire).
  std::atomic<bool> cancel_flag{false};

  [[nodiscard]] bool is_cancelled() const noexcept {
    return cancel_flag.load(std::memory_order_acquire);
  }

  /// Sees every change made through the operations below (stage, files,
  /// progress, message, outcome), with the status mutex held, in the order
  /// they happen; for tools and tests that must see each step rather than
  /// the watcher's samples. Set before the work starts; it must neither take
  /// the job's mutex nor block.
  std::function<void(const JobStatus&)> observer;
};

/// Makes a job with a fresh version-4 UUID, `queued` at stage `reading`, with
/// `total_files` as given, and inserts it into the job table (an entry with
/// the same id would be replaced). A failing random source throws (`new_uuid_v4`);
/// the command boundary reports it as the command's failure.
[[nodiscard]] std::shared_ptr<Job> create_job(AppState& state, std::uint64_t total_files);

/// Makes a job under an id the page chose, `queued` at stage `reading`, and
/// inserts it into the job table, so that `cancel_job` reaches work that
/// answers without a job of its own (`inspect_channels`). None when the id
/// already names a job: it never takes another job's place.
[[nodiscard]] std::shared_ptr<Job> register_job_with_id(AppState& state, std::string job_id);

/// Moves the job to `stage` and `processing`; progress and both counts go to 0,
/// message and preview stay. `exporting` gets an empty label.
void set_job_stage(Job& job, JobStage stage);
/// `set_job_stage` with the progress already at fraction x 100, in one
/// update, so that no reader sees the 0 in between.
void set_job_stage(Job& job, JobStage stage, float fraction);
/// A pass over `n` frames begins: 1 of n.
void set_job_files(Job& job, std::uint64_t n);
/// Records fraction x 100, clamped to 0..100 (a NaN fraction records 0).
void set_job_progress(Job& job, float fraction);
/// Raises the progress to fraction x 100 (clamped to 0..100); a lower
/// figure leaves it where it is. Answers whether it moved.
bool advance_job_progress(Job& job, float fraction);
/// Sets the message under the status mutex (see `JobStatus::set_message`).
void set_job_message(Job& job, std::string_view text);
/// Sets or clears the message prefix under the status mutex.
void set_job_message_prefix(Job& job, std::optional<std::string> prefix);
/// The command's final write once its work has returned: `completed` with
/// progress 100 on success; otherwise `cancelled` when the cancel flag is set,
/// else `failed`.
void set_job_outcome(Job& job, bool succeeded);

/// The error a job command answers when its work has failed: "Cancelled."
/// once the job's cancel flag is set, otherwise the work's own error text.
[[nodiscard]] std::string job_failure_answer(const Job& job, std::string work_error);

/// Sets the cancel flag of the job `job_id` and marks it `cancelled`, whatever
/// its state. Answers whether the job exists; an unknown id changes nothing.
bool cancel_job(AppState& state, std::string_view job_id);

/// An independent deep copy of every field, prefix included. The caller holds
/// the status mutex (or owns the record alone).
[[nodiscard]] JobStatus snapshot_job_status(const JobStatus& status);
/// Locks the job's status, copies it, unlocks.
[[nodiscard]] JobStatus snapshot_job_status(const Job& job);

/// The status as the page sees it: exactly the ten keys jobId, status, stage,
/// stageLabel, progress, filesProcessed, totalFiles, message, preview,
/// previewFrames, in that order; absent texts as null.
[[nodiscard]] Json serialize_job_status(const JobStatus& status);

/// The answer of `job_status`: the job's status, or null for an unknown id.
[[nodiscard]] Json job_status(const AppState& state, std::string_view job_id);

/// A progress callback for steps run by `job`: records the fraction as a
/// percentage clamped to 0..100 under the status mutex and answers whether to
/// go on (false once the job is cancelled). Holds a reference to the job.
[[nodiscard]] std::function<bool(float)> job_progress_callback(std::shared_ptr<Job> job);

/// The counting form for steps that count frames: also records `done` and
/// `total` as filesProcessed and totalFiles.
[[nodiscard]] std::function<bool(float, std::uint64_t, std::uint64_t)>
job_counting_progress_callback(std::shared_ptr<Job> job);

/// The engine-step context of a job: its cancel flag and its progress
/// callback. The context keeps the job alive through the callback.
[[nodiscard]] StepContext job_step_context(const std::shared_ptr<Job>& job);

}  // namespace nightloom
