// ExportRequest::deserialize: the export request of the page, read the way
// the command boundary's JSON reader reads records: strict about types,
// lenient about absence, unknown keys skipped without a look at their
// values. The first failing key (in the object's order) ends the reading;
// afterwards the first missing required field (in record order) is named.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "engine/export/export_records.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace nightloom {

namespace {

// Turns a parsed JSON object into an ExportRequest, or into one refusal sentence. Small readers
// each judge a single value and return a Read, which holds either the value or the sentence. The
// wrappers optional_into and required_into store a good value and hand back just the sentence, so
// the key loops can test one `error` after each key. Required fields wait in local optionals until
// the loop is over, since an empty one is how absence is noticed; they are moved into the record
// after the checks. Enumerations travel as table positions and are cast at the end.
template <class T>
using Read = std::expected<T, std::string>;

// Refusals print a positive exponent with its sign ("1e+20"), as every
// command argument refusal does.
std::string wrong_type(const Json& v, std::string_view expected) {
  return json::invalid_type(v, expected, json::ExponentSign::always);
}

// The order of names matters in this table and the ones below: a name's position is cast straight
// to the enumeration, so "tiff" becomes the ExportFormat with value 2. Moving or inserting a name
// without the same change to the enumeration would select another value with no refusal.
constexpr std::array<std::string_view, 4> kFormats = {"jpeg", "png", "tiff", "fits"};
constexpr std::array<std::string_view, 6> kPresets = {"instagram", "socialMedia",    "print",
                                                      "wallpaper", "maximumQuality", "custom"};
constexpr std::array<std::string_view, 2> kSources = {"processed", "stacked"};
constexpr std::array<std::string_view, 5> kCorners = {"topLeft", "topRight", "bottomLeft", "bottomRight",
                                                      "bottomCentre"};
constexpr std::array<std::string_view, 3> kKinds = {"deepSky", "star", "grid"};
constexpr std::array<std::string_view, 3> kStyles = {"natural", "enhanced", "dramatic"};

/// An enumeration value: its name as a string, or an object whose single
/// key is the name and whose value is null. Returns the value's position.
template <std::size_t N>
Read<std::size_t> read_enum(const Json& v, std::string_view enum_name, const std::array<std::string_view, N>& names) {
  // Points into the JSON value, either at the string or at the object's key, so nothing is copied;
  // it is used only while `v` is alive.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // Must come before begin() is read: an empty object has no first entry, and with two keys the
    // choice of name would be ambiguous.
    if (v.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    const auto it = v.begin();
    // {"png": null} reads like "png"; {"png": 1} is refused for its value before the name is even
    // looked up.
    if (!it.value().is_null()) return std::unexpected(wrong_type(it.value(), "unit"));
    name = &it.key();
  } else {
    return std::unexpected(wrong_type(v, std::string("enum ").append(enum_name)));
  }
  // The comparison is exact, case included: "PNG" does not match "png" and ends as an unknown
  // variant.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) return i;
  }
  return std::unexpected(json::unknown_variant(*name, names));
}

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
  return v.get<std::string>();
}

// Whole numbers are accepted too, so 2 reads as 2.0f. The value is fetched as a double and then
// narrowed, which rounds it to float precision.
Read<float> read_f32(const Json& v) {
  if (!v.is_number()) return std::unexpected(wrong_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

/// A whole number within 0..max; a fraction or another type is refused.
Read<std::uint64_t> read_unsigned(const Json& v, std::string_view name, std::uint64_t max) {
  // This test has to precede is_number_integer, which also answers true for unsigned values. With
  // max 255, 255 passes and 256 is refused as a bad value, not as a wrong type.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(json::invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) {
    // Only negative numbers are stored as signed integers here.
    return std::unexpected(json::invalid_value(v, name));
  }
  // Numbers stored as floating point land here as well, so 90.0 is refused just like 90.5 or "90".
  return std::unexpected(wrong_type(v, name));
}

/// Reads an optional value: absent or null gives none.
template <class T, class Fn>
std::optional<std::string> optional_into(std::optional<T>& out, const Json& v, Fn&& read) {
  // Null is settled here and never reaches `read`, so the readers themselves need no case for it.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto r = read(v);
  // A filled result means refusal and nullopt means success; on refusal `out` keeps what it held.
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// Unlike optional_into, null goes on to the reader and is refused there as a wrong type. Only an
// absent key leaves `out` empty, which the caller's check after its loop reports as missing.
template <class T, class Fn>
std::optional<std::string> required_into(std::optional<T>& out, const Json& v, Fn&& read) {
  auto r = read(v);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// Only `text` is required. An absent corner, scale or opacity keeps the value Mark starts with,
// but a null one is refused; secondLine and logo accept null as none.
Read<Mark> read_mark(const Json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "struct Mark"));
  Mark m;
  // An optional tells an absent text from an empty one: "" is accepted.
  std::optional<std::string> text;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    std::optional<std::string> error;
    if (key == "text") {
      error = required_into(text, value, read_text);
    } else if (key == "corner") {
      auto r = read_enum(value, "MarkCorner", kCorners);
      if (!r) error = std::move(r.error());
      else m.corner = static_cast<MarkCorner>(*r);
    } else if (key == "scale") {
      auto r = read_f32(value);
      if (!r) error = std::move(r.error());
      else m.scale = *r;
    } else if (key == "opacity") {
      auto r = read_f32(value);
      if (!r) error = std::move(r.error());
      else m.opacity = *r;
    } else if (key == "secondLine") {
      error = optional_into(m.second_line, value, read_text);
    } else if (key == "logo") {
      error = optional_into(m.logo, value, read_text);
    }
    if (error) return std::unexpected(std::move(*error));
  }
  if (!text) return std::unexpected(json::missing_field("text"));
  m.text = std::move(*text);
  return m;
}

Read<Annotation> read_annotation(const Json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "struct Annotation"));
  Annotation a;
  std::optional<std::size_t> kind;
  std::optional<std::string> label;
  // Zero is a legitimate reading for these numbers, so it could not serve as the sign of an absent
  // key.
  std::optional<float> x, y, radius, priority;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    std::optional<std::string> error;
    if (key == "kind") {
      error = required_into(kind, value, [](const Json& j) { return read_enum(j, "AnnotationKind", kKinds); });
    } else if (key == "label") {
      error = required_into(label, value, read_text);
    } else if (key == "sublabel") {
      error = optional_into(a.sublabel, value, read_text);
    } else if (key == "x") {
      error = required_into(x, value, read_f32);
    } else if (key == "y") {
      error = required_into(y, value, read_f32);
    } else if (key == "radius") {
      error = required_into(radius, value, read_f32);
    } else if (key == "minorRadius") {
      error = optional_into(a.minor_radius, value, read_f32);
    } else if (key == "angleDeg") {
      error = optional_into(a.angle_deg, value, read_f32);
    } else if (key == "priority") {
      error = required_into(priority, value, read_f32);
    }
    if (error) return std::unexpected(std::move(*error));
  }
  // The order of these checks decides which field is named: with both label and y absent, the
  // answer names label.
  if (!kind) return std::unexpected(json::missing_field("kind"));
  if (!label) return std::unexpected(json::missing_field("label"));
  if (!x) return std::unexpected(json::missing_field("x"));
  if (!y) return std::unexpected(json::missing_field("y"));
  if (!radius) return std::unexpected(json::missing_field("radius"));
  if (!priority) return std::unexpected(json::missing_field("priority"));
  a.kind = static_cast<AnnotationKind>(*kind);
  a.label = std::move(*label);
  a.x = *x;
  a.y = *y;
  a.radius = *radius;
  a.priority = *priority;
  return a;
}

// All or nothing: the first bad element refuses the whole list, with its sentence passed on
// unchanged and without its index. An empty array gives an empty list, which stays distinct from
// the none that null gives.
Read<std::vector<Annotation>> read_annotations(const Json& v) {
  if (!v.is_array()) return std::unexpected(wrong_type(v, "a sequence"));
  std::vector<Annotation> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto a = read_annotation(e);
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

// Also serves the "format" key of deserialize, so both accept the same spellings. Null is refused
// here; it counts as none only where optional_into wraps the call.
std::expected<ExportFormat, std::string> ExportRequest::read_format(const Json& value) {
  auto i = read_enum(value, "ExportFormat", kFormats);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<ExportFormat>(*i);
}

std::expected<ExportRequest, std::string> ExportRequest::deserialize(const Json& value) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, "struct ExportRequest"));
  ExportRequest r;
  std::optional<std::string> session_id, path;
  std::optional<std::size_t> style;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    std::optional<std::string> error;
    if (key == "sessionId") {
      error = required_into(session_id, v, read_text);
    } else if (key == "style") {
      error = required_into(style, v, [](const Json& j) { return read_enum(j, "Style", kStyles); });
    } else if (key == "path") {
      error = required_into(path, v, read_text);
    } else if (key == "preset") {
      // The return type is spelled out because the two returns differ in type, and both must
      // convert to the same Read.
      error = optional_into(r.preset, v, [](const Json& j) -> Read<ExportPreset> {
        auto i = read_enum(j, "ExportPreset", kPresets);
        if (!i) return std::unexpected(std::move(i.error()));
        return static_cast<ExportPreset>(*i);
      });
    } else if (key == "format") {
      error = optional_into(r.format, v, [](const Json& j) { return ExportRequest::read_format(j); });
    } else if (key == "quality") {
      // The bound is what makes the narrowing lossless: 300 is refused, whereas a bare cast would
      // store 44.
      error = optional_into(r.quality, v, [](const Json& j) -> Read<std::uint8_t> {
        auto n = read_unsigned(j, "u8", std::numeric_limits<std::uint8_t>::max());
        if (!n) return std::unexpected(std::move(n.error()));
        return static_cast<std::uint8_t>(*n);
      });
    } else if (key == "maxEdge") {
      // Same pattern at 32 bits: 4294967296 is refused instead of wrapping to 0.
      error = optional_into(r.max_edge, v, [](const Json& j) -> Read<std::uint32_t> {
        auto n = read_unsigned(j, "u32", std::numeric_limits<std::uint32_t>::max());
        if (!n) return std::unexpected(std::move(n.error()));
        return static_cast<std::uint32_t>(*n);
      });
    } else if (key == "upscale") {
      error = optional_into(r.upscale, v, read_f32);
    } else if (key == "source") {
      error = optional_into(r.source, v, [](const Json& j) -> Read<ExportSource> {
        auto i = read_enum(j, "ExportSource", kSources);
        if (!i) return std::unexpected(std::move(i.error()));
        return static_cast<ExportSource>(*i);
      });
    } else if (key == "watermark") {
      error = optional_into(r.watermark, v, read_mark);
    } else if (key == "annotations") {
      error = optional_into(r.annotations, v, read_annotations);
    } else if (key == "report") {
      auto b = read_bool(v);  // null is not a boolean: refused
      if (!b) error = std::move(b.error());
      else r.report = *b;
    } else if (key == "solarCaption") {
      // Shares read_mark with the watermark, so a refusal for a missing text reads the same for
      // both.
      error = optional_into(r.solar_caption, v, read_mark);
    }
    if (error) return std::unexpected(std::move(*error));
  }
  // Reached only when every present key was read well: {"quality": "high"} is refused for its
  // quality, although sessionId is missing too.
  if (!session_id) return std::unexpected(json::missing_field("sessionId"));
  if (!style) return std::unexpected(json::missing_field("style"));
  if (!path) return std::unexpected(json::missing_field("path"));
  r.session_id = std::move(*session_id);
  r.style = static_cast<Style>(*style);
  r.path = std::move(*path);
  return r;
}

}  // namespace nightloom
