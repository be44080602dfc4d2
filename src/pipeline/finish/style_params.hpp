// The nine parameters that steer the finishing chain for one look, and the
// pure function that derives them from the subject kind, the look and the
// user's adjustments.
//
// Input:        a look, a subject kind (unknown when the session has none)
//               and the user's adjustments.
// Output:       StyleParams; never fails. Two constant tables (per kind,
//               per look) give the automatic values; each user value the
//               caller set replaces or scales its parameter after the
//               tables, clamped to the range that parameter accepts.
#pragma once

#include <array>
#include <string>

#include "engine/analysis/target.hpp"
#include "engine/finishing/finishing_records.hpp"
#include "engine/pixels/adjustments.hpp"

namespace nightloom::pipeline {

/// The look parameters, in their declared order.
struct StyleParams {
  float exposure = 0.0f;              ///< relative brightness change of the background target
  float target_background = 0.0f;     ///< sky level the stretch aims at
  float highlight_protection = 0.0f;  ///< strength of the stretch's highlight roll-off
  float saturation = 1.0f;            ///< colour saturation factor, 1 is neutral
  float denoise_scale = 1.0f;         ///< strength factor of the denoise stages
  float star_reduction = 0.0f;        ///< amount of the star-size reduction
  float star_tighten = 0.5f;          ///< amount of the star-core tightening
  float local_contrast = 0.0f;        ///< local-contrast part of the detail stage
  float sharpening = 0.0f;            ///< sharpening part of the detail stage
};

/// "StyleParams { exposure: 0.0, target_background: 0.075, ... }": the nine
/// fields by name in declared order, each as the shortest decimal that reads
/// back exactly (whole numbers keep a trailing ".0").
[[nodiscard]] std::string debug_form(const StyleParams& params);

/// Rows of the per-kind table, in storage order.
enum class KindRow : std::uint8_t {
  sharpening,
  local_contrast,
  star_reduction,
  denoise_scale,
  saturation,
  highlight_protection,
  target_background,
};
/// Rows of the per-look table, in storage order (not the per-kind order).
enum class LookRow : std::uint8_t {
  highlight_protection,
  star_reduction,
  denoise_scale,
  sharpening,
  local_contrast,
  saturation,
  target_background,
};

/// Base values per subject kind: one column per TargetKind value.
inline constexpr std::array<std::array<float, 10>, 7> KIND_BASE = {{
    {0.15f, 0.35f, 0.15f, 0.3f, 0.45f, 0.4f, 0.5f, 0.5f, 0.1f, 0.25f},
    {0.5f, 0.4f, 0.5f, 0.55f, 0.15f, 0.12f, 0.35f, 0.6f, 0.45f, 0.35f},
    {0.35f, 0.15f, 0.35f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.12f, 0.2f},
    {1.0f, 1.0f, 1.0f, 1.1f, 0.8f, 0.9f, 0.7f, 0.5f, 0.85f, 1.0f},
    {1.18f, 1.2f, 1.18f, 1.12f, 1.05f, 1.22f, 1.05f, 1.0f, 1.28f, 1.12f},
    {0.55f, 0.72f, 0.55f, 0.7f, 0.8f, 0.75f, 0.85f, 0.88f, 0.55f, 0.65f},
    {0.075f, 0.065f, 0.075f, 0.068f, 0.06f, 0.055f, 0.06f, 0.02f, 0.06f, 0.068f},
}};

/// Factors per look: one column per Style value.
inline constexpr std::array<std::array<float, 3>, 7> LOOK_FACTOR = {{
    {1.1f, 1.0f, 0.92f},
    {0.5f, 1.0f, 1.4f},
    {0.85f, 1.0f, 1.25f},
    {0.6f, 1.0f, 1.3f},
    {0.35f, 1.0f, 1.55f},
    {0.88f, 1.0f, 1.14f},
    {0.78f, 1.0f, 1.25f},
}};

/// The parameters of `style` for a subject of `kind` under the user's
/// adjustments. Pure. Reads exposure, blackPoint, highlights, saturation,
/// denoise, sharpening, starReduction and backgroundCorrection; the user's
/// background correction is a factor on the table's local contrast.
[[nodiscard]] StyleParams style_params(Style style, TargetKind kind, const Adjustments& adjustments);

}  // namespace nightloom::pipeline
