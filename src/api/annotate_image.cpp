/*
 * Reads the drawing options, solves the annotation of a stored session and writes the result as
 * JSON. The options may come as an object or as a positional array; one lookup serves both forms,
 * so the typed readers see only a pointer to a value or null. Each reader leaves the default in
 * place when its value is absent, and the first refusal becomes the command's argument error.
 */
#include "api/annotate_image.hpp"

#include <array>
#include <cmath>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "pipeline/stack/annotate_solve.hpp"
#include "pipeline/session/session_json.hpp"
#include "util/json_describe.hpp"

namespace nightloom::api {

namespace {

// The positions matter: they are the order of the array form and the indices given to the lookup
// in read_value, so a reordering must be made there too.
constexpr std::array<std::string_view, 9> option_keys = {"deepSky", "messier",     "ngc",       "ic",  "otherCatalogues",
                                                         "stars",   "starLimitMag", "maxLabels", "grid"};

using Why = std::expected<void, std::string>;

// A null pointer means absent and keeps the default. A JSON null under a key is present, and is
// refused as not being a boolean.
Why read_bool(const Json* v, bool& out) {
  if (v == nullptr) return {};
  if (!v->is_boolean()) return std::unexpected(json::invalid_type(*v, "a boolean"));
  out = v->get<bool>();
  return {};
}

// Whole numbers are accepted as well; the value is narrowed from double to float.
Why read_f32(const Json* v, float& out) {
  if (v == nullptr) return {};
  if (!v->is_number()) return std::unexpected(json::invalid_type(*v, "f32"));
  out = static_cast<float>(v->get<double>());
  return {};
}

// The JSON value keeps signed and unsigned integers apart, so both are tried: a signed 5 is taken,
// -1 is an invalid value, and 5.0 is an invalid type because it is stored as a float.
Why read_u64(const Json* v, std::uint64_t& out) {
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0) return std::unexpected(json::invalid_value(*v, "u64"));
    out = static_cast<std::uint64_t>(n);
    return {};
  }
  return std::unexpected(json::invalid_type(*v, "u64"));
}

std::expected<AnnotationOptions, std::string> read_value(const Json& options) {
  AnnotationOptions o;
  if (options.is_null()) return o;
  if (options.is_array()) {
    // A shorter array is fine, as its missing tail keeps the defaults; ten elements are refused.
    if (options.size() > option_keys.size()) {
      return std::unexpected(json::invalid_length(
          options.size(), fmt::format("struct AnnotationOptions with {} elements", option_keys.size())));
    }
  } else if (!options.is_object()) {
    return std::unexpected(json::invalid_type(options, "struct AnnotationOptions"));
  }
  // The pointer refers into `options` itself, so nothing is copied. Unknown object keys are never
  // looked up and so pass unnoticed.
  const auto f = [&](std::size_t i) -> const Json* {
    if (options.is_array()) return i < options.size() ? &options[i] : nullptr;
    const auto it = options.find(option_keys[i]);
    return it == options.end() ? nullptr : &*it;
  };
  // Once one read fails the rest are skipped, so the sentence names the first bad value in key
  // order.
  Why r = read_bool(f(0), o.deep_sky);
  if (r) r = read_bool(f(1), o.messier);
  if (r) r = read_bool(f(2), o.ngc);
  if (r) r = read_bool(f(3), o.ic);
  if (r) r = read_bool(f(4), o.other_catalogues);
  if (r) r = read_bool(f(5), o.stars);
  if (r) r = read_f32(f(6), o.star_limit_mag);
  if (r) r = read_u64(f(7), o.max_labels);
  if (r) r = read_bool(f(8), o.grid);
  if (!r) return std::unexpected(r.error());
  return o;
}

Json kind_name(AnnotationKind kind) {
  switch (kind) {
    case AnnotationKind::deep_sky: return "deepSky";
    case AnnotationKind::star: return "star";
    case AnnotationKind::grid: return "grid";
  }
  // Reached only by a value outside the enumerators handled above.
  return "deepSky";
}

}  // namespace

std::expected<AnnotationOptions, std::string> read_annotation_options(const Json& options) {
  auto read = read_value(options);
  if (!read) {
    return std::unexpected(fmt::format("invalid args `options` for command `annotate_image`: {}", read.error()));
  }
  return read;
}

Json serialize_annotation_result(const AnnotationResult& result) {
  Json list = Json::array();
  for (const Annotation& a : result.annotations) {
    Json j = Json::object();
    j["kind"] = kind_name(a.kind);
    j["label"] = a.label;
    j["sublabel"] = json::opt_text(a.sublabel);
    j["x"] = json::f32(a.x);
    j["y"] = json::f32(a.y);
    j["radius"] = json::f32(a.radius);
    j["minorRadius"] = json::opt_f32(a.minor_radius);
    j["angleDeg"] = json::opt_f32(a.angle_deg);
    j["priority"] = json::f32(a.priority);
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["annotations"] = std::move(list);
  out["solution"] = serialize_plate_solution(result.solution);
  out["fieldDeg"] = json::f64(result.field_deg);
  out["note"] = result.note;
  return out;
}

CommandResult annotate_image(const CommandServices& services, const CommandArgs& args) {
  // The options are read before the session is looked up: a bad value is an
  // argument error whatever the session.
  AnnotationOptions options;
  if (args.has("options")) {
    auto read = read_annotation_options(args.value("options"));
    if (!read) return std::unexpected(Json(std::move(read.error())));
    options = *read;
  }
  // The entry is held through the solve, and its absence is tested before its mutex is touched.
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  std::lock_guard lock(entry->mutex);
  auto result = pipeline::annotate_solve(entry->session, options);
  if (!result) return std::unexpected(Json(std::move(result.error())));
  return serialize_annotation_result(*result);
}

}  // namespace nightloom::api
