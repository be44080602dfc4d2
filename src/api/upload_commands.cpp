/*
 * Turns a session's rendered look or its stack into something to offer or send: an enhancement
 * label, a donated FITS file or a telemetry picture. The handlers at the end unpack the arguments,
 * obtain an EnhanceWorld where one is needed and call the functions above them, which find the
 * session by id and read it under its mutex. The looks come from ensure_style_render, which must
 * run before session.render_table is searched. Telemetry takes two calls: telemetry_picture stores
 * the encoded bytes and returns an id, and a later upload or discard names that id.
 */
#include "api/upload_commands.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/export/base64.hpp"
#include "engine/export/encode_image.hpp"
#include "enhance/weakness_measures.hpp"
#include "enhance_session/telemetry.hpp"
#include "enhance_session/weakness_rules.hpp"
#include "lib/folders.hpp"
#include "pipeline/finish/render_table.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace nightloom::api {
namespace {

constexpr const char* kUnknownSession = "Unknown session.";
constexpr const char* kNotRendered = "That style has not been rendered yet.";

// The exact value "1" switches the offer off; "0", "true" or an unset variable leaves it on, as
// does a world without an environment reader.
bool upload_switched_off(const EnhanceWorld& world) {
  if (!world.env) return false;
  const auto v = world.env("NIGHTLOOM_ENHANCE_OFF");
  return v && *v == "1";
}

// Without an environment reader there is no data folder, and callers pass the empty optional on.
std::optional<std::filesystem::path> data_dir_of(const EnhanceWorld& world) {
  return world.env ? app_data_dir(world.env) : std::nullopt;
}

// Unlike data_dir_of, a missing environment reader is no dead end here: the overload without
// arguments picks the folder.
std::expected<std::filesystem::path, std::string> temp_root_of(const EnhanceWorld& world) {
  return world.env ? private_temp_dir(world.env) : private_temp_dir();
}

/// The session's stack: the linear stack, else the "before" picture.
const ImageBuf* stack_of(const Session& session) {
  // The pointer refers into the session itself, so it is good only while the session stays locked
  // and its pictures are not replaced. Ask again after a render.
  if (session.linear_stack) return &*session.linear_stack;
  if (session.before) return &*session.before;
  return nullptr;
}

}  // namespace

// The order of the tests decides. The Sun comes first, so a solar stack gets no measures even
// though it has a planetary stack; a planetary stack then wins over the nightscape signs. For
// example, a Milky Way target without a planetary stack gives nightscape, and a deep-sky target
// with a non-empty sky_weight gives nightscape too.
std::optional<enhance::MeasureKind> measure_kind_of(const Session& session) {
  const bool planetary = session.planetary_stack.has_value();
  const bool nightscape = !session.sky_weight.empty();
  // The target found with the result takes precedence; the one from the analysis serves when there
  // is no result or the result names none.
  const auto& target = session.result && session.result->target ? session.result->target : session.analysis.target;
  if (target) {
    if (target->kind == TargetKind::sun) return std::nullopt;
    if (planetary) return enhance::MeasureKind::planet;
    if (target->kind == TargetKind::milkyWay || nightscape) return enhance::MeasureKind::nightscape;
    return enhance::MeasureKind::deepsky;
  }
  if (planetary) return enhance::MeasureKind::planet;
  if (nightscape) return enhance::MeasureKind::nightscape;
  return enhance::MeasureKind::deepsky;
}

// Three outcomes: an error when the look cannot be rendered or found, an empty optional when there
// is nothing to offer, and otherwise the label's text. The session stays locked through the render
// and the measuring, since the metrics are read from the render in place.
std::expected<std::optional<std::string>, std::string> decide_auto_boost(
    SessionEntry& entry, Style style, const std::optional<std::filesystem::path>& data_dir) {
  std::lock_guard lock(entry.mutex);
  Session& session = entry.session;
  // Tested before the render, so a session without capture data or a result costs no rendering
  // work.
  if (!session.analysis.capture || !session.result) return std::optional<std::string>();
  if (auto made = pipeline::ensure_style_render(session, style); !made) return std::unexpected(std::move(made.error()));
  const auto kind = measure_kind_of(session);
  if (!kind) return std::optional<std::string>();
  // Looked up with find, because indexing a map would add an empty picture for a missing style.
  const auto it = session.render_table.find(style);
  if (it == session.render_table.end()) return std::unexpected(std::string(kNotRendered));
  const enhance::BodyMetrics metrics =
      *kind == enhance::MeasureKind::planet
          ? enhance::planet_measures(it->second)
          : enhance::deep_sky_measures(it->second, session.master ? &*session.master : nullptr);
  const auto label = enhance::auto_boost_label(*kind, metrics, enhance::load_auto_boost(data_dir));
  if (!label) return std::optional<std::string>();
  return std::optional<std::string>(label->label);
}

// The switch is tested before the session lookup, so with the offer switched off even an unknown
// id answers empty instead of failing. No lock is held here; decide_auto_boost takes it.
std::expected<std::optional<std::string>, std::string> enhance_wanted(AppState& state, const EnhanceWorld& world,
                                                                      const std::string& session_id, Style style) {
  if (upload_switched_off(world)) return std::optional<std::string>();
  auto entry = find_session(state, session_id);
  if (!entry) return std::unexpected(std::string(kUnknownSession));
  // No usable address: nothing would be sent, so nothing is offered.
  if (!http::enhance_base(world.settings)) return std::optional<std::string>();
  return decide_auto_boost(*entry, style, data_dir_of(world));
}

// Tells the page the size of a donation without rendering or reducing anything. It uses the same
// stack choice and divisor as donate_session_job, but on the stack as it stands now, whereas the
// job renders the look first and may then find other pictures.
std::expected<Json, std::string> donation_preview(AppState& state, const EnhanceWorld& world,
                                                  const std::string& session_id) {
  if (auto base = http::enhance_base(world.settings); !base) return std::unexpected(std::move(base.error()));
  auto entry = find_session(state, session_id);
  if (!entry) return std::unexpected(std::string(kUnknownSession));
  std::lock_guard lock(entry->mutex);
  const Session& session = entry->session;
  const ImageBuf* stack = stack_of(session);
  if (!stack) return std::unexpected(std::string(donation::kNoStack));
  const std::uint32_t d = donation::divisor(stack->width, stack->height, stack->channels);
  // Integer division drops the remainder: 6001 pixels with a divisor of 2 give 3000.
  // donate_session_job computes its size the same way, so the two must change together.
  const std::uint64_t w = stack->width / d, h = stack->height / d;
  Json out = Json::object();
  out["width"] = w;
  out["height"] = h;
  out["channels"] = static_cast<std::uint64_t>(stack->channels);
  out["scaleDivisor"] = d;
  // Four bytes for each sample, in units of 1048576 bytes: 3 channels at 3000 by 2000 make
  // 72000000 bytes, or about 68.7.
  out["stackMb"] = json::f32(static_cast<float>(4 * stack->channels * w * h) / 1048576.0f);
  out["frames"] = session.result ? session.result->frames_stacked : 0;
  out["exposureSec"] = json::f64(session.result ? session.result->total_exposure_sec : 0.0);
  return out;
}

// Gathers what the upload needs while the session is locked, so the network exchange can run
// without it. A failed render costs the donation its preview, not the donation itself; a missing
// stack or a failed FITS file ends it.
std::expected<donation::DonationData, std::string> donate_session_job(SessionEntry& entry, Style style,
                                                                     const std::filesystem::path& temp_root) {
  std::lock_guard lock(entry.mutex);
  Session& session = entry.session;
  // Refuses before the costly render. The pointer is not kept, because the stack is chosen again
  // after the render.
  if (!stack_of(session)) return std::unexpected(std::string(donation::kNoStack));
  donation::DonationData data;
  // The preview first, read in place from the look's render; its buffers are
  // released before the reduction allocates.
  if (pipeline::ensure_style_render(session, style)) {
    if (const auto it = session.render_table.find(style); it != session.render_table.end())
      data.preview = [&]() -> std::optional<std::string> {
        auto jpeg = donation::donation_image(it->second);
        if (!jpeg) return std::nullopt;
        return std::string(jpeg->begin(), jpeg->end());
      }();
  }
  const ImageBuf& stack = *stack_of(session);  // the render may have changed the session's pictures
  data.divisor = donation::divisor(stack.width, stack.height, stack.channels);
  data.channels = stack.channels;
  data.width = stack.width / data.divisor;
  data.height = stack.height / data.divisor;
  data.facts.telescope = session.analysis.telescope;
  data.facts.camera = session.analysis.camera;
  // The same precedence as in measure_kind_of: the result's target before the analysis's.
  const auto& target = session.result && session.result->target ? session.result->target : session.analysis.target;
  if (target) data.facts.object = target->name;
  if (session.result) {
    data.facts.frames = session.result->frames_stacked;
    data.facts.exposure_sec = session.result->total_exposure_sec;
  }
  std::expected<std::string, std::string> fits;
  if (data.divisor == 1) {
    fits = donation::stack_fits_bytes(stack, 1, data.facts, temp_root);  // written straight from the session
  } else {
    // The reduced copy lives only in this branch and is freed before the FITS bytes are moved into
    // the answer. The divisor goes along because the reduced picture alone does not tell its
    // scale.
    const ImageBuf reduced = donation::reduce(stack, data.divisor);
    fits = donation::stack_fits_bytes(reduced, data.divisor, data.facts, temp_root);
  }
  if (!fits) return std::unexpected(std::move(fits.error()));
  data.fits = std::move(*fits);
  return data;
}

// The address, the session and the temporary folder are checked in that order before any rendering
// starts. The lock is taken and released inside donate_session_job, so the upload at the end runs
// with the session free for other commands.
std::expected<void, std::string> donate_session(AppState& state, const EnhanceWorld& world,
                                                const std::string& session_id, Style style,
                                                const std::optional<std::string>& kind) {
  const std::string_view word = donation::kind_word(kind);
  auto base = http::enhance_base(world.settings);
  if (!base) return std::unexpected(std::move(base.error()));
  auto entry = find_session(state, session_id);
  if (!entry) return std::unexpected(std::string(kUnknownSession));
  auto temp_root = temp_root_of(world);
  if (!temp_root) return std::unexpected(std::move(temp_root.error()));
  auto data = donate_session_job(*entry, style, *temp_root);
  // Lets go of the session before the upload; nothing below reads it.
  entry.reset();
  if (!data) return std::unexpected(std::move(data.error()));
  return donation::upload(*base, world.settings, std::move(*data), word);
}

bool telemetry_opted_out(const EnhanceWorld& world) { return telemetry::opted_out(data_dir_of(world)); }

// Encodes the look to a temporary file, reads it back and keeps the bytes in the store under a
// fresh id. The lock covers the render and the encoding, which reads the render in place, and ends
// before the store is touched. A null answer does not say which step failed.
Json telemetry_picture(AppState& state, const EnhanceWorld& world, const std::string& session_id, Style style,
                       std::optional<std::uint32_t> max_edge) {
  auto entry = find_session(state, session_id);
  if (!entry) return nullptr;
  auto temp_root = temp_root_of(world);
  if (!temp_root) return nullptr;
  std::optional<std::string> bytes;
  std::string mime;
  {
    std::lock_guard lock(entry->mutex);
    Session& session = entry->session;
    if (!pipeline::ensure_style_render(session, style)) return nullptr;
    const auto it = session.render_table.find(style);
    if (it == session.render_table.end()) return nullptr;
    const ImageBuf& render = it->second;

    exporting::EncodeOptions options;
    options.max_edge = max_edge;
    // The format is chosen by the size after max_edge is applied, not by the render's own size, so
    // a large render sent small can still be a PNG.
    const auto size = exporting::encoded_size(static_cast<std::uint32_t>(render.width),
                                              static_cast<std::uint32_t>(render.height), options);
    // Up to 2000000 pixels go out as PNG, more as JPEG at quality 95: 1600 by 1200 is 1920000 and
    // stays PNG, 2000 by 1500 is 3000000 and becomes JPEG. The product is taken in 64 bits so that
    // large sides cannot overflow it.
    const bool png = std::uint64_t{size.width} * size.height <= 2000000;
    options.format = png ? ExportFormat::png : ExportFormat::jpeg;
    options.quality = png ? 100 : 95;
    mime = png ? "image/png" : "image/jpeg";
    // The fresh UUID keeps two pictures made at the same time from sharing a file.
    const auto path = *temp_root / fmt::format("nightloom-note-{}.{}", new_uuid_v4(), png ? "png" : "jpg");
    if (exporting::encode_image(render, path.string(), options, {})) bytes = text::read_file(path);
    // Runs after a failed encoding too, to clear away a partial file. With the error code, a file
    // that is missing or cannot be removed does not throw.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (!bytes) return nullptr;
  const std::uint64_t size = bytes->size();
  std::string id = new_uuid_v4();
  // The id and the MIME type are copied into the store, because the answer below moves them out.
  state.telemetry_pictures.add({id, std::vector<std::uint8_t>(bytes->begin(), bytes->end()), mime});
  Json out = Json::object();
  out["id"] = std::move(id);
  out["mime"] = std::move(mime);
  out["bytes"] = size;
  return out;
}

// False covers an id with no stored picture as well as an upload that reports false; the caller
// cannot tell them apart.
bool telemetry_picture_upload(AppState& state, const EnhanceWorld& world, const std::string& id,
                              const std::string& url) {
  const auto picture = state.telemetry_pictures.take(id);
  if (!picture) return false;
  return telemetry::upload_picture(*picture, url, world.settings);
}

Json telemetry_preview(const std::string& data_url, std::uint32_t max_edge, std::uint32_t quality) {
  const auto jpeg = telemetry::preview_jpeg(data_url, max_edge, quality);
  if (!jpeg) return nullptr;
  // Holds the base64 text alone, without the prefix of a data URL.
  std::string text;
  exporting::append_base64(text, *jpeg);
  return text;
}

// The world function is copied into the handlers and called when a command runs, not at
// registration, so a command works with the world as it is at that moment.
void add_upload_commands(CommandHandlers& h, std::function<EnhanceWorld()> world) {
  const auto fail = [](std::string message) { return std::unexpected(Json(std::move(message))); };
  h["enhance_wanted"] = [world, fail](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    auto r = enhance_wanted(*s.state, world(), a.text("sessionId"), style_from_name(a.text("style")));
    if (!r) return fail(std::move(r.error()));
    // The outer value is the success, the inner optional the label: no label becomes null, which
    // the page can tell from a failure.
    return *r ? Json(std::move(**r)) : Json(nullptr);
  };
  h["donation_preview"] = [world, fail](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    auto r = donation_preview(*s.state, world(), a.text("sessionId"));
    if (!r) return fail(std::move(r.error()));
    return std::move(*r);
  };
  h["donate_session"] = [world, fail](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    auto r = donate_session(*s.state, world(), a.text("sessionId"), style_from_name(a.text("style")), a.opt_text("kind"));
    if (!r) return fail(std::move(r.error()));
    return Json(nullptr);
  };
  h["telemetry_opted_out"] = [world](const CommandServices&, const CommandArgs&) -> CommandResult {
    return Json(telemetry_opted_out(world()));
  };
  h["telemetry_picture"] = [world](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    const auto edge = a.opt_integer("maxEdge");
    // An absent maxEdge stays an empty optional and is not turned into 0.
    return telemetry_picture(*s.state, world(), a.text("sessionId"), style_from_name(a.text("style")),
                             edge ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*edge)) : std::nullopt);
  };
  h["telemetry_picture_upload"] = [world](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    return Json(telemetry_picture_upload(*s.state, world(), a.text("id"), a.text("url")));
  };
  // Needs no world and no session, and answers null whether or not the id was stored.
  h["telemetry_picture_discard"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    s.state->telemetry_pictures.discard(a.text("id"));
    return Json(nullptr);
  };
  h["telemetry_preview"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    return telemetry_preview(a.text("dataUrl"), static_cast<std::uint32_t>(a.integer("maxEdge")),
                             static_cast<std::uint32_t>(a.integer("quality")));
  };
}

}  // namespace nightloom::api
