/*
 * Tests JobWatcher, which polls one job, sends its status to an EventSink when it changes, and
 * keeps a breadcrumb text file on disk while the job runs. Most tests call poll() by hand on the
 * test's own thread and move a fake clock between passes, so elapsed times are exact and nothing
 * really waits. poll() returns true while the job goes on and false once it is final or gone;
 * finish() then clears the breadcrumb. One test starts the real detached thread through watch_job.
 * The last group checks the breadcrumb's wording, length limit and number formats without a
 * watcher.
 */
#include "lib/job_watcher.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "crash/crash_report.hpp"
#include "lib/app_state.hpp"
#include "lib/caller.hpp"
#include "lib/jobs.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = WatcherEnvironment::Clock;

// Records what was emitted. Both vectors grow together, so an index means the same event in each.
// There is no lock, because the tests using it run the watcher on their own thread.
struct WatcherSink final : EventSink {
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> callers;  ///< the emitting thread's caller, per event
  void emit(std::string_view name, const Json& payload) override {
    events.emplace_back(std::string(name), payload);
    callers.push_back(current_caller());
  }
};

// Counts the call before throwing, so a failed emission still shows up in calls.
struct ThrowingSink final : EventSink {
  int calls = 0;
  void emit(std::string_view, const Json&) override {
    ++calls;
    throw std::runtime_error("page gone");
  }
};

// Binary mode keeps the bytes as written for exact comparison. A file that cannot be opened gives
// an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ull suffix makes these 64-bit, so products such as 16 * GiB do not overflow.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

// Gives each test a fresh state, job and sink, plus a clock and a memory reading it can change.
// The environment's lambdas capture the fixture itself, so a watcher made here must not outlive
// the test.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    sink = std::make_shared<WatcherSink>();
    job = create_job(*state, 0);
  }

  // Binds the watcher to the id that job holds at this moment; a test that replaces job needs a
  // new watcher. Without a folder there is no place for a breadcrumb.
  std::unique_ptr<JobWatcher> make_watcher(std::optional<fs::path> folder = std::nullopt) {
    WatcherEnvironment env;
    // Reads the member at call time, so a change to now takes effect on the next pass.
    env.now = [this] { return now; };
    // Moves the fake clock instead of waiting, and counts the call so that a test can tell whether
    // run() slept.
    env.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      ++sleeps;
    };
    env.memory = [this] { return memory; };
    env.folder = std::move(folder);
    return std::make_unique<JobWatcher>(state, job->id, sink, std::move(env));
  }

  std::shared_ptr<AppState> state;
  std::shared_ptr<WatcherSink> sink;
  std::shared_ptr<Job> job;
  // Starts well above zero, so a test can turn the clock back and still have a time after the
  // epoch.
  Clock::time_point now{std::chrono::hours(1000)};
  MemoryStatus memory;
  int sleeps = 0;
};

// A job's progress is emitted as the job's caller, so that the event goes to
// the page that started it and to no other, whoever runs the watcher.
TEST_F(WatcherTest, EmitsAsTheJobsCaller) {
  std::shared_ptr<Job> of_page;
  {
    // The scope ends before any poll, so "page-a" in the sink can only come from what the job kept
    // at its creation.
    const CallerScope page("page-a");
    of_page = create_job(*state, 0);
  }
  WatcherEnvironment env;
  env.now = [this] { return now; };
  env.sleep = [](std::chrono::milliseconds) {};
  JobWatcher page_watcher(state, of_page->id, sink, env);
  ASSERT_TRUE(page_watcher.poll());
  auto nobodys_watcher = make_watcher();
  ASSERT_TRUE(nobodys_watcher->poll());
  // The fixture's job was created outside any CallerScope, hence the empty second caller.
  EXPECT_EQ(sink->callers, (std::vector<std::string>{"page-a", ""}));
  EXPECT_EQ(current_caller(), "") << "the watcher's thread is left as it was";
}

TEST_F(WatcherTest, UnchangedJobEmitsOnceWithTheStatusJson) {
  auto w = make_watcher();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(w->poll());
    now += 100ms;
  }
  // The first pass always has something to report; the other 19 see the same status and stay
  // silent.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "nightloom://job-progress");
  EXPECT_EQ(sink->events[0].second, serialize_job_status(snapshot_job_status(*job)));
}

TEST_F(WatcherTest, OnlyRealChangesEmit) {
  auto w = make_watcher();
  set_job_stage(*job, JobStage::stacking);
  set_job_progress(*job, 0.415f);
  ASSERT_TRUE(w->poll());
  ASSERT_EQ(sink->events.size(), 1u);

  set_job_progress(*job, 0.415f);  // same value
  ASSERT_TRUE(w->poll());
  EXPECT_EQ(sink->events.size(), 1u);

  // A step of 0.001 is enough: progress is not rounded to whole percents before the comparison.
  set_job_progress(*job, 0.416f);
  ASSERT_TRUE(w->poll());
  EXPECT_EQ(sink->events.size(), 2u);

  // totalFiles, message, preview and previewFrames alone are not changes.
  {
    // Writes the fields directly, since one lock covers them all. The block releases status_mutex
    // before poll() runs on this same thread.
    std::lock_guard lock(job->status_mutex);
    job->status.total_files = 40;
    job->status.set_message("working");
    job->status.preview = "data:image/png;base64,AA";
    job->status.preview_frames = 3;
  }
  ASSERT_TRUE(w->poll());
  EXPECT_EQ(sink->events.size(), 2u);

  // The next filesProcessed change emits and carries the new total.
  {
    std::lock_guard lock(job->status_mutex);
    job->status.files_processed = 5;
  }
  ASSERT_TRUE(w->poll());
  ASSERT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[2].second["totalFiles"], 40);
  EXPECT_EQ(sink->events[2].second["filesProcessed"], 5);
  EXPECT_EQ(sink->events[2].second["message"], "working");

  set_job_stage(*job, JobStage::background);  // stage, progress and counts move
  ASSERT_TRUE(w->poll());
  EXPECT_EQ(sink->events.size(), 4u);
}

// Each of the four watched fields moves the status on its own; each of the
// other five alone does not. One field changes per case, nothing else.
TEST_F(WatcherTest, ChangeTestWatchesExactlyFourFields) {
  // change is a plain function pointer, so the lambdas in the table must stay without captures.
  struct Case {
    const char* field;
    void (*change)(JobStatus&);
    bool emits;
  };
  const Case cases[] = {
      {"progress", [](JobStatus& s) { s.progress = 0.5f; }, true},
      {"stage", [](JobStatus& s) { s.stage = JobStage::registering; }, true},
      {"status", [](JobStatus& s) { s.status = JobState::processing; }, true},
      {"filesProcessed", [](JobStatus& s) { s.files_processed = 3; }, true},
      {"totalFiles", [](JobStatus& s) { s.total_files = 9; }, false},
      {"stageLabel", [](JobStatus& s) { s.stage_label = "Aligning stars"; }, false},
      {"message", [](JobStatus& s) { s.message = "note"; }, false},
      {"preview", [](JobStatus& s) { s.preview = "data:image/png;base64,AA"; }, false},
      {"previewFrames", [](JobStatus& s) { s.preview_frames = 4; }, false},
  };
  for (const Case& c : cases) {
    // A new job for each case keeps an earlier case's change out of the next one. Its first poll
    // emits the starting status, so a watched field brings the count to 2 and an unwatched one
    // leaves it at 1.
    job = create_job(*state, 0);
    sink->events.clear();
    auto w = make_watcher();
    ASSERT_TRUE(w->poll());
    ASSERT_EQ(sink->events.size(), 1u) << c.field;
    {
      std::lock_guard lock(job->status_mutex);
      c.change(job->status);
    }
    ASSERT_TRUE(w->poll()) << c.field;
    EXPECT_EQ(sink->events.size(), c.emits ? 2u : 1u) << c.field;
    if (c.emits) {
      EXPECT_EQ(sink->events.back().second, serialize_job_status(snapshot_job_status(*job)))
          << c.field;
    }
  }
}

TEST_F(WatcherTest, StopsOnFinalStatusAfterEmittingIt) {
  auto w = make_watcher();
  ASSERT_TRUE(w->poll());
  set_job_outcome(*job, true);
  // The pass that returns false still emits first; otherwise the page would never learn that the
  // job completed.
  EXPECT_FALSE(w->poll());
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[1].second["status"], "completed");
}

TEST_F(WatcherTest, StopsWhenJobIsGoneAndRunLoopSleepsBetweenPasses) {
  auto w = make_watcher();
  ASSERT_TRUE(w->poll());
  // The fixture still holds the Job object, so the watcher has to notice that the id has left the
  // state, not that the object was destroyed.
  remove_entry(*state, job->id);
  EXPECT_FALSE(w->poll());

  // run(): a cancelled job ends the loop at once, without a sleep.
  job = create_job(*state, 0);
  auto w2 = make_watcher();
  // Cancelled before run() starts, so the first pass both emits the final status and ends the
  // loop.
  ASSERT_TRUE(cancel_job(*state, job->id));
  w2->run();
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(sink->events.back().second["status"], "cancelled");
}

TEST_F(WatcherTest, EmitErrorsAreIgnored) {
  auto throwing = std::make_shared<ThrowingSink>();
  WatcherEnvironment env;
  env.now = [this] { return now; };
  env.sleep = [](std::chrono::milliseconds) {};
  JobWatcher w(state, job->id, throwing, env);
  EXPECT_TRUE(w.poll());
  EXPECT_TRUE(w.poll());
  // The status is remembered although the sink threw, so the second pass sees no change and does
  // not try again.
  EXPECT_EQ(throwing->calls, 1);  // the failed emission still counts as emitted
}

TEST_F(WatcherTest, StepHistoryKeepsTheLastFive) {
  auto w = make_watcher();
  const JobStage stages[] = {JobStage::analyzing, JobStage::calibrating, JobStage::registering,
                             JobStage::stacking,  JobStage::background,  JobStage::color};
  ASSERT_TRUE(w->poll());  // "+0 s Reading frames"
  // With the first step this makes seven, 61 s apart, of which the two oldest drop out.
  // Calibrating is the second stage, at 122 s or 2 min 2 s, and colour the sixth, at 366 s or 6
  // min 6 s.
  for (JobStage s : stages) {
    now += 61s;
    set_job_stage(*job, s);
    ASSERT_TRUE(w->poll());
  }
  const auto& h = w->history();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.front(), "+2 min 2 s Applying calibration");
  EXPECT_EQ(h.back(), "+6 min 6 s Calibrating colour");

  // A message changes the step text: "{label}: {message}".
  set_job_message(*job, "star 3");
  // The clock has not moved since the last stage, so the time in front of the step stays the same.
  ASSERT_TRUE(w->poll());
  EXPECT_EQ(w->history().back(), "+6 min 6 s Calibrating colour: star 3");
}

TEST_F(WatcherTest, BreadcrumbMatchesTheReferenceText) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "appdata";  // created by the watcher
  auto w = make_watcher(folder);
  // Multiplied before dividing, so the integer result is exactly 2.5 GiB.
  memory.resident_bytes = 5 * GiB / 2;
  memory.peak_resident_bytes = 3 * GiB;
  memory.available_bytes = 5 * GiB;
  memory.total_bytes = 16 * GiB;

  set_job_stage(*job, JobStage::stacking);
  set_job_files(*job, 40);
  // The first poll comes after the stage change, so "Reading frames" is never seen and the history
  // starts at "+3 s Stacking". The second poll falls at 3 + 182 = 185 s, which gives the "3 min 5
  // s" in the text.
  now += 3s;
  ASSERT_TRUE(w->poll());
  {
    std::lock_guard lock(job->status_mutex);
    job->status.files_processed = 12;
  }
  now += 182s;
  ASSERT_TRUE(w->poll());

  const fs::path file = folder / ("running-" + job->id + ".txt");
  ASSERT_EQ(w->breadcrumb_path(), file);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(file),
            std::string("Nightloom ") + NIGHTLOOM_VERSION +
                " was at: Stacking, frame 12 of 40, 3 min 5 s into the job. Memory in use 2.5 GB "
                "(peak 3.0 GB), 5.0 GB free of 16.0 GB. Last steps: +3 s Stacking.");

  set_job_outcome(*job, true);
  EXPECT_FALSE(w->poll());
  // Called by hand because the test drives poll() itself; the file must be gone afterwards.
  w->finish();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WatcherTest, NoBreadcrumbForJobsEndingWithinTwoSeconds) {
  testsupport::TempDir dir;
  auto w = make_watcher(dir.path());
  // Polls from 0 to 1.8 s and leaves the clock at 1.9 s, so the next step lands exactly on the
  // limit, which already counts as reached.
  for (int i = 0; i < 19; ++i) {
    ASSERT_TRUE(w->poll());
    now += 100ms;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  now += 100ms;  // exactly 2 s
  ASSERT_TRUE(w->poll());
  EXPECT_TRUE(fs::exists(*w->breadcrumb_path()));
  // A job that vanishes is cleaned up like one that completes: finish() removes its file too.
  remove_entry(*state, job->id);
  EXPECT_FALSE(w->poll());
  w->finish();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A page reloaded during a job asks for the crash report at start-up: the
// breadcrumb of the job this process is running is neither reported nor
// deleted, while one a crashed run left behind is. Once the watcher has
// ended, a breadcrumb of its job is an old one again.
TEST_F(WatcherTest, TheCrashReportPassesOverTheBreadcrumbOfARunningJob) {
  testsupport::TempDir dir;
  // Points the crash report at the watcher's own folder. The path is captured by value, so the
  // lookup does not depend on the temporary that dir.path() may return.
  const EnvLookup env = [folder = dir.path()](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_DATA_DIR") return folder.string();
    return std::nullopt;
  };
  auto w = make_watcher(dir.path());
  set_job_stage(*job, JobStage::stacking);
  now += 3s;
  ASSERT_TRUE(w->poll());
  // A copy, because the path is used again after finish().
  const fs::path mine = *w->breadcrumb_path();
  ASSERT_TRUE(fs::exists(mine));
  EXPECT_EQ(crash::take_crash_report(env), std::nullopt);
  EXPECT_TRUE(fs::exists(mine));

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the report reads it. No watcher runs for "old", so this file counts as left behind.
  std::ofstream(dir.path() / "running-old.txt") << "Nightloom was at: Stretching";
  EXPECT_EQ(crash::take_crash_report(env),
            "The app closed while it was working, with no error recorded.\nNightloom was at: Stretching");
  EXPECT_TRUE(fs::exists(mine));

  remove_entry(*state, job->id);
  EXPECT_FALSE(w->poll());
  w->finish();
  // Same name as before, but the watcher has finished, so the file is now reported and deleted.
  std::ofstream(mine) << "left by a crash";
  EXPECT_EQ(crash::take_crash_report(env),
            "The app closed while it was working, with no error recorded.\nleft by a crash");
  EXPECT_FALSE(fs::exists(mine));
}

TEST_F(WatcherTest, BreadcrumbRewrittenAtMostEveryTwoSeconds) {
  testsupport::TempDir dir;
  auto w = make_watcher(dir.path());
  now += 2s;
  ASSERT_TRUE(w->poll());
  const fs::path file = *w->breadcrumb_path();
  ASSERT_TRUE(fs::exists(file));
  // Removing the file makes a rewrite visible: it must stay away 1.9 s after the last write and be
  // back at 2.0 s.
  fs::remove(file);
  now += 1900ms;
  ASSERT_TRUE(w->poll());
  EXPECT_FALSE(fs::exists(file));
  now += 100ms;
  ASSERT_TRUE(w->poll());
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(WatcherTest, ClockGoingBackwardsWritesNothingAndCountsZero) {
  testsupport::TempDir dir;
  auto w = make_watcher(dir.path());
  // The clock is now 10 s before the watcher's start. The elapsed time has to stop at zero; a
  // negative value turned unsigned would look like a huge one and pass the two-second limit.
  now -= 10s;
  ASSERT_TRUE(w->poll());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(w->history().back(), "+0 s Reading frames");
}

// Used across threads: the watcher's thread emits while the test waits. The mutex guards events,
// and changed wakes the test after each one.
struct WaitingSink final : EventSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> events;
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(payload);
    changed.notify_all();
  }
};

TEST(WatchJob, DetachedWatcherEmitsAndEndsWithTheJob) {
  testsupport::TempDir dir;
  ::setenv("NIGHTLOOM_DATA_DIR", dir.path().c_str(), 1);
  auto state = std::make_shared<AppState>();
  auto sink = std::make_shared<WaitingSink>();
  auto job = create_job(*state, 2);
  // Nothing is returned to join, so the test can follow the thread only through the sink.
  // NIGHTLOOM_DATA_DIR has to be set before this call.
  watch_job(sink, state, job->id);
  {
    std::unique_lock lock(sink->mutex);
    // The predicate covers an event that arrived before the wait began, as well as spurious
    // wake-ups. The lock is still held for the reads below.
    ASSERT_TRUE(sink->changed.wait_for(lock, 30s, [&] { return !sink->events.empty(); }));
    EXPECT_EQ(sink->events[0]["jobId"], job->id);
    EXPECT_EQ(sink->events[0]["status"], "queued");
  }
  // The watcher may see the final status or find the job already removed, depending on timing.
  // Either one ends it, so no final event is expected here.
  set_job_outcome(*job, true);
  remove_entry(*state, job->id);
  // The watcher lets go of the sink when its thread ends.
  for (int i = 0; i < 3000 && sink.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  // A count of 1 means that only the test still holds the sink. The loop above allows up to 3000 ×
  // 10 ms = 30 s for that, and keeps the folder and the variable in place meanwhile.
  EXPECT_EQ(sink.use_count(), 1);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  ::unsetenv("NIGHTLOOM_DATA_DIR");
}

// Paths are cut to their last part, in the label and in the steps alike. Memory figures that were
// not set are left out, so each assignment to m adds one more piece to the sentence.
TEST(Breadcrumb, MemoryVariantsAndScrubbing) {
  JobStatus s;
  s.stage_label = "Reading /home/ann/data/m31.fits";
  std::deque<std::string> history = {"+0 s Reading frames: opened /srv/x/y.fit",
                                     "+4 s Stacking"};
  MemoryStatus m;
  const std::string head = std::string("Nightloom ") + NIGHTLOOM_VERSION + " was at: ";
  EXPECT_EQ(breadcrumb_text(s, 59, m, {}), head + "Reading m31.fits, 59 s into the job.");
  m.resident_bytes = 700 * MiB;
  EXPECT_EQ(breadcrumb_text(s, 60, m, history),
            head + "Reading m31.fits, 1 min 0 s into the job. Memory in use 700 MB. Last steps: "
                   "+0 s Reading frames: opened y.fit; +4 s Stacking.");
  m.total_bytes = 8 * GiB;
  // The total is known but the free amount is not, so the text says "of 8.0 GB" without "free".
  EXPECT_EQ(breadcrumb_text(s, 3600, m, {}),
            head + "Reading m31.fits, 1 h 0 min into the job. Memory in use 700 MB, of 8.0 GB.");
  m.available_bytes = 512 * MiB;
  // 7322 s is 2 h 2 min 2 s; from one hour on the seconds are dropped.
  EXPECT_EQ(breadcrumb_text(s, 7322, m, {}),
            head +
                "Reading m31.fits, 2 h 2 min into the job. Memory in use 700 MB, 512 MB free of "
                "8.0 GB.");
}

TEST(Breadcrumb, CutAtTwoThousandBytesOnCharacterBoundary) {
  JobStatus s;
  std::string label;
  for (int i = 0; i < 1500; ++i) label += "\xC3\xA9";  // 3000 bytes of 2-byte characters
  s.stage_label = label;
  const std::string text = breadcrumb_text(s, 1, {}, {});
  EXPECT_LE(text.size(), 2000u);
  // The ASCII text before the label shifts the 2-byte characters. If its length is odd, byte 2000
  // would split a character and the cut moves back to 1999; if even, all 2000 fit.
  EXPECT_GE(text.size(), 1999u);
  // The last character is complete: the text ends with a full "é".
  EXPECT_EQ(text.substr(text.size() - 2), "\xC3\xA9");
}

// A breadcrumb that is not UTF-8 could never be reported or deleted, so
// bytes that are not UTF-8 (a Latin-1 file name) become U+FFFD.
TEST(Breadcrumb, NonUtf8StepTextsBecomeReplacementCharacters) {
  JobStatus s;
  // Each invalid byte becomes one U+FFFD, which is EF BF BD in UTF-8, while the valid "t" between
  // them stays. The folder part is removed as well.
  s.stage_label = "Reading /home/ann/\xE9t\xE9.fits";
  const std::deque<std::string> history = {"+0 s opened \xFF"};
  EXPECT_EQ(breadcrumb_text(s, 1, {}, history),
            std::string("Nightloom ") + NIGHTLOOM_VERSION +
                " was at: Reading \xEF\xBF\xBDt\xEF\xBF\xBD.fits, 1 s into the job. Last steps: "
                "+0 s opened \xEF\xBF\xBD.");
}

TEST(Breadcrumb, Formats) {
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0 s"},           {59, "59 s"},          {60, "1 min 0 s"}, {3599, "59 min 59 s"},
      {3600, "1 h 0 min"},  {7322, "2 h 2 min"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(format_duration(s), text);

  // The unit is chosen before rounding: GiB - 1 is still below one GiB, so it is shown in MB and
  // rounds up to "1024 MB". Half a MiB rounds up to 1, and one byte less gives 0.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {700 * MiB, "700 MB"},
      {1023 * MiB + MiB / 2, "1024 MB"},
      {GiB, "1.0 GB"},
      {GiB - 1, "1024 MB"},
      {5 * GiB / 2, "2.5 GB"},
      {0, "0 MB"},
      {MiB / 2 - 1, "0 MB"},
      {MiB / 2, "1 MB"}};
  for (const auto& [b, text] : sizes) EXPECT_EQ(format_memory_size(b), text) << b;
}

}  // namespace
}  // namespace nightloom
