// The file dialog of `--serve`, where the page runs in an ordinary browser
// and no native dialog can be shown: the request is handed to the page,
// which shows its own folder browser and answers.
//
// `present` keeps the request's reply under a fresh id and emits
// "nightloom://file-dialog" with the request (see `request_json`); the page
// answers with `answer` (the chosen absolute paths, or none for a cancel)
// and the reply goes back to the waiting chooser command. A page that was
// reloaded while a dialog was open asks for it again with `pending`. The
// one-dialog rule stays with the chooser gate: at most one request is
// pending at a time.
//
// A dialog belongs to the page whose command asked for it (the caller of
// the presenting thread, lib/caller.hpp): the event goes to that page
// alone, and only that page sees it with `pending` and may answer it. A
// dialog that nobody in particular asked for is every page's.
//
// The last folder the user picked from is remembered for the next dialog
// that names no start of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chooser/chooser.hpp"
#include "lib/folders.hpp"
#include "lib/job_watcher.hpp"
#include "util/json.hpp"

namespace nightloom::shell {

inline constexpr std::string_view kFileDialogEvent = "nightloom://file-dialog";

/// The words of the dialog kinds the page sees.
[[nodiscard]] std::string_view dialog_action_name(chooser::DialogAction action);

class PageChooser {
 public:
  PageChooser(std::shared_ptr<EventSink> events, EnvLookup env);

  /// Hands the request to the page. False when no event sink exists.
  bool present(chooser::DialogPlan plan, chooser::DialogReply reply);

  /// Settles the pending dialog `id` with `paths` (none: cancelled). Every
  /// path must be absolute. Fails with a sentence for an unknown id, another
  /// page's dialog or a relative path, and leaves the dialog open then.
  [[nodiscard]] std::expected<void, std::string> answer(
      std::uint64_t id, std::optional<std::vector<std::string>> paths);

  /// The pending request of the calling page, or null.
  [[nodiscard]] Json pending() const;

  /// `page` has gone away. Its open dialog passes to the page that took its
  /// place on a reload (`successor`), which is shown it again; with no
  /// successor it is cancelled, so the next dialog can open.
  void page_gone(const std::string& page, const std::string& successor);

 private:
  struct Pending {
    std::uint64_t id = 0;
    Json request;
    chooser::DialogReply reply;
    std::string caller;  ///< the page that asked; empty: any
  };
  [[nodiscard]] Json request_json(std::uint64_t id, const chooser::DialogPlan& plan) const;
  /// Whether the calling page may see and answer `pending`.
  [[nodiscard]] static bool mine(const Pending& pending);

  std::shared_ptr<EventSink> events_;
  EnvLookup env_;
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;
  std::optional<std::string> last_folder_;
  std::uint64_t next_id_ = 1;
};

}  // namespace nightloom::shell
