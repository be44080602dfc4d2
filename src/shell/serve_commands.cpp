/*
 * Backs the page when it runs in an ordinary browser, answering file dialogs and taking in dropped
 * files. One chooser and one drop store are made first, and the command handlers then share
 * ownership of them. A drop starts with a command that returns its id, its bytes arrive chunk by
 * chunk through a separate function that needs the same store, and another command discards it.
 * Session starts and ends are also reported to the store, so copies can outlive the drop itself.
 */
#include "shell/serve_commands.hpp"

#include <charconv>

#include "lib/machine.hpp"
#include "pipeline/session/session.hpp"
#include "shell/folder_listing.hpp"

namespace nightloom::shell {

namespace {

// Accepts plain decimal digits only: a sign, a space or trailing text such as "12x" gives nullopt,
// as does empty text.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t v = 0;
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 unsigned bits (about
  // 1.8e19).
  if (text.empty() || text.size() > 19) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Json serve_envelope(bool ok, Json value) {
  Json o = Json::object();
  o["ok"] = ok;
  o["value"] = std::move(value);
  return o;
}

}  // namespace

ServeServices make_serve_services(std::shared_ptr<EventSink> events) {
  ServeServices s;
  s.chooser = std::make_shared<PageChooser>(std::move(events), process_environment());
  s.drops = std::make_shared<DropStore>([] { return private_temp_dir(); },
                                        [](const std::string& p) { return free_space_at(p); });
  // A drop's copies go back with the last session made from them.
  set_session_life_observer([weak = std::weak_ptr<DropStore>(s.drops)](bool ended,
                                                                     const std::vector<std::string>& paths) {
    // The observer holds only a weak pointer, so it does not keep the store alive; once the store
    // is gone, the call does nothing.
    const auto drops = weak.lock();
    if (!drops) return;
    if (!ended) return drops->session_started(paths);
    // The store gets this check to ask, per folder, whether another live session still reads below
    // it.
    drops->session_ended(paths, [](const std::filesystem::path& folder) {
      return some_live_session_reads_below(folder);
    });
  });
  return s;
}

void add_serve_commands(CommandHandlers& h, const ServeServices& services) {
  h["list_folder"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    ListingOptions options;
    if (a.has("extensions")) options.extensions = a.paths("extensions");
    options.show_hidden = a.opt_boolean("hidden").value_or(false);
    return listing_json(list_folder(a.text("path"), options));
  };
  // Capturing the shared pointer keeps the chooser alive as long as the handler, even after
  // `services` is gone.
  h["pending_file_dialog"] = [chooser = services.chooser](const CommandServices&,
                                                          const CommandArgs&) -> CommandResult {
    return chooser->pending();
  };
  h["answer_file_dialog"] = [chooser = services.chooser](const CommandServices&,
                                                         const CommandArgs& a) -> CommandResult {
    std::optional<std::vector<std::string>> paths;
    // Without paths the optional stays empty, which means cancelled.
    if (a.has("paths")) paths = a.paths("paths");
    auto answered = chooser->answer(a.integer("id"), std::move(paths));
    if (!answered) return std::unexpected(Json(std::move(answered.error())));
    return Json(nullptr);
  };
  h["drop_begin"] = [drops = services.drops](const CommandServices&,
                                             const CommandArgs& a) -> CommandResult {
    auto started = drops->begin(a.integer("totalBytes"));
    if (!started) return std::unexpected(Json(std::move(started.error())));
    Json o = Json::object();
    o["dropId"] = started->id;
    o["folder"] = started->folder;
    return o;
  };
  h["drop_discard"] = [drops = services.drops](const CommandServices&,
                                               const CommandArgs& a) -> CommandResult {
    drops->discard(a.text("dropId"));
    return Json(nullptr);
  };
}

Json drop_chunk_reply(DropStore& drops, std::string_view route, std::string_view body) {
  // "<dropId>/<offset>/<fileBytes>/<relative path>"
  std::string_view fields[3];
  std::string_view rest = route;
  // Only the first three slashes split: "d1/0/5/a/b.txt" gives "d1", "0", "5" and leaves "a/b.txt"
  // in `rest`, so the relative path keeps its own slashes.
  for (auto& field : fields) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      return serve_envelope(false,
                            "The dropped file could not be copied: the request is incomplete.");
    }
    field = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  const auto offset = parse_count(fields[1]);
  const auto file_bytes = parse_count(fields[2]);
  if (!offset || !file_bytes) {
    return serve_envelope(false,
                          "The dropped file could not be copied: the request is incomplete.");
  }
  // The id and path are views into `route`, which must stay valid during this call.
  auto written = drops.write(fields[0], rest, *offset, *file_bytes, body);
  if (!written) return serve_envelope(false, std::move(written.error()));
  Json value = Json::object();
  value["complete"] = *written;
  return serve_envelope(true, std::move(value));
}

}  // namespace nightloom::shell
