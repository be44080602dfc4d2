/*
 * Turns the JSON `options` value into a ProcessOptions record, or into one sentence saying why it
 * was refused. read_process_options handles a missing argument and adds the command's prefix to
 * errors; read_process_options_value checks the outer shape and then reads the fields by number.
 * `field` hides whether the record came as an object or an array, so the small readers see just a
 * pointer, null when the value is absent. Those readers leave their target untouched for an absent
 * value, which is how defaults survive.
 */
#include "pipeline/stack/process_options.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "lib/record_reader.hpp"
#include "util/json_describe.hpp"

namespace nightloom::pipeline {
namespace {

using Why = std::expected<void, std::string>;

// The position in this list is both the array-form index and the number passed to f() in
// read_process_options_value, so a key cannot be moved or inserted without renumbering those
// calls.
constexpr std::array<std::string_view, process_options_fields> keys = {
    "style",     "stackMethod", "backgroundModel", "drizzle",    "photometric", "solarPalette",
    "protectForeground", "frameSubject", "referenceFrame", "trimBorder", "targetKind", "streaming",
    "palette",   "dualBandPalette", "deconvolve", "learned"};

// In this and the following name lists the position is cast straight to the enumerator, so the
// order has to follow the enum's values: "sigmaClip" at position 2 becomes StackMethod::sigmaClip,
// which is 2.
constexpr std::array<std::string_view, 3> style_names = {"natural", "enhanced", "dramatic"};
constexpr std::array<std::string_view, 5> method_names = {"average", "median", "sigmaClip",
                                                          "winsorizedSigmaClip", "linearFitClip"};
constexpr std::array<std::string_view, 4> model_names = {"linear", "quadratic", "cubic", "adaptive"};
constexpr std::array<std::string_view, 3> solar_names = {"neutral", "whiteLight", "hydrogenAlpha"};
constexpr std::array<std::string_view, 3> dual_band_names = {"natural", "hoo", "hubble"};
constexpr std::array<std::string_view, 10> kind_names = {
    "nebula",         "planetaryNebula", "supernovaRemnant", "galaxy", "globularCluster",
    "openCluster",    "solarSystem",     "sun",              "milkyWay", "unknown"};
constexpr std::array<std::string_view, 6> palette_names = {"lrgb", "sho", "hoo", "hso", "haRgb", "manual"};

/// The value of field i, or null when it is not there.
const Json* field(const Json& record, std::size_t i) {
  // An array of three values gives null pointers from field 3 on. A JSON null inside the array
  // still gives a valid pointer, a difference that matters to `photometric`. The pointer refers
  // into `record` and must not outlive it.
  if (record.is_array()) return i < record.size() ? &record[i] : nullptr;
  const auto it = record.find(keys[i]);
  return it == record.end() ? nullptr : &*it;
}

/// An enumeration: null, a name, or {name: null}.
template <class E, std::size_t N>
Why read_enum(const Json* v, const std::array<std::string_view, N>& names, std::optional<E>& out) {
  if (v == nullptr || v->is_null()) return {};
  auto index = record::read_unit_variant(*v, names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

Why read_opt_bool(const Json* v, std::optional<bool>& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return std::unexpected(json::invalid_type(*v, "a boolean"));
  out = v->get<bool>();
  return {};
}

// Unlike the optional readers, this one refuses a JSON null; only a missing value keeps the
// default already in `out`. Integers are accepted too, and the range is not checked here.
Why read_f32(const Json* v, float& out) {
  if (v == nullptr) return {};
  if (!v->is_number()) return std::unexpected(json::invalid_type(*v, "f32"));
  out = static_cast<float>(v->get<double>());
  return {};
}

// Values gather in a local record that reaches `out` only when both have been read. An empty
// object or array therefore still asks for drizzle, at scale 2.0 and pixfrac 0.7, while [1.5]
// gives 1.5 and 0.7; null leaves it absent.
Why read_drizzle(const Json* v, std::optional<DrizzleOptions>& out) {
  if (v == nullptr || v->is_null()) return {};
  DrizzleOptions d;
  if (v->is_array()) {
    if (v->size() > 2) {
      return std::unexpected(json::invalid_length(v->size(), "struct DrizzleOptions with 2 elements"));
    }
    if (v->size() > 0) {
      if (auto r = read_f32(&(*v)[0], d.scale); !r) return r;
    }
    if (v->size() > 1) {
      if (auto r = read_f32(&(*v)[1], d.pixfrac); !r) return r;
    }
  } else if (v->is_object()) {
    const auto scale = v->find("scale");
    if (scale != v->end()) {
      if (auto r = read_f32(&*scale, d.scale); !r) return r;
    }
    const auto pixfrac = v->find("pixfrac");
    if (pixfrac != v->end()) {
      if (auto r = read_f32(&*pixfrac, d.pixfrac); !r) return r;
    }
  } else {
    return std::unexpected(json::invalid_type(*v, "struct DrizzleOptions"));
  }
  out = d;
  return {};
}

Why read_index(const Json* v, std::optional<std::uint64_t>& out) {
  if (v == nullptr || v->is_null()) return {};
  // The unsigned test comes first because the integer test below also holds for unsigned numbers.
  // What reaches that one is negative: -1 is reported as a bad value, whereas 2.5 or a string is
  // reported as a bad type.
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  if (v->is_number_integer()) return std::unexpected(json::invalid_value(*v, "u64"));
  return std::unexpected(json::invalid_type(*v, "u64"));
}

}  // namespace

std::expected<ProcessOptions, std::string> read_process_options_value(const Json& options) {
  ProcessOptions o;
  if (options.is_null()) return o;
  if (options.is_array()) {
    // Only too many values are refused; a shorter array passes, and `field` reports its missing
    // tail as absent.
    if (options.size() > process_options_fields) {
      return std::unexpected(json::invalid_length(
          options.size(), fmt::format("struct ProcessOptions with {} elements", process_options_fields)));
    }
  } else if (!options.is_object()) {
    return std::unexpected(json::invalid_type(options, "struct ProcessOptions"));
  }
  const auto f = [&](std::size_t i) { return field(options, i); };
  // `r` carries the first failure through the chain, and each later read is skipped once it is
  // set. The error therefore names the first bad field in declared order, whatever the order of
  // the object's keys: with both `streaming` and `style` wrong, `style` is reported.
  Why r = read_enum<Style>(f(0), style_names, o.style);
  if (r) r = read_enum<StackMethod>(f(1), method_names, o.stack_method);
  if (r) r = read_enum<background::BackgroundModel>(f(2), model_names, o.background_model);
  if (r) r = read_drizzle(f(3), o.drizzle);
  if (r) {
    // A plain boolean: absent is false, null is refused.
    if (const Json* v = f(4); v != nullptr) {
      if (!v->is_boolean()) {
        r = std::unexpected(json::invalid_type(*v, "a boolean"));
      } else {
        o.photometric = v->get<bool>();
      }
    }
  }
  if (r) r = read_enum<SolarPalette>(f(5), solar_names, o.solar_palette);
  if (r) r = read_opt_bool(f(6), o.protect_foreground);
  if (r) r = read_opt_bool(f(7), o.frame_subject);
  if (r) r = read_index(f(8), o.reference_frame);
  if (r) r = read_opt_bool(f(9), o.trim_border);
  if (r) r = read_enum<TargetKind>(f(10), kind_names, o.target_kind);
  if (r) r = read_opt_bool(f(11), o.streaming);
  if (r) r = read_enum<Palette>(f(12), palette_names, o.palette);
  if (r) r = read_enum<DualBandPalette>(f(13), dual_band_names, o.dual_band_palette);
  if (r) r = read_opt_bool(f(14), o.deconvolve);
  if (r) r = read_opt_bool(f(15), o.learned);
  // On failure the partly filled record is dropped and only the reason is returned.
  if (!r) return std::unexpected(r.error());
  return o;
}

std::expected<ProcessOptions, std::string> read_process_options(const Json* options) {
  // A null pointer means the argument was not given; a JSON null reaches the value reader and
  // gives the same defaults.
  if (options == nullptr) return ProcessOptions{};
  auto read = read_process_options_value(*options);
  if (!read) {
    return std::unexpected(
        fmt::format("invalid args `options` for command `create_image`: {}", read.error()));
  }
  return read;
}

}  // namespace nightloom::pipeline
