/*
 * Carries a file dialog to a browser page and its answer back: the request is kept with its reply
 * under an id, sent out as an event, and settled when the page answers or goes away. One mutex
 * guards the pending request, the remembered folder and the id counter. Replies are called and
 * events emitted after it is released, so either may lead back into this class.
 */
#include "shell/page_chooser.hpp"

#include <filesystem>

#include "lib/caller.hpp"
#include "shell/folder_listing.hpp"

namespace nightloom::shell {

namespace fs = std::filesystem;

std::string_view dialog_action_name(chooser::DialogAction action) {
  switch (action) {
    case chooser::DialogAction::open_file: return "openFile";
    case chooser::DialogAction::open_files: return "openFiles";
    case chooser::DialogAction::open_folder: return "openFolder";
    case chooser::DialogAction::open_folders: return "openFolders";
    case chooser::DialogAction::save: return "save";
  }
  // Reached only by a value outside the listed actions.
  return "openFile";
}

PageChooser::PageChooser(std::shared_ptr<EventSink> events, EnvLookup env)
    : events_(std::move(events)), env_(std::move(env)) {}

// Reads last_folder_, so the caller must hold mutex_.
Json PageChooser::request_json(std::uint64_t id, const chooser::DialogPlan& plan) const {
  Json o = Json::object();
  o["id"] = id;
  o["action"] = dialog_action_name(plan.action);
  o["title"] = plan.title ? Json(*plan.title) : Json(nullptr);
  Json filters = Json::array();
  for (const chooser::ChooserFilter& f : plan.filters) {
    Json filter = Json::object();
    filter["name"] = f.name;
    filter["extensions"] = f.extensions;
    filters.push_back(std::move(filter));
  }
  o["filters"] = std::move(filters);
  o["folder"] = dialog_start_folder(plan, last_folder_, env_);
  o["fileName"] = plan.proposed_name ? Json(*plan.proposed_name) : Json(nullptr);
  return o;
}

bool PageChooser::present(chooser::DialogPlan plan, chooser::DialogReply reply) {
  // The reply is not called in this case; the false result is all the caller gets.
  if (!events_) return false;
  Json request;
  {
    std::lock_guard lock(mutex_);
    // Ids are not reused, so a late answer to an earlier dialog does not match the current one.
    const std::uint64_t id = next_id_++;
    request = request_json(id, plan);
    // The gate lets one request through at a time; one still pending here
    // belongs to a command that can no longer be waiting, and is closed.
    pending_ = Pending{id, request, std::move(reply), current_caller()};
  }
  // Sent only after the request is stored, so an answer that arrives at once finds it.
  events_->emit(kFileDialogEvent, request);
  return true;
}

std::expected<void, std::string> PageChooser::answer(
    std::uint64_t id, std::optional<std::vector<std::string>> paths) {
  chooser::DialogReply reply;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->id != id || !mine(*pending_)) {
      return std::unexpected(std::string("That file dialog is no longer open."));
    }
    // Every path is checked before anything changes, so a refusal leaves the dialog open for
    // another try. An empty list passes as an answer but does not touch the remembered folder.
    if (paths) {
      for (const std::string& p : *paths) {
        if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) {
          return std::unexpected(std::string("Only full paths, starting with /, can be chosen."));
        }
      }
      if (!paths->empty()) {
        // Folder picks remember the folder that holds the pick, as file picks do.
        const fs::path first = fs::path(paths->front()).lexically_normal();
        // For "/data/run1/a.tif" the holder is "/data/run1". A trailing slash leaves no file name,
        // so "/data/run1/" needs two steps up to reach "/data".
        const fs::path holder = first.has_filename() ? first.parent_path() : first.parent_path().parent_path();
        if (!holder.empty()) last_folder_ = holder.string();
      }
    }
    reply = std::move(pending_->reply);
    // Cleared before the reply runs, so a second answer with the same id is refused and the reply
    // is not called twice.
    pending_.reset();
  }
  reply(std::move(paths));
  return {};
}

Json PageChooser::pending() const {
  std::lock_guard lock(mutex_);
  return pending_ && mine(*pending_) ? pending_->request : Json(nullptr);
}

void PageChooser::page_gone(const std::string& page, const std::string& successor) {
  chooser::DialogReply cancelled;
  Json request;
  {
    std::lock_guard lock(mutex_);
    if (page.empty() || !pending_ || pending_->caller != page) return;
    if (successor.empty()) {
      cancelled = std::move(pending_->reply);
      pending_.reset();
    } else {
      // Only the owner changes. The id and the reply stay, so the successor's answer settles the
      // original command.
      pending_->caller = successor;
      request = pending_->request;
    }
  }
  if (cancelled) {
    cancelled(std::nullopt);
    return;
  }
  // The event goes to the successor's streams alone.
  const CallerScope as_successor(successor);
  // The sink exists here, since present stores a request only when there is one.
  events_->emit(kFileDialogEvent, request);
}

// Compares with the current thread's caller, so answer and pending must run under the page's own
// caller scope.
bool PageChooser::mine(const Pending& pending) {
  return pending.caller.empty() || pending.caller == current_caller();
}

}  // namespace nightloom::shell
