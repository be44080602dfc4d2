/*
 * Applies tone and colour edits to a copy of a planar float image. apply_adjustments first runs
 * each plane on its own through levels, the master curve and the channel curve, then, with three
 * or more channels, takes the first three planes together through cast removal, saturation and
 * temperature gains. Parameters are resolved and curves are turned into lookup tables before the
 * sample loops start, so the parallel chunks only read shared settings and write their own
 * samples. A pass with nothing to do is skipped, and a pass that runs clamps its results to 0..1
 * at its end.
 */
#include "engine/pixels/colortools.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::colortools {

namespace {

constexpr float kTiny = 1e-6f;
constexpr float kNearOne = 0.999999f;

// Written as a negated conjunction so that a NaN in any field counts as active.
bool levels_active(const HistogramTransform& h) noexcept {
  return !(h.lo <= kTiny && std::fabs(h.mid - 0.5f) <= kTiny && h.hi >= kNearOne);
}

// A levels transform with its bounds resolved once per plane.
struct Levels {
  float lo;
  float range;
  float mid;

  explicit Levels(const HistogramTransform& h) noexcept {
    lo = num::clamp(h.lo, 0.0f, 0.999f);
    // Keeps the white point above the black point, so apply never divides by zero: lo 0.5 with hi
    // 0.2 gives hi 0.5001 and a range of about 0.0001.
    float hi = num::fmax_nan(h.hi, lo + 0.0001f);
    hi = num::fmin_nan(hi, 1.0f);
    range = hi - lo;
    // For x in 0..1 the divisor in apply lies between -mid and mid - 1, so keeping mid off both 0
    // and 1 keeps it away from zero.
    mid = num::clamp(h.mid, 0.0001f, 0.9999f);
  }

  // Black and white points first, then the midtone transfer
  // ((m - 1) x) / ((2m - 1) x - m); NaN passes through.
  [[nodiscard]] float apply(float v) const noexcept {
    const float x = num::clamp_keep_nan((v - lo) / range, 0.0f, 1.0f);
    if (x <= 0.0f) return 0.0f;
    if (x >= 1.0f) return 1.0f;
    const float o = (2.0f * mid - 1.0f) * x;
    if (std::fabs(o - mid) < 1e-9f) return x;
    // The input equal to mid lands on 0.5: with mid and x both 0.25 this is -0.1875 / -0.375.
    return ((mid - 1.0f) * x) / (o - mid);
  }
};

// What the plane pass does to one plane; everything absent leaves it alone.
struct PlaneWork {
  std::optional<Levels> levels;
  // Both spans view tables owned by the caller, which must outlive the pass; an empty span means
  // no such curve.
  std::span<const float> master;
  std::span<const float> channel;

  [[nodiscard]] bool active() const noexcept {
    return levels.has_value() || !master.empty() || !channel.empty();
  }
};

void plane_pass(std::span<float> plane, const PlaneWork& work) {
  par::for_chunks(plane.size(), par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      float v = plane[i];
      if (work.levels) v = work.levels->apply(v);
      if (!work.master.empty()) v = table_lookup(work.master, v);
      if (!work.channel.empty()) v = table_lookup(work.channel, v);
      plane[i] = num::clamp_keep_nan(v, 0.0f, 1.0f);
    }
  });
}

// The colour-pass tools with their parameters resolved once per call.
struct ColourWork {
  bool scnr = false;
  bool saturation = false;
  bool temperature = false;
  ScnrParams scnr_params;
  float scnr_strength = 0.0f;
  SaturationParams saturation_params;
  float protection = 0.0f;
  std::array<float, 3> gains{1.0f, 1.0f, 1.0f};
};

ColourWork resolve_colour_work(const ColorAdjustments& a) {
  ColourWork w;
  w.scnr = a.scnr.amount > kTiny;
  w.saturation = std::fabs(a.saturation.amount) > kTiny;
  w.temperature = std::fabs(a.temperature.temperature) >= kTiny || std::fabs(a.temperature.tint) >= kTiny;
  w.scnr_params = a.scnr;
  w.scnr_strength = num::fmin_nan(a.scnr.amount, 1.0f);
  w.saturation_params = a.saturation;
  w.protection = num::fmax_nan(a.saturation.background_protection, 0.0f);
  const float t = num::clamp(a.temperature.temperature, -1.0f, 1.0f);
  const float u = num::clamp(a.temperature.tint, -1.0f, 1.0f);
  float g_r = 1.0f + 0.3f * t;
  float g_g = 1.0f - 0.22f * u;
  float g_b = 1.0f - 0.3f * t;
  // Dividing by the luma of the gains keeps the luma of a grey pixel until the final clamp.
  // Temperature 1 and tint 0 give 1.3, 1.0, 0.7 with luma 1.042, hence gains of about 1.247,
  // 0.960, 0.672.
  const float y = g_b * 0.0722f + (g_r * 0.2126f + g_g * 0.7152f);
  if (y > 1e-6f) {
    g_r /= y;
    g_g /= y;
    g_b /= y;
  }
  w.gains = {g_r, g_g, g_b};
  return w;
}

void scnr_pixel(const ColourWork& w, float& r, float& g, float& b) noexcept {
  const auto& p = w.scnr_params;
  const bool green = p.cast == ScnrCast::Green;
  float n;
  if (p.mode == ScnrMode::AverageNeutral) n = (r + b) * 0.5f;
  else n = green ? num::fmax_nan(r, b) : num::fmin_nan(r, b);
  // Green can only be lowered for a green cast and only raised otherwise; a pixel already on the
  // right side of n keeps its value. With r 0.2, g 0.6, b 0.4 in average mode n is 0.3, and
  // strength 0.5 gives g2 0.45.
  const float target = green ? num::fmin_nan(g, n) : num::fmax_nan(g, n);
  const float g2 = g + (target - g) * w.scnr_strength;
  if (p.preserve_lightness) {
    const float y = (0.2126f * r + 0.7152f * g) + 0.0722f * b;
    const float y2 = (0.2126f * r + 0.7152f * g2) + 0.0722f * b;
    if (y > 1e-9f && y2 > 1e-9f) {
      // Scaling all three samples by k restores the luma from before the green change, except
      // where the cap at 1 cuts a sample. Near-black pixels skip this, as the ratio would be
      // unstable, and just take g2.
      const float k = y / y2;
      r = num::fmin_nan(r * k, 1.0f);
      g = num::fmin_nan(g2 * k, 1.0f);
      b = num::fmin_nan(b * k, 1.0f);
      return;
    }
  }
  g = g2;
}

constexpr float kThird = 1.0f / 3.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;
constexpr float kSixth = 1.0f / 6.0f;

// Wraps t by one turn at most, which is enough because the caller passes a hue in 0..1 shifted by
// a third.
float hue_to_rgb(float p2, float q, float t) noexcept {
  if (t < 0.0f) t += 1.0f;
  if (t > 1.0f) t -= 1.0f;
  if (t < kSixth) return p2 + t * ((q - p2) * 6.0f);
  if (t < 0.5f) return q;
  if (t < kTwoThirds) return p2 + ((kTwoThirds - t) * (q - p2)) * 6.0f;
  return p2;
}

void saturation_pixel(const ColourWork& w, float& r, float& g, float& b) noexcept {
  // A pixel with a NaN sample is left alone so that the NaN is not replaced
  // by a colour computed from the other two samples.
  if (std::isnan(r) || std::isnan(g) || std::isnan(b)) return;
  const float mx = std::max({r, g, b});
  const float mn = std::min({r, g, b});
  const float l = (mx + mn) * 0.5f;
  const float d = mx - mn;
  float s = 0.0f;
  float hue = 0.0f;
  // A nearly grey pixel skips the divisions by d and keeps saturation 0 and hue 0, so a hue range
  // that leaves out 0 also leaves greys untouched.
  if (!(d < 1e-9f)) {
    s = l > 0.5f ? d / std::max(2.0f - mx - mn, 1e-9f) : d / std::max(mx + mn, 1e-9f);
    float h;
    if (mx == r) {
      h = std::fmod((g - b) / d, 6.0f);
      if (h < 0.0f) h += 6.0f;
    } else if (mx == g) {
      h = (b - r) / d + 2.0f;
    } else {
      h = (r - g) / d + 4.0f;
    }
    hue = h / 6.0f;
  }
  if (const auto& range = w.saturation_params.hue_range) {
    // Hue is a fraction of a turn, and lo above hi means a range through 0: 0.9 to 0.1 accepts
    // 0.95 and 0.05 but not 0.5.
    const bool inside = range->lo <= range->hi ? (range->lo <= hue && hue <= range->hi)
                                               : (hue >= range->lo || hue <= range->hi);
    if (!inside) return;
  }
  float weight = 1.0f;
  if (!(w.protection <= 1e-6f)) {
    // The effect ramps up from the protection level to 1.75 times that level. With protection 0.2,
    // lightness up to 0.2 is untouched, 0.275 gets half the effect and 0.35 or more gets all of
    // it.
    weight = num::fmin_nan((l - w.protection) / std::max(0.75f * w.protection, 0.0001f), 1.0f);
    if (weight <= 0.0f) return;
  }
  const float s2 = num::clamp(s * (1.0f + weight * w.saturation_params.amount), 0.0f, 1.0f);
  if (s2 < 1e-9f) {
    r = g = b = l;
    return;
  }
  // q and p2 are the largest and smallest sample of the rebuilt colour: lightness 0.5 with
  // saturation 0.5 gives 0.75 and 0.25.
  const float q = l < 0.5f ? l * (1.0f + s2) : (l + s2) - l * s2;
  const float p2 = 2.0f * l - q;
  r = hue_to_rgb(p2, q, hue + kThird);
  g = hue_to_rgb(p2, q, hue);
  b = hue_to_rgb(p2, q, hue - kThird);
}

// Needs at least three planes. Values pass between the three tools unclamped, so their order
// matters and clipping happens once, on writing back.
void colour_pass(ImageBuf& out, const ColourWork& w) {
  float* pr = out.plane_mut(0).data();
  float* pg = out.plane_mut(1).data();
  float* pb = out.plane_mut(2).data();
  par::for_chunks(out.plane_size(), par::min_band_samples, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      float r = pr[i];
      float g = pg[i];
      float b = pb[i];
      if (w.scnr) scnr_pixel(w, r, g, b);
      if (w.saturation) saturation_pixel(w, r, g, b);
      if (w.temperature) {
        r *= w.gains[0];
        g *= w.gains[1];
        b *= w.gains[2];
      }
      pr[i] = num::clamp_keep_nan(r, 0.0f, 1.0f);
      pg[i] = num::clamp_keep_nan(g, 0.0f, 1.0f);
      pb[i] = num::clamp_keep_nan(b, 0.0f, 1.0f);
    }
  });
}

}  // namespace

// A single point cannot meet both end conditions, so it is not an identity here, yet curve_lut
// still turns it into the plain ramp.
bool is_identity_curve(const Curve& curve) noexcept {
  const auto& p = curve.points;
  if (p.empty()) return true;
  if (p.size() > 2) return false;
  return p.front().x <= kTiny && p.front().y <= kTiny && p.back().x >= kNearOne && p.back().y >= kNearOne;
}

bool is_neutral(const ColorAdjustments& a) noexcept {
  // The mere presence of per-channel levels or curves counts as an edit, even if their contents
  // change nothing.
  return !levels_active(a.histogram) && !a.per_channel && is_identity_curve(a.curve) && !a.channel_curves &&
         a.scnr.amount <= kTiny && std::fabs(a.saturation.amount) < kTiny &&
         std::fabs(a.temperature.temperature) < kTiny && std::fabs(a.temperature.tint) < kTiny;
}

float table_lookup(std::span<const float> table, float v) noexcept {
  const std::size_t n = table.size();
  // NaN must leave before the conversion to an index, which is undefined for it.
  if (n < 2 || std::isnan(v)) return v;
  const float x = std::min(std::max(v, 0.0f), 1.0f) * static_cast<float>(n - 1);
  const auto i = static_cast<std::size_t>(x);  // x >= 0, so truncation is floor
  const float lo = table[i];
  // At v = 1 the index is already the last entry, so the upper neighbour is limited to it. With 5
  // entries, v = 0.6 gives x = 2.4 and blends 40% of the way from entry 2 to entry 3.
  const float hi = table[std::min(i + 1, n - 1)];
  return lo + (x - static_cast<float>(i)) * (hi - lo);
}

// Builds a monotone-limited cubic through the points and samples it evenly over 0..1. Points with
// a non-finite coordinate are dropped, and fewer than two remaining points give the identity ramp.
std::vector<float> curve_lut(std::span<const CurvePoint> points) {
  std::vector<CurvePoint> pts;
  pts.reserve(points.size());
  for (const auto& p : points) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) pts.push_back(p);
  }
  if (pts.size() >= 2) {
    std::stable_sort(pts.begin(), pts.end(),
                     [](const CurvePoint& a, const CurvePoint& b) { return num::TotalOrderLess{}(a.x, b.x); });
    std::vector<CurvePoint> kept;
    kept.reserve(pts.size());
    for (const auto& p : pts) {
      // Nearly equal x values would make a huge slope, so only the first is kept; the stable sort
      // makes that the one listed first when x is equal.
      if (!kept.empty() && std::fabs(p.x - kept.back().x) < 1e-6f) continue;
      kept.push_back(p);
    }
    pts = std::move(kept);
  }

  std::vector<float> table(curve_table_size);
  const auto last_index = static_cast<float>(curve_table_size - 1);
  if (pts.size() < 2) {
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i) / last_index;
    return table;
  }

  const std::size_t n = pts.size();
  std::vector<float> d(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    d[k] = (pts[k + 1].y - pts[k].y) / std::max(pts[k + 1].x - pts[k].x, 1e-6f);
  }
  std::vector<float> m(n);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // A zero tangent where the slope changes sign or vanishes keeps a peak or dip at its control
    // point.
    m[k] = d[k - 1] * d[k] <= 0.0f ? 0.0f : (d[k - 1] + d[k]) * 0.5f;
  }
  // Fritsch-Carlson: keep (m_k/d_k, m_k+1/d_k) inside the circle of radius 3
  // so that no segment overshoots; segments are visited in order and each
  // sees the tangents the previous one changed.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (std::fabs(d[k]) < 1e-9f) {
      m[k] = 0.0f;
      m[k + 1] = 0.0f;
      continue;
    }
    const float a = m[k] / d[k];
    const float b = m[k + 1] / d[k];
    const float s = a * a + b * b;
    if (s > 9.0f) {
      // Scales both tangents back onto the circle: ratios 4 and 3 give s = 25 and t = 0.6, so they
      // become 2.4 and 1.8.
      const float t = 3.0f / std::sqrt(s);
      m[k] = a * t * d[k];
      m[k + 1] = b * t * d[k];
    }
  }

  for (std::size_t i = 0; i < table.size(); ++i) {
    const float t = static_cast<float>(i) / last_index;
    float v;
    // Outside the outermost points the curve stays level at their y instead of extrapolating.
    if (t <= pts[0].x) {
      v = pts[0].y;
    } else if (t >= pts[n - 1].x) {
      v = pts[n - 1].y;
    } else {
      std::size_t lo = 0;
      std::size_t hi = n - 1;
      // The search keeps pts[lo].x <= t < pts[hi].x, which the two end cases above guarantee at
      // the start.
      while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (pts[mid].x > t) hi = mid;
        else lo = mid;
      }
      const std::size_t k = lo;
      const float h = std::max(pts[k + 1].x - pts[k].x, 1e-6f);
      const float s = (t - pts[k].x) / h;
      const float s2 = s * s;
      const float s3 = s * s2;
      // Cubic Hermite form: s = 0 gives the left y and s = 1 the right y. The tangents are slopes
      // per unit of x, hence the factor h.
      v = m[k + 1] * (h * (s3 - s2)) +
          (pts[k + 1].y * (3.0f * s2 - 2.0f * s3) +
           (pts[k].y * ((2.0f * s3 - 3.0f * s2) + 1.0f) + m[k] * (h * (s + (s3 - 2.0f * s2)))));
    }
    table[i] = num::clamp(v, 0.0f, 1.0f);
  }
  return table;
}

ImageBuf apply_adjustments(const ImageBuf& image, const ColorAdjustments& a) {
  ImageBuf out = image.clone();
  // A neutral call returns the samples as they are, without the clamp to 0..1 that the passes
  // apply.
  if (is_neutral(a)) return out;

  std::vector<float> master;
  if (!is_identity_curve(a.curve)) master = curve_lut(a.curve.points);
  std::array<std::vector<float>, 3> channel_tables;
  if (a.channel_curves) {
    for (std::size_t c = 0; c < 3; ++c) channel_tables[c] = curve_lut((*a.channel_curves)[c].points);
  }

  // Per-channel levels and curves apply only with exactly three channels; other images use the
  // shared histogram and master curve on every plane.
  const bool rgb = image.channels == 3;
  for (std::size_t c = 0; c < image.channels; ++c) {
    const HistogramTransform& h = rgb && a.per_channel ? (*a.per_channel)[c] : a.histogram;
    PlaneWork work;
    if (levels_active(h)) work.levels.emplace(h);
    work.master = master;
    if (rgb && a.channel_curves) work.channel = channel_tables[c];
    if (work.active()) plane_pass(out.plane_mut(c), work);
  }

  if (image.channels >= 3) {
    const ColourWork w = resolve_colour_work(a);
    if (w.scnr || w.saturation || w.temperature) colour_pass(out, w);
  }
  return out;
}

}  // namespace nightloom::colortools
