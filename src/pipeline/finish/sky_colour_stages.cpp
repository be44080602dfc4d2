/*
 * Evens out the colour of a picture's sky in place: a tilt across the frame, a magenta tint,
 * colour noise, unequal sky levels and a green excess. Planes lie one after another, so colour c
 * of pixel i is at c * n + i. The tilt and noise steps work on a colour's difference from the
 * luminance, while the two level steps compare the planes' own values. Levels, medians and spreads
 * come from sparse samples on the calling thread; whole planes are then corrected in parallel
 * passes. The steps share no state, so each one measures the picture as the step before left it.
 */
#include "pipeline/finish/sky_colour_stages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "engine/finishing/colour_cast.hpp"
#include "engine/finishing/saturation.hpp"
#include "engine/pixels/box_mean.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/restoration/wavelet_denoise.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

// Checks the data size as well as the channel count, because the callers index three planes
// through raw pointers.
bool colour(const ImageBuf& p) { return p.channels >= 3 && p.data.size() >= 3 * p.plane_size(); }

// Calls f once for each index, in parallel chunks and no fixed order, so f may write only what
// belongs to its own index.
template <class F>
void each(std::size_t n, F&& f) {
  par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  });
}

// Reorders v to find the value of rank k. The vector must not be empty and k must lie below its
// size, which each caller checks first.
float total_order_at(std::vector<float>& v, std::size_t k) { return stats::select_in_place(v, k); }

// The whole text must be a number: an empty value or one with trailing characters, such as "0.5x",
// counts as not set.
std::optional<float> env_f32(const EnvLookup& env, std::string_view name) {
  const auto v = env(name);
  if (!v) return std::nullopt;
  float x = 0;
  const char* end = v->data() + v->size();
  const auto [ptr, ec] = std::from_chars(v->data(), end, x, std::chars_format::general);
  if (ec != std::errc() || ptr != end || v->empty()) return std::nullopt;
  return x;
}

}  // namespace

// Marks the sky pixels with 1. Weights of the picture's size decide at 0.5; without them the
// darkest 40 percent by luminance counts as sky. A pixel whose luminance is NaN is not marked on
// either path.
std::vector<std::uint8_t> sky_colour_set(const std::vector<float>& y, std::span<const float> weight) {
  // One byte per pixel, not vector<bool>: packed bits share memory, and the parallel passes below
  // would race on them.
  std::vector<std::uint8_t> s(y.size(), 0);
  if (weight.size() == y.size() && !y.empty()) {
    each(y.size(), [&](std::size_t i) { s[i] = weight[i] >= 0.5f && !std::isnan(y[i]); });
    return s;
  }
  if (y.empty()) return s;
  // Thins the samples of large pictures: 1,000,000 pixels give a step of 5 and 200,000 samples.
  // Below 400,000 pixels every value is used.
  const std::size_t k = std::max<std::size_t>(y.size() / 200000, 1);
  std::vector<float> v;
  for (std::size_t i = 0; i < y.size(); i += k) v.push_back(y[i]);
  const auto idx = std::min(v.size() - 1, static_cast<std::size_t>(0.4f * static_cast<float>(v.size())));
  const float p40 = total_order_at(v, idx);
  each(y.size(), [&](std::size_t i) { s[i] = y[i] <= p40; });
  return s;
}

// For each colour, fits the plane a + b * u + c * v to tile medians of the colour's difference
// from the luminance, then subtracts only the tilt. The constant a stays, so the colour at the
// centre of the frame is kept. Each colour passes or fails the checks alone, and a failed check
// leaves its plane untouched.
void sky_colour_gradient(ImageBuf& picture, std::span<const float> sky_weight) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (!colour(picture) || w < 128 || h < 128) return;
  // Taken once, before a plane changes, so that all three colours are measured against the same
  // luminance.
  const std::vector<float> y = imagebuf::luminance(picture);
  const std::vector<std::uint8_t> sky = sky_colour_set(y, sky_weight);
  // A side of 192 gives 6 tiles, and 6 x 6 = 36 tiles is just above the 32 that a fit needs.
  if (w < 192 || h < 192) return;
  const std::size_t tw = w / 32, th = h / 32;
  for (std::size_t k = 0; k < 3; ++k) {
    float* plane = picture.data.data() + k * n;
    struct Point {
      double u, v, m;
      std::size_t tx, ty;
    };
    std::vector<Point> pts;
    std::vector<float> d;
    for (std::size_t ty = 0; ty < th; ++ty) {
      for (std::size_t tx = 0; tx < tw; ++tx) {
        d.clear();
        for (std::size_t yy = ty * 32; yy < ty * 32 + 32; ++yy)
          for (std::size_t xx = tx * 32; xx < tx * 32 + 32; xx += 2) {
            const std::size_t i = yy * w + xx;
            if (sky[i]) d.push_back(plane[i] - y[i]);
          }
        // A full tile yields 32 rows of 16 samples, 512 in all, so at least a quarter of them must
        // be sky.
        if (d.size() < 128) continue;
        const float m = total_order_at(d, d.size() / 2);
        // Tile centres are mapped to -1..1 across the frame, the same scale the correction pass
        // uses: with w = 321 the first tile has u = 32 / 320 - 1 = -0.9.
        pts.push_back({2.0 * static_cast<double>(32 * tx + 16) / static_cast<double>(w - 1) - 1.0,
                       2.0 * static_cast<double>(32 * ty + 16) / static_cast<double>(h - 1) - 1.0,
                       static_cast<double>(m), tx, ty});
      }
    }
    if (pts.size() < 32) continue;
    double sn = 0, su = 0, sv = 0, suu = 0, svv = 0, suv = 0, sm = 0, sum = 0, svm = 0;
    for (const Point& p : pts) {
      sn += 1;
      su += p.u;
      sv += p.v;
      suu += p.u * p.u;
      svv += p.v * p.v;
      suv += p.u * p.v;
      sm += p.m;
      sum += p.u * p.m;
      svm += p.v * p.m;
    }
    // Determinant of a 3 x 3 matrix given row by row; the least-squares equations are solved with
    // it by Cramer's rule.
    const auto det3 = [](double a, double b, double c, double dd, double e, double f, double g, double hh,
                         double i) { return a * (e * i - f * hh) - b * (dd * i - f * g) + c * (dd * hh - e * g); };
    const double det = det3(sn, su, sv, su, suu, suv, sv, suv, svv);
    // Tiles that all lie on one line, such as a single row of sky, cannot fix a plane and bring
    // the determinant to about zero. The negated test also stops a NaN.
    if (!(std::fabs(det) >= 1e-18)) continue;
    const double a = det3(sm, su, sv, sum, suu, suv, svm, suv, svv) / det;
    const double b = det3(sn, sm, sv, su, sum, suv, sv, svm, svv) / det;
    const double c = det3(sn, su, sm, su, suu, sum, sv, suv, svm) / det;
    // Coordinates span 2 units, so a slope of 0.0005 is a change of 0.001 from edge to edge;
    // smaller tilts are left alone.
    if (std::fabs(b) < 0.0005 && std::fabs(c) < 0.0005) continue;
    // Fit quality on 2 x 2 blocks of tiles when there are enough of them.
    std::map<std::pair<std::size_t, std::size_t>, std::array<double, 4>> blocks;
    // Averaging neighbouring tiles lowers their noise in the quality test only; the fit itself
    // still rests on the single tiles.
    for (const Point& p : pts) {
      auto& bl = blocks[{p.ty / 2, p.tx / 2}];
      bl[0] += p.u;
      bl[1] += p.v;
      bl[2] += p.m;
      bl[3] += 1;
    }
    std::vector<std::array<double, 3>> q;
    if (blocks.size() > 15) {
      for (const auto& [key, bl] : blocks) q.push_back({bl[0] / bl[3], bl[1] / bl[3], bl[2] / bl[3]});
    } else {
      for (const Point& p : pts) q.push_back({p.u, p.v, p.m});
    }
    double mean = 0;
    for (const auto& e : q) mean += e[2];
    mean /= static_cast<double>(q.size());
    double res = 0, tot = 0;
    for (const auto& e : q) {
      const double f = a + b * e[0] + c * e[1];
      res += (e[2] - f) * (e[2] - f);
      tot += (e[2] - mean) * (e[2] - mean);
    }
    // The plane must explain at least half of the variance. For example, a residual sum of 0.3
    // against a total of 1.0 gives 0.7 and passes.
    if (!(tot > 0) || !(1.0 - res / tot >= 0.5)) continue;
    const float bf = static_cast<float>(b), cf = static_cast<float>(c);
    const float dw = static_cast<float>(w - 1), dh = static_cast<float>(h - 1);
    par::for_rows(h, w, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t yy = r0; yy < r1; ++yy) {
        const float v = 2.0f * static_cast<float>(yy) / dh - 1.0f;
        for (std::size_t xx = 0; xx < w; ++xx) {
          const float u = 2.0f * static_cast<float>(xx) / dw - 1.0f;
          float& p = plane[yy * w + xx];
          // std::max returns its first argument when that is NaN, so a NaN survives the clip at
          // zero and needs the test on the next line.
          const float r = std::max(p - bf * u - cf * v, 0.0f);
          p = std::isnan(r) ? 0.0f : r;
        }
      }
    });
  }
}

void remove_magenta(ImageBuf& picture) { color::lift_magenta_green(picture, 1.0f); }

namespace {

/// The spread of samples about their (upper) median: 1.4826 times the
/// median absolute deviation. Reorders the samples.
float spread(std::vector<float>& s) {
  const float med = stats::upper_median(s);
  return stats::mad_sigma(s, med);
}

/// The eight neighbours of pixel i of a picture `w` wide (i off the border).
std::array<std::size_t, 8> neighbours(std::size_t i, std::size_t w) {
  return {i - w - 1, i - w, i - w + 1, i - 1, i + 1, i + w - 1, i + w, i + w + 1};
}

}  // namespace

// Finds pixels where at least one colour's difference from the luminance lies above, or below,
// that of all eight neighbours by more than both the noise floor and twice the luminance rise.
// Border pixels are not tested, so the neighbour indices stay in range. The result is sorted and
// free of duplicates.
std::vector<std::size_t> lone_colour_pixels(const ImageBuf& picture, std::span<const float> lum) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  std::vector<std::size_t> found;
  if (!colour(picture) || lum.size() != n || w < 3 || h < 3) return found;
  const float* data = picture.data.data();
  // Per colour, three spreads of a pixel's difference about its four
  // neighbours' mean, from every fifth pixel inside the border.
  std::array<float, 3> floor{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float* p = data + c * n;
    const auto diff = [&](std::size_t i) { return p[i] - lum[i]; };
    std::vector<float> s;
    s.reserve(n / 5 + 1);
    for (std::size_t i = 0; i < n; i += 5) {
      const std::size_t x = i % w, y = i / w;
      if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) continue;
      // Subtracting the mean of the four neighbours cancels an even colour slope, so the spread
      // measures pixel noise and not gradients.
      const float v = diff(i) - 0.25f * (diff(i - 1) + diff(i + 1) + diff(i - w) + diff(i + w));
      if (std::isfinite(v)) s.push_back(v);
    }
    if (s.empty()) return found;
    floor[c] = 3.0f * spread(s);
  }
  std::mutex merge;
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    std::vector<std::size_t> local;
    for (std::size_t y = std::max<std::size_t>(y0, 1); y < std::min(y1, h - 1); ++y) {
      for (std::size_t x = 1; x + 1 < w; ++x) {
        const std::size_t i = y * w + x;
        const std::array<std::size_t, 8> around = neighbours(i, w);
        float lhi = -INFINITY;
        // A NaN neighbour is passed over, since a comparison with NaN is false and std::max then
        // keeps its first argument. The same holds for the colour limits below.
        for (const std::size_t j : around) lhi = std::max(lhi, lum[j]);
        // A star's colour differences grow with its light, so at its core,
        // where the luminance peaks, they stand out of their neighbours'
        // (up or down) by less than twice the luminance does; a lone colour
        // pixel stands out in colour alone.
        const float rise = 2.0f * (lum[i] - lhi);
        bool lone = false;
        for (std::size_t c = 0; c < 3 && !lone; ++c) {
          const float* p = data + c * n;
          const float d = p[i] - lum[i];
          float dhi = -INFINITY, dlo = INFINITY;
          for (const std::size_t j : around) {
            dhi = std::max(dhi, p[j] - lum[j]);
            dlo = std::min(dlo, p[j] - lum[j]);
          }
          // With luminance rise 0.05 the bar is 0.10: a colour that stands out by 0.15 is lone if
          // the floor is lower, while one at 0.08 is not. Where a neighbour is brighter, the rise
          // is negative and the floor alone decides.
          lone = (d - dhi > floor[c] && d - dhi > rise) || (dlo - d > floor[c] && dlo - d > rise);
        }
        if (lone) local.push_back(i);
      }
    }
    if (local.empty()) return;
    std::lock_guard lock(merge);
    found.insert(found.end(), local.begin(), local.end());
  });
  // Chunks finish in any order; sorting makes the list the same for any thread count.
  std::sort(found.begin(), found.end());
  return found;
}

// Smooths each colour's difference from the luminance by shrinking its wavelet layers, then
// rebuilds the picture around the old luminance. The luminance, signal mask and lone pixels must
// all be taken before the first plane is overwritten.
void smooth_colour_noise(ImageBuf& picture) {
  if (!colour(picture)) return;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const std::vector<float> lum = imagebuf::luminance(picture);
  const std::vector<float> signal = denoise::signal_mask(denoise::smoothed_residual(lum, w, h, 6));
  const std::vector<std::size_t> lone = lone_colour_pixels(picture, lum);
  // One colour's split at a time, in planes made once: its difference from
  // the luminance becomes the finest layer in place, five more layers, the
  // residual and the row pass. The smoothed colour goes back into its own
  // plane, which nothing reads once its difference is taken.
  constexpr std::size_t kLevels = 6;
  // Every plane is written before it is read: none is cleared first.
  std::vector<util::OverwriteVector<float>> planes(kLevels + 2);
  for (auto& plane : planes) plane.resize(n);
  std::array<std::span<float>, kLevels> layers;
  for (std::size_t l = 0; l < kLevels; ++l) layers[l] = planes[l];
  const std::span<float> residual = planes[kLevels], rows = planes[kLevels + 1];
  for (std::size_t c = 0; c < 3; ++c) {
    float* p = picture.data.data() + c * n;
    float* diff = layers[0].data();
    each(n, [&](std::size_t i) { diff[i] = p[i] - lum[i]; });
    // A lone colour pixel takes its neighbours' colour; its light stays.
    for (const std::size_t i : lone) {
      float sum = 0.0f;
      int count = 0;
      // Reads the untouched plane, not diff, so lone pixels next to each other do not depend on
      // the order of replacement. With no finite neighbour the pixel keeps its own difference.
      for (const std::size_t j : neighbours(i, w)) {
        const float d = p[j] - lum[j];
        if (std::isfinite(d)) {
          sum += d;
          ++count;
        }
      }
      if (count > 0) diff[i] = sum / static_cast<float>(count);
    }
    (void)wavelet::decompose_into_planes(layers[0], w, h, layers, residual, rows);
    for (const std::span<float> layer : layers) {
      std::vector<float> s;
      for (std::size_t i = 0; i < layer.size(); i += 5) s.push_back(layer[i]);
      // The threshold follows each layer's own noise: a spread of 0.002 gives 0.006. The lower
      // bound keeps it above zero on a perfectly flat layer.
      const float tau = s.empty() ? 3e-9f : 3.0f * std::max(spread(s), 1e-9f);
      color::shrink_masked(layer, signal, tau, 0.2275f);
    }
    // The residual plus every layer in order, finest first, as the
    // reconstruction adds them.
    par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
      std::copy(residual.begin() + static_cast<std::ptrdiff_t>(b), residual.begin() + static_cast<std::ptrdiff_t>(e),
                p + b);
      for (const std::span<float> layer : layers) {
        for (std::size_t k = b; k < e; ++k) p[k] = layer[k] + p[k];
      }
    });
  }
  float* data = picture.data.data();
  // The planes now hold smoothed differences. Taking off their weighted sum yy restores the old
  // luminance, because the three weights add up to 1: with luminance 0.2 and differences 0.1, 0,
  // 0, yy is 0.02126 and the pixel becomes 0.27874, 0.17874, 0.17874. Only the clip at zero can
  // shift it.
  each(n, [&](std::size_t i) {
    const float r = data[i], g = data[n + i], b = data[2 * n + i];
    const float yy = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    data[i] = std::max(lum[i] + r - yy, 0.0f);
    data[n + i] = std::max(lum[i] + g - yy, 0.0f);
    data[2 * n + i] = std::max(lum[i] + b - yy, 0.0f);
  });
}

namespace {

/// The sky level of one plane from its histogram peak; none without data.
std::optional<float> histogram_sky(std::span<const float> plane) {
  // Samples from 0 up to 0.6 fill 2048 bins, which are smoothed over seven; the level is the
  // weighted centre of the bins around the peak. Fewer than 64 usable samples give none.
  const std::size_t q = std::max<std::size_t>(plane.size() / 400000, 1);
  std::array<std::uint32_t, 2048> hist{};
  std::size_t counted = 0;
  for (std::size_t i = 0; i < plane.size(); i += q) {
    float v = plane[i];
    if (!std::isfinite(v) || !(v >= 0.0f) || !(v < 0.6f)) continue;
    if (v == 0.0f) v = 0.0f;
    // A value of 0.15 falls in bin 511; the way back at the end, from the bin's middle, gives
    // 511.5 / 2047 * 0.6, about 0.1499.
    hist[std::min<std::size_t>(static_cast<std::size_t>(v / 0.6f * 2047.0f), 2047)]++;
    ++counted;
  }
  if (counted < 64) return std::nullopt;
  std::array<double, 2048> s{};
  for (std::size_t i = 0; i < 2048; ++i) {
    const std::size_t lo = i >= 3 ? i - 3 : 0, hi = std::min<std::size_t>(i + 3, 2047);
    double sum = 0;
    for (std::size_t j = lo; j <= hi; ++j) sum += hist[j];
    s[i] = sum / static_cast<double>(hi - lo + 1);
  }
  std::size_t p = 0;
  // Of equally high peaks the last, brightest one wins.
  for (std::size_t i = 0; i < 2048; ++i)
    if (s[i] >= s[p]) p = i;
  double wt = 0, ct = 0;
  for (std::size_t i = p >= 4 ? p - 4 : 0; i <= std::min<std::size_t>(p + 4, 2047); ++i) {
    wt += s[i];
    ct += (static_cast<double>(i) + 0.5) * s[i];
  }
  if (!(wt > 0)) return std::nullopt;
  return static_cast<float>(ct / wt) / 2047.0f * 0.6f;
}

// Evens out the faint light just above the sky between the colours. It compares their mean excess
// over the sky in blurred planes, and each strength k leads towards the common mean. All measuring
// comes before the first change, so an early return leaves the picture as it was.
void sky_spread(ImageBuf& picture, float sky) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (n <= 4095) return;
  const std::size_t q2 = std::max<std::size_t>(n / 200000, 1);
  // The blur radius is a 64th of the shorter side, held to 16..64: a side of 3000 gives 46.
  const std::size_t r = num::clamp<std::size_t>(std::min(w, h) / 64, 16, 64);
  std::array<std::vector<float>, 3> blurred;
  for (std::size_t c = 0; c < 3; ++c) blurred[c] = starmgmt::box_blur(picture.plane(c), w, h, r);
  std::vector<float> d;
  for (std::size_t i = 0; i < n; i += q2) {
    const float l = (picture.data[i] + picture.data[n + i] + picture.data[2 * n + i]) / 3.0f;
    // Only samples below the sky level count, since light from objects lies above it. For
    // symmetric noise the median of these distances equals the median absolute deviation, and
    // 1.4826 turns that into a sigma.
    if (std::isfinite(l) && l < sky) d.push_back(sky - l);
  }
  if (d.size() < 256) return;
  const float sigma = 1.4826f * total_order_at(d, d.size() / 2);
  if (!(sigma > 1e-6f)) return;
  const float top = sky + 6.0f * sigma, span = 6.0f * sigma;
  std::array<double, 3> e{};
  std::array<std::size_t, 3> count{};
  for (std::size_t i = 0; i < n; i += q2) {
    const float lb = (blurred[0][i] + blurred[1][i] + blurred[2][i]) / 3.0f;
    if (!std::isfinite(lb) || !(lb >= sky && lb <= top)) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      if (!std::isfinite(blurred[c][i])) continue;
      e[c] += std::max(static_cast<double>(blurred[c][i] - sky), 0.0);
      ++count[c];
    }
  }
  for (std::size_t c = 0; c < 3; ++c) {
    if (count[c] < 128) return;
    e[c] /= static_cast<double>(count[c]);
  }
  const double mean = (e[0] + e[1] + e[2]) / 3.0;
  if (mean < 1e-5) return;
  for (std::size_t c = 0; c < 3; ++c) {
    if (e[c] < 1e-6) continue;
    // Excesses of 0.01, 0.02 and 0.03 have the mean 0.02 and ratios 2, 1 and 0.67, which the
    // limits turn into k = 0.25, 0 and -0.25.
    const float k = num::clamp(static_cast<float>(mean / e[c]), 0.75f, 1.25f) - 1.0f;
    if (std::fabs(k) < 1e-4f) continue;
    background::lift_faint_colour(picture.plane_mut(c), blurred[c], sky, span, k);
  }
}

}  // namespace

// Shifts each plane so that its sky level meets the mean of the three, by at most 0.1: levels
// 0.10, 0.13, 0.10 move by +0.01, -0.02, +0.01. All levels are found before a plane changes, so
// one without a level leaves the whole picture alone.
void neutralise_sky(ImageBuf& picture, const std::optional<SceneMeasurement>& measurement, const EnvLookup& env) {
  if (!colour(picture)) return;
  const std::size_t n = picture.plane_size();
  std::array<float, 3> s{};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto level = histogram_sky(picture.plane(c));
    if (!level) return;
    s[c] = *level;
  }
  const float mean = (s[0] + s[1] + s[2]) / 3.0f;
  for (std::size_t c = 0; c < 3; ++c) {
    const float o = num::clamp(mean - s[c], -0.1f, 0.1f);
    if (std::fabs(o) < 1e-6f) continue;
    float* p = picture.data.data() + c * n;
    each(n, [&](std::size_t i) { p[i] = std::max(p[i] + o, 0.0f); });
  }
  bool spread = measurement && measurement->narrowband && measurement->ha_in_green;
  // "1" and "0" override the measurement in both directions; other values leave its choice in
  // place.
  if (const auto v = env("NIGHTLOOM_SKY_SPREAD")) {
    if (*v == "1") spread = true;
    else if (*v == "0") spread = false;
  }
  if (spread) sky_spread(picture, mean);
}

// Returns false when narrowband data or a strength that is not above zero turns the step off. True
// means the step ran, even if the green excess was too small to change a pixel.
bool remove_sky_green(ImageBuf& picture, const std::optional<SceneMeasurement>& measurement, const EnvLookup& env) {
  if (measurement && measurement->narrowband) return false;
  const float a = env_f32(env, "NIGHTLOOM_SKY_GREEN").value_or(0.85f);
  if (!(a > 0.0f)) return false;
  float excess = 0.0f;
  if (colour(picture)) {
    const std::size_t n = picture.plane_size();
    std::array<float, 3> med{};
    for (std::size_t c = 0; c < 3; ++c) {
      std::vector<float> v;
      const float* p = picture.data.data() + c * n;
      // Exact zeros are left out, so blank areas do not pull the medians down.
      for (std::size_t i = 0; i < n; i += 11)
        if (p[i] != 0.0f) v.push_back(p[i]);
      med[c] = v.empty() ? 0.0f : stats::upper_median(v);
    }
    // Medians of 0.12, 0.15 and 0.10 give an excess of 0.15 - 0.11 = 0.04, and 12 times that,
    // 0.48, is passed on; excesses below about 0.0042 use the minimum of 0.05.
    const float x = med[1] - (med[0] + med[2]) / 2.0f;
    if (x > 1e-4f) {
      excess = x;
      color::neutralise_sky_green(picture, med, std::max(12.0f * x, 0.05f), std::min(a, 1.0f));
    }
  }
  if (env("NIGHTLOOM_DIAG_STATS"))
    std::fputs(fmt::format("skygreen excess {:.6f} w {}\n", excess, picture.width).c_str(), stderr);
  return true;
}

}  // namespace nightloom::pipeline
