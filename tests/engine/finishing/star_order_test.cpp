// The star stages against plain passes over their stars in order (the
// loops as they were written before the stages ran on the pool): the same
// bits on a crowded field whose star windows overlap, at one and at eight
// threads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "engine/finishing/colour_cast.hpp"
#include "engine/finishing/rank_select.hpp"
#include "engine/finishing/star_repair.hpp"
#include "imagebuf/stats.hpp"
#include "support/synth.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

// Pixels per chunk in the parallel loops of the reference passes. Those loops write each pixel
// from its own index alone, so how the chunks fall on threads cannot change a bit.
constexpr std::size_t chunk = 1 << 16;
/// Centres are held within this of the picture so that window sums never overflow.
constexpr std::int64_t far_away = std::int64_t{1} << 40;

// The weights add up to 1, so a grey pixel keeps its value as luminance. The colour ratios in the
// halo pass depend on that.
float lum(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// Centre and width must be finite before any window is built from them. Flux is not tested here;
// the sort by flux copes with NaN by itself.
bool usable(const stars::StarRecord& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.fwhm);
}

// Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3. A huge centre ends at the
// limit, where adding a window radius still fits and the clipped window is simply empty.
std::int64_t centre_of(float v) {
  return std::clamp(num::sat_cast<std::int64_t>(std::round(v)), -far_away, far_away);
}

/// The pixels within `k` of (cx, cy), clipped to the picture; empty when none.
struct Window {
  // Both ends are inclusive. The defaults put the end before the start, so a fresh window is empty
  // and loops over it do not run.
  std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  [[nodiscard]] bool empty() const { return x1 < x0 || y1 < y0; }
};

// With cx = 1, k = 3 and w = 10 the columns are 0 to 4. With cx = -20 the start is 0 and the end
// is -17, so a star far outside gives an empty window without a special case. A width of 0 gives
// an end of -1, which is empty too.
Window window(std::int64_t cx, std::int64_t cy, std::int64_t k, std::size_t w, std::size_t h) {
  Window win;
  win.x0 = std::max<std::int64_t>(cx - k, 0);
  win.y0 = std::max<std::int64_t>(cy - k, 0);
  win.x1 = std::min<std::int64_t>(cx + k, static_cast<std::int64_t>(w) - 1);
  win.y1 = std::min<std::int64_t>(cy + k, static_cast<std::int64_t>(h) - 1);
  return win;
}

std::int64_t ceil_i(float v) { return num::sat_cast<std::int64_t>(std::ceil(v)); }

// Takes the vector by reference and may leave it in another order, so a caller that pairs several
// vectors by index has to do so before asking for their medians.
float median_of(std::vector<float>& values) { return values.empty() ? 0.0f : stats::upper_median(values); }

/// The eligible stars (saturated, or eccentricity at most 0.68), brightest
/// first; equal fluxes keep their order.
std::vector<stars::StarRecord> eligible_by_flux(std::span<const stars::StarRecord> list) {
  std::vector<stars::StarRecord> out;
  for (const stars::StarRecord& s : list) {
    if (s.saturated || s.eccentricity <= 0.68f) out.push_back(s);
  }
  // strong_order ranks floats totally, so a NaN flux has a fixed place; a plain > would break the
  // ordering rules that the sort needs. The stable sort then keeps equal fluxes in list order, and
  // the passes below depend on that order wherever stars overlap.
  std::stable_sort(out.begin(), out.end(), [](const stars::StarRecord& a, const stars::StarRecord& b) {
    return std::strong_order(a.flux, b.flux) > 0;
  });
  return out;
}

// ---- The passes in order.

void reference_repair_halos(ImageBuf& picture, std::span<const stars::StarRecord> halo_stars,
                  std::span<const std::uint8_t> clipped, float hue_threshold, bool hue_mode) {
  // Works in two phases. The star loop reads the unpainted picture and notes for each pixel the
  // strongest weight and the star it belongs to; the loop over pixels at the end does the
  // painting. A star's measurements are therefore not affected by the repainting of its
  // neighbours.
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (picture.channels < 3 || n == 0 || halo_stars.empty()) return;
  util::OverwriteVector<float> lum_plane;
  // Luminance is taken once before anything is painted, and both phases read this copy.
  starmgmt::luminance_copy(picture, lum_plane);
  // The planes lie one after another, so one pixel index i reaches the colours at i, n + i and 2n
  // + i.
  float* pr = picture.data.data();
  float* pg = pr + n;
  float* pb = pr + 2 * n;
  // A mask of another size cannot be matched to the pixels and is left out of the clipping test.
  const bool clipped_covers = clipped.size() == n;

  // What the second phase needs from a star: k holds the ratio of each channel's excess to the
  // luminance excess, b the background per channel, bl its luminance, and hue whether the star is
  // bright enough to keep pixel saturation in hue mode.
  struct Paint {
    float k[3];
    float b[3];
    float bl;
    bool hue;
  };
  std::vector<Paint> paints;
  util::OverwriteVector<float> weight(n);
  // The weights must start at zero because the star loop compares against them. The owner array is
  // left unfilled: it is read only where the weight is above zero, and those two are written
  // together.
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    std::fill(weight.begin() + static_cast<std::ptrdiff_t>(lo), weight.begin() + static_cast<std::ptrdiff_t>(hi), 0.0f);
  });
  util::OverwriteVector<std::uint32_t> owner(n);
  std::vector<float> ann[3];
  std::vector<float> ann_l;

  // Gathers the colours in a ring three pixels wide just outside `outer`. The three lists grow in
  // step, so entry j is the same pixel in each of them.
  const auto collect_annulus = [&](std::int64_t cx, std::int64_t cy, float outer) {
    for (auto& a : ann) a.clear();
    const Window win = window(cx, cy, ceil_i(outer + 3.0f), w, h);
    for (std::int64_t y = win.y0; y <= win.y1; ++y) {
      for (std::int64_t x = win.x0; x <= win.x1; ++x) {
        const auto dx = static_cast<float>(x - cx), dy = static_cast<float>(y - cy);
        const float d = std::sqrt(dx * dx + dy * dy);
        if (d > outer && d <= outer + 3.0f) {
          const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
          ann[0].push_back(pr[i]);
          ann[1].push_back(pg[i]);
          ann[2].push_back(pb[i]);
        }
      }
    }
  };

  for (const stars::StarRecord& s : halo_stars) {
    // The paint number must fit the 32-bit entries of the owner array.
    if (!usable(s) || paints.size() >= std::numeric_limits<std::uint32_t>::max()) continue;
    const float r = num::clamp(s.fwhm, 1.5f, 12.0f);
    const std::int64_t cx = centre_of(s.x), cy = centre_of(s.y);
    bool clipped_core = s.saturated;
    if (!clipped_core) {
      const Window core = window(cx, cy, 1, w, h);
      // The break below leaves the inner loop alone, so the outer loop tests the flag as well.
      for (std::int64_t y = core.y0; y <= core.y1 && !clipped_core; ++y) {
        for (std::int64_t x = core.x0; x <= core.x1; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
          // One clipped pixel in the 3 x 3 core is enough, either by its brightest channel or by
          // the mask, since a clipped core no longer shows the star's colour.
          if (std::max({pr[i], pg[i], pb[i]}) >= 0.97f || (clipped_covers && clipped[i] != 0)) {
            clipped_core = true;
            break;
          }
        }
      }
    }
    // A width of 3 gives an outer radius of 10.5, a core of radius 1.8, a ring from 3 to 4.5 and a
    // background annulus from 10.5 to 13.5. The ring stays inside `outer` over the whole range of
    // r, so the branches below do not compete for a pixel.
    float outer = num::clamp(3.5f * r, 4.0f, 24.0f);
    const float core_r = std::max(0.6f * r, 1.0f);
    double core[3] = {0, 0, 0}, ring[3] = {0, 0, 0};
    std::size_t core_n = 0, ring_n = 0;
    for (auto& a : ann) a.clear();
    {
      const Window win = window(cx, cy, ceil_i(outer + 3.0f), w, h);
      for (std::int64_t y = win.y0; y <= win.y1; ++y) {
        for (std::int64_t x = win.x0; x <= win.x1; ++x) {
          const auto dx = static_cast<float>(x - cx), dy = static_cast<float>(y - cy);
          const float d = std::sqrt(dx * dx + dy * dy);
          const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
          if (d <= core_r) {
            core[0] += pr[i], core[1] += pg[i], core[2] += pb[i];
            ++core_n;
          } else if (d > r && d <= r + 1.5f) {
            ring[0] += pr[i], ring[1] += pg[i], ring[2] += pb[i];
            ++ring_n;
          } else if (d > outer && d <= outer + 3.0f) {
            ann[0].push_back(pr[i]);
            ann[1].push_back(pg[i]);
            ann[2].push_back(pb[i]);
          }
        }
      }
    }
    // Stars near or past the edge can leave one of these zones empty or thin. They are skipped
    // here, before any division by the counts.
    if (core_n == 0 || ring_n == 0 || ann[0].size() < 8) continue;
    const double core_t = core[0] + core[1] + core[2], ring_t = ring[0] + ring[1] + ring[2];
    const double gc = core_t > 0 ? core[1] / core_t : 0.0;
    const double gr = ring_t > 0 ? ring[1] / ring_t : 0.0;
    // A core that is clearly less green than its ring is treated like a clipped one. With shares
    // of 0.30 in the core and 0.34 in the ring the limit is 0.92 * 0.34 = 0.313, so the star
    // counts as neutral.
    const bool neutral = clipped_core || gc < 0.92 * gr;
    if (neutral) {
      outer = num::clamp(6.0f * r, 8.0f, 40.0f);
      // The outer radius has grown, from 10.5 to 18 for a width of 3, so the old annulus would now
      // lie within the area to be painted and the background is collected again.
      collect_annulus(cx, cy, outer);
      if (ann[0].size() < 8) continue;
    }
    ann_l.resize(ann[0].size());
    // This has to come before the medians below, which may reorder the channel lists one by one
    // and so break the pairing by index.
    for (std::size_t k = 0; k < ann_l.size(); ++k) ann_l[k] = lum(ann[0][k], ann[1][k], ann[2][k]);
    Paint p{};
    for (int c = 0; c < 3; ++c) p.b[c] = median_of(ann[c]);
    p.bl = lum(p.b[0], p.b[1], p.b[2]);
    const float sigma = stats::mad_sigma(ann_l, p.bl);
    float e[3];
    for (int c = 0; c < 3; ++c) e[c] = static_cast<float>(core[c] / static_cast<double>(core_n)) - p.b[c];
    const float el = lum(e[0], e[1], e[2]);
    // The negated comparisons also turn away NaN. A star with no excess in some channel has no
    // usable colour ratio.
    if (!(el > 1e-4f) || !(e[0] > 0.0f) || !(e[1] > 0.0f) || !(e[2] > 0.0f)) continue;
    // The ratios have a luminance of 1, so multiplying them by an excess recolours it and keeps
    // its brightness. A neutral star takes 1 in every channel, which paints grey.
    for (int c = 0; c < 3; ++c) p.k[c] = neutral ? 1.0f : e[c] / el;
    p.hue = el > hue_threshold;
    const auto index = static_cast<std::uint32_t>(paints.size());
    paints.push_back(p);
    // A pixel reaches full weight four sigmas above the background. The floor on sigma keeps the
    // divisor above zero in a perfectly flat annulus.
    const float level = 4.0f * std::max(sigma, 1e-4f);
    const Window win = window(cx, cy, ceil_i(outer + 3.0f), w, h);
    for (std::int64_t y = win.y0; y <= win.y1; ++y) {
      for (std::int64_t x = win.x0; x <= win.x1; ++x) {
        const auto dx = static_cast<float>(x - cx), dy = static_cast<float>(y - cy);
        const float d = std::sqrt(dx * dx + dy * dy);
        if (!(d <= outer)) continue;
        const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
        // The weight is 1 out to 65% of the outer radius and falls smoothly to 0 at its end. With
        // outer = 10.5 the fade starts at 6.825, and at 8.6625 both a and a2 are 0.5.
        const float a = num::clamp((outer - d) / (0.35f * outer), 0.0f, 1.0f);
        const float a2 = a * a * (3.0f - 2.0f * a);
        const float b = num::clamp((lum_plane[i] - p.bl) / level, 0.0f, 1.0f);
        const float wt = a2 * b;
        // The comparison is strict, so on equal weights the earlier star keeps the pixel. A stage
        // that works on stars in parallel must settle ties the same way to give the same bits.
        if (wt > weight[i]) {
          weight[i] = wt;
          owner[i] = index;
        }
      }
    }
  }
  if (paints.empty()) return;
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float m = weight[i];
      if (!(m > 0.0f)) continue;
      const Paint& p = paints[owner[i]];
      const float e = std::max(lum_plane[i] - p.bl, 0.0f);
      float k[3] = {p.k[0], p.k[1], p.k[2]};
      float* px[3] = {pr + i, pg + i, pb + i};
      // Hue mode keeps the direction of the star's colour but takes its strength from the pixel.
      // Without it, the pixel gets the star's own ratios unchanged.
      if (hue_mode && e > 1e-5f && p.hue) {
        const float f[3] = {k[0] - 1.0f, k[1] - 1.0f, k[2] - 1.0f};
        const float len2 = f[0] * f[0] + f[1] * f[1] + f[2] * f[2];
        // A neutral star has f = 0 and stops here, which also avoids a division by zero. The limit
        // matches a colour offset of length 0.02.
        if (len2 > 4e-4f) {
          const float dot = f[0] * ((*px[0] - p.b[0]) / e - 1.0f) + f[1] * ((*px[1] - p.b[1]) / e - 1.0f) +
                            f[2] * ((*px[2] - p.b[2]) / e - 1.0f);
          // Projects the pixel's own colour offset onto the star's. A pixel whose colour points
          // the other way gives 0 and turns grey, and the upper bound of 4 holds back noisy ratios
          // where the excess is small.
          const float s = num::clamp(dot / len2, 0.0f, 4.0f);
          for (int c = 0; c < 3; ++c) k[c] = 1.0f + f[c] * s;
        }
      }
      // The channels are written after the projection has read all three. With m = 0.5, a value of
      // 0.4 and a target of 0.2 the result is 0.3.
      for (int c = 0; c < 3; ++c) *px[c] = (1.0f - m) * *px[c] + m * std::max(p.b[c] + e * k[c], 0.0f);
    }
  });
}

// Shrinks the stars one after another, brightest first, in place. A later star measures pixels
// that earlier ones may have changed, while lum_plane stays as it was passed in, so the order is
// part of the result. Each eligible star adds to exactly one of tightened, edge, sky and peak, so
// these four sum to eligible.
starmgmt::TightenSummary reference_tighten_stars(ImageBuf& picture, std::span<const float> lum_plane,
                             std::span<const stars::StarRecord> list, float t, bool debug) {
  starmgmt::TightenSummary sum;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const std::size_t cc = picture.channels;
  if (n == 0 || cc == 0 || !(t > 0.0f) || lum_plane.size() != n) return sum;
  const std::vector<stars::StarRecord> eligible = eligible_by_flux(list);
  sum.eligible = eligible.size();
  // Marks pixels inside the footprint of a star already handled. Later, fainter stars leave them
  // alone.
  util::OverwriteVector<std::uint8_t> touched(n);
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    std::fill(touched.begin() + static_cast<std::ptrdiff_t>(lo), touched.begin() + static_cast<std::ptrdiff_t>(hi),
              std::uint8_t{0});
  });
  std::vector<std::vector<float>> ann(cc);
  std::vector<float> ann_l, bg(cc);
  std::vector<double> sums;  // (cc + 1) per bin: channels, then L
  std::vector<std::size_t> counts;
  std::vector<float> take;  // cc per bin
  float* data = picture.data.data();

  for (const stars::StarRecord& s : eligible) {
    if (!usable(s)) {
      ++sum.edge;
      continue;
    }
    // A width of 3 gives outer = 18, rc = 18, a half window of k = 20 and 19 radial bins numbered
    // 0 to 18.
    const float outer = num::clamp(6.0f * s.fwhm, 8.0f, 60.0f);
    const std::int64_t rc = ceil_i(outer), k = rc + 2;
    const std::int64_t cx = centre_of(s.x), cy = centre_of(s.y);
    // The whole window has to fit in the picture. This is stricter than the clipped windows of the
    // other passes, and it lets the loops below index pixels without a bounds check.
    if (cx - k < 0 || cy - k < 0 || cx + k >= static_cast<std::int64_t>(w) || cy + k >= static_cast<std::int64_t>(h)) {
      ++sum.edge;
      continue;
    }
    for (auto& a : ann) a.clear();
    ann_l.clear();
    const auto nb = static_cast<std::size_t>(rc + 1);
    sums.assign(nb * (cc + 1), 0.0);
    counts.assign(nb, 0);
    for (std::int64_t dy = -k; dy <= k; ++dy) {
      for (std::int64_t dx = -k; dx <= k; ++dx) {
        const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        const std::size_t i = static_cast<std::size_t>(cy + dy) * w + static_cast<std::size_t>(cx + dx);
        if (d >= outer && d < outer + 2.0f) {
          for (std::size_t c = 0; c < cc; ++c) ann[c].push_back(data[c * n + i]);
          ann_l.push_back(lum_plane[i]);
        }
      }
    }
    if (ann_l.size() < 8) {
      ++sum.sky;
      continue;
    }
    for (std::size_t c = 0; c < cc; ++c) bg[c] = median_of(ann[c]);
    const float bl = median_of(ann_l);
    for (std::int64_t dy = -k; dy <= k; ++dy) {
      for (std::int64_t dx = -k; dx <= k; ++dx) {
        const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        if (!(d <= outer)) continue;
        // Distances are at most outer and so at most rc; the rounded bin is therefore at most rc,
        // the last of the rc + 1 bins.
        const auto bin = static_cast<std::size_t>(std::round(d));
        const std::size_t i = static_cast<std::size_t>(cy + dy) * w + static_cast<std::size_t>(cx + dx);
        double* row = &sums[bin * (cc + 1)];
        // The backgrounds are subtracted before summing, so the bins hold excess over the sky, and
        // the sums are kept in double.
        for (std::size_t c = 0; c < cc; ++c) row[c] += static_cast<double>(data[c * n + i] - bg[c]);
        row[cc] += static_cast<double>(lum_plane[i] - bl);
        ++counts[bin];
      }
    }
    // Divides by the count, so callers must check first that the bin holds pixels.
    const auto mean_l = [&](std::size_t b) {
      return static_cast<float>(sums[b * (cc + 1) + cc] / static_cast<double>(counts[b]));
    };
    // Bin 0 holds distances below 0.5, which is the centre pixel alone, so the peak is that one
    // pixel's excess. A NaN peak fails the comparison and is counted here as well.
    if (counts[0] == 0 || !(mean_l(0) > 0.02f)) {
      ++sum.peak;
      continue;
    }
    const float p = mean_l(0);
    float e = 0.5f;
    // Searches inwards for the outermost bin above 3% of the peak. The half added puts the
    // footprint at that bin's outer edge, so bin 7 gives 7.5. The decrement inside the condition
    // lets the unsigned index reach 0 without wrapping.
    for (std::size_t b = nb; b-- > 0;) {
      if (counts[b] > 0 && mean_l(b) > 0.03f * p) {
        e = static_cast<float>(b) + 0.5f;
        break;
      }
    }
    float hw = 1.0f;
    // The half width is the first bin at or below half the peak. Bin 0 cannot match because its
    // mean is the peak itself, and a profile that does not fall that far leaves 1.
    for (std::size_t b = 0; b < nb; ++b) {
      if (counts[b] > 0 && mean_l(b) <= 0.5f * p) {
        hw = static_cast<float>(b);
        break;
      }
    }
    // A Gaussian falls to half its height at 1.1774 sigma, so a half width of 3 gives a sigma of
    // about 2.55. The floor keeps the target from becoming narrower than the pixels can show.
    const float sigma = std::max(std::max(hw, 1.0f) / 1.1774f, 0.6f);
    take.assign(nb * cc, 0.0f);
    for (std::size_t b = 0; b < nb; ++b) {
      if (counts[b] == 0) continue;
      const float ml = std::max(mean_l(b), 0.0f);
      const float kb = static_cast<float>(b);
      // The share of the measured profile that the target Gaussian would keep. With a target of
      // 0.2 and a mean of 0.3 it is 0.667, so a third may be removed. The bound of 1 means light
      // is only taken away, and a bin with almost no excess loses nothing.
      const float g = ml <= 1e-6f ? 1.0f : num::clamp(std::exp(-kb * kb / (2.0f * sigma * sigma)) * p / ml, 0.0f, 1.0f);
      // Full strength within the footprint, then a fade. For e = 10 the factor is 1 up to bin 10
      // and reaches 0 at bin 13.
      const float f = num::clamp((1.3f * e - kb) / std::max(0.3f * e, 1.0f), 0.0f, 1.0f);
      for (std::size_t c = 0; c < cc; ++c) {
        const float mean_c = static_cast<float>(sums[b * (cc + 1) + c] / static_cast<double>(counts[b]));
        take[b * cc + c] = f * t * (1.0f - g) * std::max(mean_c, 0.0f);
      }
    }
    for (std::int64_t dy = -k; dy <= k; ++dy) {
      for (std::int64_t dx = -k; dx <= k; ++dx) {
        const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        if (!(d <= outer)) continue;
        const std::size_t i = static_cast<std::size_t>(cy + dy) * w + static_cast<std::size_t>(cx + dx);
        if (touched[i] != 0) continue;
        // The test above comes first, so a star does not block its own pixels. Only the footprint
        // is marked; the fading skirt outside it stays open and can be lowered again by a later
        // star.
        if (d <= e) touched[i] = 1;
        const auto bin = static_cast<std::size_t>(std::round(d));
        for (std::size_t c = 0; c < cc; ++c) {
          float& x = data[c * n + i];
          // Lowers the pixel but not past the background: 0.3 with a take of 0.25 over a
          // background of 0.1 ends at 0.1. A pixel already below the background keeps its value,
          // for instance 0.08.
          x = std::max(x - take[bin * cc + c], std::min(x, bg[c]));
        }
      }
    }
    ++sum.tightened;
    if (debug && sum.tightened <= 6) {
      // Held at the last bin, since the footprint can end half a bin beyond rc. The debug line
      // then reports the first channel at half that radius.
      const std::size_t fp = std::min(static_cast<std::size_t>(std::floor(e)), static_cast<std::size_t>(rc));
      const std::size_t half = fp / 2;
      const float mean0 =
          counts[half] > 0 ? static_cast<float>(sums[half * (cc + 1)] / static_cast<double>(counts[half])) : 0.0f;
      std::fputs(fmt::format("tighten: ({:.0f},{:.0f}) fwhm {:.1f} sat {} peak {:.3f} footprint {} take@fp/2 {:.3f} of {:.3f}\n",
                             s.x, s.y, s.fwhm, s.saturated, p, fp, take[half * cc], mean0)
                     .c_str(),
                 stderr);
    }
  }
  if (debug) {
    std::fputs(fmt::format("tighten: {} stars of {}; skipped edge {} sky {} peak {}\n", sum.tightened, sum.eligible,
                           sum.edge, sum.sky, sum.peak)
                   .c_str(),
               stderr);
  }
  return sum;
}

// Pulls each star's profile inwards by adding the difference between a squeezed and the measured
// profile. Measurements read an untouched copy, while the changes pile up in the picture.
// Overlapping stars thus see the same input, but the limit at zero after each one still makes
// their order matter.
void reference_reduce_stars(ImageBuf& picture, std::span<const stars::StarRecord> list, float amount,
                  std::span<const float> weight) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const std::size_t cc = picture.channels;
  if (n == 0 || cc == 0 || !(amount > 0.0f)) return;
  const float a = std::min(amount, 1.0f);
  const std::vector<stars::StarRecord> eligible = eligible_by_flux(list);
  if (eligible.empty()) return;
  // The copy is taken before the first write, so a star's profile does not depend on the stars
  // reduced before it.
  const util::OverwriteVector<float> source(picture.data.begin(), picture.data.end());
  float* target = picture.data.data();
  std::vector<std::vector<float>> sky(cc);
  std::vector<float> bg(cc), binned, profile, total, frac(cc);
  std::vector<std::size_t> counts, offsets, fill;
  std::vector<std::size_t> pix_bin;  // bin per window pixel inside R, in scan order
  std::vector<std::size_t> pix_index;

  for (const stars::StarRecord& s : eligible) {
    if (!usable(s)) continue;
    const float outer = starmgmt::reduce_reach(s.fwhm, s.pixels);
    const std::int64_t rc = ceil_i(outer), k = rc + 2;
    const auto nb = static_cast<std::size_t>(rc + 3);
    const std::int64_t cx = centre_of(s.x), cy = centre_of(s.y);
    // The window is clipped, so a star at the edge is still reduced from the part that lies in the
    // picture, where the tightening pass would skip it.
    const Window win = window(cx, cy, k, w, h);
    if (win.empty()) continue;
    for (auto& v : sky) v.clear();
    pix_bin.clear();
    pix_index.clear();
    counts.assign(nb, 0);
    for (std::int64_t y = win.y0; y <= win.y1; ++y) {
      for (std::int64_t x = win.x0; x <= win.x1; ++x) {
        // Distances run from the exact centre here, not the rounded one, so bin 0 can hold several
        // pixels or none.
        const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
        const float d = std::sqrt(dx * dx + dy * dy);
        const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
        if (d >= outer && d < outer + 2.0f) {
          for (std::size_t c = 0; c < cc; ++c) sky[c].push_back(source[c * n + i]);
        } else if (d < outer) {
          const std::size_t b = std::min(static_cast<std::size_t>(std::floor(d)), nb - 1);
          pix_bin.push_back(b);
          pix_index.push_back(i);
          ++counts[b];
        }
      }
    }
    if (sky[0].size() < 8) continue;
    for (std::size_t c = 0; c < cc; ++c) bg[c] = median_of(sky[c]);
    // Running totals of the counts give each bin its own stretch of `binned`: counts of 1, 3 and 4
    // give offsets 0, 1, 4 and 8.
    offsets.assign(nb + 1, 0);
    for (std::size_t b = 0; b < nb; ++b) offsets[b + 1] = offsets[b] + counts[b];
    binned.resize(pix_bin.size());
    profile.assign(nb * cc, 0.0f);
    for (std::size_t c = 0; c < cc; ++c) {
      // The write positions start afresh for each channel, because placing the pixels moves them
      // to the ends of their bins.
      fill.assign(offsets.begin(), offsets.end() - 1);
      for (std::size_t j = 0; j < pix_bin.size(); ++j) binned[fill[pix_bin[j]]++] = source[c * n + pix_index[j]];
      for (std::size_t b = 0; b < nb; ++b) {
        float v = 0.0f;
        if (counts[b] > 0) {
          const std::span<float> bin_values(binned.data() + offsets[b], counts[b]);
          v = std::max(stats::upper_median(bin_values) - bg[c], 0.0f);
        } else if (b > 0) {
          // An empty bin repeats the next inner one, so the profile has no false gap. This needs
          // the bins to be filled from the centre outwards; an empty bin 0 stays at 0.
          v = profile[(b - 1) * cc + c];
        }
        profile[b * cc + c] = v;
      }
    }
    total.assign(nb, 0.0f);
    for (std::size_t b = 0; b < nb; ++b) {
      for (std::size_t c = 0; c < cc; ++c) total[b] += profile[b * cc + c];
    }
    // The larger of the first two bins stands for the peak, since with an off-centre star bin 0
    // may have no pixel.
    const float peak = std::max(total[0], nb > 1 ? total[1] : 0.0f);
    if (!(peak > 1e-6f)) continue;
    for (std::size_t c = 0; c < cc; ++c) {
      frac[c] = std::max(profile[c], nb > 1 ? profile[cc + c] : 0.0f) / peak;
    }
    // Interpolates between neighbouring bins and reads 0 past the last. A radius of 2.25 takes
    // 0.75 of bin 2 and 0.25 of bin 3.
    const auto lookup = [&](float r) {
      const float fi = std::floor(r);
      const float u = r - fi;
      const auto i = static_cast<std::size_t>(fi);
      const float t0 = i < nb ? total[i] : 0.0f;
      const float t1 = i + 1 < nb ? total[i + 1] : 0.0f;
      return (1.0f - u) * t0 + u * t1;
    };
    // At full amount the factor is 0.65, so a pixel at distance 6.5 gets the level that the
    // profile had at 10. Where that lookup falls past the outer radius the new level is 0.
    const float squeeze = 1.0f - 0.35f * a;
    for (std::int64_t y = win.y0; y <= win.y1; ++y) {
      for (std::int64_t x = win.x0; x <= win.x1; ++x) {
        const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (!(d < outer)) continue;
        const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
        // An empty or short weight span means full strength for the pixels it does not reach.
        const float wt = i < weight.size() ? weight[i] : 1.0f;
        if (!(wt > 0.0f)) continue;
        // Full effect inside three quarters of the radius, then a linear fade, so no edge appears
        // at `outer`. With outer = 20 the factor at 17.5 is 0.5.
        const float q = num::clamp((outer - d) / (0.25f * outer), 0.0f, 1.0f);
        const float dn = d / squeeze;
        const float old_v = lookup(d);
        const float new_v = dn < outer ? lookup(dn) : 0.0f;
        for (std::size_t c = 0; c < cc; ++c) {
          float& v = target[c * n + i];
          v = std::max(v + q * wt * (frac[c] * new_v - frac[c] * old_v), 0.0f);
        }
      }
    }
  }
}

// Takes a median of star-free pixels per block and draws a smooth surface through these levels. A
// block with too few such pixels uses one level for the whole plane. The result has three planes
// even for a grey picture; those without a source are zero.
ImageBuf reference_sky_background_model(const ImageBuf& picture, std::span<const float> star_map) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  ImageBuf out = ImageBuf::for_overwrite(w, h, 3);
  const std::size_t planes = std::min<std::size_t>(picture.channels, 3);
  for (std::size_t c = planes; c < 3; ++c) {
    std::span<float> p = out.plane_mut(c);
    std::fill(p.begin(), p.end(), 0.0f);
  }
  if (n == 0 || planes == 0) return out;
  // Pixels past the end of the map are star-free, and so is -0.0. A NaN in the map fails the
  // comparison and counts as a star.
  const auto star_free = [&](std::size_t i) { return i >= star_map.size() || star_map[i] <= 0.0f; };
  float global[3] = {0, 0, 0};
  for (std::size_t c = 0; c < planes; ++c) {
    const std::span<const float> p = picture.plane(c);
    // Reads every seventh pixel. For n = 15 there are (15 + 6) / 7 = 3 samples at 0, 7 and 14, so
    // the rounding up does not step past the end.
    const std::optional<rank::Selected> m = rank::upper_median((n + 6) / 7, [&](std::size_t j, float& v) {
      if (!star_free(j * 7)) return false;
      v = p[j * 7];
      return true;
    });
    global[c] = m ? m->value : 0.0f;
  }
  // Rounded up, so a partial block at the right or bottom edge gets a level too.
  const std::size_t gw = (w + color::sky_block - 1) / color::sky_block, gh = (h + color::sky_block - 1) / color::sky_block;
  std::vector<float> levels(planes * gw * gh);
  // Each block row has its own scratch list and writes its own stretch of levels, so the rows can
  // run in any order.
  par::for_each_index(gh, [&](std::size_t by) {
    std::vector<float> block;
    block.reserve(color::sky_block * color::sky_block);
    const std::size_t y1 = std::min(h, (by + 1) * color::sky_block);
    for (std::size_t bx = 0; bx < gw; ++bx) {
      const std::size_t x1 = std::min(w, (bx + 1) * color::sky_block);
      for (std::size_t c = 0; c < planes; ++c) {
        const std::span<const float> p = picture.plane(c);
        block.clear();
        for (std::size_t y = by * color::sky_block; y < y1; ++y) {
          for (std::size_t x = bx * color::sky_block; x < x1; ++x) {
            if (star_free(y * w + x)) block.push_back(p[y * w + x]);
          }
        }
        // Levels are laid out by plane, then block row, then block column. The drawing loop below
        // indexes them the same way.
        levels[(c * gh + by) * gw + bx] = block.size() >= 32 ? stats::upper_median(block) : global[c];
      }
    }
  });
  // The two cells that a pixel lies between, and how far it is from the first to the second.
  struct Tap {
    std::size_t i0, i1;
    float t;
  };
  const auto taps = [](std::size_t len, std::size_t cells) {
    std::vector<Tap> out(len);
    for (std::size_t x = 0; x < len; ++x) {
      // Cell levels belong to block centres, hence the halves. Within half a block of the left or
      // top edge f is held at 0, and past the last centre both indices meet at the last cell, so
      // the surface is flat at the borders.
      const float f = std::max((static_cast<float>(x) + 0.5f) / static_cast<float>(color::sky_block) - 0.5f, 0.0f);
      const float fl = std::floor(f);
      const auto i = static_cast<std::size_t>(fl);
      out[x] = {std::min(i, cells - 1), std::min(i + 1, cells - 1), f - fl};
    }
    return out;
  };
  const std::vector<Tap> tx = taps(w, gw), ty = taps(h, gh);
  for (std::size_t c = 0; c < planes; ++c) {
    std::span<float> p = out.plane_mut(c);
    const float* l = levels.data() + c * gh * gw;
    par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const Tap& r = ty[y];
        for (std::size_t x = 0; x < w; ++x) {
          const Tap& q = tx[x];
          // Blends along the row in the upper and lower cells first, then between the two. The
          // order of these float operations matters, since the results are compared bit by bit.
          const float top = (1.0f - q.t) * l[r.i0 * gw + q.i0] + q.t * l[r.i0 * gw + q.i1];
          const float bottom = (1.0f - q.t) * l[r.i1 * gw + q.i0] + q.t * l[r.i1 * gw + q.i1];
          p[y * w + x] = (1.0f - r.t) * top + r.t * bottom;
        }
      }
    });
  }
  return out;
}

// ---- The field.

/// A colour field crowded with stars of every size: bright and saturated
/// ones, tight clusters whose windows overlap, stars at and past the
/// edges, unusable records, and equal fluxes (whose order must hold).
struct CrowdedField {
  ImageBuf picture;
  std::vector<stars::StarRecord> stars;
  std::vector<float> weight;
};

// Builds the field from a seed alone. The random draws come from one generator in a fixed order,
// so adding or moving a draw changes everything that follows it.
CrowdedField crowded_field(std::uint32_t seed) {
  constexpr std::size_t w = 360, h = 260;
  CrowdedField f;
  f.picture = ImageBuf(w, h, 3);
  std::fill(f.picture.data.begin(), f.picture.data.end(), 0.08f);
  testsupport::add_gaussian_noise(f.picture, 0.004, seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ux(-6.0f, static_cast<float>(w) + 6.0f), uy(-6.0f, static_cast<float>(h) + 6.0f);
  std::uniform_real_distribution<float> uf(1.0f, 5.0f), uflux(0.5f, 30.0f), ucol(0.6f, 1.2f);
  std::vector<testsupport::Star> drawn;
  for (int i = 0; i < 260; ++i) {
    stars::StarRecord s;
    // Every fifth star sits in one of four clusters.
    if (i % 5 == 0) {
      // Indices 0, 5, 10 and 15 go to clusters 0, 1, 2 and 3, and so on, which puts 13 stars in
      // each with a spread of 9 pixels.
      const float cx[4] = {60.0f, 180.0f, 300.0f, 120.0f}, cy[4] = {60.0f, 130.0f, 200.0f, 210.0f};
      std::normal_distribution<float> spread(0.0f, 9.0f);
      s.x = cx[i % 4] + spread(rng);
      s.y = cy[i % 4] + spread(rng);
    } else {
      s.x = ux(rng);
      s.y = uy(rng);
    }
    s.fwhm = uf(rng);
    s.flux = (i % 17 == 3) ? 12.0f : uflux(rng);  // ties in flux
    s.pixels = static_cast<std::uint64_t>(4.0f * s.fwhm * s.fwhm);
    s.peak = s.flux / (1.5f * s.fwhm * s.fwhm);
    // An eccentricity of 0.8 fails the limit of 0.68, except for a star that is also saturated,
    // such as number 104, which stays eligible.
    s.eccentricity = (i % 11 == 5) ? 0.8f : 0.2f;
    s.saturated = i % 13 == 0;
    s.axis_ratio = 1.0f;
    // Set after the other figures have been worked out from the width. Stars 7 and 8 are unusable
    // records; star 9 is finite but so far away that its window is empty.
    if (i == 7) s.fwhm = std::numeric_limits<float>::quiet_NaN();
    if (i == 8) s.x = std::numeric_limits<float>::infinity();
    if (i == 9) s.x = -5000.0f;
    f.stars.push_back(s);
    // Stars that cannot be drawn stay in the list handed to the stages, which have to skip them.
    if (std::isfinite(s.x) && std::isfinite(s.fwhm) && s.x > -100.0f) {
      drawn.push_back({static_cast<double>(s.x), static_cast<double>(s.y), static_cast<double>(s.flux) * 0.4,
                       static_cast<double>(s.fwhm)});
    }
  }
  const std::vector<double> colour = {1.0, 0.8, 0.45};
  testsupport::add_stars(f.picture, drawn, {}, colour);
  // Coloured rings round some stars, and clipped cores.
  for (std::size_t k = 0; k < f.stars.size(); k += 6) {
    const stars::StarRecord& s = f.stars[k];
    if (!std::isfinite(s.x) || !std::isfinite(s.fwhm)) continue;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const float d = std::hypot(static_cast<float>(x) - s.x, static_cast<float>(y) - s.y);
        // The ring adds red and blue but no green. For a width of 3 it runs from 6 to 9 pixels,
        // within the outer radius of 10.5 that the halo pass paints.
        if (d >= 2.0f * s.fwhm && d <= 3.0f * s.fwhm) {
          f.picture.at(0, x, y) += 0.06f * ucol(rng);
          f.picture.at(2, x, y) += 0.06f;
        }
        // Full green at the centre of every second ringed star exceeds 0.97, so these cores count
        // as clipped.
        if (d < 1.0f && k % 12 == 0) f.picture.at(1, x, y) = 1.0f;
      }
    }
  }
  f.weight.resize(w * h);
  // Every 37th row has weight 0, where nothing may change; elsewhere the weight runs from 0.5 to
  // about 0.93.
  for (std::size_t i = 0; i < f.weight.size(); ++i) f.weight[i] = (i / w) % 37 == 0 ? 0.0f : 0.5f + 0.5f * static_cast<float>(i % 7) / 7.0f;
  return f;
}

// Bits are compared because a float comparison would reject equal NaNs and accept zeros of
// different sign. Only the data lengths are checked, not width and height.
bool same_bits(const ImageBuf& a, const ImageBuf& b) {
  return a.data.size() == b.data.size() &&
         std::equal(a.data.begin(), a.data.end(), b.data.begin(), [](float x, float y) {
           return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
         });
}

TEST(StarOrder, HaloRepaintGivesTheBitsOfOnePassInOrder) {
  for (const std::uint32_t seed : {3u, 4u}) {
    const CrowdedField f = crowded_field(seed);
    const std::vector<std::uint8_t> clipped = starmgmt::clipped_pixels(f.picture);
    for (const bool hue_mode : {false, true}) {
      ImageBuf want = f.picture.clone();
      reference_repair_halos(want, f.stars, clipped, 0.02f, hue_mode);
      // If the reference changed nothing, a stage that does nothing would pass as well.
      ASSERT_FALSE(same_bits(want, f.picture)) << "the field must have halos to repaint";
      for (const int threads : {1, 8}) {
        // The limit object lives until the end of the loop body, so it must be created before the
        // stage is called.
        const par::ThreadLimit limit(threads);
        ImageBuf got = f.picture.clone();
        starmgmt::repair_halos(got, f.stars, clipped, 0.02f, hue_mode);
        EXPECT_TRUE(same_bits(got, want)) << "seed " << seed << " hue " << hue_mode << " threads " << threads;
      }
    }
  }
}

TEST(StarOrder, TighteningGivesTheBitsOfOnePassInOrder) {
  for (const std::uint32_t seed : {3u, 4u}) {
    const CrowdedField f = crowded_field(seed);
    util::OverwriteVector<float> lum;
    starmgmt::luminance_copy(f.picture, lum);
    ImageBuf want = f.picture.clone();
    const starmgmt::TightenSummary expected = reference_tighten_stars(want, lum, f.stars, 0.8f, false);
    // Makes sure that the field exercises both outcomes: plenty of stars tightened and some
    // skipped at the edge.
    ASSERT_GT(expected.tightened, 50u);
    ASSERT_GT(expected.edge, 0u);
    for (const int threads : {1, 8}) {
      const par::ThreadLimit limit(threads);
      ImageBuf got = f.picture.clone();
      const starmgmt::TightenSummary s = starmgmt::tighten_stars(got, lum, f.stars, 0.8f, false);
      EXPECT_TRUE(same_bits(got, want)) << "seed " << seed << " threads " << threads;
      EXPECT_EQ(s.tightened, expected.tightened);
      EXPECT_EQ(s.eligible, expected.eligible);
      EXPECT_EQ(s.edge, expected.edge);
      EXPECT_EQ(s.sky, expected.sky);
      EXPECT_EQ(s.peak, expected.peak);
    }
  }
}

TEST(StarOrder, ReductionGivesTheBitsOfOnePassInOrder) {
  for (const std::uint32_t seed : {3u, 4u}) {
    const CrowdedField f = crowded_field(seed);
    for (const bool weighted : {false, true}) {
      // The empty span stands for full weight everywhere, so both ways of reading the weight are
      // covered.
      const std::span<const float> weight = weighted ? std::span<const float>(f.weight) : std::span<const float>();
      ImageBuf want = f.picture.clone();
      reference_reduce_stars(want, f.stars, 0.7f, weight);
      ASSERT_FALSE(same_bits(want, f.picture));
      for (const int threads : {1, 8}) {
        const par::ThreadLimit limit(threads);
        ImageBuf got = f.picture.clone();
        starmgmt::reduce_stars(got, f.stars, 0.7f, weight);
        EXPECT_TRUE(same_bits(got, want)) << "seed " << seed << " weighted " << weighted << " threads " << threads;
      }
    }
  }
}

TEST(StarOrder, SkyModelGivesTheBitsOfSortedBlockMedians) {
  const CrowdedField f = crowded_field(5);
  ImageBuf picture = f.picture.clone();
  // Awkward samples: NaN of both signs, both zeros, infinities and ties.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), 0.0f,
                            -0.0f, std::numeric_limits<float>::infinity(), 0.08f};
  // The step of 29 runs through all three planes and goes round the six special values in turn.
  for (std::size_t i = 0; i < picture.data.size(); i += 29) picture.data[i] = specials[(i / 29) % 6];
  std::vector<float> map(picture.plane_size(), 0.0f);
  // Stars everywhere in some blocks (the global level), partly in others,
  // and a map shorter than the picture (star-free beyond its end).
  for (std::size_t i = 0; i < map.size(); ++i)
    map[i] = (i % 5 == 0 || (i % picture.width) < 50) ? 1.0f : (i % 7 == 0 ? -0.0f : 0.0f);
  // Leaves out the last 3000 entries, a little over eight rows of 360 pixels.
  map.resize(map.size() - 3000);
  for (const bool with_map : {false, true}) {
    const std::span<const float> m = with_map ? std::span<const float>(map) : std::span<const float>();
    // One reference serves both thread counts; the model is returned as a new picture, so the
    // input needs no copy for each run.
    const ImageBuf want = reference_sky_background_model(picture, m);
    for (const int threads : {1, 8}) {
      const par::ThreadLimit limit(threads);
      EXPECT_TRUE(same_bits(color::sky_background_model(picture, m), want)) << with_map << " threads " << threads;
    }
  }
}

// The green cap reads the sky model's levels where it needs them: the same
// bits as against the model drawn in full, and a model of another picture
// changes nothing.
TEST(StarOrder, GreenCapAgainstTheModelGivesTheBitsOfTheDrawnModel) {
  const CrowdedField f = crowded_field(6);
  ImageBuf picture = f.picture.clone();
  const std::size_t n = picture.plane_size();
  // Green stars over red and blue excess, and odd samples.
  for (std::size_t i = 0; i < n; i += 13) picture.data[n + i] += 0.2f;
  picture.data[n + 400] = std::numeric_limits<float>::quiet_NaN();
  picture.data[2 * n + 900] = std::numeric_limits<float>::infinity();
  std::vector<float> map(n, 0.0f);
  // Mixes full stars, a partial value of 0.4 and free sky, so the cap meets map values between 0
  // and 1 too.
  for (std::size_t i = 0; i < n; ++i) map[i] = i % 4 == 0 ? 1.0f : (i % 9 == 0 ? 0.4f : 0.0f);
  // The same picture and map go into the fitted and the drawn form, so any difference in the
  // results comes from how the levels are read.
  const color::SkyModel model = color::fit_sky_model(picture, map);
  const ImageBuf drawn = color::sky_background_model(picture, map);
  EXPECT_EQ(color::green_noise_allowance(picture, map, model),
            color::green_noise_allowance(picture, map, drawn));
  // An allowance of zero on both sides would make the equality above say little.
  EXPECT_GT(color::green_noise_allowance(picture, map, model), 0.0f);
  ImageBuf want = picture.clone();
  color::cap_green_excess(want, map, drawn);
  EXPECT_FALSE(same_bits(want, picture));  // the cap acts on this field
  for (const int threads : {1, 8}) {
    const par::ThreadLimit limit(threads);
    ImageBuf got = picture.clone();
    color::cap_green_excess(got, map, model);
    EXPECT_TRUE(same_bits(got, want)) << "threads " << threads;
  }
  ImageBuf other(picture.width + 1, picture.height, 3);
  ImageBuf untouched = picture.clone();
  // The model comes from a picture one column wider, so its levels do not match these pixels and
  // the picture must keep every bit.
  color::cap_green_excess(untouched, map, color::fit_sky_model(other, {}));
  EXPECT_TRUE(same_bits(untouched, picture));
}

}  // namespace
}  // namespace nightloom
