// Several pages on one server: what one page's command started (a job, a
// file dialog) reaches that page's event streams alone; everything else
// reaches every stream.
#include "shell/event_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lib/caller.hpp"
#include "lib/job_watcher.hpp"
#include "lib/menu.hpp"
#include "shell/page_chooser.hpp"

namespace nightloom::shell {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> received(const std::shared_ptr<EventHub::Stream>& stream) {
  std::vector<std::string> out;
  while (auto message = stream->next(0ms)) out.push_back(*message);
  return out;
}

TEST(EventHub, WhatAPageStartedGoesToThatPageAlone) {
  EventHub hub;
  std::map<std::string, std::string> jobs{{"job-a", "page-a"}, {"job-b", "page-b"}};
  hub.set_job_owner([&jobs](std::string_view id) {
    const auto it = jobs.find(std::string(id));
    return it == jobs.end() ? std::string() : it->second;
  });
  const auto a = hub.subscribe(8, {}, "page-a");
  const auto a_again = hub.subscribe(8, {}, "page-a");  // the same page's second stream
  const auto b = hub.subscribe(8, {}, "page-b");
  const auto unnamed = hub.subscribe(8);

  const Json of_a{{"jobId", "job-a"}, {"progress", 10}};
  const Json of_b{{"jobId", "job-b"}, {"progress", 20}};
  const Json of_nobody{{"jobId", "job-x"}, {"progress", 30}};
  hub.emit(kJobProgressEvent, of_a);
  hub.emit(kJobProgressEvent, of_b);
  hub.emit(kJobProgressEvent, of_nobody);
  // A's job has left the job table: its last event still goes where the others went.
  jobs.erase("job-a");
  const Json last_of_a{{"jobId", "job-a"}, {"progress", 100}};
  hub.emit(kJobProgressEvent, last_of_a);
  const Json dialog_of_b{{"id", 1}};
  {
    const CallerScope caller("page-b");
    hub.emit(kFileDialogEvent, dialog_of_b);
  }
  const Json dialog_of_nobody{{"id", 2}};
  hub.emit(kFileDialogEvent, dialog_of_nobody);
  hub.emit(kMenuEvent, Json("about"));

  const auto message = [](std::string_view name, const Json& payload) { return sse_message(name, payload); };
  const std::vector<std::string> for_a{message(kJobProgressEvent, of_a), message(kJobProgressEvent, of_nobody),
                                       message(kJobProgressEvent, last_of_a),
                                       message(kFileDialogEvent, dialog_of_nobody), message(kMenuEvent, Json("about"))};
  EXPECT_EQ(received(a), for_a);
  EXPECT_EQ(received(a_again), for_a);
  EXPECT_EQ(received(b), (std::vector<std::string>{message(kJobProgressEvent, of_b),
                                                   message(kJobProgressEvent, of_nobody),
                                                   message(kFileDialogEvent, dialog_of_b),
                                                   message(kFileDialogEvent, dialog_of_nobody),
                                                   message(kMenuEvent, Json("about"))}));
  EXPECT_EQ(received(unnamed), (std::vector<std::string>{message(kJobProgressEvent, of_nobody),
                                                         message(kFileDialogEvent, dialog_of_nobody),
                                                         message(kMenuEvent, Json("about"))}));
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

}  // namespace
}  // namespace nightloom::shell
