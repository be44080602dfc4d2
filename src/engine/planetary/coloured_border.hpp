// A coloured frame drawn round a colour picture by earlier processing: the
// box inside it, found from the colour offsets of the lines nearest each
// edge against the colour of the picture's centre.
//
// Input:        a picture of at least 3 planes (R, G, B), both sides at
//               least 128; anything else answers none.
// Determinism:  sequential; a pure function of the picture.
// Memory:       three offset lists of a quarter of the centre's pixels.
// Failures:     none; a grey picture or one coloured side gives none.
#pragma once

#include <cstddef>
#include <optional>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// A box of a picture: columns x0..x1 - 1, rows y0..y1 - 1.
struct BorderBox {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
  friend bool operator==(const BorderBox&, const BorderBox&) = default;
};

/// Score of a line: the largest of the three differences between the mean
/// colour offset (channel minus the pixel's mean of R, G, B) along the line
/// and the centre's median offset. A side is coloured when its outermost
/// line scores at least 0.2; its depth is the first line k (1..29) from
/// which three lines in a row score below 0.03, else 32. With at least two
/// coloured sides the answer is (left, top, w - right, h - bottom) depths.
[[nodiscard]] std::optional<BorderBox> find_coloured_border(const ImageBuf& image);

}  // namespace nightloom::planetary
