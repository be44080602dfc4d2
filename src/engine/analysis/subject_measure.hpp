// The bright subject of a picture: where it is, how large, and whether it
// fills the frame (the Moon, the Sun or a large planet close up).
//
// Failures: none; an empty picture gives all zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "imagebuf/imagebuf.hpp"

namespace nightloom {

namespace target {

/// Where the bright subject of a picture is and how large it is.
struct SubjectMeasure {
  std::uint64_t edges_touched = 0;  ///< 0..4 border lines the subject reaches along
  float extent_px = 0.0f;           ///< larger side of the disc box
  float bright_fraction = 0.0f;     ///< share of pixels above the subject threshold
};

/// The disc box of the luminance, a threshold a quarter of the way from the
/// sky (5th percentile of every fifth pixel) to the box's 98th percentile,
/// the share of pixels above it and the border lines (one pixel in) with at
/// least a fifth of their pixels above it.
[[nodiscard]] SubjectMeasure measure_subject(const ImageBuf& image);

/// The same on the picture's luminance plane (width x height samples); an
/// empty or short plane gives all zero.
[[nodiscard]] SubjectMeasure measure_subject_of(std::span<const float> luminance, std::size_t width,
                                                std::size_t height);

/// extent >= 1000, or the longer side >= 1000 with a bright fraction of at
/// least 0.3 reaching along at least two edges.
[[nodiscard]] bool is_large_subject(const SubjectMeasure& m, std::size_t width, std::size_t height);

}  // namespace target

}  // namespace nightloom
