/*
 * Reduces one frame to the radius, brightness ratios and coverage of the disc that
 * solar::find_disc locates in its luminance. The first sweep fills radial sums, whose innermost
 * rings give the centre level; the second needs that level as its yardstick for lit pixels, so the
 * two can't be merged. No state outlives a call, and debug_text turns a result into text.
 */
#include "engine/planetary/disc_body.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "engine/solar/solar_disc.hpp"
#include "util/numeric.hpp"

namespace nightloom::disc_body {

namespace {

constexpr std::size_t bins = 20;
constexpr float pi_f = 3.1415927f;

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // A whole number such as 12 comes out of fmt as "12" and becomes "12.0"; "1e+20" already holds
  // an "e" and stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::optional<DiscMeasure> measure(const ImageBuf& frame) {
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  const std::vector<float> lum = imagebuf::luminance(frame);
  const auto disc = solar::find_disc(lum, w, h);
  // The negated comparison also turns away a NaN radius, and the size checks keep w - 1 and h - 1
  // below from wrapping.
  if (!disc || !(disc->radius >= 8.0f) || w == 0 || h == 0) return std::nullopt;
  const float cx = disc->cx, cy = disc->cy, r = disc->radius;

  // Scan square, both ends included; saturating casts keep a NaN centre
  // (or one far outside) from reaching beyond the frame.
  const std::size_t xs = num::sat_cast<std::size_t>(num::fmax_nan(std::floor(cx - r), 0.0f));
  const std::size_t ys = num::sat_cast<std::size_t>(num::fmax_nan(std::floor(cy - r), 0.0f));
  const std::size_t xe = std::min(w - 1, num::sat_cast<std::size_t>(std::ceil(cx + r)));
  const std::size_t ye = std::min(h - 1, num::sat_cast<std::size_t>(std::ceil(cy + r)));

  std::array<double, bins> sum{};
  std::array<double, bins> count{};
  std::vector<float> ring;
  std::size_t disc_pixels = 0;
  for (std::size_t y = ys; y <= ye && xs <= xe; ++y) {
    for (std::size_t x = xs; x <= xe; ++x) {
      const float dx = static_cast<float>(x) - cx;
      const float dy = static_cast<float>(y) - cy;
      const float d = std::sqrt(dx * dx + dy * dy) / r;
      if (!(d < 1.0f)) continue;
      // A distance of 0.52 gives floor(10.4), bin 10; the cap catches a distance just under 1
      // whose product rounds up to 20.
      const std::size_t bin = std::min<std::size_t>(num::sat_cast<std::size_t>(std::floor(20.0f * d)), bins - 1);
      const float v = lum[y * w + x];
      sum[bin] += static_cast<double>(v);
      count[bin] += 1.0;
      ++disc_pixels;
      if (bin == 10) ring.push_back(v);
    }
  }
  // Pooling sums and counts weights each pixel alike, which a mean of three ring means would not.
  // With no pixels this gives 0, and the next check returns none.
  const double centre = (sum[0] + sum[1] + sum[2]) / std::max(count[0] + count[1] + count[2], 1.0);
  if (!(centre > 0.0001)) return std::nullopt;
  const auto centre_f = static_cast<float>(centre);

  std::size_t j = 0;
  std::size_t k = 0;
  for (std::size_t y = ys; y <= ye && xs <= xe; ++y) {
    for (std::size_t x = xs; x <= xe; ++x) {
      const float dx = static_cast<float>(x) - cx;
      const float dy = static_cast<float>(y) - cy;
      const float d = std::sqrt(dx * dx + dy * dy) / r;
      if (!(d < 0.95f)) continue;
      ++j;
      if (lum[y * w + x] > 0.25f * centre_f) ++k;
    }
  }

  DiscMeasure m;
  m.radius = r;
  m.lit = static_cast<float>(k) / static_cast<float>(std::max<std::size_t>(j, 1));
  m.limb_centre = static_cast<float>(sum[17] / std::max(count[17], 1.0)) / centre_f;
  m.inside = static_cast<float>(disc_pixels) / num::fmax_nan(pi_f * r * r, 1.0f);
  if (ring.empty()) {
    // Negative zero marks a ring without pixels: debug_text shows it as "-0.0", while a ring whose
    // spread is zero gives "0.0".
    m.ring_cv = -0.0f;
  } else {
    double s = 0.0;
    for (const float v : ring) s += static_cast<double>(v);
    const double mean = s / static_cast<double>(ring.size());
    double ss = 0.0;
    for (const float v : ring) ss += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
    const double sd = std::sqrt(ss / static_cast<double>(ring.size()));
    m.ring_cv = static_cast<float>(sd / std::max(mean, 1e-9));
  }
  return m;
}

std::string debug_text(const std::optional<DiscMeasure>& measure) {
  if (!measure) return "None";
  return fmt::format(
      "Some(DiscMeasure {{ radius: {}, limb_centre: {}, lit: {}, ring_cv: {}, inside: {} }})",
      float_text(measure->radius), float_text(measure->limb_centre), float_text(measure->lit),
      float_text(measure->ring_cv), float_text(measure->inside));
}

}  // namespace nightloom::disc_body
