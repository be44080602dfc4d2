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
// Concurrency:  the tiles are evaluated in blocks of 2 x 2 (below) by a few
//               slots, pool tasks that each take the next block until none
//               is left (the layers inside run nested on the same pool, so
//               one block keeps every thread busy); the result does not
//               depend on the thread count, the batch size or the slot count.
// Memory:       at most `evaluation_slots` blocks with all their layer planes
//               alive (each slot keeps its layer buffers from one block to
//               the next, about 220 MB for a 576 x 576 block of the packed
//               U-Net), never more than `batch_size`.
// Progress:     an optional hook hears the fraction of blocks written back,
//               one call at a time, on the pool thread that finished the block.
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

// How the tiles are evaluated. The result is the one the tiles above give,
// bit for bit, computed with less overlap: blocks of 2 x 2 tiles are each
// one network plane with a margin of 32 pixels (extended, clipped, rounded
// up to a multiple of 4 and padded by repeating the last column and row by
// the same rules as a tile), and write back the inner regions of their four
// tiles. Why the bits are the same:
//   - a U-Net output sample depends on input samples at most 24 pixels
//     away, and on intermediate samples only within that reach (following
//     the layers back: three 3x3 layers at full size, two at half size, two
//     at quarter size, two at half and two at full size, with the rounding
//     of the pooling pairs), so neither a tile's 48-pixel margin nor a
//     block's 32-pixel one lets the zero padding at a network plane's inner
//     edges reach a written sample;
//   - tiles and blocks start at multiples of 4 (0, or a multiple of 256
//     less 48 or 32), so their poolings pair the same pixels;
//   - at the picture's edges both end at the same padded edge (the picture's
//     last column and row repeated up to a multiple of 4, zeros beyond);
//   - each output sample is computed by the same arithmetic in the same
//     order whatever the plane around it.
// A 3000 x 2000 plane thus feeds 7.3 million network pixels instead of
// 10.8 million.
inline constexpr std::size_t block_tiles = 2;
inline constexpr std::size_t evaluation_margin_px = 32;

/// The blocks' inner regions: 512-pixel squares, row by row, clipped.
[[nodiscard]] std::vector<Tile> plan_blocks(std::size_t width, std::size_t height);

/// Pool threads that share one block's layers: a block's rows give this many
/// threads work in every layer, and each slot fewer saves its buffers.
inline constexpr std::size_t threads_per_slot = 8;

/// Blocks evaluated at once for a pool of `threads`: threads / 8, at least 1.
[[nodiscard]] std::size_t evaluation_slots(std::size_t threads);

/// Hears the fraction (0..1) of the blocks done; never two calls at once.
using TileProgress = std::function<void(float)>;

[[nodiscard]] std::expected<std::vector<float>, std::string> restore_tiled(
    const Model& model, std::span<const float> plane, std::size_t width, std::size_t height,
    const TileProgress& progress = {});

[[nodiscard]] std::expected<std::vector<float>, std::string> restore_tiled_asinh(
    const Model& model, std::span<const float> plane, std::size_t width, std::size_t height,
    const TileProgress& progress = {});

}  // namespace nightloom::learned
