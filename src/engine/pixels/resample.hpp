// Lanczos-3 resampling of one plane to a new size, separable: rows first,
// then columns.
//
// Filter:       along an axis from n source samples to k outputs, ratio = n/k,
//               c = max(ratio, 1), support 3c; output i is centred at
//               ratio*(i + 0.5) - 0.5 and takes the source samples j from
//               max(floor(centre - 3c), 0) to min(ceil(centre + 3c), n - 1),
//               weighted by L((j - centre)/c) with L(z) = 1 for |z| < 1e-6, 0 for
//               |z| >= 3, else 3 sin(pi z) sin(pi z/3) / (pi z)^2. The weights are
//               divided by their sum when its magnitude exceeds 1e-6. Every
//               quantity is a 32-bit float; each output sums its taps from the
//               lowest source index up, starting at 0.0f.
// Input:        w*h samples of one plane, row-major, any values.
// Output:       a new new_w*new_h plane, row-major. A zero target side gives an
//               empty plane; so does a plane whose length is not w*h, or a
//               target whose size does not fit in memory addressing. An empty
//               source with a non-empty target gives zeros (no taps).
// Determinism:  bit-identical for any thread count (no reductions).
// Memory:       the weight tables, one h x new_w intermediate plane and one
//               row-pointer list per band.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nightloom::planetary {

/// Taps of one axis: output i uses source samples first[i] .. first[i] + count[i] - 1
/// with weights[offset[i] ..].
struct ResampleTable {
  std::vector<std::size_t> first;
  std::vector<std::size_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

/// The Lanczos-3 table for one axis from `source` samples to `target` outputs.
[[nodiscard]] ResampleTable lanczos3_table(std::size_t source, std::size_t target);

[[nodiscard]] std::vector<float> resample_separable(std::span<const float> plane, std::size_t width,
                                                    std::size_t height, std::size_t new_width,
                                                    std::size_t new_height);

}  // namespace nightloom::planetary
