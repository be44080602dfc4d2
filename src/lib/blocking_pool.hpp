// The pool for blocking work that task and job commands run on.
//
// Each posted task gets a number (1, 2, ... in posting order) that failure
// texts name. The pool starts a thread whenever a task is posted and no
// thread is idle, up to `max_threads`; threads then stay until the pool is
// destroyed. Tasks may block (waiting for a dialog, reading files) without
// holding others back while threads remain.
//
// Destruction (or `close`) stops taking tasks and hands every task that has
// not started to its `cancelled` callback; destruction then waits for the
// running ones to return. A task
// posted after that point is cancelled at once.
//
// Each worker thread has an alternate signal stack, so that a stack overflow
// in a worker still reaches the fatal-signal handler.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nightloom {

class BlockingPool {
 public:
  struct Task {
    /// The work; receives the task's number. Must not throw (the dispatcher
    /// catches at its boundary); a throw here ends the process.
    std::function<void(std::uint64_t task_id)> run;
    /// Called instead of `run` when the pool ends before the task started.
    std::function<void(std::uint64_t task_id)> cancelled;
  };

  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues `task` and answers its number.
  std::uint64_t post(Task task);

  /// Waits until no task is queued or running (the harness and tests).
  void wait_idle();

  /// Stops taking tasks, as destruction does, without waiting: every task
  /// not started yet goes to its `cancelled` callback, the running ones go
  /// on, and a task posted afterwards is cancelled at once.
  void close();
  /// Whether no task is queued or running now.
  [[nodiscard]] bool idle() const;

  /// Threads started so far.
  [[nodiscard]] std::size_t thread_count() const;

 private:
  struct Queued {
    std::uint64_t id;
    Task task;
  };
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<Queued> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_threads_ = 0;
  std::size_t running_ = 0;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace nightloom
