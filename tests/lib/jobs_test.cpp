/*
 * Checks how a job's status changes from creation to its end, and what the status looks like as
 * JSON. Each test builds its own AppState, has create_job put a job in its table, changes that job
 * through the set_job functions or callbacks, and compares a copy taken by snapshot_job_status.
 * Setters take the job itself, while cancelling and the status command look it up by id, so a job
 * can still be updated after its entry is gone. Cancellation is remembered apart from the visible
 * status, and several tests depend on that difference.
 */
#include "lib/jobs.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lib/app_state.hpp"

namespace nightloom {
namespace {

TEST(Jobs, NewJobJsonHasTheTenKeysInOrder) {
  AppState state;
  auto job = create_job(state, 7);
  ASSERT_TRUE(job);
  // regex_match must cover the whole id, so extra characters fail. The fixed 4 and the [89ab]
  // digit are the version and variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(job->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                   "[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Comparing the dumped text, not a parsed object, also pins the key order, the explicit nulls
  // and progress written as 0.0 instead of 0.
  const std::string text = json::dump(serialize_job_status(snapshot_job_status(*job)));
  EXPECT_EQ(text, "{\"jobId\":\"" + job->id +
                      "\",\"status\":\"queued\",\"stage\":\"reading\",\"stageLabel\":\"Reading "
                      "frames\",\"progress\":0.0,\"filesProcessed\":0,\"totalFiles\":7,"
                      "\"message\":null,\"preview\":null,\"previewFrames\":0}");
  // The job is in the table under its id.
  EXPECT_EQ(find_job(state, job->id), job);
}

TEST(Jobs, StageNamesAndLabels) {
  // The rows are listed by hand, so a stage added to the enum is not covered until it gets a row
  // here.
  const std::pair<JobStage, std::pair<const char*, const char*>> table[] = {
      {JobStage::reading, {"reading", "Reading frames"}},
      {JobStage::analyzing, {"analyzing", "Analysing frame quality"}},
      {JobStage::calibrating, {"calibrating", "Applying calibration"}},
      {JobStage::registering, {"registering", "Aligning stars"}},
      {JobStage::stacking, {"stacking", "Stacking"}},
      {JobStage::background, {"background", "Removing light pollution"}},
      {JobStage::color, {"color", "Calibrating colour"}},
      {JobStage::stretching, {"stretching", "Bringing out the faint detail"}},
      {JobStage::denoising, {"denoising", "Reducing noise"}},
      {JobStage::finishing, {"finishing", "Finishing"}},
      {JobStage::exporting, {"exporting", ""}},
  };
  for (const auto& [stage, names] : table) {
    EXPECT_EQ(job_stage_name(stage), names.first);
    EXPECT_EQ(job_stage_label(stage), names.second);
  }
  EXPECT_EQ(job_state_name(JobState::queued), "queued");
  EXPECT_EQ(job_state_name(JobState::processing), "processing");
  EXPECT_EQ(job_state_name(JobState::completed), "completed");
  EXPECT_EQ(job_state_name(JobState::failed), "failed");
  EXPECT_EQ(job_state_name(JobState::cancelled), "cancelled");
}

TEST(Jobs, StageChangeResetsProgressAndCountsButKeepsMessage) {
  AppState state;
  auto job = create_job(state, 40);
  set_job_files(*job, 40);
  {
    // Fields written directly need the status mutex. The block ends the lock before the calls
    // below work on the same status.
    std::lock_guard lock(job->status_mutex);
    job->status.files_processed = 12;
    // The status holds a percentage, whereas set_job_progress takes a fraction from 0 to 1.
    job->status.progress = 55.0f;
    job->status.set_message("frame 12");
    job->status.preview = "data:image/png;base64,AAAA";
  }
  set_job_stage(*job, JobStage::stacking);
  const JobStatus s = snapshot_job_status(*job);
  // The job was still queued; entering a stage is what makes it processing.
  EXPECT_EQ(s.status, JobState::processing);
  EXPECT_EQ(s.stage, JobStage::stacking);
  EXPECT_EQ(s.stage_label, "Stacking");
  EXPECT_EQ(s.progress, 0.0f);
  EXPECT_EQ(s.files_processed, 0u);
  // The total goes back to 0 as well, so the 40 of the previous stage cannot be shown against the
  // new one.
  EXPECT_EQ(s.total_files, 0u);
  EXPECT_EQ(s.message, "frame 12");
  EXPECT_EQ(s.preview, "data:image/png;base64,AAAA");
}

TEST(Jobs, ProgressIsClampedPercent) {
  AppState state;
  auto job = create_job(state, 0);
  // Each fraction is multiplied by 100 and held within 0 to 100: 0.25 gives 25, while 1.7 would be
  // 170 and stops at 100. NaN needs its own care, because its comparisons are false and an
  // ordinary clamp would let it through.
  const std::pair<float, float> cases[] = {
      {1.7f, 100.0f}, {-0.2f, 0.0f}, {0.25f, 25.0f}, {1.0f, 100.0f},
      {0.0f, 0.0f},   {0.5f, 50.0f}, {std::nanf(""), 0.0f}};
  for (const auto& [fraction, expected] : cases) {
    set_job_progress(*job, fraction);
    EXPECT_EQ(snapshot_job_status(*job).progress, expected) << fraction;
  }
}

TEST(Jobs, FilesPassStartsAtOne) {
  AppState state;
  auto job = create_job(state, 0);
  set_job_files(*job, 40);
  const JobStatus s = snapshot_job_status(*job);
  // The count names the file being worked on, so a new pass over 40 files reads 1 of 40, not 0 of
  // 40.
  EXPECT_EQ(s.files_processed, 1u);
  EXPECT_EQ(s.total_files, 40u);
}

TEST(Jobs, MessagePrefix) {
  AppState state;
  auto job = create_job(state, 0);
  set_job_message(*job, "starting");
  EXPECT_EQ(snapshot_job_status(*job).message, "starting");
  set_job_message_prefix(*job, "Video 2 of 3: ");
  set_job_message(*job, "starting");
  const JobStatus s = snapshot_job_status(*job);
  EXPECT_EQ(s.message, "Video 2 of 3: starting");
  EXPECT_EQ(s.message_prefix, "Video 2 of 3: ");
  // The prefix is never written to JSON.
  const Json j = serialize_job_status(s);
  // These are the same ten keys the first test spells out; the prefix reaches a reader only as
  // part of the message.
  EXPECT_EQ(j.size(), 10u);
  EXPECT_FALSE(j.contains("messagePrefix"));
  // nullopt removes the prefix, so the next message is stored bare.
  set_job_message_prefix(*job, std::nullopt);
  set_job_message(*job, "done");
  EXPECT_EQ(snapshot_job_status(*job).message, "done");
}

TEST(Jobs, CancelTwiceAndUnknown) {
  AppState state;
  auto job = create_job(state, 0);
  set_job_stage(*job, JobStage::registering);
  EXPECT_TRUE(cancel_job(state, job->id));
  EXPECT_TRUE(job->is_cancelled());
  JobStatus first = snapshot_job_status(*job);
  EXPECT_EQ(first.status, JobState::cancelled);
  // True means the id was found, not that the job was newly cancelled, so repeating the call
  // succeeds and changes nothing in the JSON.
  EXPECT_TRUE(cancel_job(state, job->id));
  JobStatus second = snapshot_job_status(*job);
  EXPECT_EQ(serialize_job_status(first), serialize_job_status(second));
  EXPECT_FALSE(cancel_job(state, "no-such-job"));
  // Different letter case is a different key.
  std::string upper = job->id;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(cancel_job(state, upper));
}

TEST(Jobs, StageAfterCancelShowsProcessingButOutcomeIsCancelled) {
  AppState state;
  auto job = create_job(state, 0);
  ASSERT_TRUE(cancel_job(state, job->id));
  // A worker may enter its next stage before it notices the cancellation. That overwrites the
  // visible status, but not the job's cancelled mark.
  set_job_stage(*job, JobStage::stacking);
  EXPECT_EQ(snapshot_job_status(*job).status, JobState::processing);
  // The same false gives failed for a job nobody cancelled; the remembered cancellation decides
  // between the two.
  set_job_outcome(*job, false);
  EXPECT_EQ(snapshot_job_status(*job).status, JobState::cancelled);
}

TEST(Jobs, Outcomes) {
  AppState state;
  auto ok = create_job(state, 0);
  set_job_progress(*ok, 0.3f);
  set_job_outcome(*ok, true);
  EXPECT_EQ(snapshot_job_status(*ok).status, JobState::completed);
  // Success sets progress to 100 even though the last report was 30.
  EXPECT_EQ(snapshot_job_status(*ok).progress, 100.0f);
  auto bad = create_job(state, 0);
  set_job_outcome(*bad, false);
  EXPECT_EQ(snapshot_job_status(*bad).status, JobState::failed);
}

TEST(Jobs, FailedWorkAnswersCancelledOnlyAfterACancellation) {
  AppState state;
  auto failed = create_job(state, 0);
  set_job_outcome(*failed, false);
  // Without a cancellation the caller's own sentence passes through unchanged.
  EXPECT_EQ(job_failure_answer(*failed, "The frames could not be read."),
            "The frames could not be read.");
  auto cancelled = create_job(state, 0);
  ASSERT_TRUE(cancel_job(state, cancelled->id));
  // The work stopped with its own word; the command answers the fixed sentence.
  set_job_outcome(*cancelled, false);
  EXPECT_EQ(snapshot_job_status(*cancelled).status, JobState::cancelled);
  EXPECT_EQ(job_failure_answer(*cancelled, "cancelled"), "Cancelled.");
}

TEST(Jobs, JobStatusCommandAnswersNullForUnknownOrEnded) {
  AppState state;
  EXPECT_TRUE(job_status(state, "never-created").is_null());
  auto job = create_job(state, 3);
  const Json live = job_status(state, job->id);
  ASSERT_TRUE(live.is_object());
  EXPECT_EQ(live["jobId"], job->id);
  EXPECT_EQ(live["totalFiles"], 3);
  // Only the table's entry goes; the job held here lives on.
  remove_entry(state, job->id);
  EXPECT_TRUE(job_status(state, job->id).is_null());
  // The command's own reference stays usable.
  set_job_progress(*job, 0.5f);
  EXPECT_EQ(snapshot_job_status(*job).progress, 50.0f);
}

TEST(Jobs, ProgressCallbacksRecordAndAnswerCancellation) {
  AppState state;
  auto job = create_job(state, 0);
  auto cb = job_progress_callback(job);
  EXPECT_TRUE(cb(0.4f));
  EXPECT_EQ(snapshot_job_status(*job).progress, 40.0f);
  auto counting = job_counting_progress_callback(job);
  // The fraction is clamped as in set_job_progress, so 2.0 becomes 100, and the counts are stored
  // as given.
  EXPECT_TRUE(counting(2.0f, 7, 9));
  JobStatus s = snapshot_job_status(*job);
  EXPECT_EQ(s.progress, 100.0f);
  EXPECT_EQ(s.files_processed, 7u);
  EXPECT_EQ(s.total_files, 9u);
  ASSERT_TRUE(cancel_job(state, job->id));
  // False tells the work to stop. This callback was made before the cancellation, so it must look
  // at the job at every call instead of keeping an early answer.
  EXPECT_FALSE(cb(0.5f));
  EXPECT_FALSE(counting(0.5f, 8, 9));
  // Recording still happens before the answer.
  EXPECT_EQ(snapshot_job_status(*job).progress, 50.0f);
}

TEST(Jobs, StepContextCarriesCancelAndProgress) {
  AppState state;
  auto job = create_job(state, 0);
  // The context is built once, before the cancellation, and both of its functions must see the
  // change later.
  StepContext ctx = job_step_context(job);
  EXPECT_FALSE(ctx.should_stop());
  EXPECT_TRUE(ctx.report(0.75f));
  EXPECT_EQ(snapshot_job_status(*job).progress, 75.0f);
  ASSERT_TRUE(cancel_job(state, job->id));
  EXPECT_TRUE(ctx.should_stop());
  EXPECT_FALSE(ctx.report(0.9f));
}

TEST(Jobs, SnapshotIsIndependent) {
  AppState state;
  auto job = create_job(state, 0);
  set_job_message_prefix(*job, "P: ");
  set_job_message(*job, "a");
  // The copy owns its text: the later message "b" must not reach it.
  JobStatus copy = snapshot_job_status(*job);
  set_job_message(*job, "b");
  EXPECT_EQ(copy.message, "P: a");
  EXPECT_EQ(copy.message_prefix, "P: ");
}

// JSON has no way to write infinity, so null stands in for it. A bare JobStatus is enough here, as
// serializing needs no job or table.
TEST(Jobs, NonFiniteProgressIsWrittenAsNull) {
  JobStatus s;
  s.progress = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(serialize_job_status(s)["progress"].is_null());
  s.progress = 41.6f;
  // 41.6f widened to double is about 41.5999985, so the number has to be written in the short form
  // of the float to come out as 41.6.
  EXPECT_EQ(json::dump(serialize_job_status(s)["progress"]), "41.6");
}

}  // namespace
}  // namespace nightloom
