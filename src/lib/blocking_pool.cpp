/*
 * Runs blocking tasks on threads made on demand, up to a limit, and kept until the pool stops.
 * post queues a task, workers take the oldest first, and close ends the intake and cancels what
 * has not started. One mutex guards the queue and counters; task callbacks run without it, so a
 * task can post another.
 */
#include "lib/blocking_pool.hpp"

#include <algorithm>
#include <utility>

#include "crash/crash_notes.hpp"

namespace nightloom {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

// Tasks already running are waited for, so one that never returns blocks destruction.
BlockingPool::~BlockingPool() {
  close();
  for (auto& t : threads_) t.join();
}

void BlockingPool::close() {
  std::deque<Queued> never_started;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    never_started.swap(queue_);
  }
  work_ready_.notify_all();
  for (auto& q : never_started) {
    if (q.task.cancelled) q.task.cancelled(q.id);
  }
  // Idle now, when nothing is running.
  std::lock_guard lock(mutex_);
  if (running_ == 0) idle_.notify_all();
}

bool BlockingPool::idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

std::uint64_t BlockingPool::post(Task task) {
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mutex_);
    id = next_id_++;
    if (!stopping_) {
      queue_.push_back({id, std::move(task)});
      // One idle thread with two queued tasks gives 1 < 2, so another thread is made if the limit
      // allows; at the limit the task waits its turn.
      if (idle_threads_ < queue_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { worker(); });
      }
      lock.unlock();
      work_ready_.notify_one();
      return id;
    }
  }
  if (task.cancelled) task.cancelled(id);
  return id;
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::worker() {
  crash::install_alternate_signal_stack();
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_threads_;
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_threads_;
    if (queue_.empty()) return;  // stopping and nothing left
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    q.task.run(q.id);
    q = Queued{};  // the task's captures go before the pool counts it done
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace nightloom
