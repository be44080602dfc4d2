// The records of a finished deep-sky session that the session's JSON
// writers print: styles and their previews, the fitted stretch, the
// automatic tuning, the automatic crop and the deconvolution step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom {

/// The look of a finished picture.
enum class Style : std::uint8_t { natural = 0, enhanced = 1, dramatic = 2 };

/// "natural", "enhanced" or "dramatic".
[[nodiscard]] std::string_view style_name(Style style) noexcept;
/// The style a command names: "enhanced", "dramatic", anything else natural
/// (the command table has already refused names outside the three).
[[nodiscard]] Style style_from_name(std::string_view name) noexcept;

/// One rendered style offered to the page.
struct StylePreview {
  Style style = Style::natural;
  std::string label;
  std::string description;
  std::string data_url;
  std::string thumb_data_url;
};

/// The fitted stretch.
struct StretchParams {
  float shadow_clip = 0.0f;
  float arcsinh = 0.0f;
  float midtone = 0.0f;
  float target_background = 0.0f;
  float highlight_protection = 0.0f;
};

/// The scene statistics of a stacked master that the tuning decides on.
struct SceneMeasurement {
  float sky_fraction = 0.0f;
  float object_fraction = 0.0f;
  float object_snr = 0.0f;
  float bright_snr = 0.0f;
  float dynamic_range = 0.0f;
  float relative_noise = 0.0f;
  float star_density = 0.0f;
  float saturated_fraction = 0.0f;
  bool subject_fills_frame = false;
  bool narrowband = false;
  bool small_aperture = false;
  bool deep_stack = false;
  bool single_frame = false;
  bool ha_in_green = false;
  float faint_structure = 0.0f;
  float faint_modulation = 0.0f;
  float fill_gap = 0.0f;
  float fill_hue = 0.0f;
  bool nebula_fills_field = false;
  bool banded_planet = false;
};

/// One automatic parameter change.
struct TuningNote {
  std::string parameter;
  float from = 0.0f;
  float to = 0.0f;
  std::string reason;
};

/// The automatic tuning of the finishing. `effective` is kept sorted by
/// name (a std::map orders by bytes).
struct TuningReport {
  SceneMeasurement measurement;
  std::vector<TuningNote> notes;
  std::map<std::string, float> effective;
};

/// The automatic crop.
struct FramingReport {
  bool applied = false;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float subject_before = 0.0f;
  float subject_after = 0.0f;
  std::string note;
};

/// The point-spread function measured for the deconvolution.
struct PsfReport {
  float fwhm = 0.0f;
  float eccentricity = 0.0f;
  std::uint64_t stars_used = 0;
};

/// The deconvolution step.
struct DeconvolutionReport {
  bool applied = false;
  std::uint64_t iterations = 0;
  std::optional<PsfReport> psf;  ///< none when no PSF was measured
  std::string note;
};

}  // namespace nightloom
