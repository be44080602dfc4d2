// The create_image command: an analysed deep-sky session to a finished
// picture, as a job. Answers {jobId, result} once the work has ended.
//
// Order: the options are read first (a bad record fails before anything
// else), then the session is looked up ("That session is no longer
// available. Import the frames again.", no job made), then the job is made
// with the session's recommended frame count and its watcher started, and
// the road the job will take is reserved in the process's memory (a
// second large job is refused with the rule's sentence, see
// lib/memory_budget; the calibration masters' plan priced here goes with
// the job, so that its runs build them as priced), and the worker runs
// under the session's lock (a second run on the same session waits for the
// first).
//
// Failures: a cancelled job answers "Cancelled." whatever the worker said;
// any other worker error is answered as it stands. The job leaves the job
// table before the command answers, in every case.
#pragma once

#include "lib/dispatcher.hpp"
#include "pipeline/stack/stack_memory.hpp"
#include "pipeline/stack/stack_run.hpp"

namespace nightloom::api {

/// The machine the worker of `job` runs on (tests put their own, which
/// may act on the job as a user would, e.g. cancel it).
using MachineSource = std::function<pipeline::StackMachine(Job& job)>;

using pipeline::stacked_master_shape;

/// What decides the road of one create_image run on the machine at hand.
using CreateImageRoad = pipeline::StackRoad;

/// The road of a stack of `frames` selected lights of width x height on
/// `machine`, without calibration frames (pipeline::stack_road).
[[nodiscard]] CreateImageRoad create_image_road(std::uint64_t width, std::uint64_t height, bool colour,
                                                float drizzle_scale, std::uint64_t frames,
                                                std::uint8_t finishing_kind, const pipeline::StackMachine& machine);

/// What create_image holds at its peak on this road (pipeline::stack_road_bytes).
[[nodiscard]] std::uint64_t create_image_cost_bytes(const CreateImageRoad& road);

[[nodiscard]] CommandHandler create_image_command(MachineSource machine);

[[nodiscard]] CommandResult create_image(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api
