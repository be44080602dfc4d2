/*
 * Reduces a stack's luminance plane to single numbers, each function working alone with no shared
 * state. The sharpness and noise measures first ask measure_disc for the planet and look only at
 * pixels inside a circle well short of its limb. The elongation measure needs no disc: it sets a
 * threshold from the picture's own brightness ranking and takes moments of what lies above it.
 */
#include "engine/derotate/stack_measures.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/derotate/globe.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/pixels/wavelet.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::derotate {

namespace {

// Chunk borders decide the order in which doubles are added, so another value here may change the
// last bits of the sharpness.
constexpr std::size_t rows_per_chunk = 16;

// The half pixel moves index (x, y) to its centre, the convention cx and cy use.
bool within(const PlanetDisc& disc, double limit, std::size_t x, std::size_t y) {
  const double dx = static_cast<double>(x) + 0.5 - disc.cx;
  const double dy = static_cast<double>(y) + 0.5 - disc.cy;
  return dx * dx + dy * dy <= limit * limit;
}

}  // namespace

float stack_sharpness(const ImageBuf& stack) {
  const std::size_t w = stack.width, h = stack.height;
  if (h < 3 || w < 3) return 0.0f;
  const std::optional<PlanetDisc> disc = measure_disc(stack);
  if (!disc) return 0.0f;
  const std::vector<float> L = imagebuf::luminance(stack);
  if (L.size() != w * h) return 0.0f;
  const double limit = 0.85 * disc->radius;
  struct Sums {
    double edge = 0.0, level = 0.0;
    std::size_t count = 0;
  };
  // Index lo stands for row lo + 1, so with h = 10 the indices 0 to 7 visit rows 1 to 8 and the
  // reads at x - w and x + w stay in the plane.
  const Sums s = par::reduce_chunks(
      h - 2, rows_per_chunk, Sums{},
      [&](std::size_t lo, std::size_t hi) {
        Sums p;
        for (std::size_t y = lo + 1; y < hi + 1; ++y) {
          const float* row = L.data() + y * w;
          for (std::size_t x = 1; x + 1 < w; ++x) {
            if (!within(*disc, limit, x, y)) continue;
            const double v = row[x];
            const double lap = 4.0 * v - row[x - 1] - row[x + 1] - row[x - w] - row[x + w];
            p.edge += std::abs(lap);
            p.level += v;
            ++p.count;
          }
        }
        return p;
      },
      [](Sums acc, const Sums& p) {
        acc.edge += p.edge;
        acc.level += p.level;
        acc.count += p.count;
        return acc;
      });
  if (s.count == 0 || !(s.level > 0.0)) return 0.0f;
  // Scaling the picture scales both sums alike, so the ratio ignores exposure; a constant added to
  // the background does change it.
  return static_cast<float>(s.edge / s.level);
}

std::optional<float> stack_noise(const ImageBuf& stack) {
  const std::optional<PlanetDisc> disc = measure_disc(stack);
  if (!disc) return std::nullopt;
  const std::size_t w = stack.width, h = stack.height;
  const std::vector<float> L = imagebuf::luminance(stack);
  if (L.size() != w * h) return std::nullopt;
  const std::vector<float> b2 = planetary::gaussian_blur(L, w, h, 2.0f);
  const std::vector<float> b6 = planetary::gaussian_blur(L, w, h, 6.0f);
  if (b2.size() != L.size() || b6.size() != L.size()) return std::nullopt;
  struct Triple {
    float smoothness, residual, level;
  };
  std::vector<Triple> triples;
  const double limit = 0.7 * disc->radius;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (!within(*disc, limit, x, y)) continue;
      const std::size_t i = y * w + x;
      triples.push_back({std::abs(b2[i] - b6[i]), L[i] - b2[i], L[i]});
    }
  }
  const std::size_t k = triples.size();
  // The minimum leaves at least 100 pixels in the quarter below, so its divisions never meet zero.
  if (k < 400) return std::nullopt;
  // Equal keys keep their row-major order, which fixes both the pixels chosen and the order of the
  // float sums.
  std::stable_sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return num::total_order_key(a.smoothness) < num::total_order_key(b.smoothness);
  });
  const std::size_t quarter = k / 4;
  float mean = 0.0f;
  for (std::size_t i = 0; i < quarter; ++i) mean += triples[i].residual;
  mean /= static_cast<float>(quarter);
  float variance = 0.0f;
  for (std::size_t i = 0; i < quarter; ++i) {
    const float d = triples[i].residual - mean;
    variance += d * d;
  }
  variance /= static_cast<float>(quarter);
  // Unlike the variance, the level averages all k pixels, not just the smooth quarter.
  float level = 0.0f;
  for (const Triple& t : triples) level += t.level;
  level /= static_cast<float>(k);
  if (!(level > 0.0f)) return std::nullopt;
  return std::sqrt(variance) / level;
}

std::optional<double> bright_elongation(const ImageBuf& stack) {
  const std::size_t w = stack.width, h = stack.height;
  const std::vector<float> L = imagebuf::luminance(stack);
  if (L.size() != w * h || L.empty()) return std::nullopt;
  const std::vector<float> smooth = wavelet::atrous_smooth(L, w, h, 1);
  if (smooth.size() != L.size()) return std::nullopt;
  // NaN would break the ordering std::sort relies on, so only finite samples are ranked.
  std::vector<float> finite;
  finite.reserve(smooth.size());
  for (float v : smooth) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  const std::size_t k = finite.size();
  if (k < 64) return std::nullopt;
  std::sort(finite.begin(), finite.end());
  const float median = finite[k / 2];
  // Skips the top ten-thousandth: with k = 1000000 it takes index 999899, passing over 100
  // samples. Below 10000 samples it is the maximum.
  const float high = finite[k - 1 - k / 10000];
  if (!(high > median)) return std::nullopt;
  const float threshold = median + 0.1f * (high - median);
  double n = 0.0, sx = 0.0, sy = 0.0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (!(smooth[y * w + x] > threshold)) continue;
      n += 1.0;
      sx += static_cast<double>(x);
      sy += static_cast<double>(y);
    }
  }
  if (n < 50.0) return std::nullopt;
  const double mx = sx / n, my = sy / n;
  // This pass must repeat the threshold test of the first one, because n and the means belong to
  // that set of pixels.
  double ixx = 0.0, iyy = 0.0, ixy = 0.0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (!(smooth[y * w + x] > threshold)) continue;
      const double dx = static_cast<double>(x) - mx, dy = static_cast<double>(y) - my;
      ixx += dx * dx;
      iyy += dy * dy;
      ixy += dx * dy;
    }
  }
  ixx /= n;
  iyy /= n;
  ixy /= n;
  const double m = (ixx + iyy) / 2.0;
  // m + d and m - d are the eigenvalues of the 2 x 2 covariance matrix. With ixx = 9, iyy = 1 and
  // ixy = 0, m = 5 and d = 4, giving sqrt(9 / 1) = 3. The floor of 1e-9 keeps a subject one pixel
  // thick from dividing by zero.
  const double d = std::sqrt(ixy * ixy + (ixx - iyy) * (ixx - iyy) / 4.0);
  return std::sqrt((m + d) / std::max(m - d, 1e-9));
}

}  // namespace nightloom::derotate
