/*
 * Converts channel inputs, slots and palettes between JSON and their C++ records. Reading opens a
 * record, checks that the required keys are there, and then takes the values one by one until the
 * first refusal, whose text becomes the result. The small readers write their target only on
 * success. A list is read through the same path, element by element.
 */
#include "engine/compose/channel_input.hpp"

#include <fmt/format.h>

#include "lib/record_reader.hpp"
#include "util/json_describe.hpp"

namespace nightloom::compose {
namespace {

using Why = std::expected<void, std::string>;

// Positions in channel_input_keys, used to index the opened record. Both lists must keep the same
// order, so a new key has to go into the same place in each.
enum Key : std::size_t { kPath, kFileName, kSlot, kFilter, kWidth, kHeight, kWeight, kWavelength, kByWavelength, kPlane };

Why read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

/// A non-negative JSON integer; fractions and negatives are refused.
Why read_u64(const Json& v, std::uint64_t& out) {
  // A non-negative integer may be held as signed or unsigned, so both are accepted. -1 is reported
  // as an invalid value, 1.5 as an invalid type.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) return std::unexpected(json::invalid_value(v, "u64"));
  return std::unexpected(json::invalid_type(v, "u64"));
}

Why read_f32(const Json& v, float& out) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f32"));
  // Narrowed from double, so digits beyond float precision are rounded away.
  out = static_cast<float>(v.get<double>());
  return {};
}

}  // namespace

std::expected<ChannelSlot, std::string> read_channel_slot(const Json& value) {
  auto i = record::read_unit_variant(value, channel_slot_names);
  if (!i) return std::unexpected(std::move(i.error()));
  // The index found becomes the enum value, so channel_slot_names must follow the order of
  // ChannelSlot.
  return static_cast<ChannelSlot>(*i);
}

std::expected<Palette, std::string> read_palette(const Json& value) {
  auto i = record::read_unit_variant(value, palette_names);
  if (!i) return std::unexpected(std::move(i.error()));
  // This cast likewise relies on palette_names having the order of the Palette values.
  return static_cast<Palette>(*i);
}

std::expected<ChannelInput, std::string> read_channel_input(const Json& value) {
  auto opened = record::Fields::open_exact(value, "ChannelInput", channel_input_keys);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const record::Fields& f = *opened;
  // Missing required keys are reported in table order, before any value is read.
  for (std::size_t k : {kPath, kFileName, kSlot, kWidth, kHeight, kWeight, kByWavelength}) {
    if (f.get(k) == nullptr) return std::unexpected(f.missing(k));
  }
  ChannelInput in;
  // r carries the first error through the rest of the function: each later step runs only while r
  // holds success, so with several bad values the earliest in key order is reported.
  Why r = read_text(*f.get(kPath), in.path);
  if (r) r = read_text(*f.get(kFileName), in.file_name);
  if (r) {
    auto slot = read_channel_slot(*f.get(kSlot));
    if (slot) in.slot = *slot;
    else r = std::unexpected(std::move(slot.error()));
  }
  if (r) {
    auto filter = f.opt_text(kFilter);
    if (filter) in.filter = std::move(*filter);
    else r = std::unexpected(std::move(filter.error()));
  }
  if (r) r = read_u64(*f.get(kWidth), in.width);
  if (r) r = read_u64(*f.get(kHeight), in.height);
  if (r) r = read_f32(*f.get(kWeight), in.weight);
  if (r) {
    // An absent key and an explicit null both leave the wavelength empty; a value of another type
    // is an error.
    if (const Json* v = f.get(kWavelength); v != nullptr && !v->is_null()) {
      float nm = 0;
      r = read_f32(*v, nm);
      if (r) in.wavelength_nm = nm;
    }
  }
  if (r) {
    const Json& v = *f.get(kByWavelength);
    if (v.is_boolean()) in.assigned_by_wavelength = v.get<bool>();
    else r = std::unexpected(json::invalid_type(v, "a boolean"));
  }
  if (r) {
    if (const Json* v = f.get(kPlane); v != nullptr && !v->is_null()) {
      std::uint64_t plane = 0;
      r = read_u64(*v, plane);
      if (r) in.plane = plane;
    }
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return in;
}

std::expected<std::vector<ChannelInput>, std::string> read_channel_inputs(const Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<ChannelInput> out;
  out.reserve(value.size());
  for (const Json& e : value) {
    auto in = read_channel_input(e);
    if (!in) return std::unexpected(std::move(in.error()));
    out.push_back(std::move(*in));
  }
  return out;
}

Json channel_input_json(const ChannelInput& in) {
  Json o = Json::object();
  o["path"] = in.path;
  o["fileName"] = in.file_name;
  o["slot"] = slot_name(in.slot);
  o["filter"] = json::opt_text(in.filter);
  o["width"] = in.width;
  o["height"] = in.height;
  o["weight"] = json::f32(in.weight);
  o["wavelengthNm"] = json::opt_f32(in.wavelength_nm);
  o["assignedByWavelength"] = in.assigned_by_wavelength;
  // Written as null, not left out; read_channel_input reads null back as no plane.
  o["plane"] = in.plane ? Json(*in.plane) : Json(nullptr);
  return o;
}

}  // namespace nightloom::compose
