#include "api/create_image.hpp"

#include <mutex>
#include <utility>

#include "lib/memory_budget.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session_json.hpp"
#include "pipeline/stack/stack_filters.hpp"

namespace nightloom::api {

CreateImageRoad create_image_road(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale,
                                  std::uint64_t frames, std::uint8_t finishing_kind,
                                  const pipeline::StackMachine& machine) {
  return pipeline::stack_road(width, height, colour, drizzle_scale, frames, finishing_kind, machine);
}

std::uint64_t create_image_cost_bytes(const CreateImageRoad& road) { return pipeline::stack_road_bytes(road); }

CommandHandler create_image_command(MachineSource machine) {
  return [machine = std::move(machine)](const CommandServices& services, const CommandArgs& args) -> CommandResult {
    const Json* given = args.has("options") ? &args.value("options") : nullptr;
    if (given != nullptr && given->is_null()) given = nullptr;
    auto options = pipeline::read_process_options(given);
    if (!options) return std::unexpected(Json(std::move(options.error())));
    const auto entry = find_session(*services.state, args.text("sessionId"));
    if (!entry) return std::unexpected(Json(pipeline::unknown_session_answer));
    std::uint64_t recommended = 0;
    pipeline::CreateImageFacts facts;
    {
      std::lock_guard lock(entry->mutex);
      recommended = entry->session.analysis.recommended_frames;
      facts = pipeline::create_image_facts(entry->session, *options);
    }
    JobRun run(services, recommended);
    // The estimate reads the machine the stack will run on: the batch and
    // the looks deferred are the stack's own decisions on these facts.
    pipeline::StackMachine stack_machine = machine ? machine(run.job()) : pipeline::StackMachine::system();
    // What the job will hold takes its place in the process's memory before
    // any frame is read: a second large job is refused here. A session with
    // no frame to stack makes no master, and the job says why. The runs
    // build the masters as priced here, from the lists' shapes read here.
    if (facts.selected > 0) {
      pipeline::CreateImageCost cost =
          pipeline::create_image_cost(facts, *options, stack_machine, job_memory_room(stack_machine.memory));
      if (auto fits = check_work_budget(cost.width, cost.height, cost.bytes); !fits) {
        run.finish(false);
        return std::unexpected(Json(std::move(fits.error())));
      }
      stack_machine.masters = std::make_shared<const pipeline::MastersPlan>(std::move(cost.masters));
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
