/*
 * Measures how far a frame has moved against the reference, then resamples it so that the two
 * coincide. Control runs from align_frame through align_frame_into to whole_frame_offset, whose
 * result seeds the searches at the alignment points; reject_outlier_points then decides which
 * local offsets reach the warp. The searches share one score, a mean squared difference summed in
 * four lanes, and its scalar and vector versions must add the same terms in the same order or the
 * results would depend on the path taken. Search rows and points may run in parallel, since each
 * writes only its own slots. Offsets keep one sign throughout: they are added to a reference
 * position to reach the matching frame position.
 */
#include "engine/planetary/frame_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "engine/pixels/blur.hpp"
#include "engine/solar/solar_disc.hpp"
#include "imagebuf/stats.hpp"
#include "util/cpu_clones.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

// Marks a shift that cannot be scored. It compares greater than every finite score, so such a
// shift cannot displace a measured one in the minimum search.
constexpr float inf = std::numeric_limits<float>::infinity();
/// Shifts beyond this many pixels can never overlap a frame; seeds are
/// limited to it so integer arithmetic on them cannot overflow.
constexpr std::int64_t max_shift = std::int64_t{1} << 40;

/// The valid sample positions i = first, first + step, ... < end with
/// 0 <= i + shift <= size - 1, as (first, count).
std::pair<std::int64_t, std::int64_t> valid_run(std::int64_t begin, std::int64_t end,
                                                std::int64_t step, std::int64_t shift,
                                                std::int64_t size) {
  // Worked case: begin 10, end 50, step 4, shift -15, size 100. Position i - 15 must not be
  // negative, so lo is 15 and hi stays 50; k0 is 2, first is 18, and the count is 31 / 4 + 1 = 8,
  // the positions 18, 22 ... 46.
  const std::int64_t lo = std::max(begin, -shift);
  const std::int64_t hi = std::min(end, size - shift);  // exclusive
  if (hi <= lo) return {0, 0};
  // First position of the lattice begin + k*step at or after lo.
  const std::int64_t k0 = (lo - begin + step - 1) / step;
  // Starting from the box's own lattice rather than from lo means that a shift which loses part of
  // the box still compares a subset of the same reference samples as the other shifts.
  const std::int64_t first = begin + k0 * step;
  // Rounding up to the lattice can step over a short remaining range, so a non-empty lo..hi may
  // still hold no sample.
  if (first >= hi) return {0, 0};
  return {first, (hi - 1 - first) / step + 1};
}

// The axes are treated separately: a match at the left border can lose its x refinement and still
// keep the fraction found in y.
std::array<float, 2> finite_or_zero(float fx, float fy, Refine refine) {
  if (refine == Refine::zero_if_undefined) {
    if (!std::isfinite(fx)) fx = 0.0f;
    if (!std::isfinite(fy)) fy = 0.0f;
  }
  return {fx, fy};
}

// Vertex of the parabola through the scores at -1, 0 and +1, as an offset from the middle one.
// With a = 4, best = 1, b = 2 the denominator is 4 and the result 0.25, towards the lower
// neighbour b.
float parabola(float a, float best, float b) {
  const float den = a - 2.0f * best + b;
  // Three nearly equal or collinear scores have no usable vertex, so the integer position stands.
  // An infinite neighbour is not caught here: it makes the quotient NaN, which the clamp passes on
  // for finite_or_zero to settle.
  if (std::fabs(den) < 1e-9f) return 0.0f;
  return num::clamp_keep_nan((a - b) * 0.5f / den, -1.0f, 1.0f);
}

using v8f = float __attribute__((vector_size(32)));
using v4d = double __attribute__((vector_size(32)));

// Σ (r - f)² over `rows` rows `stride` apart of `count` samples `step`
// apart, in four lanes by sample position within the row (lane i mod 4),
// each lane adding in row and column order, joined in lane order: the same
// bits on every machine and in every clone.

/// Every other sample: eight loaded and four used per vector step.
NIGHTLOOM_AVX2_CLONES
double sq_diff_lanes_step2(const float* r, const float* f, std::int64_t stride, std::int64_t count,
                           std::int64_t rows) {
  // Needs count samples two apart in each row, so the last one read lies at 2 * (count - 1). The
  // lanes run on across rows, and each row starts again at lane 0.
  v4d lane = {0.0, 0.0, 0.0, 0.0};
  for (std::int64_t j = 0; j < rows; ++j) {
    const float* rr = r + j * stride;
    const float* ff = f + j * stride;
    std::int64_t i = 0;
    // The vector step stops while a used sample still follows, so its load
    // stays inside the row's run.
    for (; i + 4 < count; i += 4) {
      // Copying through memcpy allows loads from any float address; rows and shifted boxes seldom
      // start on a vector boundary.
      v8f a, b;
      std::memcpy(&a, rr + 2 * i, sizeof a);
      std::memcpy(&b, ff + 2 * i, sizeof b);
      // The subtraction is done in float and only the result is widened, just as in the scalar
      // tail. Widening first would change the rounding and so the bits of the sum.
      const v8f d8 = a - b;
      const v4d d = __builtin_convertvector(__builtin_shufflevector(d8, d8, 0, 2, 4, 6), v4d);
      lane += d * d;
    }
    // Takes the last one to four samples. With count 8 the vector loop runs once and samples 4 to
    // 7 come here, because a second load would reach offset 15 while the last used sample is at
    // 14, possibly the end of the plane.
    for (; i < count; ++i) {
      const float d = rr[2 * i] - ff[2 * i];
      lane[i & 3] += static_cast<double>(d) * static_cast<double>(d);
    }
  }
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// Scalar reference for the lane order: sample i of a row goes to lane i mod 4 whatever the step. A
// change to the order here must be repeated in sq_diff_lanes_step2 and sq_diff_shifts_body.
double sq_diff_lanes(const float* r, const float* f, std::int64_t stride, std::int64_t count,
                     std::int64_t rows, std::int64_t step) {
  if (step == 2) return sq_diff_lanes_step2(r, f, stride, count, rows);
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::int64_t j = 0; j < rows; ++j) {
    const float* rr = r + j * stride;
    const float* ff = f + j * stride;
    std::int64_t i = 0;
    // With adjacent samples a group of four reads nothing beyond its own samples, so the bound may
    // include the final full group. Steps of 3 and more go through the loop below entirely.
    if (step == 1) {
      for (; i + 4 <= count; i += 4) {
        for (int l = 0; l < 4; ++l) {
          const float d = rr[i + l] - ff[i + l];
          lane[l] += static_cast<double>(d) * static_cast<double>(d);
        }
      }
    }
    for (; i < count; ++i) {
      const float d = rr[i * step] - ff[i * step];
      lane[i & 3] += static_cast<double>(d) * static_cast<double>(d);
    }
  }
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

using v4f = float __attribute__((vector_size(16)));
using v8d = double __attribute__((vector_size(64)));
// Pairs the float vector that loads N neighbouring shifts with the double vector of the same
// length that holds their sums. Only 4 and 8 are defined, so another N fails to compile.
template <int N>
struct ShiftLanes;
template <>
struct ShiftLanes<4> {
  using vf = v4f;
  using vd = v4d;
  [[gnu::always_inline]] static vd widen(vf x) { return __builtin_convertvector(x, vd); }
};
template <>
struct ShiftLanes<8> {
  using vf = v8f;
  using vd = v8d;
  [[gnu::always_inline]] static vd widen(vf x) { return __builtin_convertvector(x, vd); }
};

/// The lane sums of N shifts side by side (N = 4 or 8), dx .. dx + N - 1 at
/// one dy, samples `S` apart, every shift with all its samples of the box's
/// rows inside the frame: `f` points at the first shift's sample. Each
/// shift's lanes take its samples in the order sq_diff_lanes takes them; the
/// shifts only share the loads. Eight shifts give twice the independent
/// sums, so the additions overlap rather than wait on one another.
template <std::int64_t S, int N>
[[gnu::always_inline]] inline void sq_diff_shifts_body(const float* r, const float* f, std::int64_t stride,
                                                       std::int64_t count, std::int64_t rows, double out[N]) {
  using vf = typename ShiftLanes<N>::vf;
  using vd = typename ShiftLanes<N>::vd;
  // The two indices are easy to confuse: l0 to l3 are the lanes by sample position, while element
  // k inside each of them belongs to shift dx + k. Shifts therefore never mix.
  vd l0 = {}, l1 = l0, l2 = l0, l3 = l0;
  for (std::int64_t j = 0; j < rows; ++j) {
    const float* rr = r + j * stride;
    const float* ff = f + j * stride;
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
      vf f0, f1, f2, f3;
      // One load of N consecutive frame values gives the partners of a single reference sample
      // under N neighbouring shifts. The furthest read in a row is S * (count - 1) + N - 1, which
      // the caller must have checked against the frame's width.
      std::memcpy(&f0, ff + S * i, sizeof f0);
      std::memcpy(&f1, ff + S * (i + 1), sizeof f1);
      std::memcpy(&f2, ff + S * (i + 2), sizeof f2);
      std::memcpy(&f3, ff + S * (i + 3), sizeof f3);
      const vd d0 = ShiftLanes<N>::widen(rr[S * i] - f0);
      const vd d1 = ShiftLanes<N>::widen(rr[S * (i + 1)] - f1);
      const vd d2 = ShiftLanes<N>::widen(rr[S * (i + 2)] - f2);
      const vd d3 = ShiftLanes<N>::widen(rr[S * (i + 3)] - f3);
      l0 += d0 * d0;
      l1 += d1 * d1;
      l2 += d2 * d2;
      l3 += d3 * d3;
    }
    for (; i < count; ++i) {
      vf fv;
      std::memcpy(&fv, ff + S * i, sizeof fv);
      const vd d = ShiftLanes<N>::widen(rr[S * i] - fv);
      const vd t = d * d;
      // Whole groups of four came before, so i & 3 continues the lane sequence exactly where the
      // scalar code would be.
      switch (i & 3) {
        case 0: l0 += t; break;
        case 1: l1 += t; break;
        case 2: l2 += t; break;
        default: l3 += t; break;
      }
    }
  }
  // Joined in the same grouping as in sq_diff_lanes; floating-point addition is not associative,
  // so another grouping could change the last bits.
  for (int k = 0; k < N; ++k) out[k] = (l0[k] + l1[k]) + (l2[k] + l3[k]);
}

NIGHTLOOM_WIDE_CLONES
void sq_diff_eight_shifts(const float* r, const float* f, std::int64_t stride, std::int64_t count,
                          std::int64_t rows, std::int64_t step, double out[8]) {
  // Turns the run-time step into a template constant. The default case stands for 4, so callers
  // must keep step within 1 to 4, as block_search does by its own limit.
  switch (step) {
    case 1: sq_diff_shifts_body<1, 8>(r, f, stride, count, rows, out); break;
    case 2: sq_diff_shifts_body<2, 8>(r, f, stride, count, rows, out); break;
    case 3: sq_diff_shifts_body<3, 8>(r, f, stride, count, rows, out); break;
    default: sq_diff_shifts_body<4, 8>(r, f, stride, count, rows, out); break;
  }
}

NIGHTLOOM_AVX2_CLONES
void sq_diff_four_shifts(const float* r, const float* f, std::int64_t stride, std::int64_t count,
                         std::int64_t rows, std::int64_t step, double out[4]) {
  switch (step) {
    case 1: sq_diff_shifts_body<1, 4>(r, f, stride, count, rows, out); break;
    case 2: sq_diff_shifts_body<2, 4>(r, f, stride, count, rows, out); break;
    case 3: sq_diff_shifts_body<3, 4>(r, f, stride, count, rows, out); break;
    default: sq_diff_shifts_body<4, 4>(r, f, stride, count, rows, out); break;
  }
}

}  // namespace

float mean_sq_diff(std::span<const float> ref, std::span<const float> frame, std::size_t width,
                   std::size_t height, const CropRect& box, std::int64_t dx, std::int64_t dy,
                   std::size_t step) {
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const auto s = static_cast<std::int64_t>(std::max<std::size_t>(step, 1));
  // A plane shorter than the stated size is treated like a shift without overlap, before any
  // pointer into it is formed.
  if (ref.size() < width * height || frame.size() < width * height) return inf;
  const auto [x_first, x_count] =
      valid_run(static_cast<std::int64_t>(box.x0), std::min(static_cast<std::int64_t>(box.x1), w),
                s, dx, w);
  const auto [y_first, y_count] =
      valid_run(static_cast<std::int64_t>(box.y0), std::min(static_cast<std::int64_t>(box.y1), h),
                s, dy, h);
  if (x_count == 0 || y_count == 0) return inf;
  // The same sample grid is read from both planes, the frame's displaced by dy rows and dx
  // columns. The row distance is w * s because rows are thinned by the step as well.
  const double sum = sq_diff_lanes(ref.data() + y_first * w + x_first,
                                   frame.data() + (y_first + dy) * w + x_first + dx, w * s, x_count,
                                   y_count, s);
  // Dividing by the samples actually compared keeps shifts with a partial overlap comparable with
  // full ones; a plain sum would favour shifts that push the box off the frame.
  const double count = static_cast<double>(x_count) * static_cast<double>(y_count);
  return static_cast<float>(sum / count);
}

// Exhaustive search: every whole-pixel shift within radius of the rounded seed is scored, the
// lowest is taken, and a parabola per axis adds the fraction. An empty box gives back the seed
// itself, unrounded, with confidence 0.
BlockMatch block_search(std::span<const float> ref, std::span<const float> frame,
                        std::size_t width, std::size_t height, const CropRect& box,
                        std::array<float, 2> seed, std::int64_t radius, Refine refine) {
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return {seed[0], seed[1], 0.0f};
  const std::size_t bw = box.x1 - box.x0;
  // Thins the samples so that a wide box costs about as much as a box of 96 to 191 columns: width
  // 95 uses step 1, 200 uses 2, and 500 would give 5 but is held to 4, the largest step the
  // grouped scorers know.
  const std::size_t step = bw < 96 ? 1 : std::min<std::size_t>(bw / 96, 4);
  // A negative radius becomes 0, which still scores the seed's own shift. The upper limit keeps
  // side * side within 64 bits.
  radius = std::clamp<std::int64_t>(radius, 0, 1 << 20);
  const std::int64_t k0 = std::clamp(num::round_sat<std::int64_t>(seed[0]), -max_shift, max_shift);
  const std::int64_t l0 = std::clamp(num::round_sat<std::int64_t>(seed[1]), -max_shift, max_shift);
  const std::int64_t side = 2 * radius + 1;
  std::vector<float> scores(static_cast<std::size_t>(side * side));
  // Shifts whose samples lie wholly inside the frame are scored four at a
  // time, each with the arithmetic of mean_sq_diff.
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const auto s = static_cast<std::int64_t>(step);
  const auto bx0 = static_cast<std::int64_t>(box.x0);
  const std::int64_t bx1 = std::min(static_cast<std::int64_t>(box.x1), w);
  // Grouped scoring forms pointers directly, so it needs both planes complete and at least one box
  // column inside the frame. Otherwise each shift goes through mean_sq_diff, which makes these
  // checks itself.
  const bool grouped = bx1 > bx0 && ref.size() >= width * height && frame.size() >= width * height;
  // The samples of a row: bx0, bx0 + s, ... up to the last before bx1.
  const std::int64_t x_count = grouped ? (bx1 - 1 - bx0) / s + 1 : 0;
  const std::int64_t x_last = bx0 + s * (x_count - 1);
  // Fills one row of the score table, all shifts with the same dy. It writes to that row alone, so
  // rows can be computed in any order or at once.
  auto score_row = [&](std::size_t j) {
    const std::int64_t dy = l0 - radius + static_cast<std::int64_t>(j);
    std::int64_t i = 0;
    if (grouped) {
      const auto [y_first, y_count] = valid_run(static_cast<std::int64_t>(box.y0),
                                                std::min(static_cast<std::int64_t>(box.y1), h), s, dy, h);
      // Only the row count depends on dy. The grouped paths accept only shifts that keep all
      // sampled columns inside the frame, so x_count holds for each of them.
      const double count = static_cast<double>(x_count) * static_cast<double>(y_count);
      for (; y_count > 0 && i + 8 <= side; i += 8) {
        const std::int64_t dx = k0 - radius + i;
        // Tests the first shift of the group at the left edge and the last, dx + 7, at the right.
        // Breaking leaves i unchanged, so no shift is skipped.
        if (bx0 + dx < 0 || x_last + dx + 7 > w - 1) break;  // the groups of four take it from here
        double sums[8];
        sq_diff_eight_shifts(ref.data() + y_first * w + bx0, frame.data() + (y_first + dy) * w + bx0 + dx,
                             w * s, x_count, y_count, s, sums);
        for (std::int64_t k = 0; k < 8; ++k) {
          scores[j * static_cast<std::size_t>(side) + static_cast<std::size_t>(i + k)] =
              static_cast<float>(sums[k] / count);
        }
      }
      for (; y_count > 0 && i + 4 <= side; i += 4) {
        const std::int64_t dx = k0 - radius + i;
        // With w = 640 and x_last = 630, dx = 6 passes because its last shift reads column 639,
        // while dx = 7 would reach 640. Such a group is scored singly, with the columns trimmed to
        // the overlap.
        if (bx0 + dx < 0 || x_last + dx + 3 > w - 1) {
          for (std::int64_t k = 0; k < 4; ++k) {
            scores[j * static_cast<std::size_t>(side) + static_cast<std::size_t>(i + k)] =
                mean_sq_diff(ref, frame, width, height, box, dx + k, dy, step);
          }
          continue;
        }
        double sums[4];
        sq_diff_four_shifts(ref.data() + y_first * w + bx0, frame.data() + (y_first + dy) * w + bx0 + dx,
                            w * s, x_count, y_count, s, sums);
        for (std::int64_t k = 0; k < 4; ++k) {
          scores[j * static_cast<std::size_t>(side) + static_cast<std::size_t>(i + k)] =
              static_cast<float>(sums[k] / count);
        }
      }
    }
    // The side is odd, so at least one shift is left over: radius 6 gives 13 shifts, scored as 8 +
    // 4 + 1. Without any overlapping rows all shifts arrive here and score infinity.
    for (; i < side; ++i) {
      scores[j * static_cast<std::size_t>(side) + static_cast<std::size_t>(i)] =
          mean_sq_diff(ref, frame, width, height, box, k0 - radius + i, dy, step);
    }
  };
  // Estimated sample comparisons, used only to choose between parallel and serial. A 32 by 32 box
  // at radius 6 gives 32 * 33 * 169 = 178464, below 262144, and stays on the calling thread. The
  // scores are the same either way.
  const std::size_t work = (bw / step) * ((box.y1 - box.y0) / step + 1) * scores.size();
  if (work >= (std::size_t{1} << 18)) {
    par::for_each_index(static_cast<std::size_t>(side), score_row);
  } else {
    for (std::size_t j = 0; j < static_cast<std::size_t>(side); ++j) score_row(j);
  }
  // The refinement needs the neighbours of the best shift, and a best shift on the window's border
  // has one outside the table; that one is scored on demand.
  auto at = [&](std::int64_t dx, std::int64_t dy) {
    const std::int64_t i = dx - (k0 - radius), j = dy - (l0 - radius);
    if (i >= 0 && i < side && j >= 0 && j < side) {
      return scores[static_cast<std::size_t>(j * side + i)];
    }
    return mean_sq_diff(ref, frame, width, height, box, dx, dy, step);
  };
  std::int64_t bk = k0, bl = l0;
  // Starting from the seed's shift and replacing it only on a strictly lower score makes ties stay
  // at the seed, so a featureless box does not drift to a corner of the window.
  float best = at(k0, l0);
  double sum = 0.0;
  std::size_t finite = 0;
  for (std::int64_t j = 0; j < side; ++j) {
    for (std::int64_t i = 0; i < side; ++i) {
      const float v = scores[static_cast<std::size_t>(j * side + i)];
      if (v < best) {
        best = v;
        bk = k0 - radius + i;
        bl = l0 - radius + j;
      }
      // Shifts without overlap are left out of the mean; a single infinity would make it useless
      // for the confidence below.
      if (std::isfinite(v)) {
        sum += v;
        ++finite;
      }
    }
  }
  const float fx = parabola(at(bk - 1, bl), best, at(bk + 1, bl));
  const float fy = parabola(at(bk, bl - 1), best, at(bk, bl + 1));
  const auto [rx, ry] = finite_or_zero(fx, fy, refine);
  BlockMatch m{static_cast<float>(bk) + rx, static_cast<float>(bl) + ry, 0.0f};
  if (finite > 0) {
    // Confidence is how far the best score lies below the average: mean 0.04 and best 0.01 give
    // 0.75, and a flat score table gives 0. A mean near zero leaves it at 0 rather than dividing
    // by it.
    const auto mean = static_cast<float>(sum / static_cast<double>(finite));
    if (mean > 1e-9f) m.confidence = num::clamp((mean - best) / mean, 0.0f, 1.0f);
  }
  return m;
}

namespace {

/// Plane binned by c (block means, trailing pixels dropped), minus its mean.
std::vector<float> bin_and_centre(std::span<const float> plane, std::size_t width, std::size_t c,
                                  std::size_t bw, std::size_t bh) {
  std::vector<float> out(bw * bh);
  const double inv = 1.0 / static_cast<double>(c * c);
  par::for_rows(bh, bw * c * c, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t by = y0; by < y1; ++by) {
      for (std::size_t bx = 0; bx < bw; ++bx) {
        double s = 0.0;
        for (std::size_t y = by * c; y < by * c + c; ++y) {
          for (std::size_t x = bx * c; x < bx * c + c; ++x) s += plane[y * width + x];
        }
        out[by * bw + bx] = static_cast<float>(s * inv);
      }
    }
  });
  // Summed serially after the parallel binning, so the mean does not depend on how the rows were
  // divided among threads.
  double total = 0.0;
  for (const float v : out) total += v;
  const auto mean = static_cast<float>(total / static_cast<double>(out.size()));
  for (float& v : out) v -= mean;
  return out;
}

}  // namespace

std::array<float, 2> global_offset(std::span<const float> ref, std::span<const float> frame,
                                   std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || ref.size() < width * height || frame.size() < width * height) {
    return {0.0f, 0.0f};
  }
  // For 1920 by 1080, c is 8 and the binned planes are 240 by 135. The margin m is min((135 - 24)
  // / 2, 512 / 8) = 55, so shifts up to 440 pixels are tried and a window at least 24 binned
  // pixels high remains.
  const std::size_t c = std::max<std::size_t>(std::min(width, height) / 128, 1);
  const std::size_t bw = width / c, bh = height / c;
  const std::size_t m =
      std::min((std::min(bw, bh) > 24 ? std::min(bw, bh) - 24 : 0) / 2, std::size_t{512} / c);
  if (m < 2) return {0.0f, 0.0f};
  const std::vector<float> r = bin_and_centre(ref, width, c, bw, bh);
  const std::vector<float> f = bin_and_centre(frame, width, c, bw, bh);
  // The reference window is inset by m on all sides, so every shift up to m stays inside the
  // frame's plane. That is why the loops below need no bounds test and why d serves all shifts.
  const double d = static_cast<double>(bw - 2 * m) * static_cast<double>(bh - 2 * m);
  double sr = 0.0, srr = 0.0;
  for (std::size_t y = m; y < bh - m; ++y) {
    for (std::size_t x = m; x < bw - m; ++x) {
      const double v = r[y * bw + x];
      sr += v;
      srr += v * v;
    }
  }
  const double mean_r = sr / d;
  // The floor keeps the division below defined when a window is perfectly flat or rounding makes
  // the variance slightly negative.
  const double var_r = std::max(srr / d - mean_r * mean_r, 1e-12);
  const std::size_t side = 2 * m + 1;
  std::vector<float> scores(side * side);
  const auto sm = static_cast<std::int64_t>(m);
  par::for_each_index(side, [&](std::size_t j) {
    const std::int64_t dy = static_cast<std::int64_t>(j) - sm;
    for (std::size_t i = 0; i < side; ++i) {
      const std::int64_t dx = static_cast<std::int64_t>(i) - sm;
      double srf = 0.0, sf = 0.0, sff = 0.0;
      for (std::size_t y = m; y < bh - m; ++y) {
        const float* rr = r.data() + y * bw;
        const float* ff =
            f.data() + (static_cast<std::int64_t>(y) + dy) * static_cast<std::int64_t>(bw) + dx;
        for (std::size_t x = m; x < bw - m; ++x) {
          const double a = rr[x], b = ff[x];
          srf += a * b;
          sf += b;
          sff += b * b;
        }
      }
      const double mean_f = sf / d;
      const double var_f = std::max(sff / d - mean_f * mean_f, 1e-12);
      // Covariance over the product of the deviations: a frame that is uniformly brighter or has
      // more contrast than the reference scores the same, unlike with a squared difference.
      scores[j * side + i] =
          static_cast<float>((srf / d - mean_f * mean_r) / std::sqrt(var_r * var_f));
    }
  });
  std::array<float, 2> best_shift{0.0f, 0.0f};
  float best = -inf;
  bool found = false;
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) {
      const float v = scores[j * side + i];
      // A NaN score fails both comparisons and is passed over; if no score qualifies, the shift
      // stays (0, 0).
      if (v > best || (!found && v == best)) {
        best = v;
        found = true;
        // Table indices become full-resolution pixels: with m = 55 and c = 8, column 58 means 3 *
        // 8 = 24 pixels. The result is a multiple of c, hence only a seed for the finer search.
        best_shift = {static_cast<float>((static_cast<std::int64_t>(i) - sm) *
                                         static_cast<std::int64_t>(c)),
                      static_cast<float>((static_cast<std::int64_t>(j) - sm) *
                                         static_cast<std::int64_t>(c))};
      }
    }
  }
  return best_shift;
}

std::optional<std::array<float, 2>> disc_centre_offset(const AlignmentPlan& plan,
                                                       const ImageBuf& frame) {
  if (!plan.limb_centre) return std::nullopt;
  const std::vector<float> lum = imagebuf::luminance(frame);
  const auto disc = solar::fit_disc(lum, frame.width, frame.height);
  if (!disc) return std::nullopt;
  // Follows the shared sign: a disc found at (110, 98) against a limb centre of (100, 100) gives
  // (10, -2).
  return std::array<float, 2>{disc->cx - (*plan.limb_centre)[0], disc->cy - (*plan.limb_centre)[1]};
}

std::vector<PointOffset> point_search(std::span<const float> ref, std::span<const float> frame,
                                      std::size_t width, std::size_t height,
                                      std::span<const AlignPoint> points,
                                      std::array<float, 2> seed, std::int64_t radius) {
  // Sized up front so that each task writes its own slot and the output keeps the order of the
  // points. Each point starts from the same seed, independent of its neighbours' results.
  std::vector<PointOffset> out(points.size());
  par::for_each_index(points.size(), [&](std::size_t k) {
    const AlignPoint& p = points[k];
    const std::size_t cx = num::sat_cast<std::size_t>(p.x), cy = num::sat_cast<std::size_t>(p.y);
    // The box is half-open, two half-widths across, and clipped where the point lies near a
    // border. A point whose box is empty after clipping reports the seed as its offset.
    const CropRect box{num::sat_sub(cx, p.half), num::sat_sub(cy, p.half),
                       std::min(num::sat_add(cx, p.half), width),
                       std::min(num::sat_add(cy, p.half), height)};
    const BlockMatch m = block_search(ref, frame, width, height, box, seed, radius, Refine::keep_nan);
    out[k] = {p.x, p.y, m.dx, m.dy};
  });
  return out;
}

PointFit reject_outlier_points(std::span<const PointOffset> points) {
  PointFit fit;
  if (points.empty()) return fit;
  std::vector<float> dxs(points.size()), dys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    dxs[i] = points[i].dx;
    dys[i] = points[i].dy;
  }
  const float mdx = stats::upper_median(dxs);
  const float mdy = stats::upper_median(dys);
  // When most points agree exactly the spread is 0 and any small deviation would count as an
  // outlier. The floor of 0.5 keeps the tolerance at 2 pixels or more: with a median of 1.0,
  // offsets from -1.0 to 3.0 are kept.
  const float sx = num::fmax_nan(stats::mad_sigma(dxs, mdx), 0.5f);
  const float sy = num::fmax_nan(stats::mad_sigma(dys, mdy), 0.5f);
  fit.median = {mdx, mdy};
  for (const PointOffset& p : points) {
    if (!std::isfinite(p.dx) || !std::isfinite(p.dy)) continue;
    // A point must agree on both axes. If a median is NaN the comparison fails for all points,
    // nothing is kept, and the caller falls back to a single shift.
    if (std::fabs(p.dx - mdx) <= 4.0f * sx && std::fabs(p.dy - mdy) <= 4.0f * sy) {
      fit.kept.push_back(p);
    }
  }
  return fit;
}
std::array<float, 2> whole_frame_offset(const AlignmentPlan& plan, const ImageBuf& frame,
                                        const PlanetaryFrameGrade& grade, std::span<const float> lum,
                                        const char* debug_label) {
  const std::size_t w = plan.width, h = plan.height;
  const std::array<float, 2> centroid_seed{grade.center[0] - plan.disc_centre[0],
                                           grade.center[1] - plan.disc_centre[1]};
  // The correlation compares whole planes and does not use the frame's centroid, which is why it
  // replaces the centroid's shift when the plan is marked clipped.
  const std::array<float, 2> seed =
      plan.clipped ? global_offset(plan.measure, lum, w, h) : centroid_seed;
  if (debug_label != nullptr) {
    std::fputs(fmt::format("{} {:>4}  centroid-seed ({:>7.1f},{:>7.1f})  used-seed ({:>7.1f},{:>7.1f})\n",
                           debug_label, grade.index, centroid_seed[0], centroid_seed[1], seed[0], seed[1])
                   .c_str(),
               stderr);
  }
  // A frame on which no disc can be fitted is not dropped; it continues with the block search. The
  // limb result needs no seed and skips that search altogether.
  if (const auto limb = disc_centre_offset(plan, frame)) return *limb;
  // At least 1, so that the seed can be corrected even under a zero setting, and at most 64, which
  // already means 129 * 129 shifts.
  const std::int64_t radius = std::clamp<std::int64_t>(plan.search_radius, 1, 64);
  const BlockMatch m = block_search(plan.measure, lum, w, h, plan.roi, seed, radius, Refine::zero_if_undefined);
  return {m.dx, m.dy};
}


const ImageBuf* align_frame_into(const AlignmentPlan& plan, const FrameSource& frames,
                                 const PlanetaryFrameGrade& grade, AlignScratch& scratch,
                                 bool align_debug) {
  auto read = frames.read(grade.index);
  if (!read) return nullptr;
  const ImageBuf frame = std::move(*read);
  // The later steps index the data by the plan's size, so the buffer length is checked as well as
  // the stated dimensions. A rejected frame returns before its offset is recorded.
  if (frame.width != plan.width || frame.height != plan.height ||
      frame.channels != plan.channels || frame.data.size() != plan.width * plan.height * plan.channels) {
    return nullptr;
  }
  const std::size_t w = plan.width, h = plan.height;
  // A grey frame is measured in place; colour frames (and frames whose
  // pattern is smoothed away) get their own plane.
  std::vector<float> grey;
  std::span<const float> lum;
  // Written as a negated comparison so that a NaN sigma counts as no smoothing, in agreement with
  // the test in the other branch. Here lum views the frame's own memory, which must stay alive and
  // unchanged while lum is in use.
  if (frame.channels <= 1 && !(plan.pattern_sigma > 0.0f)) {
    lum = frame.plane(0);
  } else {
    grey = imagebuf::luminance(frame);
    if (plan.pattern_sigma > 0.0f) grey = gaussian_blur(grey, w, h, plan.pattern_sigma);
    lum = grey;
  }

  // Offsets are measured on lum, possibly smoothed, but the resampling below reads frame itself,
  // so the smoothing affects only the measurement and never the picture.
  const std::array<float, 2> offset = whole_frame_offset(plan, frame, grade, lum, align_debug ? "frame" : nullptr);
  if (align_debug) {
    std::fputs(fmt::format("            refined ({:7.1f},{:7.1f})\n", offset[0], offset[1]).c_str(),
               stderr);
  }
  plan.frame_offsets.push(offset);

  if (plan.points.empty()) {
    // A shift below the limit is a plain copy: clamp it like every result.
    shift_and_scale_into(frame, offset[0], offset[1], plan.upscale, scratch.out);
    clamp01_par(scratch.out.data);
    return &scratch.out;
  }

  // The whole-frame offset has already removed the common motion, so the points look only for what
  // remains around it, at most 6 pixels each way or 169 shifts per point.
  const std::int64_t radius = std::min<std::int64_t>(plan.search_radius, 6);
  const std::vector<PointOffset> measured =
      point_search(plan.measure, lum, w, h, plan.points, offset, radius);
  // In the second branch above lum views this vector, so lum must not be read after this line.
  grey = {};
  PointFit fit = reject_outlier_points(measured);
  // A median that is not a number (most points without an offset) would
  // sample nowhere: the whole-frame offset serves instead.
  if (!std::isfinite(fit.median[0]) || !std::isfinite(fit.median[1])) fit.median = offset;
  // With fewer than three agreeing points the local offsets are not used, and the whole frame is
  // moved by the median alone.
  if (fit.kept.size() < 3) {
    warp_frame_into(frame, fit.median[0], fit.median[1], scratch.warped);
  } else {
    warp_by_points_into(frame, fit.kept, fit.median, scratch.warped);
  }
  if (plan.upscale > 1.0f) {
    // The shift is zero because the warp has already applied the offsets; passing them again would
    // move the picture twice.
    shift_and_scale_into(scratch.warped, 0.0f, 0.0f, plan.upscale, scratch.out);
    return &scratch.out;
  }
  clamp01_par(scratch.warped.data);
  return &scratch.warped;
}

std::optional<ImageBuf> align_frame(const AlignmentPlan& plan, const FrameSource& frames,
                                    const PlanetaryFrameGrade& grade, bool align_debug) {
  AlignScratch scratch;
  const ImageBuf* out = align_frame_into(plan, frames, grade, scratch, align_debug);
  if (out == nullptr) return std::nullopt;
  // The result may lie in either scratch picture, depending on the path taken, so the pointer
  // decides which one to move out. The scratch is local, so giving its memory away costs no later
  // frame anything.
  return out == &scratch.out ? std::move(scratch.out) : std::move(scratch.warped);
}

}  // namespace nightloom::planetary
