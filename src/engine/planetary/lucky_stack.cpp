/*
 * Builds one picture from many frames as a weighted mean: each output sample is a sum of value
 * times weight, divided at the end by the sum of weights. stack_lucky drives the work: it prepares
 * a reference, plans the alignment, ranks the frames batch by batch, turns the ranking rows into
 * weights, then resamples and accumulates. Two sets of sums run side by side: `a` takes in each
 * usable frame and `b` every second one, so that a noise picture can be derived from their
 * difference. Frames are prepared in parallel but added in a fixed order, with the pool split over
 * output samples. With too few alignment points or too many lost frames, the job is handed to
 * stack_average.
 */
#include "engine/planetary/lucky_stack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fmt/format.h>

#include "engine/planetary/bicubic_inline.hpp"
#include "engine/planetary/dispersion_coverage.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "engine/planetary/frame_resampling.hpp"
#include "util/cpu_clones.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

// Added once for each lost frame and later erased by comparing text, so both uses in stack_lucky
// must go through this constant.
constexpr const char* resample_skipped_one = "A frame could not be resampled and was skipped.";
// Caps the reading and matching spent on the reference: of 200 selected frames the 48 sharpest are
// used, of 30 all 30.
constexpr std::size_t reference_candidates = 48;
// Two separate gates: fewer than 12 selected frames and no reference is attempted; fewer than 8
// aligned ones and the attempt is dropped. Either way the caller gets nullopt.
constexpr std::size_t reference_min_selected = 12;
constexpr std::size_t reference_min_aligned = 8;
/// Accumulator samples per tile when a batch is added.
constexpr std::size_t lucky_add_tile = 1 << 14;

// An overflowing product sticks at UINT64_MAX, so a memory estimate that is too big to represent
// still looks huge and does not wrap round to a small number.
std::uint64_t lucky_mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

/// The candidate's luminance moved onto the sharpest frame's; NaN where its
/// source lies outside the frame.
std::optional<std::vector<float>> align_for_reference(const FrameSource& frames,
                                                      const PlanetaryFrameGrade& grade,
                                                      std::span<const float> l0, std::size_t w,
                                                      std::size_t h, const SubjectBox& box,
                                                      std::int64_t radius) {
  // A frame of another size is turned down like an unreadable one, because the caller adds the
  // planes index by index over w * h samples.
  auto read = frames.read(grade.index);
  if (!read || read->width != w || read->height != h) return std::nullopt;
  const ImageBuf lum(imagebuf::luminance(*read), w, h, 1);
  // The search starts from how far this frame's graded centre lies from the box centre in the
  // reference: a centre at x = 210 against a box centre of 200 gives 10, the same sign as the
  // shift added to x below.
  const std::array<float, 2> seed{grade.center[0] - box.cx, grade.center[1] - box.cy};
  const BlockMatch m = block_search(l0, lum.data, w, h, CropRect{box.x0, box.y0, box.x1, box.y1},
                                    seed, radius, Refine::zero_if_undefined);
  std::vector<float> out(w * h);
  // The last usable position is the last pixel centre: with w = 640, sx = 639.0 is sampled and
  // 639.2 becomes NaN. The caller skips NaN, so pixels near the border are averaged over fewer
  // frames.
  const float wmax = static_cast<float>(w) - 1.0f, hmax = static_cast<float>(h) - 1.0f;
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float sy = static_cast<float>(y) + m.dy;
      for (std::size_t x = 0; x < w; ++x) {
        const float sx = static_cast<float>(x) + m.dx;
        out[y * w + x] = (sx >= 0.0f && sx <= wmax && sy >= 0.0f && sy <= hmax)
                             ? sample_bicubic_inline(lum, 0, sx, sy)
                             : std::numeric_limits<float>::quiet_NaN();
      }
    }
  });
  return out;
}

// An unset variable and one that presence_switch turns down both give nullopt, so callers need not
// tell them apart.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !presence_switch(v)) return std::nullopt;
  return std::string(v);
}

// The figure is in decimal gigabytes: 6,500,000,000 bytes print as 6.5 GB.
VideoError memory_error(float upscale, std::uint64_t bytes) {
  return VideoError::other(fmt::format(
      "Stacking at {:.1f}x would need {:.1f} GB of memory, more than is free; choose a lower "
      "upscale factor.",
      upscale, static_cast<double>(bytes) / 1e9));
}

}  // namespace

LuckyEnvironment read_lucky_environment() {
  LuckyEnvironment env;
  env.plan = read_plan_environment();
  env.quality = read_quality_environment();
  // Only the exact text "single" switches the stacked reference off; nullopt compares unequal to
  // it, so an unset variable leaves the stacking on.
  env.single_reference = env_text("NIGHTLOOM_REFERENCE") == std::optional<std::string>("single");
  env.bayer_drizzle = env_default_on("NIGHTLOOM_BAYER_DRIZZLE");
  env.warp_spline = warp_spline_enabled();
  return env;
}

// Averages the luminance of the sharpest frames, each shifted onto the very sharpest, in batches
// so that at most `batch` aligned planes are held at once. Returns nullopt when there are too few
// frames or the sharpest cannot be read; stack_lucky then plans without a stacked reference.
std::optional<std::vector<float>> stacked_reference(
    const FrameSource& frames, std::span<const PlanetaryFrameGrade* const> selected,
    const PlanetaryOptions& options, std::size_t batch) {
  const std::size_t s = selected.size();
  if (s < reference_min_selected) return std::nullopt;
  std::vector<const PlanetaryFrameGrade*> order(selected.begin(), selected.end());
  // Plain `>` on a NaN sharpness would break the strict ordering the sort requires, hence the key.
  // Stability keeps equally sharp frames in selection order, so the choice of reference is
  // repeatable.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return num::total_order_key(a->sharpness) > num::total_order_key(b->sharpness);
  });
  auto sharpest = frames.read(order[0]->index);
  if (!sharpest) return std::nullopt;
  const std::size_t w = sharpest->width, h = sharpest->height;
  const std::vector<float> l0 = imagebuf::luminance(*sharpest);
  sharpest = std::unexpected(VideoError::damaged());  // release the frame
  const SubjectBox box = find_disc_box(l0, w, h, stack_disc_mode(options));
  // A setting of 0 still searches one pixel, and 200 is cut to 64.
  const std::int64_t radius = std::clamp<std::int64_t>(options.search_radius, 1, 64);
  const std::size_t candidates = std::min(s, reference_candidates);
  std::vector<double> sum(w * h, 0.0);
  std::vector<std::uint32_t> count(w * h, 0);
  std::size_t aligned = 0;
  // A batch of 0 would leave `start` unchanged and the loop below would never end.
  batch = std::max<std::size_t>(batch, 1);
  std::vector<std::optional<std::vector<float>>> planes;
  for (std::size_t start = 0; start < candidates; start += batch) {
    const std::size_t n = std::min(batch, candidates - start);
    planes.assign(n, std::nullopt);
    // Each task writes only its own slot, so the planes keep the order of sharpness however the
    // tasks are scheduled.
    par::for_each_index(n, [&](std::size_t i) {
      planes[i] = align_for_reference(frames, *order[start + i], l0, w, h, box, radius);
    });
    // The work is split by pixel range, not by frame: no two tasks write the same sum, and each
    // pixel adds its planes in the same order whatever the split.
    par::for_chunks(w * h, lucky_add_tile, [&](std::size_t b, std::size_t e) {
      for (const auto& p : planes) {
        if (!p) continue;
        for (std::size_t k = b; k < e; ++k) {
          if (std::isfinite((*p)[k])) {
            sum[k] += (*p)[k];
            ++count[k];
          }
        }
      }
    });
    for (const auto& p : planes) aligned += p ? 1 : 0;
  }
  // `aligned` counts frames that could be read and had the right size; it says nothing about how
  // well they matched.
  if (aligned < reference_min_aligned) return std::nullopt;
  std::vector<float> out(w * h);
  par::for_chunks(w * h, lucky_add_tile, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      // A pixel that no candidate covered falls back to the sharpest frame's own luminance, which
      // also avoids dividing by zero.
      out[k] = count[k] > 0 ? static_cast<float>(sum[k] / static_cast<double>(count[k])) : l0[k];
    }
  });
  return out;
}

// Adds the samples begin..end of one contribution. A sample whose value or weight is not finite is
// left out of both sums, so it neither spoils the mean nor pulls it towards 0. Callers may run
// this in parallel on ranges that do not overlap.
void accumulate_weighted(WeightedSums& pair, const FrameContribution& c, std::size_t begin,
                         std::size_t end) {
  const std::size_t plane = c.picture.plane_size();
  const bool per_channel = c.weight.channels == c.picture.channels;
  end = std::min(end, c.picture.data.size());
  const float* v = c.picture.data.data();
  const float* wt = c.weight.data.data();
  for (std::size_t k = begin; k < end; ++k) {
    // Channels lie one plane after another, so a single weight plane is reused through the
    // remainder: with 100 samples per plane, sample 250 (channel 2) reads weight 50.
    const float wk = per_channel ? wt[k] : wt[k % plane];
    const float vk = v[k];
    if (std::isfinite(vk) && std::isfinite(wk)) {
      // The product is formed in float and widened afterwards, as accumulate_row does; multiplying
      // in double would make the two routes differ in the last bits.
      pair.sum[k] += static_cast<double>(vk * wk);
      pair.weight[k] += static_cast<double>(wk);
    }
  }
}

namespace {

/// The direct warp sample by sample, for frames too large for 32-bit taps.
void add_grid_warped_plain(const AlignmentPlan& plan, const OffsetTables& tables,
                     std::span<const std::optional<GridWarpFrame>> batch,
                     const std::vector<bool>& into_b, WeightedSums& a, WeightedSums& b) {
  const std::size_t w = plan.out_width, h = plan.out_height, ch = plan.channels;
  const std::size_t nx = plan.grid->nx, plane = w * h;
  // Input pixels per output pixel. An upscale below 1 counts as 1, so the step never exceeds one
  // input pixel.
  const float q = 1.0f / (plan.upscale < 1.0f ? 1.0f : plan.upscale);
  std::size_t live = 0;
  for (const auto& f : batch) live += f ? 1 : 0;
  if (live == 0) return;
  par::for_rows(h, w * live * ch * 8, [&](std::size_t j0, std::size_t j1) {
    std::vector<float> t(3 * nx);
    float* tx = t.data();
    float* ty = tx + nx;
    float* tw = ty + nx;
    for (std::size_t j = j0; j < j1; ++j) {
      // Pixel centres are mapped onto pixel centres: at 2x, output row 0 lies at 0.5 * 0.5 - 0.5 =
      // -0.25 and row 1 at 0.25 of the input.
      const float y = (static_cast<float>(j) + 0.5f) * q - 0.5f;
      // Frames are looped inside the row, so one task owns all sums of its rows and adds the
      // frames in batch order.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i]) continue;
        const GridWarpFrame& g = *batch[i];
        const bool to_b = into_b[i];
        grid_field_row(g.nodes, nx, tables, j, tx, ty, tw);
        for (std::size_t x = 0; x < w; ++x) {
          const FieldSample f = grid_field_sample(tables, x, tx, ty, tw);
          const float sx = (static_cast<float>(x) + 0.5f) * q - 0.5f;
          const float wk = f.weight;
          for (std::size_t c = 0; c < ch; ++c) {
            const float vk = num::clamp_keep_nan(
                sample_bicubic_inline(g.frame, c, sx + f.dx, y + f.dy), 0.0f, 1.0f);
            if (!std::isfinite(vk) || !std::isfinite(wk)) continue;
            const std::size_t k = c * plane + j * w + x;
            a.sum[k] += static_cast<double>(vk * wk);
            a.weight[k] += static_cast<double>(wk);
            // What goes into `b` has also gone into `a`; half_difference depends on this when it
            // takes a - b as the other half.
            if (to_b) {
              b.sum[k] += static_cast<double>(vk * wk);
              b.weight[k] += static_cast<double>(wk);
            }
          }
        }
      }
    }
  });
}

}  // namespace

namespace {

// The direct warp of one frame along one output row, in passes over the
// row that both clones vectorise. Each sample gets exactly the arithmetic of
// grid_field_sample, sample_bicubic_inline (ImageBuf::sample_bicubic near
// the border) and accumulate_weighted, in the same order.

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));
using v4l = std::int64_t __attribute__((vector_size(32)));
using v8f = float __attribute__((vector_size(32)));
using v8i = std::int32_t __attribute__((vector_size(32)));

/// The column taps of the output row as runs of columns sharing their four
/// nodes, with the weights one array per tap.
struct ColumnRuns {
  // Covers columns begin up to but not including end. Equal nodes mean that the node values need
  // loading only once per run.
  struct Run {
    std::size_t begin = 0, end = 0;
    std::array<std::uint32_t, 4> node{};
  };
  std::vector<Run> runs;
  std::vector<float> weight;  ///< tap k of column x at k * n + x
};

// Only neighbouring columns are merged; nodes that came up earlier and return later open a new
// run. Weights are regrouped by tap so that eight neighbouring columns can be loaded in one go.
// The tables must hold at least n columns.
ColumnRuns column_runs(const OffsetTables& tables, std::size_t n) {
  ColumnRuns c;
  c.weight.resize(4 * n);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t k = 0; k < 4; ++k) c.weight[k * n + x] = tables.col_weight[x][k];
    if (c.runs.empty() || c.runs.back().node != tables.col_node[x]) {
      c.runs.push_back({x, x, tables.col_node[x]});
    }
    // A new run starts out empty as {x, x}; this line gives it its first column as well as
    // lengthening an existing one.
    c.runs.back().end = x + 1;
  }
  return c;
}

/// grid_field_sample for every column: within a run the four node values
/// are the same, so the sums vectorise; each keeps its order of terms.
NIGHTLOOM_AVX2_CLONES
void field_row(std::size_t n, const ColumnRuns& cols, const float* tx, const float* ty,
               const float* tw, float* fdx, float* fdy, float* fw) {
  // The taps are n floats apart, so n must be the same value that was passed to column_runs.
  const float* c0 = cols.weight.data();
  const float* c1 = c0 + n;
  const float* c2 = c1 + n;
  const float* c3 = c2 + n;
  const v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
  const v8f one = {1, 1, 1, 1, 1, 1, 1, 1};
  for (const ColumnRuns::Run& r : cols.runs) {
    const auto& m = r.node;
    const float x0 = tx[m[0]], x1 = tx[m[1]], x2 = tx[m[2]], x3 = tx[m[3]];
    const float y0 = ty[m[0]], y1 = ty[m[1]], y2 = ty[m[2]], y3 = ty[m[3]];
    const float w0 = tw[m[0]], w1 = tw[m[1]], w2 = tw[m[2]], w3 = tw[m[3]];
    std::size_t x = r.begin;
    for (; x + 8 <= r.end; x += 8) {
      v8f a0, a1, a2, a3;
      std::memcpy(&a0, c0 + x, sizeof a0);
      std::memcpy(&a1, c1 + x, sizeof a1);
      std::memcpy(&a2, c2 + x, sizeof a2);
      std::memcpy(&a3, c3 + x, sizeof a3);
      // The leading zero is not idle: a first term of -0 becomes +0, just as in the scalar loop,
      // which starts from 0.0f. Regrouping the terms would change the rounding.
      const v8f sx = (((zero + a0 * x0) + a1 * x1) + a2 * x2) + a3 * x3;
      const v8f sy = (((zero + a0 * y0) + a1 * y1) + a2 * y2) + a3 * y3;
      v8f sw = (((zero + a0 * w0) + a1 * w1) + a2 * w2) + a3 * w3;
      // num::clamp(sw, 0, 1): NaN and below 0 give 0, above 1 gives 1.
      sw = ((sw != sw) | (sw < 0.0f)) ? zero : sw;
      sw = (1.0f < sw) ? one : sw;
      std::memcpy(fdx + x, &sx, sizeof sx);
      std::memcpy(fdy + x, &sy, sizeof sy);
      std::memcpy(fw + x, &sw, sizeof sw);
    }
    // Takes the columns left over by the vector loop: a run of 21 has two groups of eight and five
    // single columns.
    for (; x < r.end; ++x) {
      const float a[4] = {c0[x], c1[x], c2[x], c3[x]};
      const float xs[4] = {x0, x1, x2, x3}, ys[4] = {y0, y1, y2, y3}, ws[4] = {w0, w1, w2, w3};
      float sx = 0.0f, sy = 0.0f, sw = 0.0f;
      for (int k = 0; k < 4; ++k) {
        sx += a[k] * xs[k];
        sy += a[k] * ys[k];
        sw += a[k] * ws[k];
      }
      fdx[x] = sx;
      fdy[x] = sy;
      fw[x] = num::clamp(sw, 0.0f, 1.0f);
    }
  }
}

/// The four Catmull-Rom weights of eight fractions, each set stored `n`
/// floats after the one before. Inlined into both clones of its caller.
[[gnu::always_inline]] inline void store_cubic_weights(v8f t, float* w, std::size_t n) {
  // For a fraction of 0.5 the weights are -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1;
  // for 0 they are 0, 1, 0, 0, the pixel itself. The brackets must stay the same as in the scalar
  // tail of bicubic_taps_row, or columns would round differently depending on their place in the
  // run.
  const v8f t2 = t * t, t3 = t2 * t;
  const v8f w0 = (t2 - 0.5f * t3) - 0.5f * t;
  const v8f w1 = (1.5f * t3 - 2.5f * t2) + 1.0f;
  const v8f w2 = 0.5f * t + (2.0f * t2 - 1.5f * t3);
  const v8f w3 = 0.5f * t3 - 0.5f * t2;
  std::memcpy(w, &w0, sizeof w0);
  std::memcpy(w + n, &w1, sizeof w1);
  std::memcpy(w + 2 * n, &w2, sizeof w2);
  std::memcpy(w + 3 * n, &w3, sizeof w3);
}

/// Interior taps: `inside` (non-zero) where all sixteen lie in the plane,
/// else the taps of (1, 1), which are replaced afterwards. The positions
/// used are at least 1, where truncation is the floor.
NIGHTLOOM_AVX2_CLONES
void bicubic_taps_row(std::size_t n, const float* sx, float y, const float* fdx, const float* fdy,
                      std::size_t in_w, std::size_t in_h, float* wx, float* wy, std::int32_t* idx,
                      std::int32_t* inside) {
  // The four taps run from floor - 1 to floor + 2. With in_w = 640 the limit is 638, so px = 637.9
  // reads columns 636 to 639, the last one there is; px = 638.0 would need column 640.
  const float wlim = static_cast<float>(in_w) - 2.0f, hlim = static_cast<float>(in_h) - 2.0f;
  const auto stride = static_cast<std::int32_t>(in_w);
  const v8f one = {1, 1, 1, 1, 1, 1, 1, 1};
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    v8f sxv, dxv, dyv;
    std::memcpy(&sxv, sx + x, sizeof sxv);
    std::memcpy(&dxv, fdx + x, sizeof dxv);
    std::memcpy(&dyv, fdy + x, sizeof dyv);
    const v8f px = sxv + dxv;
    const v8f py = y + dyv;
    // A NaN position fails these comparisons and is treated as outside, like one beyond the
    // border.
    const v8i in = (px >= 1.0f) & (py >= 1.0f) & (px < wlim) & (py < hlim);
    // The replacement has to come before the conversion to integers, which has no defined result
    // for NaN or for values too large for 32 bits.
    const v8f cx = in ? px : one, cy = in ? py : one;
    const v8i ix = __builtin_convertvector(cx, v8i), iy = __builtin_convertvector(cy, v8i);
    store_cubic_weights(cx - __builtin_convertvector(ix, v8f), wx + x, n);
    store_cubic_weights(cy - __builtin_convertvector(iy, v8f), wy + x, n);
    {
      // Offset of the top left tap: px = 10.3 and py = 5.7 with a stride of 640 give 4 * 640 + 9 =
      // 2569. The arithmetic is 32-bit, which is why add_grid_warped sends very large frames
      // elsewhere.
      const auto r = (iy - 1) * stride + (ix - 1);
      std::memcpy(idx + x, &r, sizeof r);
    }
    {
      const auto r = in;
      std::memcpy(inside + x, &r, sizeof r);
    }
  }
  for (; x < n; ++x) {
    const float px = sx[x] + fdx[x], py = y + fdy[x];
    const bool in = px >= 1.0f && py >= 1.0f && px < wlim && py < hlim;
    const float cx = in ? px : 1.0f, cy = in ? py : 1.0f;
    const float fx = std::floor(cx), fy = std::floor(cy);
    const float t = cx - fx, t2 = t * t, t3 = t2 * t;
    wx[x] = (t2 - 0.5f * t3) - 0.5f * t;
    wx[n + x] = (1.5f * t3 - 2.5f * t2) + 1.0f;
    wx[2 * n + x] = 0.5f * t + (2.0f * t2 - 1.5f * t3);
    wx[3 * n + x] = 0.5f * t3 - 0.5f * t2;
    const float u = cy - fy, u2 = u * u, u3 = u2 * u;
    wy[x] = (u2 - 0.5f * u3) - 0.5f * u;
    wy[n + x] = (1.5f * u3 - 2.5f * u2) + 1.0f;
    wy[2 * n + x] = 0.5f * u + (2.0f * u2 - 1.5f * u3);
    wy[3 * n + x] = 0.5f * u3 - 0.5f * u2;
    idx[x] = (static_cast<std::int32_t>(fy) - 1) * stride + (static_cast<std::int32_t>(fx) - 1);
    // The vector loop stores -1 for the same condition, so readers may only test for zero or
    // non-zero.
    inside[x] = in ? 1 : 0;
  }
}

/// The four vectors' lanes exchanged: lane i of `out[k]` is lane k of `in[i]`.
[[gnu::always_inline]] inline void transpose4(const v4f in[4], v4f out[4]) {
  // The first step interleaves pairs, {a0, b0, a1, b1} and {c0, d0, c1, d1}; the second joins
  // their halves into {a0, b0, c0, d0} and so on.
  const v4f t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
  const v4f t1 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
  const v4f t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
  const v4f t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

/// Each sample: acc_j = (((0 + r_j0 wx0) + r_j1 wx1) + r_j2 wx2) + r_j3 wx3
/// for its four rows j, then (((0 + acc_0 wy0) + acc_1 wy1) + ...), as
/// sample_bicubic_inline sums them. Four samples at a time: a row's four
/// taps are one load, and transposes line the terms up so that every lane
/// adds its own terms in that order.
NIGHTLOOM_AVX2_CLONES
void bicubic_apply_row(std::size_t n, const float* p, std::size_t in_w, const float* wx,
                       const float* wy, const std::int32_t* idx, float* out) {
  const v4f zero = {0, 0, 0, 0};
  std::size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    v4f a[4], w[4], b[4], v[4], q[4];
    for (std::size_t k = 0; k < 4; ++k) {
      // The weights arrive grouped by tap, but each sample needs its own four together, hence the
      // two transposes that follow.
      std::memcpy(&a[k], wx + k * n + x, sizeof a[k]);
      std::memcpy(&b[k], wy + k * n + x, sizeof b[k]);
    }
    transpose4(a, w);  // w[s]: the column weights of sample x + s
    transpose4(b, v);  // v[s]: its row weights
    for (std::size_t s = 0; s < 4; ++s) {
      const float* base = p + idx[x + s];
      v4f prod[4], terms[4];
      for (std::size_t j = 0; j < 4; ++j) {
        v4f r;
        std::memcpy(&r, base + j * in_w, sizeof r);
        prod[j] = r * w[s];
      }
      transpose4(prod, terms);  // terms[i]: tap i of the four rows
      // Lane j now holds the horizontal sum of row j for this one sample; the next line weights
      // all four rows at once, and the final transpose lets four samples be summed together.
      const v4f acc = (((zero + terms[0]) + terms[1]) + terms[2]) + terms[3];
      q[s] = acc * v[s];
    }
    v4f rows[4];
    transpose4(q, rows);  // rows[j]: row j's term of the four samples
    const v4f result = (((zero + rows[0]) + rows[1]) + rows[2]) + rows[3];
    std::memcpy(out + x, &result, sizeof result);
  }
  for (; x < n; ++x) {
    const float* base = p + idx[x];
    float result = 0.0f;
    for (std::size_t j = 0; j < 4; ++j) {
      const float* r = base + j * in_w;
      float acc = 0.0f;
      for (std::size_t i = 0; i < 4; ++i) acc += r[i] * wx[i * n + x];
      result += acc * wy[j * n + x];
    }
    out[x] = result;
  }
}

/// accumulate_weighted of one row: the value clamped to 0..1 (NaN kept),
/// added with its weight where both are finite (v - v == 0).
NIGHTLOOM_AVX2_CLONES
void accumulate_row(std::size_t n, const float* v, const float* wt, double* sum, double* weight) {
  const v4f zero = {0, 0, 0, 0}, one = {1, 1, 1, 1};
  std::size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    v4f vk, wk;
    v4d s, w;
    std::memcpy(&vk, v + x, sizeof vk);
    std::memcpy(&wk, wt + x, sizeof wk);
    std::memcpy(&s, sum + x, sizeof s);
    std::memcpy(&w, weight + x, sizeof w);
    // Comparisons with NaN are false, so NaN passes both clamps and is caught by the test below.
    // Infinite values become 0 or 1 here and do count.
    vk = vk < 0.0f ? zero : vk;
    vk = vk > 1.0f ? one : vk;
    // x - x is 0 for finite numbers and NaN for the rest. The conversion turns a 32-bit -1 into a
    // 64-bit -1, keeping all bits set, so that the mask fits the double lanes.
    const v4l ok = __builtin_convertvector(((vk - vk) == 0.0f) & ((wk - wk) == 0.0f), v4l);
    {
      // Lanes that fail the test write back their old sum, so the store can cover all four.
      const auto r = ok ? s + __builtin_convertvector(vk * wk, v4d) : s;
      std::memcpy(sum + x, &r, sizeof r);
    }
    {
      const auto r = ok ? w + __builtin_convertvector(wk, v4d) : w;
      std::memcpy(weight + x, &r, sizeof r);
    }
  }
  for (; x < n; ++x) {
    const float vk = num::clamp_keep_nan(v[x], 0.0f, 1.0f);
    const float wk = wt[x];
    if (!std::isfinite(vk) || !std::isfinite(wk)) continue;
    sum[x] += static_cast<double>(vk * wk);
    weight[x] += static_cast<double>(wk);
  }
}

}  // namespace

// Adds a batch of grid-warped frames one output row at a time: node values for the row, then the
// offset and weight of each column, the bicubic taps, and finally the values of each channel. The
// taps are worked out once per frame and row, since all channels share the same geometry.
void add_grid_warped(const AlignmentPlan& plan, const OffsetTables& tables,
                     std::span<const std::optional<GridWarpFrame>> batch,
                     const std::vector<bool>& into_b, WeightedSums& a, WeightedSums& b) {
  const std::size_t w = plan.out_width, h = plan.out_height, ch = plan.channels;
  const std::size_t nx = plan.grid->nx, plane = w * h;
  const float q = 1.0f / (plan.upscale < 1.0f ? 1.0f : plan.upscale);
  std::size_t live = 0;
  // The size check runs through the whole batch before any sum is touched, so switching to the
  // plain route for one frame of, say, 32768 x 32768 pixels never adds another frame twice.
  for (const auto& f : batch) {
    if (!f) continue;
    ++live;
    // Tap offsets are 32-bit: a larger frame is not expected here.
    if (f->frame.width * f->frame.height >= (std::size_t{1} << 30)) return add_grid_warped_plain(plan, tables, batch, into_b, a, b);
  }
  if (live == 0) return;
  std::vector<float> sx(w);
  for (std::size_t x = 0; x < w; ++x) sx[x] = (static_cast<float>(x) + 0.5f) * q - 0.5f;
  const ColumnRuns cols = column_runs(tables, w);
  par::for_rows(h, w * live * ch * 8, [&](std::size_t j0, std::size_t j1) {
    // The 12 * w floats are three rows for the field (dx, dy, weight), four of column weights,
    // four of row weights and one of values.
    std::vector<float> t(3 * nx), rows(12 * w);
    std::vector<std::int32_t> idx(w);
    std::vector<std::int32_t> inside(w);
    float* tx = t.data();
    float* ty = tx + nx;
    float* tw = ty + nx;
    float* fdx = rows.data();
    float* fdy = fdx + w;
    float* fw = fdy + w;
    float* wx = fw + w;
    float* wy = wx + 4 * w;
    float* val = wy + 4 * w;
    for (std::size_t j = j0; j < j1; ++j) {
      const float y = (static_cast<float>(j) + 0.5f) * q - 0.5f;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i]) continue;
        const ImageBuf& frame = batch[i]->frame;
        grid_field_row(batch[i]->nodes, nx, tables, j, tx, ty, tw);
        // Samples of weight 0 add +0 to sums that are never -0: they change
        // nothing, so only the run from the first to the last weighted
        // column is resampled. A row whose nodes all weigh 0 has none.
        if (std::all_of(tw, tw + nx, [](float v) { return v == 0.0f; })) continue;
        field_row(w, cols, tx, ty, tw, fdx, fdy, fw);
        std::size_t xb = 0, xe = w;
        while (xb < xe && fw[xb] == 0.0f) ++xb;
        while (xe > xb && fw[xe - 1] == 0.0f) --xe;
        if (xb == xe) continue;
        // From here on the scratch arrays count from column xb and the taps lie m apart, not w.
        // With weights 0, 0, 0.4, 0, 0.7, 0 the range is 2 to 5 and m = 3; the zero in the middle
        // is still computed and adds nothing.
        const std::size_t m = xe - xb;
        bicubic_taps_row(m, sx.data() + xb, y, fdx + xb, fdy + xb, frame.width, frame.height, wx, wy,
                         idx.data(), inside.data());
        for (std::size_t c = 0; c < ch; ++c) {
          const float* p = frame.data.data() + c * frame.width * frame.height;
          bicubic_apply_row(m, p, frame.width, wx, wy, idx.data(), val);
          // Columns too near the border, or outside, hold a placeholder made from the taps of (1,
          // 1); it has to be replaced before the row is accumulated.
          for (std::size_t x = 0; x < m; ++x) {
            if (!inside[x]) val[x] = frame.sample_bicubic(c, sx[xb + x] + fdx[xb + x], y + fdy[xb + x]);
          }
          const std::size_t k = c * plane + j * w + xb;
          accumulate_row(m, val, fw + xb, a.sum.data() + k, a.weight.data() + k);
          if (into_b[i]) accumulate_row(m, val, fw + xb, b.sum.data() + k, b.weight.data() + k);
        }
      }
    }
  });
}

// A sample with next to no weight becomes 0 instead of the quotient of two tiny numbers; otherwise
// a sum of 1.2 over a weight of 2 gives 0.6.
ImageBuf normalise_stack(const WeightedSums& a, std::size_t width, std::size_t height,
                         std::size_t channels) {
  ImageBuf out = ImageBuf::for_overwrite(width, height, channels);
  par::for_chunks(out.data.size(), lucky_add_tile, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      out.data[k] = a.weight[k] > 1e-6 ? static_cast<float>(a.sum[k] / a.weight[k]) : 0.0f;
    }
  });
  return out;
}

// Half the difference between the mean of the frames outside `b` and the mean of those in it. With
// a = 4.2 over 8 and b = 2.0 over 4, the means are 0.55 and 0.5 and the result is 0.025. The
// picture content common to both cancels; for halves of equal weight the remaining noise is as
// strong as in the full mean. It is 0 where either half lacks weight.
ImageBuf half_difference(const WeightedSums& a, const WeightedSums& b, std::size_t width,
                         std::size_t height, std::size_t channels) {
  ImageBuf out = ImageBuf::for_overwrite(width, height, channels);
  par::for_chunks(out.data.size(), lucky_add_tile, [&](std::size_t s, std::size_t e) {
    for (std::size_t k = s; k < e; ++k) {
      const double wa = a.weight[k], wb = b.weight[k];
      out.data[k] = (wb > 1e-6 && wa - wb > 1e-6)
                        ? static_cast<float>(0.5 * ((a.sum[k] - b.sum[k]) / (wa - wb) - b.sum[k] / wb))
                        : 0.0f;
    }
  });
  return out;
}

// Estimate for one frame in flight. A 100 x 100 input with 3 channels and a 200 x 200 output needs
// 30,000 + 30,000 + 240,000 + 120,000 samples, or 1,680,000 bytes.
std::uint64_t lucky_frame_bytes(const AlignmentPlan& plan) noexcept {
  const std::uint64_t in = lucky_mul_sat(plan.width, plan.height);
  const std::uint64_t out = lucky_mul_sat(plan.out_width, plan.out_height);
  const std::uint64_t ch = plan.channels;
  // The decoded frame and its luminance planes (ranking: luminance, two
  // smoothed copies; resampling: the raw mosaic), then the resampled picture,
  // its weight picture (one per channel for the Bayer drizzle) and the
  // offset field.
  const std::uint64_t samples =
      num::sat_add(num::sat_add(lucky_mul_sat(in, ch), lucky_mul_sat(in, 3)),
                   num::sat_add(lucky_mul_sat(out, lucky_mul_sat(ch, 2)), lucky_mul_sat(out, 3)));
  return lucky_mul_sat(samples, sizeof(float));
}

// Order matters here: the plan fixes the output size, the size fixes the sums and the batch, and
// the weights need the ranking of all frames before the first one is added. Errors and
// cancellation return at once and drop any partial sums.
std::expected<PlanetaryStack, VideoError> stack_lucky(
    const FrameSource& frames, std::span<const PlanetaryFrameGrade> grades,
    const PlanetaryOptions& options, const PlanetaryJob& job, std::uint64_t total,
    const PreviewHooks& preview, float point_keep_fraction, const LuckyEnvironment& env) {
  std::vector<const PlanetaryFrameGrade*> selected;
  for (const auto& g : grades) {
    if (g.selected) selected.push_back(&g);
  }
  const std::size_t s = selected.size();
  std::size_t batch = batch_size_for(job.processors);

  std::optional<std::vector<float>> reference;
  if (!env.single_reference) reference = stacked_reference(frames, selected, options, batch);
  auto planned = plan_alignment(frames, selected, options, std::move(reference), env.plan);
  if (!planned) return std::unexpected(std::move(planned.error()));
  AlignmentPlan& plan = *planned;
  if (auto taken = job.take_on(plan.upscale, subject_side(plan)); !taken) return std::unexpected(std::move(taken.error()));
  plan.many_frames = s >= 1000;
  std::vector<std::string> log = plan.log;
  std::vector<std::string> warnings = plan.warnings;

  // stack_average receives the full list of grades, not `selected`, and its result replaces
  // everything gathered so far: the log and warnings copied above are not carried over. An error
  // from it passes through unchanged.
  if (plan.points.size() < 3) {
    auto avg = stack_average(frames, grades, options, job, total, preview, env.plan);
    if (avg) {
      avg->result.log.insert(avg->result.log.begin(),
                             "Too few alignment points to rank quality locally; stacked as whole "
                             "frames.");
    }
    return avg;
  }

  const std::size_t ch = plan.channels;
  std::size_t acc_len = 0;
  // Each sample takes 32 bytes (four doubles), so a length below 2^58 keeps the byte count below
  // 2^63.
  const bool fits = num::mul_fits(plan.out_width, plan.out_height, acc_len) &&
                    num::mul_fits(acc_len, ch, acc_len) && acc_len < (std::size_t{1} << 58);
  // Four doubles per sample: a sum and a weight for each of `a` and `b`.
  const std::uint64_t acc_bytes = fits ? lucky_mul_sat(acc_len, 4 * sizeof(double)) : UINT64_MAX;
  const std::uint64_t per_frame = lucky_frame_bytes(plan);
  if (!fits || job.memory_budget_bytes) {
    // The least that can work is the sums plus one frame; beyond that the batch shrinks until it
    // fits. With a budget of 10 GB, sums of 4 GB and 1 GB per frame, a batch of 8 drops to 6.
    const std::uint64_t budget = job.memory_budget_bytes.value_or(UINT64_MAX);
    const std::uint64_t one = num::sat_add(acc_bytes, per_frame);
    if (!fits || one > budget) return std::unexpected(memory_error(plan.upscale, one));
    while (batch > 1 && num::sat_add(acc_bytes, lucky_mul_sat(batch, per_frame)) > budget) --batch;
  }

  // Ranking: 0..50%.
  std::vector<PointQualityRow> rows;
  rows.reserve(s);
  {
    std::vector<std::optional<PointQualityRow>> ranked;
    for (std::size_t start = 0; start < s; start += batch) {
      const std::size_t n = std::min(batch, s - start);
      ranked.assign(n, std::nullopt);
      par::for_each_index(n, [&](std::size_t i) {
        ranked[i] = rank_point_quality(plan, frames, *selected[start + i], env.quality);
      });
      // Moved over in frame order, leaving out frames that gave no ranking; from here on a frame
      // is known by its index in `rows`, which can be shorter than `selected`.
      for (auto& r : ranked) {
        if (r) rows.push_back(std::move(*r));
      }
      // Ranking fills the first half of the progress: after 100 of 400 frames f is 0.125, shown as
      // 12.5%.
      const float f = 0.5f * static_cast<float>(start + n) / static_cast<float>(std::max<std::size_t>(s, 1));
      if (job.progress) {
        job.progress(std::min(100.0f, 100.0f * f),
                     num::sat_cast<std::uint64_t>(std::floor(f * static_cast<float>(total))), total);
      }
      if (job.cancelled()) return std::unexpected(VideoError::cancelled());
    }
  }
  if (rows.empty()) {
    return std::unexpected(VideoError::other("None of the selected frames could be decoded."));
  }
  const std::size_t points = plan.points.size();
  if (auto graph = quality_graph_line(rows, points)) log.push_back(std::move(*graph));
  const PointWeighting weighting = weight_points(rows, points, point_keep_fraction, env.quality);
  log.push_back(weighting.log);
  const float coherence = motion_coherence(rows);
  log.push_back(fmt::format("Local warp applied in full; {:.0f}% of the tracked motion is temporally coherent.",
                            100.0f * coherence));

  // Stacking: 50..100%.
  const float inv_scale = 1.0f / std::max(plan.upscale, 1.0f);
  const OffsetTables tables =
      make_offset_tables(plan, plan.out_width, plan.out_height, inv_scale, env.warp_spline);
  WeightedSums a{std::vector<double>(acc_len, 0.0), std::vector<double>(acc_len, 0.0)};
  WeightedSums b{std::vector<double>(acc_len, 0.0), std::vector<double>(acc_len, 0.0)};
  const std::size_t n = rows.size();
  std::uint64_t accumulated = 0, skipped = 0;
  std::size_t taken = 0;
  std::vector<std::optional<FrameContribution>> results;
  std::vector<std::optional<GridWarpFrame>> warped;
  std::vector<bool> into_b;
  // Decided once with an empty frame range, so that one route serves all batches.
  const bool direct = grid_warp_only(LuckyStackContext{options, plan, frames, rows, weighting.weights,
                                                       1.0f, 0, 0, tables, env.bayer_drizzle});
  for (std::size_t start = 0; start < n; start += batch) {
    const std::size_t m = std::min(batch, n - start);
    const LuckyStackContext context{options, plan,  frames, rows, weighting.weights, 1.0f,
                                    start,   start + m, tables, env.bayer_drizzle};
    into_b.assign(m, false);
    if (direct) {
      // Old entries need no clearing, because the loop below overwrites each of the m slots.
      warped.resize(m);
      par::for_each_index(m, [&](std::size_t i) { warped[i] = grid_warp_frame(context, start + i); });
    } else {
      results.assign(m, std::nullopt);
      par::for_each_index(m, [&](std::size_t i) { results[i] = frame_contribution(context, start + i); });
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (direct ? !warped[i] : !results[i]) {
        warnings.emplace_back(resample_skipped_one);
        ++skipped;
      } else {
        // Parity follows the frames that succeeded, not their place in the batch, so a lost frame
        // does not upset the alternation: of five usable frames the second and fourth go into `b`.
        into_b[i] = accumulated % 2 == 1;
        ++accumulated;
      }
      // Lost frames count too, so the progress still reaches 100%.
      ++taken;
      const float f = 0.5f + 0.5f * static_cast<float>(taken) / static_cast<float>(n);
      if (job.progress) {
        job.progress(std::min(100.0f, 100.0f * f),
                     num::sat_cast<std::uint64_t>(std::floor(f * static_cast<float>(total))), total);
      }
      if (job.cancelled()) return std::unexpected(VideoError::cancelled());
    }
    if (direct) {
      add_grid_warped(plan, tables, std::span<const std::optional<GridWarpFrame>>(warped.data(), m),
                      into_b, a, b);
    } else {
      // Tile by tile, each sample adding the batch's contributions in row order.
      par::for_chunks(acc_len, lucky_add_tile, [&](std::size_t tb, std::size_t te) {
        for (std::size_t i = 0; i < m; ++i) {
          if (!results[i]) continue;
          accumulate_weighted(a, *results[i], tb, te);
          if (into_b[i]) accumulate_weighted(b, *results[i], tb, te);
        }
      });
    }
    // Lets go of these pictures before the next batch is made, in keeping with the memory estimate
    // of one batch at a time.
    results.clear();
    // due() comes last in the condition, so it is asked only when there is a picture to show and a
    // sink to receive it.
    if (accumulated >= 1 && preview.due && preview.sink && preview.due()) {
      preview.sink(normalise_stack(a, plan.out_width, plan.out_height, ch), accumulated);
    }
  }

  // With 100 ranked frames, 49 usable ones lead to the fallback and 50 do not. Below four rows the
  // share says too little, and the result stands.
  if (n >= 4 && 2 * accumulated < n) {
    // The sums are released first, so that they do not take up memory alongside those of the
    // second stacking run.
    a = {};
    b = {};
    PlanetaryOptions plain = options;
    plain.per_point_quality = false;
    auto avg = stack_average(frames, grades, plain, job, total, preview, env.plan);
    if (avg) {
      avg->result.log.insert(
          avg->result.log.begin(),
          fmt::format("Point tracking held only {:.0f}% of the frames (too little structure for it "
                      "to follow), so the whole frame was aligned instead and every frame used.",
                      100.0 * static_cast<double>(accumulated) / static_cast<double>(n)));
    }
    return avg;
  }
  // Reached only with fewer than four rows; with four or more, zero usable frames has already led
  // to the fallback.
  if (accumulated == 0) return std::unexpected(VideoError::other("None of the frames could be stacked."));
  if (skipped >= 2) {
    std::erase(warnings, std::string(resample_skipped_one));
    warnings.push_back(fmt::format("{} frames could not be resampled and were skipped.", skipped));
  }
  log.push_back(fmt::format("Averaged {} frames with per-point weighting.", accumulated));

  PlanetaryStack out;
  out.picture = normalise_stack(a, plan.out_width, plan.out_height, ch);
  // Four usable frames guarantee at least two in each half.
  if (accumulated >= 4) out.noise = half_difference(a, b, plan.out_width, plan.out_height, ch);
  a = {};
  b = {};
  PlanetaryResult& r = out.result;
  if (ch >= 3 && options.align_rgb) {
    auto [picture, d] = measure_dispersion(out.picture, plan.disc_mode);
    out.picture = std::move(picture);
    r.rgb_offsets = {{{d[0], d[1]}, {d[2], d[3]}, {d[4], d[5]}}};
    // The noise planes are moved by the offsets measured on the picture, so that noise and picture
    // still match sample for sample. A channel shifted by less than min_shift_px in both
    // directions is left as it is, sparing it an interpolation.
    if (out.noise) {
      for (std::size_t c = 0; c < 3; ++c) {
        const float dx = d[2 * c], dy = d[2 * c + 1];
        if (std::fabs(dx) < min_shift_px && std::fabs(dy) < min_shift_px) continue;
        const std::span<const float> src = out.noise->plane(c);
        const ImageBuf one(std::vector<float>(src.begin(), src.end()), out.noise->width,
                           out.noise->height, 1);
        const ImageBuf moved = warp_frame(one, dx, dy);
        std::copy(moved.data.begin(), moved.data.end(), out.noise->plane_mut(c).begin());
      }
    }
  }
  const auto offsets = collect_frame_offsets(rows);
  r.coverage_crop =
      fit_coverage_crop(coverage_crop(offsets, plan.width, plan.height, plan.upscale),
                        out.picture.width, out.picture.height, plan.width, plan.height, plan.upscale);
  r.best_score = 0.0f;
  r.worst_kept_score = 100.0f;
  // Runs over all selected frames, including those that could not be ranked or resampled, so the
  // scores describe the selection and not just the frames in the stack.
  for (const auto* g : selected) {
    r.best_score = num::fmax_nan(r.best_score, g->score);
    r.worst_kept_score = num::fmin_nan(r.worst_kept_score, g->score);
  }
  r.frames_total = frames.frame_count();
  r.frames_graded = grades.size();
  r.frames_stacked = accumulated;
  r.width = out.picture.width;
  r.height = out.picture.height;
  r.reference_frame = plan.reference_frame;
  r.align_points = points;
  r.upscale = plan.upscale;
  r.clipped_share = 0.0f;
  r.log = std::move(log);
  r.warnings = std::move(warnings);
  return out;
}

}  // namespace nightloom::planetary
