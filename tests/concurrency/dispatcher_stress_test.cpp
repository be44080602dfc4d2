// Many task and job commands at once, with cancellations and status reads
// racing them. Built under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "crash/panic.hpp"
#include "lib/dispatcher.hpp"

namespace nightloom {
namespace {

// The application-data folder is set before any thread exists: job watchers
// read the environment on their own threads.
const std::string g_data_dir = [] {
  // mkdtemp needs the name to end in six X characters and overwrites them in place, so the string
  // is not const. From then on it holds the real path, which is exported and returned.
  std::string pattern = (std::filesystem::temp_directory_path() / "nl-stress-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  ::setenv("NIGHTLOOM_DATA_DIR", pattern.c_str(), 1);
  return pattern;
}();

// Defined after g_data_dir, so it is destroyed first and can still read the path. The error_code
// overload keeps a failed removal from throwing out of a destructor.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(g_data_dir, ec);
  }
} g_cleanup;

class CountingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    if (name == kJobProgressEvent && payload.contains("jobId")) events.fetch_add(1);
  }
  std::atomic<std::uint64_t> events{0};
};

TEST(DispatcherStress, ConcurrentTasksJobsAndCancels) {
  crash::ScopedPanicHook restore;
  crash::set_panic_hook([](const crash::PanicInfo&) {});

  auto state = std::make_shared<AppState>();
  auto sink = std::make_shared<CountingSink>();
  std::mutex ids_mutex;
  // Guarded by ids_mutex. Ids are only appended, so a job's position never changes and the
  // canceller can walk the list with a plain index.
  std::vector<std::string> live_ids;
  std::atomic<bool> stop_cancelling{false};

  CommandHandlers h = builtin_command_handlers();
  // The references captured here are to locals declared outside the pool's block, so they outlive
  // the workers that use them.
  h["create_image"] = [&](const CommandServices& s, const CommandArgs&) -> CommandResult {
    JobRun run(s, 50);
    std::size_t index = 0;
    {
      // Reading the size and appending under one lock gives each job its own position, the same
      // one the canceller later sees.
      std::lock_guard lock(ids_mutex);
      index = live_ids.size();
      live_ids.push_back(run.id());
    }
    set_job_stage(run.job(), JobStage::stacking);
    auto progress = job_progress_callback(run.shared_job());
    // Jobs at even positions run until they are cancelled; the others end
    // on their own after a while.
    const bool until_cancelled = index % 2 == 0;
    // At even positions the only way out is progress returning false, so the canceller has to
    // reach every one of them. Odd positions stop after 2000 calls.
    for (int i = 0; until_cancelled || i < 2000; ++i) {
      if (!progress(static_cast<float>(i % 100) / 100.0f)) return std::unexpected(Json("Cancelled."));
      if (i % 16 == 0) std::this_thread::yield();
    }
    run.finish(true);
    return Json{{"jobId", run.id()}};
  };
  h["get_render"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    const auto edge = a.integer("maxEdge");
    if (edge % 5 == 0) crash::panic("edge " + std::to_string(edge));
    return Json(edge);
  };

  constexpr int kClients = 6;
  constexpr int kCallsPerClient = 30;
  std::atomic<int> resolved{0};
  std::atomic<int> rejected{0};
  std::atomic<int> wrong{0};
  std::atomic<int> settled_twice{0};
  std::atomic<int> cancelled{0};
  {
    BlockingPool pool(16);
    // The handler table is moved from here, so overrides must be installed before this line.
    Dispatcher d(CommandServices{state, sink}, pool, std::move(h));

    std::thread canceller([&] {
      std::size_t next = 0;
      while (!stop_cancelling.load()) {
        std::string id;
        std::size_t position = 0;
        {
          // The lock covers only the copy of the id. Holding it during the calls below would block
          // create_image, which takes the same mutex.
          std::lock_guard lock(ids_mutex);
          if (next < live_ids.size()) {
            position = next;
            id = live_ids[next++];
          }
        }
        if (id.empty()) {
          std::this_thread::yield();
          continue;
        }
        (void)d.call("job_status", Json{{"jobId", id}}).get();
        // This parity must match until_cancelled in the handler. An even job cannot end by itself,
        // so its cancel must answer true.
        if (position % 2 == 0) {
          const Reply r = d.call("cancel_job", Json{{"jobId", id}}).get();
          if (r.value != true) wrong++;
        }
      }
    });

    // Joining the clients shows only that the calls were dispatched; the latch waits for all 180
    // replies.
    std::latch done(kClients * kCallsPerClient);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kCallsPerClient; ++i) {
          const int n = c * kCallsPerClient + i;
          const bool job = n % 3 == 0;
          auto once = std::make_shared<std::atomic<bool>>(false);
          // The flag, job and n are captured by value because the client's loop moves on before
          // the reply arrives.
          Resolver resolver = [&, once, job, n](Reply r) {
            if (once->exchange(true)) settled_twice++;
            (r.resolved ? resolved : rejected)++;
            bool ok = false;
            if (job) {
              // Both endings are accepted: positions follow the order in which handlers start, not
              // n. The exact split is checked by the total at the end.
              ok = (r.resolved && r.value.contains("jobId")) || (!r.resolved && r.value == "Cancelled.");
              if (!r.resolved) cancelled++;
            } else if (n % 5 == 0) {
              // For example, n = 5 must be rejected by the panic, while n = 15 is a job and never
              // gets here.
              ok = !r.resolved && r.value.get<std::string>().starts_with("Render stopped unexpectedly");
            } else {
              ok = r.resolved && r.value == n;
            }
            if (!ok) wrong++;
            // Counted down last, so the counters are complete when the wait ends.
            done.count_down();
          };
          if (job) {
            d.dispatch(Invoke{"create_image", Json{{"sessionId", "s"}}, resolver});
          } else {
            d.dispatch(Invoke{"get_render",
                              Json{{"sessionId", "s"}, {"style", "natural"}, {"maxEdge", n}},
                              resolver});
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    done.wait();
    // The canceller must run until every reply is in; stopped sooner, it could leave even jobs
    // looping and the latch waiting forever.
    stop_cancelling = true;
    canceller.join();
    pool.wait_idle();
  }
  EXPECT_EQ(resolved + rejected, kClients * kCallsPerClient);
  EXPECT_EQ(settled_twice.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Every job has ended and left the table, cancelled or not.
  EXPECT_EQ(state->jobs.size(), 0u);
  // With 180 calls, every third is a job, giving 60, and half of those sit at even positions,
  // giving 30 cancelled.
  EXPECT_EQ(live_ids.size(), static_cast<std::size_t>(kClients * kCallsPerClient / 3));
  EXPECT_EQ(cancelled.load(), kClients * kCallsPerClient / 6);
}

}  // namespace
}  // namespace nightloom
