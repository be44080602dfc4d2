/*
 * Converts planetary options and results between JSON and the structs the jobs use. For reading, a
 * record reader matches the input against a table of keys, and each field is then fetched by its
 * position in that table and passed to a reader for its type. Those readers share one convention:
 * an absent value leaves the target alone, so the struct's default stands, and an unsuitable one
 * gives an error sentence. Writing sets the keys one by one under the same names as the tables, so
 * a renamed option must change in both places.
 */
#include "pipeline/planetary/planetary_json.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "lib/record_reader.hpp"
#include "util/json_describe.hpp"

namespace nightloom::pipeline {
namespace {

using Why = std::expected<void, std::string>;

// The position of a name is the index `read_planetary_options` fetches it by, so a key inserted or
// moved here shifts the numbers there.
constexpr std::array<std::string_view, 20> kOptionKeys = {
    "keepFraction",   "searchRadius",  "wavelets",        "alignRgb",          "autoCrop",
    "maxFrames",      "multipoint",    "pointSpacing",    "upscale",           "perPointQuality",
    "pointKeepFraction", "drizzlePixfrac", "restoration", "lossySource",       "alignOnLimb",
    "lossyLargeDisc", "lunar",         "gasGiant",        "lunarSurface",      "solarPalette"};
// Position 0 fills `layers` and position 1 `denoise` in `read_wavelet_params`.
constexpr std::array<std::string_view, 2> kWaveletKeys = {"layers", "denoise"};
// The order must match the enumerators of `SolarPalette`: reading casts a position to the enum,
// and writing uses the enum as the position.
constexpr std::array<std::string_view, 3> kSolarNames = {"neutral", "whiteLight", "hydrogenAlpha"};

// A null pointer means the key is absent and is accepted, while a JSON null is not a number and is
// refused. Whole numbers are accepted too, and the double is rounded to the nearest float.
Why read_f32(const Json* v, float& out) {
  if (v == nullptr) return {};
  if (!v->is_number()) return std::unexpected(json::invalid_type(*v, "f32"));
  out = static_cast<float>(v->get<double>());
  return {};
}

// Here a JSON null counts as absent. The value goes through a local, so `out` is set only once the
// reading has succeeded.
Why read_opt_f32(const Json* v, std::optional<float>& out) {
  if (v == nullptr || v->is_null()) return {};
  float f = 0.0f;
  if (auto r = read_f32(v, f); !r) return r;
  out = f;
  return {};
}

// Numbers do not stand in for booleans: 0 and 1 are refused.
Why read_bool(const Json* v, bool& out) {
  if (v == nullptr) return {};
  if (!v->is_boolean()) return std::unexpected(json::invalid_type(*v, "a boolean"));
  out = v->get<bool>();
  return {};
}

// A negative integer such as -1 is the right kind with an impossible value, while 1.5 or a text is
// the wrong kind; the two get different sentences.
Why read_u64(const Json* v, std::uint64_t& out) {
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  if (v->is_number_integer()) return std::unexpected(json::invalid_value(*v, "u64"));
  return std::unexpected(json::invalid_type(*v, "u64"));
}

Why read_i32(const Json* v, std::int32_t& out) {
  if (v == nullptr) return {};
  // Unsigned values must be handled before the signed branch, whose test also accepts them: a huge
  // one read as a signed 64-bit number could turn negative and pass the range check.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Compared in 64 bits before narrowing: 2147483647 passes and 2147483648 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(json::invalid_value(*v, "i32"));
    }
    out = static_cast<std::int32_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    const auto s = v->get<std::int64_t>();
    if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(json::invalid_value(*v, "i32"));
    }
    out = static_cast<std::int32_t>(s);
    return {};
  }
  return std::unexpected(json::invalid_type(*v, "i32"));
}

Why read_six(const Json& v, std::array<float, 6>& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "an array of length 6"));
  if (v.size() != 6) return std::unexpected(json::invalid_length(v.size(), "an array of length 6"));
  // The length is known by now, so each element exists and a null among them is refused by
  // `read_f32`. A failure midway leaves earlier elements written, which is why callers must drop
  // the target on error.
  for (std::size_t i = 0; i < 6; ++i) {
    if (auto r = read_f32(&v[i], out[i]); !r) return r;
  }
  return {};
}

Why read_palette(const Json* v, std::optional<SolarPalette>& out) {
  if (v == nullptr || v->is_null()) return {};
  auto index = record::read_unit_variant(*v, kSolarNames);
  if (!index) return std::unexpected(std::move(index.error()));
  // The cast relies on `kSolarNames` following the enum: "hydrogenAlpha" is position 2.
  out = static_cast<SolarPalette>(*index);
  return {};
}

// Each element goes through the same conversion as the single floats, so lists and lone values
// follow one rule.
Json f32_list(const std::array<float, 6>& values) {
  Json out = Json::array();
  for (float v : values) out.push_back(json::f32(v));
  return out;
}

}  // namespace

std::expected<WaveletParams, std::string> read_wavelet_params(const Json& value) {
  auto fields = record::Fields::open_exact(value, "WaveletParams", kWaveletKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  WaveletParams w;
  for (std::size_t i = 0; i < kWaveletKeys.size(); ++i) {
    const Json* v = fields->get(i);
    // Unlike the options around them, the two lists have no fallback: when wavelets are given,
    // both must be there.
    if (v == nullptr) return std::unexpected(fields->missing(i));
    if (auto r = read_six(*v, i == 0 ? w.layers : w.denoise); !r) return std::unexpected(r.error());
  }
  return w;
}

std::expected<PlanetaryOptions, std::string> read_planetary_options(const Json& value) {
  auto fields = record::Fields::open(value, "PlanetaryOptions", kOptionKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto f = [&](std::size_t i) { return fields->get(i); };
  PlanetaryOptions o;
  // From here on each step runs only while `r` holds no error, so the first bad field in table
  // order decides the sentence and later ones are not looked at.
  Why r = read_f32(f(0), o.keep_fraction);
  if (r) r = read_i32(f(1), o.search_radius);
  // The pointer is tested here because `read_wavelet_params` takes a reference; without the key
  // the default wavelets stay.
  if (r && f(2) != nullptr) {
    auto w = read_wavelet_params(*f(2));
    if (w) {
      o.wavelets = *w;
    } else {
      r = std::unexpected(std::move(w.error()));
    }
  }
  if (r) r = read_bool(f(3), o.align_rgb);
  if (r) r = read_bool(f(4), o.auto_crop);
  if (r) r = read_u64(f(5), o.max_frames);
  if (r) r = read_bool(f(6), o.multipoint);
  if (r) r = read_u64(f(7), o.point_spacing);
  if (r) r = read_f32(f(8), o.upscale);
  if (r) r = read_bool(f(9), o.per_point_quality);
  if (r) r = read_f32(f(10), o.point_keep_fraction);
  if (r) r = read_f32(f(11), o.drizzle_pixfrac);
  if (r) r = read_opt_f32(f(12), o.restoration);
  if (r) r = read_bool(f(13), o.lossy_source);
  if (r) r = read_bool(f(14), o.align_on_limb);
  if (r) r = read_bool(f(15), o.lossy_large_disc);
  if (r) r = read_bool(f(16), o.lunar);
  if (r) r = read_bool(f(17), o.gas_giant);
  if (r) r = read_bool(f(18), o.lunar_surface);
  if (r) r = read_palette(f(19), o.solar_palette);
  // The partly filled options are dropped on failure, so a caller gets a complete set or none.
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

Json planetary_result_json(const PlanetaryResult& p) {
  Json out = Json::object();
  out["framesTotal"] = p.frames_total;
  out["framesGraded"] = p.frames_graded;
  out["framesStacked"] = p.frames_stacked;
  out["width"] = p.width;
  out["height"] = p.height;
  out["referenceFrame"] = p.reference_frame;
  out["bestScore"] = json::f32(p.best_score);
  out["worstKeptScore"] = json::f32(p.worst_kept_score);
  Json offsets = Json::array();
  // One pair for each of the three colour channels. An offset that is NaN, which
  // `colour_edge_trim` passes over, appears as null inside its pair.
  for (const auto& o : p.rgb_offsets) offsets.push_back(Json::array({json::f32(o[0]), json::f32(o[1])}));
  out["rgbOffsets"] = std::move(offsets);
  out["alignPoints"] = p.align_points;
  out["upscale"] = json::f32(p.upscale);
  out["log"] = p.log;
  out["warnings"] = p.warnings;
  out["clippedShare"] = json::f32(p.clipped_share);
  out["phoneModelRefused"] = json::opt_text(p.phone_model_refused);
  // Both arms are wrapped as `Json` because the conditional needs one common type.
  out["captureMidUtcMs"] = p.capture_mid_utc_ms ? Json(*p.capture_mid_utc_ms) : Json(nullptr);
  if (p.coverage_crop) {
    const planetary::CropRect& c = *p.coverage_crop;
    // Near corner, then far corner with the far edges exclusive: 10, 20, 110, 100 is a box 100
    // wide and 80 high. It is measured on the stack before the job cuts it, whereas `width` and
    // `height` above are those after the cuts.
    out["coverageCrop"] = Json::array({c.x0, c.y0, c.x1, c.y1});
  } else {
    out["coverageCrop"] = nullptr;
  }
  return out;
}

// Writes every option, defaults included. Given the session's kept options, it therefore shows
// what the job settled on, such as a changed `keepFraction`, rather than what was asked.
Json planetary_options_json(const PlanetaryOptions& o) {
  Json out = Json::object();
  out["keepFraction"] = json::f32(o.keep_fraction);
  out["searchRadius"] = o.search_radius;
  Json w = Json::object();
  w["layers"] = f32_list(o.wavelets.layers);
  w["denoise"] = f32_list(o.wavelets.denoise);
  out["wavelets"] = std::move(w);
  out["alignRgb"] = o.align_rgb;
  out["autoCrop"] = o.auto_crop;
  out["maxFrames"] = o.max_frames;
  out["multipoint"] = o.multipoint;
  out["pointSpacing"] = o.point_spacing;
  out["upscale"] = json::f32(o.upscale);
  out["perPointQuality"] = o.per_point_quality;
  out["pointKeepFraction"] = json::f32(o.point_keep_fraction);
  out["drizzlePixfrac"] = json::f32(o.drizzle_pixfrac);
  // None and zero stay distinct: the stacking job sets 0 for a large disc in a heavily compressed
  // video, which is written as a number and not as null.
  out["restoration"] = json::opt_f32(o.restoration);
  out["lossySource"] = o.lossy_source;
  out["alignOnLimb"] = o.align_on_limb;
  out["lossyLargeDisc"] = o.lossy_large_disc;
  out["lunar"] = o.lunar;
  out["gasGiant"] = o.gas_giant;
  out["lunarSurface"] = o.lunar_surface;
  // The enum value indexes the names directly, so a new palette needs its name in `kSolarNames` at
  // the same position.
  out["solarPalette"] =
      o.solar_palette ? Json(std::string(kSolarNames[static_cast<std::size_t>(*o.solar_palette)]))
                      : Json(nullptr);
  return out;
}

}  // namespace nightloom::pipeline
