#include "api/create_image.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "lib/memory_budget.hpp"
#include "util/numeric.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session_json.hpp"
#include "pipeline/stack/stack_cache.hpp"
#include "pipeline/stack/stack_filters.hpp"
#include "pipeline/stack/stack_session.hpp"

namespace nightloom::api {

PictureShape stacked_master_shape(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale) {
  const double scale = std::isnan(drizzle_scale) ? 1.0 : std::clamp(static_cast<double>(drizzle_scale), 1.0, 3.0);
  const auto side = [scale](std::uint64_t s) {
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(scale * static_cast<double>(s))), 1);
  };
  const std::uint64_t planes = colour ? 3 : 1;
  // The stack's sums and weights (two floats a sample) beside the road.
  return PictureShape{side(width), side(height), 8 * planes, planes};
}

namespace {

constexpr auto sat_mul = num::sat_mul<std::uint64_t>;
constexpr auto sat_add = num::sat_add<std::uint64_t>;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The per-frame pass, in bytes a pixel of a light of c planes once
// debayered. The reference stays prepared through the pass: its planes,
// with its background and star maps beside them (8 + 8c). A light in flight
// holds its warped planes and, while it is made, its samples as read, its
// float planes before debayering and its star map (4 + 4c). Measured at
// 12 MP with five lights in flight: 112 bytes a pixel for colour against
// 32 + 5 x 16, 46 for grey against 16 + 5 x 8.
constexpr std::uint64_t kReferenceFixedBytes = 8;
constexpr std::uint64_t kReferenceBytesPerPlane = 8;
constexpr std::uint64_t kFrameFixedBytes = 4;
constexpr std::uint64_t kFrameBytesPerPlane = 4;
// What the pass keeps whatever the picture's size: the threads' working
// memory, the star lists, the cache's coding buffers.
constexpr std::uint64_t kPassFixedBytes = 96 * kMiB;

// The finishing half, in float planes a pixel of the master. Per plane of
// the master: the stack, the session's master, the linear copy and the
// before picture (4), one for each look rendered in full, and what the
// render of a look works in beside its input (5); grey planes beside them
// (8): the sky weight map, the star masks and the luminance the learned
// and detail stages read. Measured at 3 to 24 MP: the active look's
// render peaks at 36 planes a pixel for colour with the others deferred
// and 14 to 17.5 for grey, and each other look rendered in full adds one
// plane a plane (its render, kept in the session).
constexpr std::uint64_t kKeptPlanes = 4;
constexpr std::uint64_t kRenderWorkPlanes = 5;
constexpr std::uint64_t kGreyPlanes = 8;
// What the finishing half keeps whatever the picture's size: the reduced
// looks, the previews' PNG text (their longest edge is at most 3840
// pixels), the learned stages' networks and the threads' working memory.
constexpr std::uint64_t kFinishFixedBytes = 128 * kMiB;

}  // namespace

CreateImageRoad create_image_road(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale,
                                  std::uint64_t frames, std::uint8_t finishing_kind,
                                  const pipeline::StackMachine& machine) {
  CreateImageRoad road;
  road.master = stacked_master_shape(width, height, colour, drizzle_scale);
  road.frame_width = width;
  road.frame_height = height;
  const std::uint64_t planes = road.master.planes;
  // The stack sizes its batch from the reference as prepared (debayered).
  const pipeline::WorkingSet set =
      pipeline::size_working_set(sat_mul(sat_mul(width, height), planes), machine.memory, machine.processors);
  const std::uint64_t others = frames > 1 ? frames - 1 : 0;
  const std::uint64_t batch = std::max<std::uint64_t>(set.batch, 1);
  road.frames_in_flight = std::max<std::uint64_t>(std::min(others, batch > 1 ? 2 * batch : 1), 1);
  const bool deferred = pipeline::defer_other_looks(static_cast<std::size_t>(road.master.width),
                                                    static_cast<std::size_t>(road.master.height),
                                                    static_cast<std::size_t>(planes),
                                                    pipeline::defer_facts(machine, finishing_kind));
  road.full_looks = deferred ? 1 : 3;
  return road;
}

std::uint64_t create_image_cost_bytes(const CreateImageRoad& road) {
  const std::uint64_t planes = std::min<std::uint64_t>(std::max<std::uint64_t>(road.master.planes, 1), 3);
  const std::uint64_t frame_pixels = sat_mul(road.frame_width, road.frame_height);
  const std::uint64_t per_frame = kFrameFixedBytes + kFrameBytesPerPlane * planes;
  const std::uint64_t reference = kReferenceFixedBytes + kReferenceBytesPerPlane * planes;
  const std::uint64_t pass_per_pixel = sat_add(reference, sat_mul(road.frames_in_flight, per_frame));
  const std::uint64_t pass = sat_add(kPassFixedBytes, sat_mul(frame_pixels, pass_per_pixel));
  const std::uint64_t finish_planes = planes * (kKeptPlanes + road.full_looks + kRenderWorkPlanes) + kGreyPlanes;
  const std::uint64_t finish =
      working_memory_bytes(road.master.width, road.master.height, sat_mul(4, finish_planes), kFinishFixedBytes);
  return std::max(pass, finish);
}

CommandHandler create_image_command(MachineSource machine) {
  return [machine = std::move(machine)](const CommandServices& services, const CommandArgs& args) -> CommandResult {
    const Json* given = args.has("options") ? &args.value("options") : nullptr;
    if (given != nullptr && given->is_null()) given = nullptr;
    auto options = pipeline::read_process_options(given);
    if (!options) return std::unexpected(Json(std::move(options.error())));
    const auto entry = find_session(*services.state, args.text("sessionId"));
    if (!entry) return std::unexpected(Json(pipeline::unknown_session_answer));
    std::uint64_t recommended = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool colour = false;
    std::uint64_t selected = 0;
    std::uint8_t finishing_kind = 0;
    {
      std::lock_guard lock(entry->mutex);
      const SessionAnalysis& a = entry->session.analysis;
      recommended = a.recommended_frames;
      width = a.width;
      height = a.height;
      colour = a.is_color;
      selected = pipeline::selected_frame_indices(entry->session).size();
      finishing_kind = entry->session.picture_source;
    }
    JobRun run(services, recommended);
    // The estimate reads the machine the stack will run on: the batch and
    // the looks deferred are the stack's own decisions on these facts.
    const pipeline::StackMachine stack_machine = machine ? machine(run.job()) : pipeline::StackMachine::system();
    // The master the stack makes takes its place in the process's memory
    // before any frame is read: a second large job is refused here. A
    // session with no frame to stack makes no master, and the job says why.
    if (selected > 0) {
      const CreateImageRoad road = create_image_road(width, height, colour,
                                                     options->drizzle ? options->drizzle->scale : 1.0f, selected,
                                                     finishing_kind, stack_machine);
      if (auto fits = check_work_budget(road.master.width, road.master.height, create_image_cost_bytes(road));
          !fits) {
        run.finish(false);
        return std::unexpected(Json(std::move(fits.error())));
      }
    }
    std::expected<SessionResult, std::string> outcome;
    {
      std::lock_guard lock(entry->mutex);
      outcome = pipeline::create_image_job(entry->session, *options, run.shared_job(), stack_machine);
    }
    if (!outcome) {
      run.finish(false);
      return std::unexpected(Json(job_failure_answer(run.job(), std::move(outcome.error()))));
    }
    run.finish(true);
    Json out = Json::object();
    out["jobId"] = run.id();
    out["result"] = serialize_session_result(*outcome);
    return out;
  };
}

CommandResult create_image(const CommandServices& services, const CommandArgs& args) {
  static const CommandHandler handler = create_image_command({});
  return handler(services, args);
}

}  // namespace nightloom::api
