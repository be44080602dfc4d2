// What a page's coming and going under `--serve` does to its work: the
// event hub says when a page's first stream opens and its last one closes,
// the grace (shell/page_grace.hpp) decides when a page is given up, and
// this ties them to the application state.
//
// A page given up has its jobs cancelled and its sessions closed, and what
// its commands start or store afterwards ends at once (lib/app_state.hpp,
// `GoneCallers`). When its stream comes back it is live again: its commands
// that arrive from then on run, and the returning stream is told, in one
// `kPageGivenUpEvent`, which of its work was ended and why. The event is
// queued on that stream as it opens, so it cannot be missed.
#pragma once

#include <memory>

#include "lib/app_state.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_grace.hpp"
#include "util/json.hpp"

namespace nightloom::shell {

/// The payload of `kPageGivenUpEvent`.
[[nodiscard]] Json page_given_up_payload(const GoneCallers::Ended& ended);

/// Follows the pages of `hub` as described above. `also_gone` hears of each
/// given-up page after its work has ended (its file dialog goes with it).
/// The grace answered is not started: `start` runs its clock.
[[nodiscard]] std::shared_ptr<PageGrace> follow_pages(const std::shared_ptr<AppState>& state,
                                                      const std::shared_ptr<EventHub>& hub,
                                                      PageGrace::Gone also_gone,
                                                      PageGrace::Clock::duration grace = PageGrace::kGrace);

}  // namespace nightloom::shell
