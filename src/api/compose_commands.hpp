// The channel composition commands: inspect_channels proposes one input per
// channel of the dropped files (a task: headers only, no watcher, no progress);
// compose_channels composes the inputs into a new session under a job,
// finishes it into its looks and answers {analysis, report, result}.
//
// inspect_channels walks the dropped folders under a walk guard (refusing
// with its sentence past the bound) and refuses files that cannot be read,
// by name with the reader's error ("{file} could not be read: {error}.",
// "{n} files could not be read: {file} ({error}), ... and {m} more."); a
// path that is not a regular file is refused before any reader opens it.
// Given a `jobId` (an id of the page's choosing), it stands in the job table
// while it runs, so that `cancel_job` stops its walk and its reads; it then
// answers "Cancelled.". An id that already names a job is refused with
// "The job id {id} is already in use.".
//
// Argument refusals name the argument ("invalid args `inputs` for command
// `compose_channels`: ..."); a cancelled composition answers "Cancelled."
// and stores nothing; the engine's sentences otherwise.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/compose/assign_channels.hpp"
#include "imagebuf/frame_meta.hpp"
#include "lib/dispatcher.hpp"

namespace nightloom::api {

/// "stars" (false) or "none" (true) from the `align` argument, which may be
/// absent or null (stars), a string, or an object with one null member.
[[nodiscard]] std::expected<bool, std::string> read_align_none(const Json* value);

/// The header of one dropped file for the channel proposal: the system's
/// sentence when it cannot be looked at, "not a regular file" for a pipe,
/// device or socket (never opened), else the reader's answer.
[[nodiscard]] std::expected<FrameMeta, std::string> read_channel_header(const std::string& path);

/// Why a file whose name is not UTF-8 cannot be offered for composing.
inline constexpr std::string_view kNameNotPassedOn =
    "its name is not valid UTF-8, so it cannot be passed on to the composition; rename the file";

/// "{file name} could not be read: {error}." for the row of such a file.
[[nodiscard]] std::string unreadable_channel_sentence(const std::string& path, const std::string& error);

/// The channel proposal for the dropped paths (one row a plane; a file that
/// cannot be read gets a 0 x 0 row with the added key "readError" holding
/// `unreadable_channel_sentence`): the walk and the reads stop
/// once `is_cancelled` answers true (asked for every folder, every 1024
/// entries and before every read), and the answer is then "Cancelled.".
/// `before_read`, when given, hears of each file before it is read (tests).
[[nodiscard]] std::expected<Json, std::string> inspect_channel_files(
    const std::vector<std::string>& paths, Palette palette, const std::function<bool()>& is_cancelled,
    const std::function<void(const std::string&)>& before_read = {});

CommandResult inspect_channels(const CommandServices& services, const CommandArgs& args);
/// The same with `before_read` handed to `inspect_channel_files` (tests).
CommandResult inspect_channels(const CommandServices& services, const CommandArgs& args,
                               const std::function<void(const std::string&)>& before_read);
CommandResult compose_channels(const CommandServices& services, const CommandArgs& args);
/// The same with the job's watcher started by `start_watcher`.
CommandResult compose_channels(const CommandServices& services, const CommandArgs& args,
                               const WatchStarter& start_watcher);

/// Registers the two commands.
void add_compose_commands(CommandHandlers& handlers);

}  // namespace nightloom::api
