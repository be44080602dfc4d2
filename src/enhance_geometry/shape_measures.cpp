/*
 * Measures bodies, belts and stars in grey planes. The body measures build on each other:
 * body_mask blurs a plane, derives a threshold from its ranks and keeps the largest connected
 * region, mask_moments reduces that region to centre, axes and angle, and compare_bodies sets the
 * results of two pictures against each other. belt_direction uses the same mask to choose where it
 * reads gradients, while star_at needs only a small box around a given position. What could not be
 * measured shows as a false found, an empty mask or a NaN centre, so callers have to test for
 * these before using the numbers.
 */
#include "enhance_geometry/shape_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/finishing/bright_level.hpp"
#include "engine/finishing/rank_select.hpp"
#include "engine/pixels/blur.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance_geometry {
namespace {

constexpr double kDegPerRad = 57.29577951308232;

/// Exact integer sums of a mask's pixel positions.
struct MaskSums {
  std::uint64_t n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

// From this many samples on, selections run as two histogram passes on the
// pool instead of a copy and a serial selection. Both give the element of
// the same rank in the same total order, so the value is the same bit for bit.
constexpr std::size_t kPoolSelection = std::size_t{1} << 17;

// Sample filter for the selections: v receives the sample and the result says whether it counts,
// so NaN and infinities take no rank.
bool finite_at(std::span<const float> samples, std::size_t i, float& v) {
  v = samples[i];
  return std::isfinite(v);
}

}  // namespace

// enhance::bright_level on the pool: the finite sample at rank
// round(0.999 (n - 1)), then, with 16 or more samples above 0.3 times it,
// the one at rank round(0.98 (k - 1)) of those k; at least 1e-6.
float plane_bright_level(std::span<const float> samples) {
  if (samples.size() < kPoolSelection) return enhance::bright_level(samples);
  // The last function turns the number of counted samples into a rank: 1000001 finite samples give
  // rank 999000, which leaves the 1000 highest above it.
  const auto top = rank::select(
      samples.size(), [&](std::size_t i, float& v) { return finite_at(samples, i, v); },
      [](std::size_t m) { return num::round_sat<std::size_t>(0.999 * static_cast<double>(m - 1)); });
  if (!top) return 1.0f;
  // With a top of 0.8 the second selection sees only samples above 0.24, so a dark surround does
  // not pull the level down. Fewer than 16 such samples are too few to rank, and the top value is
  // used instead.
  const float floor_level = 0.3f * top->value;
  const auto upper = rank::select(
      samples.size(), [&](std::size_t i, float& v) { return finite_at(samples, i, v) && v > floor_level; },
      [](std::size_t k) { return num::round_sat<std::size_t>(0.98 * static_cast<double>(k - 1)); });
  const float level = upper && upper->count >= 16 ? upper->value : top->value;
  return std::max(level, 1e-6f);
}

// Returns an existing finite sample without interpolating, or 0 when there is none. Both branches
// have to follow one rank rule, or results would jump between planes just below and just above
// kPoolSelection samples.
float quantile(std::span<const float> samples, float q) {
  if (samples.size() >= kPoolSelection) {
    // The rank rule of stats::percentile: round(q (n - 1)) in 32-bit floats.
    const float qc = std::isnan(q) ? 0.0f : num::clamp(q, 0.0f, 1.0f);
    const auto picked = rank::select(
        samples.size(), [&](std::size_t i, float& v) { return finite_at(samples, i, v); },
        [qc](std::size_t m) {
          const std::size_t last = m - 1;
          // A float cannot hold every integer above 2^24: a last of 16777219 rounds up to
          // 16777220, so with q = 1 the rank would lie past the end without the min.
          return std::min(last, num::round_sat<std::size_t>(qc * static_cast<float>(last)));
        });
    return picked ? picked->value : 0.0f;
  }
  std::vector<float> finite;
  finite.reserve(samples.size());
  for (float v : samples) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.empty()) return 0.0f;
  return stats::percentile(finite, q);
}

// Marks with 1 the largest connected region brighter than a threshold, which level places between
// the background (0) and the bright level (1). The mask stays all zero when the plane is too short
// or nothing exceeds the threshold.
std::vector<std::uint8_t> body_mask(std::span<const float> plane, std::size_t width, std::size_t height,
                                    float level) {
  const std::size_t n = width * height;
  std::vector<std::uint8_t> mask(n, 0);
  if (n == 0 || plane.size() < n) return mask;
  const std::vector<float> blurred = planetary::gaussian_blur(plane.first(n), width, height, 1.0f);
  const float p20 = quantile(blurred, 0.2f);
  const float bright = plane_bright_level(blurred);
  // With p20 at 0.1, bright at 0.9 and level 0.15, t is 0.22. The floor of 1e-4 gives a flat plane
  // in the 0 to 1 range a threshold just above its own value, so it yields no body.
  const float t = p20 + (std::max(bright, p20 + 1e-4f) - p20) * level;

  std::vector<std::uint32_t> labels(n, 0);
  std::vector<std::size_t> stack;
  std::uint32_t next = 0, best = 0;
  std::uint64_t best_count = 0;
  for (std::size_t start = 0; start < n; ++start) {
    // Label 0 means not reached yet, so each region is filled from its first pixel in row order. A
    // NaN fails the comparison and joins no region.
    if (labels[start] != 0 || !(blurred[start] > t)) continue;
    const std::uint32_t label = ++next;
    std::uint64_t count = 0;
    labels[start] = label;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      ++count;
      const std::size_t x = i % width, y = i / width;
      auto visit = [&](std::size_t j) {
        if (labels[j] == 0 && blurred[j] > t) {
          // Labelled when pushed rather than when popped, so a pixel with several bright
          // neighbours enters the stack only once.
          labels[j] = label;
          stack.push_back(j);
        }
      };
      // The column tests stop the fill from running over a row's end into the next row. Diagonal
      // neighbours are not visited, so regions touching only at a corner stay separate.
      if (x > 0) visit(i - 1);
      if (x + 1 < width) visit(i + 1);
      if (y > 0) visit(i - width);
      if (y + 1 < height) visit(i + width);
    }
    // The strict test lets the region met first win among equally large ones, which keeps the
    // choice repeatable.
    if (count > best_count) {
      best_count = count;
      best = label;
    }
  }
  if (best == 0) return mask;
  // Each chunk writes its own range of the mask and only reads labels, so the chunks cannot
  // disturb each other.
  par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) mask[i] = labels[i] == best ? 1 : 0;
  });
  return mask;
}

// Reduces a mask to its pixel count, centre and the axes of an ellipse with the same second
// moments. width has to be the row length the mask was made with, since positions are rebuilt from
// the index.
MaskMoments mask_moments(std::span<const std::uint8_t> mask, std::size_t width) {
  MaskMoments m;
  if (width == 0) {
    m.centre_x = m.centre_y = std::numeric_limits<float>::quiet_NaN();
    return m;
  }
  // The partial sums are integers, so neither the split into chunks nor the order of joining them
  // changes a bit; rounding starts only after the join.
  const MaskSums s = par::reduce_chunks(
      mask.size(), std::size_t{1} << 16, MaskSums{},
      [&](std::size_t b, std::size_t e) {
        MaskSums p;
        for (std::size_t i = b; i < e; ++i) {
          if (mask[i] == 0) continue;
          const std::uint64_t x = i % width, y = i / width;
          ++p.n;
          p.sx += x;
          p.sy += y;
          p.sxx += x * x;
          p.syy += y * y;
          p.sxy += x * y;
        }
        return p;
      },
      [](MaskSums a, const MaskSums& p) {
        a.n += p.n, a.sx += p.sx, a.sy += p.sy, a.sxx += p.sxx, a.syy += p.syy, a.sxy += p.sxy;
        return a;
      });
  m.count = s.n;
  if (s.n == 0) {
    // An empty mask has no centre. compare_bodies turns the NaN into the largest possible shift.
    m.centre_x = m.centre_y = std::numeric_limits<float>::quiet_NaN();
    return m;
  }
  const double n = static_cast<double>(s.n);
  const double mx = static_cast<double>(s.sx) / n, my = static_cast<double>(s.sy) / n;
  const double cxx = static_cast<double>(s.sxx) / n - mx * mx;
  const double cyy = static_cast<double>(s.syy) / n - my * my;
  const double cxy = static_cast<double>(s.sxy) / n - mx * my;
  const double half_sum = (cxx + cyy) / 2.0;
  const double root = std::sqrt(cxy * cxy + (cxx - cyy) * (cxx - cyy) / 4.0);
  // The variances along the long and the short axis, that is, the eigenvalues of the covariance
  // matrix.
  const double lp = half_sum + root, lm = half_sum - root;
  m.centre_x = static_cast<float>(mx);
  m.centre_y = static_cast<float>(my);
  // Half the atan2 result is the direction of the long axis, from -90 to 90 degrees, with y
  // growing down the rows.
  m.angle_deg = static_cast<float>(0.5 * std::atan2(2.0 * cxy, cxx - cyy) * kDegPerRad);
  // The ratio of short to long axis: variances of 100 and 400 give 0.5. A single pixel has no
  // extent and counts as round; the floor catches an lm that rounding pushed below 0.
  m.flatness = lp <= 0.0 ? 1.0f : static_cast<float>(std::sqrt(std::max(lm, 0.0) / lp));
  // Along the long axis of a filled ellipse the variance is a quarter of the squared semi-axis: a
  // disc of radius 50 has 625, and 4 times 25 gives its diameter of 100.
  m.length = static_cast<float>(4.0 * std::sqrt(std::max(lp, 0.0)));
  return m;
}

// Finds the body at half and at a quarter of the bright level, so that compare_bodies can choose
// between them. A plane that is too short returns before width and height are set.
BodyLevels body_levels(std::span<const float> plane, std::size_t width, std::size_t height) {
  BodyLevels out;
  const std::size_t n = width * height;
  if (n == 0 || plane.size() < n) return out;
  out.width = width;
  out.height = height;
  // The blur grows with the picture, so that fine detail does not fray the outline: a longer side
  // of 800 px gives 8. body_mask adds its own blur of 1 on top.
  const float sigma = std::max(static_cast<float>(std::max(width, height)) / 100.0f, 1.0f);
  const std::vector<float> blurred = planetary::gaussian_blur(plane.first(n), width, height, sigma);
  // The two levels are independent measures of one plane: side by side.
  par::for_each_index(2, [&](std::size_t k) {
    if (k == 0) {
      out.half = body_mask(blurred, width, height, 0.5f);
      out.half_moments = mask_moments(out.half, width);
    } else {
      out.quarter = body_mask(blurred, width, height, 0.25f);
      out.quarter_moments = mask_moments(out.quarter, width);
    }
  });
  return out;
}

BodyComparison compare_bodies(const BodyLevels& sent, const BodyLevels& answer) {
  BodyComparison out;
  const std::size_t n = sent.width * sent.height;
  if (n == 0 || sent.width != answer.width || sent.height != answer.height) return out;

  struct Pass {
    bool counts = false;
    BodyComparison c;
  };
  auto measure = [&](float level, const std::vector<std::uint8_t>& ms, const std::vector<std::uint8_t>& ma,
                     const MaskMoments& s, const MaskMoments& a) {
    Pass p;
    // Only the sent body decides whether a level counts. With 15 pixels or fewer its ratios are
    // unreliable, and with none the area change below divides by zero, so found has to be tested
    // first.
    p.counts = s.count > 15;
    std::uint64_t both = 0, either = 0;
    for (std::size_t i = 0; i < n; ++i) {
      both += (ms[i] & ma[i]);
      either += (ms[i] | ma[i]);
    }
    p.c.found = p.counts;
    p.c.sent = s;
    p.c.level = level;
    p.c.iou = either == 0 ? 0.0f : static_cast<float>(static_cast<double>(both) / static_cast<double>(either));
    p.c.area_change = static_cast<float>(static_cast<double>(a.count) / static_cast<double>(s.count) - 1.0);
    p.c.shift_x = a.centre_x - s.centre_x;
    p.c.shift_y = a.centre_y - s.centre_y;
    const float len = std::hypot(p.c.shift_x, p.c.shift_y);
    // A missing body in the answer makes the length NaN, which would slip through a greater-than
    // test; the largest float fails it.
    p.c.centre_shift = std::isfinite(len) ? len : std::numeric_limits<float>::max();
    return p;
  };
  const Pass first = measure(0.5f, sent.half, answer.half, sent.half_moments, answer.half_moments);
  const Pass second = measure(0.25f, sent.quarter, answer.quarter, sent.quarter_moments, answer.quarter_moments);
  // The quarter level is taken only when it counts and either overlaps better or the half level
  // does not count; a tie stays with the half level. If neither counts, the half level's numbers
  // are returned with found false.
  const bool take_second = second.counts && (!first.counts || second.c.iou > first.c.iou);
  out = take_second ? second.c : first.c;
  out.found = first.counts || second.counts;
  return out;
}

BodyComparison compare_bodies(std::span<const float> sent, std::span<const float> answer, std::size_t width,
                              std::size_t height) {
  const std::size_t n = width * height;
  if (n == 0 || sent.size() < n || answer.size() < n) return {};
  BodyLevels s, a;
  par::for_each_index(2, [&](std::size_t k) {
    if (k == 0) {
      s = body_levels(sent, width, height);
    } else {
      a = body_levels(answer, width, height);
    }
  });
  return compare_bodies(s, a);
}

// Sums the products of brightness gradients inside the disc and takes the axis across their main
// direction. Horizontal belts have vertical gradients and come out at about 0 degrees.
BeltDirection belt_direction(const ImageBuf& picture) {
  BeltDirection out;
  const std::size_t w = picture.width, h = picture.height;
  if (picture.channels == 0 || w == 0 || h == 0) return out;
  const std::vector<float> g = imagebuf::luminance(picture);
  const auto mask = body_mask(g, w, h, 0.3f);
  const MaskMoments m = mask_moments(mask, w);
  if (m.count < 200 || !std::isfinite(m.centre_x) || !std::isfinite(m.centre_y)) return out;
  // 0.7 times the radius of a circle with the mask's area, which keeps the steep fall of light at
  // the limb out of the sums: 31416 pixels give a radius of 100 and an r of 70.
  const double r = 0.7 * std::sqrt(static_cast<double>(m.count) / 3.141592653589793);
  const double r2 = r * r;
  double sxx = 0, syy = 0, sxy = 0;
  // The outermost rows and columns are left out because the central differences read one pixel to
  // either side.
  for (std::size_t y = 1; y + 1 < h; ++y) {
    for (std::size_t x = 1; x + 1 < w; ++x) {
      const double dx = static_cast<double>(x) - m.centre_x, dy = static_cast<double>(y) - m.centre_y;
      if (!(dx * dx + dy * dy < r2)) continue;
      const double gx = (static_cast<double>(g[y * w + x + 1]) - g[y * w + x - 1]) / 2.0;
      const double gy = (static_cast<double>(g[(y + 1) * w + x]) - g[(y - 1) * w + x]) / 2.0;
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }
  }
  if (!(sxx + syy > 0.0)) return out;
  // Belts run across the gradient, hence the 90 degrees.
  double a = std::fmod(0.5 * std::atan2(2.0 * sxy, sxx - syy) * kDegPerRad + 90.0, 180.0);
  if (a < 0.0) a += 180.0;
  // Mirrors the angle, which was measured with y growing downwards, into one with y pointing up,
  // and keeps it in [0, 180).
  double angle = std::fmod(180.0 - a, 180.0);
  if (angle < 0.0) angle += 180.0;
  out.found = true;
  out.angle_deg = static_cast<float>(angle);
  // Runs from 0 for gradients without a preferred axis to 1 when they all share one: sxx = 3, syy
  // = 1 and sxy = 0 give 0.5.
  out.coherence = static_cast<float>(std::sqrt(4.0 * sxy * sxy + (sxx - syy) * (sxx - syy)) / (sxx + syy));
  return out;
}

std::vector<stars::StarRecord> brightest_stars(std::span<const float> plane, std::size_t width,
                                               std::size_t height, std::size_t n) {
  stars::StarDetectOptions options = stars::standard_options();  // 5..900 px, 1500 kept, threshold 5
  auto list = stars::detect_stars(plane, width, height, options).stars;
  // Stable, so stars of equal flux keep their order of detection and the cut to n gives the same
  // list each time.
  std::stable_sort(list.begin(), list.end(),
                   [](const stars::StarRecord& a, const stars::StarRecord& b) { return a.flux > b.flux; });
  if (list.size() > n) list.resize(n);
  return list;
}

// Measures the light above the background in a box of 2 * half + 1 pixels a side: its weighted
// centre and its peak. The box stays at the given position and does not follow a star that has
// moved.
StarProbe star_at(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t half,
                  float x, float y) {
  StarProbe out;
  if (!std::isfinite(x) || !std::isfinite(y)) return out;
  // Kept in doubles until the bounds are checked, since a negative corner would wrap round as an
  // unsigned index. With half 4, x = 10.6 rounds to 11 and the box covers columns 7 to 15.
  const double cx = std::round(static_cast<double>(x)), cy = std::round(static_cast<double>(y));
  const double h = static_cast<double>(half);
  if (cx - h < 0.0 || cy - h < 0.0 || cx + h > static_cast<double>(width) - 1.0 ||
      cy + h > static_cast<double>(height) - 1.0 || plane.size() < width * height) {
    return out;
  }
  const auto x0 = static_cast<std::size_t>(cx - h), y0 = static_cast<std::size_t>(cy - h);
  const std::size_t side = 2 * half + 1;
  std::vector<float> box;
  box.reserve(side * side);
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) box.push_back(plane[(y0 + j) * width + x0 + i]);
  }
  // The low quantile stays near the sky level even when the star fills a good part of the box.
  const float bg = quantile(box, 0.3f);
  double sw = 0, swx = 0, swy = 0;
  float peak = 0;
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) {
      const float w = std::max(plane[(y0 + j) * width + x0 + i] - bg, 0.0f);
      if (!(w > 0.0f)) continue;
      sw += w;
      swx += static_cast<double>(w) * static_cast<double>(x0 + i);
      swy += static_cast<double>(w) * static_cast<double>(y0 + j);
      peak = std::max(peak, w);
    }
  }
  // The peak is a height above bg, not a raw sample. A flat box leaves it at 0 and found false.
  out.peak = peak;
  if (!(sw > 0.0)) return out;
  out.found = true;
  out.x = static_cast<float>(swx / sw);
  out.y = static_cast<float>(swy / sw);
  return out;
}

}  // namespace nightloom::enhance_geometry
