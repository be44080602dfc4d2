/*
 * Stacks planetary videos into an existing session or finishes a kept stack again. The three
 * commands read their options first and look the session up next, so a refusal of either kind
 * opens no job. Both stacking commands end in stack_answer, which finishes the run; re-sharpening
 * finishes its own run and answers with the bare session result.
 */
#include "api/video_commands.hpp"

#include <mutex>
#include <utility>

#include "pipeline/planetary/derotated_stack_job.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "pipeline/planetary/planetary_json.hpp"
#include "pipeline/session/session_json.hpp"

namespace nightloom::api {
namespace {

// The options argument read through the record reader; none when absent or null.
std::expected<std::optional<PlanetaryOptions>, std::string> given_options(const CommandArgs& args,
                                                                          std::string_view command) {
  // An empty optional inside a success means that no options were given, which is different from
  // the error for unreadable ones. What stands in for missing options is left to each command.
  if (!args.has("options") || args.value("options").is_null()) return std::optional<PlanetaryOptions>{};
  auto read = pipeline::read_planetary_options(args.value("options"));
  if (!read) return std::unexpected(invalid_args_message("options", command, read.error()));
  return std::optional<PlanetaryOptions>(std::move(*read));
}

// The answer of a stacking job: {jobId, result, planetary}, or the job's
// failure sentence ("Cancelled." when it was cancelled).
CommandResult stack_answer(JobRun& run, std::expected<pipeline::VideoStackOutcome, std::string> outcome) {
  // Must be called once for a run, after the session's lock is released, since it finishes the run
  // on both paths.
  if (!outcome) {
    std::string text = job_failure_answer(run.job(), std::move(outcome.error()));
    run.finish(false);
    return std::unexpected(Json(std::move(text)));
  }
  run.finish(true);
  Json out = Json::object();
  out["jobId"] = run.id();
  out["result"] = serialize_session_result(outcome->result);
  out["planetary"] = pipeline::planetary_result_json(outcome->planetary);
  return out;
}

// The session stays locked for the whole stacking, so other commands that lock it, such as
// video_frame, wait until it ends.
CommandResult stack_video(const CommandServices& services, const CommandArgs& args) {
  auto given = given_options(args, "stack_video");
  if (!given) return std::unexpected(Json(std::move(given.error())));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json(std::string(kSessionGone)));
  JobRun run(services, 0);
  std::expected<pipeline::VideoStackOutcome, std::string> outcome;
  {
    std::lock_guard lock(entry->mutex);
    Session& session = entry->session;
    PlanetaryOptions options;
    // Given options win; otherwise a session with a video reuses the options it kept from before,
    // and failing that the defaults apply. Given options replace the kept ones as a whole and are
    // not merged with them here.
    if (*given) {
      options = std::move(**given);
    } else if (session.video && session.planetary_options) {
      options = *session.planetary_options;
    }
    outcome = pipeline::stack_video_job(session, std::move(options), run.job());
  }
  return stack_answer(run, std::move(outcome));
}

CommandResult stack_videos_derotated(const CommandServices& services, const CommandArgs& args) {
  auto given = given_options(args, "stack_videos_derotated");
  if (!given) return std::unexpected(Json(std::move(given.error())));
  const std::string id = args.text("sessionId");
  const auto entry = find_session(*services.state, id);
  if (!entry) return std::unexpected(Json(std::string(kSessionGone)));
  JobRun run(services, 0);
  const std::vector<std::string> paths = args.paths("paths");
  // The job receives the entry itself, not a locked session, and no lock is taken here. Missing
  // options are passed on as an empty optional, so the choice of a fallback lies with the job.
  auto outcome = pipeline::stack_videos_derotated_job(*entry, run.job(), paths, id, std::move(*given));
  return stack_answer(run, std::move(outcome));
}

// Works on the session's kept stack under its lock. An unknown id gets a different sentence here
// than in the two stacking commands.
CommandResult resharpen_video(const CommandServices& services, const CommandArgs& args) {
  auto given = given_options(args, "resharpen_video");
  if (!given) return std::unexpected(Json(std::move(given.error())));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json(std::string(kUnknownSession)));
  // Nothing watches a re-sharpening: it sends no progress events.
  JobRun run(services, 0, [](std::shared_ptr<EventSink>, std::shared_ptr<const AppState>, std::string) {});
  std::expected<SessionResult, std::string> outcome;
  {
    std::lock_guard lock(entry->mutex);
    // Missing options mean the defaults here; the session's kept options are not consulted at this
    // point, unlike in stack_video.
    outcome = pipeline::resharpen_job(entry->session, given->value_or(PlanetaryOptions{}), run.job());
  }
  // One call serves both outcomes, and the error text is answered as the job gave it, without
  // job_failure_answer.
  run.finish(outcome.has_value());
  if (!outcome) return std::unexpected(Json(std::move(outcome.error())));
  return serialize_session_result(*outcome);
}

}  // namespace

void add_video_stack_commands(CommandHandlers& handlers) {
  handlers["stack_video"] = stack_video;
  handlers["resharpen_video"] = resharpen_video;
  handlers["stack_videos_derotated"] = stack_videos_derotated;
}

}  // namespace nightloom::api
