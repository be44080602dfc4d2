/*
 * Checks a worker that runs posted tasks one after another on a thread of its own and gives back a
 * future for each. The thread starts with a post, survives a task that throws, finishes its queue
 * on stop or destruction, and starts again when something is posted after a stop.
 */
#include "pipeline/planetary/planetary_side_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nightloom::pipeline {
namespace {

TEST(PlanetarySideThread, RunsTasksInOrderOnOneThreadOfItsOwn) {
  PlanetarySideThread side;
  EXPECT_FALSE(side.started());
  std::vector<int> order;
  std::vector<std::thread::id> ids;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    // Both vectors are filled without a lock. That works because one thread runs the tasks in
    // turn, and the get calls below finish before the vectors are read.
    done.push_back(side.post([&order, &ids, i] {
      order.push_back(i);
      ids.push_back(std::this_thread::get_id());
    }));
  }
  for (auto& d : done) d.get();
  EXPECT_TRUE(side.started());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(ids.size(), 6u);
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_NE(ids.front(), std::this_thread::get_id());
}

TEST(PlanetarySideThread, ATasksExceptionReachesItsFutureAndLaterTasksStillRun) {
  PlanetarySideThread side;
  auto failing = side.post([] { throw std::runtime_error("no room"); });
  int ran = 0;
  auto next = side.post([&ran] { ran = 1; });
  EXPECT_THROW(failing.get(), std::runtime_error);
  next.get();
  EXPECT_EQ(ran, 1);
}

TEST(PlanetarySideThread, StopWaitsForPostedTasksAndALaterPostStartsAgain) {
  PlanetarySideThread side;
  std::atomic<int> count{0};
  std::atomic<bool> release{false};
  auto first = side.post([&] {
    while (!release.load()) std::this_thread::yield();
    ++count;
  });
  auto second = side.post([&] { ++count; });
  // The first task spins until this is set, so it has to come before stop, which would otherwise
  // wait for that task without end.
  release = true;
  side.stop();
  EXPECT_EQ(count.load(), 2);
  // A wait of zero seconds only polls: both futures must already be ready when stop returns.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  side.post([&] { ++count; }).get();
  EXPECT_EQ(count.load(), 3);
}

TEST(PlanetarySideThread, DestructionWaitsForThePostedTasks) {
  std::atomic<int> count{0};
  {
    PlanetarySideThread side;
    // The futures are dropped without a get, so the count of 4 below rests on the destructor at
    // the end of this block.
    for (int i = 0; i < 4; ++i) (void)side.post([&count] { ++count; });
  }
  EXPECT_EQ(count.load(), 4);
}

}  // namespace
}  // namespace nightloom::pipeline
