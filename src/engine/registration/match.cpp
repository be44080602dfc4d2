/*
 * Pairs two lists of star positions under a transform and improves that transform by alternating
 * between pairing and refitting. The reference positions are sorted into a cell grid once; each
 * pass then maps the frame positions into reference pixels, finds the nearest reference position
 * through the grid and fits a new transform to the pairs. The grid stores indices rather than
 * positions, so every lookup must be given the same reference span the grid was built from. The
 * refinement answers with its best effort, and match_to_transform, which derives the pairing
 * radius from the star widths, decides whether that answer counts as a match.
 */
#include "engine/registration/match.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "util/numeric.hpp"

namespace nightloom::reg {
namespace {

// (row, column, index) order of grid entries.
constexpr auto entry_less = [](const ReferenceGrid::Entry& a, const ReferenceGrid::Entry& b) {
  // The index as last key leaves no two entries equal, so the unstable std::sort has just one
  // possible result.
  if (a.row != b.row) return a.row < b.row;
  if (a.column != b.column) return a.column < b.column;
  return a.index < b.index;
};

// Cell index of a coordinate offset, widened from a saturated 32-bit value so
// that adding the search reach can never overflow; NaN counts as 0.
std::int64_t cell_of(float offset, float cell) {
  // Floor, not truncation: with a cell of 24 an offset of -5 must give cell -1, while truncation
  // would put it into cell 0 and shift the search window.
  return static_cast<std::int64_t>(num::sat_cast<std::int32_t>(std::floor(offset / cell)));
}

// Nearest reference index within `radius` of `p` (already mapped), or -1.
std::int64_t nearest_reference(const ReferenceGrid& grid, std::span<const Point2f> reference,
                               Point2f p, float radius) {
  // Number of cells the radius can cross, rounded up: a radius of 36 over cells of 24 gives 2, so
  // no position within the radius lies outside the window.
  const auto reach =
      static_cast<std::int64_t>(num::sat_cast<std::int32_t>(std::ceil(radius / grid.cell)));
  const std::int64_t cx = cell_of(p.x - grid.min_x, grid.cell);
  const std::int64_t cy = cell_of(p.y - grid.min_y, grid.cell);
  const auto last_col = static_cast<std::int64_t>(grid.columns) - 1;
  const auto last_row = static_cast<std::int64_t>(grid.rows) - 1;
  // The window is clipped to the grid. A point far to the left, say cx = -3 with reach 1, gives c0
  // = 0 and c1 = -2, an empty range.
  const std::int64_t r0 = std::max<std::int64_t>(cy - reach, 0);
  const std::int64_t r1 = std::min<std::int64_t>(cy + reach, last_row);
  const std::int64_t c0 = std::max<std::int64_t>(cx - reach, 0);
  const std::int64_t c1 = std::min<std::int64_t>(cx + reach, last_col);
  std::int64_t best = -1;
  float best_d = 0;
  // Must come before the lookups, because the bounds are cast to unsigned there and a negative c1
  // would turn into a huge index.
  if (r0 > r1 || c0 > c1) return best;
  auto consider = [&](std::uint32_t i) {
    const float dx = reference[i].x - p.x;
    const float dy = reference[i].y - p.y;
    const float d = std::sqrt(dx * dx + dy * dy);
    // The strict comparison keeps the first visited of equally near stars, so the visiting order
    // is part of the result. A NaN distance fails the radius test and is never chosen.
    if (d <= radius && (best < 0 || d < best_d)) {
      best = i;
      best_d = d;
    }
  };
  // Both forms visit the rows in ascending order, within a row the cells in
  // ascending column order and within a cell the stars in index order.
  if (!grid.cell_start.empty()) {
    for (std::int64_t row = r0; row <= r1; ++row) {
      const auto first = static_cast<std::size_t>(row) * grid.columns;
      // Neighbouring cells of a row are contiguous in `entries`, so one range covers columns c0 to
      // c1. With 5 columns, row 2 and columns 1 to 3, it runs from cell_start[11] up to
      // cell_start[14], the start of the cell after the last one.
      const std::uint32_t from = grid.cell_start[first + static_cast<std::size_t>(c0)];
      const std::uint32_t to = grid.cell_start[first + static_cast<std::size_t>(c1) + 1];
      for (std::uint32_t m = from; m < to; ++m) consider(grid.entries[m].index);
    }
    return best;
  }
  for (std::int64_t row = r0; row <= r1; ++row) {
    // Index 0 sorts before or equal to any entry of that cell, so the bisection lands on the first
    // entry of the row at column c0 or later.
    const ReferenceGrid::Entry start{static_cast<std::uint32_t>(row),
                                     static_cast<std::uint32_t>(c0), 0};
    for (auto it = std::lower_bound(grid.entries.begin(), grid.entries.end(), start, entry_less);
         it != grid.entries.end() && it->row == row && it->column <= c1; ++it)
      consider(it->index);
  }
  return best;
}

// Fills `out` with the pairs under `t` and answers the sum of the squared
// pairing distances. Reuses the vectors' storage across passes.
double pair_up(const ReferenceGrid& grid, std::span<const Point2f> reference,
               std::span<const Point2f> frame, const AffineTransform& t, float radius,
               PointPairs& out) {
  // Both vectors are cleared and later grown together, which keeps pairs at equal indices;
  // clearing keeps the capacity that refine_matches reserved.
  out.frame.clear();
  out.reference.clear();
  double sum_sq = 0;
  for (const Point2f& f : frame) {
    const Point2f p = t.apply(f);
    const std::int64_t i = nearest_reference(grid, reference, p, radius);
    if (i < 0) continue;
    const Point2f r = reference[static_cast<std::size_t>(i)];
    const float dx = r.x - p.x;
    const float dy = r.y - p.y;
    const float d = std::sqrt(dx * dx + dy * dy);
    sum_sq += static_cast<double>(d) * static_cast<double>(d);
    // The unmapped frame position is stored, since the fits solve for the whole transform from
    // frame to reference and not for a correction to `t`.
    out.frame.push_back(f);
    out.reference.push_back(r);
  }
  return sum_sq;
}

bool scale_within(const AffineTransform& t, float lo, float hi) {
  const float s = t.scale();
  return std::isfinite(s) && lo <= s && s <= hi;
}

// Root mean square residual of the pairs under `t` (f32 result).
float rms_under(const AffineTransform& t, const PointPairs& pairs) {
  // No pairs count as infinitely bad, which also keeps the division below away from zero.
  if (pairs.frame.empty()) return std::numeric_limits<float>::infinity();
  double sum_sq = 0;
  for (std::size_t i = 0; i < pairs.frame.size(); ++i) {
    const Point2f p = t.apply(pairs.frame[i]);
    const float dx = pairs.reference[i].x - p.x;
    const float dy = pairs.reference[i].y - p.y;
    sum_sq += static_cast<double>(dx * dx + dy * dy);
  }
  return std::sqrt(static_cast<float>(sum_sq / static_cast<double>(pairs.frame.size())));
}

// General affine least squares (six coefficients) in f64 over the pairs,
// centred on the source mean and solved by Cramer's rule. Nothing when the
// normal matrix is singular or a coefficient is not finite.
std::optional<AffineTransform> fit_general_affine(const PointPairs& pairs) {
  const std::size_t n = pairs.frame.size();
  if (n == 0) return std::nullopt;
  // Subtracting the mean keeps the sums small and makes sx and sy nearly zero, so the determinant
  // loses less precision than it would with raw pixel coordinates in the thousands.
  double mx = 0, my = 0;
  for (const Point2f& p : pairs.frame) {
    mx += static_cast<double>(p.x);
    my += static_cast<double>(p.y);
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);

  double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0;
  double ux = 0, uy = 0, u1 = 0, vx = 0, vy = 0, v1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(pairs.frame[i].x) - mx;
    const double dy = static_cast<double>(pairs.frame[i].y) - my;
    const double u = static_cast<double>(pairs.reference[i].x);
    const double v = static_cast<double>(pairs.reference[i].y);
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
    sx += dx;
    sy += dy;
    ux += u * dx;
    uy += u * dy;
    u1 += u;
    vx += v * dx;
    vy += v * dy;
    v1 += v;
  }
  const double nn = static_cast<double>(n);
  using M3 = std::array<std::array<double, 3>, 3>;
  // Normal matrix shared by both output axes; only the right-hand sides differ, so u and v are
  // solved separately with the same determinant.
  const M3 m{{{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, nn}}};
  auto det3 = [](const M3& a) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double det = det3(m);
  // Written as a negated comparison so that a NaN determinant is refused too. Collinear or
  // coincident stars bring it down to about zero.
  if (!(std::fabs(det) >= 1e-9)) return std::nullopt;
  auto solve = [&](const std::array<double, 3>& rhs) {
    std::array<double, 3> x{};
    for (std::size_t col = 0; col < 3; ++col) {
      // Cramer's rule: unknown `col` is the determinant with that column replaced by the
      // right-hand side, divided by the determinant of the full matrix.
      M3 mc = m;
      for (std::size_t row = 0; row < 3; ++row) mc[row][col] = rhs[row];
      x[col] = det3(mc) / det;
    }
    return x;
  };
  const auto su = solve({ux, uy, u1});
  const auto sv = solve({vx, vy, v1});
  // The third unknown is the value at the source mean, so it is moved back to the origin. With
  // coefficients 1 and 0, mx = 100 and a value of 110 there, tx is 110 - 100 = 10.
  const double tx = su[2] - su[0] * mx - su[1] * my;
  const double ty = sv[2] - sv[0] * mx - sv[1] * my;
  const AffineTransform t{static_cast<float>(su[0]), static_cast<float>(su[1]),
                          static_cast<float>(sv[0]), static_cast<float>(sv[1]),
                          static_cast<float>(tx),    static_cast<float>(ty)};
  // Checked after narrowing, because a finite f64 value can still overflow f32.
  for (float v : {t.a, t.b, t.c, t.d, t.tx, t.ty})
    if (!std::isfinite(v)) return std::nullopt;
  return t;
}

// sigma1 / sigma2 - 1 of the linear part (its singular values), in f64.
double anisotropy(const AffineTransform& t) {
  const double a = t.a, b = t.b, c = t.c, d = t.d;
  // f is s1^2 + s2^2 and det is s1 * s2, so q is s1^2 - s2^2 and both values follow. For a = 1.02,
  // d = 1, b = c = 0: f = 2.0404, q = 0.0404, s1 = 1.02, s2 = 1 and the result is 0.02. The lower
  // bounds absorb rounding below zero and avoid dividing by zero for a flat transform.
  const double f = a * a + b * b + c * c + d * d;
  const double det = std::fabs(a * d - b * c);
  const double q = std::sqrt(std::max(f * f - 4.0 * det * det, 0.0));
  const double s1 = std::sqrt((f + q) / 2.0);
  const double s2 = std::sqrt(std::max((f - q) / 2.0, 1e-12));
  return s1 / s2 - 1.0;
}

}  // namespace

ReferenceGrid build_reference_grid(std::span<const Point2f> reference, float cell) {
  ReferenceGrid g;
  g.cell = cell;
  float min_x = std::numeric_limits<float>::quiet_NaN(), min_y = min_x;
  float max_x = min_x, max_y = min_x;
  for (const Point2f& p : reference) {
    min_x = num::fmin_nan(min_x, p.x);
    min_y = num::fmin_nan(min_y, p.y);
    max_x = num::fmax_nan(max_x, p.x);
    max_y = num::fmax_nan(max_y, p.y);
  }
  g.min_x = min_x;
  g.min_y = min_y;
  auto span_cells = [&](float lo, float hi) -> std::size_t {
    const float q = std::ceil((hi - lo) / cell);
    // An empty list leaves the extent NaN and gets a single cell. The extra cell holds the far
    // edge: an extent of 48 with cells of 24 gives 2 whole cells, yet the position at 48 has index
    // 2 and needs a third.
    const std::size_t whole = (std::isfinite(q) && q > 0) ? num::sat_cast<std::uint32_t>(q) : 0;
    return whole + 1;
  };
  g.columns = span_cells(min_x, max_x);
  g.rows = span_cells(min_y, max_y);

  auto index_of = [&](float v, float lo, std::size_t count) -> std::uint32_t {
    const float q = std::trunc((v - lo) / cell);
    // A NaN coordinate fails q > 0 and lands in cell 0. Such a star stays in the entries, but its
    // NaN distance can never pass the radius test of a lookup.
    const std::size_t i = q > 0 ? num::sat_cast<std::uint32_t>(q) : 0;
    return static_cast<std::uint32_t>(std::min(count - 1, i));
  };
  g.entries.resize(reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i)
    g.entries[i] = {index_of(reference[i].y, min_y, g.rows),
                    index_of(reference[i].x, min_x, g.columns), static_cast<std::uint32_t>(i)};
  std::sort(g.entries.begin(), g.entries.end(), entry_less);

  std::size_t cells = 0;
  // Limits the table by the star count: 100 stars allow 71936 cells. Beyond that cell_start stays
  // empty, which is how nearest_reference knows to bisect.
  if (num::mul_fits(g.columns, g.rows, cells) && cells <= 64 * reference.size() + 65536) {
    g.cell_start.assign(cells + 1, 0);
    // Counts go one slot up so that the running sum turns them into starts: cells holding 2, 0 and
    // 1 entries give 0 2 0 1, then 0 2 2 3.
    for (const auto& e : g.entries) ++g.cell_start[e.row * g.columns + e.column + 1];
    for (std::size_t c = 0; c < cells; ++c) g.cell_start[c + 1] += g.cell_start[c];
  }
  return g;
}

PointPairs nearest_pairs(const ReferenceGrid& grid, std::span<const Point2f> reference,
                         std::span<const Point2f> frame, const AffineTransform& transform,
                         float radius) {
  PointPairs out;
  (void)pair_up(grid, reference, frame, transform, radius, out);
  return out;
}

StarMatch refine_matches(const AffineTransform& start, std::span<const Point2f> reference,
                         std::span<const Point2f> frame, float scale_lo, float scale_hi,
                         float radius_factor) {
  const float f = radius_factor;
  // The widest radius used below is 6 * f, a quarter of the cell, so a lookup visits at most 3 x 3
  // cells.
  const ReferenceGrid grid = build_reference_grid(reference, 24.0f * f);
  PointPairs pairs;
  pairs.frame.reserve(frame.size());
  pairs.reference.reserve(frame.size());

  // Similarity passes with a shrinking radius.
  AffineTransform t = start;
  std::uint64_t matched1 = 0;
  float rms1 = std::numeric_limits<float>::infinity();
  for (float r : {6.0f, 3.0f, 2.0f, 1.5f}) {
    const double sum_sq = pair_up(grid, reference, frame, t, r * f, pairs);
    const std::size_t n = pairs.frame.size();
    // Too few pairs to go on; the transform, count and residual of the previous pass stand.
    if (n <= 4) break;
    if (auto fit = fit_affine(pairs.frame, pairs.reference);
        fit && scale_within(*fit, scale_lo, scale_hi))
      t = *fit;
    // Count and residual belong to the pairing made before this pass's refit, and are recorded
    // even when the fit was refused and `t` stayed as it was.
    matched1 = n;
    rms1 = std::sqrt(static_cast<float>(sum_sq / static_cast<double>(n)));
  }
  const AffineTransform t1 = t;

  // General affine passes.
  AffineTransform t2 = t1;
  for (float r : {6.0f, 3.0f, 1.5f}) {
    (void)pair_up(grid, reference, frame, t2, r * f, pairs);
    // Each pair gives two equations, so 12 pairs put 24 equations against the six coefficients.
    if (pairs.frame.size() < 12) break;
    const auto fit = fit_general_affine(pairs);
    if (!fit || !scale_within(*fit, scale_lo, scale_hi)) break;
    t2 = *fit;
  }

  // Adopt the affine transform only when clearly better and nearly a similarity.
  const StarMatch similarity{t1, matched1, rms1};
  (void)pair_up(grid, reference, frame, t2, 1.5f * f, pairs);
  const std::size_t n = pairs.frame.size();
  // The affine transform must not lose pairs against the last similarity pass, or a low residual
  // could come merely from dropping difficult stars.
  if (n < 12 || n < matched1) return similarity;
  // Both residuals are taken over the same pairs, so they differ by the transform alone. With
  // rms_a = 0.40 the affine one must stay below 0.38.
  const float rms_a = rms_under(t1, pairs);
  const float rms_b = rms_under(t2, pairs);
  if (rms_b < 0.95f * rms_a && anisotropy(t2) < 0.03) return StarMatch{t2, n, rms_b};
  return similarity;
}

std::optional<StarMatch> match_to_transform(const AffineTransform& start,
                                            std::span<const stars::StarRecord> reference,
                                            std::span<const stars::StarRecord> frame,
                                            std::size_t frame_width, std::size_t frame_height) {
  if (reference.size() < 6 || frame.size() < 6) return std::nullopt;

  std::vector<float> widths;
  widths.reserve(reference.size() + frame.size());
  for (auto list : {reference, frame})
    for (const auto& s : list)
      if (std::isfinite(s.fwhm) && s.fwhm > 0) widths.push_back(s.fwhm);
  // Used when no star has a usable width; it leads to a factor of 1 through the clamp below.
  float median = 3.0f;
  if (!widths.empty()) {
    const auto mid = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2);
    // Only the middle element is needed, so a partial sort does; for an even count it is the upper
    // of the two middle ones.
    std::nth_element(widths.begin(), mid, widths.end());
    median = *mid;
  }
  // Medians from 6 to 15 pixels scale the radii and others are clamped: 9 gives 1.5, hence a last
  // pairing radius of 2.25 pixels.
  const float f = num::clamp(median / 6.0f, 1.0f, 2.5f);

  auto positions = [](std::span<const stars::StarRecord> list) {
    std::vector<Point2f> p(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) p[i] = {list[i].x, list[i].y};
    return p;
  };
  const auto ref_pos = positions(reference);
  const auto frame_pos = positions(frame);
  const StarMatch r = refine_matches(start, ref_pos, frame_pos, 0.995f, 1.005f, f);

  const float radius = 1.5f * f;
  const auto area =
      static_cast<std::uint64_t>(frame_width) * static_cast<std::uint64_t>(frame_height);
  // Expected number of accidental pairs: the frame stars times the share of the area covered by
  // discs around the reference stars. For 5000 stars each, f = 1 and 4000 x 3000 pixels this is
  // about 14.7, so at least 59 pairs are required. A zero area makes it infinite and the match is
  // refused.
  const float chance = static_cast<float>(frame.size()) * std::numbers::pi_v<float> *
                       (radius * radius) * static_cast<float>(reference.size()) /
                       static_cast<float>(area);
  const auto matched = static_cast<float>(r.matched);
  if (r.matched >= 6 && 4.0f * chance <= matched && r.rms < 3.0f * f) return r;
  return std::nullopt;
}

}  // namespace nightloom::reg
