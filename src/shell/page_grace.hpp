// What becomes of a page's work under `--serve` when the page goes away.
//
// A page's event stream closes when the page is closed or reloaded, and for
// a moment when its connection drops (the browser then opens it again by
// itself within a second or so). A page whose streams have all closed is
// given up once `grace` has passed without one coming back. A reloaded page
// names the page it was: that page is given up at once when it has no open
// stream, and otherwise as soon as its last stream closes, never while one
// is open (a duplicated tab names the tab it was copied from, which is still
// there). Giving a page up hands it, and the page that took its place if
// any, to the `Gone` handler, which ends its work (its jobs and sessions)
// and its file dialog.
//
// A page given up whose stream comes back (its connection was held away
// longer than the grace) is live again: the `Back` handler hears of it,
// after the `Gone` handler has run for it, never before or beside it.
//
// The bookkeeping takes the time as an argument, so that it can be followed
// step by step; `start` runs it on a thread of its own against the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nightloom::shell {

/// The event a page that was given up hears on its stream when it comes
/// back: {"reason":"away","jobIds":[...],"sessionIds":[...]}, the jobs
/// cancelled and the sessions closed because it was away.
inline constexpr std::string_view kPageGivenUpEvent = "nightloom://page-given-up";

class PageGrace {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long a page may be without an event stream before it is given up.
  static constexpr std::chrono::seconds kGrace{10};
  /// Given-up pages remembered, so that one coming back is known.
  static constexpr std::size_t kRemembered = 4096;
  /// `successor` is the page that took the given-up page's place on a
  /// reload, or empty when none did.
  using Gone = std::function<void(const std::string& page, const std::string& successor)>;
  /// A page that was given up has a stream again.
  using Back = std::function<void(const std::string& page)>;

  PageGrace(Gone gone, Back back, Clock::duration grace = kGrace);
  ~PageGrace();
  PageGrace(const PageGrace&) = delete;
  PageGrace& operator=(const PageGrace&) = delete;

  /// The first stream of `page` opened: it is not given up, and when it had
  /// been, the `Back` handler hears of it before this returns. `replaces`
  /// names the page it took the place of (see above).
  void opened(const std::string& page, const std::string& replaces, Clock::time_point now = Clock::now());
  /// The last stream of `page` closed: it is given up `grace` from now
  /// unless one opens again, or at once when a reloaded page named it.
  void closed(const std::string& page, Clock::time_point now = Clock::now());

  struct GivenUp {
    std::string page;
    std::string successor;
    bool operator==(const GivenUp&) const = default;
  };
  /// The pages whose time ran out by `now`, taken out of the waiting list
  /// and counted as given up.
  [[nodiscard]] std::vector<GivenUp> take_due(Clock::time_point now);
  /// `take_due`, then the `Gone` handler for each page taken.
  void give_up_due(Clock::time_point now);

  /// Runs `give_up_due` as each page's time runs out, on a thread of its
  /// own, until this object is destroyed.
  void start();

 private:
  void run();

  struct Waiting {
    Clock::time_point deadline;
    std::string successor;
  };
  Gone gone_;
  Back back_;
  Clock::duration grace_;
  /// Held while a page is given up (from `take_due` to the end of its
  /// handler) and while one comes back, so that a stream opening as its
  /// page's time runs out finds it either not given up or wholly given up.
  std::mutex handlers_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Waiting, std::less<>> waiting_;
  /// Pages with an open stream.
  std::set<std::string, std::less<>> open_;
  /// Open pages a reloaded page named, with that page.
  std::map<std::string, std::string, std::less<>> replaced_;
  /// Pages given up, oldest first.
  std::deque<std::string> given_up_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nightloom::shell
