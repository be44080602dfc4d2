// The records of a channel composition at the command boundary: the colour
// slot an input feeds (`ChannelSlot`), one input picture (`ChannelInput`)
// and their JSON forms. Nothing here touches pixels.
//
// JSON: a slot (like a palette and the alignment choice) is a string naming
// it, or an object with exactly that one key and a null value; names match
// with case. An input is an object with the ten keys of `channel_input_keys`
// or an array of exactly ten values in that order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/analysis/palettes.hpp"
#include "util/json.hpp"

namespace nightloom::compose {

enum class ChannelSlot : std::uint8_t { red = 0, green = 1, blue = 2, luminance = 3, unused = 4 };

inline constexpr std::array<std::string_view, 5> channel_slot_names = {"red", "green", "blue", "luminance",
                                                                        "unused"};
inline constexpr std::array<std::string_view, 6> palette_names = {"lrgb", "sho", "hoo", "hso", "haRgb", "manual"};

[[nodiscard]] constexpr std::string_view slot_name(ChannelSlot s) noexcept {
  return channel_slot_names[static_cast<std::size_t>(s)];
}

/// True for red, green and blue.
[[nodiscard]] constexpr bool is_colour_slot(ChannelSlot s) noexcept { return static_cast<int>(s) < 3; }

/// One picture taking part in a composition.
struct ChannelInput {
  std::string path;
  std::string file_name;
  ChannelSlot slot = ChannelSlot::unused;
  std::optional<std::string> filter;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float weight = 1.0f;
  std::optional<float> wavelength_nm;
  bool assigned_by_wavelength = false;
  std::optional<std::uint64_t> plane;  ///< the plane of a colour file; none for a one-plane file

  friend bool operator==(const ChannelInput&, const ChannelInput&) = default;
};

inline constexpr std::array<std::string_view, 10> channel_input_keys = {
    "path",   "fileName", "slot",         "filter",               "width",
    "height", "weight",   "wavelengthNm", "assignedByWavelength", "plane"};

[[nodiscard]] std::expected<ChannelSlot, std::string> read_channel_slot(const Json& value);
[[nodiscard]] std::expected<Palette, std::string> read_palette(const Json& value);
[[nodiscard]] std::expected<ChannelInput, std::string> read_channel_input(const Json& value);
/// A list of inputs; the first refused element decides the error.
[[nodiscard]] std::expected<std::vector<ChannelInput>, std::string> read_channel_inputs(const Json& value);

/// The object with the ten keys in order; absent optionals as null.
[[nodiscard]] Json channel_input_json(const ChannelInput& input);

}  // namespace nightloom::compose
