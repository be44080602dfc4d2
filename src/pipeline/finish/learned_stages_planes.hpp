// Working planes of the restoration stages: caller-owned planes that are
// written before they are read (no zero-fill, and freed large blocks are
// handed out again), and a Gaussian blur that writes into such a plane.
//
// The blur is planetary::gaussian_blur_into: the same bits as
// planetary::gaussian_blur, written into a plane the caller keeps instead of
// a fresh zero-filled one, which on a 24 MP picture costs more than the
// filtering.
#pragma once

#include <cstddef>
#include <span>

#include "util/overwrite_buffer.hpp"

namespace nightloom::pipeline {

/// A full-size working plane; resize() leaves new samples unset.
using WorkPlane = util::OverwriteVector<float>;

class PlaneBlur {
 public:
  /// Writes the blur of `in` (width x height samples) into `out`, resized to
  /// width * height; `out` may be `in` itself. What planetary::gaussian_blur
  /// returns for the same arguments, also when it returns an empty plane (a
  /// length that is not width * height, or no samples) or a copy (a sigma
  /// that is not above 0 or too small to form a kernel).
  void operator()(std::span<const float> in, std::size_t width, std::size_t height, float sigma, WorkPlane& out);
};

}  // namespace nightloom::pipeline
