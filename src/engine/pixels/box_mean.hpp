// The box-mean pass: the one smoothing primitive of the star, nebula and
// dual-band code and of the finishing chain. One pass replaces every line of
// a float plane (every row, or every column) by its running box mean of
// radius r; a box blur is a rows pass followed by a columns pass.
//
// Lines:        the pass sees a plane as m lines of n samples; sample i of
//               line l sits at index l*t + i*s (element stride s, line stride
//               t). Rows: n = W, s = 1, m = H, t = W. Columns: n = H, s = W,
//               m = W, t = 1.
// Window:       output i of a line is the unweighted mean of samples
//               max(0, i - r) .. min(n - 1, i + r): cut short at the ends of
//               the line, never padded, so a constant line stays constant and
//               the ends are not darkened. The running sum is kept in double
//               precision and the quotient is rounded once to float.
// Non-finite:   a NaN or infinite sample makes NaN exactly the outputs whose
//               window holds it. It is kept out of the running sum (counted
//               apart), so it never reaches the outputs after its window has
//               moved past it.
// Output:       a new plane of the input's length; the input is unchanged.
//               Positions no line covers are 0. Lines that would reach past
//               the end of the plane are left out (their positions stay 0).
// Cost:         O(n) per line whatever the radius: each sample is added once
//               and taken out once.
// Determinism:  bit-identical for any thread count: every output comes from
//               the same additions in the same order on one task.
// Memory:       the output plane and, per task, one running sum for each of
//               the lines it runs side by side (8 rows, or 128 columns). Lines that overlap
//               (unusual strides) are computed into their own vectors and written in line order, as
//               the contract above defines the later line to win.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nightloom::starmgmt {

/// The box means of line `l` (samples at l*t + i*s for i < n), radius `radius`.
/// A line reaching past the end of `plane` gives n zeros.
[[nodiscard]] std::vector<float> box_mean_line(std::size_t radius, std::span<const float> plane,
                                               std::size_t n, std::size_t s, std::size_t t,
                                               std::size_t l);

/// One pass over m lines as described above.
[[nodiscard]] std::vector<float> separable_pass(std::size_t radius, std::span<const float> plane,
                                                std::size_t n, std::size_t s, std::size_t m,
                                                std::size_t t);

/// Box blur of a width x height plane: a rows pass, then a columns pass over
/// its result. Output (x, y) is the mean over the rows y - r .. y + r of the
/// row means over columns x - r .. x + r, each axis clipped to the plane and
/// normalised by its own count. A plane shorter than width*height gives an
/// empty plane.
[[nodiscard]] std::vector<float> box_blur(std::span<const float> plane, std::size_t width,
                                          std::size_t height, std::size_t radius);

/// box_blur into buffers the caller owns, for loops that run many blurs on
/// full frames: `rows` is scratch for the rows pass. `out` may be `in` (the
/// rows pass reads all of `in` before the columns pass writes); `rows`
/// overlaps neither. Buffers shorter than width*height leave `out`
/// unchanged. Same bits as box_blur.
void box_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                   std::span<float> rows, std::span<float> out);

/// Three box blurs of radius r in a row into `out`, with one scratch plane.
void triple_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                      std::span<float> scratch, std::span<float> out);

}  // namespace nightloom::starmgmt
