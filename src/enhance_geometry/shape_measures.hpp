// Measures the answer checks rest on: the bright body of a planet, Moon or
// Sun picture and its moments, the comparison of two bodies, the direction
// of a planet's belts, the brightest stars and a star's position near a
// given point, and a robust quantile.
//
// Planes:       width x height f32 samples, row-major, nominally 0..1; x is
//               the column, y the row.
// Masks:        width x height bytes, 0 or 1.
// Determinism:  pure functions, bit-identical for any thread count (blurs
//               write disjoint rows; sums are exact integer sums or serial;
//               quantiles of large planes are exact rank selections from
//               integer histograms on the pool).
// Memory:       one blurred copy, one byte mask and a 32-bit label plane per
//               call; the flood fill keeps an explicit stack.
// Failure:      none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_geometry {

struct MaskMoments {
  std::uint64_t count = 0;
  float centre_x = 0;   ///< mean column (NaN for an empty mask)
  float centre_y = 0;   ///< mean row (NaN for an empty mask)
  float angle_deg = 0;  ///< long axis, (-90, 90], from +x towards growing rows
  float flatness = 1;   ///< short over long axis; 1 for a disc
  float length = 0;     ///< full length of the long axis, pixels
};

struct BodyComparison {
  bool found = false;
  MaskMoments sent;    ///< moments of the sent body at the chosen level
  float level = 0;     ///< 0.5 or 0.25
  float iou = 0;
  float area_change = 0;
  float centre_shift = 0;  ///< pixels
  float shift_x = 0;       ///< answer centre minus sent centre
  float shift_y = 0;
};

struct StarProbe {
  bool found = false;
  float x = 0;
  float y = 0;
  float peak = 0;  ///< brightest box pixel above the box background
};

struct BeltDirection {
  bool found = false;
  float angle_deg = 0;  ///< [0, 180), counter-clockwise on the screen
  float coherence = 0;  ///< 0..1
};

/// The finite sample at position round(q (n - 1)) in ascending order
/// (selection); 0 when none is finite.
[[nodiscard]] float quantile(std::span<const float> samples, float q);

/// enhance::bright_level, the same value; large planes are ranked on the pool.
[[nodiscard]] float plane_bright_level(std::span<const float> samples);

/// The largest 4-connected region brighter than a level `level` of the way
/// from the blurred plane's 0.2 quantile to its bright level (first in
/// row-major order wins ties); all 0 when nothing is bright.
[[nodiscard]] std::vector<std::uint8_t> body_mask(std::span<const float> plane, std::size_t width,
                                                  std::size_t height, float level);

/// Count, centre and second moments of a mask.
[[nodiscard]] MaskMoments mask_moments(std::span<const std::uint8_t> mask, std::size_t width);

/// The bodies of two equally sized grey planes, compared at level 0.5 and,
/// where that matches worse or does not count, at 0.25.
[[nodiscard]] BodyComparison compare_bodies(std::span<const float> sent, std::span<const float> answer,
                                            std::size_t width, std::size_t height);

/// What compare_bodies measures of one plane on its own: the plane blurred
/// with sigma max(longer side / 100, 1), its body masks at levels 0.5 and
/// 0.25 and their moments. A caller comparing one sent plane with several
/// answers measures the sent plane once. Empty (width 0) for an empty or
/// short plane.
struct BodyLevels {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> half;     ///< mask at level 0.5
  std::vector<std::uint8_t> quarter;  ///< mask at level 0.25
  MaskMoments half_moments;
  MaskMoments quarter_moments;
};

[[nodiscard]] BodyLevels body_levels(std::span<const float> plane, std::size_t width, std::size_t height);

/// compare_bodies on planes measured beforehand; not found when either is
/// empty or their sizes differ.
[[nodiscard]] BodyComparison compare_bodies(const BodyLevels& sent, const BodyLevels& answer);

/// The belt direction of a planet picture from the gradients inside its disc.
[[nodiscard]] BeltDirection belt_direction(const ImageBuf& picture);

/// The brightest stars, at most n, brightest first (stable by flux).
[[nodiscard]] std::vector<stars::StarRecord> brightest_stars(std::span<const float> plane, std::size_t width,
                                                             std::size_t height, std::size_t n);

/// The intensity centroid above the box's 0.3 quantile in the (2 half + 1)^2
/// box around (round(x), round(y)); not found when the box leaves the plane
/// or holds nothing above its background.
[[nodiscard]] StarProbe star_at(std::span<const float> plane, std::size_t width, std::size_t height,
                                std::size_t half, float x, float y);

}  // namespace nightloom::enhance_geometry
