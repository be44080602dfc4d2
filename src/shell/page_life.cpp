#include "shell/page_life.hpp"

#include <utility>

#include "lib/caller.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::shell {

Json page_given_up_payload(const GoneCallers::Ended& ended) {
  Json out = Json::object();
  out["reason"] = "away";
  out["jobIds"] = Json::array();
  for (const std::string& id : ended.jobs) out["jobIds"].push_back(id);
  out["sessionIds"] = Json::array();
  for (const std::string& id : ended.sessions) out["sessionIds"].push_back(id);
  return out;
}

std::shared_ptr<PageGrace> follow_pages(const std::shared_ptr<AppState>& state, const std::shared_ptr<EventHub>& hub,
                                        PageGrace::Gone also_gone, PageGrace::Clock::duration grace) {
  const std::weak_ptr<AppState> weak_state = state;
  const std::weak_ptr<EventHub> weak_hub = hub;
  auto pages = std::make_shared<PageGrace>(
      [weak_state, also_gone = std::move(also_gone)](const std::string& page, const std::string& successor) {
        if (const auto held = weak_state.lock()) end_work_of_gone_caller(*held, page);
        if (also_gone) also_gone(page, successor);
      },
      [weak_state, weak_hub](const std::string& page) {
        const auto held = weak_state.lock();
        const auto events = weak_hub.lock();
        if (!held || !events) return;
        const auto ended = held->gone_callers.came_back(page);
        if (!ended) return;
        // Told on the thread that opened the stream, right after it was
        // subscribed; the page's own streams alone hear it.
        const CallerScope as_page(page);
        events->emit(kPageGivenUpEvent, page_given_up_payload(*ended));
      },
      grace);
  // The caller keeps the grace; the hub and the grace hold each other only
  // weakly, so either may go first.
  hub->set_page_presence([weak_pages = std::weak_ptr<PageGrace>(pages)](const std::string& page, bool present,
                                                                         const std::string& replaces) {
    const auto held = weak_pages.lock();
    if (!held) return;
    if (present) held->opened(page, replaces);
    else held->closed(page);
  });
  return pages;
}

}  // namespace nightloom::shell
