#include "api/create_image.hpp"

#include <mutex>
#include <utility>

#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session_json.hpp"
#include "pipeline/stack/stack_filters.hpp"

namespace nightloom::api {

CommandHandler create_image_command(MachineSource machine) {
  return [machine = std::move(machine)](const CommandServices& services, const CommandArgs& args) -> CommandResult {
    const Json* given = args.has("options") ? &args.value("options") : nullptr;
    if (given != nullptr && given->is_null()) given = nullptr;
    auto options = pipeline::read_process_options(given);
    if (!options) return std::unexpected(Json(std::move(options.error())));
    const auto entry = find_session(*services.state, args.text("sessionId"));
    if (!entry) return std::unexpected(Json(pipeline::unknown_session_answer));
    std::uint64_t recommended = 0;
    {
      std::lock_guard lock(entry->mutex);
      recommended = entry->session.analysis.recommended_frames;
    }
    JobRun run(services, recommended);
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
