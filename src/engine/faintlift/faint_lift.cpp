#include "engine/faintlift/faint_lift.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::faintlift {
namespace {

/// The value at sorted position floor(m / 2) (total order); 0 when empty.
float middle(std::vector<float> v) { return v.empty() ? 0.0f : stats::upper_median(v); }

/// The value at sorted position round(q (m - 1)), halves away from zero.
float at_quantile(std::vector<float> v, float q) { return stats::percentile(v, q); }

float smoothstep01(float t) { return t * t * (3.0f - 2.0f * t); }

}  // namespace

std::string debug_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const float a = std::fabs(v);
  char buf[64];
  if (a != 0.0f && (a < 1e-4f || a >= 1e16f)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_form(const FaintLiftReport& r) {
  return fmt::format("FaintLiftReport {{ gain: {}, area: {}, level: {}, bin: {}, shown: {} }}", debug_f32(r.gain),
                     debug_f32(r.area), debug_f32(r.level), r.bin, debug_f32(r.shown));
}

std::string debug_form(const std::optional<FaintLiftReport>& r) {
  return r ? "Some(" + debug_form(*r) + ")" : std::string("None");
}

std::size_t block_side(std::size_t width, std::size_t height) noexcept {
  const double b = std::round(static_cast<double>(std::min(width, height)) / 270.0);
  if (b <= 2) return 2;
  if (b >= 32) return 32;
  return static_cast<std::size_t>(b);
}

std::vector<float> block_means(std::span<const float> plane, std::span<const float> mask, std::size_t width,
                               std::size_t b, std::size_t gw, std::size_t gh) {
  std::vector<float> out(gw * gh);
  par::for_chunks(gw * gh, 64, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t k = c0; k < c1; ++k) {
      const std::size_t i = k % gw, j = k / gw;
      double sum = 0;
      std::size_t count = 0;
      for (std::size_t y = j * b; y < j * b + b; ++y)
        for (std::size_t x = i * b; x < i * b + b; ++x) {
          const std::size_t p = y * width + x;
          const float v = plane[p];
          if (!(mask[p] < 0.2f) || !std::isfinite(v)) continue;
          sum += v;
          ++count;
        }
      out[k] = 4 * count >= b * b && count > 0 ? static_cast<float>(sum / static_cast<double>(count))
                                                : std::numeric_limits<float>::quiet_NaN();
    }
  });
  return out;
}

std::vector<float> box_mean_grid(std::span<const float> grid, std::size_t gw, std::size_t gh, std::size_t r) {
  std::vector<float> out(grid.begin(), grid.end());
  if (r == 0 || gw == 0 || gh == 0) return out;
  const auto ri = static_cast<std::ptrdiff_t>(r);
  const float div = static_cast<float>((2 * r + 1) * (2 * r + 1));
  for (std::size_t j = 0; j < gh; ++j)
    for (std::size_t i = 0; i < gw; ++i) {
      float sum = 0;
      for (std::ptrdiff_t dy = -ri; dy <= ri; ++dy) {
        const auto y = static_cast<std::size_t>(
            std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(j) + dy, 0, static_cast<std::ptrdiff_t>(gh) - 1));
        for (std::ptrdiff_t dx = -ri; dx <= ri; ++dx) {
          const auto x = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(i) + dx, 0,
                                                                             static_cast<std::ptrdiff_t>(gw) - 1));
          sum += grid[y * gw + x];
        }
      }
      out[j * gw + i] = sum / div;
    }
  return out;
}

float sample_grid_bilinear(std::span<const float> a, std::size_t gw, std::size_t gh, std::size_t b, std::size_t x,
                           std::size_t y) noexcept {
  const float bf = static_cast<float>(b);
  const float fx = num::clamp((static_cast<float>(x) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gw - 1));
  const float fy = num::clamp((static_cast<float>(y) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gh - 1));
  const auto ix = static_cast<std::size_t>(fx), iy = static_cast<std::size_t>(fy);
  const std::size_t ix1 = std::min(ix + 1, gw - 1), iy1 = std::min(iy + 1, gh - 1);
  const float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
  return (1 - ty) * ((1 - tx) * a[iy * gw + ix] + tx * a[iy * gw + ix1]) +
         ty * ((1 - tx) * a[iy1 * gw + ix] + tx * a[iy1 * gw + ix1]);
}

namespace {

std::vector<float> channel_grid(std::span<const float> plane, std::span<const float> mask, std::size_t w,
                                std::size_t b, std::size_t gw, std::size_t gh) {
  std::vector<float> g = block_means(plane, mask, w, b, gw, gh);
  // Hole filling from the finite neighbours, one ring per pass.
  for (std::size_t pass = 0; pass < gw + gh; ++pass) {
    const std::vector<float> copy = g;
    std::size_t left = 0;
    bool any_hole = false;
    for (std::size_t j = 0; j < gh; ++j)
      for (std::size_t i = 0; i < gw; ++i) {
        if (std::isfinite(copy[j * gw + i])) continue;
        any_hole = true;
        float sum = 0;
        std::size_t n = 0;
        for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
          for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
            const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(i) + dx, y = static_cast<std::ptrdiff_t>(j) + dy;
            if (x < 0 || y < 0 || x >= static_cast<std::ptrdiff_t>(gw) || y >= static_cast<std::ptrdiff_t>(gh)) continue;
            const float v = copy[static_cast<std::size_t>(y) * gw + static_cast<std::size_t>(x)];
            if (std::isfinite(v)) {
              sum += v;
              ++n;
            }
          }
        if (n) g[j * gw + i] = sum / static_cast<float>(n);
        else ++left;
      }
    if (!any_hole || left == 0) break;
  }
  for (float& v : g)
    if (!std::isfinite(v)) v = 0.0f;
  // 3 x 3 median, then 3 x 3 mean, edges replicated.
  std::vector<float> med(g.size());
  for (std::size_t j = 0; j < gh; ++j)
    for (std::size_t i = 0; i < gw; ++i) {
      std::array<float, 9> v{};
      std::size_t k = 0;
      for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          const auto x = static_cast<std::size_t>(
              std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(i) + dx, 0, static_cast<std::ptrdiff_t>(gw) - 1));
          const auto y = static_cast<std::size_t>(
              std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(j) + dy, 0, static_cast<std::ptrdiff_t>(gh) - 1));
          v[k++] = g[y * gw + x];
        }
      std::nth_element(v.begin(), v.begin() + 4, v.end());
      med[j * gw + i] = v[4];
    }
  return box_mean_grid(med, gw, gh, 1);
}

}  // namespace

std::optional<FaintLiftReport> lift_faint_nebula(ImageBuf& picture, std::span<const float> star_mask,
                                                 std::span<const StarDisc> discs, bool fill, bool emission_flag,
                                                 const FaintLiftOptions& o) {
  const std::size_t w = picture.width, h = picture.height, n_px = picture.plane_size();
  const std::size_t channels = n_px ? std::min(picture.channels, picture.data.size() / n_px) : 0;
  if (w < 64 || h < 64 || star_mask.size() != n_px || channels == 0) return std::nullopt;
  std::vector<float> mask(star_mask.begin(), star_mask.end());
  for (const StarDisc& d : discs) {
    const auto x0 = static_cast<std::ptrdiff_t>(std::max(std::floor(d.x - d.radius), 0.0f));
    const auto x1 = std::min(static_cast<std::ptrdiff_t>(std::ceil(d.x + d.radius)), static_cast<std::ptrdiff_t>(w) - 1);
    const auto y0 = static_cast<std::ptrdiff_t>(std::max(std::floor(d.y - d.radius), 0.0f));
    const auto y1 = std::min(static_cast<std::ptrdiff_t>(std::ceil(d.y + d.radius)), static_cast<std::ptrdiff_t>(h) - 1);
    for (std::ptrdiff_t py = y0; py <= y1; ++py)
      for (std::ptrdiff_t px = x0; px <= x1; ++px) {
        const float dx = static_cast<float>(px) - d.x, dy = static_cast<float>(py) - d.y;
        if (dx * dx + dy * dy <= d.radius * d.radius) mask[static_cast<std::size_t>(py) * w + static_cast<std::size_t>(px)] = 1.0f;
      }
  }
  const std::size_t b = block_side(w, h), gw = w / b, gh = h / b, n = gw * gh;
  if (gw < 16 || gh < 16) return std::nullopt;

  std::vector<std::vector<float>> g(channels);
  for (std::size_t c = 0; c < channels; ++c) g[c] = channel_grid(picture.plane(c), mask, w, b, gw, gh);
  const bool colour = channels >= 3;
  std::vector<float> lum(n);
  for (std::size_t k = 0; k < n; ++k)
    lum[k] = colour ? 0.2126f * g[0][k] + 0.7152f * g[1][k] + 0.0722f * g[2][k] : g[0][k];

  const float sky = fill ? at_quantile(lum, 0.1f) : middle(lum);
  std::vector<float> d;
  for (const float l : lum)
    if (l <= sky) d.push_back(sky - l);
  if (d.size() < 64) return std::nullopt;
  const float sigma = std::max(1.4826f * middle(d), 1e-5f);

  std::vector<float> sky_c(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    if (fill) {
      double sum = 0;
      std::size_t count = 0;
      for (std::size_t k = 0; k < n; ++k)
        if (lum[k] <= sky) {
          sum += g[c][k];
          ++count;
        }
      sky_c[c] = static_cast<float>(sum / static_cast<double>(std::max<std::size_t>(count, 1)));
    } else {
      sky_c[c] = middle(g[c]);
    }
  }

  const bool emission = emission_flag && colour;
  std::vector<float> e(n, 0.0f);
  if (emission) {
    std::vector<float> x(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = g[0][k] - 0.5f * (g[1][k] + g[2][k]);
    const float mx = middle(x);
    std::vector<float> below;
    for (const float v : x)
      if (v <= mx) below.push_back(mx - v);
    const float sx = below.empty() ? 1e-6f : std::max(1.4826f * middle(below), 1e-6f);
    for (std::size_t k = 0; k < n; ++k) e[k] = g[0][k] > sky_c[0] ? (x[k] - mx) / sx : 0.0f;
  }

  std::vector<float> wgt(n);
  for (std::size_t k = 0; k < n; ++k) {
    float z = (lum[k] - sky) / sigma;
    if (emission) z = std::max(z, e[k] / 1.5f);
    const float t = num::clamp((z - o.z_start) / std::max(o.z_full - o.z_start, 1e-6f), 0.0f, 1.0f);
    float wk = smoothstep01(t);
    if (wk > 0 && fill && colour) {
      const float d0 = g[0][k] - sky_c[0], d1 = g[1][k] - sky_c[1], d2 = g[2][k] - sky_c[2];
      const float m = (d0 + d1 + d2) / 3.0f;
      const float ex = m > 0 ? (d0 - 0.5f * (d1 + d2)) / m - 0.1f : -0.1f;
      const float u = num::clamp(ex / 0.3f, 0.0f, 1.0f);
      wk *= smoothstep01(u);
    }
    wgt[k] = wk;
  }
  const std::vector<float> w2 = box_mean_grid(box_mean_grid(wgt, gw, gh, 2), gw, gh, 2);
  std::vector<float> v;
  std::vector<std::size_t> lifted;
  for (std::size_t k = 0; k < n; ++k)
    if (w2[k] > 0.5f) {
      v.push_back(lum[k] - sky);
      lifted.push_back(k);
    }
  const float area = static_cast<float>(v.size()) / static_cast<float>(n);

  if (const char* path = std::getenv("NIGHTLOOM_DIAG_LIFTMAP")) {
    std::ofstream out(path, std::ios::binary);
    out << fmt::format("P5 {} {} 255\n", gw, gh);
    for (const float x : w2)
      out.put(static_cast<char>(std::min(255.0f, std::floor(num::clamp(x, 0.0f, 1.0f) * 255.0f))));
  }
  if (std::getenv("NIGHTLOOM_DIAG_STATS"))
    std::fputs(fmt::format("faint lift grid {}x{} bin {}: sky {:.4f} sigma {:.5f} area {:.4f} level {:.4f}\n", gw, gh,
                           b, sky, sigma, area, at_quantile(v, 0.9f))
                   .c_str(),
               stderr);

  if (area < 0.001f) return std::nullopt;
  const float q = fill ? 0.75f : 0.9f;
  const float level = at_quantile(v, q);
  float l2 = level;
  if (emission) {
    std::vector<float> rise;
    rise.reserve(lifted.size());
    for (const std::size_t k : lifted)
      rise.push_back(std::max({g[0][k] - sky_c[0], g[1][k] - sky_c[1], g[2][k] - sky_c[2]}));
    l2 = at_quantile(rise, q);
  }
  if (!(l2 > 0.0f)) return std::nullopt;
  float gain = level > 0 ? num::clamp(o.target_level / level, 1.0f, o.max_gain) : o.max_gain;
  if (emission && l2 * gain < 0.1f) gain = num::clamp(0.1f / l2, gain, 9.0f);

  if (!(gain > 1.0001f)) {
    if (emission) return FaintLiftReport{1.0f, area, l2, b, l2};
    return std::nullopt;
  }
  const float headroom = std::max(1.0f - sky, 0.001f);
  // The bilinear weights depend on the column or the row only: tabulated
  // once, so the apply reads each pixel once and the grid rows it needs.
  // Each value is the same expression sample_grid_bilinear evaluates.
  std::vector<std::size_t> cx0(w), cx1(w);
  std::vector<float> ctx(w);
  const float bf = static_cast<float>(b);
  for (std::size_t x = 0; x < w; ++x) {
    const float fx = num::clamp((static_cast<float>(x) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gw - 1));
    cx0[x] = static_cast<std::size_t>(fx);
    cx1[x] = std::min(cx0[x] + 1, gw - 1);
    ctx[x] = fx - static_cast<float>(cx0[x]);
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const std::vector<float> src = emission && gain > 3.0f ? box_mean_grid(g[c], gw, gh, 2) : g[c];
    std::vector<float> a(n);
    for (std::size_t k = 0; k < n; ++k) a[k] = (src[k] - sky_c[c]) * (gain - 1.0f) * w2[k];
    float* plane = picture.data.data() + c * n_px;
    par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const float fy = num::clamp((static_cast<float>(y) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gh - 1));
        const auto iy = static_cast<std::size_t>(fy);
        const std::size_t iy1 = std::min(iy + 1, gh - 1);
        const float ty = fy - static_cast<float>(iy);
        const float* r0 = a.data() + iy * gw;
        const float* r1 = a.data() + iy1 * gw;
        float* row = plane + y * w;
        for (std::size_t x = 0; x < w; ++x) {
          const float tx = ctx[x];
          const float amount = (1 - ty) * ((1 - tx) * r0[cx0[x]] + tx * r0[cx1[x]]) +
                               ty * ((1 - tx) * r1[cx0[x]] + tx * r1[cx1[x]]);
          if (amount == 0.0f) continue;
          row[x] = std::max(row[x] + amount * std::max(1.0f - row[x], 0.0f) / headroom, 0.0f);
        }
      }
    });
  }
  return FaintLiftReport{gain, area, l2, b, l2 * gain};
}

}  // namespace nightloom::faintlift
