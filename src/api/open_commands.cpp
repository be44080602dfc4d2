#include "api/open_commands.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "api/open_finished.hpp"
#include "imagebuf/loader.hpp"
#include "imagebuf/orientation.hpp"
#include "pipeline/finish/finish_session.hpp"
#include "pipeline/session/session_json.hpp"

namespace nightloom::api {

namespace {

struct HookSlot {
  std::mutex mutex;
  OpenWorkerHook hook;
};

HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

void run_worker_hook(Job& job) {
  OpenWorkerHook hook;
  {
    std::lock_guard lock(hook_slot().mutex);
    hook = hook_slot().hook;
  }
  if (hook) hook(job);
}

Target opened_target(std::string id, std::string name, TargetKind kind, std::string source) {
  Target t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.kind = kind;
  t.confidence = 0.6f;
  t.source = std::move(source);
  return t;
}

// A FITS or XISF file says its picture's size in its header: a picture
// its finishing could not hold is refused before its pixels are read. (The
// other kinds are judged once read, by the same rule.)
std::expected<void, std::string> declared_picture_finishes(const std::string& path) {
  const auto format = frame_format_of(path);
  if (format != FrameFormat::Fits && format != FrameFormat::Xisf) return {};
  const auto meta = read_frame_info(path);
  if (!meta) return {};  // the reading says why
  const std::uint64_t planes = meta->bayer_pattern ? 3 : std::max<std::uint64_t>(meta->channels, 1);
  return pipeline::take_on_finishing(meta->width, meta->height, planes);
}

std::expected<OpenedSession, std::string> finish_opened(Session session, Job& job) {
  // The finishing holds several times the picture: it is taken on before
  // the work, so that a picture the machine cannot finish is refused now.
  if (session.master) {
    const ImageBuf& m = *session.master;
    if (auto fits = pipeline::take_on_finishing(m.width, m.height, m.channels); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
  }
  auto result = pipeline::finish_session(session, Style::enhanced, job);
  if (!result) return std::unexpected(std::move(result.error()));
  return OpenedSession{std::move(session), std::move(*result)};
}

}  // namespace

std::optional<Target> page_target(bool nightscape, const std::optional<std::string>& page) {
  if (nightscape) {
    return opened_target("milkyway", "Milky Way", TargetKind::milkyWay, "opened under Nightscapes");
  }
  if (page == "planets") {
    return opened_target("solar-system", "Solar system", TargetKind::solarSystem,
                         "opened under its page");
  }
  if (page == "sun") return opened_target("sun", "Sun", TargetKind::sun, "opened under its page");
  return std::nullopt;
}

bool turn_opened_master(Session& session, std::uint16_t orientation) {
  if (!session.master) return false;
  auto turned = imagebuf::apply_exif_orientation(*session.master, orientation);
  if (!turned) return false;
  session.master = std::move(*turned);
  session.render_proxy.reset();
  session.quick_preview.reset();
  session.before.reset();
  session.analysis.width = session.master->width;
  session.analysis.height = session.master->height;
  return true;
}

std::expected<OpenedSession, std::string> open_as_is_job(const std::string& path, bool nightscape,
                                                         const std::optional<std::string>& page,
                                                         Job& job) {
  if (auto fits = declared_picture_finishes(path); !fits) return std::unexpected(std::move(fits.error()));
  // Under Nightscapes the dark band along an edge is the landscape: peeled
  // off as a registration border, up to an eighth of the ground would go.
  auto session = open_finished_image(path, nightscape ? BorderTrim::none : BorderTrim::darkBorders);
  if (!session) return std::unexpected(std::move(session.error()));
  if (const auto meta = read_frame_info(path)) {
    if (meta->lens_focal_mm) session->lens_focal_mm = static_cast<float>(*meta->lens_focal_mm);
    if (meta->orientation) turn_opened_master(*session, *meta->orientation);
  }
  session->analysis.target = page_target(nightscape, page);
  session->as_is = session->picture_source == kOriginFinishedPicture;
  // A stacked nightscape opened under Nightscapes gets the background step
  // of a stacked nightscape: its sky weights are measured and kept for the
  // finishing, and the sky gradient comes off the sky alone, the landscape
  // keeping its own level. Without it the ground either stays under a sky
  // that still carries its gradient, below the stretch's black point, or
  // (a colour master) is fitted as sky.
  if (nightscape && session->picture_source == kOriginLinearMaster) {
    (void)pipeline::keep_opened_nightscape_ground(*session);
  }
  run_worker_hook(job);
  return finish_opened(std::move(*session), job);
}

std::expected<OpenedSession, std::string> open_master_job(const std::string& path, Job& job) {
  if (auto fits = declared_picture_finishes(path); !fits) return std::unexpected(std::move(fits.error()));
  auto session = open_finished_image(path);
  if (!session) return std::unexpected(std::move(session.error()));
  run_worker_hook(job);
  return finish_opened(std::move(*session), job);
}

CommandHandler open_command(OpenWorker worker) {
  return [worker = std::move(worker)](const CommandServices& services,
                                      const CommandArgs& args) -> CommandResult {
    JobRun run(services, 1);
    auto opened = worker(args, run.job());
    if (!opened) {
      std::string text = job_failure_answer(run.job(), std::move(opened.error()));
      run.finish(false);
      return std::unexpected(Json(std::move(text)));
    }
    SessionAnalysis analysis = clone_session_analysis(opened->session.analysis);
    store_session(*services.state, std::move(opened->session));
    run.finish(true);
    return serialize_opened_session(std::move(analysis), std::move(opened->result));
  };
}

void set_open_worker_hook(OpenWorkerHook hook) {
  std::lock_guard lock(hook_slot().mutex);
  hook_slot().hook = std::move(hook);
}

void add_open_commands(CommandHandlers& handlers) {
  handlers["open_as_is"] = open_command([](const CommandArgs& a, Job& job) {
    return open_as_is_job(a.text("path"), a.opt_boolean("nightscape").value_or(false),
                          a.opt_text("page"), job);
  });
  handlers["open_master"] =
      open_command([](const CommandArgs& a, Job& job) { return open_master_job(a.text("path"), job); });
}

}  // namespace nightloom::api
