/*
 * Models the sky of each channel as a smooth surface and subtracts it while keeping the channel's
 * mean level. Tile levels from stars::background_grid feed one of two paths: a polynomial fitted
 * with outlier rejection and evaluated at every pixel, or a Gaussian smoothing of the selected sky
 * tiles followed by bilinear interpolation. Both paths end in surface_stats and subtract_model. A
 * separate assessment measures how uneven the sky is, first in luminance and then between colours,
 * and suggests a model without changing the picture. Positions are scaled so that the frame spans
 * -1 to 1, and the fit, the evaluation and the assessment share one order of coefficients.
 */
#include "engine/finishing/background.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::background {
namespace {

/// Samples per chunk of the element-wise passes and of the folded sums.
constexpr std::size_t pixel_chunk = 1 << 16;

/// x^e by square-and-multiply, in double precision.
double powi(double x, int e) {
  // For e = 3 the first round takes x and squares the base, the second multiplies x by x^2. An
  // exponent of 0 skips the loop and gives 1, even for x = 0, which the constant term needs.
  double result = 1.0;
  double base = x;
  bool first = true;
  while (e > 0) {
    if (e & 1) {
      result = first ? base : result * base;
      first = false;
    }
    e >>= 1;
    if (e > 0) base *= base;
  }
  return result;
}

/// Term vector of degree d at (x, y), in coefficient order.
void terms(int degree, double x, double y, std::span<double> phi) {
  // Degree 2 gives the order 1, y, y^2, x, xy, x^2. evaluate_model, evaluate_surface and the plane
  // in assess_gradient read coefficients in this same order, so a change here must be made in all
  // of them.
  std::size_t k = 0;
  for (int i = 0; i <= degree; ++i) {
    const double xi = powi(x, i);
    for (int j = 0; j <= degree - i; ++j) phi[k++] = xi * powi(y, j);
  }
}

// Equals term_count(3) = 4 * 5 / 2, the largest system fit_model accepts; a higher degree would
// overrun the fixed arrays.
constexpr std::size_t max_terms = 10;

/// Solves a t x t system (row-major `a`, right-hand side `b`) by Gaussian
/// elimination with partial pivoting; false for a pivot below 1e-12 or a
/// non-finite result. `a` and `b` are used as scratch.
bool solve(std::array<double, max_terms * max_terms>& a, std::array<double, max_terms>& b,
           std::size_t t, std::span<double> out) {
  for (std::size_t col = 0; col < t; ++col) {
    std::size_t pivot = col;
    double best = std::fabs(a[col * t + col]);
    for (std::size_t r = col + 1; r < t; ++r) {
      const double v = std::fabs(a[r * t + col]);
      if (v > best) {  // a later row wins only when strictly larger
        best = v;
        pivot = r;
      }
    }
    // Written as a negated comparison so that a NaN pivot is refused too.
    if (!(best >= 1e-12)) return false;
    if (pivot != col) {
      for (std::size_t c = 0; c < t; ++c) std::swap(a[col * t + c], a[pivot * t + c]);
      std::swap(b[col], b[pivot]);
    }
    for (std::size_t r = col + 1; r < t; ++r) {
      const double factor = a[r * t + col] / a[col * t + col];
      if (factor == 0.0) continue;
      for (std::size_t c = col; c < t; ++c) a[r * t + c] -= factor * a[col * t + c];
      b[r] -= factor * b[col];
    }
  }
  // Back substitution runs from the last row up, because row i needs the unknowns after it already
  // solved.
  for (std::size_t i = t; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < t; ++c) s -= a[i * t + c] * out[c];
    out[i] = s / a[i * t + i];
  }
  // Pivots come from the matrix alone, so a NaN on the right-hand side gets past the pivot test
  // and is caught here.
  for (std::size_t i = 0; i < t; ++i) {
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

/// Mean (summed in double, folded in pixel order), minimum and maximum of a surface.
struct SurfaceStats {
  // The extremes start at opposite infinities so that any finite pixel replaces them; an empty
  // surface keeps them as they are.
  double sum = 0.0;
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
};

SurfaceStats surface_stats(std::span<const float> surface) {
  return par::reduce_chunks(
      surface.size(), pixel_chunk, SurfaceStats{},
      [&](std::size_t lo, std::size_t hi) {
        SurfaceStats s;
        for (std::size_t i = lo; i < hi; ++i) {
          const float v = surface[i];
          s.sum += v;
          s.min = num::fmin_nan(s.min, v);
          s.max = num::fmax_nan(s.max, v);
        }
        return s;
      },
      [](SurfaceStats acc, const SurfaceStats& p) {
        acc.sum += p.sum;
        acc.min = num::fmin_nan(acc.min, p.min);
        acc.max = num::fmax_nan(acc.max, p.max);
        return acc;
      });
}

/// Writes the polynomial's value at every pixel of a width x height plane.
void evaluate_surface(std::span<const double> coefficients, int degree, std::size_t width,
                      std::size_t height, std::span<float> out) {
  // Column powers x^i, computed once; each row then costs one product per term.
  const std::size_t powers = static_cast<std::size_t>(degree) + 1;
  std::vector<double> xp(width * powers);
  for (std::size_t px = 0; px < width; ++px) {
    // Must stay the same mapping as in tile_samples, or the surface would be shifted or stretched
    // against the samples it was fitted to. Pixel 0 maps to -1 and the middle of an even width to
    // 0.
    const double x = -1.0 + 2.0 * static_cast<double>(px) / static_cast<double>(width);
    for (std::size_t i = 0; i < powers; ++i) xp[px * powers + i] = powi(x, static_cast<int>(i));
  }
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    // Four powers are enough for degree 3, the highest this function may be called with.
    std::array<double, 4> yp{};
    for (std::size_t py = y0; py < y1; ++py) {
      const double y = -1.0 + 2.0 * static_cast<double>(py) / static_cast<double>(height);
      for (std::size_t j = 0; j < powers; ++j) yp[j] = powi(y, static_cast<int>(j));
      float* row = out.data() + py * width;
      for (std::size_t px = 0; px < width; ++px) {
        const double* xs = &xp[px * powers];
        double s = 0.0;
        std::size_t k = 0;
        for (int i = 0; i <= degree; ++i) {
          // The running index k walks the coefficients in the order terms() laid them out: the
          // power of x outside, the power of y inside.
          for (int j = 0; j <= degree - i; ++j) s += coefficients[k++] * (xs[i] * yp[j]);
        }
        row[px] = static_cast<float>(s);
      }
    }
  });
}

}  // namespace

std::string_view model_name(BackgroundModel model) noexcept {
  switch (model) {
    case BackgroundModel::linear: return "linear";
    case BackgroundModel::quadratic: return "quadratic";
    case BackgroundModel::cubic: return "cubic";
    case BackgroundModel::adaptive: return "adaptive";
  }
  return "linear";
}

// Degree 0 marks the adaptive model, which has no polynomial; fit_model refuses that degree.
int model_degree(BackgroundModel model) noexcept {
  switch (model) {
    case BackgroundModel::linear: return 1;
    case BackgroundModel::quadratic: return 2;
    case BackgroundModel::cubic: return 3;
    case BackgroundModel::adaptive: return 0;
  }
  return 0;
}

std::size_t gradient_tile_side(std::size_t width, std::size_t height) noexcept {
  // A 6000 x 4000 picture gives 4000 / 24 = 166, cut to 128; a shorter side of 300 gives 12,
  // raised to 24.
  return num::clamp<std::size_t>(std::min(width, height) / 24, 24, 128);
}

std::size_t term_count(int degree) noexcept {
  // Counts the pairs i + j <= degree: 3, 6 and 10 terms for degrees 1, 2 and 3. A negative degree
  // counts as 0, giving one term.
  const auto d = static_cast<std::size_t>(std::max(degree, 0));
  return (d + 1) * (d + 2) / 2;
}

double evaluate_model(std::span<const double> coefficients, int degree, double x, double y) {
  double s = 0.0;
  std::size_t k = 0;
  for (int i = 0; i <= degree; ++i) {
    const double xi = powi(x, i);
    // The bound on k ends the sum early when fewer coefficients are given than the degree calls
    // for, so the missing ones act as zeros.
    for (int j = 0; j <= degree - i && k < coefficients.size(); ++j) {
      s += coefficients[k++] * (xi * powi(y, j));
    }
  }
  return s;
}

// Least squares with repeated rejection: each pass fits the kept samples, measures the residuals
// of all samples and chooses anew which to keep. It needs three samples per term at the start, so
// 9, 18 or 30 for degrees 1 to 3, and returns none when there are too few or the system cannot be
// solved.
std::optional<PolynomialFit> fit_model(std::span<const SkySample> samples, int degree) {
  if (degree < 1 || degree > 3) return std::nullopt;
  const std::size_t t = term_count(degree);
  const std::size_t n = samples.size();
  if (n < 3 * t) return std::nullopt;

  std::vector<std::uint8_t> kept(n, 1);
  std::vector<float> scratch;
  scratch.reserve(n);
  // The median of the values in double precision, by the same total order.
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = samples[i].value;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 2),
                   values.end(), [](double a, double b) {
                     if (std::isnan(a)) return false;
                     if (std::isnan(b)) return true;
                     return a < b;
                   });
  // Allowance for bright residuals near the frame's edge: 8 % of the median level, so 0.008 for a
  // median of 0.1. The 1e-6 keeps it above zero for a black sky.
  const double edge_floor = 0.08 * std::max(std::fabs(values[n / 2]), 1e-6);

  PolynomialFit fit;
  fit.coefficients.assign(t, 0.0);
  std::array<double, max_terms> phi{};
  for (int pass = 0;; ++pass) {
    // Sums of the normal equations, rebuilt from zero in each pass because the kept set changes
    // and solve overwrites both arrays.
    std::array<double, max_terms * max_terms> a{};
    std::array<double, max_terms> b{};
    std::uint64_t used = 0;
    for (std::size_t s = 0; s < n; ++s) {
      if (!kept[s]) continue;
      ++used;
      terms(degree, samples[s].x, samples[s].y, phi);
      for (std::size_t r = 0; r < t; ++r) {
        for (std::size_t c = 0; c < t; ++c) a[r * t + c] += phi[r] * phi[c];
        b[r] += samples[s].value * phi[r];
      }
    }
    // Rejection may thin the samples down to two per term, 12 for degree 2; below that the fit is
    // given up.
    if (used < 2 * t) return std::nullopt;
    if (!solve(a, b, t, fit.coefficients)) return std::nullopt;
    fit.kept = used;
    fit.rejected = n - used;
    // The fourth fit is final. Returning before another rejection keeps the kept and rejected
    // counts true to the coefficients handed back.
    if (pass == 3) return fit;

    // Residuals of the kept samples, their median and spread.
    std::vector<float> residuals(n);
    scratch.clear();
    // Residuals are taken for rejected samples as well, so one can come back when a better surface
    // passes near it; the median and spread use just the kept ones.
    for (std::size_t s = 0; s < n; ++s) {
      const double model = evaluate_model(fit.coefficients, degree, samples[s].x, samples[s].y);
      residuals[s] = static_cast<float>(samples[s].value - model);
      if (kept[s]) scratch.push_back(residuals[s]);
    }
    const float m = stats::upper_median(scratch);
    const float spread = num::fmax_nan(stats::mad_sigma(scratch, m), 1e-8f);
    // The limits are lopsided: samples above the surface are dropped sooner than samples below it.
    // With a median of 0 and a spread of 0.001 the kept range is -0.004 to 0.002.
    const float lower = m - 4.0f * spread;
    const float upper = m + 2.0f * spread;
    const float edge_upper = num::fmax_nan(upper, static_cast<float>(edge_floor));

    bool changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      const float r = residuals[s];
      // True in the outer tenth of the frame on each side. There the upper limit is at least
      // edge_floor, so with a median level of 0.1 a residual of 0.005 stays at the edge even where
      // the same value is rejected further in.
      const bool outer = std::max(std::fabs(samples[s].x), std::fabs(samples[s].y)) > 0.8;
      const float hi = outer ? edge_upper : upper;
      const std::uint8_t keep = (r >= lower && r <= hi) ? 1 : 0;  // NaN fails both tests
      if (keep != kept[s]) changed = true;
      kept[s] = keep;
    }
    // An unchanged kept set would give the same fit again, so the loop can stop early.
    if (!changed) return fit;
  }
}

// Turns each tile into one sample at its centre. Without a usable mask every tile that has a level
// yields a sample, in row order; assess_gradient relies on this to pair samples with tiles by
// index.
std::vector<SkySample> tile_samples(const stars::BackgroundGrid& grid, std::span<const float> mask) {
  std::vector<SkySample> out;
  const std::size_t w = grid.width, h = grid.height, T = grid.tile;
  if (w == 0 || h == 0) return out;
  // A mask of the wrong size is ignored rather than treated as an error.
  const bool use_mask = mask.size() == w * h && !mask.empty();
  out.reserve(grid.levels.size());
  for (std::size_t r = 0; r < grid.ny; ++r) {
    for (std::size_t c = 0; c < grid.nx; ++c) {
      const std::size_t idx = r * grid.nx + c;
      if (idx >= grid.levels.size()) continue;
      const std::size_t cx = T / 2 + c * T;
      const std::size_t cy = T / 2 + r * T;
      if (use_mask) {
        // A centre past the right or bottom edge is pulled back for the mask lookup; the sample
        // itself keeps the true centre.
        const std::size_t mx = std::min(w - 1, cx), my = std::min(h - 1, cy);
        if (mask[my * w + mx] < 0.5f) continue;  // NaN counts as sky here: not below 0.5
      }
      out.push_back({-1.0 + 2.0 * static_cast<double>(cx) / static_cast<double>(w),
                     -1.0 + 2.0 * static_cast<double>(cy) / static_cast<double>(h),
                     static_cast<double>(grid.levels[idx])});
    }
  }
  return out;
}

// Marks the tiles whose level is at most the median plus twice the spread, which leaves out tiles
// brightened by nebulosity or other large objects.
std::vector<std::uint8_t> select_sky_tiles(const stars::BackgroundGrid& grid) {
  const std::size_t n = grid.levels.size();
  std::vector<std::uint8_t> keep(n, 0);
  if (n == 0) return keep;
  // A tile without a coverage entry counts as covered here, though it is not taken as a candidate
  // for the statistics below.
  const auto covered = [&](std::size_t i) { return i >= grid.coverage.size() || grid.coverage[i] >= 0.5f; };
  std::vector<float> candidates;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < grid.coverage.size() && grid.coverage[i] >= 0.5f) candidates.push_back(grid.levels[i]);
  }
  // Fewer than four covered tiles give no useful median or spread, so all levels are used instead.
  if (candidates.size() < 4) candidates.assign(grid.levels.begin(), grid.levels.end());
  const float m = stats::upper_median(candidates);
  const float s = stats::mad_sigma(candidates, m);
  const float threshold = m + 2.0f * num::fmax_nan(s, 1e-7f);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (grid.levels[i] <= threshold && covered(i)) {
      keep[i] = 1;
      ++kept;
    }
  }
  // When less than a quarter of the tiles pass, the choice is dropped and all are kept: with 100
  // tiles, 24 passing leads to all 100, while 25 stand.
  if (kept * 4 < n) std::fill(keep.begin(), keep.end(), std::uint8_t{1});
  return keep;
}

// Replaces each tile by the weighted mean of the kept tiles around it. Tiles left out by
// select_sky_tiles get a value from their neighbours this way, so the result has no holes to
// interpolate across.
std::vector<float> smooth_tiles(const stars::BackgroundGrid& grid, std::span<const std::uint8_t> keep) {
  constexpr int reach = 12;
  const std::size_t nx = grid.nx, ny = grid.ny;
  const std::size_t n = std::min<std::size_t>(nx * ny, grid.levels.size());
  std::vector<float> out(n);
  // Weights exp(-(dx^2 + dy^2) / 72) by |dx|, |dy|, computed once.
  std::array<double, (reach + 1) * (reach + 1)> weight{};
  // The divisor 72 is 2 * 6^2, a Gaussian with a sigma of 6 tiles cut off at two sigma. A tile 6
  // steps away along a row weighs exp(-0.5), about 0.61.
  for (int dy = 0; dy <= reach; ++dy)
    for (int dx = 0; dx <= reach; ++dx)
      weight[dy * (reach + 1) + dx] = std::exp(-static_cast<double>(dx * dx + dy * dy) / 72.0);
  par::for_each_index(ny, [&](std::size_t r) {
    for (std::size_t c = 0; c < nx; ++c) {
      const std::size_t idx = r * nx + c;
      // Indices grow along the row, so the rest of it is out of range too; the return ends this
      // row's task, not the function.
      if (idx >= n) return;
      double sum = 0.0, wsum = 0.0;
      // The comparison comes before the subtraction because these indices are unsigned and would
      // wrap below zero.
      const std::size_t r0 = r >= reach ? r - reach : 0, r1 = std::min(ny - 1, r + reach);
      const std::size_t c0 = c >= reach ? c - reach : 0, c1 = std::min(nx - 1, c + reach);
      for (std::size_t rr = r0; rr <= r1; ++rr) {
        for (std::size_t cc = c0; cc <= c1; ++cc) {
          const std::size_t j = rr * nx + cc;
          if (j >= n || j >= keep.size() || !keep[j]) continue;
          const std::size_t dy = rr > r ? rr - r : r - rr, dx = cc > c ? cc - c : c - cc;
          const double wgt = weight[dy * (reach + 1) + dx];
          sum += wgt * grid.levels[j];
          wsum += wgt;
        }
      }
      // Dividing by the weights actually used keeps the level right at the grid's borders and
      // beside skipped tiles. With no kept tile in reach the value is 0.
      out[idx] = wsum > 0.0 ? static_cast<float>(sum / wsum) : 0.0f;
    }
  });
  return out;
}

void interpolate_tiles(const stars::BackgroundGrid& grid, std::span<const float> smoothed,
                       std::span<float> out) {
  const std::size_t w = grid.width, h = grid.height;
  const std::size_t nx = grid.nx, ny = grid.ny;
  // An output too small for the picture is left untouched, whereas missing tile data below yields
  // a surface of zeros.
  if (w == 0 || h == 0 || out.size() < w * h) return;
  if (nx == 0 || ny == 0 || smoothed.size() < nx * ny) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(w * h), 0.0f);
    return;
  }
  const float T = static_cast<float>(grid.tile);
  const float half = T / 2.0f;
  const float gx_max = static_cast<float>(nx - 1), gy_max = static_cast<float>(ny - 1);
  struct Column {
    std::size_t i0, i1;
    float f;
  };
  std::vector<Column> cols(w);
  for (std::size_t px = 0; px < w; ++px) {
    // Grid position 0 is the centre of the first tile. With a tile of 24, pixel 12 gives 0 and
    // pixel 24 gives 0.5; pixels before the first centre or after the last are clamped, so the
    // surface runs flat to the border.
    const float gx = num::clamp((static_cast<float>(px) - half) / T, 0.0f, gx_max);
    const float fl = std::floor(gx);
    const auto i0 = static_cast<std::size_t>(fl);
    // At the last tile both indices are the same, which avoids reading past the row; the fraction
    // is 0 there.
    cols[px] = {i0, std::min(i0 + 1, nx - 1), gx - fl};
  }
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t py = y0; py < y1; ++py) {
      const float gy = num::clamp((static_cast<float>(py) - half) / T, 0.0f, gy_max);
      const float fl = std::floor(gy);
      const auto j0 = static_cast<std::size_t>(fl);
      const std::size_t j1 = std::min(j0 + 1, ny - 1);
      const float fy = gy - fl;
      const float* top = smoothed.data() + j0 * nx;
      const float* bottom = smoothed.data() + j1 * nx;
      float* row = out.data() + py * w;
      for (std::size_t px = 0; px < w; ++px) {
        const Column& c = cols[px];
        // Blends along x in the two tile rows first, then between them along y.
        const float t = top[c.i0] + (top[c.i1] - top[c.i0]) * c.f;
        const float b = bottom[c.i0] + (bottom[c.i1] - bottom[c.i0]) * c.f;
        row[px] = t + (b - t) * fy;
      }
    }
  });
}

// Adding the mean back removes the shape of the surface but not its level: with a mean of 0.10, a
// pixel where the surface is 0.12 drops by 0.02. Results are not clamped, so dark pixels may fall
// below 0.
void subtract_model(std::span<float> plane, std::span<const float> surface, float mean) {
  const std::size_t n = std::min(plane.size(), surface.size());
  par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) plane[i] = plane[i] - (surface[i] - mean);
  });
}

// Works on a clone, with each channel fitted and corrected on its own. An empty picture comes back
// unchanged.
GradientRemoval remove_gradient(const ImageBuf& image, BackgroundModel model,
                                std::span<const float> mask) {
  GradientRemoval out;
  out.model = model;
  out.image = image.clone();
  const std::size_t w = image.width, h = image.height, n = image.plane_size();
  if (image.channels == 0 || n == 0) return out;
  const std::size_t side = gradient_tile_side(w, h);
  const bool polynomial = model != BackgroundModel::adaptive;
  // The adaptive path picks its sky tiles by level and takes no mask; a mask of the wrong size is
  // dropped here.
  const std::span<const float> used_mask =
      (polynomial && mask.size() == n) ? mask : std::span<const float>{};
  const int degree = model_degree(model);

  // One buffer serves all channels. Each path writes every pixel of it before the statistics read
  // it, so nothing carries over from the previous channel.
  std::vector<float> surface(n);
  for (std::size_t c = 0; c < image.channels; ++c) {
    const stars::BackgroundGrid grid = stars::background_grid(image.plane(c), w, h, side);
    if (polynomial) {
      const std::vector<SkySample> samples = tile_samples(grid, used_mask);
      const std::optional<PolynomialFit> fit = fit_model(samples, degree);
      if (!fit) continue;  // the channel stays as it is and adds nothing
      out.samples += fit->kept;
      out.rejected += fit->rejected;
      evaluate_surface(fit->coefficients, degree, w, h, surface);
    } else {
      const std::vector<std::uint8_t> keep = select_sky_tiles(grid);
      const std::vector<float> smoothed = smooth_tiles(grid, keep);
      interpolate_tiles(grid, smoothed, surface);
      // Counts the whole grid, including tiles that select_sky_tiles left out.
      out.samples += grid.nx * grid.ny;
    }
    // The mean is summed in double precision: a single-precision running sum
    // over millions of pixels drifts by several per cent and would shift the
    // picture's level instead of keeping it.
    const SurfaceStats s = surface_stats(surface);
    const auto mean = static_cast<float>(s.sum / static_cast<double>(n));
    subtract_model(out.image.plane_mut(c), surface, mean);
    // The largest peak-to-peak height of the subtracted surfaces over the channels that were
    // corrected.
    out.amplitude = num::fmax_nan(out.amplitude, s.max - s.min);
  }
  return out;
}

// Decides in two stages. A strong luminance gradient settles the suggestion at once; otherwise a
// plane is fitted per channel and the colour differences that remain show whether a plane is
// enough.
SkyGradient assess_gradient(const ImageBuf& image) {
  SkyGradient out;
  const std::size_t w = image.width, h = image.height;
  if (image.channels == 0 || image.plane_size() == 0) return out;
  const std::vector<float> lum = imagebuf::luminance(image);
  const stars::BackgroundGrid lgrid =
      stars::background_grid(lum, w, h, std::max<std::size_t>(w / 24, 32));
  std::vector<float> sky = sky_samples(lgrid.coverage, lgrid.levels);
  const float level = sky.empty() ? 1e-5f : num::fmax_nan(std::fabs(stats::upper_median(sky)), 1e-5f);
  // The spread relative to the sky level: 0.02 over a level of 0.1 gives 0.2, which suggests
  // quadratic, while 0.6 or more suggests cubic. The floor on the level prevents a division by
  // zero.
  out.gradient = sky_spread(lgrid) / level;
  if (out.gradient >= 0.15f) {
    out.suggestion = out.gradient < 0.6f ? BackgroundModel::quadratic : BackgroundModel::cubic;
    return out;
  }
  if (image.channels < 3) return out;

  const std::size_t side = gradient_tile_side(w, h);
  std::array<std::vector<float>, 3> residuals;
  std::vector<std::uint8_t> green_keep;
  float green_level = 1e-6f;
  for (std::size_t c = 0; c < 3; ++c) {
    const stars::BackgroundGrid grid = stars::background_grid(image.plane(c), w, h, side);
    // No mask is passed, so sample i belongs to tile i in all three channels and in green_keep.
    const std::vector<SkySample> samples = tile_samples(grid);
    const std::optional<PolynomialFit> fit = fit_model(samples, 1);
    if (c == 1) {
      green_keep = select_sky_tiles(grid);
      std::vector<float> gs = sky_samples(grid.coverage, grid.levels);
      if (!gs.empty()) green_level = num::fmax_nan(std::fabs(stats::upper_median(gs)), 1e-6f);
    }
    // Without a plane for every channel the colours cannot be compared, so the gradient is
    // reported with the simplest model.
    if (!fit) return {out.gradient, 0.0f, BackgroundModel::linear};
    const auto& k = fit->coefficients;
    residuals[c].reserve(samples.size());
    for (const SkySample& s : samples) {
      // Coefficient 1 belongs to y and coefficient 2 to x, following the order set by terms().
      residuals[c].push_back(static_cast<float>(s.value - (k[0] + k[1] * s.y + k[2] * s.x)));
    }
  }
  // Channels 0 and 2 are each compared with channel 1. Structure common to both cancels in the
  // difference, leaving the colour cast that a plane cannot remove.
  for (std::size_t c : {std::size_t{0}, std::size_t{2}}) {
    std::vector<float> diff;
    const std::size_t n = std::min({residuals[c].size(), residuals[1].size(), green_keep.size()});
    for (std::size_t i = 0; i < n; ++i) {
      if (green_keep[i]) diff.push_back(residuals[c][i] - residuals[1][i]);
    }
    if (diff.size() < 8) continue;
    // Each percentile call gets its own buffer, so the second does not depend on what the first
    // did to its input.
    std::vector<float> copy = diff;
    const float p5 = stats::percentile(copy, 0.05f);
    const float p95 = stats::percentile(diff, 0.95f);
    // With a green level of 0.1, a range of 0.001 gives 0.01, above the 0.005 limit, and so
    // suggests quadratic.
    out.colour_residual = num::fmax_nan(out.colour_residual, (p95 - p5) / green_level);
  }
  out.suggestion = out.colour_residual > 0.005f ? BackgroundModel::quadratic : BackgroundModel::linear;
  return out;
}

std::vector<float> sky_samples(std::span<const float> coverage, std::span<const float> levels) {
  if (coverage.size() == levels.size()) {
    std::vector<float> kept;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (coverage[i] >= 0.5f) kept.push_back(levels[i]);
    }
    // The covered tiles must number at least four and an eighth of the grid: of 100 tiles, 13 are
    // enough and 12 are not. Otherwise, or when the sizes differ, all levels are returned.
    if (kept.size() >= 4 && kept.size() * 8 >= levels.size()) return kept;
  }
  return {levels.begin(), levels.end()};
}

// The 5th to 95th percentile range ignores the few darkest and brightest tiles, which would
// dominate a plain maximum minus minimum.
float sky_spread(const stars::BackgroundGrid& grid) {
  if (grid.levels.empty()) return 0.0f;
  std::vector<float> sky = sky_samples(grid.coverage, grid.levels);
  std::vector<float> copy = sky;
  const float p5 = stats::percentile(copy, 0.05f);
  const float p95 = stats::percentile(sky, 0.95f);
  return num::fmax_nan(p95 - p5, 0.0f);
}

}  // namespace nightloom::background
