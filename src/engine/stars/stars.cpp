/*
 * Reduces one plane to stars, trail-like blobs and frame statistics in a fixed sequence. Optional
 * smoothing comes first because the later steps read the plane it leaves. The tile grid then
 * becomes a threshold per pixel, and a sequential flood fill gathers the pixels above it. A
 * component within the fill cap goes straight to measuring, which stores a star or blob, adds to
 * running counters, or drops it. The brightness cut and final ratios need the complete list, so
 * they come last. The labeller borrows its buffers from a scratch object, so concurrent calls must
 * not share one.
 */
#include "engine/stars/stars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::stars {
namespace {

// Comparing against the largest finite float rejects +infinity, and NaN fails both comparisons, so
// above() needs no separate finiteness test.
constexpr float kFloatMax = std::numeric_limits<float>::max();

// True for a finite sample above its threshold: non-finite samples never
// seed or join a component.
inline bool above(float v, float threshold) { return v > threshold && v <= kFloatMax; }

// 3x3 box mean over the neighbours inside the plane (4 at a corner, 6 on an
// edge, 9 inside) into `out` (width * height, every sample written). Needs
// width, height >= 3.
void box_mean_3x3(std::span<const float> in, std::size_t width, std::size_t height, std::span<float> out) {
  // Bands write disjoint rows of `out` but read one row beyond their own in `in`, so the two
  // buffers must not overlap.
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t ya = y == 0 ? 0 : y - 1;
      const std::size_t yb = y + 1 == height ? y : y + 1;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t xa = x == 0 ? 0 : x - 1;
        const std::size_t xb = x + 1 == width ? x : x + 1;
        // The sum starts afresh at each pixel instead of sliding along, so no rounding error
        // carries over and the split into bands cannot change the result.
        float sum = 0;
        for (std::size_t yy = ya; yy <= yb; ++yy)
          for (std::size_t xx = xa; xx <= xb; ++xx) sum += in[yy * width + xx];
        out[y * width + x] = sum / static_cast<float>((yb - ya + 1) * (xb - xa + 1));
      }
    }
  });
}

// The weight is stored with the position so the second pass over a component need not sample the
// background again.
struct ComponentPixel {
  std::uint32_t x;
  std::uint32_t y;
  float w;  ///< value above the local level, clamped at 0
};

// Running sums and counters of one detection.
struct Accumulators {
  // Grows by the full size of a component whose highest sample is saturated, so it includes pixels
  // below the saturation level.
  std::uint64_t saturated_pixels = 0;
  std::uint64_t extended_pixels = 0;
  // Sum of vectors at twice each star's axis angle; coherence_weight holds the sum of their
  // lengths.
  double coherence_x = 0;
  double coherence_y = 0;
  double coherence_weight = 0;
};

// Labels the components above the threshold map in raster order and
// measures each one as it is finished.
class CandidateLabeller {
 public:
  CandidateLabeller(std::span<const float> plane, std::size_t width, std::size_t height,
                    const StarDetectOptions& options, const BackgroundGrid& grid,
                    std::span<const float> thresholds, DetectScratch& scratch)
      : plane_(plane),
        width_(width),
        height_(height),
        opt_(options),
        grid_(grid),
        thr_(thresholds),
        visited_(scratch.visited),
        stack_(scratch.fill_stack) {}

  void run(StarList& out, Accumulators& acc) {
    const std::size_t n = width_ * height_;
    visited_.resize(n);
    // The scratch may carry marks from an earlier call, and a stale 1 would hide a pixel from the
    // fill, so the marks are cleared before the first seed.
    par::for_chunks(n, std::size_t{1} << 18, [&](std::size_t b, std::size_t e) {
      std::fill(visited_.begin() + static_cast<std::ptrdiff_t>(b), visited_.begin() + static_cast<std::ptrdiff_t>(e),
                std::uint8_t{0});
    });
    stack_.clear();
    stack_.reserve(1024);
    component_.reserve(1024);
    // One above the cap: with fill_cap 40000 a component of exactly 40000 pixels is still
    // measured, and the 40001st makes it overflow. The addition saturates so that the largest cap
    // does not wrap to 0.
    const std::uint64_t cap_reached = num::sat_add<std::uint64_t>(opt_.fill_cap, 1);
    for (std::size_t seed = 0; seed < n; ++seed) {
      if (visited_[seed] || !above(plane_[seed], thr_[seed])) continue;
      component_.clear();
      // Pixels are marked when pushed, not when popped; otherwise several neighbours could push
      // the same pixel and it would be counted more than once.
      visited_[seed] = 1;
      stack_.push_back(seed);
      bool overflowed = false;
      std::uint64_t overflow_count = 0;
      while (!stack_.empty()) {
        const std::size_t i = stack_.back();
        stack_.pop_back();
        const std::size_t x = i % width_, y = i / width_;
        if (overflowed) {
          ++overflow_count;
        } else {
          const float level = level_at(x, y);
          component_.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                std::max(plane_[i] - level, 0.0f)});
          if (component_.size() == cap_reached) {
            // The pixel that reached the cap is not expanded; the rest of the
            // region is still walked so none of it seeds a new component.
            overflowed = true;
            continue;
          }
        }
        push_neighbours(x, y);
      }
      if (overflowed) {
        // Recorded and merely counted pixels together give the number walked. An overflowed
        // component skips measure(), so it adds nothing to the saturated count there.
        acc.extended_pixels += component_.size() + overflow_count;
        continue;
      }
      measure(out, acc);
    }
  }

 private:
  float level_at(std::size_t x, std::size_t y) const {
    return sample_background(grid_, grid_.levels, static_cast<float>(x) + 0.5f,
                             static_cast<float>(y) + 0.5f);
  }

  // Diagonal contact joins pixels too (8-connectivity). The window includes (x, y) itself, which
  // is already marked and so is skipped.
  void push_neighbours(std::size_t x, std::size_t y) {
    const std::size_t y0 = y == 0 ? 0 : y - 1, y1 = y + 1 == height_ ? y : y + 1;
    const std::size_t x0 = x == 0 ? 0 : x - 1, x1 = x + 1 == width_ ? x : x + 1;
    for (std::size_t yy = y0; yy <= y1; ++yy) {
      for (std::size_t xx = x0; xx <= x1; ++xx) {
        const std::size_t j = yy * width_ + xx;
        if (visited_[j] || !above(plane_[j], thr_[j])) continue;
        visited_[j] = 1;
        stack_.push_back(j);
      }
    }
  }

  // Takes the centroid in a first pass and the second moments about it in another, then
  // classifies. The order of the tests matters: saturation is counted before any shape test, and
  // the trail test precedes the size limit so that a large trail becomes a blob instead of
  // extended area.
  void measure(StarList& out, Accumulators& acc) {
    const std::uint64_t n = component_.size();
    if (n < opt_.min_pixels) return;
    double f = 0, sx = 0, sy = 0;
    float peak = 0, raw_max = 0;
    for (const ComponentPixel& p : component_) {
      f += p.w;
      sx += static_cast<double>(p.w) * p.x;
      sy += static_cast<double>(p.w) * p.y;
      peak = std::max(peak, p.w);
      // Saturation is judged on the sample itself, not on its height above the sky. With
      // pre_smooth the plane is the smoothed copy, so box means are compared.
      raw_max = std::max(raw_max, plane_[static_cast<std::size_t>(p.y) * width_ + p.x]);
    }
    // The weights are clamped at 0 and may all be 0; leaving here prevents a division by zero
    // below. The negated form also catches NaN.
    if (!(f > 0)) return;
    const double cx = sx / f, cy = sy / f;

    double mxx = 0, myy = 0, mxy = 0;
    for (const ComponentPixel& p : component_) {
      const double dx = p.x - cx, dy = p.y - cy;
      mxx += p.w * dx * dx;
      myy += p.w * dy * dy;
      mxy += p.w * dx * dy;
    }
    mxx /= f;
    myy /= f;
    mxy /= f;
    // The eigenvalues of the 2x2 covariance matrix are t/2 ± s. For mxx 5, myy 2, mxy 2: t is 7,
    // det 6, s 2.5, so l1 is 6 and l2 is 1. The inner clamps absorb small negative rounding
    // results.
    const double t = mxx + myy;
    const double det = std::max(mxx * myy - mxy * mxy, 0.0);
    const double s = std::sqrt(std::max(t * t / 4.0 - det, 0.0));
    // A component one pixel wide has zero spread across its line; the floor keeps major / minor
    // and l2 / l1 finite.
    const double l1 = std::max(t / 2.0 + s, 1e-6);
    const double l2 = std::max(t / 2.0 - s, 1e-6);
    const double major = std::sqrt(l1), minor = std::sqrt(l2);
    const double length = 4.0 * major;

    const bool saturated = raw_max >= opt_.saturation;
    if (saturated) acc.saturated_pixels += n;

    const double w = static_cast<double>(width_), h = static_cast<double>(height_);
    const double longer = std::max(w, h);
    // A centroid within about four pixels of the border combined with a length over half the
    // longer side is dropped outright: no star, no blob, no extended pixels.
    if ((cx < 4.0 || cy < 4.0 || cx > w - 5.0 || cy > h - 5.0) && length > longer / 2.0) return;

    const double elongation = std::max(major / minor, 1.0);
    // The length limit grows with the frame: 80 pixels at a longer side of 4000, but 30 at 1000.
    // Shorter elongated components go on to the star tests.
    if (elongation > 4.5 && length > std::max(0.02 * longer, 30.0)) {
      // Halving atan2 turns the doubled angle into the axis direction: equal mxx and myy with
      // positive mxy give pi/2, hence pi/4.
      const double angle = 0.5 * std::atan2(2.0 * mxy, mxx - myy);
      out.blobs.push_back({n, static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(length),
                           static_cast<float>(elongation), static_cast<float>(angle)});
      return;
    }
    if (n >= opt_.max_star_pixels) {
      acc.extended_pixels += n;
      return;
    }

    // The moments see only the part of the profile above the threshold; for
    // a Gaussian cut at a fraction r of its peak the second moment shrinks by
    // 1 + r ln r / (1 - r), which is undone here.
    const std::size_t ix = static_cast<std::size_t>(num::clamp<std::int64_t>(
        num::round_sat<std::int64_t>(cx), 0, static_cast<std::int64_t>(width_) - 1));
    const std::size_t iy = static_cast<std::size_t>(num::clamp<std::int64_t>(
        num::round_sat<std::int64_t>(cy), 0, static_cast<std::int64_t>(height_) - 1));
    // With the cut at r = 0.2 of the peak the factor is 1 + 0.2 ln 0.2 / 0.8, about 0.60, so a
    // measured variance of 1 becomes about 1.67 and the FWHM rises from 2.35 to 3.05. Capping r at
    // 0.9 avoids dividing by zero at 1, and skipping tiny r avoids log(0) where the factor would
    // be nearly 1 anyway.
    double correction = 1.0;
    if (peak > 0) {
      const float cut = std::max(thr_[iy * width_ + ix] - level_at(ix, iy), 0.0f);
      const double r = std::min(static_cast<double>(cut / peak), 0.9);
      if (r > 1e-4) correction = std::max(1.0 + r * std::log(r) / (1.0 - r), 0.05);
    }
    // t / 2 is the mean variance of the two axes, so an uneven star gets one averaged width. The
    // factor 2.3548 converts a Gaussian's standard deviation to its FWHM.
    const double variance = std::max((t / 2.0) / correction, 1e-6);
    const double fwhm = 2.3548 * std::sqrt(variance);
    if (!(fwhm >= 0.8 && fwhm <= static_cast<double>(opt_.max_fwhm))) return;

    const double ecc = std::sqrt(std::max(1.0 - l2 / l1, 0.0));
    if (!saturated && ecc > 0.3) {
      // The angle stays doubled here because an axis has no sign: directions 180 degrees apart
      // then add up, while perpendicular ones cancel.
      const double theta = std::atan2(2.0 * mxy, mxx - myy);
      const double g = f * ecc;
      acc.coherence_x += g * std::cos(theta);
      acc.coherence_y += g * std::sin(theta);
      acc.coherence_weight += g;
    }
    // Positional initialisation: the order must follow the fields of StarRecord.
    out.stars.push_back({n, static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(f),
                         peak, static_cast<float>(fwhm), static_cast<float>(ecc),
                         static_cast<float>(minor / major), saturated});
  }

  // The spans and references are borrowed and must outlive the labeller; component_ is its own
  // buffer, emptied for each seed.
  std::span<const float> plane_;
  std::size_t width_, height_;
  const StarDetectOptions& opt_;
  const BackgroundGrid& grid_;
  std::span<const float> thr_;
  util::OverwriteVector<std::uint8_t>& visited_;
  std::vector<std::size_t>& stack_;
  std::vector<ComponentPixel> component_;
};

// The labelling and measuring step: stars and blobs into `out`, the
// extended and saturated pixel counts and the elongation sums into `acc`.
void measure_candidates(std::span<const float> plane, std::size_t width, std::size_t height,
                        const StarDetectOptions& options, const BackgroundGrid& grid,
                        std::span<const float> thresholds, DetectScratch& scratch, StarList& out,
                        Accumulators& acc) {
  CandidateLabeller(plane, width, height, options, grid, thresholds, scratch).run(out, acc);
}

}  // namespace

void sort_by_flux(std::span<StarRecord> stars) {
  for (std::size_t i = 1; i < stars.size(); ++i) {
    const StarRecord moving = stars[i];
    std::size_t j = i;
    // The strict comparison leaves stars of equal flux in their order. Fluxes 3, 5, 4 become 5, 3,
    // 4 and then 5, 4, 3.
    while (j > 0 && num::total_order_key(stars[j - 1].flux) < num::total_order_key(moving.flux)) {
      stars[j] = stars[j - 1];
      --j;
    }
    stars[j] = moving;
  }
}

StarList detect_stars(std::span<const float> plane, std::size_t width, std::size_t height,
                      const StarDetectOptions& options) {
  DetectScratch scratch;
  return detect_stars(plane, width, height, options, scratch);
}

StarList detect_stars(std::span<const float> plane, std::size_t width, std::size_t height,
                      const StarDetectOptions& options, DetectScratch& scratch) {
  StarList out;
  std::size_t n = 0;
  // A plane shorter than its stated size is treated as empty rather than read past its end.
  if (!num::mul_fits(width, height, n) || plane.size() < n) {
    width = height = n = 0;
    plane = {};
  }

  if (options.pre_smooth && width >= 3 && height >= 3) {
    scratch.smoothed.resize(n);
    box_mean_3x3(plane.first(n), width, height, scratch.smoothed);
    // The plane now points into the scratch, so `smoothed` must not be resized before the call
    // ends.
    plane = std::span<const float>(scratch.smoothed.data(), n);
  }
  plane = plane.first(n);

  out.background = background_grid(plane, width, height, options.tile_size);
  if (n == 0) return out;
  const BackgroundGrid& grid = out.background;

  // Every sample of the map is written below.
  scratch.thresholds.resize(n);
  const std::span<float> thresholds(scratch.thresholds.data(), n);
  const float k = options.threshold_sigma;
  const BackgroundRowSampler sampler(grid, width);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    // Each band has its own noise row, so workers share just the read-only sampler and grid.
    std::vector<float> noise_row(width);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::span<float> row(thresholds.data() + y * width, width);
      // The row first receives the sky level and is then raised in place: level 0.10, noise 0.002
      // and k 5 give 0.11.
      sampler.row(grid.levels, y, row);
      sampler.row(grid.noises, y, noise_row);
      for (std::size_t x = 0; x < width; ++x) row[x] = row[x] + k * noise_row[x];
    }
  });

  Accumulators acc;
  measure_candidates(plane, width, height, options, grid, thresholds, scratch, out, acc);

  if (out.stars.size() > options.max_stars) {
    // Ties keep discovery order, so which stars survive the cut is reproducible.
    std::stable_sort(out.stars.begin(), out.stars.end(),
                     [](const StarRecord& a, const StarRecord& b) {
                       return num::total_order_key(a.flux) > num::total_order_key(b.flux);
                     });
    out.stars.resize(static_cast<std::size_t>(options.max_stars));
  }

  const float sat = options.saturation;
  const std::uint64_t plane_saturated = par::reduce_chunks(
      n, std::size_t{1} << 16, std::uint64_t{0},
      [&](std::size_t b, std::size_t e) {
        std::uint64_t c = 0;
        for (std::size_t i = b; i < e; ++i) c += plane[i] >= sat ? 1 : 0;
        return c;
      },
      [](std::uint64_t a, std::uint64_t b) { return a + b; });
  const auto pixels = static_cast<double>(n);
  out.saturated_fraction = static_cast<float>(
      static_cast<double>(std::max(acc.saturated_pixels, plane_saturated)) / pixels);
  out.extended_fraction = static_cast<float>(static_cast<double>(acc.extended_pixels) / pixels);
  // Gives 1 when all contributing axes agree and near 0 when they are spread evenly. Stars removed
  // by the cut above still contribute.
  if (acc.coherence_weight > 0)
    out.elongation_coherence =
        static_cast<float>(std::hypot(acc.coherence_x, acc.coherence_y) / acc.coherence_weight);

  // Eccentricity in the middle and at the edge of the frame, unsaturated stars only.
  const double half_w = static_cast<double>(width) / 2.0,
               half_h = static_cast<double>(height) / 2.0;
  // Half the diagonal, so r is 1 at a corner. In an 800 x 600 frame it is 500: the centre zone
  // ends at about 167 pixels and the edge zone starts at about 333.
  const double reach = std::max(std::sqrt(half_w * half_w + half_h * half_h), 1.0);
  std::vector<float> all, inner, outer;
  for (const StarRecord& s : out.stars) {
    if (s.saturated) continue;
    const double r = std::hypot(s.x - half_w, s.y - half_h) / reach;
    all.push_back(s.eccentricity);
    if (r < 1.0 / 3.0) inner.push_back(s.eccentricity);
    if (r > 2.0 / 3.0) outer.push_back(s.eccentricity);
  }
  if (!all.empty()) {
    // Fewer than five stars in a zone make a poor median, so the whole frame's stands in.
    out.eccentricity_centre = inner.size() >= 5 ? stats::upper_median(inner) : stats::upper_median(all);
    out.eccentricity_edge = outer.size() >= 5 ? stats::upper_median(outer) : stats::upper_median(all);
  }
  return out;
}

}  // namespace nightloom::stars
