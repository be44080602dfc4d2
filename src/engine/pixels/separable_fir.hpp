// Inner loops shared by the separable filters (Gaussian blur, wavelet
// smoothing, resampling): weighted sums of taps laid out so that the loop over
// output samples runs over contiguous memory and vectorises.
//
// Summation order: every output sample starts at 0.0f and adds the product of
// tap 0, then tap 1, ... in order, each product formed separately (the build
// disables fused multiply-add). Vectorising across samples keeps each
// sample's own order, so results are the same bits on every instruction set.
#pragma once

#include <tbb/task_group.h>

#include <cstddef>
#include <vector>

namespace nightloom::fir {

/// Runs `work` while another worker allocates a zeroed plane of n samples,
/// and returns that plane. A fresh plane of a large picture costs a page
/// fault per page on first touch, which std::vector's zeroing does on one
/// thread; overlapping it with a filter pass hides most of that cost. The
/// plane's contents do not depend on the overlap.
template <class Work>
[[nodiscard]] std::vector<float> zeroed_plane_during(std::size_t n, Work&& work) {
  std::vector<float> plane;
  tbb::task_group group;
  group.run([&plane, n] { plane.resize(n); });
  work();
  group.wait();
  return plane;
}

/// out[x] = sum over k of src[x + k*tap_stride] * weights[k], for x in [0, n).
/// `src` must hold n + (taps - 1)*tap_stride samples (a row padded at both ends).
void strided_taps(const float* src, float* out, std::size_t n, const float* weights,
                  std::size_t taps, std::size_t tap_stride);

/// out[x] = sum over k of rows[k][x] * weights[k], for x in [0, n): one output
/// row from whole input rows (the column pass of a separable filter).
void row_taps(const float* const* rows, float* out, std::size_t n, const float* weights,
              std::size_t taps);

}  // namespace nightloom::fir
