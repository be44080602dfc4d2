/*
 * Takes a session's render through measuring, sending, checking and storing, and answers with one
 * JSON outcome. The main path first copies the render and its measures out under the session's
 * lock, then works on those copies alone: it looks for a weakness, frames and encodes the picture,
 * sends the form and checks the reply. The lock is taken a second time only to store a corrected
 * picture and make its previews. A run that ends early for an expected reason is an outcome with a
 * verdict word, while a failed step is an error sentence.
 */
#include "api/session_enhance.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/upload_commands.hpp"
#include "engine/export/png_data_url.hpp"
#include "enhance/picture_to_send.hpp"
#include "enhance/weakness_measures.hpp"
#include "enhance_session/answer_check.hpp"
#include "enhance_session/weakness_rules.hpp"
#include "lib/outside_pages.hpp"
#include "pipeline/finish/render_table.hpp"

namespace nightloom::api {
namespace {

using enhance_request::EnhanceAnswer;
using enhance_request::EnhanceDecline;
using enhance_request::EnhanceOffline;

// The answer being built up. `called` becomes true only once a reply has been through the check,
// so an unreachable service or a decline leaves it false even though a request was attempted.
struct Outcome {
  bool called = false;
  std::optional<std::string> reason;
  std::string verdict;
  bool used = false;
  std::optional<std::string> call;
  std::optional<std::string> data_url;
  std::optional<std::string> thumb_url;

  // Writes all seven keys whatever the outcome, so a reader can rely on the same shape for an
  // early "off" as for a stored picture.
  [[nodiscard]] Json json() const {
    Json o = Json::object();
    o["called"] = called;
    o["reason"] = json::opt_text(reason);
    o["verdict"] = verdict;
    o["used"] = used;
    o["call"] = json::opt_text(call);
    o["dataUrl"] = json::opt_text(data_url);
    o["thumbDataUrl"] = json::opt_text(thumb_url);
    return o;
  }
};

// Outcome for the runs that end without a checked answer: `called` and `used` keep their false
// defaults and no call id or preview is set. The reason is passed only once a weakness has been
// found.
Json plain(std::string verdict, std::optional<std::string> reason = std::nullopt) {
  Outcome o;
  o.verdict = std::move(verdict);
  o.reason = std::move(reason);
  return o.json();
}

http::FormPart text_part(std::string name, std::string value) {
  return http::FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

Json opt_number(const std::optional<float>& v) { return json::opt_f32(v); }

// Builds the multipart request from the measured copy, so it needs no session lock. `png` is taken
// by value and its bytes are copied into the image part.
std::vector<http::FormPart> session_form(const MeasuredPicture& m, const enhance::Weakness& weakness,
                                         std::vector<std::uint8_t> png, const std::string& install,
                                         const EnhanceArgs& args) {
  // The wire names differ from the field names here: `grain` goes out as "noise" and `limbPx` as
  // "blur". These four values are a short extract; the complete measures travel in "our_metrics".
  Json faults = Json::object();
  faults["burnt"] = opt_number(m.metrics.burntShare);
  faults["edgeChroma"] = opt_number(m.metrics.edgeChroma);
  faults["noise"] = opt_number(m.metrics.grain);
  faults["blur"] = opt_number(m.metrics.limbPx);
  Json ours = Json::object();  // keys in ascending byte order
  ours["captureClass"] = m.capture_class;
  ours["captureEvidence"] = m.capture_evidence;
  ours["measured"] = enhance::body_metrics_json(m.metrics);

  std::vector<http::FormPart> form;
  form.push_back(text_part("kind", std::string(enhance::measure_kind_word(m.kind))));
  form.push_back(text_part("faults", json::dump(faults)));
  form.push_back(text_part("reason", weakness.sentence));
  form.push_back(text_part("rule", weakness.label));
  form.push_back(text_part("our_metrics", json::dump(ours)));
  form.push_back(text_part("capture_class", m.capture_class));
  form.push_back(text_part("install", install));
  form.push_back(text_part("version", NIGHTLOOM_VERSION));
  form.push_back(text_part("platform", std::string(kPlatformName)));
  form.push_back(text_part("keep", args.keep_pictures ? "1" : "0"));
  // The only part with a file name and a content type; the text parts leave both unset.
  form.push_back(http::FormPart{"image", std::string(png.begin(), png.end()), "picture.png", "image/png"});
  // Without a run reference the field is left out altogether, not sent empty.
  if (args.run_ref) form.push_back(text_part("run", *args.run_ref));
  return form;
}

/// Stores an accepted answer in the session and makes its two previews.
std::expected<std::pair<std::string, std::string>, std::string> export_answer_job(SessionEntry& entry, Style style,
                                                                                 ImageBuf corrected,
                                                                                 enhance::RegionEnhance region) {
  // Held until both previews are encoded, because `stored` is a reference into the session's table
  // and must not change or vanish meanwhile. Indexing by style creates the entry if it is no
  // longer there.
  std::lock_guard lock(entry.mutex);
  Session& session = entry.session;
  ImageBuf& stored = session.render_table[style];
  stored = std::move(corrected);
  session.region_enhance = std::move(region);
  // Both previews are made from `stored`, since `corrected` has been moved from by now.
  auto large = exporting::encode_png_data_url(stored, 3840);
  if (!large) return std::unexpected(std::move(large.error().message));
  auto thumb = exporting::encode_png_data_url(stored, 800);
  if (!thumb) return std::unexpected(std::move(thumb.error().message));
  return std::pair{std::move(*large), std::move(*thumb)};
}

}  // namespace

std::string_view capture_class_text(CaptureDevice device) {
  switch (device) {
    case CaptureDevice::phone: return "phone";
    case CaptureDevice::kitCamera: return "camera";
    case CaptureDevice::smartTelescope: return "smart telescope";
    case CaptureDevice::astroCamera: return "astro camera";
    case CaptureDevice::unknown: break;
  }
  // Reached by `unknown` and by any value outside the listed ones, so the text is never empty.
  return "unidentified camera";
}

// An empty optional means the session has no capture class, no result or no measure kind, which
// the caller turns into "not_wanted"; an error is a real failure. The picture is cloned, so the
// result stays valid after the lock is released.
std::expected<std::optional<MeasuredPicture>, std::string> render_style_picture(SessionEntry& entry, Style style) {
  std::lock_guard lock(entry.mutex);
  Session& session = entry.session;
  if (!session.analysis.capture || !session.result) return std::optional<MeasuredPicture>();
  MeasuredPicture m;
  const CaptureClass& capture = *session.analysis.capture;
  m.capture_class = std::string(capture_class_text(capture.device));
  m.capture_evidence = fmt::format("{} ({})", capture.rule, fmt::join(capture.evidence, "; "));
  // Must come before the table lookup below, which expects this style's render to be there.
  if (auto made = pipeline::ensure_style_render(session, style); !made) return std::unexpected(std::move(made.error()));
  const auto kind = measure_kind_of(session);
  if (!kind) return std::optional<MeasuredPicture>();
  m.kind = *kind;
  const auto it = session.render_table.find(style);
  if (it == session.render_table.end()) return std::unexpected(std::string("That style has not been rendered yet."));
  m.render = it->second.clone();
  if (m.kind == enhance::MeasureKind::planet) {
    m.metrics = enhance::planet_measures(m.render);
    // The learned planet model's refusal by its guard, kept from the stack.
    if (session.planetary_result) m.metrics.modelRefused = session.planetary_result->phone_model_refused;
  } else {
    // The master is optional: without one, the deep-sky measures get a null reference, and the
    // later check gets none either. Planets never carry a reference.
    if (session.master) m.reference = session.master->clone();
    m.metrics = enhance::deep_sky_measures(m.render, m.reference ? &*m.reference : nullptr);
  }
  m.strict = enhance::is_strict_capture(capture.device);
  return std::optional<MeasuredPicture>(std::move(m));
}

std::expected<Json, std::string> enhance_session(AppState& state, const EnhanceWorld& world, const EnhanceArgs& args) {
  // An empty `env` function skips the switch. Only the exact text "1" turns the command off;
  // "true" or "01" does not.
  if (world.env) {
    if (const auto off = world.env("NIGHTLOOM_ENHANCE_OFF"); off && *off == "1") return plain("off");
  }
  // Checked only for success, so a missing address fails before any session is looked up or
  // rendered.
  if (auto base = http::enhance_base(world.settings); !base) return std::unexpected(std::move(base.error()));
  auto entry = find_session(state, args.session_id);
  if (!entry) return std::unexpected(std::string("Unknown session."));

  auto measured = render_style_picture(*entry, args.style);
  if (!measured) return std::unexpected(std::move(measured.error()));
  if (!*measured) return plain("not_wanted");
  MeasuredPicture& m = **measured;
  // No weakness ends the run here, before the picture is encoded or anything is sent.
  const auto weakness = enhance::body_metrics(m.kind, m.metrics, m.strict);
  if (!weakness) return plain("not_weak");

  // The picture sent: the square round the disc, or the whole render.
  const std::array<std::uint64_t, 4> box = m.kind == enhance::MeasureKind::planet
                                               ? enhance::disc_box(m.render)
                                               : std::array<std::uint64_t, 4>{0, 0, m.render.width, m.render.height};
  enhance::PictureFrame frame = enhance::frame_picture(m.render, box[0], box[1], box[2], box[3]);
  auto png = enhance::encode_picture(frame.picture);
  if (!png) return std::unexpected(std::move(png.error()));

  const std::string install = world.install ? world.install() : std::string();
  const auto form = session_form(m, *weakness, std::move(*png), install, args);
  enhance_request::ExchangeLimits exchange = world.exchange;
  // Caps the wait on a local copy, leaving `world` as it was: a configured 300 s becomes 180 s,
  // while 60 s stays 60 s.
  exchange.enhance = std::min<std::chrono::milliseconds>(exchange.enhance, std::chrono::seconds(180));
  // The acceptance limits belong to ai_enhance: this reply's header goes to
  // a store of its own and is dropped.
  enhance_request::LimitsStore untouched;
  // Any kind other than planet or nightscape is sent as deep sky.
  const enhance::SubjectClass cls = m.kind == enhance::MeasureKind::planet ? enhance::SubjectClass::planet
                                    : m.kind == enhance::MeasureKind::nightscape
                                        ? enhance::SubjectClass::nightscape
                                        : enhance::SubjectClass::deepsky;
  auto sent = enhance_request::send_enhancement(world.settings, form, cls, untouched, exchange);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Offline and decline have to be ruled out first, because `std::get` below throws if the variant
  // holds something other than an answer.
  if (std::holds_alternative<EnhanceOffline>(*sent)) return plain("unavailable", weakness->sentence);
  if (const auto* decline = std::get_if<EnhanceDecline>(&*sent)) return plain(decline->outcome, weakness->sentence);
  EnhanceAnswer& answer = std::get<EnhanceAnswer>(*sent);

  // The large pictures are moved into the check, so `m.render`, `m.reference`, `frame` and
  // `answer.png` must not be used after this. `weakness` and `answer.call_id` remain intact for
  // the outcome.
  enhance::AnswerCheckInput input;
  input.answer = std::move(answer.png);
  input.frame = std::move(frame);
  input.render = std::move(m.render);
  input.label = weakness->label;
  input.reference = std::move(m.reference);
  input.before = m.metrics;
  input.strict = m.strict;
  input.kind = m.kind;
  input.style = args.style;
  auto checked = enhance::check_answer(std::move(input));
  if (!checked) return std::unexpected(std::move(checked.error()));

  Outcome o;
  o.called = true;
  o.reason = weakness->sentence;
  o.call = answer.call_id;
  // A report with no "verdict", or one that is not text, counts as "fail".
  const Json& verdict = checked->report.contains("verdict") ? checked->report["verdict"] : Json();
  o.verdict = verdict.is_string() ? verdict.get<std::string>() : "fail";
  // Posted before the storing step, so the report goes out even when making the previews fails
  // afterwards.
  enhance_request::post_verdict_always(world.settings, install, checked->report, answer.call_id, exchange);

  // Both the region record and the corrected picture are needed to store anything. Otherwise the
  // outcome still carries the verdict and call id, with `used` false and no previews.
  if (checked->region && checked->corrected) {
    auto previews = export_answer_job(*entry, args.style, std::move(*checked->corrected), std::move(*checked->region));
    if (!previews) return std::unexpected(std::move(previews.error()));
    o.used = true;
    o.data_url = std::move(previews->first);
    o.thumb_url = std::move(previews->second);
  }
  return o.json();
}

// `world` is a factory called anew for every command, so each run gets its own settings and
// limits. An absent `keepPictures` counts as false, and error sentences are wrapped as JSON for
// the dispatcher.
void add_session_enhance_command(CommandHandlers& h, std::function<EnhanceWorld()> world) {
  h["enhance_session"] = [world](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    EnhanceArgs args;
    args.session_id = a.text("sessionId");
    args.style = style_from_name(a.text("style"));
    args.run_ref = a.opt_text("runRef");
    args.keep_pictures = a.opt_boolean("keepPictures").value_or(false);
    auto r = enhance_session(*s.state, world(), args);
    if (!r) return std::unexpected(Json(std::move(r.error())));
    return std::move(*r);
  };
}

}  // namespace nightloom::api
