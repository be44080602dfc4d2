// Box blurs into buffers the caller owns: the same numbers as
// starmgmt::box_blur (the running double sums, the clipped windows, NaN for
// every window holding a non-finite sample), without a fresh zero-filled
// plane per pass. The dual-band steps run dozens of blurs on full frames;
// reusing two or three planes keeps them at memory speed.
//
// Sizes:        `in`, `out` and the scratch hold at least W*H samples. `out`
//               may be `in` (the rows pass reads all of `in` before the
//               columns pass writes); the scratch overlaps neither. Too
//               short buffers leave `out` unchanged.
// Determinism:  every output comes from the same additions in the same
//               order on one task: bit-identical for any thread count and
//               equal to box_blur bit for bit.
#pragma once

#include <cstddef>
#include <span>

#include "util/overwrite_buffer.hpp"

namespace nightloom::dualband {

using Plane = util::OverwriteVector<float>;

/// box_blur(in, W, H, r) into `out`; `rows` is scratch.
void box_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                   std::span<float> rows, std::span<float> out);

/// Three box blurs of radius r in a row into `out`, with one scratch plane.
void triple_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                      std::span<float> scratch, std::span<float> out);

}  // namespace nightloom::dualband
