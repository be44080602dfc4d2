// One thread beside a planetary stacking job, for the job's own work that
// runs while the stacking goes on (the live previews) and for the copies it
// keeps afterwards.
//
// Why one thread and not one per task: glibc gives every thread an allocator
// arena of its own and, for any arena but the main one, keeps the free
// memory at the top of it resident (malloc_trim returns only the free chunks
// below the top). The previews' working memory therefore stays resident in
// their thread's arena after they end. A task later run on the same thread
// allocates from that room first: the stacking job makes the session's kept
// copies of its stack there, in pages the previews already hold, instead of
// in fresh ones just before the finishing's peak. With a thread per task the
// next task may get another arena.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace nightloom::pipeline {

/// Runs posted tasks in order on one thread of its own, started with the
/// first task. Destruction waits for the tasks posted so far, then ends the
/// thread.
class PlanetarySideThread {
 public:
  PlanetarySideThread() = default;
  ~PlanetarySideThread() { stop(); }
  PlanetarySideThread(const PlanetarySideThread&) = delete;
  PlanetarySideThread& operator=(const PlanetarySideThread&) = delete;

  /// Queues `task`; the future is ready when it has run and carries what it
  /// threw. Throws std::system_error when the thread cannot be started.
  template <typename Task>
  std::future<void> post(Task&& task) {
    std::packaged_task<void()> packaged(std::forward<Task>(task));
    std::future<void> done = packaged.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(packaged));
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
      started_ = true;
    }
    wake_.notify_one();
    return done;
  }

  /// Whether a thread was ever started here (read on the posting thread).
  [[nodiscard]] bool started() const noexcept { return started_; }

  /// Waits for the tasks posted so far and ends the thread; a later post
  /// starts a new one.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    stopping_ = false;
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and nothing left
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace nightloom::pipeline
