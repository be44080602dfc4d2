// Match refinement between two star lists under an approximate transform,
// and matching a frame whose place is roughly known.
//
// `refine_matches` pairs every frame star with its nearest reference star
// under the current transform, refits a similarity with a shrinking pairing
// radius, then tries a general affine transform that it adopts only when it
// is clearly better and nearly a similarity. `match_to_transform` sets the
// pairing radius from the measured star sizes, holds the scale within
// +-0.5 % and refuses results a random star field would give by chance.
//
// Positions are pixel-index units. Single-threaded, no shared state,
// deterministic for equal inputs: callers refine many frames in parallel.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/stars/stars.hpp"

namespace nightloom::reg {

/// A successful star match.
struct StarMatch {
  AffineTransform transform;                           ///< frame -> reference
  std::uint64_t matched = 0;                           ///< star pairs used by the final refinement
  float rms = std::numeric_limits<float>::infinity();  ///< residual, reference pixels
};

/// Reference positions bucketed into square cells, built once per refinement.
/// The entries are sorted by row, column and star index. While the grid has
/// at most a few cells per star, a dense table of cell offsets gives direct
/// access; a far outlier among the positions makes the grid sparse instead
/// (rows searched by bisection), so it never costs memory.
struct ReferenceGrid {
  struct Entry {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::uint32_t index = 0;  ///< position in the reference list
  };
  float cell = 1;  ///< cell side g, pixels
  float min_x = 0;
  float min_y = 0;
  std::size_t columns = 1;
  std::size_t rows = 1;
  std::vector<Entry> entries;
  /// Dense form only: per cell (row-major) its first entry, then the end.
  std::vector<std::uint32_t> cell_start;
};

/// Builds the grid of cell side `cell` over `reference` (NaN coordinates are
/// ignored by the extent).
[[nodiscard]] ReferenceGrid build_reference_grid(std::span<const Point2f> reference, float cell);

/// Matched pairs at equal indices.
struct PointPairs {
  std::vector<Point2f> frame;
  std::vector<Point2f> reference;
};

/// Pairs every frame position, mapped by `transform`, with its nearest
/// reference position within `radius` (the first of equally near ones).
/// Several frame stars may take the same reference star.
[[nodiscard]] PointPairs nearest_pairs(const ReferenceGrid& grid,
                                       std::span<const Point2f> reference,
                                       std::span<const Point2f> frame,
                                       const AffineTransform& transform, float radius);

/// Refines `start` (frame -> reference) with the scale held in [scale_lo,
/// scale_hi] and all pairing radii multiplied by `radius_factor`. Always
/// answers; `matched` is 0 and `rms` +infinity when nothing paired.
[[nodiscard]] StarMatch refine_matches(const AffineTransform& start,
                                       std::span<const Point2f> reference,
                                       std::span<const Point2f> frame, float scale_lo,
                                       float scale_hi, float radius_factor);

/// Refines `start` between two star lists of a frame of frame_width x
/// frame_height. Nothing when either list holds fewer than 6 stars, fewer
/// than 6 pairs are found, the pairs are fewer than four times what chance
/// would give, or the residual is 3 * factor or more.
[[nodiscard]] std::optional<StarMatch> match_to_transform(
    const AffineTransform& start, std::span<const stars::StarRecord> reference,
    std::span<const stars::StarRecord> frame, std::size_t frame_width, std::size_t frame_height);

}  // namespace nightloom::reg
