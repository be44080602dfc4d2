// What `--serve` adds to the shell's commands, where the page runs in an
// ordinary browser: the folder browser that stands in for the file dialogs
// and the copies of files dropped on the page.
//
// `list_folder` {path, extensions?, hidden?}: the listing of one folder
// (shell/folder_listing.hpp); a folder that cannot be read answers a listing
// with its `problem` sentence, never a failure.
// `pending_file_dialog`: the file dialog waiting for the page, or null.
// `answer_file_dialog` {id, paths?}: the page's answer to it (paths absent or
// null: cancelled).
// `drop_begin` {totalBytes}: {dropId, folder}, or the refusal when the drop
// would leave less than the reserve free.
// `drop_discard` {dropId}: removes a drop's copies.
// The chunks of a drop arrive on their own route (`drop_chunk_reply`).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "shell/drop_store.hpp"
#include "shell/page_chooser.hpp"

namespace nightloom::shell {

/// The commands above, which only `--serve` answers.
inline constexpr std::string_view kServeOnlyCommands[] = {
    "list_folder", "pending_file_dialog", "answer_file_dialog", "drop_begin", "drop_discard"};

struct ServeServices {
  std::shared_ptr<PageChooser> chooser;
  std::shared_ptr<DropStore> drops;
};

/// The page chooser and drop store of this process: events go to `events`,
/// drops into the private temporary folder.
[[nodiscard]] ServeServices make_serve_services(std::shared_ptr<EventSink> events);

/// Adds the commands above to `handlers`.
void add_serve_commands(CommandHandlers& handlers, const ServeServices& services);

/// One chunk of a dropped file: `route` is
/// "<dropId>/<offset>/<fileBytes>/<relative path>" (below "/drop/"), `body`
/// the chunk's bytes. Answers {ok, value}: value {complete} or the sentence.
[[nodiscard]] Json drop_chunk_reply(DropStore& drops, std::string_view route, std::string_view body);

}  // namespace nightloom::shell
