/*
 * Runs both video exports through one path, run_export, which differs between them only in the
 * worker function and the command name used in argument errors. Refusals come before the job
 * opens; after that the run is finished as failed or as done before the answer goes out.
 */
#include <mutex>
#include <utility>

#include "api/output_paths.hpp"
#include "api/video_commands.hpp"
#include "pipeline/planetary/video_export_jobs.hpp"

namespace nightloom::api {
namespace {

using ExportWorker = std::expected<pipeline::VideoExportResult, std::string> (*)(
    Session&, Job&, const pipeline::VideoExportRequest&, const pipeline::VideoExportLimits&);

// Both exports: the request is read first, then the session is looked up
// (no job for an unknown one); the worker runs with the session locked.
CommandResult run_export(const CommandServices& services, const CommandArgs& args, std::string_view command,
                         ExportWorker worker) {
  auto request = pipeline::read_video_export_request(args.value("request"));
  if (!request) return std::unexpected(Json(invalid_args_message("request", command, request.error())));
  // A relative output path is refused here, before the session lookup and before a job exists.
  if (auto relative = relative_output_refusal(request->path)) return std::unexpected(Json(std::move(*relative)));
  const auto entry = find_session(*services.state, request->session_id);
  if (!entry) return std::unexpected(Json(std::string(kUnknownSession)));
  JobRun run(services, 0);
  const pipeline::VideoExportLimits limits{pipeline::video_export_memory_budget()};
  // Declared outside the block so the result outlives the lock: the session is free again before
  // the answer is built.
  std::expected<pipeline::VideoExportResult, std::string> outcome;
  {
    std::lock_guard lock(entry->mutex);
    outcome = worker(entry->session, run.job(), *request, limits);
  }
  if (!outcome) {
    // The failure text is made from the job before the run is finished; stack_answer keeps the
    // same order.
    std::string text = job_failure_answer(run.job(), std::move(outcome.error()));
    run.finish(false);
    return std::unexpected(Json(std::move(text)));
  }
  run.finish(true);
  return pipeline::video_export_result_json(*outcome);
}

// The name must match the registered command, because it appears in the message for a bad request.
CommandResult export_rotation_video(const CommandServices& services, const CommandArgs& args) {
  return run_export(services, args, "export_rotation_video", pipeline::export_rotation_video_job);
}

CommandResult export_aligned_video(const CommandServices& services, const CommandArgs& args) {
  return run_export(services, args, "export_aligned_video", pipeline::export_aligned_video_job);
}

}  // namespace

void add_video_export_commands(CommandHandlers& handlers) {
  handlers["export_rotation_video"] = export_rotation_video;
  handlers["export_aligned_video"] = export_aligned_video;
}

}  // namespace nightloom::api
