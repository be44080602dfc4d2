/*
 * Judges pictures and planes by order statistics and pixel counts; the functions share no state
 * and can be called in any order. The planet test settles on the name when it names a body, and
 * otherwise thresholds the luminance, gathers the columns and rows of bright pixels and judges
 * their trimmed extents and fill. The clipped share counts against a threshold taken from the
 * frame's own peak. The blend changes just the chunk it is handed, so a plane can be worked
 * through in pieces.
 */
#include "engine/planetary/planet_tests.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"

namespace nightloom::planetary {

namespace {

/// hi - lo + 1 of a sorted list after dropping 0.2% at each end.
std::size_t trimmed_extent(std::vector<std::size_t>& list) {
  std::sort(list.begin(), list.end());
  const std::size_t k = list.size();
  // The list must not be empty. For k = 1000 the ends are indices 2 and 998; below 500 entries
  // nothing is cut at the low end.
  const std::size_t lo = list[k / 500];
  const std::size_t hi = list[std::min(k - 1, k / 500 * 499 + k % 500 * 499 / 500)];
  return hi - lo + 1;
}

}  // namespace

bool is_colour_planet(std::string_view name, const ImageBuf& picture) {
  if (const auto body = body_from_name(name)) {
    return *body == "Mars" || *body == "Jupiter" || *body == "Saturn";
  }
  if (disc_reaches_edge(picture)) return false;
  const std::vector<float> lum = imagebuf::luminance(picture);
  std::vector<float> finite;
  finite.reserve(lum.size());
  for (const float v : lum) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.size() < 256) return false;
  const float med = stats::upper_median(finite);
  const float p = stats::percentile_999(lum);
  // Written as a negation so that a NaN difference is refused too.
  if (!(p - med >= 0.001f)) return false;
  // With a median of 0.02 and a high level of 0.82 the threshold is 0.22.
  const float threshold = med + 0.25f * (p - med);
  const std::size_t w = picture.width;
  std::vector<std::size_t> cols, rows;
  for (std::size_t i = 0; i < lum.size(); ++i) {
    if (lum[i] > threshold) {
      cols.push_back(i % w);
      rows.push_back(i / w);
    }
  }
  const std::size_t k = cols.size();
  if (k < 256) return false;
  const auto width = static_cast<float>(trimmed_extent(cols));
  const auto height = static_cast<float>(trimmed_extent(rows));
  const float small = std::min(width, height);
  const float big = std::max(width, height);
  if (small < 150.0f) return false;
  if (big / small >= 1.8f) return true;
  // The circle spans the longer side: at 200 px it holds about 31416 pixels, so 25133 bright ones
  // are needed.
  const float circle = std::numbers::pi_v<float> * (big / 2.0f) * (big / 2.0f);
  return static_cast<float>(k) / circle >= 0.8f;
}

std::optional<float> frame_clipped_share(const ImageBuf& frame) {
  const std::vector<float> lum = imagebuf::luminance(frame);
  float peak = 0.0f;
  bool any = false;
  for (const float v : lum) {
    // The flag lets the first number set the peak even when it is negative.
    if (!std::isnan(v) && (!any || v > peak)) {
      peak = v;
      any = true;
    }
  }
  if (!any || !(peak > 1e-6f)) return std::nullopt;
  const std::size_t n = frame.plane_size();
  const std::size_t planes = n == 0 ? 0 : std::min(frame.channels, frame.data.size() / n);
  const float threshold = 0.25f * peak;
  std::size_t bright = 0;
  std::size_t clipped = 0;
  for (std::size_t i = 0; i < lum.size() && i < n; ++i) {
    if (!(lum[i] > threshold)) continue;
    ++bright;
    // Starts false without planes, so an empty test never counts as clipped.
    bool all = planes > 0;
    for (std::size_t c = 0; c < planes && all; ++c) all = frame.data[c * n + i] >= 0.98f;
    if (all) ++clipped;
  }
  if (bright < 50) return std::nullopt;
  return static_cast<float>(clipped) / static_cast<float>(bright);
}

void blend_kernel(std::span<float> out_chunk, std::span<const float> a, std::span<const float> b,
                  std::size_t offset) {
  const std::size_t shared = std::min(a.size(), b.size());
  // Must come before the subtraction below, which would wrap around for an offset past the end.
  if (offset >= shared) return;
  const std::size_t n = std::min(out_chunk.size(), shared - offset);
  for (std::size_t i = 0; i < n; ++i) {
    const float av = a[offset + i];
    const float bv = b[offset + i];
    float v = out_chunk[i];
    // The ratio would blow up for a tiny a, hence the difference there: a = 0.2, b = 0.4 turns 0.3
    // into 0.6.
    v = av > 0.001f ? bv / av * v : bv - av + v;
    out_chunk[i] = num::clamp_keep_nan(v, 0.0f, 1.0f);
  }
}

float percentile99_at(std::span<const float> plane, std::span<const std::size_t> indices) {
  std::vector<float> values;
  values.reserve(indices.size());
  for (const std::size_t i : indices) {
    if (i < plane.size()) values.push_back(plane[i]);
  }
  if (values.empty()) return 0.0f;
  const std::size_t n = values.size();
  // Multiplying in two parts avoids overflow: n = 250 gives 198 + 49 = 247.
  const std::size_t k = std::min(n - 1, n / 100 * 99 + n % 100 * 99 / 100);
  return stats::select_in_place(values, k);
}

}  // namespace nightloom::planetary
