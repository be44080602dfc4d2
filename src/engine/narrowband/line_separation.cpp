#include "engine/narrowband/line_separation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <tbb/parallel_invoke.h>

#include "engine/narrowband/coverage.hpp"
#include "engine/narrowband/dualband_denoise.hpp"
#include "engine/pixels/box_mean.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::dualband {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// NaN-last strict order: every number before NaN.
bool less_nan_last(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

template <LineOp Op>
inline float pick(float a, float b) noexcept {
  if constexpr (Op == LineOp::minimum) {
    return num::fmin_nan(a, b);
  } else {
    return num::fmax_nan(a, b);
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

// Columns filtered as strips of whole rows: the same running scheme as
// filter_line with rows for samples, so every access walks along a row.
template <LineOp Op>
void filter_columns(std::span<const float> in, std::size_t w, std::size_t hgt, std::size_t r,
                    std::span<float> out) {
  constexpr std::size_t strip = 128;
  const std::size_t m = hgt + 2 * r;
  const std::size_t k = 2 * r + 1;
  par::for_chunks(w, strip, [&](std::size_t x0, std::size_t x1) {
    const std::size_t sw = x1 - x0;
    std::vector<float> g(m * sw), h(m * sw);
    const auto row_of = [&](std::size_t j) -> const float* {
      return (j < r || j >= r + hgt) ? nullptr : in.data() + (j - r) * w + x0;
    };
    for (std::size_t b = 0; b < m; b += k) {
      const std::size_t e = std::min(b + k, m);
      for (std::size_t j = b; j < e; ++j) {
        float* gj = g.data() + j * sw;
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
      for (std::size_t j = e; j-- > b;) {
        float* hj = h.data() + j * sw;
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
    }
    for (std::size_t y = 0; y < hgt; ++y) {
      const float* hy = h.data() + y * sw;
      const float* gy = g.data() + (y + 2 * r) * sw;
      float* o = out.data() + y * w + x0;
      for (std::size_t x = 0; x < sw; ++x) o[x] = pick<Op>(hy[x], gy[x]);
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
std::vector<float> map_plane(std::size_t n, Fn&& fn) {
  std::vector<float> out(n);
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = fn(i);
  });
  return out;
}

std::vector<float> box(std::span<const float> p, std::size_t w, std::size_t h, std::size_t r) {
  return starmgmt::box_blur(p, w, h, r);
}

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

float quantile_select(std::vector<float>& values, double q) {
  if (values.empty()) return 0.0f;
  const double pos = std::round(q * static_cast<double>(values.size() - 1));
  const auto idx = static_cast<std::size_t>(std::clamp(pos, 0.0, static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(idx), values.end(), less_nan_last);
  return values[idx];
}

std::vector<float> line_filter(std::span<const float> plane, std::size_t width, std::size_t height,
                               std::size_t radius, int dx, int dy, LineOp op) {
  const std::size_t n = width * height;
  if (plane.size() < n) return {plane.begin(), plane.end()};
  const bool known = (dx == 1 && (dy == 0 || dy == 1 || dy == -1)) || (dx == 0 && dy == 1);
  if (!known || radius == 0 || n == 0) return {plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(n)};
  std::vector<float> out(n);
  if (op == LineOp::minimum) {
    filter_plane<LineOp::minimum>(plane.first(n), width, height, radius, dx, dy, out);
  } else {
    filter_plane<LineOp::maximum>(plane.first(n), width, height, radius, dx, dy, out);
  }
  return out;
}

std::vector<float> triple_box_blur(std::span<const float> plane, std::size_t width, std::size_t height,
                                   std::size_t radius) {
  std::vector<float> a = box(plane, width, height, radius);
  std::vector<float> b = box(a, width, height, radius);
  return box(b, width, height, radius);
}

std::vector<float> fill_under_mask(std::span<const float> plane, std::span<const float> mask, std::size_t width,
                                   std::size_t height) {
  const std::size_t n = width * height;
  if (plane.size() < n || mask.size() < n) return {plane.begin(), plane.end()};
  const std::vector<float> w = map_plane(n, [&](std::size_t i) { return 1.0f - mask[i]; });
  const std::vector<float> pw = map_plane(n, [&](std::size_t i) { return plane[i] * w[i]; });
  const std::vector<float> wt6 = triple_box_blur(w, width, height, 6);
  const std::vector<float> pw6 = triple_box_blur(pw, width, height, 6);
  const std::vector<float> wt24 = triple_box_blur(w, width, height, 24);
  const std::vector<float> pw24 = triple_box_blur(pw, width, height, 24);
  return map_plane(n, [&](std::size_t i) {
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
  return map_plane(plane.size(), [&](std::size_t i) { return smooth01((plane[i] - p5 - 0.5f * sigma) / span); });
}

std::vector<LeakPoint> leak_curve(std::vector<std::array<float, 2>> pairs) {
  std::vector<LeakPoint> curve;
  if (pairs.size() < 2400) return curve;
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& l, const auto& r) { return less_nan_last(l[0], r[0]); });
  const std::size_t bin = pairs.size() / 24;
  curve.push_back({0.0f, 0.0f});
  std::vector<float> as, bs;
  for (std::size_t k = 0; k < 24; ++k) {
    as.clear();
    bs.clear();
    for (std::size_t i = k * bin; i < (k + 1) * bin; ++i) {
      as.push_back(pairs[i][0]);
      bs.push_back(pairs[i][1]);
    }
    const float a = quantile_select(as, 0.5);
    const float b = num::fmax_nan(quantile_select(bs, 0.1), curve.back().b);
    curve.push_back({a, b});
  }
  return curve;
}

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
  return map_plane(n, [&](std::size_t i) { return plane[i] - leak_at(curve, excess[i]); });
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
  constexpr std::size_t r = 20;
  std::vector<float> a, b;
  {
    const std::vector<float> mi = box(guide, width, height, r);
    const std::vector<float> mp = box(input, width, height, r);
    std::vector<float> cii, cip;
    {
      const std::vector<float> ii = map_plane(n, [&](std::size_t i) { return guide[i] * guide[i]; });
      cii = box(ii, width, height, r);
    }
    {
      const std::vector<float> ip = map_plane(n, [&](std::size_t i) { return guide[i] * input[i]; });
      cip = box(ip, width, height, r);
    }
    a = map_plane(n, [&](std::size_t i) {
      return (cip[i] - mi[i] * mp[i]) / (std::max(cii[i] - mi[i] * mi[i], 0.0f) + eps);
    });
    b = map_plane(n, [&](std::size_t i) { return mp[i] - a[i] * mi[i]; });
  }
  const std::vector<float> ma = box(a, width, height, r);
  const std::vector<float> mb = box(b, width, height, r);
  return map_plane(n, [&](std::size_t i) { return ma[i] * guide[i] + mb[i]; });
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

  // 1. The line planes; a sample that is not a number counts as 0.
  const auto finite_or_0 = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  const float* pr = picture.data.data();
  const float* pg = pr + n;
  const float* pb = pg + n;
  std::vector<float> rr = map_plane(n, [&](std::size_t i) { return finite_or_0(pr[i]); });
  std::vector<float> oo = map_plane(n, [&](std::size_t i) { return (finite_or_0(pg[i]) + finite_or_0(pb[i])) * 0.5f; });
  auto timer = std::chrono::steady_clock::now();

  // 2. Denoise both lines.
  DenoisedLine rd, od;
  tbb::parallel_invoke([&] { rd = denoise_line(rr, w, h, env); }, [&] { od = denoise_line(oo, w, h, env); });
  out.denoised = rd.learned && od.learned;
  timing_mark("  denoise both lines", timer, env);

  // 3. Fill under the stars; ragged borders from the raw lines.
  std::vector<float> rf = fill_under_mask(rd.plane, star_mask, w, h);
  std::vector<float> of = fill_under_mask(od.plane, star_mask, w, h);
  rd = {};
  od = {};
  RaggedWidths widths;
  {
    const std::vector<float> y = map_plane(n, [&](std::size_t i) { return 0.2126f * rr[i] + 0.7874f * oo[i]; });
    widths = ragged_widths(y, w, h);
  }
  rr = {};
  oo = {};
  timing_mark("  fill + ragged", timer, env);

  // 4. Coverage, smoothing and the H-alpha mask.
  out.coverage = coverage_weight(w, h, widths, ramp_width(w, h));
  const std::vector<std::size_t> interior = coverage_interior(out.coverage);
  std::vector<float> s_r = triple_box_blur(rf, w, h, 7);
  std::vector<float> s_o = triple_box_blur(of, w, h, 7);
  const float sigma_r = lag_noise(s_r, w, h, 21);
  const float sigma_o = lag_noise(s_o, w, h, 21);
  const float p5_r = interior_quantile(s_r, interior, 0.05);
  const float p5_o = interior_quantile(s_o, interior, 0.05);
  const std::vector<float> m_r = line_mask(s_r, sigma_r, p5_r);
  timing_mark("  smooth + masks", timer, env);

  // 5. Leak curve and gain.
  std::vector<LeakPoint> curve;
  {
    std::vector<std::array<float, 2>> pairs;
    for (const std::size_t i : interior) {
      const float a = s_r[i] - p5_r;
      if (m_r[i] > 0.99f && a > 4.0f * sigma_r) pairs.push_back({a, s_o[i] - p5_o});
    }
    curve = leak_curve(std::move(pairs));
  }
  out.leak_points = curve.size();
  {
    const std::vector<float> xr = map_plane(n, [&](std::size_t i) { return s_r[i] - p5_r; });
    s_o = remove_leak(s_o, xr, curve);
  }
  {
    const std::vector<float> xr = map_plane(n, [&](std::size_t i) { return rf[i] - p5_r; });
    of = remove_leak(of, xr, curve);
  }
  const float p5_o2 = interior_quantile(s_o, interior, 0.05);
  float g = 1.0f;
  {
    const std::vector<float> m_o = line_mask(s_o, sigma_o, p5_o2);
    const float a_r = signal_q25(s_r, m_r, p5_r, interior);
    const float a_o = signal_q25(s_o, m_o, p5_o2, interior);
    g = line_gain(a_r, a_o);
  }
  out.gain = g;
  timing_mark("  leak + gain", timer, env);

  // 6. The large-scale weight.
  {
    std::vector<float> l_r = triple_box_blur(s_r, w, h, 15);
    std::vector<float> l_o = triple_box_blur(s_o, w, h, 15);
    s_r = {};
    s_o = {};
    const float tau_r = lag_noise(l_r, w, h, 45);
    const float tau_o = lag_noise(l_o, w, h, 45);
    const float sigma_c = num::fmax_nan(std::sqrt(tau_r * tau_r + g * g * tau_o * tau_o), 0.000001f);
    const float p5_lr = interior_quantile(l_r, interior, 0.05);
    const float p5_lo = interior_quantile(l_o, interior, 0.05);
    std::vector<float> d = map_plane(n, [&](std::size_t i) { return (l_r[i] - p5_lr) + g * (l_o[i] - p5_lo); });
    l_r = {};
    l_o = {};
    d = line_filter(d, w, h, 40, 1, 0, LineOp::minimum);
    d = line_filter(d, w, h, 40, 0, 1, LineOp::minimum);
    d = line_filter(d, w, h, 40, 1, 0, LineOp::maximum);
    d = line_filter(d, w, h, 40, 0, 1, LineOp::maximum);
    const std::vector<float> wl = triple_box_blur(d, w, h, 15);
    d = {};
    const float q25 = interior_quantile(wl, interior, 0.25);
    const float q75 = interior_quantile(wl, interior, 0.75);
    const float hi = num::fmax_nan(q75, q25 + 0.00001f);
    const float q10 = interior_quantile(wl, interior, 0.10);
    const float q30 = interior_quantile(wl, interior, 0.30);
    const float s = num::fmax_nan((q30 - q10) / 0.757f, 0.000001f);
    const float t = q10 + 1.2816f * s;
    std::size_t above = 0;
    const float span4 = std::max(4.0f * s, 1e-9f);
    for (const std::size_t i : interior)
      if (smooth01((wl[i] - t - 4.0f * s) / span4) > 0.5f) ++above;
    out.signal_share = static_cast<float>(above) / static_cast<float>(std::max<std::size_t>(interior.size(), 1));
    if (env && env("NIGHTLOOM_DUALBAND_TIMING")) {
      for (const int k : {1, 2, 3, 4, 6}) {
        std::size_t c = 0;
        for (const std::size_t i : interior)
          if (wl[i] - t > static_cast<float>(k) * s) ++c;
        const float share = static_cast<float>(c) / static_cast<float>(std::max<std::size_t>(interior.size(), 1));
        std::fprintf(stderr, "dualband real share above %d sigma: %.4f\n", k, static_cast<double>(share));
      }
    }
    const float span_q = std::max(hi - q25, 1e-9f);
    const float span_t = std::max(1.5f * s, 1e-9f);
    out.weight = map_plane(n, [&](std::size_t i) {
      const float v = wl[i];
      const float wt = out.coverage[i] * smooth01((v - q25) / span_q) * smooth01((v / sigma_c - 2.5f) / 2.5f) *
                       smooth01((v - t - 0.5f * s) / span_t);
      return std::isfinite(wt) ? wt : 0.0f;
    });
  }
  timing_mark("  weight (large scale + opening)", timer, env);

  // 7. Guided filtering of the line planes.
  {
    const std::vector<float> guide = map_plane(n, [&](std::size_t i) { return 0.2126f * rf[i] + 0.7874f * of[i]; });
    float p5_g = 0.0f;
    {
      const std::vector<float> sg = triple_box_blur(guide, w, h, 7);
      p5_g = interior_quantile(sg, interior, 0.05);
    }
    const float q99 = interior_quantile(guide, interior, 0.99) - p5_g;
    const float e = 0.2f * num::fmax_nan(q99, 0.0001f);
    const float eps = e * e;
    {
      const std::vector<float> in_r = map_plane(n, [&](std::size_t i) { return std::max(rf[i] - p5_r, 0.0f); });
      out.halpha = guided_filter(guide, in_r, w, h, eps);
    }
    {
      const std::vector<float> in_o = map_plane(n, [&](std::size_t i) { return g * std::max(of[i] - p5_o2, 0.0f); });
      out.oiii = guided_filter(guide, in_o, w, h, eps);
    }
    const auto clean = [](std::vector<float>& p) {
      par::for_chunks(p.size(), par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) p[i] = std::isnan(p[i]) ? 0.0f : std::max(p[i], 0.0f);
      });
    };
    clean(out.halpha);
    clean(out.oiii);
  }
  timing_mark("  guided filter", timer, env);
  return out;
}

}  // namespace nightloom::dualband
