// The create_image command: an analysed deep-sky session to a finished
// picture, as a job. Answers {jobId, result} once the work has ended.
//
// Order: the options are read first (a bad record fails before anything
// else), then the session is looked up ("That session is no longer
// available. Import the frames again.", no job made), then the job is made
// with the session's recommended frame count and its watcher started, and
// the master the stack will make is reserved in the process's memory (a
// second large job is refused with the rule's sentence, see
// lib/memory_budget), and the worker runs under the session's lock (a
// second run on the same session waits for the first).
//
// Failures: a cancelled job answers "Cancelled." whatever the worker said;
// any other worker error is answered as it stands. The job leaves the job
// table before the command answers, in every case.
#pragma once

#include "lib/dispatcher.hpp"
#include "pipeline/stack/stack_run.hpp"

namespace nightloom::api {

/// The machine the worker of `job` runs on (tests put their own, which
/// may act on the job as a user would, e.g. cancel it).
using MachineSource = std::function<pipeline::StackMachine(Job& job)>;

/// The master a stack of frames of width x height makes (scaled by the
/// drizzle, clamped to 1..3 as the drizzle step does), with the stack's sums
/// and weights counted as its decoding.
[[nodiscard]] PictureShape stacked_master_shape(std::uint64_t width, std::uint64_t height, bool colour,
                                                float drizzle_scale);

/// What decides the road of one create_image run on the machine at hand.
struct CreateImageRoad {
  PictureShape master;            ///< the stack's master (stacked_master_shape)
  std::uint64_t frame_width = 0;  ///< a light as read (before any drizzle)
  std::uint64_t frame_height = 0;
  /// Lights the per-frame pass holds at once: the batch being aligned
  /// beside the one being cached, no more than the lights besides the
  /// reference.
  std::uint64_t frames_in_flight = 1;
  /// Looks rendered in full (1 when the looks not on screen are deferred,
  /// else 3); the others are rendered on reduced copies.
  std::uint64_t full_looks = 3;
};

/// The road of a stack of `frames` selected lights of width x height on
/// `machine`, with the data-parallel pool as it is now: the working-set
/// batch the stack will size (stack_cache) and the looks it will defer
/// (defer_other_looks), from the same facts the stack reads.
[[nodiscard]] CreateImageRoad create_image_road(std::uint64_t width, std::uint64_t height, bool colour,
                                                float drizzle_scale, std::uint64_t frames,
                                                std::uint8_t finishing_kind, const pipeline::StackMachine& machine);

/// What create_image holds at its peak on this road: the larger of what
/// the per-frame pass holds (the reference and its preparation, the lights
/// in flight as each is read, debayered and warped) and what the finishing
/// half holds (the stack, the session's master, the linear copy and the
/// before picture, the looks rendered in full, the working planes of the
/// look being rendered, the reduced looks and the previews).
[[nodiscard]] std::uint64_t create_image_cost_bytes(const CreateImageRoad& road);

[[nodiscard]] CommandHandler create_image_command(MachineSource machine);

[[nodiscard]] CommandResult create_image(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api
