/*
 * Turns the JSON of a video export request into a typed struct and a finished export's result back
 * into JSON. Fields are looked up by position in the key table, then checked one after another,
 * and the first refusal is returned as text in place of a request. Optional fields left out stay
 * empty, so defaults are applied by the struct's accessors and not here.
 */
#include "pipeline/planetary/video_export.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "lib/record_reader.hpp"
#include "pipeline/planetary/planetary_json.hpp"
#include "util/json_describe.hpp"

namespace nightloom::pipeline {
namespace {

// The get(0) to get(6) calls below rely on this order.
constexpr std::array<std::string_view, 7> kRequestKeys = {"sessionId", "path",   "options",  "format",
                                                          "fps",       "chunks", "maxFrames"};
// Must follow VideoFormat's order, since the matched index is cast to it: "avi" gives 1,
// VideoFormat::avi.
constexpr std::array<std::string_view, 2> kFormatNames = {"gif", "avi"};

using Why = std::expected<void, std::string>;

Why read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

template <class T>
Why read_unsigned(const Json* v, std::optional<T>& out, std::string_view what) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Checked before narrowing: for u32, 4294967295 passes and 4294967296 is refused instead of
    // wrapping to 0.
    if (u > std::numeric_limits<T>::max()) return std::unexpected(json::invalid_value(*v, what));
    out = static_cast<T>(u);
    return {};
  }
  // An integer not held as unsigned, such as -1, is a wrong value; 12.5 or a string is a wrong
  // type.
  if (v->is_number_integer()) return std::unexpected(json::invalid_value(*v, what));
  return std::unexpected(json::invalid_type(*v, what));
}

}  // namespace

std::expected<VideoFormat, std::string> read_video_format(const Json& value) {
  auto index = record::read_unit_variant(value, kFormatNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<VideoFormat>(*index);
}

std::expected<VideoExportRequest, std::string> read_video_export_request(const Json& value) {
  auto fields = record::Fields::open_exact(value, "VideoExportRequest", kRequestKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  VideoExportRequest r;
  for (std::size_t i = 0; i < 2; ++i) {
    const Json* v = fields->get(i);
    // Only absence counts as missing; a null reaches read_text and is refused as a wrong type.
    if (v == nullptr) return std::unexpected(fields->missing(i));
    if (auto ok = read_text(*v, i == 0 ? r.session_id : r.path); !ok) return std::unexpected(ok.error());
  }
  if (const Json* v = fields->get(2); v != nullptr && !v->is_null()) {
    auto options = read_planetary_options(*v);
    if (!options) return std::unexpected(std::move(options.error()));
    r.options = std::move(*options);
  }
  if (const Json* v = fields->get(3); v != nullptr && !v->is_null()) {
    auto format = read_video_format(*v);
    if (!format) return std::unexpected(std::move(format.error()));
    r.format = *format;
  }
  Why ok = read_unsigned(fields->get(4), r.fps, "u32");
  if (ok) ok = read_unsigned(fields->get(5), r.chunks, "u64");
  if (ok) ok = read_unsigned(fields->get(6), r.max_frames, "u64");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// All seven keys are set whatever their values, so an empty log still appears.
Json video_export_result_json(const VideoExportResult& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["frames"] = r.frames;
  out["width"] = r.width;
  out["height"] = r.height;
  out["bytes"] = r.bytes;
  out["log"] = r.log;
  out["warnings"] = r.warnings;
  return out;
}

}  // namespace nightloom::pipeline
