/*
 * Runs a BlockingPool with tasks that block on latches, so that the number of threads and the fate
 * of queued tasks can be told without timing. Each posted item is a pair of callables, one to run
 * and one to call on cancelling, and both receive the task's number, counted from 1. The bodies
 * hold references to latches and lists of the test, so the pool has to end before those do.
 */
#include "lib/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>

namespace nightloom {
namespace {

TEST(BlockingPool, NumbersTasksAndGrowsWhileTasksBlock) {
  constexpr int kTasks = 6;
  std::latch all_started(kTasks);
  std::latch release(1);
  std::mutex m;
  std::set<std::uint64_t> seen;
  // There is room for 8 threads, while 6 tasks lead to 6: threads are made on demand.
  BlockingPool pool(8);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kTasks; ++i) {
    ids.push_back(pool.post({[&](std::uint64_t id) {
                               {
                                 std::lock_guard lock(m);
                                 seen.insert(id);
                               }
                               all_started.count_down();
                               release.wait();
                             },
                             nullptr}));
  }
  // Every task blocks until all have started: only a pool that grows to one
  // thread per waiting task gets here.
  all_started.wait();
  release.count_down();
  pool.wait_idle();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(pool.thread_count(), 6u);
  // Idle threads are reused.
  pool.post({[](std::uint64_t) {}, nullptr});
  pool.wait_idle();
  EXPECT_EQ(pool.thread_count(), 6u);
}

TEST(BlockingPool, QueuedTasksAreCancelledWhenThePoolEnds) {
  std::latch running(1);
  std::latch release(1);
  std::atomic<int> ran{0};
  std::vector<std::uint64_t> cancelled;
  std::mutex m;
  auto cancel = [&](std::uint64_t id) {
    std::lock_guard lock(m);
    cancelled.push_back(id);
  };
  {
    auto pool = std::make_unique<BlockingPool>(1);
    pool->post({[&](std::uint64_t) {
                  running.count_down();
                  release.wait();
                  ran++;
                },
                cancel});
    running.wait();
    pool->post({[&](std::uint64_t) { ran++; }, cancel});
    pool->post({[&](std::uint64_t) { ran++; }, cancel});
    // Ending the pool waits for the running task, so it needs its own thread; the test thread
    // stays free to open the latch.
    std::thread ender([&] { pool.reset(); });
    // The ending pool cancels the two queued tasks while the first still runs.
    while (true) {
      std::lock_guard lock(m);
      if (cancelled.size() == 2) break;
    }
    release.count_down();
    ender.join();
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(cancelled, (std::vector<std::uint64_t>{2, 3}));
}

}  // namespace
}  // namespace nightloom
