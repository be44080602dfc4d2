// Channel composition: one picture from per-filter stacked masters, each
// assigned to a colour slot. The steps, in order: input checks, pointing of
// the inputs, one master per filter, reading one plane per input, the
// reference and its stars, per channel registration (coverage mask) then
// levels, weight and placement, averaging of shared colour planes, the
// H-alpha layer, the wavelength warning, missing colour planes, assembly
// and the common-area cut, saturation of filled results, the luminance
// layer and the report.
//
// Failures are the user's sentences. Unreadable and unalignable channels
// are warnings and `dropped` entries, not failures. Pixel loops run on the
// shared pool over disjoint pixels; statistics use fixed samples and
// selection on the calling thread, so results do not depend on the number
// of threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/compose/channel_input.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"
#include "util/json.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom::compose {

/// One W x H plane of the composition (samples unset when made by size).
using Plane = SampleVector;

struct CompositionReport {
  std::string reference;
  std::vector<std::string> channels;
  std::vector<std::string> warnings;
  std::vector<std::string> dropped;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t measured_channels = 0;
  std::array<std::uint64_t, 2> crop_origin{0, 0};
  float worst_register_rms_px = 0.0f;
  bool used_luminance = false;
  bool two_line_palette = false;
};

/// The JSON object of a report (width, height, reference, channels,
/// warnings, usedLuminance, measuredChannels, worstRegisterRmsPx,
/// twoLinePalette, cropOrigin, dropped).
[[nodiscard]] Json composition_report_json(const CompositionReport& report);

struct Composition {
  ImageBuf picture;  ///< three planes R, G, B, or one for a luminance-only result
  CompositionReport report;
  std::uint64_t composed_channels = 0;  ///< channel images kept after registration
  bool luminance_layer_applied = false;
};

/// Which of `count` channels the others are registered onto, at whose size
/// the composition is made: the first assigned to luminance, else the
/// largest (the first of equal size); 0 when there is none. `slot_of(k)` and
/// `pixels_of(k)` describe channel k.
template <class SlotOf, class PixelsOf>
[[nodiscard]] std::size_t reference_channel(std::size_t count, SlotOf slot_of, PixelsOf pixels_of) {
  for (std::size_t k = 0; k < count; ++k) {
    if (slot_of(k) == ChannelSlot::luminance) return k;
  }
  std::size_t ref = 0;
  for (std::size_t k = 1; k < count; ++k) {
    if (pixels_of(k) > pixels_of(ref)) ref = k;
  }
  return ref;
}

/// Slot labels of the engine's sentences: "Red", "Green", "Blue",
/// "Luminance", "Not used".
[[nodiscard]] std::string_view slot_label(ChannelSlot slot) noexcept;

/// The engine. `align_none` keeps channels of the reference's size as they
/// are and detects no stars. `env` is asked for NIGHTLOOM_COMPOSE_CLIP_TOP.
[[nodiscard]] std::expected<Composition, std::string> compose(const std::vector<ChannelInput>& inputs, bool align_none,
                                                              const EnvLookup& env = process_environment());

/// Stars for registration: the plane stretched as sqrt of its finite range,
/// then the compact-star detection keeping the 900 brightest.
[[nodiscard]] std::vector<stars::StarRecord> detect_channel_stars(std::span<const float> plane, std::size_t width,
                                                                  std::size_t height);

struct ChannelLevels {
  float black = 0.0f;
  float span = 1.0f;
};

/// Black level and span from every 9th finite sample: median less twice
/// the noise, and up to the 99.9th percentile (at least 20 noise units).
[[nodiscard]] ChannelLevels channel_levels(std::span<const float> plane);

/// v <- max((v - black) / span, 0), not-finite to 0, clipped at 1 unless
/// `keep_headroom`.
void normalise_channel(std::span<float> plane, float black, float span, bool keep_headroom);

/// Weight clamped to 0..4 (not-finite counts as 1); applied as max(w v, 0)
/// unless it is within 1e-4 of 1.
void weight_channel(std::span<float> plane, float weight);

/// The colour planes of a composition as they are filled.
struct ColourPlanes {
  std::array<std::optional<Plane>, 3> rgb;
  std::array<std::uint32_t, 3> count{0, 0, 0};
  std::size_t width = 0;
  std::size_t height = 0;
};

/// Works an H-alpha layer into red: it becomes red when red is empty; the
/// per-pixel maximum when green or blue is empty; otherwise the colour is
/// balanced on its stars and red is lifted where the rescaled H-alpha is
/// brighter than red by more than its spread. Appends the log lines.
void blend_h_alpha(ColourPlanes& planes, Plane h_alpha, std::vector<std::string>& log);

/// Fills every empty colour plane (green between red and blue when both are
/// measured, else a copy of the nearest measured plane). Needs at least one
/// measured plane.
void fill_missing_bands(ColourPlanes& planes);

/// Each of R, G, B becomes clamp(Y + (c - Y) * factor, 0, 1).
void reduce_saturation(ImageBuf& picture, float factor);

struct AreaRect {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
  friend bool operator==(const AreaRect&, const AreaRect&) = default;
};

/// The greedy trim of the worst edge until no edge is more than 2%
/// uncovered (mask byte 0); the whole frame when the trim would keep less
/// than a fifth of the width or height.
[[nodiscard]] AreaRect common_area(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height);

/// The colour keeps its hue and takes its brightness from `luminance`:
/// c <- max(c * clamp(L / Y, 0, 40), 0), grey L where Y <= 1e-6. Does
/// nothing unless the picture has three planes of the luminance's length.
/// Answers whether it was applied.
bool apply_luminance_layer(ImageBuf& picture, std::span<const float> luminance);

}  // namespace nightloom::compose
