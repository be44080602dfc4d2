/*
 * Opens a planetary capture as a session and answers small questions about such a session. Opening
 * runs as a job; the other commands look the session up by id, lock it and read a frame, a file
 * name or caption facts from it. An unknown id is an error for a frame but a plain null for the
 * name and the facts.
 */
#include "api/video_commands.hpp"

#include <mutex>
#include <utility>

#include "api/analyze_stills.hpp"
#include "engine/solar/caption_facts.hpp"
#include "pipeline/planetary/solar_caption.hpp"
#include "engine/winjupos/capture_time.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "pipeline/session/session_json.hpp"

namespace nightloom::api {
namespace {

CommandResult analyze_video(const CommandServices& services, const CommandArgs& args) {
  JobRun run(services, 0);
  return answer_planetary_opening(services, run, pipeline::analyze_video_job(args.text("path"), run.job()));
}

CommandResult video_frame(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json(std::string(kUnknownSession)));
  // Waits while another command holds the session, as stack_video does for its whole job.
  std::lock_guard lock(entry->mutex);
  auto url = pipeline::video_frame_job(entry->session, args.integer("index"), args.integer("maxEdge"));
  if (!url) return std::unexpected(Json(std::move(url.error())));
  return Json(std::move(*url));
}

// Null unless the session has a video and a planetary result with a middle capture time, since the
// name is built from that time.
CommandResult winjupos_name(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return Json(nullptr);
  std::lock_guard lock(entry->mutex);
  const Session& s = entry->session;
  if (!s.video || !s.planetary_result || !s.planetary_result->capture_mid_utc_ms) return Json(nullptr);
  // The stacking options outrank the target: a solar palette gives "Sun" even when the lunar
  // option is set or the target has another name. With none of the three, the body stays empty and
  // is passed on as such.
  std::optional<std::string_view> body;
  if (s.planetary_options && s.planetary_options->solar_palette) {
    body = "Sun";
  } else if (s.planetary_options && s.planetary_options->lunar) {
    body = "Moon";
  } else if (s.analysis.target) {
    body = winjupos::body_code(s.analysis.target->name);
  }
  return Json(winjupos::winjupos_name(*s.planetary_result->capture_mid_utc_ms, args.text("initials"), body));
}

CommandResult solar_caption_facts(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return Json(nullptr);
  std::lock_guard lock(entry->mutex);
  const auto facts = pipeline::solar_caption_facts(entry->session);
  if (!facts) return Json(nullptr);
  return solar::caption_facts_json(*facts);
}

}  // namespace

void add_video_commands(CommandHandlers& handlers) {
  handlers["analyze_video"] = analyze_video;
  handlers["video_frame"] = video_frame;
  handlers["winjupos_name"] = winjupos_name;
  handlers["solar_caption_facts"] = solar_caption_facts;
}

}  // namespace nightloom::api
