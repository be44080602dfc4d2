// The stitch_mosaic command: reads its options first (a refusal starts no
// job), runs the mosaic job and answers {analysis, report, result} of the
// new session. A cancelled job answers "Cancelled.", a failed one its
// sentence.
#pragma once

#include "lib/dispatcher.hpp"

namespace nightloom::api {

CommandResult stitch_mosaic(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api
