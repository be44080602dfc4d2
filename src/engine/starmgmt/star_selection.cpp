/*
 * Chooses the stars to paint out and gives each a mask radius. The detector runs twice: on the
 * luminance, whose result sets the field FWHM unless one is given and from which broad faint
 * galaxies are set aside, and on the luminance minus its blur. The second list confirms doubtful
 * stars inside large regions and adds further stars, unless a galaxy, a region or a first-run disc
 * already covers them. Each accepted star's mask is then grown ring by ring while the light still
 * falls off outwards.
 */
#include "engine/starmgmt/star_selection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/pixels/box_mean.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::starmgmt {

namespace {

constexpr stars::StarDetectOptions removal_options() noexcept {
  return {5, 20000, 40000, 60000, 64, 3.0f, 0.985f, 40.0f, false};
}

float distance(float ax, float ay, float bx, float by) noexcept {
  const float dx = ax - bx;
  const float dy = ay - by;
  return std::sqrt(dx * dx + dy * dy);
}

bool is_small(const DeepSkyRegion& r) noexcept { return r.radius <= small_region_limit; }

// Offsets of the window round a pixel, ordered by their f32 distance, so a
// ring [a, b) is one contiguous run of the table.
struct RingOffset {
  float q;
  int dx;
  int dy;
};
// mask_radius_with asks for rings only while r < 60, so its outer edge r + 7 stays below 67 and
// the table serves it. The table is a square: beyond this distance only its corners are present
// and a ring would be incomplete.
constexpr int ring_table_reach = 68;

const std::vector<RingOffset>& ring_table() {
  // A function-local static is built once even when several worker threads arrive together;
  // afterwards it is only read.
  static const std::vector<RingOffset> table = [] {
    std::vector<RingOffset> t;
    t.reserve(static_cast<std::size_t>((2 * ring_table_reach + 1) * (2 * ring_table_reach + 1)));
    for (int dy = -ring_table_reach; dy <= ring_table_reach; ++dy) {
      for (int dx = -ring_table_reach; dx <= ring_table_reach; ++dx) {
        const float q = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        t.push_back({q, dx, dy});
      }
    }
    std::stable_sort(t.begin(), t.end(), [](const RingOffset& a, const RingOffset& b) { return a.q < b.q; });
    return t;
  }();
  return table;
}

std::optional<float> upper_median(std::vector<float>& samples) {
  // Fewer than four samples give no answer. With {1, 2, 3, 4} the result is 3, the upper of the
  // middle two. The samples are left reordered.
  if (samples.size() < 4) return std::nullopt;
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

// Gathers the finite luminance samples whose distance from the rounded centre is in [inner, outer)
// and returns their upper median. The ring [2, 3) holds 16 offsets, those at distances 2, 2.24 and
// 2.83. `samples` is the caller's scratch, cleared here and reused between calls.
std::optional<float> ring_median_into(std::vector<float>& samples, std::span<const float> lum,
                                      std::size_t width, std::size_t height, float x, float y, float inner,
                                      float outer) {
  samples.clear();
  const double cx = std::round(static_cast<double>(x));
  const double cy = std::round(static_cast<double>(y));
  if (!std::isfinite(cx) || !std::isfinite(cy) || !(outer > inner) || !std::isfinite(outer)) return std::nullopt;
  const double far = static_cast<double>(std::max(width, height)) + static_cast<double>(outer) + 2.0;
  if (cx < -far || cy < -far || cx > far || cy > far) return std::nullopt;
  const auto icx = static_cast<long long>(cx);
  const auto icy = static_cast<long long>(cy);
  auto take = [&](long long dx, long long dy) {
    const long long px = icx + dx;
    const long long py = icy + dy;
    if (px < 0 || py < 0 || px >= static_cast<long long>(width) || py >= static_cast<long long>(height)) return;
    const float v = lum[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)];
    if (std::isfinite(v)) samples.push_back(v);
  };
  if (outer <= static_cast<float>(ring_table_reach)) {
    const auto& t = ring_table();
    auto lo = std::lower_bound(t.begin(), t.end(), inner, [](const RingOffset& o, float v) { return o.q < v; });
    for (auto it = lo; it != t.end() && it->q < outer; ++it) take(it->dx, it->dy);
  } else {
    const auto reach = static_cast<long long>(std::ceil(outer));
    for (long long dy = -reach; dy <= reach; ++dy) {
      for (long long dx = -reach; dx <= reach; ++dx) {
        const float q = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        if (inner <= q && q < outer) take(dx, dy);
      }
    }
  }
  return upper_median(samples);
}

// Grows the radius by one pixel while the ring [r, r + 1) is brighter than the ring [r + 4, r + 7)
// by more than a margin set by the noise or by 1% of the star's height. With v = 0.6, outer median
// 0.1 and noise 0.002 the margin is max(0.003, 0.005), so growth goes on above 0.105. A ring with
// too few samples ends it. The picture must not be empty.
float mask_radius_with(std::vector<float>& scratch, const stars::StarRecord& s, std::span<const float> lum,
                       std::size_t width, std::size_t height, float sky_noise) {
  const auto clamp_index = [](float c, std::size_t n) {
    const double r = std::round(static_cast<double>(c));
    if (!(r > 0.0)) return std::size_t{0};
    return static_cast<std::size_t>(std::min(r, static_cast<double>(n - 1)));
  };
  const float v = lum[clamp_index(s.y, height) * width + clamp_index(s.x, width)];
  const float rmax = std::min(5.0f * s.fwhm + 4.0f, 60.0f);
  // A FWHM of 4 starts at 4.8 and may grow to about 24. One of 60 starts at 72, past the cap of
  // 60, so the loop is skipped and the result is 74.5.
  float r = std::max(1.2f * s.fwhm, 2.0f);
  while (r < rmax) {
    const auto m1 = ring_median_into(scratch, lum, width, height, s.x, s.y, r, r + 1.0f);
    if (!m1) break;
    const auto m2 = ring_median_into(scratch, lum, width, height, s.x, s.y, r + 4.0f, r + 7.0f);
    if (!m2) break;
    if (*m1 > *m2 + std::max(1.5f * sky_noise, 0.01f * (v - *m2))) {
      r += 1.0f;
    } else {
      break;
    }
  }
  return r + 2.5f;
}

// The discs of radius max(fwhm, 2) round a set of stars, binned on a coarse
// grid so that "is this point inside any of them" looks at the few discs of
// one cell instead of every star. Points outside the picture's grid, and
// discs reaching past it, fall into the border cells (clamped); stars with a
// non-finite place or width are checked for every point. The answer is the
// one of a scan over all stars.
class DiscIndex {
 public:
  // Keeps a view of the stars and stores indices only, so the array must stay in place, unchanged,
  // for as long as the index is used.
  DiscIndex(std::span<const stars::StarRecord> stars, std::size_t width, std::size_t height)
      : stars_(stars),
        cols_(std::max<std::size_t>((width + cell - 1) / cell, 1)),
        rows_(std::max<std::size_t>((height + cell - 1) / cell, 1)),
        start_(cols_ * rows_ + 1, 0) {
    // Two passes over the stars: count per cell, then fill (CSR layout).
    for (int fill = 0; fill < 2; ++fill) {
      std::vector<std::uint32_t> next;
      if (fill == 1) {
        // Counts sit one slot late, so the running sum turns {0, 2, 0, 3} into {0, 2, 2, 5}: cell
        // c owns the members from start_[c] up to start_[c + 1]. `next` holds the write position
        // of each cell.
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        members_.resize(start_.back());
        next.assign(start_.begin(), start_.end() - 1);
      }
      for (std::size_t k = 0; k < stars.size(); ++k) {
        const stars::StarRecord& t = stars[k];
        const float reach = std::max(t.fwhm, 2.0f);
        if (!std::isfinite(t.x) || !std::isfinite(t.y) || !std::isfinite(reach)) {
          if (fill == 0) far_.push_back(static_cast<std::uint32_t>(k));
          continue;
        }
        // One pixel of slack keeps rounding at a cell edge from losing a disc.
        const std::size_t c0 = col_of(t.x - reach - 1.0f), c1 = col_of(t.x + reach + 1.0f);
        const std::size_t r0 = row_of(t.y - reach - 1.0f), r1 = row_of(t.y + reach + 1.0f);
        // A disc is entered in every cell its square touches, which lets a lookup read a single
        // cell. At x = 30 with reach 6 it spans 23 to 37 with the slack, so columns 0 and 1.
        for (std::size_t r = r0; r <= r1; ++r) {
          for (std::size_t c = c0; c <= c1; ++c) {
            const std::size_t cellno = r * cols_ + c;
            if (fill == 0) {
              ++start_[cellno + 1];
            } else {
              members_[next[cellno]++] = static_cast<std::uint32_t>(k);
            }
          }
        }
      }
    }
  }

  [[nodiscard]] bool covers(float x, float y) const {
    const auto inside = [&](std::uint32_t k) {
      const stars::StarRecord& t = stars_[k];
      return distance(t.x, t.y, x, y) < std::max(t.fwhm, 2.0f);
    };
    // A non-finite point is at no finite distance from anything.
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    if (std::any_of(far_.begin(), far_.end(), inside)) return true;
    const std::size_t cellno = row_of(y) * cols_ + col_of(x);
    return std::any_of(members_.begin() + start_[cellno], members_.begin() + start_[cellno + 1], inside);
  }

 private:
  static constexpr std::size_t cell = 32;
  [[nodiscard]] std::size_t col_of(float x) const { return clamp_cell(x, cols_); }
  [[nodiscard]] std::size_t row_of(float y) const { return clamp_cell(y, rows_); }
  static std::size_t clamp_cell(float v, std::size_t count) {
    const float c = std::floor(v / static_cast<float>(cell));
    if (!(c > 0.0f)) return 0;
    if (c >= static_cast<float>(count - 1)) return count - 1;
    return static_cast<std::size_t>(c);
  }

  std::span<const stars::StarRecord> stars_;
  std::size_t cols_, rows_;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> members_;
  std::vector<std::uint32_t> far_;
};

// The width along the long axis: the moment FWHM is that of the mean of the
// two axes' variances, (a^2 + b^2) / 2, which an edge-on galaxy narrower
// than four stars across keeps below the broad limit however long it is.
float long_axis_fwhm(const stars::StarRecord& s) noexcept {
  // With b = r a, the mean variance gives a = fwhm sqrt(2 / (1 + r^2)): a round star keeps its
  // FWHM, a ratio of 0.5 gives 1.26 times, a ratio of 0 the maximum of 1.41 times.
  const float r = std::clamp(s.axis_ratio, 0.0f, 1.0f);
  return s.fwhm * std::sqrt(2.0f / (1.0f + r * r));
}

bool debug_enabled() { return std::getenv("NIGHTLOOM_STARLESS_DEBUG") != nullptr; }

}  // namespace

// A quarter of the radius within limits: 80 gives 20, and from 96 up it stays 24. The selection
// uses it for large regions only.
float region_core_radius(float radius) noexcept { return std::clamp(radius / 4.0f, 8.0f, 24.0f); }

std::vector<DeepSkyRegion> finite_regions(std::span<const DeepSkyRegion> regions) {
  std::vector<DeepSkyRegion> out;
  for (const DeepSkyRegion& r : regions) {
    if (std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.radius)) out.push_back(r);
  }
  return out;
}

float field_fwhm(std::span<const stars::StarRecord> stars) {
  if (stars.empty()) return 0.0f;
  std::vector<float> f;
  f.reserve(stars.size());
  for (const auto& s : stars) f.push_back(s.fwhm);
  std::sort(f.begin(), f.end(), [](float a, float b) { return a < b; });
  return f[f.size() / 2];
}

float luminance_noise(std::span<const float> lum, std::size_t width, std::size_t height) {
  const std::size_t n = std::min(lum.size(), width * height);
  if (n < 2 || width == 0) return 0.0f;
  const std::size_t step = std::max<std::size_t>(n / 200000, 1);
  std::vector<float> d;
  d.reserve(n / step + 1);
  for (std::size_t i = 0; i < n - 1; i += step) {
    // A pair must not join the end of one row to the start of the next.
    if ((i + 1) % width == 0) continue;
    const float v = std::fabs(lum[i + 1] - lum[i]);
    if (std::isfinite(v)) d.push_back(v);
  }
  if (d.empty()) return 0.0f;
  const auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
  std::nth_element(d.begin(), mid, d.end());
  // A difference of two independent pixels spreads sqrt(2) times wider than one pixel, hence the
  // division; 1.4826 turns a median absolute value into a standard deviation for normal noise.
  return 1.4826f * *mid / 1.4142135f;
}

// True means the star may be removed. With a field of 3, a region of radius 40 keeps everything
// within 20 and, out to 40, whatever is wider than 4.5. One of radius 80 keeps its core of 20;
// from there to 80 a detection with peak below 0.5 and FWHM above 6 is removed only if the
// high-pass run also found it, within 2.5 pixels.
bool outside_regions(const stars::StarRecord& s, std::span<const DeepSkyRegion> regions, float field,
                     std::span<const stars::StarRecord> high_pass) {
  const float f1 = std::max(field, 1.0f);
  for (const DeepSkyRegion& r : regions) {
    const float d = distance(r.x, r.y, s.x, s.y);
    if (is_small(r)) {
      if (d < r.radius / 2.0f) return false;
      if (d < r.radius && s.fwhm > 1.5f * f1) return false;
    } else {
      if (d < region_core_radius(r.radius)) return false;
      if (s.peak < 0.5f && d < r.radius && s.fwhm > 2.0f * f1) {
        const bool confirmed = std::any_of(high_pass.begin(), high_pass.end(), [&](const stars::StarRecord& b) {
          return distance(b.x, b.y, s.x, s.y) < 2.5f;
        });
        if (!confirmed) return false;
      }
    }
  }
  return true;
}

std::optional<float> ring_median(std::span<const float> lum, std::size_t width, std::size_t height, float x,
                                 float y, float inner, float outer) {
  if (lum.size() < width * height) return std::nullopt;
  std::vector<float> scratch;
  return ring_median_into(scratch, lum, width, height, x, y, inner, outer);
}

float mask_radius(const stars::StarRecord& star, std::span<const float> lum, std::size_t width,
                  std::size_t height, float sky_noise) {
  if (width == 0 || height == 0 || lum.size() < width * height) return std::max(1.2f * star.fwhm, 2.0f) + 2.5f;
  std::vector<float> scratch;
  return mask_radius_with(scratch, star, lum, width, height, sky_noise);
}

StarSelection select_stars_for_removal(std::span<const float> lum, std::size_t width, std::size_t height,
                                       std::span<const DeepSkyRegion> regions_in,
                                       std::optional<float> given_field_fwhm) {
  StarSelection out;
  const std::size_t n = width * height;
  if (n == 0 || lum.size() < n) return out;
  const std::vector<DeepSkyRegion> regions = finite_regions(regions_in);
  const stars::StarDetectOptions options = removal_options();

  util::OverwriteVector<float> hp(n);
  {
    util::OverwriteVector<float> rows(n);
    box_blur_into(lum, width, height, 20, rows, hp);
  }
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    // Flat ground becomes 0.5 whatever its brightness, so a star on a bright nebula is judged by
    // what rises above it locally.
    for (std::size_t i = y0 * width; i < y1 * width; ++i) hp[i] = lum[i] - hp[i] + 0.5f;
  });

  std::vector<stars::StarRecord> a = stars::detect_stars(lum, width, height, options).stars;
  // Long streaks go before the field FWHM is measured, or their widths would enter its median. The
  // negated comparison drops a NaN peak too.
  std::erase_if(a, [](const stars::StarRecord& s) {
    return s.eccentricity > 0.85f && s.pixels > 600 && !(s.peak >= 0.8f);
  });
  const bool given = given_field_fwhm && std::isfinite(*given_field_fwhm) && *given_field_fwhm > 0.0f;
  const float field = given ? *given_field_fwhm : field_fwhm(a);
  const float f1 = std::max(field, 1.0f);

  // A broad, faint, unsaturated detection is a galaxy to keep, however
  // elongated: an inclined galaxy (axis ratio below 0.6, eccentricity above
  // 0.8) is no more a star than a round one, and judged as one it would be
  // painted out whole. Broad means broad along its long axis.
  std::vector<stars::StarRecord> galaxies;
  {
    std::vector<stars::StarRecord> rest;
    rest.reserve(a.size());
    for (const auto& s : a) {
      // With a field of 3 the limit is 12: FWHM 10 at axis ratio 0.5 gives 12.6 and can be kept as
      // a galaxy, while a round 10 goes on as a star.
      if (long_axis_fwhm(s) > 4.0f * f1 && s.peak < 0.75f && !s.saturated) {
        galaxies.push_back(s);
      } else {
        rest.push_back(s);
      }
    }
    a = std::move(rest);
  }

  // Has to run before the region filter, which looks for confirmations in `b`.
  std::vector<stars::StarRecord> b = stars::detect_stars(hp, width, height, options).stars;
  hp = util::OverwriteVector<float>();

  std::erase_if(a, [&](const stars::StarRecord& s) { return !outside_regions(s, regions, field, b); });
  // A high-pass detection within max(fwhm, 2) of a first-pass star is that
  // star. The index looks into `a`, so the detections it lets through are
  // gathered apart and appended after the last look (appending to `a` on
  // the way could move its stars away from under the index).
  const DiscIndex first_pass(a, width, height);
  std::vector<stars::StarRecord> added;

  for (const auto& s : b) {
    if (s.eccentricity > 0.85f && s.pixels > 600 && !(s.peak >= 0.3f)) continue;
    if (long_axis_fwhm(s) > 4.0f * f1 && s.peak < 0.75f && !s.saturated) continue;
    // Detail inside a kept galaxy can show up as small high-pass detections; adding them would
    // paint holes into it.
    const bool near_galaxy = std::any_of(galaxies.begin(), galaxies.end(), [&](const stars::StarRecord& g) {
      return distance(g.x, g.y, s.x, s.y) < std::max(g.fwhm, 4.0f);
    });
    if (near_galaxy) continue;
    // Like outside_regions, but a detection from this run cannot confirm itself, so in a large
    // region the width limit is 3 f1 and the peak plays no part.
    const bool claimed = std::any_of(regions.begin(), regions.end(), [&](const DeepSkyRegion& r) {
      const float d = distance(r.x, r.y, s.x, s.y);
      if (is_small(r)) return d < r.radius / 2.0f || (d < r.radius && s.fwhm > 1.5f * f1);
      return d < region_core_radius(r.radius) || (d < r.radius && s.fwhm > 3.0f * f1);
    });
    if (claimed) continue;
    if (first_pass.covers(s.x, s.y)) continue;
    added.push_back(s);
  }
  // First-run stars keep the lower indices, and the removal pass gives a pixel with equal weights
  // to the lower index.
  a.insert(a.end(), added.begin(), added.end());

  if (debug_enabled()) {
    std::fputs(fmt::format("starless: {} detections, field fwhm {:.2f}\n", a.size(), field).c_str(), stderr);
    for (const auto& g : galaxies) {
      std::fputs(fmt::format("starless: galaxy kept x {:.0f} y {:.0f} fwhm {:.1f} npix {} peak {:.2f} ecc {:.2f}\n",
                             g.x, g.y, g.fwhm, g.pixels, g.peak, g.eccentricity)
                     .c_str(),
                 stderr);
    }
    for (const auto& s : a) {
      if (s.fwhm > 2.0f * f1 || s.pixels > 2000) {
        std::fputs(fmt::format("starless: wide x {:.0f} y {:.0f} fwhm {:.1f} npix {} peak {:.2f} flux {:.1f} ecc "
                               "{:.2f} sat {}\n",
                               s.x, s.y, s.fwhm, s.pixels, s.peak, s.flux, s.eccentricity, s.saturated)
                       .c_str(),
                   stderr);
      }
    }
  }

  out.sky_noise = luminance_noise(lum, width, height);
  out.field_fwhm_px = field;
  out.discs.resize(a.size());
  const float sigma = out.sky_noise;
  // The discs are sized beforehand and each task writes only its own entries, so the order stays
  // that of `a`. The scratch buffer belongs to one chunk, because tasks running together would
  // overwrite each other's samples.
  par::for_chunks(a.size(), 16, [&](std::size_t k0, std::size_t k1) {
    std::vector<float> scratch;
    for (std::size_t k = k0; k < k1; ++k) {
      out.discs[k] = {a[k].x, a[k].y, mask_radius_with(scratch, a[k], lum, width, height, sigma)};
    }
  });
  return out;
}

}  // namespace nightloom::starmgmt
