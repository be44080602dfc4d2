/*
 * Answers the page's requests to render, fetch and reframe a session by calling the pipeline and
 * packing its results as JSON. The handlers share one session entry per id and keep its mutex
 * until the reply is built, so the master, the adjustments and the render table stay consistent
 * between steps. Failures travel back as plain text, which refuse_render turns into a JSON string.
 * The subject suggestion works on the master alone and answers fractions, so it does not depend on
 * the size at which a picture is shown.
 */
#include "api/render_commands.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/export/png_data_url.hpp"
#include "engine/pixels/adjustments.hpp"
#include "engine/platesolve/framing.hpp"
#include "pipeline/finish/reframe.hpp"
#include "pipeline/finish/render_table.hpp"
#include "pipeline/finish/rerender.hpp"

namespace nightloom::api {

namespace {

constexpr const char* kGone = "That session is no longer available.";
constexpr const char* kUnknown = "Unknown session.";

std::unexpected<Json> refuse_render(std::string text) {
  return std::unexpected(Json(std::move(text)));
}

// Shared by both branches of update_render: an error's text is moved out, and a success must be
// something style_preview_json accepts.
template <class T>
CommandResult preview_reply(std::expected<T, std::string> r) {
  if (!r) return refuse_render(std::move(r.error()));
  return style_preview_json(*r);
}

}  // namespace

Json style_preview_json(const StylePreview& p) {
  Json e = Json::object();
  e["style"] = style_name(p.style);
  e["label"] = p.label;
  e["description"] = p.description;
  e["dataUrl"] = p.data_url;
  e["thumbDataUrl"] = p.thumb_data_url;
  return e;
}

// Clamps in 64 bits before narrowing. Cast first, 4294967306 would wrap to 10 and become 256; here
// it becomes 16384. Zero becomes 256.
std::uint32_t clamp_max_edge(std::uint64_t max_edge) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(max_edge, 256, 16384));
}

// Worked example: the box (100, 400)-(300, 450) in a 1000 x 800 master is 200 x 50, which grows to
// 440 x 110 and then to 440 x 220 by the aspect rule. Centred on (200, 425), its left edge of -20
// moves to 0 and its top is 315. The answer is {0, 0.39375, 0.44, 0.66875}.
std::array<float, 4> subject_crop(std::uint64_t sx0, std::uint64_t sy0, std::uint64_t sx1, std::uint64_t sy1,
                                  std::uint64_t width, std::uint64_t height) {
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  // An empty or reversed box counts as size 0; subtracting unsigned values the wrong way round
  // would wrap to a huge number. The minimum of 1 below then keeps both aspect divisions away from
  // zero.
  const double dx = sx1 > sx0 ? static_cast<double>(sx1 - sx0) : 0.0;
  const double dy = sy1 > sy0 ? static_cast<double>(sy1 - sy0) : 0.0;
  double cw = std::max(dx * 2.2, 1.0);
  double ch = std::max(dy * 2.2, 1.0);
  // The short side grows and the long side is left alone, so the aspect rule never cuts into the
  // subject's margin.
  if (cw / ch > 2.0) {
    ch = cw / 2.0;
  } else if (ch / cw > 2.0) {
    cw = ch / 2.0;
  }
  // Comes after the aspect step, so in a long, narrow picture the crop can still end up more than
  // twice as long as it is wide.
  cw = std::min(cw, w);
  ch = std::min(ch, h);
  // A crop that would cross an edge slides inwards and keeps its size. Since cw is at most w, the
  // upper bound is not below 0, as std::clamp requires.
  const double left =
      std::clamp((static_cast<double>(sx0) + static_cast<double>(sx1)) / 2.0 - cw / 2.0, 0.0, std::max(w - cw, 0.0));
  const double top =
      std::clamp((static_cast<double>(sy0) + static_cast<double>(sy1)) / 2.0 - ch / 2.0, 0.0, std::max(h - ch, 0.0));
  const double l = std::round(left);
  const double t = std::round(top);
  // The far edges are rounded from the unrounded start, then held to the picture so that no
  // fraction exceeds 1.
  const double r = std::min(w, std::round(left + cw));
  const double b = std::min(h, std::round(top + ch));
  const auto frac = [](double v, double size) { return static_cast<float>(v) / static_cast<float>(size); };
  return {frac(l, w), frac(t, h), frac(r, w), frac(b, h)};
}

// A session without a recognised target is still considered; only the three listed kinds are ruled
// out. suggest_framing serves purely as a gate here, and the crop itself comes from the box
// locate_subject finds.
std::optional<std::array<float, 4>> suggest_subject_frame_for(const Session& session) {
  if (!session.master) return std::nullopt;
  if (session.analysis.target) {
    const TargetKind k = session.analysis.target->kind;
    if (k == TargetKind::solarSystem || k == TargetKind::sun || k == TargetKind::milkyWay) return std::nullopt;
  }
  const ImageBuf& m = *session.master;
  if (!framing::suggest_framing(m).applied) return std::nullopt;
  const auto box = framing::locate_subject(m);
  if (!box) return std::nullopt;
  return subject_crop(box->x0, box->y0, box->x1, box->y1, m.width, m.height);
}

// Adjustments left out of the request fall back to the session's own, while a left-out colour
// record is passed on as empty for the pipeline to handle.
CommandResult update_render(const CommandServices& services, const CommandArgs& args) {
  // The records are read before anything else: a refusal changes nothing.
  std::optional<Adjustments> adjustments;
  if (args.has("adjustments")) {
    auto read = adjustments_from_json(args.value("adjustments"));
    if (!read)
      return refuse_render(invalid_args_message("adjustments", "update_render", read.error()));
    adjustments = std::move(*read);
  }
  std::optional<ColorAdjustments> colour;
  if (args.has("color")) {
    auto read = color_adjustments_from_json(args.value("color"));
    if (!read) return refuse_render(invalid_args_message("color", "update_render", read.error()));
    colour = std::move(*read);
  }
  const bool quick = args.opt_boolean("quick").value_or(false);
  const Style style = style_from_name(args.text("style"));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return refuse_render(kGone);
  std::lock_guard lock(entry->mutex);
  Session& session = entry->session;
  // A copy, so the values handed to the renderer stay fixed even if the session's own adjustments
  // change during the call.
  const Adjustments used = adjustments ? *adjustments : session.adjustments;
  return preview_reply(quick ? pipeline::quick_render(session, style, used, colour)
                             : pipeline::render_with_adjustments(session, style, used, colour));
}

CommandResult get_render(const CommandServices& services, const CommandArgs& args) {
  const std::uint32_t edge = clamp_max_edge(args.integer("maxEdge"));
  const Style style = style_from_name(args.text("style"));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return refuse_render(kUnknown);
  std::lock_guard lock(entry->mutex);
  Session& session = entry->session;
  // Must run before the table lookup, because the style may not have been rendered yet.
  if (auto made = pipeline::ensure_style_render(session, style); !made)
    return refuse_render(std::move(made.error()));
  const auto look = session.render_table.find(style);
  // Guards the dereference below in case the table still lacks the style after a successful call.
  if (look == session.render_table.end())
    return refuse_render("That style has not been rendered yet.");
  auto url = exporting::encode_png_data_url(look->second, edge);
  if (!url) return refuse_render(std::move(url.error().message));
  return Json(std::move(*url));
}

CommandResult get_before(const CommandServices& services, const CommandArgs& args) {
  const std::uint32_t edge = clamp_max_edge(args.integer("maxEdge"));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return refuse_render(kUnknown);
  std::lock_guard lock(entry->mutex);
  const Session& session = entry->session;
  if (!session.before) return refuse_render("There is no stacked picture yet.");
  auto url = exporting::encode_png_data_url(*session.before, edge);
  if (!url) return refuse_render(std::move(url.error().message));
  return Json(std::move(*url));
}

// No suggestion is a normal outcome and answers JSON null; only a missing session is an error.
CommandResult suggest_subject_frame(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return refuse_render(kUnknown);
  std::lock_guard lock(entry->mutex);
  const auto crop = suggest_subject_frame_for(entry->session);
  if (!crop) return Json(nullptr);
  Json out = Json::array();
  for (float f : *crop) out.push_back(json::f32(f));
  return out;
}

CommandResult set_frame(const CommandServices& services, const CommandArgs& args) {
  auto frame = frame_from_json(args.value("frame"));
  if (!frame) return refuse_render(invalid_args_message("frame", "set_frame", frame.error()));
  const Style style = style_from_name(args.text("style"));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return refuse_render(kGone);
  std::lock_guard lock(entry->mutex);
  // The preview, the before picture, the size and the frame in the reply all come from this one
  // result, so they describe the same framing.
  auto done = pipeline::reframe_session(entry->session, style, *frame);
  if (!done) return refuse_render(std::move(done.error()));
  Json out = Json::object();
  out["preview"] = style_preview_json(done->preview);
  out["beforeDataUrl"] = std::move(done->before_data_url);
  out["width"] = done->width;
  out["height"] = done->height;
  out["frame"] = to_json(done->frame);
  return out;
}

// Assignment by key replaces a handler already registered under the same name.
void add_render_commands(CommandHandlers& handlers) {
  handlers["update_render"] = update_render;
  handlers["get_render"] = get_render;
  handlers["get_before"] = get_before;
  handlers["suggest_subject_frame"] = suggest_subject_frame;
  handlers["set_frame"] = set_frame;
}

}  // namespace nightloom::api
