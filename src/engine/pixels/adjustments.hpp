// The user's finishing adjustments, colour tools and framing choice, as the
// page sends them.
//
// `Adjustments` (sixteen optional overrides of choices the finishing render
// otherwise makes by itself) travels with `update_render` and is read by the
// finishing chain (`pipeline::finish_style`);
// `ColorAdjustments` (levels, tone curves, cast removal, selective
// saturation, white balance) travels with `update_render` and is applied by
// `colortools::apply_adjustments`; `Frame` (quarter turns, flips, crop)
// travels with `set_frame` and is applied by
// `geometry::apply_frame_orientation`. Default-constructed records are the
// neutral values: they leave a picture unchanged.
//
// JSON: records are read from an object (keys in any order, unknown keys
// ignored) or from a positional array (fields in declaration order). A
// refused value yields the JSON reader's sentence, e.g. "missing field `lo`"
// or "invalid length 2, expected struct HistogramTransform with 3 elements";
// the command dispatcher wraps it. Duplicate keys are refused by
// `json::parse_strict` before a record is read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "util/json.hpp"

namespace nightloom {

/// Levels: input `lo` maps to black, `hi` to white, `mid` balances the midtones.
struct HistogramTransform {
  float lo = 0.0f;
  float mid = 0.5f;
  float hi = 1.0f;
};

/// One control point of a tone curve, both coordinates in 0..1.
struct CurvePoint {
  float x = 0.0f;
  float y = 0.0f;
};

/// A tone curve; points are kept in the order given (the colour tools sort them).
struct Curve {
  std::vector<CurvePoint> points{{0.0f, 0.0f}, {1.0f, 1.0f}};
};

/// Reference the green (or magenta) plane is limited to.
enum class ScnrMode : std::uint8_t { AverageNeutral = 0, MaximumNeutral = 1 };
/// Which cast is removed.
enum class ScnrCast : std::uint8_t { Green = 0, Magenta = 1 };

/// Green- or magenta-cast removal; `amount` 0 is off, effective at most 1.
struct ScnrParams {
  ScnrMode mode = ScnrMode::AverageNeutral;
  float amount = 0.0f;
  bool preserve_lightness = true;
  ScnrCast cast = ScnrCast::Green;
};

/// Hue interval as fractions of the colour wheel; lo > hi wraps through 0.
struct HueRange {
  float lo = 0.0f;
  float hi = 0.0f;
};

/// Relative change of HSL saturation, faded out below `background_protection`.
struct SaturationParams {
  float amount = 0.0f;
  float background_protection = 0.1f;
  std::optional<HueRange> hue_range;
};

/// White-balance shift; both values are used clamped to -1..1.
struct TemperatureParams {
  float temperature = 0.0f;
  float tint = 0.0f;
};

/// The colour tools in the order they act.
struct ColorAdjustments {
  HistogramTransform histogram;
  std::optional<std::array<HistogramTransform, 3>> per_channel;  ///< red, green, blue
  Curve curve;
  std::optional<std::array<Curve, 3>> channel_curves;  ///< red, green, blue
  ScnrParams scnr;
  SaturationParams saturation;
  TemperatureParams temperature;
};

/// The user's overrides of choices the finishing render otherwise makes by
/// itself. Every field is optional: absent means the look keeps its own
/// value. The render clamps each value where it reads it; nothing here checks
/// ranges. Declaration order is the order of the positional JSON form.
struct Adjustments {
  std::optional<float> exposure;              ///< factor (1 + value) on the background target
  std::optional<float> contrast;              ///< midtone S-curve of the black-point stage
  std::optional<float> black_point;           ///< the background target itself
  std::optional<float> highlights;            ///< highlight protection
  std::optional<float> saturation;            ///< colour saturation
  std::optional<float> denoise;               ///< noise-reduction scale
  std::optional<float> sharpening;            ///< sharpening
  std::optional<float> star_reduction;        ///< star-size reduction
  std::optional<float> background_correction; ///< factor on the look's local contrast
  std::optional<float> detail;                ///< detail stop, 0 (soft) .. 3 (punchy)
  std::optional<std::array<float, 3>> color_balance;  ///< red, green, blue gains
  std::optional<float> star_saturation;       ///< saturation of the stars
  std::optional<WaveletParams> wavelets;      ///< per-layer gains and denoise amounts
  std::optional<float> levels_black;          ///< user levels: input mapped to black
  std::optional<float> levels_mid;            ///< user levels: midtone point
  std::optional<float> levels_white;          ///< user levels: input mapped to white
};

/// The framing choice: turns and flips first, then the crop in the turned
/// picture's coordinates.
struct Frame {
  std::uint8_t rotate = 0;  ///< clockwise quarter turns; only the value modulo 4 counts
  bool flip_h = false;
  bool flip_v = false;
  std::optional<std::array<float, 4>> crop;  ///< x0, y0, x1, y1 as fractions of width and height
};

/// True when the frame changes the picture: a crop, a flip, or a turn.
[[nodiscard]] bool frame_is_needed(const Frame& frame) noexcept;

/// Reads the colour tools from a command argument. A missing field takes its
/// neutral default, so `{}` and `[]` give the neutral set.
[[nodiscard]] std::expected<ColorAdjustments, std::string> color_adjustments_from_json(const Json& value);
/// Object form with the keys in declaration order.
[[nodiscard]] Json to_json(const ColorAdjustments& adjustments);

/// Reads the overrides from a command argument: an object (absent or null
/// keys not set) or an array of exactly sixteen values in declaration order.
[[nodiscard]] std::expected<Adjustments, std::string> adjustments_from_json(const Json& value);
/// Object form with the sixteen keys in declaration order, null where not set;
/// `adjustments_from_json` reads it back to the same record.
[[nodiscard]] Json to_json(const Adjustments& adjustments);

/// Reads {layers: 6 numbers, denoise: 6 numbers}, both required, from an
/// object or a 2-element array.
[[nodiscard]] std::expected<WaveletParams, std::string> wavelet_params_from_json(const Json& value);

/// Reads a framing record; every missing field takes its default.
[[nodiscard]] std::expected<Frame, std::string> frame_from_json(const Json& value);
/// {rotate, flipH, flipV, crop} with crop null when absent.
[[nodiscard]] Json to_json(const Frame& frame);

}  // namespace nightloom
