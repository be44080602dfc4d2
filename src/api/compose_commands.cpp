#include "api/compose_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/compose/assign_channels.hpp"
#include "imagebuf/loader.hpp"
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

std::expected<FrameMeta, std::string> read_channel_header(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // A named pipe or a device would hold the reader for good.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return read_frame_info(path);
}

std::string unreadable_channel_sentence(const std::string& path, const std::string& error) {
  return fmt::format("{} could not be read: {}.", file_name_for_sentence(path), error);
}

std::expected<Json, std::string> inspect_channel_files(const std::vector<std::string>& dropped,
                                                       Palette palette,
                                                       const std::function<bool()>& is_cancelled,
                                                       const std::function<void(const std::string&)>& before_read) {
  const std::string cancelled = "Cancelled.";
  WalkGuard guard(kWalkEntryLimit, is_cancelled);
  const std::vector<std::string> paths = expand_paths(dropped, guard);
  if (guard.cancelled()) return std::unexpected(cancelled);
  if (auto bound = guard.bound_sentence()) return std::unexpected(std::move(*bound));
  // The proposal of `compose::assign_channels`: a file that cannot be read
  // is no error here; it gets a 0 x 0 row, which the composition refuses by
  // name, and the row carries the reader's sentence ("readError") so the
  // dialog can say why. A file whose name is not UTF-8 could not be passed
  // back to the composition under its real name, so its row says that.
  std::vector<compose::ChannelInput> inputs;
  std::vector<std::optional<std::string>> errors;
  for (const std::string& path : paths) {
    const auto format = frame_format_of(path);
    if (format != FrameFormat::Fits && format != FrameFormat::Xisf && format != FrameFormat::Image) continue;
    if (before_read) before_read(path);
    if (is_cancelled && is_cancelled()) return std::unexpected(cancelled);
    std::expected<FrameMeta, std::string> header =
        lossy_utf8(path) == path ? read_channel_header(path)
                                 : std::unexpected(std::string(kNameNotPassedOn));
    std::optional<std::string> error;
    if (!header) error = unreadable_channel_sentence(path, header.error());
    for (auto& in : compose::inputs_from_file(path, header)) {
      inputs.push_back(std::move(in));
      errors.push_back(error);
    }
  }
  // A cancel during the last read still wins over the answer.
  if (is_cancelled && is_cancelled()) return std::unexpected(cancelled);
  compose::propose_slots(inputs, palette);
  Json out = Json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Json row = compose::channel_input_json(inputs[i]);
    if (errors[i]) row["readError"] = *errors[i];
    out.push_back(std::move(row));
  }
  return out;
}

CommandResult inspect_channels(const CommandServices& services, const CommandArgs& args) {
  return inspect_channels(services, args, {});
}

CommandResult inspect_channels(const CommandServices& services, const CommandArgs& args,
                               const std::function<void(const std::string&)>& before_read) {
  auto palette = compose::read_palette(args.value("palette"));
  if (!palette) return refuse(invalid_args_message("palette", "inspect_channels", palette.error()));
  // With an id, the inspection stands in the job table for as long as it
  // runs, so that `cancel_job` reaches it; it starts no watcher and reports
  // no progress.
  std::shared_ptr<Job> job;
  if (auto id = args.opt_text("jobId")) {
    job = register_job_with_id(*services.state, *id);
    if (!job) return refuse(fmt::format("The job id {} is already in use.", lossy_utf8(*id)));
  }
  struct Leave {
    AppState& state;
    const std::shared_ptr<Job>& job;
    ~Leave() {
      if (job) remove_entry(state, job->id);
    }
  } leave{*services.state, job};
  const Job* watched = job.get();
  auto answer = inspect_channel_files(
      args.paths("paths"), *palette, [watched] { return watched != nullptr && watched->is_cancelled(); },
      before_read);
  if (!answer) return refuse(std::move(answer.error()));
  return std::move(*answer);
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
  // The colour picture is finished like an opened one, and the finishing
  // holds more than the composing: its working memory is taken on before
  // any channel is read, at the largest size the inputs declare, and again
  // at the size the composed picture has.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  for (const compose::ChannelInput& in : *inputs) {
    width = std::max(width, in.width);
    height = std::max(height, in.height);
  }
  std::expected<SessionResult, std::string> finished = std::unexpected(std::string());
  std::expected<compose::ComposedSession, std::string> composed = std::unexpected(std::string());
  if (auto fits = pipeline::take_on_finishing(width, height, 3); !fits) {
    composed = std::unexpected(std::move(fits.error()));
  } else {
    composed = compose::compose_job(*inputs, *align_none, job);
  }
  if (composed && composed->session.master) {
    const ImageBuf& m = *composed->session.master;
    if (auto fits = pipeline::take_on_finishing(m.width, m.height, 3); !fits) {
      composed = std::unexpected(std::move(fits.error()));
    }
  }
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
  handlers["inspect_channels"] = [](const CommandServices& services, const CommandArgs& args) {
    return inspect_channels(services, args);
  };
  handlers["compose_channels"] = [](const CommandServices& services, const CommandArgs& args) {
    return compose_channels(services, args);
  };
}

}  // namespace nightloom::api
