/*
 * Turns export commands into files on disk: a handler checks its arguments, and a worker answers
 * with what it wrote or with a sentence that becomes the Json error. The session's mutex is taken
 * once per command; export_locked, render_layer_for_export and LookLoan rely on it being held and
 * do not lock. An enhanced picture goes the same way as an ordinary one, with LookLoan placing it
 * in render_table for the length of the export and then restoring what was there.
 */
#include "api/export_commands.hpp"
#include "api/generate_starless.hpp"
#include "api/output_paths.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/export/base64.hpp"
#include "engine/export/part_file.hpp"
#include "engine/starmgmt/star_removal.hpp"
#include "engine/watermark/solar_caption.hpp"
#include "pipeline/planetary/solar_caption.hpp"
#include "pipeline/export/export_render.hpp"
#include "export_extras/processing_report.hpp"
#include "pipeline/finish/render_table.hpp"
#include "util/atomic_file.hpp"

namespace nightloom::api {

namespace {

namespace fs = std::filesystem;
using exporting::EncodeOptions;

// Starts from full-size TIFF at quality 100, which serves no preset, print and maximum_quality
// alike. The other rows are positional and so depend on the member order of EncodeOptions:
// instagram gives an edge of 1080, JPEG and quality 95.
EncodeOptions preset_row(std::optional<ExportPreset> preset) {
  EncodeOptions o;
  o.format = ExportFormat::tiff;
  o.quality = 100;
  if (!preset) return o;
  switch (*preset) {
    case ExportPreset::instagram: return {1080u, std::nullopt, ExportFormat::jpeg, 95};
    case ExportPreset::social_media: return {2048u, std::nullopt, ExportFormat::jpeg, 92};
    case ExportPreset::print:
    case ExportPreset::maximum_quality: return o;
    case ExportPreset::wallpaper: return {3840u, std::nullopt, ExportFormat::png, 100};
    case ExportPreset::custom: return {std::nullopt, std::nullopt, ExportFormat::png, 100};
  }
  return o;
}

// Takes no lock, so the caller must hold the session's mutex. The report is written after the
// picture and from the same options, overrides included; when it fails, the job answers with that
// error although the picture has been written already.
std::expected<std::string, std::string> export_locked(const ExportRequest& r, Session& session, bool stacked) {
  const EncodeOptions options = export_options(r);
  const std::optional<Mark> caption = watermark::solar_caption_mark(pipeline::has_solar_caption_facts(session), r.solar_caption);
  if (auto done = pipeline::render_export(session, r.style, stacked, r.path, options, r.watermark, caption,
                                          r.annotations);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (r.report) {
    if (auto rep = export_extras::write_report(session, r.path, options, stacked, r.style); !rep) {
      return std::unexpected(std::move(rep.error()));
    }
  }
  return r.path;
}

// A returned value means refusal and is the sentence to show; nullopt lets the stem pass. The stem
// starts each file name, so a "/" would lead into another folder. An empty stem passes and gives
// names such as _stacked.fits.
std::optional<std::string> bad_stem(const std::string& stem) {
  if (stem == "." || stem == ".." || stem.find('/') != std::string::npos || stem.find('\0') != std::string::npos) {
    return "That file name cannot be used. Choose a name without \"/\" that is not \".\" or \"..\".";
  }
  return std::nullopt;
}

CommandResult as_result(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(Json(std::move(r.error())));
  return Json(std::move(*r));
}

CommandResult invalid_request(std::string_view command, const std::string& message) {
  return std::unexpected(Json(fmt::format("invalid args `request` for command `{}`: {}", command, message)));
}

}  // namespace

// The earlier look is moved out before the lent one takes its place, so it is not copied. kept_
// stays empty when the style had no entry, which tells the destructor to erase the lent picture
// instead of leaving it behind as the session's own look.
LookLoan::LookLoan(Session& session, Style style, ImageBuf picture) : session_(session), style_(style) {
  const auto it = session.render_table.find(style);
  if (it != session.render_table.end()) kept_ = std::move(it->second);
  session.render_table.insert_or_assign(style, std::move(picture));
}

LookLoan::~LookLoan() {
  if (kept_) {
    session_.render_table.insert_or_assign(style_, std::move(*kept_));
  } else {
    session_.render_table.erase(style_);
  }
}

// Each field replaces the preset's only when the request holds it. Preset instagram with quality
// 80 gives edge 1080, JPEG, 80; adding format png changes the format alone. Leaving max_edge out
// keeps the preset's edge, so a request can replace that limit but not remove it.
EncodeOptions export_options(const ExportRequest& r) {
  EncodeOptions o = preset_row(r.preset);
  if (r.format) o.format = *r.format;
  if (r.quality) o.quality = *r.quality;
  if (r.max_edge) o.max_edge = *r.max_edge;
  if (r.upscale) o.upscale = *r.upscale;
  return o;
}

std::expected<std::string, std::string> export_image_job(const ExportRequest& request, SessionEntry& entry) {
  std::lock_guard lock(entry.mutex);
  return export_locked(request, entry.session, request.source == ExportSource::stacked);
}

std::expected<std::string, std::string> run_export_ai_enhance(const ExportRequest& request, SessionEntry& entry,
                                                              ImageBuf enhanced) {
  std::lock_guard lock(entry.mutex);
  // Declared after the lock: the look is restored before the lock goes.
  const LookLoan lent(entry.session, request.style, std::move(enhanced));
  return export_locked(request, entry.session, false);
}

std::expected<void, std::string> render_layer_for_export(Session& session, Style style, StarLayer layer,
                                                         const std::string& path, const EncodeOptions& options) {
  // Runs before the render because the estimate depends on the table: a three-plane look still to
  // be rendered adds 4 x 3 = 12 bytes a pixel to the 26 + 8 x 3 = 50 counted for the layers,
  // unless it is waiting for its palette.
  if (auto fits = take_on_star_layers(session, style); !fits) return fits;
  if (auto made = pipeline::ensure_style_render(session, style); !made) return std::unexpected(made.error());
  const auto it = session.render_table.find(style);
  if (it == session.render_table.end()) return std::unexpected(std::string("That style has not been rendered yet."));
  const ImageBuf& picture = it->second;
  if (auto fits = pipeline::check_output_size(static_cast<std::uint32_t>(picture.width),
                                              static_cast<std::uint32_t>(picture.height), options,
                                              pipeline::export_memory_budget());
      !fits) {
    return fits;
  }
  // The regions are measured on the master; a look of another size gets them scaled.
  std::vector<starmgmt::DeepSkyRegion> regions = pipeline::session_deep_sky_regions(session);
  // The width test prevents a division by zero; without a master the regions stay as they are. A
  // master 6000 wide and a look 3000 wide give s = 0.5, so a circle at x 400 with radius 20 moves
  // to x 200 with radius 10.
  if (session.master && session.master->width > 0) {
    const float s = static_cast<float>(picture.width) / static_cast<float>(session.master->width);
    for (auto& r : regions) {
      r.x *= s;
      r.y *= s;
      r.radius *= s;
    }
  }
  starmgmt::StarlessLayers layers = starmgmt::remove_stars(picture, regions);
  const ImageBuf& chosen = layer == StarLayer::starless ? layers.starless : layers.stars_only;
  const exporting::FitsHeaderFacts facts = pipeline::export_fits_facts(session, false);
  if (auto r = exporting::encode_image(chosen, path, options, facts); !r) return std::unexpected(r.error().message);
  return {};
}

// Stops at the first failure and answers with its sentence alone; files finished before it stay on
// disk and are not listed. The mutex is held from the memory check to the last file, so no other
// holder can change the session between two products.
std::expected<std::vector<std::string>, std::string> export_everything_job(SessionEntry& entry, Style style,
                                                                           const std::string& dir,
                                                                           const std::string& stem) {
  if (auto bad = bad_stem(stem)) return std::unexpected(std::move(*bad));
  std::lock_guard lock(entry.mutex);
  Session& session = entry.session;
  // The star layers are the largest step: taken on before anything is written.
  if (auto fits = take_on_star_layers(session, style); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  std::error_code ec;
  fs::create_directories(fs::path(dir), ec);
  if (ec) return std::unexpected(fmt::format("Could not make the folder {}: {}", dir, ec.message()));
  const std::string name(style_name(style));
  const EncodeOptions tiff{std::nullopt, std::nullopt, ExportFormat::tiff, 100};
  const EncodeOptions jpeg{std::nullopt, std::nullopt, ExportFormat::jpeg, 92};
  const EncodeOptions fits{std::nullopt, std::nullopt, ExportFormat::fits, 100};
  std::vector<std::string> written;
  // Joining with an absolute name would drop dir altogether; bad_stem rules that out by refusing a
  // "/" in the stem.
  const auto path_of = [&](const std::string& file) { return (fs::path(dir) / file).string(); };
  // Watermark, caption and annotations are passed empty, so these products carry none that a
  // request could ask for. The path is recorded only after success, so the list does not name a
  // file that failed.
  const auto render = [&](const std::string& file, bool stacked, const EncodeOptions& o)
      -> std::expected<void, std::string> {
    const std::string p = path_of(file);
    if (auto r = pipeline::render_export(session, style, stacked, p, o, std::nullopt, std::nullopt, std::nullopt); !r) {
      return r;
    }
    written.push_back(p);
    return {};
  };
  const auto layer = [&](const std::string& file, StarLayer l) -> std::expected<void, std::string> {
    const std::string p = path_of(file);
    if (auto r = render_layer_for_export(session, style, l, p, tiff); !r) return r;
    written.push_back(p);
    return {};
  };
  if (auto r = render(fmt::format("{}_{}.tif", stem, name), false, tiff); !r) return std::unexpected(r.error());
  if (auto r = render(fmt::format("{}_{}.jpg", stem, name), false, jpeg); !r) return std::unexpected(r.error());
  if (session.linear_stack || session.before) {
    if (auto r = render(fmt::format("{}_stacked.fits", stem), true, fits); !r) return std::unexpected(r.error());
  }
  if (auto r = layer(fmt::format("{}_starless.tif", stem), StarLayer::starless); !r) return std::unexpected(r.error());
  if (auto r = layer(fmt::format("{}_stars.tif", stem), StarLayer::stars_only); !r) return std::unexpected(r.error());
  return written;
}

// The session serves as a check and as the lock for the write; none of its contents are read. What
// stands before the comma is not looked at, so the bytes are saved as they are, whatever type the
// prefix names.
std::expected<std::string, std::string> save_data_url_job(const AppState& state, const std::string& session_id,
                                                          const std::string& path, const std::string& data_url) {
  const auto entry = find_session(state, session_id);
  if (!entry) return std::unexpected(std::string("Unknown session."));
  if (data_url.size() > kMaxDataUrlBytes) {
    // Rounded up to whole megabytes, so that 256000001 characters are reported as 257 MB and not
    // as the permitted 256.
    return std::unexpected(fmt::format("That image is too large to save ({} MB; at most {} MB).",
                                       (data_url.size() + 999999) / 1000000, kMaxDataUrlBytes / 1000000));
  }
  std::lock_guard lock(entry->mutex);
  const std::size_t comma = data_url.find(',');
  // Must come before the payload is cut out: npos + 1 wraps to 0, and the whole text would pass as
  // the payload.
  if (comma == std::string::npos) return std::unexpected(std::string("That image could not be decoded."));
  const std::string_view payload = std::string_view(data_url).substr(comma + 1);
  // The whole payload is checked before any folder or file is made.
  if (auto valid = exporting::decode_base64(payload, std::size_t{1} << 20, [](auto) { return true; }); !valid) {
    return std::unexpected(fmt::format("That image could not be decoded: {}", valid.error()));
  }
  const fs::path target(path);
  if (auto made = exporting::make_parent_folders(target); !made) return std::unexpected(std::move(made.error()));
  // Decoded piece by piece straight into the part file.
  auto written = write_file_streamed(
      target,
      [&](const ChunkSink& sink) -> std::expected<void, std::string> {
        // The second pass over the payload: decoding again in 1 MiB pieces costs time but avoids
        // holding the whole decoded picture in memory.
        return exporting::decode_base64(payload, std::size_t{1} << 20, [&](std::span<const std::uint8_t> piece) {
          return sink(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        });
      },
      0666);
  if (!written) return std::unexpected(fmt::format("Could not write {}: {}", path, written.error()));
  return path;
}

void add_export_commands(CommandHandlers& h) {
  h["export_image"] = [](const CommandServices& services, const CommandArgs& args) -> CommandResult {
    auto request = ExportRequest::deserialize(args.value("request"));
    if (!request) return invalid_request("export_image", request.error());
    if (auto relative = relative_output_refusal(request->path)) return std::unexpected(Json(std::move(*relative)));
    const auto entry = find_session(*services.state, request->session_id);
    if (!entry) return std::unexpected(Json("Unknown session."));
    return as_result(export_image_job(*request, *entry));
  };
  h["export_everything"] = [](const CommandServices& services, const CommandArgs& args) -> CommandResult {
    if (auto relative = relative_output_refusal(args.text("dir"))) return std::unexpected(Json(std::move(*relative)));
    const auto entry = find_session(*services.state, args.text("sessionId"));
    if (!entry) return std::unexpected(Json("Unknown session."));
    auto files = export_everything_job(*entry, style_from_name(args.text("style")), args.text("dir"), args.text("stem"));
    if (!files) return std::unexpected(Json(std::move(files.error())));
    Json out = Json::array();
    // Paths as texts: invalid UTF-8 is replaced when the answer is written.
    for (auto& f : *files) out.push_back(std::move(f));
    return out;
  };
  h["export_starless_layer"] = [](const CommandServices& services, const CommandArgs& args) -> CommandResult {
    const Json& layer_arg = args.value("layer");
    std::string layer_name;
    // Two spellings are taken: the text "starsOnly", or an object with that single key and a null
    // value, {"starsOnly": null}. Anything else leaves layer_name empty and is refused below as an
    // unknown variant.
    if (layer_arg.is_string()) {
      layer_name = layer_arg.get<std::string>();
    } else if (layer_arg.is_object() && layer_arg.size() == 1 && layer_arg.begin().value().is_null()) {
      layer_name = layer_arg.begin().key();
    }
    if (layer_name != "starless" && layer_name != "starsOnly") {
      return std::unexpected(Json(fmt::format(
          "invalid args `layer` for command `export_starless_layer`: unknown variant `{}`, expected `starless` or "
          "`starsOnly`",
          layer_name)));
    }
    // The format is read as the export request reads its own; null or
    // missing writes TIFF.
    EncodeOptions options{std::nullopt, std::nullopt, ExportFormat::tiff, 100};
    if (args.has("format") && !args.value("format").is_null()) {
      auto format = ExportRequest::read_format(args.value("format"));
      if (!format) {
        return std::unexpected(
            Json(fmt::format("invalid args `format` for command `export_starless_layer`: {}", format.error())));
      }
      options.format = *format;
    }
    const std::string path = args.text("path");
    if (auto relative = relative_output_refusal(path)) return std::unexpected(Json(std::move(*relative)));
    const auto entry = find_session(*services.state, args.text("sessionId"));
    if (!entry) return std::unexpected(Json("Unknown session."));
    // Locked here because render_layer_for_export expects its caller to hold the mutex, unlike the
    // workers of the other handlers, which lock for themselves.
    std::lock_guard lock(entry->mutex);
    if (auto r = render_layer_for_export(entry->session, style_from_name(args.text("style")),
                                         layer_name == "starless" ? StarLayer::starless : StarLayer::stars_only, path,
                                         options);
        !r) {
      return std::unexpected(Json(std::move(r.error())));
    }
    return Json(path);
  };
  h["save_data_url"] = [](const CommandServices& services, const CommandArgs& args) -> CommandResult {
    if (auto relative = relative_output_refusal(args.text("path"))) return std::unexpected(Json(std::move(*relative)));
    return as_result(save_data_url_job(*services.state, args.text("sessionId"), args.text("path"),
                                       args.text("dataUrl")));
  };
}

}  // namespace nightloom::api
