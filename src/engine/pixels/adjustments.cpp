#include "engine/pixels/adjustments.hpp"

#include <string_view>

#include <fmt/format.h>

#include "util/json_describe.hpp"

namespace nightloom {

namespace {

template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected) {
  return refuse(json::invalid_type(v, expected));
}
std::unexpected<std::string> wrong_length(std::size_t n, std::string_view expected) {
  return refuse(json::invalid_length(n, expected));
}
std::unexpected<std::string> too_long(std::size_t n) { return wrong_length(n, "fewer elements in array"); }
std::unexpected<std::string> missing(std::string_view key) { return refuse(json::missing_field(key)); }

Read<float> read_f32(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return static_cast<float>(v.get<std::int64_t>());
    case Json::value_t::number_float: return static_cast<float>(v.get<double>());
    default: return wrong_type(v, "f32");
  }
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  return v.get<bool>();
}

Read<std::uint8_t> read_u8(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > 255) return refuse(json::invalid_value(v, "u8"));
    return static_cast<std::uint8_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > 255) return refuse(json::invalid_value(v, "u8"));
    return static_cast<std::uint8_t>(n);
  }
  return wrong_type(v, "u8");
}

// An enumeration of two names: the name as a string, or an object whose
// single key is the name and whose value is null.
template <class E>
Read<E> read_enum(const Json& v, std::string_view name0, std::string_view name1) {
  const Json* payload = nullptr;
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return refuse(json::invalid_value(v, "map with a single key"));
    name = v.begin().key();
    payload = &v.begin().value();
  } else {
    return wrong_type(v, "string or map");
  }
  E value;
  if (name == name0) value = static_cast<E>(0);
  else if (name == name1) value = static_cast<E>(1);
  else return refuse(json::unknown_variant(name, std::array{name0, name1}));
  if (payload != nullptr && !payload->is_null()) return wrong_type(*payload, "unit");
  return value;
}

// A fixed-length array of N elements read with `element`.
template <std::size_t N, class Fn>
auto read_fixed(const Json& v, std::string_view expected, Fn&& element)
    -> Read<std::array<typename std::invoke_result_t<Fn, const Json&>::value_type, N>> {
  using T = typename std::invoke_result_t<Fn, const Json&>::value_type;
  if (!v.is_array()) return wrong_type(v, expected);
  std::array<T, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= v.size()) return wrong_length(i, expected);
    auto e = element(v[i]);
    if (!e) return std::unexpected(std::move(e.error()));
    out[i] = std::move(*e);
  }
  if (v.size() > N) return too_long(v.size());
  return out;
}

// Whether a field may be left out: `Required` fields never, `Optional`
// fields always, `RequiredInArray` fields only in the object form (the
// positional form must list them).
enum class Need { Required, Optional, RequiredInArray };

// One field of a record: its key, whether its absence is refused, and how
// to read it into the record.
template <class R>
struct Field {
  std::string_view key;
  Need need;
  std::expected<void, std::string> (*read)(const Json&, R&);
};

// Reads a record from an object (keys in any order, unknown keys ignored,
// absent optional fields keep the record's default) or from a positional
// array (fields in declaration order, missing trailing optional fields keep
// their default). Any other value is refused naming `record`.
template <class R, std::size_t N>
Read<R> read_record(const Json& v, std::string_view record, const std::array<Field<R>, N>& fields) {
  R out{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t f = 0; f < N; ++f) {
        if (fields[f].key != it.key()) continue;
        if (auto r = fields[f].read(it.value(), out); !r) return std::unexpected(std::move(r.error()));
        seen[f] = true;
        break;
      }
    }
    for (std::size_t f = 0; f < N; ++f) {
      if (fields[f].need == Need::Required && !seen[f]) return missing(fields[f].key);
    }
    return out;
  }
  if (v.is_array()) {
    for (std::size_t f = 0; f < N; ++f) {
      if (f >= v.size()) {
        if (fields[f].need != Need::Optional) {
          return wrong_length(f, fmt::format("struct {} with {} element{}", record, N, N == 1 ? "" : "s"));
        }
        continue;
      }
      if (auto r = fields[f].read(v[f], out); !r) return std::unexpected(std::move(r.error()));
    }
    if (v.size() > N) return too_long(v.size());
    return out;
  }
  return wrong_type(v, fmt::format("struct {}", record));
}

using Done = std::expected<void, std::string>;

template <class T, class Fn>
Done assign(T& target, Fn&& reader, const Json& v) {
  auto r = reader(v);
  if (!r) return std::unexpected(std::move(r.error()));
  target = std::move(*r);
  return {};
}

Read<HistogramTransform> read_histogram(const Json& v) {
  static constexpr std::array<Field<HistogramTransform>, 3> fields{{
      {"lo", Need::Required, [](const Json& j, HistogramTransform& r) { return assign(r.lo, read_f32, j); }},
      {"mid", Need::Required, [](const Json& j, HistogramTransform& r) { return assign(r.mid, read_f32, j); }},
      {"hi", Need::Required, [](const Json& j, HistogramTransform& r) { return assign(r.hi, read_f32, j); }},
  }};
  return read_record(v, "HistogramTransform", fields);
}

Read<CurvePoint> read_point(const Json& v) {
  auto pair = read_fixed<2>(v, "a tuple of size 2", read_f32);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return CurvePoint{(*pair)[0], (*pair)[1]};
}

Read<std::vector<CurvePoint>> read_points(const Json& v) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<CurvePoint> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto p = read_point(e);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(*p);
  }
  return out;
}

Read<Curve> read_curve(const Json& v) {
  static constexpr std::array<Field<Curve>, 1> fields{{
      {"points", Need::Required, [](const Json& j, Curve& r) { return assign(r.points, read_points, j); }},
  }};
  return read_record(v, "Curve", fields);
}

Read<ScnrMode> read_scnr_mode(const Json& v) {
  return read_enum<ScnrMode>(v, "averageNeutral", "maximumNeutral");
}
Read<ScnrCast> read_scnr_cast(const Json& v) { return read_enum<ScnrCast>(v, "green", "magenta"); }

Read<ScnrParams> read_scnr(const Json& v) {
  static constexpr std::array<Field<ScnrParams>, 4> fields{{
      {"mode", Need::Required, [](const Json& j, ScnrParams& r) { return assign(r.mode, read_scnr_mode, j); }},
      {"amount", Need::Required, [](const Json& j, ScnrParams& r) { return assign(r.amount, read_f32, j); }},
      {"preserveLightness", Need::Required,
       [](const Json& j, ScnrParams& r) { return assign(r.preserve_lightness, read_bool, j); }},
      {"cast", Need::Optional, [](const Json& j, ScnrParams& r) { return assign(r.cast, read_scnr_cast, j); }},
  }};
  return read_record(v, "ScnrParams", fields);
}

Read<std::optional<HueRange>> read_hue_range(const Json& v) {
  if (v.is_null()) return std::optional<HueRange>{};
  auto pair = read_fixed<2>(v, "a tuple of size 2", read_f32);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return std::optional<HueRange>{HueRange{(*pair)[0], (*pair)[1]}};
}

Read<SaturationParams> read_saturation(const Json& v) {
  static constexpr std::array<Field<SaturationParams>, 3> fields{{
      {"amount", Need::Required, [](const Json& j, SaturationParams& r) { return assign(r.amount, read_f32, j); }},
      {"backgroundProtection", Need::Required,
       [](const Json& j, SaturationParams& r) { return assign(r.background_protection, read_f32, j); }},
      // Required in the positional form; an absent key means "no hue range".
      {"hueRange", Need::RequiredInArray, [](const Json& j, SaturationParams& r) { return assign(r.hue_range, read_hue_range, j); }},
  }};
  return read_record(v, "SaturationParams", fields);
}

Read<TemperatureParams> read_temperature(const Json& v) {
  static constexpr std::array<Field<TemperatureParams>, 2> fields{{
      {"temperature", Need::Required, [](const Json& j, TemperatureParams& r) { return assign(r.temperature, read_f32, j); }},
      {"tint", Need::Required, [](const Json& j, TemperatureParams& r) { return assign(r.tint, read_f32, j); }},
  }};
  return read_record(v, "TemperatureParams", fields);
}

template <class T, class Fn>
Read<std::optional<std::array<T, 3>>> read_optional_three(const Json& v, Fn&& element) {
  if (v.is_null()) return std::optional<std::array<T, 3>>{};
  auto three = read_fixed<3>(v, "an array of length 3", element);
  if (!three) return std::unexpected(std::move(three.error()));
  return std::optional<std::array<T, 3>>{std::move(*three)};
}

Read<std::optional<std::array<HistogramTransform, 3>>> read_per_channel(const Json& v) {
  return read_optional_three<HistogramTransform>(v, read_histogram);
}
Read<std::optional<std::array<Curve, 3>>> read_channel_curves(const Json& v) {
  return read_optional_three<Curve>(v, read_curve);
}

Read<std::optional<std::array<float, 4>>> read_crop(const Json& v) {
  if (v.is_null()) return std::optional<std::array<float, 4>>{};
  auto four = read_fixed<4>(v, "an array of length 4", read_f32);
  if (!four) return std::unexpected(std::move(four.error()));
  return std::optional<std::array<float, 4>>{*four};
}

Read<std::array<float, 6>> read_six(const Json& v) { return read_fixed<6>(v, "an array of length 6", read_f32); }

Read<WaveletParams> read_wavelets(const Json& v) {
  static constexpr std::array<Field<WaveletParams>, 2> fields{{
      {"layers", Need::Required, [](const Json& j, WaveletParams& r) { return assign(r.layers, read_six, j); }},
      {"denoise", Need::Required, [](const Json& j, WaveletParams& r) { return assign(r.denoise, read_six, j); }},
  }};
  return read_record(v, "WaveletParams", fields);
}

// Every field of the overrides may be null: null and absent both mean "not set".
template <class T, class Fn>
Read<std::optional<T>> nullable(const Json& v, Fn&& reader) {
  if (v.is_null()) return std::optional<T>{};
  auto r = reader(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

Read<std::optional<float>> read_opt_f32(const Json& v) { return nullable<float>(v, read_f32); }
Read<std::optional<std::array<float, 3>>> read_opt_gains(const Json& v) {
  return nullable<std::array<float, 3>>(v, [](const Json& j) { return read_fixed<3>(j, "an array of length 3", read_f32); });
}
Read<std::optional<WaveletParams>> read_opt_wavelets(const Json& v) {
  return nullable<WaveletParams>(v, read_wavelets);
}

#define NIGHTLOOM_OPT_F32(key, member) \
  Field<Adjustments> { key, Need::RequiredInArray, [](const Json& j, Adjustments& r) { return assign(r.member, read_opt_f32, j); } }

const char* scnr_mode_name(ScnrMode m) {
  return m == ScnrMode::MaximumNeutral ? "maximumNeutral" : "averageNeutral";
}
const char* scnr_cast_name(ScnrCast c) { return c == ScnrCast::Magenta ? "magenta" : "green"; }

Json histogram_json(const HistogramTransform& h) {
  Json j = Json::object();
  j["lo"] = json::f32(h.lo);
  j["mid"] = json::f32(h.mid);
  j["hi"] = json::f32(h.hi);
  return j;
}

Json curve_json(const Curve& c) {
  Json points = Json::array();
  for (const auto& p : c.points) points.push_back(Json::array({json::f32(p.x), json::f32(p.y)}));
  Json j = Json::object();
  j["points"] = std::move(points);
  return j;
}

template <class T, class Fn>
Json optional_three_json(const std::optional<std::array<T, 3>>& v, Fn&& element) {
  if (!v) return nullptr;
  Json a = Json::array();
  for (const auto& e : *v) a.push_back(element(e));
  return a;
}

}  // namespace

bool frame_is_needed(const Frame& frame) noexcept {
  return frame.crop.has_value() || frame.flip_h || frame.flip_v || frame.rotate % 4 != 0;
}

std::expected<ColorAdjustments, std::string> color_adjustments_from_json(const Json& value) {
  static constexpr std::array<Field<ColorAdjustments>, 7> fields{{
      {"histogram", Need::Optional, [](const Json& j, ColorAdjustments& r) { return assign(r.histogram, read_histogram, j); }},
      {"perChannel", Need::Optional,
       [](const Json& j, ColorAdjustments& r) {
         return assign(r.per_channel, read_per_channel, j);
       }},
      {"curve", Need::Optional, [](const Json& j, ColorAdjustments& r) { return assign(r.curve, read_curve, j); }},
      {"channelCurves", Need::Optional,
       [](const Json& j, ColorAdjustments& r) {
         return assign(r.channel_curves, read_channel_curves, j);
       }},
      {"scnr", Need::Optional, [](const Json& j, ColorAdjustments& r) { return assign(r.scnr, read_scnr, j); }},
      {"saturation", Need::Optional, [](const Json& j, ColorAdjustments& r) { return assign(r.saturation, read_saturation, j); }},
      {"temperature", Need::Optional,
       [](const Json& j, ColorAdjustments& r) { return assign(r.temperature, read_temperature, j); }},
  }};
  return read_record(value, "ColorAdjustments", fields);
}

Json to_json(const ColorAdjustments& a) {
  Json j = Json::object();
  j["histogram"] = histogram_json(a.histogram);
  j["perChannel"] = optional_three_json(a.per_channel, histogram_json);
  j["curve"] = curve_json(a.curve);
  j["channelCurves"] = optional_three_json(a.channel_curves, curve_json);
  Json scnr = Json::object();
  scnr["mode"] = scnr_mode_name(a.scnr.mode);
  scnr["amount"] = json::f32(a.scnr.amount);
  scnr["preserveLightness"] = a.scnr.preserve_lightness;
  scnr["cast"] = scnr_cast_name(a.scnr.cast);
  j["scnr"] = std::move(scnr);
  Json sat = Json::object();
  sat["amount"] = json::f32(a.saturation.amount);
  sat["backgroundProtection"] = json::f32(a.saturation.background_protection);
  sat["hueRange"] = a.saturation.hue_range
                        ? Json::array({json::f32(a.saturation.hue_range->lo), json::f32(a.saturation.hue_range->hi)})
                        : Json(nullptr);
  j["saturation"] = std::move(sat);
  Json temp = Json::object();
  temp["temperature"] = json::f32(a.temperature.temperature);
  temp["tint"] = json::f32(a.temperature.tint);
  j["temperature"] = std::move(temp);
  return j;
}

std::expected<WaveletParams, std::string> wavelet_params_from_json(const Json& value) { return read_wavelets(value); }

std::expected<Adjustments, std::string> adjustments_from_json(const Json& value) {
  // The positional form lists all sixteen (null where not set); the object
  // form may leave any out.
  static constexpr std::array<Field<Adjustments>, 16> fields{{
      NIGHTLOOM_OPT_F32("exposure", exposure),
      NIGHTLOOM_OPT_F32("contrast", contrast),
      NIGHTLOOM_OPT_F32("blackPoint", black_point),
      NIGHTLOOM_OPT_F32("highlights", highlights),
      NIGHTLOOM_OPT_F32("saturation", saturation),
      NIGHTLOOM_OPT_F32("denoise", denoise),
      NIGHTLOOM_OPT_F32("sharpening", sharpening),
      NIGHTLOOM_OPT_F32("starReduction", star_reduction),
      NIGHTLOOM_OPT_F32("backgroundCorrection", background_correction),
      NIGHTLOOM_OPT_F32("detail", detail),
      {"colorBalance", Need::RequiredInArray,
       [](const Json& j, Adjustments& r) { return assign(r.color_balance, read_opt_gains, j); }},
      NIGHTLOOM_OPT_F32("starSaturation", star_saturation),
      {"wavelets", Need::RequiredInArray,
       [](const Json& j, Adjustments& r) { return assign(r.wavelets, read_opt_wavelets, j); }},
      NIGHTLOOM_OPT_F32("levelsBlack", levels_black),
      NIGHTLOOM_OPT_F32("levelsMid", levels_mid),
      NIGHTLOOM_OPT_F32("levelsWhite", levels_white),
  }};
  return read_record(value, "Adjustments", fields);
}

#undef NIGHTLOOM_OPT_F32

Json to_json(const Adjustments& a) {
  const auto f32 = [](const std::optional<float>& v) { return v ? json::f32(*v) : Json(nullptr); };
  const auto six = [](const std::array<float, 6>& v) {
    Json out = Json::array();
    for (const float x : v) out.push_back(json::f32(x));
    return out;
  };
  Json j = Json::object();
  j["exposure"] = f32(a.exposure);
  j["contrast"] = f32(a.contrast);
  j["blackPoint"] = f32(a.black_point);
  j["highlights"] = f32(a.highlights);
  j["saturation"] = f32(a.saturation);
  j["denoise"] = f32(a.denoise);
  j["sharpening"] = f32(a.sharpening);
  j["starReduction"] = f32(a.star_reduction);
  j["backgroundCorrection"] = f32(a.background_correction);
  j["detail"] = f32(a.detail);
  j["colorBalance"] = a.color_balance ? Json::array({json::f32((*a.color_balance)[0]), json::f32((*a.color_balance)[1]),
                                                     json::f32((*a.color_balance)[2])})
                                      : Json(nullptr);
  j["starSaturation"] = f32(a.star_saturation);
  j["wavelets"] = a.wavelets ? Json{{"layers", six(a.wavelets->layers)}, {"denoise", six(a.wavelets->denoise)}}
                             : Json(nullptr);
  j["levelsBlack"] = f32(a.levels_black);
  j["levelsMid"] = f32(a.levels_mid);
  j["levelsWhite"] = f32(a.levels_white);
  return j;
}

std::expected<Frame, std::string> frame_from_json(const Json& value) {
  static constexpr std::array<Field<Frame>, 4> fields{{
      {"rotate", Need::Optional, [](const Json& j, Frame& r) { return assign(r.rotate, read_u8, j); }},
      {"flipH", Need::Optional, [](const Json& j, Frame& r) { return assign(r.flip_h, read_bool, j); }},
      {"flipV", Need::Optional, [](const Json& j, Frame& r) { return assign(r.flip_v, read_bool, j); }},
      {"crop", Need::Optional, [](const Json& j, Frame& r) { return assign(r.crop, read_crop, j); }},
  }};
  return read_record(value, "Frame", fields);
}

Json to_json(const Frame& frame) {
  Json j = Json::object();
  j["rotate"] = frame.rotate;
  j["flipH"] = frame.flip_h;
  j["flipV"] = frame.flip_v;
  if (frame.crop) {
    Json c = Json::array();
    for (float f : *frame.crop) c.push_back(json::f32(f));
    j["crop"] = std::move(c);
  } else {
    j["crop"] = nullptr;
  }
  return j;
}

}  // namespace nightloom
