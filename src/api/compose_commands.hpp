// The channel composition commands: inspect_channels proposes one input per
// channel of the dropped files (a task: headers only, no job);
// compose_channels composes the inputs into a new session under a job,
// finishes it into its looks and answers {analysis, report, result}.
//
// Argument refusals name the argument ("invalid args `inputs` for command
// `compose_channels`: ..."); a cancelled composition answers "Cancelled."
// and stores nothing; the engine's sentences otherwise.
#pragma once

#include <expected>
#include <string>

#include "lib/dispatcher.hpp"

namespace nightloom::api {

/// "stars" (false) or "none" (true) from the `align` argument, which may be
/// absent or null (stars), a string, or an object with one null member.
[[nodiscard]] std::expected<bool, std::string> read_align_none(const Json* value);

CommandResult inspect_channels(const CommandServices& services, const CommandArgs& args);
CommandResult compose_channels(const CommandServices& services, const CommandArgs& args);
/// The same with the job's watcher started by `start_watcher`.
CommandResult compose_channels(const CommandServices& services, const CommandArgs& args,
                               const WatchStarter& start_watcher);

/// Registers the two commands.
void add_compose_commands(CommandHandlers& handlers);

}  // namespace nightloom::api
