// The records the enhancement client shares between preparing a picture,
// measuring its weaknesses and vetting an answer: the subject class, the
// canvas frame of the picture sent, the measurement kind with its care level,
// the weakness measurements, and the check and fault records with their JSON
// forms.
//
// JSON:        compact; 32-bit floats in their shortest round-trip form, any
//              non-finite float written as null (also where the field is not
//              optional). Forms built as maps write their keys in ascending
//              byte order.
// Failure:     none; writing these records cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/capture_class.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/json.hpp"

namespace nightloom::enhance {

/// The subject class of a picture, stored as one byte.
enum class SubjectClass : std::uint8_t { planet = 0, moon = 1, sun = 2, deepsky = 3, nightscape = 4 };

/// "planet", "moon", "sun", "deepsky" or "nightscape".
[[nodiscard]] std::string_view subject_class_word(SubjectClass c) noexcept;
/// True for the disc classes (planet, moon, sun).
[[nodiscard]] constexpr bool is_disc_class(SubjectClass c) noexcept {
  return c == SubjectClass::planet || c == SubjectClass::moon || c == SubjectClass::sun;
}

/// The canvas sent to the enhancement service and how it was made from its
/// source. Invariants: canvas is 3:2, 2:3 or 1:1, at most 2048 a side;
/// scaled_* <= canvas_*; pad_* = floor((canvas - scaled) / 2).
struct PictureFrame {
  ImageBuf picture;  ///< exactly 3 planes, canvas_w x canvas_h
  std::uint64_t region_x = 0;
  std::uint64_t region_y = 0;
  std::uint64_t region_w = 0;
  std::uint64_t region_h = 0;
  std::uint64_t scaled_w = 0;  ///< the part of the canvas holding picture content
  std::uint64_t scaled_h = 0;
  std::uint64_t pad_x = 0;  ///< left margin of the content inside the canvas
  std::uint64_t pad_y = 0;  ///< top margin
  std::uint64_t canvas_w = 0;
  std::uint64_t canvas_h = 0;
};

/// Which weakness measures and rules apply to a picture.
enum class MeasureKind : std::uint8_t { planet = 0, deepsky = 1, nightscape = 2 };

/// "planet", "deepsky" or "nightscape".
[[nodiscard]] std::string_view measure_kind_word(MeasureKind k) noexcept;

/// The care level of a capture: smart telescopes and astro cameras are
/// judged strictly; phones, kit cameras and captures of unknown class are
/// beginners (an unnamed camera is one of the beginner cases everywhere).
[[nodiscard]] constexpr bool is_strict_capture(CaptureDevice device) noexcept {
  return device == CaptureDevice::smartTelescope || device == CaptureDevice::astroCamera;
}
/// "strict" or "beginner".
[[nodiscard]] std::string_view care_level_word(bool strict) noexcept;

/// The weakness measurements of one finished picture; absent = not measured.
struct BodyMetrics {
  std::optional<std::string> modelRefused;  ///< the learned planet model's refusal note
  std::optional<float> bodyP99;             ///< brightness of the planet body, 0..1
  std::optional<float> edgeChroma;          ///< colour fringing at the planet's edge
  std::optional<float> burntShare;          ///< share at white, 0..1
  std::optional<float> limbPx;              ///< width of the soft limb, pixels
  std::optional<float> limbShare;           ///< limb width over the disc diameter
  std::optional<float> grain;               ///< grain of the sky background
  std::optional<float> faintSnr;            ///< faint signal in grain levels
  std::optional<float> levelP99;            ///< 99th percentile level, 0..1

  friend bool operator==(const BodyMetrics&, const BodyMetrics&) = default;
};

/// The members present, keys in ascending byte order.
[[nodiscard]] Json body_metrics_json(const BodyMetrics& metrics);

/// The outcome and measurements of vetting one returned picture.
struct EnhanceCheck {
  bool pass = false;
  std::optional<std::string> why;
  std::optional<float> bandTurnDeg;
  float aspectIn = 0;
  float aspectOut = 0;
  std::optional<float> bodyIou;
  std::optional<float> bodyAreaChange;
  std::optional<float> centreShiftPx;
  std::optional<float> bodyLevel;
  std::optional<float> objectIou;
  std::optional<float> angleChangeDeg;
  std::optional<float> lengthChange;
  std::optional<float> flatnessIn;
  std::optional<float> flatnessOut;
  std::optional<std::uint64_t> starsChecked;
  std::optional<float> starsMatchedShare;
  std::optional<float> starMedianShiftPx;
  std::optional<float> starsInventedShare;
  std::optional<float> nebulaIou;
  std::optional<float> correctionScale;
  std::optional<float> correctionTurnDeg;
  std::optional<float> correctionShiftPx;
  std::optional<float> matchedBlurPx;
};

/// One weakness of a picture before it is sent.
struct EnhanceFault {
  std::string name;
  float severity = 0;
  float value = 0;
};

/// The `check` member of a result: fields in declaration order; null when
/// there is no record. bandTurnDeg only when present.
[[nodiscard]] Json check_json(const std::optional<EnhanceCheck>& check);
/// The same record as a map: keys in ascending byte order.
[[nodiscard]] Json check_numbers_json(const EnhanceCheck& check);
/// The `why` of a "fail" verdict: the text, or null.
[[nodiscard]] Json why_json(const std::optional<std::string>& why);
/// The fault list: one {name, severity, value} object per fault, in list order.
[[nodiscard]] Json faults_json(const std::vector<EnhanceFault>& faults);

}  // namespace nightloom::enhance
