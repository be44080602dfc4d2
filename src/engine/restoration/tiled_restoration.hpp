// A one-plane U-Net run over a whole plane of any size: the plane is
// normalised by its robust level and noise, cut into 256-pixel tiles that
// the network sees with 48-pixel margins, evaluated in memory-bounded
// parallel batches, and the tiles' inner regions are written back.
//
// Input:        width x height f32 samples, row-major, any values; a loaded
//               U-Net of one plane in and one out (as `parse_unet` accepts
//               it with 1 and 1).
// Output:       a new plane; a non-finite input sample stays as it was, and
//               the network sees the level in its place. Planes smaller than
//               8 on a side, or with fewer than 16 finite samples among every
//               seventh, come back as copies.
// Variants:     `restore_tiled` feeds the normalised values; the asinh
//               variant feeds asinh(v / 3) and expands the result with 3 sinh.
// Seams:        a tile's written region depends only on the input inside its
//               margins; a plane that fits one tile gives exactly what one
//               whole-plane evaluation of the padded plane gives.
// Concurrency:  the tiles of a batch are pool tasks (the layers inside run
//               nested on the same pool); the result does not depend on the
//               thread count or the batch size.
// Memory:       at most `batch_size` tiles with all their layer planes alive.
// Progress:     an optional hook hears the fraction of tiles written back,
//               on the calling thread, after each batch.
// Failures:     a model that does not fit (not what the loaders give) is
//               refused with the evaluation's internal-error sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/restoration/model_files.hpp"

namespace nightloom::learned {

inline constexpr std::size_t tile_side_px = 256;
inline constexpr std::size_t tile_margin_px = 48;
inline constexpr std::size_t tile_memory_bytes = 792985600;
inline constexpr std::size_t max_tiles_in_flight = 8;

/// The half-open rectangle [x0, x1) x [y0, y1) a tile supplies.
struct Tile {
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};

/// Tiles of 256 pixels, row by row; the last of a row or column is narrower.
[[nodiscard]] std::vector<Tile> plan_tiles(std::size_t width, std::size_t height);

/// Tiles in flight: min(max(1, memory / 756.25 MiB), threads capped at 8);
/// without a memory figure (none or 0) the thread cap alone. 0 threads count as 1.
[[nodiscard]] std::size_t batch_size(std::optional<std::uint64_t> memory_bytes, std::size_t threads);

/// Hears the fraction (0..1) of the tiles done.
using TileProgress = std::function<void(float)>;

[[nodiscard]] std::expected<std::vector<float>, std::string> restore_tiled(
    const Model& model, std::span<const float> plane, std::size_t width, std::size_t height,
    const TileProgress& progress = {});

[[nodiscard]] std::expected<std::vector<float>, std::string> restore_tiled_asinh(
    const Model& model, std::span<const float> plane, std::size_t width, std::size_t height,
    const TileProgress& progress = {});

}  // namespace nightloom::learned
