// The options record of a planetary stack and the facts a stacking run
// reports. Declaration order is the order the command layer reads an array
// form in and writes the answer in; the JSON forms live with the commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/planetary_records.hpp"
#include "engine/solar/solar_palette.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom {


/// The general wavelet preset, also the options' default.
[[nodiscard]] constexpr WaveletParams general_wavelets() noexcept {
  return {{13.0f, 6.75f, 2.95f, 1.575f, 1.1f, 1.0f}, {0.95f, 0.475f, 0.225f, 0.065f, 0.015f, 0.0f}};
}

/// What a planetary stack is asked to do; the defaults are those of a
/// record read from an empty object.
struct PlanetaryOptions {
  float keep_fraction = 1.0f;
  std::int32_t search_radius = 12;  ///< pixels; a negative radius acts as 0
  WaveletParams wavelets = general_wavelets();
  bool align_rgb = true;
  bool auto_crop = false;
  std::uint64_t max_frames = 50000;
  bool multipoint = true;
  std::uint64_t point_spacing = 0;  ///< pixels; 0 = automatic
  float upscale = 0.0f;             ///< 0 = chosen by the alignment planning
  bool per_point_quality = true;
  float point_keep_fraction = 0.25f;
  float drizzle_pixfrac = 0.0f;
  std::optional<float> restoration;
  bool lossy_source = false;
  bool align_on_limb = false;
  bool lossy_large_disc = false;
  bool lunar = false;
  bool gas_giant = false;
  bool lunar_surface = false;
  std::optional<SolarPalette> solar_palette;
};

/// The facts of one stacking run.
struct PlanetaryResult {
  std::uint64_t frames_total = 0;
  std::uint64_t frames_graded = 0;
  std::uint64_t frames_stacked = 0;
  std::uint64_t width = 0;   ///< of the stacked picture after the job's crops
  std::uint64_t height = 0;
  std::uint64_t reference_frame = 0;
  float best_score = 0.0f;
  float worst_kept_score = 0.0f;
  /// Red, green and blue (x, y) offsets in pixels.
  std::array<std::array<float, 2>, 3> rgb_offsets{};
  std::uint64_t align_points = 0;
  float upscale = 1.0f;
  std::vector<std::string> log;
  std::vector<std::string> warnings;
  float clipped_share = 0.0f;
  std::optional<std::string> phone_model_refused;
  std::optional<std::int64_t> capture_mid_utc_ms;
  std::optional<planetary::CropRect> coverage_crop;  ///< pixels of the stack, ends exclusive
  /// A second picture the stacking may hand to the finishing; never sent to the page.
  std::optional<ImageBuf> companion;
};

}  // namespace nightloom
