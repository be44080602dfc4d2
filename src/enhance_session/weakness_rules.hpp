// From a picture's weakness measures to a decision: the weakness rule that
// names why a finished picture is worth sending to the enhancement service
// (`body_metrics`), and the lighter automatic offer with its two thresholds
// that the user may change in the `auto-boost` file of the data folder.
//
// body_metrics:  the first rule that applies wins; an absent or NaN member
//                never triggers a rule. Planet: soft limb, refused model,
//                dim body, fringed edge, burnt body, else (beginner care)
//                "beginner_capture". Deep sky and nightscape: faint, grain,
//                blown, dark, else (beginner care) "beginner_capture".
//                Strict care uses the tighter thresholds.
// auto-boost:    JSON text, either {"on", "blurShareMin", "faintSnrMax"}
//                (any subset, unknown keys ignored) or [on, blurShareMin,
//                faintSnrMax] (trailing elements may be missing). Anything
//                else (wrong types, a repeated key, trailing text, more than
//                three elements, more than 64 KiB, unreadable) counts as no
//                file. Values are then held in their ranges; a non-finite
//                value takes its default.
// Failure:       none; every function here answers a value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "enhance/enhance_records.hpp"

namespace nightloom::enhance {

/// A weakness: its label (sent as "rule") and its sentence (sent as "reason").
struct Weakness {
  std::string label;
  std::string sentence;

  friend bool operator==(const Weakness&, const Weakness&) = default;
};

/// The weakness rule a picture falls under, or none.
[[nodiscard]] std::optional<Weakness> body_metrics(MeasureKind kind, const BodyMetrics& m, bool strict);

/// The thresholds of the automatic offer.
struct AutoBoost {
  bool on = true;
  float blurShareMin = 0.25f;  ///< held in 0.1 .. 1.0
  float faintSnrMax = 5.0f;    ///< held in 0.0 .. 10.0

  friend bool operator==(const AutoBoost&, const AutoBoost&) = default;
};

/// The name of the thresholds file in the application-data folder.
inline constexpr std::string_view kAutoBoostFile = "auto-boost";
/// A file larger than this counts as absent (it is not read).
inline constexpr std::uintmax_t kAutoBoostMaxBytes = 64 * 1024;

/// The thresholds read from the file's text (see above).
[[nodiscard]] AutoBoost parse_auto_boost(std::string_view text);

/// The thresholds of `folder`/auto-boost; the defaults without a folder.
[[nodiscard]] AutoBoost load_auto_boost(const std::optional<std::filesystem::path>& folder);

/// The label (and sentence) the automatic offer gives a picture, or none.
[[nodiscard]] std::optional<Weakness> auto_boost_label(MeasureKind kind, const BodyMetrics& m, const AutoBoost& a);

}  // namespace nightloom::enhance
