#include "api/compose_commands.hpp"

#include <array>
#include <mutex>

#include "engine/compose/assign_channels.hpp"
#include "imagebuf/paths.hpp"
#include "lib/record_reader.hpp"
#include "pipeline/stack/compose_job.hpp"
#include "pipeline/finish/finish_session.hpp"
#include "pipeline/session/session_json.hpp"

namespace nightloom::api {
namespace {

constexpr std::array<std::string_view, 2> kAlignNames = {"stars", "none"};

std::unexpected<Json> refuse(std::string text) { return std::unexpected(Json(std::move(text))); }

}  // namespace

std::expected<bool, std::string> read_align_none(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  auto index = record::read_unit_variant(*value, kAlignNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 1;
}

CommandResult inspect_channels(const CommandServices&, const CommandArgs& args) {
  auto palette = compose::read_palette(args.value("palette"));
  if (!palette) return refuse(invalid_args_message("palette", "inspect_channels", palette.error()));
  const auto inputs = compose::assign_channels(expand_paths(args.paths("paths")), *palette);
  Json out = Json::array();
  for (const auto& in : inputs) out.push_back(compose::channel_input_json(in));
  return out;
}

CommandResult compose_channels(const CommandServices& services, const CommandArgs& args) {
  return compose_channels(services, args, watch_job);
}

CommandResult compose_channels(const CommandServices& services, const CommandArgs& args,
                               const WatchStarter& start_watcher) {
  auto inputs = compose::read_channel_inputs(args.value("inputs"));
  if (!inputs) return refuse(invalid_args_message("inputs", "compose_channels", inputs.error()));
  auto align_none = read_align_none(args.has("align") ? &args.value("align") : nullptr);
  if (!align_none) return refuse(invalid_args_message("align", "compose_channels", align_none.error()));

  JobRun run(services, inputs->size(), start_watcher);
  Job& job = run.job();
  std::expected<SessionResult, std::string> finished = std::unexpected(std::string());
  auto composed = compose::compose_job(*inputs, *align_none, job);
  if (composed) {
    finished = pipeline::finish_session(composed->session, Style::enhanced, job);
  } else {
    finished = std::unexpected(std::move(composed.error()));
  }
  // A job cancelled before it answers is cancelled, whatever its work made.
  if (finished && job.is_cancelled()) finished = std::unexpected(std::string("cancelled"));
  if (!finished) {
    std::string text = job_failure_answer(job, std::move(finished.error()));
    run.finish(false);
    return refuse(std::move(text));
  }
  SessionAnalysis analysis = clone_session_analysis(composed->session.analysis);
  const compose::CompositionReport report = composed->report;
  store_session(*services.state, std::move(composed->session));
  run.finish(true);
  Json out = Json::object();
  serialize_session_analysis(out, analysis);
  out["report"] = compose::composition_report_json(report);
  out["result"] = serialize_session_result(*finished);
  return out;
}

void add_compose_commands(CommandHandlers& handlers) {
  handlers["inspect_channels"] = inspect_channels;
  handlers["compose_channels"] = [](const CommandServices& services, const CommandArgs& args) {
    return compose_channels(services, args);
  };
}

}  // namespace nightloom::api
