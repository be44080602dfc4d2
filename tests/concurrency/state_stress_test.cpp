// Many threads store, look up, change and remove sessions and jobs while job
// watchers poll, emit and write breadcrumbs. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/job_watcher.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/session/session_json.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;

struct StateCountingSink final : EventSink {
  std::mutex mutex;
  std::map<std::string, std::vector<Json>> by_job;
  void emit(std::string_view name, const Json& payload) override {
    // Watchers of different jobs insert into the same map, so the lock covers the whole call.
    std::lock_guard lock(mutex);
    if (name == kJobProgressEvent) by_job[payload["jobId"].get<std::string>()].push_back(payload);
  }
};

// Every fourth frame carries an error: with 8 frames, those at index 3 and 7. The error is set
// before automatic_choice is given the frame, and the selection check in the session worker relies
// on this pattern.
Session small_session(const std::string& id, int frames) {
  Session s;
  s.analysis.session_id = id;
  for (int i = 0; i < frames; ++i) {
    SessionFrame f;
    f.index = static_cast<std::uint64_t>(i);
    if (i % 4 == 3) f.error = "unreadable";
    f.selected = pipeline::automatic_choice(f);
    s.analysis.frames.push_back(std::move(f));
  }
  return s;
}

TEST(StateStress, JobsSessionsAndWatchersUnderLoad) {
  auto state = std::make_shared<AppState>();
  auto sink = std::make_shared<StateCountingSink>();
  const testsupport::TempDir scratch;
  const fs::path crumbs = scratch.path();

  constexpr int kJobThreads = 4;
  constexpr int kJobsPerThread = 12;
  constexpr int kSessionThreads = 4;
  constexpr int kSessionRounds = 400;

  std::mutex shared_mutex;  // guards `watchers` and `live_ids`
  std::vector<std::thread> watchers;
  std::vector<std::string> live_ids;
  std::atomic<int> jobs_done{0};

  auto job_worker = [&](int seed) {
    // A fixed seed repeats the same random numbers on every run, though the interleaving of
    // threads still varies.
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (int n = 0; n < kJobsPerThread; ++n) {
      auto job = create_job(*state, 10);
      WatcherEnvironment env;
      // Each reading of the fake clock moves one second on, so breadcrumbs
      // are written after a few polls; the real sleep is short.
      auto tick = std::make_shared<std::int64_t>(0);
      // The counter is shared by the copies of env and outlives this loop pass, since the watcher
      // thread may still read it later. The first reading is 1 second.
      env.now = [tick] {
        return WatcherEnvironment::Clock::time_point(std::chrono::seconds(++*tick));
      };
      env.sleep = [](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      };
      env.memory = [] { return MemoryStatus{1u << 30, 1u << 30, 2ull << 30, 8ull << 30}; };
      env.folder = crumbs;
      {
        // Job threads append to both vectors and the poker reads live_ids, so both are changed
        // under the lock. The watcher starts before the job does any work.
        std::lock_guard lock(shared_mutex);
        live_ids.push_back(job->id);
        watchers.emplace_back(
            [state, sink, id = job->id, env]() { JobWatcher(state, id, sink, env).run(); });
      }
      StepContext ctx = job_step_context(job);
      bool stop = false;
      for (int step = 0; step < 40 && !stop; ++step) {
        // The stage cycles through 0 to 9 four times in a full run, while progress climbs from 0
        // to 39/40.
        set_job_stage(*job, static_cast<JobStage>(step % 10));
        set_job_files(*job, 10);
        set_job_message(*job, fmt::format("frame {}", step));
        stop = !ctx.report(static_cast<float>(step) / 40.0f);
        // Each step lasts at least 50 to 249 microseconds against a watcher sleep of 300, so a
        // full run leaves time for several polls.
        std::this_thread::sleep_for(std::chrono::microseconds(50 + rng() % 200));
      }
      // Asks the job rather than using stop, because a cancel can arrive after the last report.
      set_job_outcome(*job, !job->is_cancelled());
      EXPECT_EQ(snapshot_job_status(*job).status,
                job->is_cancelled() ? JobState::cancelled : JobState::completed);
      remove_entry(*state, job->id);
      jobs_done.fetch_add(1);
    }
  };

  // Reads and cancels jobs by id from outside, as the page's commands do.
  std::atomic<bool> poking{true};
  std::atomic<int> cancels{0};
  auto poker = [&] {
    std::mt19937 rng(99);
    while (poking.load()) {
      std::string id;
      {
        std::lock_guard lock(shared_mutex);
        // Ids stay listed after their jobs are removed, so many lookups are for jobs already gone.
        // A null status is therefore accepted, as is the empty id used before the first job
        // exists.
        if (!live_ids.empty()) id = live_ids[rng() % live_ids.size()];
      }
      const Json s = job_status(*state, id);
      if (!s.is_null()) {
        EXPECT_EQ(s["jobId"], id);
      }
      // The random test comes first, so a cancel is tried in about one round out of 16.
      if (rng() % 16 == 0 && cancel_job(*state, id)) cancels.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 100));
    }
  };

  auto session_worker = [&](int seed) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (int r = 0; r < kSessionRounds; ++r) {
      // Four workers share eight ids, so they often store, edit and close the same session at
      // once.
      const std::string id = fmt::format("s{}", rng() % 8);
      switch (rng() % 4) {
        case 0:
          (void)store_session(*state, small_session(id, 8));
          break;
        case 1:
          if (auto e = find_session(*state, id)) {
            std::lock_guard lock(e->mutex);
            // The range is 0 to 8 but stored sessions have frames 0 to 7, so 8 asks for a frame
            // that does not exist. An empty result is accepted; a returned selection must not hold
            // frame 3 or 7.
            const auto index = static_cast<std::uint64_t>(rng() % 9);
            auto sel = pipeline::set_frame_selection(e->session, index, rng() % 2 == 0);
            if (sel) {
              for (auto i : *sel) EXPECT_NE(i % 4, 3u);
            }
          }
          break;
        case 2:
          if (auto e = find_session(*state, id)) {
            SessionAnalysis copy;
            {
              // Only the reset and the clone need the lock. Serializing works on the private copy,
              // so other threads can use the session meanwhile.
              std::lock_guard lock(e->mutex);
              (void)pipeline::reset_frame_selection(e->session);
              copy = clone_session_analysis(e->session.analysis);
            }
            Json out = Json::object();
            serialize_session_analysis(out, copy);
            EXPECT_EQ(out["analysis"]["sessionId"], id);
          }
          break;
        // The session may never have been stored or may already be closed by another worker, so
        // the result is ignored.
        default:
          (void)close_session(*state, id);
          break;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kJobThreads; ++i) threads.emplace_back(job_worker, i + 1);
  for (int i = 0; i < kSessionThreads; ++i) threads.emplace_back(session_worker, 100 + i);
  // Kept out of the threads vector because it loops until poking is cleared; joining it along with
  // the workers would never return.
  std::thread poke(poker);
  for (auto& t : threads) t.join();
  poking.store(false);
  poke.join();
  {
    std::lock_guard lock(shared_mutex);
    // The list is complete only once the job threads are joined. Watchers do not take
    // shared_mutex, so joining them while holding it cannot deadlock.
    for (auto& w : watchers) w.join();
  }

  EXPECT_EQ(jobs_done.load(), kJobThreads * kJobsPerThread);
  EXPECT_EQ(state->jobs.size(), 0u);
  {
    std::lock_guard lock(sink->mutex);
    // An upper bound of 48, not an exact count, because a job can end before its watcher emits
    // anything. At least one must have been seen.
    EXPECT_LE(sink->by_job.size(), static_cast<std::size_t>(kJobThreads * kJobsPerThread));
    EXPECT_FALSE(sink->by_job.empty());
    for (const auto& [id, events] : sink->by_job) {
      for (const Json& e : events) EXPECT_EQ(e.size(), 10u);
    }
  }
  // Every breadcrumb is gone once its watcher has ended.
  EXPECT_TRUE(fs::is_empty(crumbs));
  // Which sessions remain depends on the random rounds, so all eight possible ids are closed
  // before the table is checked.
  for (int i = 0; i < 8; ++i) (void)close_session(*state, fmt::format("s{}", i));
  EXPECT_EQ(state->sessions.size(), 0u);
}

}  // namespace
}  // namespace nightloom
