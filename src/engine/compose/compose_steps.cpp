// The per-channel and per-picture kernels of the composition engine.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/compose/compose.hpp"
#include "engine/finishing/colour_balance.hpp"
#include "util/parallel.hpp"

namespace nightloom::compose {
namespace {

/// The k-th smallest value (counting from 0) by selection; reorders `v`.
float kth(std::vector<float>& v, std::size_t k) {
  // Needs k below the size of v, so callers must rule out an empty vector first. Only the order
  // changes, so further selections on the same vector still give correct values.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

/// round((n - 1) * q), halves away from zero.
std::size_t quantile_index(std::size_t n, double q) {
  // Needs n of at least 1, since n - 1 would wrap around at zero. For 64 samples and q = 0.99, 63
  // * 0.99 = 62.37 gives index 62.
  return static_cast<std::size_t>(std::llround(static_cast<double>(n - 1) * q));
}

/// The median (the n/2-th smallest) and the median absolute deviation
/// around it; reorders `v`.
std::pair<float, float> median_and_mad(std::vector<float>& v) {
  const float med = kth(v, v.size() / 2);
  // The values themselves are replaced by their deviations here, so a caller that still needs the
  // samples must pass a copy.
  for (float& s : v) s = std::fabs(s - med);
  const float mad = kth(v, v.size() / 2);
  return {med, mad};
}

// Runs fn(i) for each i below n in chunks on the pool. Chunks may run at the same time, so fn may
// write only to sample i of its planes.
template <class Fn>
void each_step_sample(std::size_t n, Fn&& fn) {
  par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) fn(i);
  });
}

}  // namespace

std::vector<stars::StarRecord> detect_channel_stars(std::span<const float> plane, std::size_t width,
                                                    std::size_t height) {
  const std::size_t n = std::min(plane.size(), width * height);
  struct Range {
    // The range starts inverted, so the first finite sample replaces both ends and a chunk without
    // finite samples changes nothing when merged. If hi is still below lo at the end, the plane
    // held no finite sample.
    float lo = std::numeric_limits<float>::max();
    float hi = std::numeric_limits<float>::lowest();
  };
  const Range r = par::reduce_chunks(
      n, std::size_t{1} << 16, Range{},
      [&](std::size_t b, std::size_t e) {
        Range p;
        for (std::size_t i = b; i < e; ++i) {
          const float v = plane[i];
          if (!std::isfinite(v)) continue;
          p.lo = std::min(p.lo, v);
          p.hi = std::max(p.hi, v);
        }
        return p;
      },
      [](Range a, Range p) { return Range{std::min(a.lo, p.lo), std::max(a.hi, p.hi)}; });
  const bool any = r.hi >= r.lo;
  const float lo = r.lo;
  // The floor keeps the division below defined for a flat plane, whose samples then all become 0.
  const float span = any ? std::max(r.hi - r.lo, 1e-6f) : 1e-6f;
  util::OverwriteVector<float> stretched(n);
  each_step_sample(n, [&](std::size_t i) {
    const float v = plane[i];
    // The square root lifts faint stars: a sample at 4% of the range becomes 0.2. Non-finite
    // samples become 0, so the detector receives finite values only.
    stretched[i] = std::isfinite(v) ? std::sqrt(std::clamp((v - lo) / span, 0.0f, 1.0f)) : 0.0f;
  });
  stars::StarDetectOptions o = stars::standard_options();
  o.max_stars = 900;
  return stars::detect_stars(std::span<const float>(stretched.data(), n), width, height, o).stars;
}

ChannelLevels channel_levels(std::span<const float> plane) {
  std::vector<float> samples;
  samples.reserve(plane.size() / 9 + 1);
  for (std::size_t i = 0; i < plane.size(); i += 9) {
    if (std::isfinite(plane[i])) samples.push_back(plane[i]);
  }
  if (samples.empty()) return {0.0f, 1.0f};
  const std::size_t n = samples.size();
  // The median step overwrites its input with deviations, while the percentile below needs the
  // original samples, hence the copy.
  std::vector<float> work = samples;
  const auto [med, mad] = median_and_mad(work);
  // The factor 1.4826 turns a median absolute deviation into a standard deviation for normally
  // distributed noise. The floor keeps the noise above zero when more than half of the samples are
  // equal.
  const float noise = std::max(1.4826f * mad, 1e-7f);
  const float black = med - 2.0f * noise;
  const float p999 = kth(samples, quantile_index(n, 0.999));
  // With median 0.10 and noise 0.01, black is 0.08 and white is at least 0.28. A 99.9th percentile
  // of 0.15 therefore gives a span of 0.20, which keeps an almost empty channel from having its
  // noise stretched to full scale.
  const float white = std::max(p999, black + 20.0f * noise);
  return {black, std::max(white - black, 1e-6f)};
}

void normalise_channel(std::span<float> plane, float black, float span, bool keep_headroom) {
  each_step_sample(plane.size(), [&](std::size_t i) {
    // With black 0.08 and span 0.20, a sample of 0.18 becomes 0.5 and one of 0.40 becomes 1.6,
    // which survives only with headroom.
    const float v = (plane[i] - black) / span;
    float out = std::isfinite(v) ? std::max(v, 0.0f) : 0.0f;
    if (!keep_headroom) out = std::min(out, 1.0f);
    plane[i] = out;
  });
}

void weight_channel(std::span<float> plane, float weight) {
  float w = weight;
  // Tested before the clamp, so an infinite weight becomes 1 rather than 4 and NaN does not pass
  // through.
  if (!std::isfinite(w)) w = 1.0f;
  w = std::clamp(w, 0.0f, 4.0f);
  // This return leaves the plane untouched, so negative samples are not raised to 0 in this case.
  if (std::fabs(w - 1.0f) <= 1e-4f) return;
  each_step_sample(plane.size(), [&](std::size_t i) { plane[i] = std::max(w * plane[i], 0.0f); });
}

void blend_h_alpha(ColourPlanes& planes, Plane h, std::vector<std::string>& log) {
  auto& red = planes.rgb[0];
  if (!red) {
    red = std::move(h);
    // The count marks red as measured, so fill_missing_bands keeps it and may use it as a source
    // for the other planes.
    planes.count[0] = 1;
    log.emplace_back("Hα used as red, because the red filter's master was left out");
    return;
  }
  Plane& r = *red;
  // The balance needs all three colours. Without them H-alpha is compared with red as it stands,
  // so both must already be on a common scale and of equal length.
  if (!planes.rgb[1] || !planes.rgb[2]) {
    each_step_sample(r.size(), [&](std::size_t i) { r[i] = std::max(r[i], h[i]); });
    log.emplace_back("Hα blended into red where it is brighter (natural colour + Hα)");
    return;
  }
  // The balance below overwrites red. This copy is the only record of the old scale, from which
  // the mapping for H-alpha is derived.
  const Plane before = r;
  const std::size_t n = r.size();
  ImageBuf rgb(SampleVector(3 * n), planes.width, planes.height, 3);
  for (std::size_t c = 0; c < 3; ++c) std::ranges::copy(*planes.rgb[c], rgb.plane_mut(c).begin());
  const auto report = colour_balance::neutralise_and_balance(rgb, std::nullopt, {}, true);
  log.push_back(fmt::format("Broadband colour balanced on the stars ({})", report.text));
  for (std::size_t c = 0; c < 3; ++c) std::ranges::copy(rgb.plane(c), planes.rgb[c]->begin());

  // The H-alpha layer is carried into the balanced red's scale by matching
  // the median and 99th percentile of red before and after the balance.
  std::vector<float> b;
  std::vector<float> a;
  const std::size_t pairs = std::min(before.size(), r.size());
  for (std::size_t i = 0; i < pairs; i += 7) {
    // A skipped pixel is missing from both lists, so they keep equal lengths and one pair of
    // indices serves both.
    if (!std::isfinite(before[i]) || before[i] == 0.0f) continue;
    b.push_back(before[i]);
    a.push_back(r[i]);
  }
  // With fewer than 64 pairs the percentiles say little, and H-alpha keeps its scale.
  float gain = 1.0f;
  float offset = 0.0f;
  if (b.size() >= 64) {
    const std::size_t k50 = quantile_index(b.size(), 0.5);
    const std::size_t k99 = quantile_index(b.size(), 0.99);
    const float b50 = kth(b, k50);
    const float b99 = kth(b, k99);
    const float a50 = kth(a, k50);
    const float a99 = kth(a, k99);
    // In an almost flat red the slope would divide by nearly zero, so only the shift of the median
    // is taken over.
    if (std::fabs(b99 - b50) < 1e-6f) {
      offset = a50 - b50;
    } else {
      // If the median goes from 0.10 to 0.12 and the 99th percentile from 0.50 to 0.44, the gain
      // is 0.32 / 0.40 = 0.8 and the offset 0.04. An H-alpha sample of 0.50 then becomes 0.44.
      gain = (a99 - a50) / (b99 - b50);
      offset = a50 - b50 * gain;
    }
  }
  each_step_sample(n, [&](std::size_t i) { h[i] = h[i] * gain + offset; });

  std::vector<float> diff;
  diff.reserve(n / 11 + 1);
  for (std::size_t i = 0; i < n; i += 11) {
    if (r[i] != 0.0f) diff.push_back(h[i] - r[i]);
  }
  float t = 0.0f;
  if (!diff.empty()) {
    const auto [med, mad] = median_and_mad(diff);
    // The threshold is the usual excess of H-alpha over red plus one noise unit. A negative median
    // counts as 0, so H-alpha must still exceed red before anything is lifted.
    t = std::max(med, 0.0f) + 1.4826f * mad;
  }
  each_step_sample(n, [&](std::size_t i) {
    // With red 0.30, H-alpha 0.60 and a threshold of 0.10, red rises by 0.20 * 0.35 to 0.37.
    // Pixels where red is exactly 0 stay 0.
    if (r[i] != 0.0f) r[i] = r[i] + std::max(h[i] - r[i] - t, 0.0f) * 0.35f;
  });
  log.emplace_back("Hα blended into red where it is brighter (natural colour + Hα)");
}

void fill_missing_bands(ColourPlanes& planes) {
  std::array<bool, 3> measured{};
  // Recorded before anything is filled, so a filled plane does not become the source for another
  // one. The counts are left as they are, which keeps filled planes distinguishable from measured
  // ones.
  for (std::size_t c = 0; c < 3; ++c) measured[c] = planes.count[c] != 0 && planes.rgb[c].has_value();
  for (std::size_t m = 0; m < 3; ++m) {
    if (measured[m]) continue;
    if (m == 1 && measured[0] && measured[2]) {
      const auto& r = *planes.rgb[0];
      const auto& bl = *planes.rgb[2];
      Plane g(r.size());
      each_step_sample(g.size(), [&](std::size_t i) { g[i] = (r[i] + bl[i]) * 0.5f; });
      planes.rgb[1] = std::move(g);
      continue;
    }
    // The value 3 means no source found yet. With red and green measured, blue is 2 steps from red
    // and 1 from green, so it copies green.
    std::size_t best = 3;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!measured[k]) continue;
      const auto dist = [&](std::size_t j) { return j > m ? j - m : m - j; };
      if (best == 3 || dist(k) < dist(best)) best = k;
    }
    if (best < 3) planes.rgb[m] = *planes.rgb[best];
  }
}

void reduce_saturation(ImageBuf& picture, float factor) {
  if (picture.channels < 3) return;
  const std::size_t n = picture.plane_size();
  float* r = picture.plane_mut(0).data();
  float* g = picture.plane_mut(1).data();
  float* b = picture.plane_mut(2).data();
  each_step_sample(n, [&](std::size_t i) {
    // The brightness is taken before the three writes, as each of them needs the old colour. A
    // factor of 0 gives grey and 1 keeps the colour apart from the clamp.
    const float y = 0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i];
    r[i] = std::clamp(y + (r[i] - y) * factor, 0.0f, 1.0f);
    g[i] = std::clamp(y + (g[i] - y) * factor, 0.0f, 1.0f);
    b[i] = std::clamp(y + (b[i] - y) * factor, 0.0f, 1.0f);
  });
}

AreaRect common_area(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height) {
  const AreaRect whole{0, 0, width, height};
  if (mask.size() < width * height) return whole;
  AreaRect r = whole;
  // Both counters capture r by reference, so they look only at the part of an edge still inside
  // the trimmed area.
  const auto row_uncovered = [&](std::size_t y) {
    const std::uint8_t* p = mask.data() + y * width;
    std::size_t n = 0;
    for (std::size_t x = r.x0; x < r.x1; ++x) n += p[x] == 0;
    return n;
  };
  const auto col_uncovered = [&](std::size_t x) {
    std::size_t n = 0;
    for (std::size_t y = r.y0; y < r.y1; ++y) n += mask[y * width + x] == 0;
    return n;
  };
  while (r.x1 - r.x0 >= 2 && r.y1 - r.y0 >= 2) {
    const std::size_t w = r.x1 - r.x0;
    const std::size_t h = r.y1 - r.y0;
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    // Edges are compared by uncovered fraction, not by count, because rows and columns differ in
    // length.
    const float top = static_cast<float>(row_uncovered(r.y0)) / fw;
    const float bottom = static_cast<float>(row_uncovered(r.y1 - 1)) / fw;
    const float left = static_cast<float>(col_uncovered(r.x0)) / fh;
    const float right = static_cast<float>(col_uncovered(r.x1 - 1)) / fh;
    const float worst = std::max({top, bottom, left, right});
    if (worst <= 0.02f) break;
    // Breaks ties between rows and columns so that the longer side gives way. If top and left are
    // both half uncovered, an area 100 wide and 80 high loses its left column, one 80 wide and 100
    // high its top row.
    const bool tall = h >= w;
    if (worst == top && (tall || (top > left && top > right))) {
      ++r.y0;
    } else if (worst == bottom && (tall || (bottom > left && bottom > right))) {
      --r.y1;
    } else if (worst == left) {
      ++r.x0;
    } else if (worst == right) {
      --r.x1;
    } else if (worst == top) {
      ++r.y0;
    } else {
      --r.y1;
    }
  }
  const std::size_t w = r.x1 - r.x0;
  const std::size_t h = r.y1 - r.y0;
  // A frame 1000 wide must keep at least 200 columns. The test is multiplied out to avoid rounding
  // in an integer division.
  if (5 * w >= width && 5 * h >= height) return r;
  return whole;
}

bool apply_luminance_layer(ImageBuf& picture, std::span<const float> lum) {
  if (picture.channels != 3 || lum.size() != picture.plane_size()) return false;
  float* r = picture.plane_mut(0).data();
  float* g = picture.plane_mut(1).data();
  float* b = picture.plane_mut(2).data();
  each_step_sample(lum.size(), [&](std::size_t i) {
    const float y = 0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i];
    const float l = lum[i];
    // Such a pixel has no usable hue and would make the ratio below divide by nearly zero.
    if (y <= 1e-6f) {
      r[i] = l;
      g[i] = l;
      b[i] = l;
      return;
    }
    // One factor for all three colours keeps their proportions. The cap limits the gain in dark
    // pixels: with Y = 0.01 and L = 0.8 the ratio 80 becomes 40, and the pixel reaches only 0.4.
    const float k = std::clamp(l / y, 0.0f, 40.0f);
    r[i] = std::max(r[i] * k, 0.0f);
    g[i] = std::max(g[i] * k, 0.0f);
    b[i] = std::max(b[i] * k, 0.0f);
  });
  return true;
}

}  // namespace nightloom::compose
