/*
 * Sharpens a picture by running a model on its luminance and moving every channel by the resulting
 * luminance change. deblur_luminance works from one luminance plane taken before any edit: the
 * restored plane is blended back to the measured one around saturated regions, then held up by a
 * local floor, and its difference from the measured plane is applied channel by channel.
 * floor_grid and floor_plane supply that floor as two halves of one scheme, coarse medians and
 * their interpolation, so they must agree on the node spacing. Parallel chunks write separate
 * pixels or grid rows and need no locks.
 */
#include "pipeline/stack/deblur_luminance.hpp"

#include <algorithm>
#include <cmath>

#include "engine/pixels/blur.hpp"
#include "engine/restoration/tiled_restoration.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

namespace {

// floor_plane divides by a literal 8.0f, so the two values have to change together.
constexpr std::size_t grid_step = 8;
constexpr std::ptrdiff_t window_half = 16;
constexpr float blur_sigma = 3.0f;
constexpr std::size_t pixel_chunk = 65536;

// Element k/2 of the finite samples in ascending order, 0 when none.
float sky_level(std::span<const float> l) {
  std::vector<float> s;
  s.reserve(l.size() / 7 + 1);
  // Only every seventh sample is read, so the result is the median of that subset, not of the
  // whole plane.
  for (std::size_t i = 0; i < l.size(); i += 7) {
    if (std::isfinite(l[i])) s.push_back(l[i]);
  }
  if (s.empty()) return 0.0f;
  const auto mid = s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2);
  std::nth_element(s.begin(), mid, s.end());
  return *mid;
}

}  // namespace

std::vector<float> floor_grid(std::span<const float> plane, std::size_t width, std::size_t height) {
  // Rounds up so that a partial last cell still gets a node: width 20 gives 27 / 8 = 3 nodes, at x
  // = 0, 8 and 16.
  const std::size_t gw = (width + grid_step - 1) / grid_step;
  const std::size_t gh = (height + grid_step - 1) / grid_step;
  std::vector<float> grid(gw * gh);
  const auto w = static_cast<std::ptrdiff_t>(width);
  const auto h = static_cast<std::ptrdiff_t>(height);
  par::for_chunks(gh, 1, [&](std::size_t gy_lo, std::size_t gy_hi) {
    std::vector<float> window;
    window.reserve(static_cast<std::size_t>(4 * window_half * window_half));
    for (std::size_t gy = gy_lo; gy < gy_hi; ++gy) {
      const auto cy = static_cast<std::ptrdiff_t>(gy * grid_step);
      // Windows are cut at the picture's edge, not padded: the node at 0, 0 sees rows and columns
      // 0 to 15, at most 256 samples instead of 1024.
      const std::ptrdiff_t y0 = std::max<std::ptrdiff_t>(cy - window_half, 0);
      const std::ptrdiff_t y1 = std::min(cy + window_half, h);
      for (std::size_t gx = 0; gx < gw; ++gx) {
        const auto cx = static_cast<std::ptrdiff_t>(gx * grid_step);
        const std::ptrdiff_t x0 = std::max<std::ptrdiff_t>(cx - window_half, 0);
        const std::ptrdiff_t x1 = std::min(cx + window_half, w);
        window.clear();
        for (std::ptrdiff_t y = y0; y < y1; ++y) {
          for (std::ptrdiff_t x = x0; x < x1; ++x) {
            const float v = plane[static_cast<std::size_t>(y * w + x)];
            // A NaN would break the ordering that nth_element relies on, so non-finite samples
            // must stay out of the window.
            if (std::isfinite(v)) window.push_back(v);
          }
        }
        float value = 0.0f;
        if (!window.empty()) {
          const auto mid = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2);
          std::nth_element(window.begin(), mid, window.end());
          value = *mid;
        }
        grid[gy * gw + gx] = value;
      }
    }
  });
  return grid;
}

std::vector<float> floor_plane(std::span<const float> grid, std::size_t width, std::size_t height) {
  const std::size_t gw = (width + grid_step - 1) / grid_step;
  const std::size_t gh = (height + grid_step - 1) / grid_step;
  std::vector<float> out(width * height);
  // A grid that does not belong to this picture size gives a plane of zeros, because the indexing
  // below assumes gw x gh nodes.
  if (grid.size() != gw * gh || gw == 0 || gh == 0) return out;
  par::for_rows(height, width, [&](std::size_t y_lo, std::size_t y_hi) {
    for (std::size_t y = y_lo; y < y_hi; ++y) {
      // Pixels beyond the last node keep its value instead of extrapolating: with height 20, row
      // 19 gives 2.375, held to node 2, so fy is 0 and y1 stays at 2.
      const float gy = std::min(static_cast<float>(y) / 8.0f, static_cast<float>(gh - 1));
      const auto y0 = static_cast<std::size_t>(gy);
      const std::size_t y1 = std::min(y0 + 1, gh - 1);
      const float fy = gy - static_cast<float>(y0);
      for (std::size_t x = 0; x < width; ++x) {
        const float gx = std::min(static_cast<float>(x) / 8.0f, static_cast<float>(gw - 1));
        const auto x0 = static_cast<std::size_t>(gx);
        const std::size_t x1 = std::min(x0 + 1, gw - 1);
        const float fx = gx - static_cast<float>(x0);
        const float top = grid[y0 * gw + x0] * (1.0f - fx) + grid[y0 * gw + x1] * fx;
        const float bottom = grid[y1 * gw + x0] * (1.0f - fx) + grid[y1 * gw + x1] * fx;
        out[y * width + x] = top * (1.0f - fy) + bottom * fy;
      }
    }
  });
  return out;
}

void deblur_luminance(ImageBuf& picture, const learned::Model& model, std::optional<std::span<const float>> weights,
                      float strength, const learned::TileProgress& progress) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::size_t n = w * h;
  if (n == 0 || picture.channels == 0 || picture.data.size() != n * picture.channels) return;
  if (weights && weights->size() != n) weights.reset();  // a plane of another size is not used

  // Planes: L, R (then P, then N), M (then W), T; Lb and one Cb at a time.
  std::vector<float> l = imagebuf::luminance(picture);
  // Nothing has been written to the picture yet, so returning on a failed or wrongly sized result
  // leaves it unchanged.
  auto restored = learned::restore_tiled_asinh(model, l, w, h, progress);
  if (!restored || restored->size() != n) return;
  std::vector<float> r = std::move(*restored);

  const float m = sky_level(l);
  // The threshold lies 5 % of the way from the sky level to white: a sky of 0.10 gives 0.10 + 0.90
  // x 0.05 = 0.145.
  const float t = m + (1.0f - m) * 0.05f;

  // Saturated seeds and the bright regions connected to them.
  std::vector<float> mask(n, 0.0f);
  std::vector<std::size_t> stack;
  const std::size_t colour_planes = std::min<std::size_t>(picture.channels, 3);
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated comparison so that a NaN luminance is rejected too. A seed needs both
    // this brightness and one of the first three channels at 0.95 or more.
    if (!(l[i] >= t)) continue;
    bool saturated = false;
    for (std::size_t c = 0; c < colour_planes && !saturated; ++c) saturated = picture.data[c * n + i] >= 0.95f;
    if (!saturated || mask[i] != 0.0f) continue;
    // Pixels are marked when pushed, not when popped, so each enters the stack at most once and
    // the fill ends. An explicit stack keeps large regions from causing deep recursion.
    mask[i] = 1.0f;
    stack.push_back(i);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      const std::size_t x = p % w;
      const std::size_t y = p / w;
      const auto visit = [&](std::size_t q) {
        if (mask[q] == 0.0f && l[q] >= t) {
          mask[q] = 1.0f;
          stack.push_back(q);
        }
      };
      if (x > 0) visit(p - 1);
      if (x + 1 < w) visit(p + 1);
      if (y > 0) visit(p - w);
      if (y + 1 < h) visit(p + w);
    }
  }
  std::vector<std::size_t>().swap(stack);
  std::vector<float> weight = planetary::gaussian_blur(mask, w, h, blur_sigma);
  std::vector<float>().swap(mask);
  par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // The factor amounts to twice the blurred mask, held to 1: a mask value of 0.25 gives an
      // even blend, and from 0.5 upwards the measured luminance is kept whole.
      const float wt = std::clamp(6.0f * (weight[i] / 3.0f), 0.0f, 1.0f);
      // P = W L + (1 - W) R, then the target N = max(P, min(L, T)) once T is known.
      r[i] = wt * l[i] + (1.0f - wt) * r[i];
    }
  });
  std::vector<float>().swap(weight);

  {
    const std::vector<float> grid = floor_grid(l, w, h);
    const std::vector<float> floor = floor_plane(grid, w, h);
    par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
      // The floor lifts a pixel no higher than its measured value. With a floor of 0.10 and a
      // restored 0.08, a measured 0.12 gives 0.10, but a measured 0.09 gives 0.09.
      for (std::size_t i = lo; i < hi; ++i) r[i] = std::fmax(r[i], std::fmin(l[i], floor[i]));
    });
  }
  const std::vector<float>& target = r;

  const std::vector<float> lb = planetary::gaussian_blur(l, w, h, blur_sigma);
  for (std::size_t c = 0; c < picture.channels; ++c) {
    auto plane = picture.plane_mut(c);
    // The blur must be taken before this channel is edited, so that cb and lb both describe the
    // original picture.
    const std::vector<float> cb = planetary::gaussian_blur(plane, w, h, blur_sigma);
    par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // Where the blurred luminance is almost zero or negative the quotient would be
        // meaningless, so the change passes through at ratio 1.
        float ratio = lb[i] > 1e-9f ? cb[i] / lb[i] : 1.0f;
        if (ratio < 0.0f) ratio = 0.0f;
        if (ratio > 5.0f) ratio = 5.0f;
        const float d = target[i] - l[i];
        // For example, strength 0.5, ratio 1.5 and a luminance rise of 0.10 add 0.075 to this
        // channel, before any pixel weight.
        const float change = weights ? strength * ratio * d * (*weights)[i] : strength * ratio * d;
        plane[i] = std::fmax(plane[i] + change, 0.0f);
      }
    });
  }
}

}  // namespace nightloom::pipeline
