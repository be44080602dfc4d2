// Affine transforms between pixel grids, the least-squares similarity fit to
// matched point pairs, and the bicubic warp of a picture through a transform.
//
// Coordinates are pixel-index units: x the column, y the row, the centre of
// the first pixel at (0, 0). A registration transform maps the frame being
// registered (the source) to the reference (the target). The lack of a
// transform is an empty optional, never a special set of coefficients.
//
// The fit and the transform operations are pure and allocation-free; the
// warp runs on the data-parallel pool and is bit-identical for any thread
// count (every output sample is written by exactly one task).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "imagebuf/imagebuf.hpp"

namespace nightloom {

/// A position in pixel-index units.
struct Point2f {
  float x = 0;
  float y = 0;
};

/// x' = a*x + b*y + tx, y' = c*x + d*y + ty (all f32).
struct AffineTransform {
  float a = 1;
  float b = 0;
  float c = 0;
  float d = 1;
  float tx = 0;
  float ty = 0;

  [[nodiscard]] static constexpr AffineTransform identity() noexcept { return {}; }

  /// The mapped point, each sum formed as (a*x + b*y) + tx.
  [[nodiscard]] Point2f apply(float x, float y) const noexcept {
    return {(a * x + b * y) + tx, (c * x + d * y) + ty};
  }
  [[nodiscard]] Point2f apply(Point2f p) const noexcept { return apply(p.x, p.y); }

  /// sqrt(|a*d - b*c|) in f32: the scale every scale window is tested against.
  [[nodiscard]] float scale() const noexcept;

  /// The transform that applies `second` first and then `first`.
  [[nodiscard]] static AffineTransform compose(const AffineTransform& first,
                                               const AffineTransform& second) noexcept;

  /// The inverse, or nothing when |det| < 1e-12.
  [[nodiscard]] std::optional<AffineTransform> inverse() const noexcept;

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// `register` is a C++ keyword, so the registration routines live in `reg`.
namespace reg {

/// Least-squares similarity (rotation, uniform scale, shift) taking each
/// source point onto the target point of the same index, computed in f64.
/// Nothing for fewer than 2 pairs, sequences of unequal length, coincident
/// source points or a non-finite result. Does not allocate.
[[nodiscard]] std::optional<AffineTransform> fit_affine(std::span<const Point2f> source,
                                                        std::span<const Point2f> target);

/// Resamples `source` through `transform` (source -> output) onto an output
/// grid of out_width x out_height, every plane, Catmull-Rom bicubic.
///
/// Output samples whose source position lies beyond the source's outer
/// pixel edges are NaN (quiet, sign clear); so is every sample whose
/// interpolation neighbourhood holds a missing (NaN) source sample, so
/// blanked areas stay blanked. Other results below 0 become 0.
/// The exact identity at the source size returns a copy; a singular
/// transform (|det| < 1e-12) returns an unchanged copy at the source's own
/// size. An output of zero area gives an empty picture of that size.
[[nodiscard]] ImageBuf warp_affine(const ImageBuf& source, const AffineTransform& transform,
                                   std::size_t out_width, std::size_t out_height);

}  // namespace reg
}  // namespace nightloom
