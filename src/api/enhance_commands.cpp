/*
 * Sends a session's picture to an enhancement service and keeps an accepted result for later
 * viewing, choice, export or undo. ai_enhance drives the main path: prepare the picture, build the
 * form, send it, align and check the answer, post a verdict, store the result. The other functions
 * meet it through state.enhance_results, keyed by session id, and find nothing there for a session
 * until a result has been stored. Expected endings such as off, offline, declined or refused are
 * outcome records, while the error side carries a sentence. Environment, settings, install id and
 * exchange come in through EnhanceWorld, which the handlers obtain anew for each command that
 * needs it.
 */
#include "api/enhance_commands.hpp"
#include "api/output_paths.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "api/export_commands.hpp"
#include "engine/export/png_data_url.hpp"
#include "enhance/enhance_records.hpp"
#include "enhance_align/align_answer.hpp"
#include "enhance_client/client_id.hpp"
#include "enhance_request/prepare_picture.hpp"
#include "lib/machine.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

namespace {

using enhance_request::EnhanceAnswer;
using enhance_request::EnhanceDecline;
using enhance_request::EnhanceOffline;

// Goes into the verdict of both a passed and a refused picture, so the two carry the same trigger.
constexpr std::string_view kTrigger = "on_request";

// Builds the one record shape used for each ending of ai_enhance. Absent values are written as
// null rather than left out, so a reader finds the same keys whatever the status.
Json outcome(std::string status, const Json& why = Json(nullptr), const std::optional<std::string>& before = {},
             const std::optional<std::string>& after = {},
             const std::optional<enhance::EnhanceCheck>& check = std::nullopt) {
  Json o = Json::object();
  o["status"] = std::move(status);
  o["why"] = why;
  o["beforeDataUrl"] = before ? Json(*before) : Json(nullptr);
  o["afterDataUrl"] = after ? Json(*after) : Json(nullptr);
  o["check"] = enhance::check_json(check);
  return o;
}

// Only the exact value "1" switches the feature off; "true" or "0" leaves it on, as does a world
// without an environment reader.
bool switched_off(const EnhanceWorld& world) {
  if (!world.env) return false;
  const auto v = world.env("NIGHTLOOM_ENHANCE_OFF");
  return v && *v == "1";
}

// A world without an install source yields an empty id instead of calling an empty std::function,
// which would throw.
std::string install_of(const EnhanceWorld& world) { return world.install ? world.install() : std::string(); }

}  // namespace

// The environment reader is set first because both the settings and the install source are built
// from it. The lambda keeps its own copy, so it stays valid after the world is copied or moved,
// and the id is looked up when asked for, not here.
EnhanceWorld EnhanceWorld::from_process() {
  EnhanceWorld w;
  w.env = process_environment();
  w.settings = http::ServiceSettings::from_environment(w.env);
  w.install = [env = w.env] { return enhance_request::client_id(MachineProbe::system(), app_data_dir(env)); };
  return w;
}

// Applies the same two conditions that ai_enhance tests first, but folds them into one yes or no
// and drops the reason for a missing base.
bool enhance_service_configured(const EnhanceWorld& world) {
  return !switched_off(world) && http::enhance_base(world.settings).has_value();
}

// The cheap refusals come first: the switch, then the service base, then the session, so no
// picture is prepared for a request that cannot be sent. Being switched off is an ordinary
// outcome, whereas a missing base or session is an error.
std::expected<Json, std::string> ai_enhance(AppState& state, const EnhanceWorld& world, const EnhanceArgs& args) {
  if (switched_off(world)) return outcome("off");
  if (auto base = http::enhance_base(world.settings); !base) return std::unexpected(std::move(base.error()));
  auto entry = find_session(state, args.session_id);
  if (!entry) return std::unexpected(std::string("Unknown session."));

  // Taken from the shared limits before the request goes out, so the preparation works with the
  // value held at this moment.
  const float band_min = enhance_request::current_limits(state.enhance_limits).bandCoherenceMin;
  auto prepared = enhance_request::prepare_picture(*entry, args.style, args.nightscape, band_min);
  // Gives up this function's hold on the session before the exchange with the service, which may
  // be slow. From here on the work rests on `prepared` alone.
  entry.reset();
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  // Fetched once, so that the form and the verdict posted later carry the same id.
  const std::string install = install_of(world);
  auto form = enhance_request::enhancement_form(prepared->brief, prepared->png, args.keep_pictures, install,
                                                args.run_ref, args.auto_label);
  // A form that could not be built is reported as offline, and nothing is sent.
  if (!form) return outcome("offline");
  auto sent = enhance_request::send_enhancement(world.settings, *form, prepared->brief.cls, state.enhance_limits,
                                                world.exchange);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Being offline and being declined are answers too, and each leaves with its own status. They
  // must be sorted out before std::get, which throws when the variant holds something else.
  if (std::holds_alternative<EnhanceOffline>(*sent)) return outcome("offline");
  if (const auto* decline = std::get_if<EnhanceDecline>(&*sent)) return outcome(decline->outcome);
  // A reference into `sent`, which therefore has to outlive the alignment and the verdicts below.
  const EnhanceAnswer& answer = std::get<EnhanceAnswer>(*sent);

  enhance_align::AlignFlags flags;
  flags.free = answer.free;
  flags.cls = answer.cls;
  // Needs two sources to agree: the class in the service's answer and the body in our own brief.
  // It has to be worked out before the brief is emptied below.
  flags.saturn = answer.cls == enhance::SubjectClass::planet && prepared->brief.body == "Saturn";
  flags.correct = answer.correct;
  // The alignment needs neither the brief nor the uploaded bytes.
  prepared->png = {};
  prepared->brief = {};
  // Takes over what is left of `prepared`, so nothing after this line may read it.
  auto aligned = enhance_align::align_answer(answer.png, std::move(*prepared), flags, state.enhance_limits);
  if (!aligned) return std::unexpected(std::move(aligned.error()));

  Json verdict = Json::object();
  verdict["numbers"] = enhance::check_numbers_json(aligned->check);
  // No enhanced picture means the check turned the answer down. The service is told why, the
  // caller gets the reason and the check but no images, and nothing is stored, so a refused
  // picture can be neither selected nor exported through this run.
  if (!aligned->enhanced) {
    verdict["trigger"] = kTrigger;
    verdict["used"] = false;
    verdict["verdict"] = "fail";
    verdict["why"] = enhance::why_json(aligned->check.why);
    enhance_request::post_verdict(world.settings, install, verdict, answer.call_id, world.exchange);
    return outcome("refused", enhance::why_json(aligned->check.why), std::nullopt, std::nullopt, aligned->check);
  }
  // `used` is false even for a pass, since being shown is not yet being chosen; what the user
  // exports is posted later by ai_enhance_report.
  verdict["shown"] = true;
  verdict["trigger"] = kTrigger;
  verdict["used"] = false;
  verdict["verdict"] = "pass";
  // Nothing returned by the post is looked at, so its result does not change what the caller
  // receives.
  enhance_request::post_verdict(world.settings, install, verdict, answer.call_id, world.exchange);

  enhance_request::EnhanceResult result;
  result.render = std::move(aligned->render);
  result.enhanced = std::move(*aligned->enhanced);
  // Kept so that a later export or undo can be tied to the same call at the service.
  result.call = answer.call_id;
  // A new result starts with the enhanced picture selected; ai_enhance_select can change that to
  // "yours".
  result.picture = "ai";
  result.style = args.style;
  state.enhance_results.store(args.session_id, std::move(result));
  // The render and the enhanced picture have been moved into the store by now, but the two data
  // URLs and the check are separate members and still whole.
  return outcome("ready", Json(nullptr), aligned->before, aligned->after, aligned->check);
}

// The name is checked before the store is touched, so an unknown one leaves the current selection
// as it was. "both" is accepted by ai_enhance_report but not here.
std::expected<void, std::string> ai_enhance_select(AppState& state, const std::string& session_id,
                                                   const std::string& picture) {
  if (picture != "ai" && picture != "yours") return std::unexpected(std::string(kUnknownPicture));
  if (!state.enhance_results.set_picture(session_id, picture)) {
    return std::unexpected(std::string(kNoEnhancedPicture));
  }
  return {};
}

void ai_enhance_report(AppState& state, const EnhanceWorld& world, const std::string& session_id,
                       const std::string& choice) {
  // An unknown choice is dropped silently: a report has no error to give back.
  if (choice != "ai" && choice != "both" && choice != "yours") return;
  Json verdict = Json::object();
  verdict["exported"] = choice;
  verdict["stage"] = "export";
  const auto call = state.enhance_results.call_of(session_id);
  // Without a stored result, or with one that has no call id, there is no call the verdict could
  // refer to. The lookup leaves the result in place, so a later export can be reported again.
  if (!call || call->empty()) return;
  enhance_request::post_verdict(world.settings, install_of(world), verdict, *call, world.exchange);
}

void ai_enhance_undo(AppState& state, const EnhanceWorld& world, const std::string& session_id) {
  // Removing the result also hands back its call id, so the removal takes place even when nothing
  // can be posted. A second undo finds no id and posts nothing.
  const auto call = state.enhance_results.remove(session_id);
  if (!call || call->empty()) return;
  Json verdict = Json::object();
  verdict["stage"] = "undo";
  enhance_request::post_verdict(world.settings, install_of(world), verdict, *call, world.exchange);
}

// Drops the result as an undo does, but tells the service nothing.
void ai_enhance_forget(AppState& state, const std::string& session_id) { state.enhance_results.remove(session_id); }

// The two layers of the result differ in meaning: an empty optional says there is no enhanced
// picture, the error side that encoding failed.
std::expected<std::optional<std::string>, std::string> ai_enhance_full(AppState& state, const std::string& session_id,
                                                                       std::uint32_t max_edge) {
  const auto picture = state.enhance_results.enhanced_of(session_id);
  if (!picture) return std::optional<std::string>();
  // Brings the requested edge into the allowed range: 0 becomes 256, 2000 stays, and 100000
  // becomes 16384.
  const std::uint32_t edge = std::clamp<std::uint32_t>(max_edge, 256, 16384);
  auto url = exporting::encode_png_data_url(*picture, edge);
  if (!url) return std::unexpected(std::move(url.error().message));
  return std::optional<std::string>(std::move(*url));
}

// Needs both the session and a stored picture, each with its own sentence when missing. It does
// not look at which picture is selected.
std::expected<std::string, std::string> export_ai_enhance(AppState& state, const ExportRequest& request) {
  auto entry = find_session(state, request.session_id);
  if (!entry) return std::unexpected(std::string("Unknown session."));
  auto picture = state.enhance_results.enhanced_of(request.session_id);
  if (!picture) return std::unexpected(std::string(kNoEnhancedPicture));
  return run_export_ai_enhance(request, *entry, std::move(*picture));
}

// Each handler that talks to the service keeps its own copy of `world` and calls it when the
// command runs, not at registration. The other handlers work on the application state alone.
void add_enhance_commands(CommandHandlers& h, std::function<EnhanceWorld()> world) {
  h["ai_enhance"] = [world](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    EnhanceArgs args;
    args.session_id = a.text("sessionId");
    args.style = style_from_name(a.text("style"));
    args.run_ref = a.opt_text("runRef");
    // A missing flag counts as false, so keeping the pictures has to be asked for.
    args.keep_pictures = a.opt_boolean("keepPictures").value_or(false);
    args.auto_label = a.opt_text("auto");
    args.nightscape = a.opt_boolean("nightscape").value_or(false);
    auto r = ai_enhance(*s.state, world(), args);
    if (!r) return std::unexpected(Json(std::move(r.error())));
    return std::move(*r);
  };
  h["ai_enhance_select"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    auto r = ai_enhance_select(*s.state, a.text("sessionId"), a.text("picture"));
    if (!r) return std::unexpected(Json(std::move(r.error())));
    return Json(nullptr);
  };
  h["ai_enhance_report"] = [world](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    // Answers null whether or not a verdict was posted, so the caller cannot tell an ignored
    // choice from a reported one.
    ai_enhance_report(*s.state, world(), a.text("sessionId"), a.text("choice"));
    return Json(nullptr);
  };
  h["ai_enhance_undo"] = [world](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    ai_enhance_undo(*s.state, world(), a.text("sessionId"));
    return Json(nullptr);
  };
  h["ai_enhance_forget"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    ai_enhance_forget(*s.state, a.text("sessionId"));
    return Json(nullptr);
  };
  h["ai_enhance_full"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    auto r = ai_enhance_full(*s.state, a.text("sessionId"), static_cast<std::uint32_t>(a.integer("maxEdge")));
    if (!r) return std::unexpected(Json(std::move(r.error())));
    // No enhanced picture becomes null here, which sets it apart from the error above.
    return *r ? Json(std::move(**r)) : Json(nullptr);
  };
  h["export_ai_enhance"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    auto request = ExportRequest::deserialize(a.value("request"));
    if (!request) {
      return std::unexpected(Json("invalid args `request` for command `export_ai_enhance`: " + request.error()));
    }
    // A relative output path is refused before the session or the picture is looked up, so this
    // refusal comes first even for an unknown session.
    if (auto relative = relative_output_refusal(request->path)) return std::unexpected(Json(std::move(*relative)));
    auto r = export_ai_enhance(*s.state, *request);
    if (!r) return std::unexpected(Json(std::move(r.error())));
    return Json(std::move(*r));
  };
}

}  // namespace nightloom::api
