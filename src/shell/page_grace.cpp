#include "shell/page_grace.hpp"

#include <algorithm>
#include <utility>

namespace nightloom::shell {

PageGrace::PageGrace(Gone gone, Clock::duration grace) : gone_(std::move(gone)), grace_(grace) {}

PageGrace::~PageGrace() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PageGrace::opened(const std::string& page, const std::string& replaces, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(page);
    if (!replaces.empty() && replaces != page) waiting_.insert_or_assign(replaces, Waiting{now, page});
  }
  wake_.notify_all();
}

void PageGrace::closed(const std::string& page, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // A page already replaced keeps its nearer end.
    waiting_.try_emplace(page, Waiting{now + grace_, std::string()});
  }
  wake_.notify_all();
}

std::vector<PageGrace::GivenUp> PageGrace::take_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<GivenUp> out;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.deadline <= now) {
      out.push_back(GivenUp{it->first, std::move(it->second.successor)});
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void PageGrace::start() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void PageGrace::run() {
  while (true) {
    for (const GivenUp& given_up : take_due(Clock::now())) gone_(given_up.page, given_up.successor);
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    auto next = Clock::time_point::max();
    for (const auto& [page, waiting] : waiting_) next = std::min(next, waiting.deadline);
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else if (next > Clock::now()) {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace nightloom::shell
