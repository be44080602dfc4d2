// Placing the panels (pair matching, overlap graph, breadth-first placement,
// refinement against every neighbour) and compositing the canvas.
#include <algorithm>
#include <chrono>
#include <compare>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <numeric>

#include <fmt/format.h>

#include "engine/mosaic/mosaic.hpp"
#include "lib/machine.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

#include <tbb/enumerable_thread_specific.h>

namespace nightloom::mosaic {

namespace {

using Clock = std::chrono::steady_clock;

// One directed link of the overlap graph. Because the transform takes the neighbour's pixels into
// this panel's, the breadth-first walk can compose it with this panel's own transform to place the
// neighbour.
struct Edge {
  std::size_t neighbour = 0;
  AffineTransform transform;  ///< neighbour's pixels into this panel's pixels
};

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The transform of `t` applied after `m`: P_c o M.
AffineTransform after(const AffineTransform& t, const AffineTransform& m) { return AffineTransform::compose(t, m); }

float distance(Point2f a, Point2f b) { return std::hypot(a.x - b.x, a.y - b.y); }

// One plane's bilinear sample from its four taps (x0, y0)..(x1, y1) at the
// fractions (fx, fy); the same operations as ImageBuf::sample_bilinear.
inline float bilinear(const float* q, std::size_t w, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1,
                      float fx, float fy) {
  // Planes are stored row by row, so tap (x, y) sits at y * w + x. The caller keeps all four taps
  // inside the plane; nothing is checked here.
  const float p00 = q[y0 * w + x0];
  const float p10 = q[y0 * w + x1];
  const float p01 = q[y1 * w + x0];
  const float p11 = q[y1 * w + x1];
  // Blends along x on both rows, then along y between them. With 0.2 and 0.4 on the top row, fx =
  // 0.25 gives 0.25; a bottom value of 0.6 and fy = 0.5 then give 0.425.
  const float top = p00 + fx * (p10 - p00);
  const float bottom = p01 + fx * (p11 - p01);
  return top + fy * (bottom - top);
}

// Placement state shared by the two halves of the stitch.
struct Placement {
  // Set when a panel is queued by the walk, so 1 also means that its transform is valid.
  std::vector<std::uint8_t> placed;
  // Each panel's pixels into the reference panel's pixels. The reference itself stays at identity,
  // and unplaced panels hold an identity that means nothing.
  std::vector<AffineTransform> transform;
  // Panels in the order the walk reached them, reference first. Refinement, level matching and
  // compositing follow this order, so changing it changes the result.
  std::vector<std::size_t> order;
  // Links by panel index. A match gives a link in both directions, unless its transform has no
  // inverse, in which case just the lower-numbered panel lists it.
  std::vector<std::vector<Edge>> graph;
  // Median star distance after the last refinement pass that fitted anything; stays empty when no
  // panel could be refitted.
  std::optional<float> median_residual;
  std::size_t reference = 0;
};

// Pairs of (p's own star position, canvas point of its nearest neighbour star)
// for one refinement step of panel p.
void gather_pairs(const std::vector<stars::StarRecord>& own, const AffineTransform& own_to_canvas,
                  const std::vector<stars::StarRecord>& theirs, const AffineTransform& their_to_canvas,
                  std::vector<Point2f>& source, std::vector<Point2f>& target,
                  std::vector<std::pair<float, std::uint32_t>>& sorted, std::vector<Point2f>& mapped) {
  // The two scratch vectors are resized and overwritten for each neighbour, while source and
  // target are appended to, so that refine can collect the pairs of several neighbours into one
  // fit. The caller clears those two.
  mapped.resize(theirs.size());
  sorted.resize(theirs.size());
  for (std::size_t k = 0; k < theirs.size(); ++k) {
    mapped[k] = their_to_canvas.apply(theirs[k].x, theirs[k].y);
    sorted[k] = {mapped[k].x, static_cast<std::uint32_t>(k)};
  }
  // Sorted by x so that only stars within 3 px along x are looked at; ties
  // on distance still go to the earlier star of the neighbour's list.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  for (const stars::StarRecord& s : own) {
    const Point2f q = own_to_canvas.apply(s.x, s.y);
    // Jumps to the first neighbour star no more than 3 px to the left of q; the loop below stops
    // at the first one more than 3 px to the right.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), q.x - 3.0f,
                               [](const auto& e, float v) { return e.first < v; });
    // The square of the 3 px search radius. The comparison is strict, so a star exactly 3 px away
    // gives d2 = 9 and is not taken.
    float best_d2 = 9.0f;
    std::uint32_t best = UINT32_MAX;
    for (; it != sorted.end() && it->first <= q.x + 3.0f; ++it) {
      const Point2f m = mapped[it->second];
      const float dx = m.x - q.x;
      const float dy = m.y - q.y;
      const float d2 = dx * dx + dy * dy;
      // Candidates arrive in x order rather than list order, so equal distances need the index
      // test to settle on the earlier star. The UINT32_MAX test stops a star at exactly the
      // limiting distance from winning as a tie with nothing.
      if (d2 < best_d2 || (d2 == best_d2 && best != UINT32_MAX && it->second < best)) {
        best_d2 = d2;
        best = it->second;
      }
    }
    if (best != UINT32_MAX) {
      // The source point stays in the panel's own pixels and the target is on the canvas, so a fit
      // over the pairs yields the panel's new transform directly, not a correction to the old one.
      // Two own stars may pair with the same neighbour star.
      source.push_back({s.x, s.y});
      target.push_back(mapped[best]);
    }
  }
}

// Refits each placed panel to the stars of its neighbours, repeating until the median residual
// settles or twelve passes are done. A panel fitted early in a pass is already used in its new
// position by the panels after it, so errors along a chain of links are spread over all its joins.
void refine(std::span<const MosaicPanel> panels, Placement& state) {
  std::vector<Point2f> source, target, mapped;
  std::vector<std::pair<float, std::uint32_t>> sorted;
  std::optional<float> previous;
  for (int pass = 0; pass < 12; ++pass) {
    std::vector<float> residuals;
    // Starts at 1 because order[0] is the reference: it must stay put, or the whole mosaic could
    // drift from pass to pass with nothing to hold it.
    for (std::size_t o = 1; o < state.order.size(); ++o) {
      const std::size_t p = state.order[o];
      source.clear();
      target.clear();
      for (const Edge& e : state.graph[p]) {
        const std::size_t k = e.neighbour;
        if (!state.placed[k] || panels[k].stars.empty()) continue;
        gather_pairs(panels[p].stars, state.transform[p], panels[k].stars, state.transform[k], source, target,
                     sorted, mapped);
      }
      // With fewer than 8 pairs the fit would be poorly determined, so the panel keeps the
      // transform it has and adds no residuals in this pass.
      if (source.size() < 8) continue;
      const auto fitted = reg::fit_affine(source, target);
      if (!fitted) continue;
      const Point2f centre{static_cast<float>(panels[p].image.width) / 2.0f,
                           static_cast<float>(panels[p].image.height) / 2.0f};
      // A fit that would move the panel's centre more than 5 px is dropped as a sign of false
      // pairs: the pairs themselves were at most 3 px apart, so a sound fit makes a small
      // correction.
      if (distance(state.transform[p].apply(centre), fitted->apply(centre)) > 5.0f) continue;
      state.transform[p] = *fitted;
      for (std::size_t k = 0; k < source.size(); ++k) residuals.push_back(distance(fitted->apply(source[k]), target[k]));
    }
    // Returning here leaves median_residual as the previous pass set it, or empty if this is the
    // first.
    if (residuals.empty()) return;
    // For an even count this takes the upper of the two middle values: of 4 residuals, index 2.
    // The emptiness test above keeps the iterator valid.
    const auto mid = residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2);
    std::nth_element(residuals.begin(), mid, residuals.end());
    const float median = *mid;
    state.median_residual = median;
    // Stops once a pass changes the median by less than 0.01 px. Medians of 0.412 and then 0.405
    // differ by 0.007 and end the loop, with the newer one already stored.
    if (pass >= 1 && previous && std::fabs(median - *previous) < 0.01f) return;
    previous = median;
  }
}

// Upper convex hull and lower hull by the monotone chain; collinear points drop out.
double hull_area(std::vector<Point2f> points) {
  // strong_order ranks every float value, NaN included, so the comparison stays a valid ordering
  // for std::sort whatever the corners hold.
  std::sort(points.begin(), points.end(), [](Point2f a, Point2f b) {
    const auto ax = std::strong_order(a.x, b.x);
    if (ax != 0) return ax < 0;
    return std::strong_order(a.y, b.y) < 0;
  });
  // Twice the signed area of triangle a, b, q; zero or less means that b is not a strict left turn
  // and is dropped. Worked in double because the products of large canvas coordinates would lose
  // digits in float.
  const auto cross = [](Point2f a, Point2f b, Point2f q) {
    return (static_cast<double>(b.x) - a.x) * (static_cast<double>(q.y) - a.y) -
           (static_cast<double>(b.y) - a.y) * (static_cast<double>(q.x) - a.x);
  };
  std::vector<Point2f> hull;
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass walks the points backwards on top of the first chain. Measuring from base
    // keeps it from popping points that the first pass has settled.
    const std::size_t base = hull.size();
    for (std::size_t n = 0; n < points.size(); ++n) {
      const Point2f q = pass == 0 ? points[n] : points[points.size() - 1 - n];
      while (hull.size() >= base + 2 && cross(hull[hull.size() - 2], hull.back(), q) <= 0.0) hull.pop_back();
      hull.push_back(q);
    }
    // Needs at least one point, or there would be nothing to pop; stitch calls this with three or
    // more. A single distinct point leaves an area of 0.
    hull.pop_back();  // the last point starts the other chain
  }
  double area = 0.0;
  for (std::size_t k = 0; k < hull.size(); ++k) {
    const Point2f a = hull[k];
    const Point2f b = hull[(k + 1) % hull.size()];
    // The shoelace sum, which gives twice the signed area. For the square (0,0), (2,0), (2,2),
    // (0,2) the terms are 0, 4, 4, 0, and half of 8 is 4.
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  return std::fabs(area) / 2.0;
}

std::string plural_panels(std::size_t n) {
  return fmt::format("{} panel{} could not be joined to the others and {} left out. They may not overlap, or may be "
                     "too faint to match on stars.",
                     n, n == 1 ? "" : "s", n == 1 ? "was" : "were");
}

}  // namespace

// Supplies just the free memory query; the other settings keep their defaults, and stitch decides
// about debug output from the process environment when none is set.
StitchEnvironment StitchEnvironment::system() {
  StitchEnvironment env;
  env.free_memory_bytes = [] { return read_memory_status().available_bytes; };
  return env;
}

// Samples one layer at canvas pixel (x, y) by mapping the pixel back into the panel. Answers false
// when the point lies outside, the feather weight is negligible or a sample is not finite. The
// outputs may already have been written by then, so read them only after true; planes the panel
// lacks are left untouched. locate_run and accumulate_layer_row repeat this arithmetic for whole
// rows, so a change here belongs there too.
bool layer_sample(const CanvasLayer& layer, std::size_t x, std::size_t y, float& weight,
                  std::array<float, 3>& value) {
  const ImageBuf& panel = *layer.image;
  const float wmax = static_cast<float>(panel.width) - 1.0f;
  const float hmax = static_cast<float>(panel.height) - 1.0f;
  const Point2f p = layer.inverse.apply(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
  // Written as a negated "inside" test so that a NaN position is rejected as well.
  if (!(p.x >= 0.0f && p.x <= wmax && p.y >= 0.0f && p.y <= hmax)) return false;
  weight = 1.0f;
  // Weight rises linearly from 0 at the panel's border to 1 at feather_px inside it. With a
  // feather of 100 px, a point 25 px from the nearest edge weighs 0.25 and one 150 px in keeps 1.
  if (layer.feather_px > 0.5f) {
    const float e =
        std::max(std::min(std::min(p.x, wmax - p.x), std::min(p.y, hmax - p.y)) / layer.feather_px, 0.0f);
    if (e <= 1.0f) {
      weight = e;
      if (weight <= 1e-4f) return false;
    }
  }
  // Bilinear taps shared by every plane (the point is inside, so no clamping
  // of the coordinates is needed, only of the far taps).
  const std::size_t w = panel.width;
  const std::size_t plane = w * panel.height;
  const std::size_t x0 = static_cast<std::size_t>(std::floor(p.x));
  const std::size_t y0 = static_cast<std::size_t>(std::floor(p.y));
  // On the last column x0 + 1 would run into the next row. With a width of 100 and p.x = 99, x0
  // and x1 are both 99 and fx is 0, so the repeated tap changes nothing.
  const std::size_t x1 = std::min(x0 + 1, w - 1);
  const std::size_t y1 = std::min(y0 + 1, panel.height - 1);
  const float fx = p.x - static_cast<float>(x0);
  const float fy = p.y - static_cast<float>(y0);
  const std::size_t used = std::min<std::size_t>(panel.channels, 3);
  bool finite = true;
  for (std::size_t c = 0; c < used; ++c) {
    value[c] = bilinear(panel.data.data() + c * plane, w, x0, y0, x1, y1, fx, fy) + layer.level;
    finite = finite && std::isfinite(value[c]);
  }
  // A missing sample in any plane keeps the whole pixel (and its weight)
  // out, so a panel's blank border never darkens its neighbours' overlap.
  return finite;
}

namespace {

// Canvas pixels handled per step of a row: their panel coordinates, weights
// and taps are worked out together (a loop the compiler can vectorise),
// then the taps are read and added one pixel at a time.
constexpr std::size_t kRun = 256;

// Separate arrays rather than an array of structs, so that one vector step can fill several pixels
// of each. The object lives on the stack and is reused for every run of a row, with just the first
// n entries valid.
template <class Index>
struct TapRun {
  alignas(64) float weight[kRun];  ///< 0: the pixel takes nothing
  alignas(64) float fx[kRun];
  alignas(64) float fy[kRun];
  alignas(64) Index x0[kRun];
  alignas(64) Index y0[kRun];
};

// Panel position, feathered weight and top-left tap of the canvas pixels
// x_first .. x_first + n - 1 of row y: the arithmetic of layer_sample, pixel
// for pixel, with the pixels that take nothing given weight 0.
template <class Index, bool Feathered>
void locate_run(const AffineTransform& t, float by, float dy, float wmax, float hmax, float feather_px,
                Index x_first, std::size_t n, TapRun<Index>& run) {
  // Local copies, so that the float stores into run cannot be taken to change the transform, which
  // would force the coefficients to be reloaded for each pixel.
  const float a = t.a;
  const float c = t.c;
  const float tx = t.tx;
  const float ty = t.ty;
  for (std::size_t i = 0; i < n; ++i) {
    const float cx = static_cast<float>(x_first + static_cast<Index>(i)) + 0.5f;
    // by and dy are the row's constant share, b * cy and d * cy, worked out once by the caller;
    // only the x term varies along the run.
    const float px = (a * cx + by) + tx;
    const float py = (c * cx + dy) + ty;
    // Single & instead of && keeps the loop free of branches. A NaN position fails every
    // comparison and so counts as outside.
    const bool inside = (px >= 0.0f) & (px <= wmax) & (py >= 0.0f) & (py <= hmax);
    float weight = 1.0f;
    if constexpr (Feathered) {
      // min(px, wmax - px, py, hmax - py) / F, at least 0, taken when at most 1.
      const float mx = wmax - px < px ? wmax - px : px;
      const float my = hmax - py < py ? hmax - py : py;
      const float q = (my < mx ? my : mx) / feather_px;
      const float e = q < 0.0f ? 0.0f : q;
      weight = e <= 1.0f ? e : 1.0f;
    }
    // Held inside the panel so that the conversions stay in range; inside
    // pixels keep their position exactly, the others get weight 0.
    const float lx = px > 0.0f ? px : 0.0f;
    // NaN fails the comparison and becomes 0. Converting NaN or an out-of-range float to an
    // integer is undefined, so even the pixels that will be ignored must pass through these limits
    // first.
    const float ly = py > 0.0f ? py : 0.0f;
    const float qx = lx < wmax ? lx : wmax;
    const float qy = ly < hmax ? ly : hmax;
    // The position is not negative by now, so truncation gives the same tap as the floor in
    // layer_sample.
    const Index x0 = static_cast<Index>(qx);
    const Index y0 = static_cast<Index>(qy);
    // The same 1e-4 cut-off as in layer_sample, where such a pixel is refused; here it is marked
    // by weight 0, which the accumulating loop skips.
    const float kept = weight > 1e-4f ? weight : 0.0f;
    run.weight[i] = inside ? kept : 0.0f;
    run.x0[i] = x0;
    run.y0[i] = y0;
    run.fx[i] = qx - static_cast<float>(x0);
    run.fy[i] = qy - static_cast<float>(y0);
  }
}

// Adds one layer's weights and weighted samples over canvas row y, columns
// [x_begin, x_end), into the row's accumulators; the same arithmetic as
// layer_sample, with the planes fixed at compile time.
template <std::size_t C, class Index>
void accumulate_layer_row(const CanvasLayer& layer, std::size_t y, std::size_t x_begin, std::size_t x_end,
                          float* total, float* const* sum) {
  const ImageBuf& panel = *layer.image;
  const std::size_t w = panel.width;
  const std::size_t h = panel.height;
  const std::size_t plane = w * h;
  const float wmax = static_cast<float>(w) - 1.0f;
  const float hmax = static_cast<float>(h) - 1.0f;
  const AffineTransform& t = layer.inverse;
  // The canvas pixel's centre, as in layer_sample. Everything that depends only on y is computed
  // here, once per row.
  const float cy = static_cast<float>(y) + 0.5f;
  const float by = t.b * cy;
  const float dy = t.d * cy;
  const bool feathered = layer.feather_px > 0.5f;
  const float* src[C];
  for (std::size_t c = 0; c < C; ++c) src[c] = panel.data.data() + c * plane;
  TapRun<Index> run;
  for (std::size_t xs = x_begin; xs < x_end; xs += kRun) {
    const std::size_t n = std::min(kRun, x_end - xs);
    if (feathered) {
      // The feather choice is made per run and compiled into the loop, so no pixel has to test it.
      locate_run<Index, true>(t, by, dy, wmax, hmax, layer.feather_px, static_cast<Index>(xs), n, run);
    } else {
      locate_run<Index, false>(t, by, dy, wmax, hmax, layer.feather_px, static_cast<Index>(xs), n, run);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float weight = run.weight[i];
      if (weight == 0.0f) continue;
      const std::size_t x0 = static_cast<std::size_t>(run.x0[i]);
      const std::size_t y0 = static_cast<std::size_t>(run.y0[i]);
      // x1 and y1 are not stored in the run, since they follow from x0 and y0. The clamp repeats
      // the last column or row, as in layer_sample.
      const std::size_t x1 = std::min(x0 + 1, w - 1);
      const std::size_t y1 = std::min(y0 + 1, h - 1);
      const float fx = run.fx[i];
      const float fy = run.fy[i];
      float value[C];
      bool finite = true;
      for (std::size_t c = 0; c < C; ++c) {
        value[c] = bilinear(src[c], w, x0, y0, x1, y1, fx, fy) + layer.level;
        finite &= std::isfinite(value[c]);
      }
      // Skipped before the weight is added: counting the weight without its samples would darken
      // this pixel for the layers that do have data there.
      if (!finite) continue;
      const std::size_t x = xs + i;
      // The accumulators are indexed by canvas column, not by position in the run, so all layers
      // add into the same slots of the row.
      total[x] += weight;
      for (std::size_t c = 0; c < C; ++c) sum[c][x] += weight * value[c];
    }
  }
}

template <class Index>
void accumulate_layer_row(const CanvasLayer& layer, std::size_t y, std::size_t x_begin, std::size_t x_end,
                          float* total, float* const* sum) {
  // Picks the plane count once per row, so that the inner loops have a fixed length. Panels with
  // more than three channels contribute their first three planes.
  switch (std::min<std::size_t>(layer.image->channels, 3)) {
    case 1: accumulate_layer_row<1, Index>(layer, y, x_begin, x_end, total, sum); break;
    case 2: accumulate_layer_row<2, Index>(layer, y, x_begin, x_end, total, sum); break;
    default: accumulate_layer_row<3, Index>(layer, y, x_begin, x_end, total, sum); break;
  }
}

// One output row of one plane: sum / weight clamped to 0..1 where the
// weight exceeds 1e-4, else 0. Branch-free so that it vectorises: the
// uncovered pixels divide by 1 and are then set to 0.
void normalise_plane_row(const float* __restrict weight, const float* __restrict sum, float* __restrict out,
                         std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const float t = weight[x];
    // A weight of 0.5 with a sum of 0.3 gives 0.6, and with a sum of 0.7 gives 1.4, clamped to 1.
    // An uncovered pixel divides by 1, so no division by zero occurs on the way to its 0.
    const float divisor = t > 1e-4f ? t : 1.0f;
    const float q = sum[x] / divisor;
    const float low = q < 0.0f ? 0.0f : q;
    const float clamped = 1.0f < low ? 1.0f : low;
    out[x] = t > 1e-4f ? clamped : 0.0f;
  }
}

// Writes row `row` of the output planes from the row's accumulators and
// answers how many of its pixels are covered.
std::size_t normalise_row(const float* total, const float* const* sum, std::size_t width, std::size_t used,
                          std::size_t channels, std::size_t plane, std::size_t row, float* dst) {
  std::size_t covered = 0;
  // The threshold must match normalise_plane_row, or the coverage figures would disagree with the
  // pixels actually filled.
  for (std::size_t x = 0; x < width; ++x) covered += total[x] > 1e-4f ? 1 : 0;
  for (std::size_t c = 0; c < channels; ++c) {
    // row is the offset of the row's first pixel within a plane, not its number. For width 100,
    // row 3 arrives as 300, and plane 1 of a 10000-pixel plane starts at 10300.
    float* d = dst + c * plane + row;
    if (c < used) {
      normalise_plane_row(total, sum[c], d, width);
    } else {
      // Planes beyond the third have no accumulator and are set to 0, so that every sample of the
      // output gets a value.
      std::fill(d, d + width, 0.0f);
    }
  }
  return covered;
}

}  // namespace

// Composites the layers as a weighted mean, one canvas row at a time. Each row is summed over its
// layers, normalised and written before the next, so the weights never need a full plane of
// memory. Layers must carry row and column ranges that contain their footprint, since pixels
// outside those are not looked at.
BlendedCanvas blend_canvas(std::span<const CanvasLayer> layers, std::size_t width, std::size_t height,
                           std::size_t channels) {
  BlendedCanvas out;
  out.image = ImageBuf::for_overwrite(width, height, channels);
  const std::size_t plane = width * height;
  const std::size_t used = std::min<std::size_t>(channels, 3);
  float* dst = out.image.data.data();
  // One slot per row, so threads never write to a shared counter; the slots are added up after the
  // loop.
  std::vector<std::size_t> row_covered(height);
  // Positions fit 32-bit indices unless the canvas or a panel is absurdly wide.
  constexpr std::size_t kNarrow = std::size_t{1} << 30;
  bool narrow = width < kNarrow;
  for (const CanvasLayer& l : layers) {
    if (l.image) narrow = narrow && l.image->width < kNarrow && l.image->height < kNarrow;
  }
  // One row of accumulators (weight and up to three sums) per thread, reused
  // by every band the thread takes.
  tbb::enumerable_thread_specific<util::OverwriteVector<float>> scratches;
  // Every canvas pixel is written once: the panels reaching a row are summed
  // into that row's accumulators in placement order, so the result does not
  // depend on how rows are split between threads.
  par::for_rows(
      height, width,
      [&](std::size_t row_begin, std::size_t row_end) {
        util::OverwriteVector<float>& scratch = scratches.local();
        // Room for the weight row and three sum rows, whatever the channel count, so that the
        // pointers in sum are all valid. It grows once per thread and is then reused.
        if (scratch.size() < width * 4) scratch.resize(width * 4);
        float* total = scratch.data();
        float* sum[3] = {total + width, total + 2 * width, total + 3 * width};
        for (std::size_t y = row_begin; y < row_end; ++y) {
          // Cleared for each row because the accumulators still hold the previous one. Only the
          // weight and the sums in use are cleared: with one channel, two rows of the four.
          std::fill(total, total + width * (used + 1), 0.0f);
          for (const CanvasLayer& l : layers) {
            // Ranges are half open. A layer whose footprint misses the canvas has an empty column
            // range and is skipped here.
            if (!l.image || y < l.row_begin || y >= l.row_end || l.col_end <= l.col_begin) continue;
            const std::size_t xb = l.col_begin;
            const std::size_t xe = std::min(l.col_end, width);
            if (narrow) {
              accumulate_layer_row<std::int32_t>(l, y, xb, xe, total, sum);
            } else {
              accumulate_layer_row<std::int64_t>(l, y, xb, xe, total, sum);
            }
          }
          row_covered[y] = normalise_row(total, sum, width, used, channels, plane, y * width, dst);
        }
      },
      4 * par::min_band_samples);
  for (const std::size_t c : row_covered) out.covered += c;
  return out;
}

std::string report_text(const MosaicResult& result) {
  std::string out;
  for (const auto* list : {&result.log, &result.warnings}) {
    for (const std::string& line : *list) {
      if (!out.empty()) out += ' ';
      out += line;
    }
  }
  return out;
}

std::expected<MosaicResult, std::string> stitch(std::span<const MosaicPanel> panels, const MosaicOptions& options) {
  return stitch(panels, options, StitchEnvironment::system());
}

// Matches all pairs of panels, links the matches into a graph, places panels outwards from a
// reference, refines them, then sizes the canvas and blends. Everything that can refuse the job
// happens before the canvas is allocated. Panels that cannot be linked give a warning instead of
// an error, as long as at least two are placed.
std::expected<MosaicResult, std::string> stitch(std::span<const MosaicPanel> panels, const MosaicOptions& options,
                                                const StitchEnvironment& environment) {
  const std::size_t n = panels.size();
  if (n == 1) return std::unexpected(std::string("A mosaic needs at least two panels."));
  if (n == 0) return std::unexpected(std::string("No panels to stitch."));
  const std::size_t channels = panels[0].image.channels;
  for (const MosaicPanel& p : panels) {
    if (p.image.channels != channels) {
      return std::unexpected(
          std::string("The panels are a mix of colour and monochrome. Process them the same way first."));
    }
  }
  // A setting in the environment object wins over the variable, and the variable counts as soon as
  // it exists, whatever its value.
  const bool debug = environment.debug.value_or(std::getenv("NIGHTLOOM_MOSAIC_DEBUG") != nullptr);
  const auto say = [&](const std::string& line) {
    if (!debug) return;
    if (environment.debug_sink) {
      environment.debug_sink(line);
    } else {
      std::cerr << line;
    }
  };
  const auto start = Clock::now();
  MosaicResult out;

  // Every pair, matched in parallel and gathered in pair order.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Each pair appears once with i < j, n (n - 1) / 2 in all: 4 panels give 6 pairs.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
  }
  std::vector<std::optional<PanelMatch>> matches(pairs.size());
  // Each task writes only its own slot, so the order of links in the graph, and with it the
  // placement, does not depend on thread timing.
  par::for_each_index(pairs.size(), [&](std::size_t k) {
    matches[k] = match_pair(panels, pairs[k].first, pairs[k].second, options.min_overlap_stars, debug,
                            environment.debug_sink);
  });

  Placement state;
  state.graph.resize(n);
  for (const auto& m : matches) {
    if (!m) continue;
    const AffineTransform& t = m->transform;
    state.graph[m->i].push_back({m->j, t});
    // The match maps j's pixels into i's; j needs the opposite direction to be able to place i.
    if (auto inv = t.inverse()) state.graph[m->j].push_back({m->i, *inv});
  }
  say(fmt::format("mosaic graph in {} ms\n", ms_since(start)));
  const bool graph_empty =
      std::all_of(state.graph.begin(), state.graph.end(), [](const auto& e) { return e.empty(); });

  // The reference: panel 0 when it overlaps anything, else the best-linked.
  std::size_t reference = 0;
  if (state.graph[0].empty()) {
    std::size_t most = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // The >= lets a later panel win a tie: with link counts 0, 2, 1, 2, panel 3 becomes the
      // reference.
      if (state.graph[k].size() >= most) {
        most = state.graph[k].size();
        reference = k;
      }
    }
    out.log.push_back(fmt::format("{} overlaps nothing, so {} is the reference instead.", panels[0].name,
                                  panels[reference].name));
  }
  state.reference = reference;

  // Breadth-first placement: each panel through the first path that reaches it.
  state.placed.assign(n, 0);
  state.transform.assign(n, AffineTransform::identity());
  std::deque<std::size_t> queue{reference};
  state.placed[reference] = 1;
  while (!queue.empty()) {
    const std::size_t c = queue.front();
    queue.pop_front();
    state.order.push_back(c);
    for (const Edge& e : state.graph[c]) {
      if (state.placed[e.neighbour]) continue;
      // Marked on queueing, not on leaving the queue; otherwise a panel reachable from two others
      // would be queued and listed in order twice.
      state.placed[e.neighbour] = 1;
      // Neighbour into c, then c into the reference. For pure shifts, c at (900, 0) and a link of
      // (880, 10) put the neighbour at (1780, 10).
      state.transform[e.neighbour] = after(state.transform[c], e.transform);
      queue.push_back(e.neighbour);
    }
  }
  if (!graph_empty) refine(panels, state);
  say(fmt::format("mosaic placed and refined at {} ms\n", ms_since(start)));

  const std::size_t placed_count = state.order.size();
  // The reference is always in the order, so a count of 1 means that nothing was linked to it.
  if (placed_count < 2) {
    return std::unexpected(std::string(
        "These panels do not overlap. A mosaic needs each panel to share stars with at least one other. Aim for "
        "around 20% overlap when capturing."));
  }
  out.log.push_back(fmt::format("{} of {} panels linked from {}.", placed_count, n, panels[reference].name));

  // Orphans: connected parts of the graph among the unplaced panels.
  std::vector<std::uint8_t> seen(n, 0);
  std::size_t unplaced = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (state.placed[k]) continue;
    ++unplaced;
    if (seen[k]) continue;
    // Reached once per connected group, because the walk below marks all other members it can
    // reach as seen. Two orphans linked to each other and a third alone make 2 groups but 3
    // unplaced panels.
    ++out.orphan_groups;
    std::deque<std::size_t> walk{k};
    seen[k] = 1;
    while (!walk.empty()) {
      const std::size_t c = walk.front();
      walk.pop_front();
      for (const Edge& e : state.graph[c]) {
        if (state.placed[e.neighbour] || seen[e.neighbour]) continue;
        seen[e.neighbour] = 1;
        walk.push_back(e.neighbour);
      }
    }
  }
  if (unplaced > 0) out.warnings.push_back(plural_panels(unplaced));

  // ---- The canvas.
  float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  // The bounding box of all placed panels' corners, in the reference's pixels. An affine map keeps
  // straight edges straight, so the corners are enough. min_x and min_y are often negative and are
  // subtracted later to move the canvas origin to 0.
  for (const std::size_t p : state.order) {
    const float w = static_cast<float>(panels[p].image.width);
    const float h = static_cast<float>(panels[p].image.height);
    for (const Point2f c : {Point2f{0, 0}, Point2f{w, 0}, Point2f{0, h}, Point2f{w, h}}) {
      const Point2f q = state.transform[p].apply(c);
      min_x = std::fmin(min_x, q.x);
      min_y = std::fmin(min_y, q.y);
      max_x = std::fmax(max_x, q.x);
      max_y = std::fmax(max_y, q.y);
    }
  }
  // Keeps both sides at one pixel or more and turns a non-finite extent into 1, so that the later
  // conversion to an integer size is defined.
  const auto whole = [](double v) { return std::isfinite(v) && v > 1.0 ? v : 1.0; };
  double width_d = whole(std::ceil(static_cast<double>(max_x) - static_cast<double>(min_x)));
  double height_d = whole(std::ceil(static_cast<double>(max_y) - static_cast<double>(min_y)));
  double scale = 1.0;
  const double mp = width_d * height_d / 1e6;
  if (mp > static_cast<double>(options.max_megapixels) || !(options.max_megapixels > 0.0f)) {
    // Pixel count goes with the square of the scale, hence the root: a 400 megapixel mosaic under
    // a limit of 100 is scaled by 0.5 each way.
    scale = options.max_megapixels > 0.0f ? std::sqrt(static_cast<double>(options.max_megapixels) / mp) : 0.0;
    // At least one pixel each way, however small the budget.
    width_d = std::max(std::floor(width_d * scale), 1.0);
    height_d = std::max(std::floor(height_d * scale), 1.0);
    out.warnings.push_back(fmt::format(
        "The full mosaic would be {:.0f} megapixels; it was scaled to {:.0f} to stay within memory.", mp,
        width_d * height_d / 1e6));
  }
  const float s = static_cast<float>(scale);
  const std::size_t W = static_cast<std::size_t>(width_d);
  const std::size_t H = static_cast<std::size_t>(height_d);
  out.log.push_back(fmt::format("Canvas {}×{}.", W, H));
  if (state.median_residual) {
    out.log.push_back(
        fmt::format("Joins refined against every neighbour: median star residual {:.2f} px.", *state.median_residual));
  }
  float f = options.feather;
  // The negated test also turns NaN into 0. The 0.45 cap leaves a strip at full weight between the
  // ramps from opposite edges, even across the panel's shorter side.
  if (!(f > 0.0f)) f = 0.0f;
  if (f > 0.45f) f = 0.45f;

  // Room for the channels plus one more plane. A 10000 by 10000 canvas with 3 channels comes to
  // 1e8 * 4 * 4 bytes, or 1.6 GB. Computed in double so that a huge canvas cannot overflow the
  // product.
  const double need = width_d * height_d * static_cast<double>(channels + 1) * sizeof(float);
  if (environment.free_memory_bytes) {
    // When the query gives no figure, the check is skipped and the work goes on.
    if (const auto available = environment.free_memory_bytes(); available && need > static_cast<double>(*available)) {
      return std::unexpected(fmt::format(
          "The mosaic would need {:.1f} GB of memory. Lower the largest mosaic size.", need / 1e9));
    }
  }
  if (environment.take_on_canvas) {
    if (auto fits = environment.take_on_canvas(W, H, channels); !fits) return std::unexpected(std::move(fits.error()));
  }
  const std::size_t plane = W * H;
  std::vector<CanvasLayer> layers;
  layers.reserve(state.order.size());
  std::vector<Point2f> outline;
  std::vector<float> differences;
  std::array<float, 3> probe{};
  for (const std::size_t p : state.order) {
    const MosaicPanel& panel = panels[p];
    const AffineTransform& P = state.transform[p];
    // The panel's transform followed by a shift to the canvas origin and the overall scale. With
    // P.tx = -120, min_x = -150 and s = 0.5, the panel's origin lands at x = 15.
    const AffineTransform A{s * P.a, s * P.b, s * P.c, s * P.d, s * (P.tx - min_x), s * (P.ty - min_y)};
    const auto inverse = A.inverse();
    if (!inverse || panel.image.empty()) continue;
    const float w = static_cast<float>(panel.image.width);
    const float h = static_cast<float>(panel.image.height);
    const std::array<Point2f, 4> corners{A.apply(0, 0), A.apply(w, 0), A.apply(w, h), A.apply(0, h)};
    outline.insert(outline.end(), corners.begin(), corners.end());

    // Level matching against what the earlier panels put on the canvas,
    // sampled on a fixed grid of about 40000 canvas pixels.
    float level = 0.0f;
    // The reference keeps its own levels, and the others are brought to it one after another in
    // placement order.
    if (options.match_levels && p != state.reference) {
      differences.clear();
      // A canvas of 40 million pixels is sampled at every 1000th, one under 40000 pixels at every
      // pixel.
      const std::size_t step = std::max<std::size_t>(plane / 40000, 1);
      for (std::size_t k = 0; k < plane; k += step) {
        const std::size_t kx = k % W;
        const std::size_t ky = k / W;
        float wk = 0.0f;
        float sum0 = 0.0f;
        // Works out what blend_canvas would put at this pixel from the layers so far, first plane
        // only. The current panel is not in the list yet, so it cannot be compared with itself.
        for (const CanvasLayer& l : layers) {
          if (ky < l.row_begin || ky >= l.row_end || kx < l.col_begin || kx >= l.col_end) continue;
          float weight = 0.0f;
          if (!layer_sample(l, kx, ky, weight, probe)) continue;
          wk += weight;
          sum0 += weight * probe[0];
        }
        if (!(wk > 0.05f)) continue;
        const Point2f q = inverse->apply(static_cast<float>(kx), static_cast<float>(ky));
        if (!(q.x >= 1.0f && q.x < w - 1.0f && q.y >= 1.0f && q.y < h - 1.0f)) continue;
        const float canvas = sum0 / std::max(wk, 1e-6f);
        const float own = panel.image.sample_bilinear(0, q.x, q.y);
        // The sign is what must be added to the panel: a canvas value of 0.12 against the panel's
        // 0.10 gives +0.02. Missing samples on either side are left out.
        if (std::isfinite(canvas) && std::isfinite(own)) differences.push_back(canvas - own);
      }
      if (differences.size() >= 64) {
        const auto mid = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
        std::nth_element(differences.begin(), mid, differences.end());
        // The median, so that the minority of samples falling on stars or bad pixels does not pull
        // the offset. One offset serves all the planes of the panel.
        level = *mid;
      } else {
        out.log.push_back(fmt::format(
            "{} could not be level-matched: too little of it overlaps what is already on the canvas, so it was laid "
            "down as shot.",
            panel.name));
      }
    }
    if (std::fabs(level) > 1e-4f) out.log.push_back(fmt::format("{} matched to the canvas by {:+.4f}.", panel.name, level));

    // Only the rows and columns of the panel's footprint can take anything;
    // a pixel of margin keeps rounding at the footprint's edge harmless.
    float y0 = INFINITY, y1 = -INFINITY, x0 = INFINITY, x1 = -INFINITY;
    for (const Point2f c : corners) {
      y0 = std::fmin(y0, c.y);
      y1 = std::fmax(y1, c.y);
      x0 = std::fmin(x0, c.x);
      x1 = std::fmax(x1, c.x);
    }
    // Negative and NaN bounds become 0, and bounds past the canvas become its limit, so a
    // footprint wholly outside yields an empty range.
    const auto clamp_index = [](float v, std::size_t limit) {
      if (!(v > 0.0f)) return std::size_t{0};
      return std::min(static_cast<std::size_t>(v), limit);
    };
    CanvasLayer layer;
    // The layer only points at the panel's image, so the panels must stay alive until blend_canvas
    // returns.
    layer.image = &panel.image;
    layer.inverse = *inverse;
    // In panel pixels, because layer_sample measures distances before mapping to the canvas: a
    // 6000 by 4000 panel with f = 0.1 fades over 400 px.
    layer.feather_px = std::min(w, h) * f;
    layer.level = level;
    layer.row_begin = clamp_index(std::floor(y0) - 1.0f, H);
    layer.row_end = clamp_index(std::ceil(y1) + 1.0f, H);
    layer.col_begin = clamp_index(std::floor(x0) - 1.0f, W);
    layer.col_end = clamp_index(std::ceil(x1) + 1.0f, W);
    layers.push_back(layer);

    PanelPlacement entry;
    entry.index = p;
    entry.name = panel.name;
    entry.x = P.tx - min_x;
    entry.y = P.ty - min_y;
    // The direction in which the panel's x axis points after placement; the factor converts
    // radians to degrees.
    entry.rotation_deg = std::atan2(P.c, P.a) * 57.29578f;
    entry.transform = {A.a, A.b, A.c, A.d, A.tx, A.ty};
    for (const Edge& e : state.graph[p]) entry.neighbours.push_back(e.neighbour);
    entry.placed = true;
    out.placements.push_back(std::move(entry));
  }
  // Panels left out are listed after the placed ones, so the position in placements is not the
  // panel number; use the index field.
  for (std::size_t k = 0; k < n; ++k) {
    if (state.placed[k]) continue;
    PanelPlacement entry;
    entry.index = k;
    entry.name = panels[k].name;
    for (const Edge& e : state.graph[k]) entry.neighbours.push_back(e.neighbour);
    out.placements.push_back(std::move(entry));
  }

  BlendedCanvas canvas = blend_canvas(layers, W, H, channels);
  const std::size_t covered = canvas.covered;
  out.image = std::move(canvas.image);

  const float coverage = static_cast<float>(covered) / static_cast<float>(plane);
  out.log.push_back(fmt::format("{:.0f}% of the canvas is covered by data.", coverage * 100.0f));
  float fill = 100.0f;
  if (outline.size() >= 3) {
    const double area = hull_area(outline);
    if (static_cast<float>(area) > 1.0f) {
      // Capped at 1 because whole pixels are counted against a geometric area. 900 covered pixels
      // in an outline of 1000 give 90%; an outline of at most one pixel keeps the default 100%.
      fill = std::min(static_cast<float>(static_cast<double>(covered) / area), 1.0f) * 100.0f;
    }
  }
  out.log.push_back(fmt::format("{:.0f}% of the mosaic's own outline is filled.", fill));
  if (coverage < 0.55f) {
    out.warnings.push_back(fmt::format(
        "{:.0f}% of the picture is blank. That is usual when the mosaic sits at an angle to the frame, and it also "
        "happens when the panels do not make a filled rectangle. Crop the result to see which.",
        (1.0f - coverage) * 100.0f));
  }
  out.width = W;
  out.height = H;
  out.panels_placed = placed_count;
  out.panels_total = n;
  return out;
}

}  // namespace nightloom::mosaic
