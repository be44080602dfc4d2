#include "engine/stacking/local_normalisation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/finishing/background.hpp"
#include "engine/stars/star_background.hpp"
#include "imagebuf/imagebuf.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::localnorm {

namespace {

constexpr int surface_degree = 2;
constexpr std::size_t pixel_chunk = std::size_t{1} << 16;
// The spread of the difference plane is measured on fewer than 400,000 of
// its samples: every step-th one, step = max(n / 200000, 1).
constexpr std::size_t spread_samples = 200000;

struct Extent {
  float lo = std::numeric_limits<float>::quiet_NaN();
  float hi = std::numeric_limits<float>::quiet_NaN();
};

}  // namespace

std::size_t tile_side(std::size_t width, std::size_t height) noexcept {
  return std::clamp<std::size_t>(std::min(width, height) / 24, 24, 128);
}

bool normalise_to_reference(ImageBuf& frame, const ImageBuf& reference) {
  const std::size_t w = frame.width, h = frame.height;
  if (w != reference.width || h != reference.height || frame.channels != reference.channels ||
      frame.channels == 0 || w < min_side_px || h < min_side_px) {
    return false;
  }
  const std::size_t n = w * h;

  // D = L(frame) - L(reference), in one pass over both pictures.
  util::OverwriteVector<float> diff(n);
  {
    const std::size_t last = std::min<std::size_t>(frame.channels - 1, 2);
    const float* fr = frame.data.data();
    const float* rr = reference.data.data();
    par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
      if (frame.channels == 1) {
        for (std::size_t i = lo; i < hi; ++i) diff[i] = fr[i] - rr[i];
        return;
      }
      for (std::size_t i = lo; i < hi; ++i) {
        const float lf = imagebuf::luminance_of(fr[i], fr[n + i], fr[last * n + i]);
        const float lr = imagebuf::luminance_of(rr[i], rr[n + i], rr[last * n + i]);
        diff[i] = lf - lr;
      }
    });
  }

  // Spread of D about its (upper) median, from a strided subset.
  const std::size_t step = std::max<std::size_t>(n / spread_samples, 1);
  std::vector<float> kept;
  kept.reserve(n / step + 1);
  for (std::size_t i = 0; i < n; i += step) {
    if (std::isfinite(diff[i])) kept.push_back(diff[i]);
  }
  if (kept.empty()) return false;
  const float centre = stats::upper_median(kept);
  const float spread = stats::mad_sigma(kept, centre);

  // Tile levels of D and the surface fitted to the well-covered ones.
  const std::size_t t = tile_side(w, h);
  const stars::BackgroundGrid grid = stars::background_grid(diff, w, h, t);
  std::vector<background::SkySample> samples;
  samples.reserve(grid.levels.size());
  const double wd = static_cast<double>(w), hd = static_cast<double>(h);
  for (std::size_t iy = 0; iy < grid.ny; ++iy) {
    for (std::size_t ix = 0; ix < grid.nx; ++ix) {
      const std::size_t k = iy * grid.nx + ix;
      const float level = grid.levels[k];
      if (!(grid.coverage[k] >= min_tile_coverage) || !std::isfinite(level)) continue;
      // The centre of a full tile, even for a smaller last tile.
      const double px = static_cast<double>(t / 2 + ix * t);
      const double py = static_cast<double>(t / 2 + iy * t);
      samples.push_back({2.0 * px / wd - 1.0, 2.0 * py / hd - 1.0, level});
    }
  }
  const auto model = background::fit_model(samples, surface_degree);
  if (!model || model->coefficients.size() != background::term_count(surface_degree)) return false;
  // Terms in the fit's order: 1, y, y^2, x, x y, x^2.
  const std::vector<double>& k = model->coefficients;

  // The surface G at every pixel (reusing the difference plane), and its extent.
  util::OverwriteVector<float>& surface = diff;
  std::vector<double> xs(w);
  for (std::size_t x = 0; x < w; ++x) xs[x] = 2.0 * static_cast<double>(x) / wd - 1.0;
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const double yn = 2.0 * static_cast<double>(y) / hd - 1.0;
      const double c0 = k[0] + k[1] * yn + k[2] * yn * yn;
      const double c1 = k[3] + k[4] * yn;
      float* row = surface.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        const double xn = xs[x];
        row[x] = static_cast<float>(c0 + c1 * xn + k[5] * xn * xn);
      }
    }
  });
  const Extent extent = par::reduce_chunks(
      n, pixel_chunk, Extent{},
      [&](std::size_t lo, std::size_t hi) {
        Extent e;
        for (std::size_t i = lo; i < hi; ++i) {
          e.lo = num::fmin_nan(e.lo, surface[i]);
          e.hi = num::fmax_nan(e.hi, surface[i]);
        }
        return e;
      },
      [](Extent a, Extent b) {
        return Extent{num::fmin_nan(a.lo, b.lo), num::fmax_nan(a.hi, b.hi)};
      });
  const float range = extent.hi - extent.lo;
  const float floor_spread = std::isnan(spread) ? 1e-7f : std::max(spread, 1e-7f);
  if (!std::isfinite(range) || range < min_range_spreads * floor_spread) return false;

  // Mean of the surface, summed in f32 per chunk and folded in chunk order.
  const float total = par::reduce_chunks(
      n, pixel_chunk, 0.0f,
      [&](std::size_t lo, std::size_t hi) {
        float s = 0.0f;
        for (std::size_t i = lo; i < hi; ++i) s += surface[i];
        return s;
      },
      [](float a, float b) { return a + b; });
  const float mean = total / static_cast<float>(n);

  for (std::size_t c = 0; c < frame.channels; ++c) {
    background::subtract_model(frame.plane_mut(c), surface, mean);
  }
  return true;
}

}  // namespace nightloom::localnorm
