#include "engine/restoration/deconvolution.hpp"

#include <algorithm>
#include <cmath>

#include "engine/pixels/wavelet.hpp"
#include "engine/stars/star_background.hpp"
#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::deconvolve {
namespace {

constexpr std::size_t chunk = 1 << 16;

template <class Fn>
void each(std::size_t n, Fn&& fn) {
  par::for_chunks(n, chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) fn(i);
  });
}

std::vector<float> sky_plane(std::span<const float> plane, std::size_t w, std::size_t h) {
  return grid_to_plane_par(stars::background_grid(plane, w, h, 64));
}

}  // namespace

std::vector<float> psf_kernel(float fwhm_px) {
  const float sigma = std::max(fwhm_px / 2.35482f, 0.4f);
  const int r = std::clamp(static_cast<int>(std::ceil(3.0f * sigma)), 1, 32);
  std::vector<float> taps(2 * static_cast<std::size_t>(r) + 1);
  float sum = 0.0f;
  for (int k = 0; k <= 2 * r; ++k) {
    const float d = static_cast<float>(k - r);
    taps[k] = std::exp(-(d * d) / (2.0f * sigma * sigma));
    sum += taps[k];
  }
  for (float& t : taps) t /= sum;
  return taps;
}

std::vector<float> convolve_separable(std::span<const float> plane, std::size_t width,
                                      std::size_t height, std::span<const float> taps) {
  std::vector<float> mid(plane.size()), out(plane.size());
  if (width == 0 || height == 0 || plane.size() != width * height || taps.empty()) {
    return std::vector<float>(plane.begin(), plane.end());
  }
  const auto h = static_cast<std::ptrdiff_t>((taps.size() - 1) / 2);
  const auto W = static_cast<std::ptrdiff_t>(width), H = static_cast<std::ptrdiff_t>(height);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* row = plane.data() + y * width;
      for (std::ptrdiff_t x = 0; x < W; ++x) {
        float s = 0.0f;
        for (std::size_t k = 0; k < taps.size(); ++k) {
          const std::ptrdiff_t xx = std::clamp<std::ptrdiff_t>(x - h + static_cast<std::ptrdiff_t>(k), 0, W - 1);
          s += taps[k] * row[xx];
        }
        mid[y * width + static_cast<std::size_t>(x)] = s;
      }
    }
  });
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      float* o = out.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) o[x] = 0.0f;
      for (std::size_t k = 0; k < taps.size(); ++k) {
        const std::ptrdiff_t yy =
            std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) - h + static_cast<std::ptrdiff_t>(k), 0, H - 1);
        const float* r = mid.data() + static_cast<std::size_t>(yy) * width;
        const float t = taps[k];
        for (std::size_t x = 0; x < width; ++x) o[x] += t * r[x];
      }
    }
  });
  return out;
}

std::vector<float> signal_weight(std::span<const float> plane, std::size_t width, std::size_t height) {
  const std::size_t len = plane.size();
  std::vector<float> out(len);
  const std::size_t step = std::max<std::size_t>(len / 400000, 1);
  std::vector<float> samples;
  for (std::size_t i = 0; i < len; i += step)
    if (std::isfinite(plane[i])) samples.push_back(plane[i]);
  if (samples.empty()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }
  const std::size_t n = samples.size();
  const float p05 = stats::select_in_place(samples, std::min(n - 1, n * 5 / 100));
  const std::vector<float> smooth = wavelet::atrous_smooth(plane, width, height, 1);
  std::vector<float> diffs;
  for (std::size_t i = 0; i < len && i < smooth.size(); i += step) {
    const float d = plane[i] - smooth[i];
    if (std::isfinite(d)) diffs.push_back(d);
  }
  float sigma = 1e-7f;
  if (!diffs.empty()) {
    const float c = stats::upper_median(diffs);
    sigma = std::max(stats::mad_sigma(diffs, c), 1e-7f);
  }
  each(len, [&](std::size_t i) {
    out[i] = std::clamp((plane[i] - p05 - 2.0f * sigma) / (8.0f * sigma), 0.0f, 1.0f);
  });
  return out;
}

ImageBuf deconvolve(const ImageBuf& picture, std::size_t iterations, bool undershoot_guard,
                    float fwhm_px) {
  if (iterations == 0 || !(fwhm_px > 0.0f) || picture.empty()) return picture.clone();
  const std::size_t W = picture.width, H = picture.height, n = picture.plane_size();
  const std::vector<float> taps = psf_kernel(fwhm_px);
  const float sigma = std::max(fwhm_px / 2.35482f, 0.4f);
  const std::vector<float> L = imagebuf::luminance(picture);
  const std::vector<float> S = signal_weight(L, W, H);

  // Protection around bright pixels: 1 inside `inner`, smoothstep to 0 at `outer`.
  std::vector<float> P;
  {
    const float inner = 2.0f * sigma + 2.0f, outer = 6.0f * sigma + 5.0f;
    const auto reach = static_cast<std::ptrdiff_t>(std::ceil(outer));
    for (std::size_t i = 0; i < n; ++i) {
      if (!(L[i] >= 0.5f)) continue;
      if (P.empty()) P.assign(n, 0.0f);
      const auto x = static_cast<std::ptrdiff_t>(i % W), y = static_cast<std::ptrdiff_t>(i / W);
      for (std::ptrdiff_t dy = -reach; dy <= reach; ++dy) {
        const std::ptrdiff_t yy = y + dy;
        if (yy < 0 || yy >= static_cast<std::ptrdiff_t>(H)) continue;
        for (std::ptrdiff_t dx = -reach; dx <= reach; ++dx) {
          const std::ptrdiff_t xx = x + dx;
          if (xx < 0 || xx >= static_cast<std::ptrdiff_t>(W)) continue;
          const float D = std::sqrt(static_cast<float>(dx * dx + dy * dy));
          float v;
          if (D <= inner) {
            v = 1.0f;
          } else if (D >= outer) {
            v = 0.0f;
          } else {
            const float t = (D - inner) / (outer - inner);
            v = 1.0f - t * t * (3.0f - 2.0f * t);
          }
          float& p = P[static_cast<std::size_t>(yy) * W + static_cast<std::size_t>(xx)];
          if (v > p) p = v;
        }
      }
    }
  }

  std::vector<float> E = L;
  const std::vector<float> B = sky_plane(L, W, H);
  std::vector<float> ratio(n);
  for (std::size_t it = 0; it < iterations; ++it) {
    const std::vector<float> blurred = convolve_separable(E, W, H, taps);
    each(n, [&](std::size_t i) {
      float r = blurred[i] > 1e-6f ? std::clamp(L[i] / blurred[i], 0.0f, 4.0f) : 1.0f;
      if (!P.empty()) r = 1.0f + (1.0f - P[i]) * (r - 1.0f);
      ratio[i] = r;
    });
    const std::vector<float> correction = convolve_separable(ratio, W, H, taps);
    each(n, [&](std::size_t i) {
      float e = std::max(E[i] * (1.0f + S[i] * (correction[i] - 1.0f)), 0.0f);
      if (undershoot_guard) {
        const float floor = L[i] <= B[i] ? L[i] : B[i] + 0.3f * (L[i] - B[i]);
        if (e < floor) e = floor;  // a NaN estimate stays
      }
      E[i] = e;
    });
  }
  if (!P.empty()) each(n, [&](std::size_t i) { E[i] = E[i] * (1.0f - P[i]) + P[i] * L[i]; });

  ImageBuf out(W, H, picture.channels);
  if (picture.channels == 1) {
    std::copy(E.begin(), E.end(), out.data.begin());
    return out;
  }
  std::vector<float> gain(n);
  each(n, [&](std::size_t i) { gain[i] = L[i] > 1e-6f ? std::clamp(E[i] / L[i], 0.0f, 8.0f) : 1.0f; });
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const auto v = picture.plane(c);
    std::vector<float> Bc;
    if (undershoot_guard) Bc = sky_plane(v, W, H);
    auto o = out.plane_mut(c);
    each(n, [&](std::size_t i) {
      const float floor = undershoot_guard ? (v[i] <= Bc[i] ? v[i] : Bc[i] + 0.3f * (v[i] - Bc[i])) : 0.0f;
      o[i] = std::max({gain[i] * v[i], 0.0f, floor});
    });
  }
  return out;
}

}  // namespace nightloom::deconvolve
