// Sky and ground of nightscapes: tells the starry sky from a starless
// landscape by counting stars in 64 x 64 tiles of the luminance, and measures
// a frame so that callers can tell a nightscape, a fisheye or all-sky frame
// and a plain star field apart.
//
// Input:        any ImageBuf, read only; the luminance is the single plane of
//               a one-channel picture, else 0.2126 R + 0.7152 G + 0.0722 B.
// Tiles:        tw = W / 64 across, th = H / 64 down; pixels right of or below
//               the last whole tile belong to no tile. A tile's star count is
//               the number of its inner pixels (not on its outer row or
//               column) strictly above median + 5 max(MAD sigma, 1e-7) and not
//               below any of their four neighbours. With p75 the count at
//               index 3n/4 of the sorted counts, a tile is starry when its
//               count is at least ceil(p75 / 4); p75 = 0 means no usable stars.
// Output:       a SkyWeightMap or a GroundSplit; neither fails, and a frame
//               under 192 px either way, or without stars, gives the
//               "not measured" values listed with each field.
// Determinism:  tile counts run in parallel over tiles, pixel weights and
//               border profiles over rows, each task writing its own results;
//               sums are folded in a fixed order; the global levels and the
//               ground level are exact order statistics (IEEE-754 total
//               order) counted on the pool. Bit-identical for any thread
//               count.
// Memory:       the luminance plane (W*H floats; a grey picture uses its own
//               plane), the weight map, one float per tile and per row, one
//               key per sample of a tile per task; the global statistics read
//               their samples in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::nightscape {

/// Side of a star-count tile, and the smallest side a frame needs to be measured.
inline constexpr std::size_t tile_px = 64;
inline constexpr std::size_t min_side_px = 192;

/// Per-pixel sky weight: 0 on the ground, 1 in the sky.
struct SkyWeightMap {
  std::vector<float> weights;  ///< width x height, row-major
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float mean = 1.0f;  ///< mean of all weights; 1.0 when the map is all ones
};

/// Measurements of sky, ground and dark borders; defaults are the values of
/// a frame that was not measured.
struct GroundSplit {
  std::uint64_t dark_corners = 0;  ///< dark, empty 64 x 64 corner blocks (0..4)
  float sky_fraction = 1.0f;       ///< mean of the sky weight map
  float ground_share = 0.0f;       ///< share of tiles that are ground connected to the edge
  float ground_level = 1.0f;       ///< ground brightness relative to the sky, 0..4
  float corner_intrusion =
      0.0f;  ///< extra reach of a dark border at top and bottom, share of width
  float circle_misfit =
      std::numeric_limits<float>::infinity();  ///< median off-circle distance / radius
  float band_elongation = 0.0f;                ///< length-to-width ratio of the brightest sky tiles
  float band_length = 0.0f;  ///< their extent along the long axis, share of the frame (<= 1)
  float sky_spread = 0.0f;   ///< (p90 - p20) / max(p20, 1e-6) of starry tiles' sky levels
  bool measured = false;     ///< every field was measured
};

/// Star count of every whole tile of a luminance plane, tile order (row by row).
[[nodiscard]] std::vector<std::uint32_t> tile_star_counts(std::span<const float> luminance,
                                                          std::size_t width, std::size_t height);

/// The sky weight of every pixel: per tile the share of sky tiles in its
/// 3 x 3 neighbourhood, blended bilinearly between tile centres. Sky tiles
/// are the starry ones and the chance gaps of a sparse sky: starless tiles
/// at or above the frame's dark threshold (0.3) that belong to no solid
/// block of starless tiles, or that join a dark block from the side of a
/// starry tile. All ones
/// (mean 1.0) for a small frame, no stars, 97 % or more or under 25 % of
/// tiles starry, or non-starry tiles more than twice as many as the empty
/// ones (count at most max(1, ceil(0.02 p75))).
[[nodiscard]] SkyWeightMap sky_weight_map(const ImageBuf& image);

/// Dark corners, the dark border's reach and circle fit, the ground flooded
/// from the edge through non-starry tiles, its level, and the spread and
/// band shape of the starry tiles' sky levels. A flooded ground of which
/// under a third of the tiles have no starry tile in their 3 x 3
/// neighbourhood, and whose level is not below the dark threshold (0.3),
/// is taken for chance gaps between sparse stars: ground share 0, level 1;
/// one that holds the whole bottom row of tiles stays ground (a thin, lit
/// landscape along the frame's foot), in the sky weights too.
[[nodiscard]] GroundSplit find_ground(const ImageBuf& image);

/// The same on a luminance plane the caller already has (width x height
/// samples; a short plane is not measured).
[[nodiscard]] GroundSplit find_ground_of(std::span<const float> luminance, std::size_t width,
                                         std::size_t height);

}  // namespace nightloom::nightscape
