// NeuQuant colour quantisation: a one-dimensional self-organising map of
// 256 colours trained on a sample of the picture's pixels, then a search
// structure sorted by green for the nearest colour (sum of absolute
// differences) of any pixel.
//
// Input:        interleaved 8-bit RGB, at least one pixel.
// Sampling:     about one pixel in `sampling_factor` (1..30) is learnt, visited
//               in steps of a prime that does not divide the pixel count;
//               pictures under 503 pixels learn every pixel.
// Output:       256 colours (entries may repeat) and a nearest-colour lookup.
// Determinism:  learning is sequential integer arithmetic; lookups are pure
//               and may run from many threads at once.
// Memory:       a few kilobytes; nothing per pixel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nightloom::encode {

class NeuQuant {
 public:
  static constexpr int colour_count = 256;

  /// Learns the palette of `rgb` (3 bytes a pixel).
  NeuQuant(std::span<const std::uint8_t> rgb, int sampling_factor);

  /// The learnt colours, entry i as R, G, B.
  [[nodiscard]] const std::array<std::array<std::uint8_t, 3>, colour_count>& palette() const noexcept {
    return palette_;
  }

  /// The palette index nearest to (r, g, b).
  [[nodiscard]] std::uint8_t nearest(int r, int g, int b) const noexcept;

 private:
  std::array<std::array<std::uint8_t, 3>, colour_count> palette_{};
  /// Network sorted by green: B, G, R and the palette index of each entry.
  std::array<std::array<int, 4>, colour_count> sorted_{};
  /// First sorted entry to look at for each green value.
  std::array<int, 256> green_start_{};
};

}  // namespace nightloom::encode
