// A page without an event stream is given up once its grace has passed
// without a stream coming back; a reloaded page gives up the page it was as
// soon as that page has no stream open. A page given up whose stream comes
// back is live again. The times are given, so the steps are followed
// exactly.
#include "shell/page_grace.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/caller.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_life.hpp"

namespace nightloom::shell {
namespace {

using namespace std::chrono_literals;
using GivenUp = PageGrace::GivenUp;

TEST(PageGrace, GivesUpAPageOnlyWhenItsStreamStaysAway) {
  PageGrace grace([](const std::string&, const std::string&) { FAIL() << "no thread runs the handler here"; },
                  {}, 10s);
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
  // A page named while its stream is open (a duplicated tab names the tab
  // it was copied from) is not given up while that stream stays open...
  grace.opened("d", "", t0 + 30s);
  grace.opened("d2", "d", t0 + 31s);
  EXPECT_EQ(grace.take_due(t0 + 31s), std::vector<GivenUp>{});
  // ...but as soon as it closes, without a grace.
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
      {}, 24h);
  grace.start();
  grace.closed("stays-waiting");
  grace.opened("new", "old");
  std::unique_lock lock(mutex);
  heard.wait(lock, [&] { return !given_up.empty(); });
  EXPECT_EQ(given_up, (std::vector<GivenUp>{{"old", "new"}}));
}

// The grace as the server wires it to the application state: what becomes
// of a page's work as it goes and comes back.
class PageWorkTest : public ::testing::Test {
 protected:
  std::shared_ptr<Job> job_of(const std::string& page, std::uint64_t arrival) {
    const CallerScope scope(page, arrival);
    return create_job(*state_, 0);
  }
  bool stored_and_kept(const std::string& page, std::uint64_t arrival, const std::string& id) {
    const CallerScope scope(page, arrival);
    Session s;
    s.analysis.session_id = id;
    return find_session(*state_, store_session(*state_, std::move(s))) != nullptr;
  }

  const PageGrace::Clock::time_point t0_ = PageGrace::Clock::time_point{} + 1h;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
  std::vector<GivenUp> told_;
  std::shared_ptr<PageGrace> grace_ = follow_pages(
      state_, hub_, [this](const std::string& page, const std::string& successor) { told_.push_back({page, successor}); },
      10s);
};

// Its stream held away past the grace, then back: the page's work that
// began before it was given up ends, even when its command registers only
// after the page came back; what it begins after coming back runs.
TEST_F(PageWorkTest, APageGivenUpComesBackToLife) {
  grace_->opened("a", "", t0_);
  const std::uint64_t before = next_arrival();  // a command on its way as the page went
  const auto running = job_of("a", before);
  grace_->closed("a", t0_ + 1s);
  grace_->give_up_due(t0_ + 10s);
  EXPECT_FALSE(running->is_cancelled()) << "inside the grace";
  grace_->give_up_due(t0_ + 11s);
  EXPECT_TRUE(running->is_cancelled());
  EXPECT_EQ(told_, (std::vector<GivenUp>{{"a", ""}}));
  const std::uint64_t while_away = next_arrival();
  grace_->opened("a", "", t0_ + 15s);
  const std::uint64_t after = next_arrival();

  struct Row {
    const char* what;
    std::uint64_t arrival;
    bool ends;
  };
  const Row rows[] = {
      {"arrived before the page was given up", before, true},
      {"arrived while the page was away", while_away, true},
      {"arrived after the page came back", after, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(job_of("a", row.arrival)->is_cancelled(), row.ends) << row.what;
    EXPECT_EQ(stored_and_kept("a", row.arrival, "s" + std::to_string(n++)), !row.ends) << row.what;
  }
  // Given up again later, the page's work ends again.
  const auto second = job_of("a", next_arrival());
  grace_->closed("a", t0_ + 20s);
  grace_->give_up_due(t0_ + 31s);
  EXPECT_TRUE(second->is_cancelled());
}

// A page named by a reloaded (or duplicated) page while its own stream is
// open keeps its work; the close of that stream then gives it up at once.
TEST_F(PageWorkTest, APageNamedWhileItsStreamIsOpenKeepsItsWorkUntilItCloses) {
  grace_->opened("d", "", t0_);
  const auto job = job_of("d", next_arrival());
  grace_->opened("d2", "d", t0_ + 1s);
  grace_->give_up_due(t0_ + 1h);
  EXPECT_FALSE(job->is_cancelled());
  EXPECT_EQ(told_, std::vector<GivenUp>{});
  grace_->closed("d", t0_ + 1h + 1s);
  grace_->give_up_due(t0_ + 1h + 1s);
  EXPECT_TRUE(job->is_cancelled());
  EXPECT_EQ(told_, (std::vector<GivenUp>{{"d", "d2"}}));
}

}  // namespace
}  // namespace nightloom::shell
