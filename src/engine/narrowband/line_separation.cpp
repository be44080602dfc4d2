#include "engine/narrowband/line_separation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include "engine/narrowband/coverage.hpp"
#include "engine/narrowband/dualband_denoise.hpp"
#include "engine/pixels/box_mean.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::dualband {

using Plane = util::OverwriteVector<float>;
using starmgmt::box_blur_into;
using starmgmt::triple_blur_into;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// quantile_select over a span (reordered by the selection).
float quantile_in(std::span<float> values, double q);

// NaN-last strict order: every number before NaN.
bool less_nan_last(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// num::fmin_nan / num::fmax_nan (NaN loses, ties keep a) written as one
// select, so the strip loops vectorise.
template <LineOp Op>
inline float pick(float a, float b) noexcept {
  if constexpr (Op == LineOp::minimum) {
    return (b < a || a != a) ? b : a;
  } else {
    return (a < b || a != a) ? b : a;
  }
}

// One line of n samples (in[i*step]) filtered into out[i*step]. The line is
// padded with r NaN samples on each side (NaN is the identity of both
// operations), cut into blocks of k = 2r + 1; g holds running values from
// each block's start, h from each block's end, and the window of output i
// (padded i .. i + 2r) spans at most two blocks: op(h[i], g[i + 2r]).
template <LineOp Op>
void filter_line(const float* in, std::ptrdiff_t step, std::size_t n, std::size_t r, float* out,
                 std::vector<float>& pad, std::vector<float>& g, std::vector<float>& h) {
  const std::size_t m = n + 2 * r;
  const std::size_t k = 2 * r + 1;
  pad.resize(m);
  g.resize(m);
  h.resize(m);
  std::fill(pad.begin(), pad.begin() + static_cast<std::ptrdiff_t>(r), kNaN);
  for (std::size_t i = 0; i < n; ++i) pad[r + i] = in[static_cast<std::ptrdiff_t>(i) * step];
  std::fill(pad.begin() + static_cast<std::ptrdiff_t>(r + n), pad.end(), kNaN);
  for (std::size_t b = 0; b < m; b += k) {
    const std::size_t e = std::min(b + k, m);
    g[b] = pad[b];
    for (std::size_t j = b + 1; j < e; ++j) g[j] = pick<Op>(g[j - 1], pad[j]);
    h[e - 1] = pad[e - 1];
    for (std::size_t j = e - 1; j > b; --j) h[j - 1] = pick<Op>(h[j], pad[j - 1]);
  }
  for (std::size_t i = 0; i < n; ++i) out[static_cast<std::ptrdiff_t>(i) * step] = pick<Op>(h[i], g[i + 2 * r]);
}

// Columns filtered as strips of whole rows with the running scheme of
// filter_line, rows for samples, so every access walks along a row. Block by
// block: h of the current block and g of the current and the next block are
// all that output rows of the current block need (window i .. i + 2r ends in
// the same or the next block), so the strip's working set is three blocks
// of k rows and stays in cache. Each g, h and output value comes from the
// same picks in the same order as filter_line.
template <LineOp Op>
void filter_columns(std::span<const float> in, std::size_t w, std::size_t hgt, std::size_t r,
                    std::span<float> out) {
  const std::size_t m = hgt + 2 * r;
  const std::size_t k = 2 * r + 1;
  // Strips of 64 columns (256 bytes a row) unless the plane is narrow.
  const std::size_t strip = 64;
  par::for_chunks(w, strip, [&](std::size_t x0, std::size_t x1) {
    const std::size_t sw = x1 - x0;
    std::vector<float> hb(k * sw), gb(k * sw), gn(k * sw);
    const auto row_of = [&](std::size_t j) -> const float* {
      return (j < r || j >= r + hgt) ? nullptr : in.data() + (j - r) * w + x0;
    };
    // g over the block starting at b (rows b .. min(b + k, m) - 1) into dst.
    const auto forward = [&](std::size_t b, float* dst) {
      const std::size_t e = std::min(b + k, m);
      for (std::size_t j = b; j < e; ++j) {
        float* gj = dst + (j - b) * sw;
        const float* p = row_of(j);
        if (j == b) {
          for (std::size_t x = 0; x < sw; ++x) gj[x] = p ? p[x] : kNaN;
        } else {
          const float* gp = gj - sw;
          if (p) {
            for (std::size_t x = 0; x < sw; ++x) gj[x] = pick<Op>(gp[x], p[x]);
          } else {
            std::copy(gp, gp + sw, gj);
          }
        }
      }
    };
    forward(0, gb.data());
    for (std::size_t b = 0; b < hgt; b += k) {
      const std::size_t e = std::min(b + k, m);
      for (std::size_t j = e; j-- > b;) {
        float* hj = hb.data() + (j - b) * sw;
        const float* p = row_of(j);
        if (j == e - 1) {
          for (std::size_t x = 0; x < sw; ++x) hj[x] = p ? p[x] : kNaN;
        } else {
          const float* hn = hj + sw;
          if (p) {
            for (std::size_t x = 0; x < sw; ++x) hj[x] = pick<Op>(hn[x], p[x]);
          } else {
            std::copy(hn, hn + sw, hj);
          }
        }
      }
      if (b + k < m) forward(b + k, gn.data());
      const std::size_t y1 = std::min(b + k, hgt);
      for (std::size_t y = b; y < y1; ++y) {
        const float* hy = hb.data() + (y - b) * sw;
        const std::size_t gi = y + 2 * r;
        const float* gy = gi < b + k ? gb.data() + (gi - b) * sw : gn.data() + (gi - b - k) * sw;
        float* o = out.data() + y * w + x0;
        for (std::size_t x = 0; x < sw; ++x) o[x] = pick<Op>(hy[x], gy[x]);
      }
      std::swap(gb, gn);
    }
  });
}

template <LineOp Op>
void filter_plane(std::span<const float> in, std::size_t w, std::size_t hgt, std::size_t r, int dx, int dy,
                  std::span<float> out) {
  if (dx == 1 && dy == 0) {
    par::for_rows(hgt, w, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> pad, g, h;
      for (std::size_t y = y0; y < y1; ++y) filter_line<Op>(in.data() + y * w, 1, w, r, out.data() + y * w, pad, g, h);
    });
    return;
  }
  if (dx == 0 && dy == 1) {
    filter_columns<Op>(in, w, hgt, r, out);
    return;
  }
  // Diagonals: (1, 1) lines start on the top row and the left column, (1, -1)
  // lines on the bottom row and the left column; each is one line.
  const std::size_t lines = w + hgt - 1;
  const std::ptrdiff_t step = dy > 0 ? static_cast<std::ptrdiff_t>(w) + 1 : 1 - static_cast<std::ptrdiff_t>(w);
  par::for_chunks(lines, 64, [&](std::size_t l0, std::size_t l1) {
    std::vector<float> pad, g, h;
    for (std::size_t l = l0; l < l1; ++l) {
      std::size_t x = 0;
      std::size_t y = 0;
      if (l < w) {
        x = l;
        y = dy > 0 ? 0 : hgt - 1;
      } else {
        x = 0;
        y = dy > 0 ? l - w + 1 : hgt - 1 - (l - w + 1);
      }
      const std::size_t len = std::min(w - x, dy > 0 ? hgt - y : y + 1);
      const std::size_t start = y * w + x;
      filter_line<Op>(in.data() + start, step, len, r, out.data() + start, pad, g, h);
    }
  });
}

// Elementwise map into a new plane on the pool.
template <class Fn>
std::vector<float> map_line_plane(std::size_t n, Fn&& fn) {
  std::vector<float> out(n);
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = fn(i);
  });
  return out;
}

// Elementwise map into `out` (n samples) on the pool; fn may read out[i].
template <class Fn>
void map_into(std::span<float> out, Fn&& fn) {
  par::for_chunks(out.size(), par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = fn(i);
  });
}

std::vector<float> box(std::span<const float> p, std::size_t w, std::size_t h, std::size_t r) {
  return starmgmt::box_blur(p, w, h, r);
}

// The two masked means of fill_under_mask that depend on the mask only:
// the triple blurs of W = 1 - mask at radius 6 and 24.
struct MaskMeans {
  Plane wt6, wt24;
};

MaskMeans mask_means(std::span<const float> mask, std::size_t w, std::size_t h, std::span<float> scratch) {
  const std::size_t n = w * h;
  MaskMeans m{Plane(n), Plane(n)};
  map_into(m.wt24, [&](std::size_t i) { return 1.0f - mask[i]; });
  triple_blur_into(m.wt24, w, h, 6, scratch, m.wt6);
  triple_blur_into(m.wt24, w, h, 24, scratch, m.wt24);
  return m;
}

// fill_under_mask into `out` (which may be `plane`), with the mask's means
// and two scratch planes.
void fill_into(std::span<const float> plane, std::span<const float> mask, const MaskMeans& mm, std::size_t w,
               std::size_t h, std::span<float> pw6, std::span<float> pw24, std::span<float> scratch,
               std::span<float> out) {
  map_into(pw24, [&](std::size_t i) { return plane[i] * (1.0f - mask[i]); });
  triple_blur_into(pw24, w, h, 6, scratch, pw6);
  triple_blur_into(pw24, w, h, 24, scratch, pw24);
  const float* wt6 = mm.wt6.data();
  const float* wt24 = mm.wt24.data();
  map_into(out.first(w * h), [&](std::size_t i) {
    const float p = plane[i];
    const float k = mask[i];
    if (!(k != 0.0f)) return p;
    const float c = wt6[i] > 0.001f ? pw6[i] / wt6[i] : p;
    const float e = wt24[i] > 0.0001f ? pw24[i] / wt24[i] : c;
    const float t = smooth01((wt6[i] - 0.02f) / 0.18f);
    const float f = t * c + (1.0f - t) * e;
    const float v = f * k + p * (1.0f - k);
    return std::isfinite(v) ? v : p;
  });
}

// The guide's own box means of guided_filter (radius 20), shared by every
// input filtered with the same guide.
struct GuideMeans {
  Plane mi, cii;
};

GuideMeans guide_means(std::span<const float> guide, std::size_t w, std::size_t h, std::span<float> scratch) {
  const std::size_t n = w * h;
  GuideMeans g{Plane(n), Plane(n)};
  box_blur_into(guide, w, h, 20, scratch, g.mi);
  map_into(g.cii, [&](std::size_t i) { return guide[i] * guide[i]; });
  box_blur_into(g.cii, w, h, 20, scratch, g.cii);
  return g;
}

// guided_filter of `input` (overwritten) into `out`, with three scratch
// planes; `clean` maps NaN to 0 and clips below 0.
void guided_into(std::span<const float> guide, const GuideMeans& gm, std::span<float> input, std::size_t w,
                 std::size_t h, float eps, std::span<float> s1, std::span<float> s2, std::span<float> s3,
                 bool clean, std::span<float> out) {
  constexpr std::size_t r = 20;
  const float* mi = gm.mi.data();
  const float* cii = gm.cii.data();
  // s1 = mp, s2 = cip, then s2 = a, s1 = b.
  box_blur_into(input, w, h, r, s3, s1);
  map_into(s2, [&](std::size_t i) { return guide[i] * input[i]; });
  box_blur_into(s2, w, h, r, s3, s2);
  map_into(s2, [&](std::size_t i) {
    return (s2[i] - mi[i] * s1[i]) / (std::max(cii[i] - mi[i] * mi[i], 0.0f) + eps);
  });
  map_into(s1, [&](std::size_t i) { return s1[i] - s2[i] * mi[i]; });
  box_blur_into(s2, w, h, r, s3, s2);
  box_blur_into(s1, w, h, r, s3, s1);
  map_into(out.first(w * h), [&](std::size_t i) {
    const float v = s2[i] * guide[i] + s1[i];
    if (!clean) return v;
    return std::isnan(v) ? 0.0f : std::max(v, 0.0f);
  });
}


// The interior (coverage > 0.99) as runs of consecutive indices, ascending:
// the same indices in the same order as coverage_interior, without a list of
// every index.
struct Run {
  std::size_t start = 0;
  std::size_t length = 0;
};
struct Interior {
  std::vector<Run> runs;
  std::size_t count = 0;
};

// Runs of one row band, found on the pool and joined in row order.
Interior interior_runs(std::span<const float> coverage, std::size_t w, std::size_t h) {
  Interior out;
  if (w == 0 || coverage.size() < w * h) return out;
  const std::size_t band = std::max<std::size_t>(1, par::min_band_samples / w);
  const std::size_t bands = (h + band - 1) / band;
  std::vector<std::vector<Run>> part(bands);
  par::for_each_index(bands, [&](std::size_t k) {
    std::vector<Run>& runs = part[k];
    const std::size_t y1 = std::min(h, (k + 1) * band);
    for (std::size_t y = k * band; y < y1; ++y) {
      const float* row = coverage.data() + y * w;
      std::size_t x = 0;
      while (x < w) {
        while (x < w && !(row[x] > 0.99f)) ++x;
        const std::size_t x0 = x;
        while (x < w && row[x] > 0.99f) ++x;
        if (x > x0) runs.push_back({y * w + x0, x - x0});
      }
    }
  });
  for (auto& runs : part) {
    for (const Run& r : runs) out.count += r.length;
    out.runs.insert(out.runs.end(), runs.begin(), runs.end());
  }
  return out;
}

// Runs per task of the interior loops below.
constexpr std::size_t kRunsPerTask = 4;

// Values emit(i, out) appends (out.push_back) for each interior index i, in
// interior order. Each task counts what its runs give, then writes it at its
// place in the list: one allocation, no growing per-task lists.
template <class T>
struct CountSink {
  std::size_t count = 0;
  void push_back(const T&) noexcept { ++count; }
};
template <class T>
struct WriteSink {
  T* at;
  void push_back(const T& v) noexcept { *at++ = v; }
};

template <class T, class Emit>
util::OverwriteVector<T> gather_interior(const Interior& in, Emit&& emit) {
  const std::size_t tasks = (in.runs.size() + kRunsPerTask - 1) / kRunsPerTask;
  const auto each = [&](std::size_t k, auto& sink) {
    const std::size_t r1 = std::min(in.runs.size(), (k + 1) * kRunsPerTask);
    for (std::size_t r = k * kRunsPerTask; r < r1; ++r) {
      const Run& run = in.runs[r];
      for (std::size_t i = run.start; i < run.start + run.length; ++i) emit(i, sink);
    }
  };
  std::vector<std::size_t> offset(tasks + 1, 0);
  par::for_each_index(tasks, [&](std::size_t k) {
    CountSink<T> c;
    each(k, c);
    offset[k + 1] = c.count;
  });
  for (std::size_t k = 0; k < tasks; ++k) offset[k + 1] += offset[k];
  util::OverwriteVector<T> out(offset[tasks]);
  par::for_each_index(tasks, [&](std::size_t k) {
    WriteSink<T> w{out.data() + offset[k]};
    each(k, w);
  });
  return out;
}

// The number of interior indices i with pred(i).
template <class Pred>
std::size_t count_interior(const Interior& in, Pred&& pred) {
  return par::reduce_chunks(
      in.runs.size(), kRunsPerTask, std::size_t{0},
      [&](std::size_t r0, std::size_t r1) {
        std::size_t c = 0;
        for (std::size_t r = r0; r < r1; ++r) {
          const Run& run = in.runs[r];
          for (std::size_t i = run.start; i < run.start + run.length; ++i) c += pred(i) ? 1 : 0;
        }
        return c;
      },
      [](std::size_t a, std::size_t b) { return a + b; });
}

// interior_quantile over the runs: V at every c-th interior index.
float run_quantile(std::span<const float> plane, const Interior& in, double q) {
  const std::size_t c = std::max<std::size_t>(in.count / 400000, 1);
  std::vector<float> v;
  v.reserve(in.count / c + 1);
  std::size_t skip = 0;  // interior indices to pass before the next sample
  for (const Run& run : in.runs) {
    std::size_t k = skip;
    for (; k < run.length; k += c) v.push_back(plane[run.start + k]);
    skip = k - run.length;
  }
  return quantile_select(v, q);
}

// leak_at for a curve whose a values never decrease (those leak_curve
// makes): the first j >= 1 with x <= a_j is 1 + the number of a_j < x,
// counted without branches.
float leak_at_sorted(std::span<const LeakPoint> curve, float x) noexcept {
  if (!(x > 0.0f) || curve.size() < 2) return 0.0f;
  std::size_t below = 0;
  for (std::size_t j = 1; j < curve.size(); ++j) below += curve[j].a < x ? 1 : 0;
  const std::size_t j = 1 + below;
  if (j < curve.size()) {
    const LeakPoint& p = curve[j - 1];
    const LeakPoint& q = curve[j];
    const float t = num::clamp((x - p.a) / std::max(q.a - p.a, 1e-9f), 0.0f, 1.0f);
    return p.b + t * (q.b - p.b);
  }
  return curve.back().b * x / std::max(curve.back().a, 1e-9f);
}

bool a_never_decreases(std::span<const LeakPoint> curve) noexcept {
  for (std::size_t j = 1; j < curve.size(); ++j)
    if (!(curve[j - 1].a <= curve[j].a)) return false;
  return true;
}

// A leak pair with its place in the list: sorting by (a, place) gives the
// order of a stable sort by a, so the pool can sort it.
struct PlacedPair {
  float a;
  float b;
  std::uint32_t place;
};

std::vector<LeakPoint> leak_curve_of(std::span<const std::array<float, 2>> pairs);

}  // namespace

void timing_mark(std::string_view stage, std::chrono::steady_clock::time_point& timer, const EnvLookup& env) {
  const auto now = std::chrono::steady_clock::now();
  if (env && env("NIGHTLOOM_DUALBAND_TIMING")) {
    float secs = 0.0f;
    if (now > timer) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - timer).count();
      secs = static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
    }
    const std::string name(stage);
    std::fprintf(stderr, "dualband %s: %.2f s\n", name.c_str(), static_cast<double>(secs));
  }
  timer = now;
}

float smooth01(float x) noexcept {
  const float t = num::clamp(x, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float quantile_select(std::vector<float>& values, double q) { return quantile_in(values, q); }

namespace {

float quantile_in(std::span<float> values, double q) {
  if (values.empty()) return 0.0f;
  const double pos = std::round(q * static_cast<double>(values.size() - 1));
  const auto idx = static_cast<std::size_t>(std::clamp(pos, 0.0, static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(idx), values.end(), less_nan_last);
  return values[idx];
}

}  // namespace

void line_filter_into(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t radius,
                      int dx, int dy, LineOp op, std::span<float> out) {
  const std::size_t n = width * height;
  if (plane.size() < n || out.size() < n) return;
  const bool known = (dx == 1 && (dy == 0 || dy == 1 || dy == -1)) || (dx == 0 && dy == 1);
  if (!known || radius == 0 || n == 0) {
    std::copy(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    return;
  }
  if (op == LineOp::minimum) {
    filter_plane<LineOp::minimum>(plane.first(n), width, height, radius, dx, dy, out.first(n));
  } else {
    filter_plane<LineOp::maximum>(plane.first(n), width, height, radius, dx, dy, out.first(n));
  }
}

std::vector<float> line_filter(std::span<const float> plane, std::size_t width, std::size_t height,
                               std::size_t radius, int dx, int dy, LineOp op) {
  const std::size_t n = width * height;
  if (plane.size() < n) return {plane.begin(), plane.end()};
  std::vector<float> out(n);
  line_filter_into(plane, width, height, radius, dx, dy, op, out);
  return out;
}

std::vector<float> triple_box_blur(std::span<const float> plane, std::size_t width, std::size_t height,
                                   std::size_t radius) {
  const std::size_t n = width * height;
  if (n == 0 || plane.size() < n) return box(plane, width, height, radius);
  std::vector<float> out(n);
  Plane scratch(n);
  triple_blur_into(plane, width, height, radius, scratch, out);
  return out;
}

std::vector<float> fill_under_mask(std::span<const float> plane, std::span<const float> mask, std::size_t width,
                                   std::size_t height) {
  const std::size_t n = width * height;
  if (plane.size() < n || mask.size() < n) return {plane.begin(), plane.end()};
  Plane scratch(n), pw6(n), pw24(n);
  const MaskMeans mm = mask_means(mask, width, height, scratch);
  std::vector<float> out(n);
  fill_into(plane, mask, mm, width, height, pw6, pw24, scratch, out);
  return out;
}

void fill_under_mask_into(std::span<const float> plane, std::span<const float> mask, std::size_t width,
                          std::size_t height, std::span<float> out) {
  const std::size_t n = width * height;
  if (n == 0 || plane.size() < n || mask.size() < n || out.size() < n) return;
  Plane scratch(n), pw6(n), pw24(n);
  const MaskMeans mm = mask_means(mask, width, height, scratch);
  fill_into(plane, mask, mm, width, height, pw6, pw24, scratch, out);
}

float lag_noise(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t lag) {
  std::vector<float> d;
  if (plane.size() >= width * height && width > lag) {
    for (std::size_t y = 0; y < height; y += 7)
      for (std::size_t x = 0; x < width - lag; x += 7)
        d.push_back(std::fabs(plane[y * width + x] - plane[y * width + x + lag]));
  }
  const float q50 = quantile_select(d, 0.5);
  return num::fmax_nan(1.4826f * q50 / 1.4142135f, 0.00001f);
}

std::vector<float> line_mask(std::span<const float> plane, float sigma, float p5) {
  const float span = std::max(2.5f * sigma, 1e-9f);
  return map_line_plane(
      plane.size(), [&](std::size_t i) { return smooth01((plane[i] - p5 - 0.5f * sigma) / span); });
}

std::vector<LeakPoint> leak_curve(std::vector<std::array<float, 2>> pairs) { return leak_curve_of(pairs); }

namespace {

std::vector<LeakPoint> leak_curve_of(std::span<const std::array<float, 2>> pairs) {
  std::vector<LeakPoint> curve;
  if (pairs.size() < 2400) return curve;
  const std::size_t bin = pairs.size() / 24;
  // Bin k holds elements k*bin .. (k+1)*bin - 1 of the pairs in stable
  // order of a. With fewer than 2^32 pairs the pool sorts them by (a,
  // place), which is that order.
  std::array<float, 24> qa{}, qb{};
  if (pairs.size() <= std::numeric_limits<std::uint32_t>::max()) {
    util::OverwriteVector<PlacedPair> placed(pairs.size());
    par::for_chunks(pairs.size(), par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) placed[i] = {pairs[i][0], pairs[i][1], static_cast<std::uint32_t>(i)};
    });
    const auto before = [](const PlacedPair& l, const PlacedPair& r) {
      if (less_nan_last(l.a, r.a)) return true;
      if (less_nan_last(r.a, l.a)) return false;
      return l.place < r.place;
    };
    // A bin's quantiles depend only on which pairs it holds, not on their
    // order within it, as long as values that compare equal have the same
    // bits: true unless a zero (of either sign) or a NaN is among them.
    // Then selecting the bin edges (ranks k*bin) groups the pairs into the
    // bins of the sorted order without sorting them; otherwise they are
    // sorted.
    const std::size_t awkward = par::reduce_chunks(
        pairs.size(), par::min_band_samples, std::size_t{0},
        [&](std::size_t lo, std::size_t hi) {
          std::size_t c = 0;
          for (std::size_t i = lo; i < hi; ++i) {
            const float a = pairs[i][0], b = pairs[i][1];
            c += (a == a && b == b && a != 0.0f && b != 0.0f) ? 0 : 1;
          }
          return c;
        },
        [](std::size_t x, std::size_t y) { return x + y; });
    const bool plain = awkward == 0;
    if (plain) {
      const auto at = [&](std::size_t k) { return placed.begin() + static_cast<std::ptrdiff_t>(k * bin); };
      if (24 * bin < placed.size()) std::nth_element(placed.begin(), at(24), placed.end(), before);
      // Bins lo..hi-1 (lying at ranks lo*bin .. hi*bin - 1) split at their middle edge.
      const auto split = [&](const auto& self, std::size_t lo, std::size_t hi) -> void {
        if (hi - lo < 2) return;
        const std::size_t mid = (lo + hi) / 2;
        std::nth_element(at(lo), at(mid), at(hi), before);
        tbb::parallel_invoke([&] { self(self, lo, mid); }, [&] { self(self, mid, hi); });
      };
      split(split, 0, 24);
    } else {
      tbb::parallel_sort(placed.begin(), placed.end(), before);
    }
    par::for_each_index(24, [&](std::size_t k) {
      util::OverwriteVector<float> as(bin), bs(bin);
      for (std::size_t i = 0; i < bin; ++i) {
        as[i] = placed[k * bin + i].a;
        bs[i] = placed[k * bin + i].b;
      }
      qa[k] = quantile_in(as, 0.5);
      qb[k] = quantile_in(bs, 0.1);
    });
  } else {
    std::vector<std::array<float, 2>> sorted(pairs.begin(), pairs.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& l, const auto& r) { return less_nan_last(l[0], r[0]); });
    std::vector<float> as, bs;
    for (std::size_t k = 0; k < 24; ++k) {
      as.clear();
      bs.clear();
      for (std::size_t i = k * bin; i < (k + 1) * bin; ++i) {
        as.push_back(sorted[i][0]);
        bs.push_back(sorted[i][1]);
      }
      qa[k] = quantile_in(as, 0.5);
      qb[k] = quantile_in(bs, 0.1);
    }
  }
  curve.push_back({0.0f, 0.0f});
  for (std::size_t k = 0; k < 24; ++k) curve.push_back({qa[k], num::fmax_nan(qb[k], curve.back().b)});
  return curve;
}

}  // namespace

float leak_at(std::span<const LeakPoint> curve, float x) noexcept {
  if (!(x > 0.0f) || curve.size() < 2) return 0.0f;
  for (std::size_t j = 1; j < curve.size(); ++j) {
    if (x <= curve[j].a) {
      const LeakPoint& p = curve[j - 1];
      const LeakPoint& q = curve[j];
      const float t = num::clamp((x - p.a) / std::max(q.a - p.a, 1e-9f), 0.0f, 1.0f);
      return p.b + t * (q.b - p.b);
    }
  }
  return curve.back().b * x / std::max(curve.back().a, 1e-9f);
}

std::vector<float> remove_leak(std::span<const float> plane, std::span<const float> excess,
                               std::span<const LeakPoint> curve) {
  const std::size_t n = std::min(plane.size(), excess.size());
  return map_line_plane(n, [&](std::size_t i) { return plane[i] - leak_at(curve, excess[i]); });
}

float signal_q25(std::span<const float> plane, std::span<const float> mask, float p5,
                 std::span<const std::size_t> interior) {
  std::vector<float> v;
  for (const std::size_t i : interior)
    if (mask[i] > 0.99f) v.push_back(plane[i] - p5);
  return quantile_select(v, 0.25);
}

float line_gain(float a_red, float a_oiii) noexcept {
  if (a_oiii > 0.00001f && a_red > 0.00001f) return num::clamp(a_red / a_oiii, 0.5f, 8.0f);
  return 1.0f;
}

std::vector<float> guided_filter(std::span<const float> guide, std::span<const float> input, std::size_t width,
                                 std::size_t height, float eps) {
  const std::size_t n = width * height;
  if (n == 0 || guide.size() < n || input.size() < n) return {};
  Plane s1(n), s2(n), s3(n), in(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
  const GuideMeans gm = guide_means(guide, width, height, s3);
  std::vector<float> out(n);
  guided_into(guide, gm, in, width, height, eps, s1, s2, s3, false, out);
  return out;
}

float interior_quantile(std::span<const float> plane, std::span<const std::size_t> interior, double q) {
  const std::size_t c = std::max<std::size_t>(interior.size() / 400000, 1);
  std::vector<float> v;
  v.reserve(interior.size() / c + 1);
  for (std::size_t k = 0; k < interior.size(); k += c) v.push_back(plane[interior[k]]);
  return quantile_select(v, q);
}

DualBandLines separate_lines(const ImageBuf& picture, std::span<const float> star_mask) {
  return separate_lines(picture, star_mask, process_environment());
}

DualBandLines separate_lines(const ImageBuf& picture, std::span<const float> star_mask, const EnvLookup& env) {
  DualBandLines out;
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::size_t n = w * h;
  if (picture.channels != 3 || picture.data.size() < 3 * n || star_mask.size() != n || n == 0) return out;

  // Working planes, each faulted in once and written over from step to
  // step; four of them end as the result's planes.
  // 1. The line planes (a sample that is not a number counts as 0) and the
  // luminance the ragged borders are measured on, from the raw lines.
  const auto finite_or_0 = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  const float* pr = picture.data.data();
  const float* pg = pr + n;
  const float* pb = pg + n;
  Plane rr(n), oo(n), scratch(n);
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float r = finite_or_0(pr[i]);
      const float o = (finite_or_0(pg[i]) + finite_or_0(pb[i])) * 0.5f;
      rr[i] = r;
      oo[i] = o;
      scratch[i] = 0.2126f * r + 0.7874f * o;
    }
  });
  auto timer = std::chrono::steady_clock::now();

  // 2. Denoise both lines (in place: without a network they stay as they are).
  bool learned_r = false, learned_o = false;
  tbb::parallel_invoke([&] { learned_r = denoise_line_in_place(rr, w, h, env); },
                       [&] { learned_o = denoise_line_in_place(oo, w, h, env); });
  out.denoised = learned_r && learned_o;
  timing_mark("  denoise both lines", timer, env);

  // 3. Ragged borders from the raw lines; fill under the stars (the mask's
  // own means once for both lines), Rf and Of over Rd and Od.
  const RaggedWidths widths = ragged_widths(scratch, w, h);
  Plane p4(n), p5(n), p6(n), p7(n);
  {
    MaskMeans mm{std::move(p4), std::move(p5)};
    map_into(mm.wt24, [&](std::size_t i) { return 1.0f - star_mask[i]; });
    triple_blur_into(mm.wt24, w, h, 6, scratch, mm.wt6);
    triple_blur_into(mm.wt24, w, h, 24, scratch, mm.wt24);
    fill_into(rr, star_mask, mm, w, h, p6, p7, scratch, rr);
    fill_into(oo, star_mask, mm, w, h, p6, p7, scratch, oo);
    p4 = std::move(mm.wt6);
    p5 = std::move(mm.wt24);
  }
  Plane& rf = rr;
  Plane& of = oo;
  timing_mark("  fill + ragged", timer, env);

  // 4. Coverage, smoothing and the H-alpha mask.
  Plane& coverage = p5;
  coverage_weight_into(w, h, widths, ramp_width(w, h), coverage);
  const Interior interior = interior_runs(coverage, w, h);
  Plane& s_r = p6;
  Plane& s_o = p7;
  triple_blur_into(rf, w, h, 7, scratch, s_r);
  triple_blur_into(of, w, h, 7, scratch, s_o);
  const float sigma_r = lag_noise(s_r, w, h, 21);
  const float sigma_o = lag_noise(s_o, w, h, 21);
  const float p5_r = run_quantile(s_r, interior, 0.05);
  const float p5_o = run_quantile(s_o, interior, 0.05);
  const float span_r = std::max(2.5f * sigma_r, 1e-9f);
  // line_mask(s_r, sigma_r, p5_r) at i.
  const auto m_r = [&](std::size_t i) { return smooth01((s_r[i] - p5_r - 0.5f * sigma_r) / span_r); };
  timing_mark("  smooth + masks", timer, env);

  // 5. Leak curve and gain.
  std::vector<LeakPoint> curve;
  {
    auto pairs = gather_interior<std::array<float, 2>>(interior, [&](std::size_t i, auto& v) {
      const float a = s_r[i] - p5_r;
      if (m_r(i) > 0.99f && a > 4.0f * sigma_r) v.push_back({a, s_o[i] - p5_o});
    });
    curve = leak_curve_of(pairs);
  }
  out.leak_points = curve.size();
  const bool sorted_curve = a_never_decreases(curve);
  const auto leak = [&](float x) { return sorted_curve ? leak_at_sorted(curve, x) : leak_at(curve, x); };
  map_into(s_o, [&](std::size_t i) { return s_o[i] - leak(s_r[i] - p5_r); });
  map_into(of, [&](std::size_t i) { return of[i] - leak(rf[i] - p5_r); });
  const float p5_o2 = run_quantile(s_o, interior, 0.05);
  float g = 1.0f;
  {
    const float span_o = std::max(2.5f * sigma_o, 1e-9f);
    auto vr = gather_interior<float>(interior, [&](std::size_t i, auto& v) {
      if (m_r(i) > 0.99f) v.push_back(s_r[i] - p5_r);
    });
    auto vo = gather_interior<float>(interior, [&](std::size_t i, auto& v) {
      if (smooth01((s_o[i] - p5_o2 - 0.5f * sigma_o) / span_o) > 0.99f) v.push_back(s_o[i] - p5_o2);
    });
    float a_r = 0.0f, a_o = 0.0f;
    tbb::parallel_invoke([&] { a_r = quantile_in(vr, 0.25); }, [&] { a_o = quantile_in(vo, 0.25); });
    g = line_gain(a_r, a_o);
  }
  out.gain = g;
  timing_mark("  leak + gain", timer, env);

  // 6. The large-scale weight.
  Plane& weight = p4;
  {
    Plane& l_r = s_r;
    Plane& l_o = s_o;
    triple_blur_into(s_r, w, h, 15, scratch, l_r);
    triple_blur_into(s_o, w, h, 15, scratch, l_o);
    const float tau_r = lag_noise(l_r, w, h, 45);
    const float tau_o = lag_noise(l_o, w, h, 45);
    const float sigma_c = num::fmax_nan(std::sqrt(tau_r * tau_r + g * g * tau_o * tau_o), 0.000001f);
    const float p5_lr = run_quantile(l_r, interior, 0.05);
    const float p5_lo = run_quantile(l_o, interior, 0.05);
    Plane& d = l_r;
    map_into(d, [&](std::size_t i) { return (l_r[i] - p5_lr) + g * (l_o[i] - p5_lo); });
    line_filter_into(d, w, h, 40, 1, 0, LineOp::minimum, l_o);
    line_filter_into(l_o, w, h, 40, 0, 1, LineOp::minimum, d);
    line_filter_into(d, w, h, 40, 1, 0, LineOp::maximum, l_o);
    line_filter_into(l_o, w, h, 40, 0, 1, LineOp::maximum, d);
    Plane& wl = d;
    triple_blur_into(d, w, h, 15, scratch, wl);
    const float q25 = run_quantile(wl, interior, 0.25);
    const float q75 = run_quantile(wl, interior, 0.75);
    const float hi = num::fmax_nan(q75, q25 + 0.00001f);
    const float q10 = run_quantile(wl, interior, 0.10);
    const float q30 = run_quantile(wl, interior, 0.30);
    const float s = num::fmax_nan((q30 - q10) / 0.757f, 0.000001f);
    const float t = q10 + 1.2816f * s;
    const float span4 = std::max(4.0f * s, 1e-9f);
    const std::size_t above =
        count_interior(interior, [&](std::size_t i) { return smooth01((wl[i] - t - 4.0f * s) / span4) > 0.5f; });
    out.signal_share =
        static_cast<float>(above) / static_cast<float>(std::max<std::size_t>(interior.count, 1));
    if (env && env("NIGHTLOOM_DUALBAND_TIMING")) {
      for (const int k : {1, 2, 3, 4, 6}) {
        const float ks = static_cast<float>(k) * s;
        const std::size_t c = count_interior(interior, [&](std::size_t i) { return wl[i] - t > ks; });
        const float share = static_cast<float>(c) / static_cast<float>(std::max<std::size_t>(interior.count, 1));
        std::fprintf(stderr, "dualband real share above %d sigma: %.4f\n", k, static_cast<double>(share));
      }
    }
    const float span_q = std::max(hi - q25, 1e-9f);
    const float span_t = std::max(1.5f * s, 1e-9f);
    map_into(weight, [&](std::size_t i) {
      const float v = wl[i];
      const float wt = coverage[i] * smooth01((v - q25) / span_q) * smooth01((v / sigma_c - 2.5f) / 2.5f) *
                       smooth01((v - t - 0.5f * s) / span_t);
      return std::isfinite(wt) ? wt : 0.0f;
    });
  }
  timing_mark("  weight (large scale + opening)", timer, env);

  // 7. Guided filtering of the line planes (the guide's means once); each
  // line is filtered over itself.
  {
    Plane& guide = s_o;
    map_into(guide, [&](std::size_t i) { return 0.2126f * rf[i] + 0.7874f * of[i]; });
    Plane& s1 = s_r;
    triple_blur_into(guide, w, h, 7, scratch, s1);
    const float p5_g = run_quantile(s1, interior, 0.05);
    const float q99 = run_quantile(guide, interior, 0.99) - p5_g;
    const float e = 0.2f * num::fmax_nan(q99, 0.0001f);
    const float eps = e * e;
    const GuideMeans gm = guide_means(guide, w, h, scratch);
    Plane s2(n);
    map_into(rf, [&](std::size_t i) { return std::max(rf[i] - p5_r, 0.0f); });
    guided_into(guide, gm, rf, w, h, eps, s1, s2, scratch, true, rf);
    map_into(of, [&](std::size_t i) { return g * std::max(of[i] - p5_o2, 0.0f); });
    guided_into(guide, gm, of, w, h, eps, s1, s2, scratch, true, of);
  }
  out.weight.swap(weight);
  out.halpha.swap(rf);
  out.oiii.swap(of);
  out.coverage.swap(coverage);
  timing_mark("  guided filter", timer, env);
  return out;
}

}  // namespace nightloom::dualband
