// Tile background grid of a plane: sky level and noise per tile.
#pragma once

#include <cstdint>
#include <vector>

namespace nightloom::stars {

struct BackgroundGrid {
  std::vector<float> levels;    ///< per tile, row-major nx * ny
  std::vector<float> noises;    ///< per tile
  std::vector<float> coverage;  ///< per tile: share of finite non-zero samples
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  std::uint64_t tile = 0;
};

}  // namespace nightloom::stars
