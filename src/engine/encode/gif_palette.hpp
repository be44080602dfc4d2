// The colour table and colour indices of one GIF frame.
//
// A frame with at most 256 distinct colours gets exactly those colours, in
// the order they first appear (row by row), and every pixel its own
// colour's index. Any other frame gets the 256 colours NeuQuant learns with
// sampling factor 10, and every pixel the index of its nearest entry.
// The table is padded with black to the next power of two (at least 2), as
// GIF tables must be.
//
// Input:        interleaved 8-bit RGB of width*height pixels.
// Determinism:  the exact count and the learning are sequential; the mapping
//               runs on the shared pool by row bands, so indices do not
//               depend on the thread count.
// Memory:       a fixed hash table and the network; nothing per pixel.
#pragma once

#include <gif_lib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nightloom::encode {

/// NeuQuant's sampling factor for frames of more than 256 colours.
inline constexpr int gif_sampling_factor = 10;

struct GifPalette {
  std::array<GifColorType, 256> colours{};
  int count = 0;       ///< colours in use
  int table_size = 2;  ///< entries written: a power of two, 2..256
  int bits = 1;        ///< log2(table_size)
  bool exact = false;  ///< the frame's own colours (no quantisation)
};

/// Fills `palette` and `indices` (width*height bytes) for the frame `rgb`.
void build_gif_palette(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height,
                       std::span<std::uint8_t> indices, GifPalette& palette);

}  // namespace nightloom::encode
