/*
 * Changes a copy of the picture in two passes: an optional gain that depends on the distance from
 * the disc centre, then one linear rescale for every sample. The luminance is computed again
 * between them, because sky and disc level must describe the flattened data that the rescale acts
 * on. Each pass computes a sample from its own value and position, so chunks can run in any order.
 * The radial blend finds positions the same way, with planes stored one after another.
 */
#include "engine/solar/limb_darkening.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/solar/solar_disc.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::solar {

namespace {

constexpr std::size_t sample_chunk = 65536;

float mean_of(std::span<const float> values) {
  if (values.empty()) return 0.0f;
  double s = 0.0;
  for (const float v : values) s += static_cast<double>(v);
  return static_cast<float>(s / static_cast<double>(values.size()));
}

}  // namespace

LimbResult flatten_limb_darkening(const ImageBuf& image, bool allow_flatten) {
  LimbResult result;
  result.image = image.clone();
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const std::size_t plane_size = image.plane_size();
  const std::vector<float> lum = imagebuf::luminance(image);
  const std::optional<Disc> disc = find_disc(lum, w, h);
  if (!disc || plane_size == 0) return result;

  const std::vector<float> profile = radial_profile(lum, w, h, disc->cx, disc->cy, disc->radius);
  const std::size_t nb = profile.size();
  const std::span<const float> prof(profile);
  // Averages the innermost quarter of the rings, each ring counting equally whatever its pixel
  // count; with 100 rings the centre is rings 0 to 24 and the limb rings 80 to 99.
  const float centre = mean_of(prof.first(nb / 4));
  const auto limb_start = num::sat_cast<std::size_t>(std::floor(0.8f * static_cast<float>(nb)));
  const float limb = mean_of(prof.subspan(std::min(limb_start, nb)));
  // A limb level near zero gives ratio 1, which also keeps flattening off.
  const float ratio = limb > 1e-6f ? centre / limb : 1.0f;

  ImageBuf& out = result.image;
  const std::size_t planes = std::min(out.channels, out.data.size() / plane_size);
  const std::size_t samples = planes * plane_size;
  if (allow_flatten && ratio > flatten_ratio_threshold) {
    const float inner = centre;
    const float cx = disc->cx, cy = disc->cy, radius = disc->radius;
    const auto fnb = static_cast<float>(nb);
    par::for_chunks(samples, sample_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t j = i % plane_size;
        const float dx = static_cast<float>(j % w) - cx;
        const float dy = static_cast<float>(j / w) - cy;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (!(d < radius)) continue;
        // The 0.99 cap keeps long profiles off their last rings, where limb and sky mix: with 200
        // rings the highest one used is 198.
        const std::size_t ring = std::min(
            num::sat_cast<std::size_t>(std::floor(std::min(d / radius, 0.99f) * fnb)), nb - 1);
        const float p = profile[ring];
        // With inner 0.8 and a ring at 0.4 the factor is 1 + 0.85 * (2 - 1) = 1.85, lifting the
        // ring to 0.74. The cap of 4 limits the factor to 3.55, and rings near zero stay as they
        // are.
        if (p > 1e-6f) out.data[i] *= 1.0f + 0.85f * (std::min(inner / p, 4.0f) - 1.0f);
      }
    });
    result.flattened = true;
  }

  const std::vector<float> lum2 = imagebuf::luminance(out);
  float sky = 0.0f;
  float noise = 1e-5f;
  {
    std::vector<float> outer;
    const float limit = 1.5f * disc->radius;
    for (std::size_t y = 0; y < h; y += 2) {
      const float dy = static_cast<float>(y) - disc->cy;
      for (std::size_t x = 0; x < w; x += 2) {
        const float dx = static_cast<float>(x) - disc->cx;
        if (std::sqrt(dx * dx + dy * dy) > limit) outer.push_back(lum2[y * w + x]);
      }
    }
    // When the disc leaves too little sky in the frame, sky stays 0 and noise keeps its small
    // default.
    if (outer.size() >= 64) {
      sky = stats::upper_median(outer);
      noise = num::fmax_nan(stats::mad_sigma(outer, sky), 1e-6f);
    }
  }
  const DiscLevel level = disc_level(lum2, w, h, disc->cx, disc->cy, disc->radius);
  // Sky 0.1 and level 0.47 give a gain of 0.74 / 0.37 = 2. The floor prevents a zero or negative
  // divisor.
  const float gain = rescaled_disc_level / num::fmax_nan(level.level - sky, 1e-6f);
  par::for_chunks(samples, sample_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out.data[i] = (out.data[i] - sky) * gain;
  });

  result.cx = disc->cx;
  result.cy = disc->cy;
  result.radius = disc->radius;
  result.ratio = ratio;
  result.noise = gain * noise;
  result.found = true;
  return result;
}

void blend_by_radius(std::span<float> values, std::size_t plane_size, std::size_t width, float cx,
                     float cy, float r0, float ramp, std::span<const float> other) {
  if (plane_size == 0 || width == 0) return;
  const std::size_t n = std::min(values.size(), other.size());
  par::for_chunks(n, sample_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t j = i % plane_size;
      const float dx = static_cast<float>(j % width) - cx;
      const float dy = static_cast<float>(j / width) - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      // With r0 = 100 and ramp = 20, a distance of 110 gives t = 0.5; from 120 outwards `other`
      // replaces the value entirely.
      const float t = num::clamp((d - r0) / ramp, 0.0f, 1.0f);
      if (t > 0.0f) values[i] = (1.0f - t) * values[i] + t * other[i];
    }
  });
}

}  // namespace nightloom::solar
