/*
 * Runs the mosaic job over the given paths, stores the session it makes and answers from values
 * taken out of that session beforehand. The job run opens once the options have been read, and it
 * is finished as failed or as done on the way out.
 */
#include "api/stitch_mosaic.hpp"

#include "pipeline/stack/mosaic_job.hpp"
#include "pipeline/session/session_json.hpp"

namespace nightloom::api {

CommandResult stitch_mosaic(const CommandServices& services, const CommandArgs& args) {
  mosaic::MosaicOptions options;
  if (args.has("options")) {
    auto read = pipeline::mosaic_options_from_json(args.value("options"));
    if (!read) return std::unexpected(Json(invalid_args_message("options", "stitch_mosaic", read.error())));
    options = *read;
  }
  const std::vector<std::string>& paths = args.paths("paths");
  JobRun run(services, paths.size());
  auto outcome = pipeline::mosaic_job(paths, options, run.job());
  // A cancelled job may still return an outcome; it is dropped here, so its session is not stored.
  if (!outcome || run.job().is_cancelled()) {
    std::string error = outcome ? std::string("cancelled") : std::move(outcome.error());
    run.finish(false);
    return std::unexpected(Json(job_failure_answer(run.job(), std::move(error))));
  }
  // Copied before store_session takes the session by move, because the answer below still needs
  // both.
  SessionAnalysis analysis = clone_session_analysis(outcome->session.analysis);
  std::optional<SessionResult> result = outcome->session.result;
  Json report = pipeline::mosaic_report_json(outcome->report);
  store_session(*services.state, std::move(outcome->session));
  run.finish(true);
  Json out = Json::object();
  serialize_session_analysis(out, analysis);
  out["report"] = std::move(report);
  out["result"] = result ? serialize_session_result(*result) : Json(nullptr);
  return out;
}

}  // namespace nightloom::api
