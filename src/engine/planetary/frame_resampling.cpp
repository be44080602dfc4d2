#include "engine/planetary/frame_resampling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/planetary/env_switch.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

/// The 4 x 4 taps of one bicubic position: clamped row and column indices
/// and the Catmull-Rom weights, the same arithmetic as
/// ImageBuf::sample_bicubic so results match it bit for bit.
struct Taps {
  std::size_t col[4];
  std::size_t row[4];
  float wx[4];
  float wy[4];
};

inline void weights(float t, float w[4]) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  w[0] = (t2 - 0.5f * t3) - 0.5f * t;
  w[1] = (1.5f * t3 - 2.5f * t2) + 1.0f;
  w[2] = 0.5f * t + (2.0f * t2 - 1.5f * t3);
  w[3] = 0.5f * t3 - 0.5f * t2;
}

inline Taps make_taps(float x, float y, std::size_t width, std::size_t height) {
  Taps t;
  x = num::clamp_keep_nan(x, 0.0f, static_cast<float>(width - 1));
  y = num::clamp_keep_nan(y, 0.0f, static_cast<float>(height - 1));
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const std::int64_t ix = num::sat_cast<std::int64_t>(fx);
  const std::int64_t iy = num::sat_cast<std::int64_t>(fy);
  weights(x - fx, t.wx);
  weights(y - fy, t.wy);
  const std::int64_t max_x = static_cast<std::int64_t>(width) - 1;
  const std::int64_t max_y = static_cast<std::int64_t>(height) - 1;
  for (int i = 0; i < 4; ++i) {
    t.col[i] = static_cast<std::size_t>(num::clamp<std::int64_t>(ix - 1 + i, 0, max_x));
    t.row[i] = static_cast<std::size_t>(num::clamp<std::int64_t>(iy - 1 + i, 0, max_y));
  }
  return t;
}

inline float apply_taps(const Taps& t, const float* plane, std::size_t width) {
  float result = 0.0f;
  for (int j = 0; j < 4; ++j) {
    const float* r = plane + t.row[j] * width;
    float acc = 0.0f;
    for (int i = 0; i < 4; ++i) acc += r[t.col[i]] * t.wx[i];
    result += acc * t.wy[j];
  }
  return result;
}

}  // namespace

void reshape_for_overwrite(ImageBuf& out, std::size_t w, std::size_t h, std::size_t c) {
  if (out.data.size() != w * h * c) out = ImageBuf::for_overwrite(w, h, c);
  out.width = w;
  out.height = h;
  out.channels = c;
}

namespace {

/// The column (or row) half of the bicubic taps at one position: clamped
/// indices and weights, exactly as make_taps forms them for that axis.
struct AxisTaps {
  std::size_t idx[4];
  float wt[4];
  bool outside = false;  ///< below 0 or beyond the last sample (NaN is inside)
};

inline AxisTaps make_axis_taps(float v, std::size_t size) {
  AxisTaps a;
  const float max_v = static_cast<float>(size - 1);
  a.outside = v < 0.0f || v > max_v;
  v = num::clamp_keep_nan(v, 0.0f, max_v);
  const float fv = std::floor(v);
  const std::int64_t iv = num::sat_cast<std::int64_t>(fv);
  weights(v - fv, a.wt);
  const std::int64_t max_i = static_cast<std::int64_t>(size) - 1;
  for (int i = 0; i < 4; ++i) {
    a.idx[i] = static_cast<std::size_t>(num::clamp<std::int64_t>(iv - 1 + i, 0, max_i));
  }
  return a;
}

/// Output (x, y) of every plane samples (pos_x(x), pos_y(y)); outside the
/// frame gives 0. The position of a column depends on the column only and
/// that of a row on the row only, so the taps of each are made once per
/// call; the arithmetic per sample is that of apply_taps.
template <class PosX, class PosY>
void resample_zero_outside(const ImageBuf& image, std::size_t out_w, std::size_t out_h,
                           PosX&& pos_x, PosY&& pos_y, ImageBuf& out) {
  reshape_for_overwrite(out, out_w, out_h, image.channels);
  const std::size_t w = image.width, h = image.height;
  const std::size_t in_plane = w * h, out_plane = out_w * out_h;
  std::vector<AxisTaps> cols(out_w);
  for (std::size_t x = 0; x < out_w; ++x) cols[x] = make_axis_taps(pos_x(x), w);
  par::for_rows(out_h, out_w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const AxisTaps row = make_axis_taps(pos_y(y), h);
      for (std::size_t x = 0; x < out_w; ++x) {
        const AxisTaps& col = cols[x];
        const std::size_t o = y * out_w + x;
        // NaN positions fail every comparison and are sampled (clamped), as
        // the sampler treats them.
        if (col.outside || row.outside) {
          for (std::size_t c = 0; c < image.channels; ++c) out.data[c * out_plane + o] = 0.0f;
          continue;
        }
        Taps t;
        for (int i = 0; i < 4; ++i) {
          t.col[i] = col.idx[i];
          t.wx[i] = col.wt[i];
          t.row[i] = row.idx[i];
          t.wy[i] = row.wt[i];
        }
        for (std::size_t c = 0; c < image.channels; ++c) {
          out.data[c * out_plane + o] =
              num::clamp_keep_nan(apply_taps(t, image.data.data() + c * in_plane, w), 0.0f, 1.0f);
        }
      }
    }
  });
}

}  // namespace

void warp_frame_into(const ImageBuf& image, float dx, float dy, ImageBuf& out) {
  if (image.empty()) {
    out = image.clone();
    return;
  }
  if (std::fabs(dx) < min_shift_px && std::fabs(dy) < min_shift_px) {
    reshape_for_overwrite(out, image.width, image.height, image.channels);
    std::copy(image.data.begin(), image.data.end(), out.data.begin());
    return;
  }
  resample_zero_outside(
      image, image.width, image.height, [&](std::size_t x) { return dx + static_cast<float>(x); },
      [&](std::size_t y) { return dy + static_cast<float>(y); }, out);
}

ImageBuf warp_frame(const ImageBuf& image, float dx, float dy) {
  ImageBuf out;
  warp_frame_into(image, dx, dy, out);
  return out;
}

void shift_and_scale_into(const ImageBuf& image, float dx, float dy, float scale, ImageBuf& out) {
  if (std::fabs(scale - 1.0f) < min_shift_px) {
    warp_frame_into(image, dx, dy, out);
    return;
  }
  const std::size_t out_w = std::max<std::size_t>(
      num::round_sat<std::size_t>(scale * static_cast<float>(image.width)), 1);
  const std::size_t out_h = std::max<std::size_t>(
      num::round_sat<std::size_t>(scale * static_cast<float>(image.height)), 1);
  if (image.empty()) {
    reshape_for_overwrite(out, out_w, out_h, image.channels);
    std::fill(out.data.begin(), out.data.end(), 0.0f);
    return;
  }
  const float inv = 1.0f / scale;
  resample_zero_outside(
      image, out_w, out_h,
      [&](std::size_t x) { return ((static_cast<float>(x) + 0.5f) * inv - 0.5f) + dx; },
      [&](std::size_t y) { return ((static_cast<float>(y) + 0.5f) * inv - 0.5f) + dy; }, out);
}

ImageBuf shift_and_scale(const ImageBuf& image, float dx, float dy, float scale) {
  ImageBuf out;
  shift_and_scale_into(image, dx, dy, scale, out);
  return out;
}

ImageBuf warp_by_points(const ImageBuf& image, std::span<const PointOffset> points,
                        std::array<float, 2> fallback) {
  ImageBuf out;
  warp_by_points_into(image, points, fallback, out);
  return out;
}

void warp_by_points_into(const ImageBuf& image, std::span<const PointOffset> points,
                         std::array<float, 2> fallback, ImageBuf& out) {
  if (image.empty()) {
    out = image.clone();
    return;
  }
  const std::size_t w = image.width, h = image.height, plane = w * h;
  reshape_for_overwrite(out, w, h, image.channels);
  const std::size_t n = points.size();
  std::vector<float> px(n), pdx(n), pdy(n);
  for (std::size_t k = 0; k < n; ++k) {
    px[k] = points[k].x;
    pdx[k] = points[k].dx;
    pdy[k] = points[k].dy;
  }
  std::vector<float> xs(w);
  for (std::size_t x = 0; x < w; ++x) xs[x] = static_cast<float>(x);
  // The cost is w*h*points: rows are banded finely enough to spread a frame
  // over every worker even when it is small.
  const std::size_t band = std::max<std::size_t>(w, par::min_band_samples / std::max<std::size_t>(n, 1));
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> s(w), sx(w), sy(w);
    for (std::size_t y = y0; y < y1; ++y) {
      const float fy = static_cast<float>(y);
      std::fill(s.begin(), s.end(), 0.0f);
      std::fill(sx.begin(), sx.end(), 0.0f);
      std::fill(sy.begin(), sy.end(), 0.0f);
      // Points outer, pixels inner: every pixel still sums its points in
      // list order, and the inner loop runs across the row in vector lanes.
      for (std::size_t k = 0; k < n; ++k) {
        const float ddy = fy - points[k].y;
        const float ry = ddy * ddy;
        const float xk = px[k], ox = pdx[k], oy = pdy[k];
        float* __restrict ps = s.data();
        float* __restrict psx = sx.data();
        float* __restrict psy = sy.data();
        const float* __restrict pxs = xs.data();
        for (std::size_t x = 0; x < w; ++x) {
          const float ddx = pxs[x] - xk;
          const float wk = 1.0f / ((ddx * ddx + ry) + 64.0f);
          ps[x] += wk;
          psx[x] += wk * ox;
          psy[x] += wk * oy;
        }
      }
      for (std::size_t x = 0; x < w; ++x) {
        float dx = fallback[0], dy = fallback[1];
        if (s[x] > 0.0f) {
          dx = sx[x] / s[x];
          dy = sy[x] / s[x];
        }
        const Taps t = make_taps(static_cast<float>(x) + dx, fy + dy, w, h);
        const std::size_t o = y * w + x;
        for (std::size_t c = 0; c < image.channels; ++c) {
          out.data[c * plane + o] =
              num::clamp_keep_nan(apply_taps(t, image.data.data() + c * plane, w), 0.0f, 1.0f);
        }
      }
    }
  }, band);
}

bool warp_spline_enabled() {
  static const bool enabled = env_default_on("NIGHTLOOM_WARP_SPLINE");
  return enabled;
}

}  // namespace nightloom::planetary
