// A page without an event stream is given up once its grace has passed
// without a stream coming back; a reloaded page gives up the page it was at
// once. The times are given, so the steps are followed exactly.
#include "shell/page_grace.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nightloom::shell {
namespace {

using namespace std::chrono_literals;
using GivenUp = PageGrace::GivenUp;

TEST(PageGrace, GivesUpAPageOnlyWhenItsStreamStaysAway) {
  PageGrace grace([](const std::string&, const std::string&) { FAIL() << "no thread runs the handler here"; }, 10s);
  const auto t0 = PageGrace::Clock::time_point{} + 1h;
  grace.opened("a", "", t0);
  grace.opened("b", "", t0);
  grace.opened("c", "", t0);

  // A dropped connection that comes back inside the grace costs nothing.
  grace.closed("a", t0 + 1s);
  grace.opened("a", "", t0 + 2s);
  // A tab that is closed is given up when its grace ends, not before.
  grace.closed("b", t0 + 1s);
  EXPECT_EQ(grace.take_due(t0 + 10s), std::vector<GivenUp>{});
  EXPECT_EQ(grace.take_due(t0 + 11s), (std::vector<GivenUp>{{"b", ""}}));
  EXPECT_EQ(grace.take_due(t0 + 1h), std::vector<GivenUp>{}) << "given up once";

  // A reload: the old page's stream closes, and the new page names it as it
  // opens its own; the old page is given up then, not a grace later, and
  // its successor is named.
  grace.closed("c", t0 + 20s);
  grace.opened("c2", "c", t0 + 21s);
  EXPECT_EQ(grace.take_due(t0 + 21s), (std::vector<GivenUp>{{"c", "c2"}}));
  // The stream of a reloaded page may close only after its successor came.
  grace.opened("d", "", t0 + 30s);
  grace.opened("d2", "d", t0 + 31s);
  grace.closed("d", t0 + 32s);
  EXPECT_EQ(grace.take_due(t0 + 32s), (std::vector<GivenUp>{{"d", "d2"}}));
  // Naming itself replaces nothing.
  grace.opened("e", "e", t0 + 40s);
  EXPECT_EQ(grace.take_due(t0 + 1h), std::vector<GivenUp>{});
}

// Against the clock, on its own thread: the handler hears of a replaced
// page without any time passing.
TEST(PageGrace, ItsThreadHandsOverWhatIsDue) {
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<GivenUp> given_up;
  PageGrace grace(
      [&](const std::string& page, const std::string& successor) {
        std::lock_guard lock(mutex);
        given_up.push_back({page, successor});
        heard.notify_all();
      },
      24h);
  grace.start();
  grace.closed("stays-waiting");
  grace.opened("new", "old");
  std::unique_lock lock(mutex);
  heard.wait(lock, [&] { return !given_up.empty(); });
  EXPECT_EQ(given_up, (std::vector<GivenUp>{{"old", "new"}}));
}

}  // namespace
}  // namespace nightloom::shell
