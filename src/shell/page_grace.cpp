/*
 * Tracks which pages have lost their last stream and tells a handler when one has been away too
 * long. `opened` and `closed` edit the maps under `mutex_` and wake the thread, which sleeps until
 * the earliest deadline and then passes the due pages to `gone_`. `handlers_mutex_` is taken
 * before `mutex_`, and handlers run with `mutex_` released. A handler must not call `opened` or
 * `give_up_due`, since both take `handlers_mutex_`.
 */
#include "shell/page_grace.hpp"

#include <algorithm>
#include <utility>

namespace nightloom::shell {

PageGrace::PageGrace(Gone gone, Back back, Clock::duration grace)
    : gone_(std::move(gone)), back_(std::move(back)), grace_(grace) {}

PageGrace::~PageGrace() {
  {
    // Set under the lock, so that `run` cannot miss it between its check and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PageGrace::opened(const std::string& page, const std::string& replaces, Clock::time_point now) {
  const std::lock_guard handlers(handlers_mutex_);
  bool back = false;
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(page);
    open_.insert(page);
    if (auto it = std::ranges::find(given_up_, page); it != given_up_.end()) {
      given_up_.erase(it);
      back = true;
    }
    if (!replaces.empty() && replaces != page) {
      if (open_.contains(replaces)) {
        replaced_.insert_or_assign(replaces, page);
      } else {
        // A deadline of `now` makes the page due at the next `take_due`.
        waiting_.insert_or_assign(replaces, Waiting{now, page});
      }
    }
  }
  wake_.notify_all();
  if (back && back_) back_(page);
}

void PageGrace::closed(const std::string& page, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    open_.erase(page);
    if (auto it = replaced_.find(page); it != replaced_.end()) {
      waiting_.insert_or_assign(page, Waiting{now, std::move(it->second)});
      replaced_.erase(it);
    } else {
      // Leaves an entry already waiting as it is: a page that was named by its successor keeps its
      // earlier deadline and that successor.
      waiting_.try_emplace(page, Waiting{now + grace_, std::string()});
    }
  }
  wake_.notify_all();
}

std::vector<PageGrace::GivenUp> PageGrace::take_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<GivenUp> out;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.deadline <= now) {
      if (std::ranges::find(given_up_, it->first) == given_up_.end()) {
        if (given_up_.size() >= kRemembered) given_up_.pop_front();
        given_up_.push_back(it->first);
      }
      out.push_back(GivenUp{it->first, std::move(it->second.successor)});
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void PageGrace::give_up_due(Clock::time_point now) {
  const std::lock_guard handlers(handlers_mutex_);
  for (const GivenUp& given_up : take_due(now)) {
    if (gone_) gone_(given_up.page, given_up.successor);
  }
}

void PageGrace::start() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void PageGrace::run() {
  while (true) {
    give_up_due(Clock::now());
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    auto next = Clock::time_point::max();
    for (const auto& [page, waiting] : waiting_) next = std::min(next, waiting.deadline);
    // `max` means that no page waits, so only a notification ends the sleep.
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else if (next > Clock::now()) {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace nightloom::shell
