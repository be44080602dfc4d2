// Several pages on one server: what one page's command started (a job, a
// file dialog) reaches that page's event streams alone; everything else
// reaches every stream.
#include "shell/event_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lib/caller.hpp"
#include "lib/job_watcher.hpp"
#include "lib/jobs.hpp"
#include "lib/menu.hpp"
#include "pipeline/session/session.hpp"
#include "shell/page_chooser.hpp"
#include "shell/page_life.hpp"

namespace nightloom::shell {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> received(const std::shared_ptr<EventHub::Stream>& stream) {
  std::vector<std::string> out;
  while (auto message = stream->next(0ms)) out.push_back(*message);
  return out;
}

// Emitted as a caller (a job's watcher emits as the job's caller).
void emit_as(EventHub& hub, const std::string& caller, std::string_view name, const Json& payload) {
  const CallerScope scope(caller);
  hub.emit(name, payload);
}

TEST(EventHub, WhatAPageStartedGoesToThatPageAlone) {
  EventHub hub;
  const auto a = hub.subscribe(8, {}, "page-a");
  const auto a_again = hub.subscribe(8, {}, "page-a");  // the same page's second stream
  const auto b = hub.subscribe(8, {}, "page-b");
  const auto unnamed = hub.subscribe(8);
  const auto unnamed_again = hub.subscribe(8);

  struct Row {
    const char* what;
    std::string caller;
    std::string_view name;
    Json payload;
    std::vector<std::shared_ptr<EventHub::Stream>> reaches;
  };
  const std::vector<Row> rows = {
      {"page A's job", "page-a", kJobProgressEvent, Json{{"jobId", "job-a"}, {"progress", 10}}, {a, a_again}},
      {"page B's job", "page-b", kJobProgressEvent, Json{{"jobId", "job-b"}, {"progress", 20}}, {b}},
      // No table is asked: the last event of a job that has left the job
      // table (or that was never seen in it) still goes to its page.
      {"page A's job, gone from the table", "page-a", kJobProgressEvent,
       Json{{"jobId", "job-a-short"}, {"progress", 100}}, {a, a_again}},
      // A plain client's job is no page's: a page would take it for its own.
      {"a job nobody in particular started", "", kJobProgressEvent, Json{{"jobId", "job-x"}, {"progress", 30}},
       {unnamed, unnamed_again}},
      {"page B's file dialog", "page-b", kFileDialogEvent, Json{{"id", 1}}, {b}},
      {"a file dialog nobody in particular asked for", "", kFileDialogEvent, Json{{"id", 2}},
       {a, a_again, b, unnamed, unnamed_again}},
      {"the menu", "", kMenuEvent, Json("about"), {a, a_again, b, unnamed, unnamed_again}},
      {"the menu, from a page's command", "page-a", kMenuEvent, Json("help"), {a, a_again, b, unnamed, unnamed_again}},
  };
  for (const Row& row : rows) {
    emit_as(hub, row.caller, row.name, row.payload);
    for (const auto& stream : {a, a_again, b, unnamed, unnamed_again}) {
      const bool reached = std::ranges::find(row.reaches, stream) != row.reaches.end();
      const std::vector<std::string> want =
          reached ? std::vector<std::string>{sse_message(row.name, row.payload)} : std::vector<std::string>{};
      EXPECT_EQ(received(stream), want) << row.what;
    }
  }
}

// The hub tells when a page comes (its first stream, perhaps naming the page
// it replaced on a reload) and when it goes (its last stream closes).
TEST(EventHub, TellsWhenAPageComesAndGoes) {
  EventHub hub;
  std::vector<std::string> told;
  hub.set_page_presence([&told](const std::string& page, bool present, const std::string& replaces) {
    told.push_back((present ? "came " : "went ") + page + (replaces.empty() ? "" : " after " + replaces));
  });
  const auto first = hub.subscribe(8, {}, "page-a");
  const auto second = hub.subscribe(8, {}, "page-a");
  const auto unnamed = hub.subscribe(8);
  const auto reload = hub.subscribe(8, {}, "page-b", "page-a");
  const auto itself = hub.subscribe(8, {}, "page-c", "page-c");
  hub.unsubscribe(first);
  hub.unsubscribe(unnamed);
  hub.unsubscribe(second);
  hub.unsubscribe(second);  // already gone: told once
  hub.close();              // the server ends: nobody is told
  EXPECT_EQ(told, (std::vector<std::string>{"came page-a", "came page-b after page-a", "came page-c", "went page-a"}));
}

// A page given up while its stream was held away hears, on the stream that
// brings it back, which of its work was ended: the event is queued as the
// stream opens, so the page cannot miss it, and no other page hears it.
TEST(EventHub, APageThatComesBackHearsWhatWasEnded) {
  const auto state = std::make_shared<AppState>();
  const auto hub = std::make_shared<EventHub>();
  const auto pages = follow_pages(state, hub, {});
  const auto first = hub->subscribe(8, {}, "page-a");
  const auto other = hub->subscribe(8, {}, "page-b");
  const auto unnamed = hub->subscribe(8);
  std::string job_id;
  {
    const CallerScope caller("page-a");
    job_id = create_job(*state, 0)->id;
    Session s;
    s.analysis.session_id = "session-a";
    (void)store_session(*state, std::move(s));
  }
  hub->unsubscribe(first);
  pages->give_up_due(PageGrace::Clock::now() + 1h);
  ASSERT_EQ(find_session(*state, "session-a"), nullptr);

  const auto back = hub->subscribe(8, {}, "page-a");
  const Json told{{"reason", "away"}, {"jobIds", Json::array({job_id})}, {"sessionIds", Json::array({"session-a"})}};
  EXPECT_EQ(received(back), std::vector<std::string>{sse_message(kPageGivenUpEvent, told)});
  EXPECT_EQ(received(other), std::vector<std::string>{});
  EXPECT_EQ(received(unnamed), std::vector<std::string>{});
  // Told once: a second stream of the live page hears nothing of it.
  const auto again = hub->subscribe(8, {}, "page-a");
  EXPECT_EQ(received(again), std::vector<std::string>{});
}

}  // namespace
}  // namespace nightloom::shell
