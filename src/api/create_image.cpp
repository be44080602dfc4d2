#include "api/create_image.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "lib/memory_budget.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session_json.hpp"
#include "pipeline/stack/stack_filters.hpp"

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

std::uint64_t create_image_cost_bytes(const PictureShape& master) {
  const std::uint64_t planes = 4 + 13 * std::min<std::uint64_t>(master.planes, 3);
  return working_memory_bytes(master.width, master.height, master.decoded_bytes_per_pixel + 4 * planes,
                              std::uint64_t{160} << 20);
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
    PictureShape master;
    bool nothing_to_stack = false;
    {
      std::lock_guard lock(entry->mutex);
      const SessionAnalysis& a = entry->session.analysis;
      recommended = a.recommended_frames;
      master = stacked_master_shape(a.width, a.height, a.is_color, options->drizzle ? options->drizzle->scale : 1.0f);
      nothing_to_stack = pipeline::selected_frame_indices(entry->session).empty();
    }
    JobRun run(services, recommended);
    // The master the stack makes takes its place in the process's memory
    // before any frame is read: a second large job is refused here. A
    // session with no frame to stack makes no master, and the job says why.
    if (!nothing_to_stack) {
      if (auto fits = check_memory_budget(master.width, master.height, create_image_cost_bytes(master)); !fits) {
        run.finish(false);
        return std::unexpected(Json(std::move(fits.error())));
      }
    }
    std::expected<SessionResult, std::string> outcome;
    {
      std::lock_guard lock(entry->mutex);
      outcome = pipeline::create_image_job(entry->session, *options, run.shared_job(),
                                           machine ? machine(run.job()) : pipeline::StackMachine::system());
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
