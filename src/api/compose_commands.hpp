// The channel composition commands: inspect_channels proposes one input per
// channel of the dropped files (a task: headers only, no job);
// compose_channels composes the inputs into a new session under a job,
// finishes it into its looks and answers {analysis, report, result}.
//
// inspect_channels walks the dropped folders under a walk guard (refusing
// with its sentence past the bound) and refuses files that cannot be read,
// by name with the reader's error ("{file} could not be read: {error}.",
// "{n} files could not be read: {file} ({error}), ... and {m} more."); a
// path that is not a regular file is refused before any reader opens it.
//
// Argument refusals name the argument ("invalid args `inputs` for command
// `compose_channels`: ..."); a cancelled composition answers "Cancelled."
// and stores nothing; the engine's sentences otherwise.
#pragma once

#include <expected>
#include <string>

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

CommandResult inspect_channels(const CommandServices& services, const CommandArgs& args);
CommandResult compose_channels(const CommandServices& services, const CommandArgs& args);
/// The same with the job's watcher started by `start_watcher`.
CommandResult compose_channels(const CommandServices& services, const CommandArgs& args,
                               const WatchStarter& start_watcher);

/// Registers the two commands.
void add_compose_commands(CommandHandlers& handlers);

}  // namespace nightloom::api
