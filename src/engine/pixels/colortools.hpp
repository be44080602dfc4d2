// The user's colour tools applied to a finished render's 32-bit float planes.
//
// In the order they act: levels (histogram transform), master tone curve and
// per-channel curves (the plane pass, every plane); then green- or
// magenta-cast removal, hue-limited saturation with background protection,
// and a temperature/tint white-balance shift (the colour pass, planes 0..2
// of pictures with three or more channels).
//
// Input:        any ImageBuf; samples are expected in 0..1 but may lie outside.
// Output:       a new ImageBuf of the same size and channel count. Neutral
//               adjustments give an exact copy; otherwise every plane a tool
//               touches is clamped to 0..1. NaN samples stay NaN.
// Determinism:  bit-identical for any thread count (element-wise loops).
// Memory:       the output picture plus up to four 1024-entry tables.
// Failures:     none; out-of-range parameters are clamped.
#pragma once

#include <span>
#include <vector>

#include "engine/pixels/adjustments.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::colortools {

/// Entries of a curve table; entry i stands for the input i/1023.
inline constexpr std::size_t curve_table_size = 1024;

/// True when the adjustments leave every picture unchanged.
[[nodiscard]] bool is_neutral(const ColorAdjustments& adjustments) noexcept;

/// True for a curve that needs no table: no points, or one or two points
/// whose first is at (0, 0) and last at (1, 1) within 1e-6.
[[nodiscard]] bool is_identity_curve(const Curve& curve) noexcept;

/// The curve through `points` as a 1024-entry table: a monotone cubic
/// Hermite spline (Fritsch-Carlson limiter), every entry in 0..1. Non-finite
/// points are dropped, the rest sorted by x; near-duplicate x values (closer
/// than 1e-6) keep the first. Fewer than two points give the identity table.
[[nodiscard]] std::vector<float> curve_lut(std::span<const CurvePoint> points);

/// Linear interpolation in `table` at v clamped to 0..1; NaN stays NaN.
/// Tables of fewer than two entries return v unchanged.
[[nodiscard]] float table_lookup(std::span<const float> table, float v) noexcept;

/// Applies the colour tools to `image`; see the header comment.
[[nodiscard]] ImageBuf apply_adjustments(const ImageBuf& image, const ColorAdjustments& adjustments);

}  // namespace nightloom::colortools
