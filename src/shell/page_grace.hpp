// What becomes of a page's work under `--serve` when the page goes away.
//
// A page's event stream closes when the page is closed or reloaded, and for
// a moment when its connection drops (the browser then opens it again by
// itself within a second or so). A page whose streams have all closed is
// given up once `grace` has passed without one coming back; a reloaded page
// names the page it was, which is given up at once. Giving a page up hands
// it, and the page that took its place if any, to the `Gone` handler, which
// ends its work (its jobs and sessions) and its file dialog.
//
// The bookkeeping takes the time as an argument, so that it can be followed
// step by step; `start` runs it on a thread of its own against the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nightloom::shell {

class PageGrace {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long a page may be without an event stream before it is given up.
  static constexpr std::chrono::seconds kGrace{10};
  /// `successor` is the page that took the given-up page's place on a
  /// reload, or empty when none did.
  using Gone = std::function<void(const std::string& page, const std::string& successor)>;

  explicit PageGrace(Gone gone, Clock::duration grace = kGrace);
  ~PageGrace();
  PageGrace(const PageGrace&) = delete;
  PageGrace& operator=(const PageGrace&) = delete;

  /// A stream of `page` opened: it is not given up. When it names the page
  /// it `replaces`, that page is given up now.
  void opened(const std::string& page, const std::string& replaces, Clock::time_point now = Clock::now());
  /// The last stream of `page` closed: it is given up `grace` from now
  /// unless one opens again.
  void closed(const std::string& page, Clock::time_point now = Clock::now());

  struct GivenUp {
    std::string page;
    std::string successor;
    bool operator==(const GivenUp&) const = default;
  };
  /// The pages whose time ran out by `now`, taken out of the waiting list.
  [[nodiscard]] std::vector<GivenUp> take_due(Clock::time_point now);

  /// Runs the handler for every page as its time runs out, on a thread of
  /// its own, until this object is destroyed.
  void start();

 private:
  void run();

  struct Waiting {
    Clock::time_point deadline;
    std::string successor;
  };
  Gone gone_;
  Clock::duration grace_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Waiting, std::less<>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nightloom::shell
