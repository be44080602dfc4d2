// What captured a session's data and how good the capture is: the record of
// the capture classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom {

/// The capturing device; written as "phone", "kitCamera", "smartTelescope",
/// "astroCamera", any other value as "unknown".
enum class CaptureDevice : std::uint8_t { phone, kitCamera, smartTelescope, astroCamera, unknown };

/// The kind of subject; written as "planet", "deepSky", "nightscape", any
/// other value as "unknown".
enum class CaptureSubject : std::uint8_t { planet, deepSky, nightscape, unknown };

[[nodiscard]] std::string_view capture_device_name(CaptureDevice device) noexcept;
[[nodiscard]] std::string_view capture_subject_name(CaptureSubject subject) noexcept;

struct CaptureQuality {
  CaptureSubject subject = CaptureSubject::unknown;
  std::uint64_t frames = 0;
  std::int32_t bit_depth = 0;
  bool lossy = false;
  std::optional<std::string> codec;
  bool chroma_subsampled = false;
  std::optional<float> disc_px;
  std::optional<float> limb_blur_px;
  std::optional<float> noise_over_sky;
  std::optional<float> stacked_noise_over_sky;
  std::optional<float> star_fwhm_px;
  std::optional<float> gradient;
  std::optional<float> trailing;
  bool lossy_stills = false;
  std::optional<double> lens_mm;
  std::optional<float> lens_circle;
  std::optional<float> ground_share;
};

/// Which learned single-frame restoration applies and why.
struct RestorationNote {
  std::string rule;
  std::string text;
};

struct CaptureClass {
  CaptureDevice device = CaptureDevice::unknown;  ///< written under "class"
  std::string rule;
  std::vector<std::string> evidence;
  CaptureQuality quality;
  std::string summary;
  std::optional<RestorationNote> restoration;
  bool app_sharpened = false;
};

}  // namespace nightloom
