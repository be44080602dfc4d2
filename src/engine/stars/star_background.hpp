// The tile grid of the sky background of one plane: per tile a robust sky
// level, a noise level and the share of usable samples, and bilinear
// sampling of those per-tile values at any point.
//
// Input:        one plane, row-major, any values (non-finite samples ignored).
// Output:       a BackgroundGrid; never fails.
// Determinism:  tiles are independent; bit-identical for any thread count.
// Memory:       one tile's samples per worker at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nightloom::stars {

/// Smallest and largest tile side the grid accepts.
inline constexpr std::size_t min_tile_px = 16;
inline constexpr std::size_t max_tile_px = 512;

struct BackgroundGrid {
  std::vector<float> levels;  ///< sky level per tile, row-major nx x ny
  std::vector<float> noises;  ///< noise level per tile (>= 1e-7 where the tile has finite samples)
  std::vector<float> coverage;  ///< share of the tile's samples that are finite and non-zero
  std::uint64_t width = 0;      ///< plane width in pixels
  std::uint64_t height = 0;     ///< plane height in pixels
  std::uint64_t nx = 0;         ///< tiles across
  std::uint64_t ny = 0;         ///< tiles down
  std::uint64_t tile = 0;       ///< tile side after clamping
};

/// Measures the sky of `plane` (width x height) in tiles of side `tile_px`
/// (clamped to 16..512): level = upper median refined by two 3-sigma clips,
/// noise = max(MAD sigma, 1e-7), coverage = finite non-zero share. When the
/// MAD is 0 because more than half of the kept samples equal the level (a
/// plane clipped at a floor), and at least a quarter differ from it, the MAD
/// sigma is taken over the differing samples' deviations from the level.
[[nodiscard]] BackgroundGrid background_grid(std::span<const float> plane, std::size_t width,
                                             std::size_t height, std::size_t tile_px);

/// Bilinear value of a per-tile sequence of `grid` (its `levels` or `noises`)
/// at (x, y) in pixel units; tile values sit at tile centres and are held flat
/// beyond the outer centres. An empty grid gives 0.
[[nodiscard]] float sample_background(const BackgroundGrid& grid, std::span<const float> values,
                                      float x, float y);

/// `sample_background` at the pixel centres (x + 0.5, y + 0.5) of whole
/// rows, with the same bits; the column weights are worked out once, so a
/// row costs a few operations per pixel. Keeps a reference to the grid.
class BackgroundRowSampler {
 public:
  BackgroundRowSampler(const BackgroundGrid& grid, std::size_t width);
  /// Fills out[x] for x = 0 .. min(out.size(), width) - 1 from one per-tile
  /// sequence of the grid (its `levels` or `noises`); an empty grid gives 0.
  void row(std::span<const float> values, std::size_t y, std::span<float> out) const;

 private:
  struct Column {
    std::size_t i0 = 0;
    std::size_t i1 = 0;
    float fx = 0;
  };
  const BackgroundGrid& grid_;
  std::vector<Column> columns_;
};

}  // namespace nightloom::stars
