// The `assess_dither` command: the dither check of a session's selected
// frames, answered as {"assessment": {...}, "decision": {...}} in that key
// order. Reads the session under its lock and changes nothing.
//
// Errors: "Unknown session." when no session has the id. A worker that
// throws is reported by the dispatcher with the kind word "Assessment".
#pragma once

#include "engine/stacking/dither.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "util/json.hpp"

namespace nightloom::api {

/// {"scale": f32, "reason": text}.
[[nodiscard]] Json serialize_drizzle_decision(const DrizzleDecision& decision);

/// The command's handler (argument `sessionId`).
[[nodiscard]] CommandResult assess_dither(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api
