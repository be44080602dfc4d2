// Working planes of the restoration stages: caller-owned planes that are
// written before they are read (no zero-fill, and freed large blocks are
// handed out again), and a Gaussian blur that writes into such a plane.
//
// The blur is planetary::gaussian_blur's own: the same radius, kernel,
// mirrored edges and summation order (fir::strided_taps for the rows, then
// fir::row_taps for the columns), so every output sample has the same bits;
// only the intermediate and output planes are the caller's instead of fresh
// zero-filled ones, which on a 24 MP picture cost more than the filtering.
//
// Threads:      the two passes on the shared pool, one band of rows per task.
// Determinism:  bit-identical for any thread count (no reductions).
// Memory:       one intermediate plane, kept by the blur object for reuse.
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

 private:
  WorkPlane rows_;
};

}  // namespace nightloom::pipeline
