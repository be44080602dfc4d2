/*
 * Repaints halos, tightens and shrinks stars in place, and fits a smooth sky from block medians.
 * Halo repair and star reduction first measure every star on the unchanged picture, side by side,
 * and only then draw, in bands of rows that take their stars in list order. Tightening measures
 * and writes one star at a time, so it runs in rounds of stars whose squares do not meet. In this
 * way the results do not depend on how the work is split over threads. The sky model shares
 * nothing with the star passes and only reads its picture.
 */
#include "engine/finishing/star_repair.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/finishing/rank_select.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::starmgmt {
namespace {

constexpr std::size_t chunk = 1 << 16;
/// Centres are held within this of the picture so that window sums never overflow.
constexpr std::int64_t far_away = std::int64_t{1} << 40;

// The weights sum to 1, so a grey pixel's luminance is its own value and the luminance of a
// difference is the difference of the luminances. The halo repaint relies on both.
float lum(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// Only finiteness is asked for. A zero or negative fwhm passes and is brought into range by the
// clamps where radii are derived.
bool usable(const stars::StarRecord& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.fwhm);
}

// Callers test usable() first, so no NaN arrives here. A huge coordinate saturates and is then
// held at the limit, where adding or subtracting a window radius still fits in 64 bits.
std::int64_t centre_of(float v) {
  return std::clamp(num::sat_cast<std::int64_t>(std::round(v)), -far_away, far_away);
}

/// The pixels within `k` of (cx, cy), clipped to the picture; empty when none.
struct Window {
  // The default is an empty window. reduce_stars leaves it in place for stars without a profile,
  // so that no band lists them.
  std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  [[nodiscard]] bool empty() const { return x1 < x0 || y1 < y0; }
};

// Both ends are clipped independently, so a star off the picture ends up with its last column or
// row before its first: cx = -10 and k = 3 give x0 = 0 and x1 = -7, which empty() reports.
Window window(std::int64_t cx, std::int64_t cy, std::int64_t k, std::size_t w, std::size_t h) {
  Window win;
  win.x0 = std::max<std::int64_t>(cx - k, 0);
  win.y0 = std::max<std::int64_t>(cy - k, 0);
  win.x1 = std::min<std::int64_t>(cx + k, static_cast<std::int64_t>(w) - 1);
  win.y1 = std::min<std::int64_t>(cy + k, static_cast<std::int64_t>(h) - 1);
  return win;
}

std::int64_t ceil_i(float v) { return num::sat_cast<std::int64_t>(std::ceil(v)); }

float median_of(std::vector<float>& values) { return values.empty() ? 0.0f : stats::upper_median(values); }

/// The eligible stars (saturated, or eccentricity at most 0.68), brightest
/// first; equal fluxes keep their order.
std::vector<stars::StarRecord> eligible_by_flux(std::span<const stars::StarRecord> list) {
  std::vector<stars::StarRecord> out;
  for (const stars::StarRecord& s : list) {
    // A NaN eccentricity fails the comparison, so such a star gets in only when it is saturated.
    if (s.saturated || s.eccentricity <= 0.68f) out.push_back(s);
  }
  // strong_order ranks NaN fluxes too. A plain > would not be a valid ordering with a NaN in the
  // list, and the sort's behaviour would then be undefined.
  std::stable_sort(out.begin(), out.end(), [](const stars::StarRecord& a, const stars::StarRecord& b) {
    return std::strong_order(a.flux, b.flux) > 0;
  });
  return out;
}

}  // namespace

// Gives the passes a luminance that stays fixed while they change the picture. The result has one
// value per pixel, except that a picture of at most one channel with too little data gives only as
// many values as it holds; tighten_stars turns such a length away.
void luminance_copy(const ImageBuf& picture, util::OverwriteVector<float>& out) {
  const std::size_t n = picture.plane_size();
  if (picture.channels <= 1) {
    const std::size_t m = std::min(n, picture.data.size());
    out.resize(m);
    par::for_chunks(m, chunk, [&](std::size_t lo, std::size_t hi) {
      std::copy(picture.data.begin() + static_cast<std::ptrdiff_t>(lo),
                picture.data.begin() + static_cast<std::ptrdiff_t>(hi), out.begin() + static_cast<std::ptrdiff_t>(lo));
    });
    return;
  }
  out.resize(n);
  if (!imagebuf::luminance_into(picture, out)) {
    // A picture shorter than its planes has a luminance of zeros.
    par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(lo), out.begin() + static_cast<std::ptrdiff_t>(hi), 0.0f);
    });
  }
}

// Marks a pixel as soon as one of its first three channels reaches 0.95. An empty result means
// that no map could be made, and halo_paint then goes by its own test of the core alone.
std::vector<std::uint8_t> clipped_pixels(const ImageBuf& picture) {
  const std::size_t n = picture.plane_size();
  if (picture.channels < 3 || picture.data.size() < 3 * n) return {};
  std::vector<std::uint8_t> out(n);
  const float* d = picture.data.data();
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out[i] = (d[i] >= 0.95f || d[n + i] >= 0.95f || d[2 * n + i] >= 0.95f) ? 1 : 0;
    }
  });
  return out;
}

namespace {

/// One halo star's repaint: the core colour (or grey), the sky under it and
/// the window its weights cover.
struct HaloPaint {
  // Channel excess over the sky per unit of luminance excess; 1, 1, 1 paints grey.
  float k[3];
  // Median of each channel in the sky ring, with bl as the luminance of these three medians.
  float b[3];
  float bl;
  // Luminance above bl at which a pixel gets the full brightness weight; never 0, because it is
  // used as a divisor.
  float level;
  float outer;
  std::int64_t cx, cy;
  // Whether the core is bright enough above the sky for its hue to be imposed in hue mode.
  bool hue;
};

/// Reused from star to star by one task.
struct HaloScratch {
  std::vector<float> ann[3];
  std::vector<float> ann_l;
};

/// The paint of one halo star, measured on the unchanged picture; none
/// when the star has too little core, ring or sky, or no colour excess.
std::optional<HaloPaint> halo_paint(const stars::StarRecord& s, const float* pr, const float* pg, const float* pb,
                                    std::size_t w, std::size_t h, std::span<const std::uint8_t> clipped,
                                    std::span<const float> lum_plane, float hue_threshold, HaloScratch& scratch) {
  auto& ann = scratch.ann;
  // A map of another length, the empty one included, is ignored instead of being indexed out of
  // range.
  const bool clipped_covers = clipped.size() == lum_plane.size();
  const float r = num::clamp(s.fwhm, 1.5f, 12.0f);
  const std::int64_t cx = centre_of(s.x), cy = centre_of(s.y);
  bool clipped_core = s.saturated;
  if (!clipped_core) {
    // An unsaturated star still counts as clipped when a pixel of the 3 x 3 block round its centre
    // is near the top of the range or marked in the map. A clipped core has lost its true colour,
    // so it is painted grey below.
    const Window core = window(cx, cy, 1, w, h);
    for (std::int64_t y = core.y0; y <= core.y1 && !clipped_core; ++y) {
      for (std::int64_t x = core.x0; x <= core.x1; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
        if (std::max({pr[i], pg[i], pb[i]}) >= 0.97f || (clipped_covers && clipped[i] != 0)) {
          clipped_core = true;
          break;
        }
      }
    }
  }
  // The zones are nested and do not overlap. A fwhm of 4 gives a core up to 2.4, a colour ring
  // from 4 to 5.5 and a sky ring from 14 to 17; pixels between core and ring are left out.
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
  // Too few pixels can remain when the star sits at the border or outside. The core and ring tests
  // also guard the divisions that follow, and 8 sky pixels are the least a median is taken from.
  if (core_n == 0 || ring_n == 0 || ann[0].size() < 8) return std::nullopt;
  const double core_t = core[0] + core[1] + core[2], ring_t = ring[0] + ring[1] + ring[2];
  // Compares the green share of core and ring. Shares of 0.30 and 0.34 make the star neutral,
  // since 0.92 x 0.34 = 0.313 lies above 0.30. A total that is not positive gives a share of 0,
  // which avoids dividing by it.
  const double gc = core_t > 0 ? core[1] / core_t : 0.0;
  const double gr = ring_t > 0 ? ring[1] / ring_t : 0.0;
  const bool neutral = clipped_core || gc < 0.92 * gr;
  if (neutral) {
    // A neutral star is painted over a wider disc, 24 instead of 14 for a fwhm of 4. The first sky
    // ring would now lie inside the painted area, so the sky is collected again further out. The
    // core sums stay valid because the core radius does not change.
    outer = num::clamp(6.0f * r, 8.0f, 40.0f);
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
    // The wider ring may lie mostly outside the picture even though the first one did not, so the
    // count is tested again.
    if (ann[0].size() < 8) return std::nullopt;
  }
  std::vector<float>& ann_l = scratch.ann_l;
  ann_l.resize(ann[0].size());
  // Luminances are formed before the medians below, which take the channel lists by mutable
  // reference; here entry k still belongs to the same pixel in all three.
  for (std::size_t k = 0; k < ann_l.size(); ++k) ann_l[k] = lum(ann[0][k], ann[1][k], ann[2][k]);
  HaloPaint p{};
  for (int c = 0; c < 3; ++c) p.b[c] = median_of(ann[c]);
  p.bl = lum(p.b[0], p.b[1], p.b[2]);
  const float sigma = stats::mad_sigma(ann_l, p.bl);
  float e[3];
  for (int c = 0; c < 3; ++c) e[c] = static_cast<float>(core[c] / static_cast<double>(core_n)) - p.b[c];
  const float el = lum(e[0], e[1], e[2]);
  // Written as negated comparisons so that NaN is rejected too. The bound on el keeps the division
  // below in range, and a channel at or under its sky would give a colour with a zero or negative
  // part.
  if (!(el > 1e-4f) || !(e[0] > 0.0f) || !(e[1] > 0.0f) || !(e[2] > 0.0f)) return std::nullopt;
  // Dividing by el gives k a luminance of 1, so the repaint changes colour and not brightness. An
  // excess of (0.4, 0.2, 0.1) has el = 0.235 and k = (1.70, 0.85, 0.43).
  for (int c = 0; c < 3; ++c) p.k[c] = neutral ? 1.0f : e[c] / el;
  p.hue = el > hue_threshold;
  // Four times the sky noise, with a floor of 0.0004 for a ring without noise.
  p.level = 4.0f * std::max(sigma, 1e-4f);
  p.outer = outer;
  p.cx = cx;
  p.cy = cy;
  return p;
}

/// Rows per band of the passes that draw star windows band by band.
constexpr std::size_t star_band_rows = 16;

/// The stars (indices into `windows`, in order) whose windows reach each
/// band of `star_band_rows` rows, so that a band visits only its own stars.
std::vector<std::vector<std::uint32_t>> stars_per_band(std::span<const Window> windows, std::size_t h) {
  // Rounded up, so a last band with fewer rows is included. A window over rows 10 to 40 is listed
  // in bands 0, 1 and 2.
  std::vector<std::vector<std::uint32_t>> bands((h + star_band_rows - 1) / star_band_rows);
  for (std::size_t j = 0; j < windows.size(); ++j) {
    const Window& win = windows[j];
    // Must come before the casts: an empty window may hold negative rows, which would turn into
    // huge band numbers.
    if (win.empty()) continue;
    const auto first = static_cast<std::size_t>(win.y0) / star_band_rows;
    const auto last = static_cast<std::size_t>(win.y1) / star_band_rows;
    for (std::size_t b = first; b <= last; ++b) bands[b].push_back(static_cast<std::uint32_t>(j));
  }
  return bands;
}

}  // namespace

// Works in three passes: measure a paint for each star, let each pixel choose one paint, then
// blend. Only the last pass writes to the picture, so neither a measurement nor a weight sees a
// repainted pixel.
void repair_halos(ImageBuf& picture, std::span<const stars::StarRecord> halo_stars,
                  std::span<const std::uint8_t> clipped, float hue_threshold, bool hue_mode) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (picture.channels < 3 || n == 0 || halo_stars.empty()) return;
  util::OverwriteVector<float> lum_plane;
  // Taken before any change, since both the weights and the final blend need the original
  // luminance.
  luminance_copy(picture, lum_plane);
  float* pr = picture.data.data();
  float* pg = pr + n;
  float* pb = pr + 2 * n;

  // Every star's paint is measured on the unchanged picture, so the stars
  // are measured side by side; the paints keep the stars' order.
  std::vector<std::optional<HaloPaint>> measured(halo_stars.size());
  par::for_chunks(halo_stars.size(), 8, [&](std::size_t lo, std::size_t hi) {
    HaloScratch scratch;
    for (std::size_t j = lo; j < hi; ++j) {
      // An unusable star leaves its slot empty. Each task writes only the slots of its own range,
      // so no locking is needed.
      if (!usable(halo_stars[j])) continue;
      measured[j] = halo_paint(halo_stars[j], pr, pg, pb, w, h, clipped, lum_plane, hue_threshold, scratch);
    }
  });
  std::vector<HaloPaint> paints;
  for (const std::optional<HaloPaint>& p : measured) {
    // The pixel owners are 32-bit indices into paints, hence the cap on their number.
    if (p && paints.size() < std::numeric_limits<std::uint32_t>::max()) paints.push_back(*p);
  }
  if (paints.empty()) return;

  // Each pixel keeps the first of the strongest weights the paints give it,
  // as one pass over the paints in order would leave it; bands of rows take
  // the paints that reach them in that order.
  std::vector<Window> windows(paints.size());
  for (std::size_t j = 0; j < paints.size(); ++j) {
    windows[j] = window(paints[j].cx, paints[j].cy, ceil_i(paints[j].outer + 3.0f), w, h);
  }
  const std::vector<std::vector<std::uint32_t>> bands = stars_per_band(windows, h);
  util::OverwriteVector<float> weight(n);
  // Not filled beforehand. An entry is read only where the weight is above 0, and such a weight is
  // stored together with its owner.
  util::OverwriteVector<std::uint32_t> owner(n);
  par::for_each_index(bands.size(), [&](std::size_t band) {
    const std::size_t y_lo = band * star_band_rows, y_hi = std::min(h, y_lo + star_band_rows);
    // Each band clears its own rows, even when no star reaches it, and together the bands cover
    // the picture; the blend would otherwise read unset weights.
    std::fill(weight.begin() + static_cast<std::ptrdiff_t>(y_lo * w),
              weight.begin() + static_cast<std::ptrdiff_t>(y_hi * w), 0.0f);
    for (const std::uint32_t index : bands[band]) {
      const HaloPaint& p = paints[index];
      const Window& win = windows[index];
      const float outer = p.outer;
      const std::int64_t cx = p.cx, cy = p.cy;
      // Rows are cut to the band, so that two tasks never write the same pixel although a star may
      // be listed in several bands.
      const std::int64_t y0 = std::max<std::int64_t>(win.y0, static_cast<std::int64_t>(y_lo));
      const std::int64_t y1 = std::min<std::int64_t>(win.y1, static_cast<std::int64_t>(y_hi) - 1);
      for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = win.x0; x <= win.x1; ++x) {
          const auto dx = static_cast<float>(x - cx), dy = static_cast<float>(y - cy);
          const float d = std::sqrt(dx * dx + dy * dy);
          if (!(d <= outer)) continue;
          const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
          // Full strength inside 65 % of the radius, then a smooth fall to 0 at the edge. With
          // outer = 14 the fall begins at 9.1, and at 11.55 both a and a2 are 0.5.
          const float a = num::clamp((outer - d) / (0.35f * outer), 0.0f, 1.0f);
          const float a2 = a * a * (3.0f - 2.0f * a);
          // Fades the paint out where the picture is hardly brighter than the star's sky, so that
          // plain background inside the disc is left alone.
          const float b = num::clamp((lum_plane[i] - p.bl) / p.level, 0.0f, 1.0f);
          const float wt = a2 * b;
          // The strict comparison leaves a tie with the earlier star; with >= the later one would
          // win.
          if (wt > weight[i]) {
            weight[i] = wt;
            owner[i] = index;
          }
        }
      }
    }
  });
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float m = weight[i];
      if (!(m > 0.0f)) continue;
      const HaloPaint& p = paints[owner[i]];
      const float e = std::max(lum_plane[i] - p.bl, 0.0f);
      float k[3] = {p.k[0], p.k[1], p.k[2]};
      float* px[3] = {pr + i, pg + i, pb + i};
      // Keeps the pixel's own strength of colour but moves it to the core's hue. f is the core's
      // departure from grey, and s is how far the pixel departs along it: a pixel at twice the
      // core's departure gets s = 2, one of opposite hue gets s = 0 and turns grey. As f has
      // luminance 0, scaling it leaves the brightness alone.
      if (hue_mode && e > 1e-5f && p.hue) {
        const float f[3] = {k[0] - 1.0f, k[1] - 1.0f, k[2] - 1.0f};
        const float len2 = f[0] * f[0] + f[1] * f[1] + f[2] * f[2];
        // A nearly grey core has no hue to project on, and its tiny length would blow up the
        // quotient. Neutral paints have f = 0 and always stop here.
        if (len2 > 4e-4f) {
          const float dot = f[0] * ((*px[0] - p.b[0]) / e - 1.0f) + f[1] * ((*px[1] - p.b[1]) / e - 1.0f) +
                            f[2] * ((*px[2] - p.b[2]) / e - 1.0f);
          const float s = num::clamp(dot / len2, 0.0f, 4.0f);
          for (int c = 0; c < 3; ++c) k[c] = 1.0f + f[c] * s;
        }
      }
      // With m = 1 the pixel becomes sky plus its own luminance excess in the paint's colour, so
      // its luminance stays the same unless a channel is held at 0. Smaller weights mix this with
      // the old value.
      for (int c = 0; c < 3; ++c) *px[c] = (1.0f - m) * *px[c] + m * std::max(p.b[c] + e * k[c], 0.0f);
    }
  });
}

// Builds the luminance itself and hands over to the overload below. The early return spares that
// work when nothing would be done; a NaN t also ends here.
TightenSummary tighten_stars(ImageBuf& picture, std::span<const stars::StarRecord> list, float t, bool debug) {
  if (picture.plane_size() == 0 || picture.channels == 0 || !(t > 0.0f)) return {};
  util::OverwriteVector<float> lum;
  luminance_copy(picture, lum);
  return tighten_stars(picture, lum, list, t, debug);
}

namespace {

// What became of one star. An unusable star counts under edge too, because it has no square; sky
// means too few sky samples, and peak a centre too faint to shape.
enum class Tightening : std::uint8_t { edge, sky, peak, tightened };

/// The square a star's tightening reads and writes: the pixels within k of
/// its centre in both axes.
struct TightenSquare {
  std::int64_t cx = 0, cy = 0, k = 0;
  float outer = 0.0f;
};

/// The star's square, or none when the star is unusable or its square
/// leaves the picture (an edge star).
std::optional<TightenSquare> tighten_square(const stars::StarRecord& s, std::size_t w, std::size_t h) {
  if (!usable(s)) return std::nullopt;
  TightenSquare q;
  // A fwhm of 4 gives outer = 24 and k = 26, a square of 53 x 53 pixels. The 2 extra pixels hold
  // the sky ring.
  q.outer = num::clamp(6.0f * s.fwhm, 8.0f, 60.0f);
  q.k = ceil_i(q.outer) + 2;
  q.cx = centre_of(s.x);
  q.cy = centre_of(s.y);
  // The whole square must fit, because tighten_one turns offsets into indices without clipping
  // them.
  if (q.cx - q.k < 0 || q.cy - q.k < 0 || q.cx + q.k >= static_cast<std::int64_t>(w) ||
      q.cy + q.k >= static_cast<std::int64_t>(h)) {
    return std::nullopt;
  }
  return q;
}

/// Reused from star to star by one task.
struct TightenScratch {
  std::vector<std::vector<float>> ann;
  std::vector<float> ann_l, bg;
  std::vector<double> sums;  // (cc + 1) per bin: channels, then L
  std::vector<std::size_t> counts;
  std::vector<float> take;  // cc per bin
};

/// One star's tightening inside its square (which lies in the picture);
/// reads and writes nothing outside it.
Tightening tighten_one(const stars::StarRecord& s, const TightenSquare& q, ImageBuf& picture,
                       std::span<const float> lum_plane, std::span<std::uint8_t> touched, float t, bool report,
                       TightenScratch& sc) {
  const std::size_t w = picture.width, n = picture.plane_size(), cc = picture.channels;
  float* data = picture.data.data();
  const float outer = q.outer;
  const std::int64_t rc = ceil_i(outer), k = q.k, cx = q.cx, cy = q.cy;
  auto& ann = sc.ann;
  ann.resize(cc);
  sc.bg.resize(cc);
  for (auto& a : ann) a.clear();
  sc.ann_l.clear();
  // Distances up to outer round to at most rc, so bins 0 to rc are enough.
  const auto nb = static_cast<std::size_t>(rc + 1);
  sc.sums.assign(nb * (cc + 1), 0.0);
  sc.counts.assign(nb, 0);
  for (std::int64_t dy = -k; dy <= k; ++dy) {
    for (std::int64_t dx = -k; dx <= k; ++dx) {
      const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      const std::size_t i = static_cast<std::size_t>(cy + dy) * w + static_cast<std::size_t>(cx + dx);
      if (d >= outer && d < outer + 2.0f) {
        for (std::size_t c = 0; c < cc; ++c) ann[c].push_back(data[c * n + i]);
        // The luminance comes from the fixed plane, while the channels are read from the picture
        // as earlier stars have left it. This is why overlapping stars need a set order.
        sc.ann_l.push_back(lum_plane[i]);
      }
    }
  }
  if (sc.ann_l.size() < 8) return Tightening::sky;
  for (std::size_t c = 0; c < cc; ++c) sc.bg[c] = median_of(ann[c]);
  const float bl = median_of(sc.ann_l);
  std::vector<double>& sums = sc.sums;
  std::vector<std::size_t>& counts = sc.counts;
  for (std::int64_t dy = -k; dy <= k; ++dy) {
    for (std::int64_t dx = -k; dx <= k; ++dx) {
      const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      if (!(d <= outer)) continue;
      // Bins are centred on whole distances: bin 3 holds the pixels from 2.5 up to 3.5, and bin 0
      // only the centre pixel.
      const auto bin = static_cast<std::size_t>(std::round(d));
      const std::size_t i = static_cast<std::size_t>(cy + dy) * w + static_cast<std::size_t>(cx + dx);
      double* row = &sums[bin * (cc + 1)];
      for (std::size_t c = 0; c < cc; ++c) row[c] += static_cast<double>(data[c * n + i] - sc.bg[c]);
      row[cc] += static_cast<double>(lum_plane[i] - bl);
      ++counts[bin];
    }
  }
  // Valid only for a bin that has pixels, so each caller tests its count first.
  const auto mean_l = [&](std::size_t b) {
    return static_cast<float>(sums[b * (cc + 1) + cc] / static_cast<double>(counts[b]));
  };
  if (counts[0] == 0 || !(mean_l(0) > 0.02f)) return Tightening::peak;
  const float p = mean_l(0);
  float e = 0.5f;
  // Searches from the outside in for the last bin above 3 % of the peak and puts the star's edge
  // half a pixel beyond it. With p = 0.5 and bin 9 the last one above 0.015, e is 9.5. Bin 0 holds
  // the peak itself and ends the search at the latest.
  for (std::size_t b = nb; b-- > 0;) {
    if (counts[b] > 0 && mean_l(b) > 0.03f * p) {
      e = static_cast<float>(b) + 0.5f;
      break;
    }
  }
  float hw = 1.0f;
  // Finds the first bin at or below half the peak, going outwards. If the profile never falls that
  // far, the width stays at 1.
  for (std::size_t b = 0; b < nb; ++b) {
    if (counts[b] > 0 && mean_l(b) <= 0.5f * p) {
      hw = static_cast<float>(b);
      break;
    }
  }
  // A Gaussian falls to half its height at 1.1774 sigma, so a half width of 3 gives sigma = 2.55.
  const float sigma = std::max(std::max(hw, 1.0f) / 1.1774f, 0.6f);
  std::vector<float>& take = sc.take;
  take.assign(nb * cc, 0.0f);
  for (std::size_t b = 0; b < nb; ++b) {
    if (counts[b] == 0) continue;
    const float ml = std::max(mean_l(b), 0.0f);
    const float kb = static_cast<float>(b);
    // g is the part of the measured profile that a Gaussian of the same peak would explain. With p
    // = 0.5, sigma = 2.55 and a mean of 0.1 in bin 5, the Gaussian is 0.073 there, g is 0.73, and
    // 27 % of the excess may go at t = 1. In bin 0 g is 1, so the centre pixel is not dimmed. An
    // excess near 0 also gives 1, which avoids the division.
    const float g = ml <= 1e-6f ? 1.0f : num::clamp(std::exp(-kb * kb / (2.0f * sigma * sigma)) * p / ml, 0.0f, 1.0f);
    // Lets the effect run out beyond the edge instead of stopping in a visible step. For e = 9.5
    // it is full up to the edge, 0.47 in bin 11 and 0 from bin 13 on.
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
      // Pixels inside the edge of an earlier, brighter star are not taken down a second time.
      if (touched[i] != 0) continue;
      // Only pixels up to e are claimed. The fading zone outside stays open to later stars.
      if (d <= e) touched[i] = 1;
      const auto bin = static_cast<std::size_t>(std::round(d));
      for (std::size_t c = 0; c < cc; ++c) {
        float& x = data[c * n + i];
        // The subtraction stops at the sky level, and a pixel already below it keeps its value.
        // With a sky of 0.1, taking 0.25 from 0.3 leaves 0.1, and 0.08 stays 0.08.
        x = std::max(x - take[bin * cc + c], std::min(x, sc.bg[c]));
      }
    }
  }
  if (report) {
    // The report looks at the bin halfway to the edge and gives the first channel only. The limit
    // rc keeps the index inside the bins.
    const std::size_t fp = std::min(static_cast<std::size_t>(std::floor(e)), static_cast<std::size_t>(rc));
    const std::size_t half = fp / 2;
    const float mean0 =
        counts[half] > 0 ? static_cast<float>(sums[half * (cc + 1)] / static_cast<double>(counts[half])) : 0.0f;
    std::fputs(fmt::format("tighten: ({:.0f},{:.0f}) fwhm {:.1f} sat {} peak {:.3f} footprint {} take@fp/2 {:.3f} of {:.3f}\n",
                           s.x, s.y, s.fwhm, s.saturated, p, fp, take[half * cc], mean0)
                   .c_str(),
               stderr);
  }
  return Tightening::tightened;
}

/// Rounds of stars that may be tightened side by side: a star's round
/// comes after the rounds of every earlier star whose square meets its
/// own, so each star sees exactly the changes of the earlier stars it
/// overlaps, as in one pass in order. Stars without a square are in none.
std::vector<std::vector<std::uint32_t>> tighten_rounds(std::span<const std::optional<TightenSquare>> squares,
                                                       std::size_t w, std::size_t h) {
  constexpr std::size_t cell = 64;
  const std::size_t gw = (w + cell - 1) / cell, gh = (h + cell - 1) / cell;
  // Each grid cell lists the earlier stars whose squares touch it, so a star is compared with
  // those near it and not with the whole list.
  std::vector<std::vector<std::uint32_t>> cells(gw * gh);
  std::vector<std::uint32_t> round_of(squares.size(), 0);
  std::vector<std::vector<std::uint32_t>> rounds;
  for (std::size_t j = 0; j < squares.size(); ++j) {
    if (!squares[j]) continue;
    const TightenSquare& q = *squares[j];
    // The square lies in the picture, so its cells do too.
    const auto x0 = static_cast<std::size_t>(q.cx - q.k) / cell, x1 = static_cast<std::size_t>(q.cx + q.k) / cell;
    const auto y0 = static_cast<std::size_t>(q.cy - q.k) / cell, y1 = static_cast<std::size_t>(q.cy + q.k) / cell;
    std::uint32_t round = 0;
    for (std::size_t gy = y0; gy <= y1; ++gy) {
      for (std::size_t gx = x0; gx <= x1; ++gx) {
        for (const std::uint32_t i : cells[gy * gw + gx]) {
          const TightenSquare& o = *squares[i];
          // Squares that share a single row and column already count as meeting: with k = 26 and k
          // = 30, centres 56 apart meet and 57 apart do not. A pair found through several cells is
          // tested again without changing the maximum.
          if (std::abs(o.cx - q.cx) <= o.k + q.k && std::abs(o.cy - q.cy) <= o.k + q.k)
            round = std::max(round, round_of[i] + 1);
        }
      }
    }
    // If A meets B and B meets C in this order, the rounds are 0, 1 and 2. If C came before B and
    // does not meet A, A and C would share round 0 and B would follow in round 1.
    round_of[j] = round;
    if (rounds.size() <= round) rounds.resize(round + 1);
    rounds[round].push_back(static_cast<std::uint32_t>(j));
    // Entered only after the search, so that the star does not find itself.
    for (std::size_t gy = y0; gy <= y1; ++gy) {
      for (std::size_t gx = x0; gx <= x1; ++gx) cells[gy * gw + gx].push_back(static_cast<std::uint32_t>(j));
    }
  }
  return rounds;
}

}  // namespace

// The plane must hold the luminance of this picture, one value per pixel; with another length
// nothing is changed and the summary stays at its defaults.
TightenSummary tighten_stars(ImageBuf& picture, std::span<const float> lum_plane,
                             std::span<const stars::StarRecord> list, float t, bool debug) {
  TightenSummary sum;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const std::size_t cc = picture.channels;
  if (n == 0 || cc == 0 || !(t > 0.0f) || lum_plane.size() != n) return sum;
  const std::vector<stars::StarRecord> eligible = eligible_by_flux(list);
  sum.eligible = eligible.size();
  util::OverwriteVector<std::uint8_t> touched(n);
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    std::fill(touched.begin() + static_cast<std::ptrdiff_t>(lo), touched.begin() + static_cast<std::ptrdiff_t>(hi),
              std::uint8_t{0});
  });
  std::vector<std::optional<TightenSquare>> squares(eligible.size());
  for (std::size_t j = 0; j < eligible.size(); ++j) squares[j] = tighten_square(eligible[j], w, h);
  // Starts as edge, so stars without a square are counted there although tighten_one never sees
  // them.
  std::vector<Tightening> outcome(eligible.size(), Tightening::edge);
  if (debug) {
    // In order on this thread, so that the report names the first stars.
    TightenScratch scratch;
    std::size_t tightened = 0;
    for (std::size_t j = 0; j < eligible.size(); ++j) {
      if (!squares[j]) continue;
      // Asks for a report line until six stars have been tightened; skipped stars do not use up
      // this number.
      outcome[j] = tighten_one(eligible[j], *squares[j], picture, lum_plane, touched, t, tightened < 6, scratch);
      if (outcome[j] == Tightening::tightened) ++tightened;
    }
  } else {
    // Rounds must follow one another, because a star reads what overlapping stars of earlier
    // rounds wrote. Within a round no two squares share a pixel, so the tasks can write to the
    // picture and to touched at the same time.
    for (const std::vector<std::uint32_t>& round : tighten_rounds(squares, w, h)) {
      par::for_chunks(round.size(), 4, [&](std::size_t lo, std::size_t hi) {
        TightenScratch scratch;
        for (std::size_t r = lo; r < hi; ++r) {
          const std::uint32_t j = round[r];
          outcome[j] = tighten_one(eligible[j], *squares[j], picture, lum_plane, touched, t, false, scratch);
        }
      });
    }
  }
  // Each eligible star has one outcome, so the four counts add up to sum.eligible.
  for (const Tightening o : outcome) {
    switch (o) {
      case Tightening::edge: ++sum.edge; break;
      case Tightening::sky: ++sum.sky; break;
      case Tightening::peak: ++sum.peak; break;
      case Tightening::tightened: ++sum.tightened; break;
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

// Takes the larger of a reach from the width and one from the detected area, so that a bloated
// star with a narrow core is still covered. A fwhm of 4 and 100 pixels give max(12, 15) = 15.
float reduce_reach(float fwhm, std::uint64_t pixels) noexcept {
  const float by_area = 1.5f * std::sqrt(static_cast<float>(pixels));
  return num::clamp(num::fmax_nan(3.0f * fwhm, by_area), 4.0f, 60.0f);
}

std::vector<stars::StarRecord> reduce_star_list(std::span<const stars::StarRecord> list,
                                                std::span<const stars::StarRecord> halo_stars) {
  std::vector<stars::StarRecord> out(list.begin(), list.end());
  for (const stars::StarRecord& hs : halo_stars) {
    // Near means less than 3 pixels apart in both axes. The search includes halo stars added
    // before, so of two close ones only the first is appended.
    const bool near = std::any_of(out.begin(), out.end(), [&](const stars::StarRecord& s) {
      return std::fabs(s.x - hs.x) < 3.0f && std::fabs(s.y - hs.y) < 3.0f;
    });
    if (!near) out.push_back(hs);
  }
  return out;
}

namespace {

/// One star's redraw: its window, reach and the radial profile (summed
/// over channels) with each channel's share of the peak.
struct ReduceProfile {
  Window win;
  float outer = 0.0f;
  float x = 0.0f, y = 0.0f;
  // Entry b is the excess over the sky at distances from b up to b + 1.
  std::vector<float> total;
  // Adds up to 1 when all channels peak in the same one of the two innermost bins.
  std::vector<float> frac;
};

/// Reused from star to star by one task.
struct ReduceScratch {
  std::vector<std::vector<float>> sky;
  std::vector<float> bg, binned, profile;
  std::vector<std::size_t> counts, offsets, fill;
  std::vector<std::size_t> pix_bin;  // bin per window pixel inside R, in scan order
  std::vector<std::size_t> pix_index;
};

/// The profile of one star measured on `source`; none when the star is
/// unusable, off the picture, without enough sky or without a peak.
std::optional<ReduceProfile> reduce_profile(const stars::StarRecord& s, const float* source, std::size_t w,
                                            std::size_t h, std::size_t cc, ReduceScratch& sc) {
  if (!usable(s)) return std::nullopt;
  const std::size_t n = w * h;
  const float outer = reduce_reach(s.fwhm, s.pixels);
  const std::int64_t rc = ceil_i(outer), k = rc + 2;
  const auto nb = static_cast<std::size_t>(rc + 3);
  const std::int64_t cx = centre_of(s.x), cy = centre_of(s.y);
  // Unlike tightening, this accepts stars at the border and measures them on the part inside the
  // picture.
  const Window win = window(cx, cy, k, w, h);
  if (win.empty()) return std::nullopt;
  auto& sky = sc.sky;
  sky.resize(cc);
  sc.bg.resize(cc);
  for (auto& v : sky) v.clear();
  sc.pix_bin.clear();
  sc.pix_index.clear();
  sc.counts.assign(nb, 0);
  for (std::int64_t y = win.y0; y <= win.y1; ++y) {
    for (std::int64_t x = win.x0; x <= win.x1; ++x) {
      const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
      const float d = std::sqrt(dx * dx + dy * dy);
      const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
      if (d >= outer && d < outer + 2.0f) {
        for (std::size_t c = 0; c < cc; ++c) sky[c].push_back(source[c * n + i]);
      } else if (d < outer) {
        // Floor, not rounding: distances are taken from the exact centre, which seldom falls on a
        // pixel.
        const std::size_t b = std::min(static_cast<std::size_t>(std::floor(d)), nb - 1);
        sc.pix_bin.push_back(b);
        sc.pix_index.push_back(i);
        ++sc.counts[b];
      }
    }
  }
  if (sky[0].size() < 8) return std::nullopt;
  for (std::size_t c = 0; c < cc; ++c) sc.bg[c] = median_of(sky[c]);
  sc.offsets.assign(nb + 1, 0);
  // Running totals tell where each bin starts in binned: counts of 1, 3 and 8 give offsets 0, 1, 4
  // and 12.
  for (std::size_t b = 0; b < nb; ++b) sc.offsets[b + 1] = sc.offsets[b] + sc.counts[b];
  sc.binned.resize(sc.pix_bin.size());
  std::vector<float>& profile = sc.profile;
  profile.assign(nb * cc, 0.0f);
  for (std::size_t c = 0; c < cc; ++c) {
    // The write positions are used up while sorting one channel, so they are reset for the next.
    // The pixel lists and bin starts serve all channels.
    sc.fill.assign(sc.offsets.begin(), sc.offsets.end() - 1);
    for (std::size_t j = 0; j < sc.pix_bin.size(); ++j)
      sc.binned[sc.fill[sc.pix_bin[j]]++] = source[c * n + sc.pix_index[j]];
    for (std::size_t b = 0; b < nb; ++b) {
      float v = 0.0f;
      if (sc.counts[b] > 0) {
        const std::span<float> bin_values(sc.binned.data() + sc.offsets[b], sc.counts[b]);
        // A median keeps a few pixels of a neighbouring star from lifting the whole ring. Values
        // below the sky count as 0.
        v = std::max(stats::upper_median(bin_values) - sc.bg[c], 0.0f);
      } else if (b > 0) {
        // A bin without pixels repeats the next one inwards, so interpolation meets no false gap.
        // An empty bin 0, as with a centre off the picture, stays 0.
        v = profile[(b - 1) * cc + c];
      }
      profile[b * cc + c] = v;
    }
  }
  ReduceProfile out;
  out.total.assign(nb, 0.0f);
  for (std::size_t b = 0; b < nb; ++b) {
    for (std::size_t c = 0; c < cc; ++c) out.total[b] += profile[b * cc + c];
  }
  // Looks at the two innermost bins, since bin 0 holds few pixels and may be empty.
  const float peak = std::max(out.total[0], nb > 1 ? out.total[1] : 0.0f);
  // Without a peak there is nothing to redraw, and the shares below would divide by almost 0.
  if (!(peak > 1e-6f)) return std::nullopt;
  out.frac.resize(cc);
  for (std::size_t c = 0; c < cc; ++c) {
    out.frac[c] = std::max(profile[c], nb > 1 ? profile[cc + c] : 0.0f) / peak;
  }
  out.win = win;
  out.outer = outer;
  out.x = s.x;
  out.y = s.y;
  return out;
}

}  // namespace

// Moves each star's measured profile inwards by adding the difference between the shrunken and the
// old profile. Structure under the star stays, because it is never replaced. A missing or short
// weight counts as 1 for the pixels it does not cover.
void reduce_stars(ImageBuf& picture, std::span<const stars::StarRecord> list, float amount,
                  std::span<const float> weight) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const std::size_t cc = picture.channels;
  if (n == 0 || cc == 0 || !(amount > 0.0f)) return;
  const float a = std::min(amount, 1.0f);
  const std::vector<stars::StarRecord> eligible = eligible_by_flux(list);
  if (eligible.empty()) return;
  // Profiles are measured on the unchanged picture, so every star is
  // measured side by side; the redraws then add up in the stars' order.
  std::vector<std::optional<ReduceProfile>> measured(eligible.size());
  par::for_chunks(eligible.size(), 8, [&](std::size_t lo, std::size_t hi) {
    ReduceScratch scratch;
    for (std::size_t j = lo; j < hi; ++j) {
      measured[j] = reduce_profile(eligible[j], picture.data.data(), w, h, cc, scratch);
    }
  });
  std::vector<Window> windows(eligible.size());
  for (std::size_t j = 0; j < eligible.size(); ++j) {
    if (measured[j]) windows[j] = measured[j]->win;
  }
  const std::vector<std::vector<std::uint32_t>> bands = stars_per_band(windows, h);
  float* target = picture.data.data();
  // At full amount the star shrinks to 65 % of its width: the new value at distance 6.5 is the old
  // one at 10.
  const float squeeze = 1.0f - 0.35f * a;
  // Each band of rows takes the redraws that reach it in the stars' order,
  // so every pixel adds its changes in the order of one pass over the stars.
  par::for_each_index(bands.size(), [&](std::size_t band) {
    const auto y_lo = static_cast<std::int64_t>(band * star_band_rows);
    const auto y_hi = std::min(static_cast<std::int64_t>(h), y_lo + static_cast<std::int64_t>(star_band_rows));
    for (const std::uint32_t j : bands[band]) {
      // Dereferenced without a test, since only stars with a profile have a window that reaches a
      // band.
      const ReduceProfile& pr = *measured[j];
      const std::vector<float>& total = pr.total;
      const std::size_t nb = total.size();
      const float outer = pr.outer;
      // Interpolates linearly between neighbouring bins: lookup(2.25) is 0.75 of bin 2 plus 0.25
      // of bin 3. Past the last bin it reads 0.
      const auto lookup = [&](float r) {
        const float fi = std::floor(r);
        const float u = r - fi;
        const auto i = static_cast<std::size_t>(fi);
        const float t0 = i < nb ? total[i] : 0.0f;
        const float t1 = i + 1 < nb ? total[i + 1] : 0.0f;
        return (1.0f - u) * t0 + u * t1;
      };
      const std::int64_t y0 = std::max(pr.win.y0, y_lo), y1 = std::min(pr.win.y1, y_hi - 1);
      for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = pr.win.x0; x <= pr.win.x1; ++x) {
          const float dx = static_cast<float>(x) - pr.x, dy = static_cast<float>(y) - pr.y;
          const float d = std::sqrt(dx * dx + dy * dy);
          if (!(d < outer)) continue;
          const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
          const float wt = i < weight.size() ? weight[i] : 1.0f;
          if (!(wt > 0.0f)) continue;
          // Full up to three quarters of the reach and 0 at its end, so the redraw leaves no rim.
          // With outer = 16 it is 1 at 12 and 0.5 at 14.
          const float q = num::clamp((outer - d) / (0.25f * outer), 0.0f, 1.0f);
          const float dn = d / squeeze;
          const float old_v = lookup(d);
          const float new_v = dn < outer ? lookup(dn) : 0.0f;
          for (std::size_t c = 0; c < cc; ++c) {
            float& v = target[c * n + i];
            // With a share of 0.5, an old value of 0.4 and a new one of 0.1, the channel loses
            // 0.15 at full weight. The floor matters where several stars take from one pixel.
            v = std::max(v + q * wt * (pr.frac[c] * new_v - pr.frac[c] * old_v), 0.0f);
          }
        }
      }
    }
  });
}

}  // namespace nightloom::starmgmt

namespace nightloom::color {

// Takes one median per block and channel over star-free pixels, then prepares the positions and
// fractions for interpolating between blocks. At most the first three channels are used.
SkyModel fit_sky_model(const ImageBuf& picture, std::span<const float> star_map) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  SkyModel model;
  const std::size_t planes = std::min<std::size_t>(picture.channels, 3);
  if (n == 0 || planes == 0) return model;
  // Pixels beyond the end of the map count as star-free, so an empty map uses the whole picture; a
  // NaN in the map excludes its pixel.
  const auto star_free = [&](std::size_t i) { return i >= star_map.size() || star_map[i] <= 0.0f; };
  float global[3] = {0, 0, 0};
  for (std::size_t c = 0; c < planes; ++c) {
    const std::span<const float> p = picture.plane(c);
    // The fallback level needs only every seventh pixel. The count is rounded up, so 15 pixels
    // give the indices 0, 7 and 14, all within the plane.
    const std::optional<rank::Selected> m = rank::upper_median((n + 6) / 7, [&](std::size_t j, float& v) {
      if (!star_free(j * 7)) return false;
      v = p[j * 7];
      return true;
    });
    global[c] = m ? m->value : 0.0f;
  }
  const std::size_t gw = (w + sky_block - 1) / sky_block, gh = (h + sky_block - 1) / sky_block;
  model.columns = gw;
  model.rows = gh;
  model.planes = planes;
  model.levels.resize(planes * gw * gh);
  std::vector<float>& levels = model.levels;
  // A block per task. Each median is selected among the samples' total-order
  // keys (equal keys are equal bits), which gives the value
  // stats::upper_median gives on the samples, with integer comparisons.
  par::for_each_index(gw * gh, [&](std::size_t cell) {
    const std::size_t by = cell / gw, bx = cell % gw;
    std::array<std::uint32_t, sky_block * sky_block> keys;
    const std::size_t y1 = std::min(h, (by + 1) * sky_block);
    const std::size_t x1 = std::min(w, (bx + 1) * sky_block);
    for (std::size_t c = 0; c < planes; ++c) {
      const std::span<const float> p = picture.plane(c);
      std::size_t count = 0;
      for (std::size_t y = by * sky_block; y < y1; ++y) {
        for (std::size_t x = bx * sky_block; x < x1; ++x) {
          if (star_free(y * w + x)) keys[count++] = rank::key_of(p[y * w + x]);
        }
      }
      float level = global[c];
      // A block mostly covered by stars has too few samples for a trustworthy level and takes that
      // of the whole channel.
      if (count >= 32) {
        const auto mid = keys.begin() + static_cast<std::ptrdiff_t>(count / 2);
        std::nth_element(keys.begin(), mid, keys.begin() + static_cast<std::ptrdiff_t>(count));
        level = rank::value_of(*mid);
      }
      levels[(c * gh + by) * gw + bx] = level;
    }
  });
  const auto taps = [](std::size_t len, std::size_t cells) {
    std::vector<SkyModel::Tap> out(len);
    for (std::size_t x = 0; x < len; ++x) {
      // Measures the position in blocks from the centre of the first one. A pixel at the start of
      // block 1 lies just past halfway between the centres of blocks 0 and 1. Before the first
      // centre f is held at 0, and past the last one both indices name the last block, so the sky
      // stays level at the borders.
      const float f = std::max((static_cast<float>(x) + 0.5f) / static_cast<float>(sky_block) - 0.5f, 0.0f);
      const float fl = std::floor(f);
      const auto i = static_cast<std::size_t>(fl);
      out[x] = {std::min(i, cells - 1), std::min(i + 1, cells - 1), f - fl};
    }
    return out;
  };
  model.tx = taps(w, gw);
  model.ty = taps(h, gh);
  return model;
}

// Evaluates the fitted model at each pixel into a new picture of three planes, which is filled
// completely; the source is not changed.
ImageBuf sky_background_model(const ImageBuf& picture, std::span<const float> star_map) {
  const std::size_t w = picture.width, h = picture.height;
  ImageBuf out = ImageBuf::for_overwrite(w, h, 3);
  const SkyModel model = fit_sky_model(picture, star_map);
  for (std::size_t c = 0; c < 3; ++c) {
    std::span<float> p = out.plane_mut(c);
    par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = 0; x < w; ++x) p[y * w + x] = model.at(c, x, y);
      }
    });
  }
  return out;
}

}  // namespace nightloom::color
