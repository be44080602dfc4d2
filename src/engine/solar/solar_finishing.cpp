/*
 * Turns a stacked solar picture and its limb measurements into the finished picture and a sentence
 * about it. finish_solar works on one clone that each step changes in turn, and DiscGeometry
 * carries the disc to all of them. The disc is treated first, either by the local boost and tanh
 * curve or by two spot passes. GlowModel is then built from the luminance of that result, and the
 * excess over it decides whether the surroundings are stretched or go black. Tint and clamp come
 * last, so everything before them works on untinted samples.
 */
#include "engine/solar/solar_finishing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <numbers>
#include <span>
#include <vector>

#include "engine/finishing/detail_enhancement.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/solar/solar_disc.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::solar {

namespace {

constexpr std::size_t solar_sample_chunk = 65536;
// Each sector spans 15 degrees. GlowModel also writes this count as a literal 24 in its angle
// arithmetic, so the two must change together.
constexpr std::size_t sectors = 24;
/// Rings of the glow model are 2 px wide; a centre far outside the picture
/// could ask for more rings than any picture holds, so the count is capped
/// (the outermost ring then takes everything beyond).
constexpr std::size_t max_glow_rings = std::size_t{1} << 16;
/// The ring check samples 1.05 r, 1.10 r, ... while below 1.6 r: 11 radii.
constexpr int ring_check_radii = 11;
// One direction every 5 degrees; the minimum of 36 seen directions in rings_veto is half of this
// count.
constexpr int ring_check_angles = 72;
constexpr float solar_pi = std::numbers::pi_v<float>;

/// Where a pixel lies relative to the disc (pixel (i, j) at (i, j)).
struct DiscGeometry {
  std::size_t width = 0;
  std::size_t height = 0;
  float cx = 0.0f;
  float cy = 0.0f;
  float r = 0.0f;

  [[nodiscard]] float dist(std::size_t x, std::size_t y) const noexcept {
    const float dx = static_cast<float>(x) - cx;
    const float dy = static_cast<float>(y) - cy;
    return std::sqrt(dx * dx + dy * dy);
  }
  [[nodiscard]] float angle(std::size_t x, std::size_t y) const noexcept {
    return std::atan2(static_cast<float>(y) - cy, static_cast<float>(x) - cx);
  }
};

/// The element at index round((n - 1) * q) (halves away from zero), by selection.
float quantile_at(std::span<float> values, double q) {
  // The span must not be empty, as size() - 1 would wrap; callers check first. For small sets a
  // high quantile is simply the last element: 65 values at 0.999 give round(63.936) = 64.
  const auto k = static_cast<std::size_t>(std::round(static_cast<double>(values.size() - 1) * q));
  return stats::select_in_place(values, std::min(k, values.size() - 1));
}

/// Runs fn(x, y, i) for every pixel of the plane on the pool, in row bands.
template <class Fn>
void for_pixels(const DiscGeometry& g, Fn&& fn) {
  // Bands run at the same time, so fn may write only the samples of its own pixel and must treat
  // everything else as read-only.
  par::for_rows(g.height, g.width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = 0; x < g.width; ++x) fn(x, y, y * g.width + x);
  });
}

// Blends a locally boosted copy into the disc and leaves the sky and the outermost rim as they
// were. For r = 500 the edge is 480 and the ramp 20, so the boost is full up to 460 px from the
// centre and gone at 480.
void open_disc_contrast(ImageBuf& work, const DiscGeometry& g) {
  const ImageBuf boosted = enhance::boost_local_contrast(work, 0.28f, 0.12f, 1.0f);
  const std::size_t ps = work.plane_size();
  const std::size_t planes = std::min(work.channels, boosted.channels);
  // Both pictures are indexed with the same plane stride below, so a copy of another size is
  // dropped and the picture stays unboosted.
  if (boosted.plane_size() != ps) return;
  const float edge = 0.96f * g.r;
  const float ramp = std::max(0.04f * g.r, 3.0f);
  for_pixels(g, [&](std::size_t x, std::size_t y, std::size_t i) {
    const float w = num::clamp((edge - g.dist(x, y)) / ramp, 0.0f, 1.0f);
    if (!(w > 0.0f)) return;
    for (std::size_t c = 0; c < planes; ++c) {
      float& s = work.data[c * ps + i];
      s = (1.0f - w) * s + w * boosted.data[c * ps + i];
    }
  });
}

/// One spot-deepening pass; false when fewer than 100 samples lay inside 0.85 r.
bool deepen_spots(ImageBuf& work, const DiscGeometry& g, const SpotPass& pass, float strength) {
  // Compares each pixel with its blurred surroundings and pushes down those that are clearly
  // darker, measuring the noise of that difference on the disc itself. The early returns leave the
  // picture unchanged.
  const std::size_t ps = work.plane_size();
  const std::vector<float> lum = imagebuf::luminance(work);
  if (lum.size() != ps) return false;
  const std::vector<float> blur = planetary::gaussian_blur(lum, g.width, g.height, pass.sigma_px);
  if (blur.size() != ps) return false;
  std::vector<float> samples;
  samples.reserve(ps / 3 + 1);
  const float inner = 0.85f * g.r;
  for (std::size_t i = 0; i < ps; i += 3) {
    if (g.dist(i % g.width, i / g.width) < inner) samples.push_back(std::fabs(lum[i] - blur[i]));
  }
  if (samples.size() < 100) return false;
  // 1.4826 times the median absolute difference estimates sigma for normal noise, so the threshold
  // is three sigma. The 1e-4 minimum keeps the division by thr below valid on a perfectly smooth
  // disc.
  const float thr = std::max(3.0f * 1.4826f * stats::upper_median(samples), 1e-4f);
  // Swapping with an empty vector releases the memory before the parallel pass; clear() would keep
  // the capacity.
  std::vector<float>().swap(samples);
  for_pixels(g, [&](std::size_t x, std::size_t y, std::size_t i) {
    const float w = num::clamp((pass.edge_px - g.dist(x, y)) / pass.ramp_px, 0.0f, 1.0f);
    if (!(w > 0.0f)) return;
    const float dn = std::min(lum[i] - blur[i], 0.0f);
    if (!(dn < 0.0f)) return;
    // The last factor fades the effect in between one and two thresholds. With thr 0.01 and w and
    // strength 1, dn = -0.015 gives a change of -0.0075, dn = -0.02 the full -0.02, and a dip of
    // 0.01 or less gives none.
    const float c = w * strength * dn * num::clamp((-dn - thr) / thr, 0.0f, 1.0f);
    for (std::size_t p = 0; p < work.channels; ++p) {
      float& s = work.data[p * ps + i];
      // The same offset goes to every plane, and the floor at 0 stops a deep spot from turning
      // negative.
      s = std::max(s + c, 0.0f);
    }
  });
  return true;
}

// Steepens contrast around rescaled_disc_level with a tanh curve whose slope there is k. The gain
// falls back towards 1 close to the limb.
void apply_contrast_curve(ImageBuf& work, const DiscGeometry& g, float gain) {
  const std::size_t ps = work.plane_size();
  const float ramp = std::max(0.03f * g.r, 2.0f);
  for_pixels(g, [&](std::size_t x, std::size_t y, std::size_t i) {
    const float m = num::clamp((g.r - g.dist(x, y)) / ramp, 0.0f, 1.0f);
    if (!(m > 0.0f)) return;
    const float k = 1.0f + m * (gain - 1.0f);
    for (std::size_t c = 0; c < work.channels; ++c) {
      float& s = work.data[c * ps + i];
      const float t = s - rescaled_disc_level;
      // u is the room left towards white or towards black. Since tanh stays within -1..1, the
      // result cannot leave 0..1. If the level is 0.74, a sample of 0.79 with k = 2 becomes 0.74 +
      // 0.26 * tanh(0.385), about 0.835.
      const float u = t >= 0.0f ? 1.0f - rescaled_disc_level : rescaled_disc_level;
      s = rescaled_disc_level + u * std::tanh(t * k / u);
    }
  });
}

/// The glow round the disc: per 2-px ring, 24 smoothed sector levels.
class GlowModel {
 public:
  GlowModel(std::span<const float> glow, const DiscGeometry& g) : g_(g) {
    const float corners[4][2] = {{0.0f, 0.0f},
                                 {static_cast<float>(g.width), 0.0f},
                                 {0.0f, static_cast<float>(g.height)},
                                 {static_cast<float>(g.width), static_cast<float>(g.height)}};
    float far = 0.0f;
    // The farthest corner sets the number of rings: with r = 500 and a corner 1500 px away, 500
    // rings of 2 px reach it. A picture lying wholly inside the disc still gets one ring.
    for (const auto& c : corners) far = std::max(far, std::hypot(c[0] - g.cx, c[1] - g.cy));
    const float wanted = std::ceil((far - g.r) * 0.5f);
    rings_ = std::clamp<std::size_t>(num::sat_cast<std::size_t>(wanted), 1, max_glow_rings);
    // Has to follow the assignment of rings_, which ring_of and the table sizes in build depend
    // on.
    build(glow);
  }

  [[nodiscard]] std::size_t ring_of(float d) const noexcept {
    // With r = 500, a distance of 503.9 falls in ring 1. Anything inside the limb counts as ring
    // 0.
    const float k = std::floor(std::max(d - g_.r, 0.0f) / 2.0f);
    return std::min(num::sat_cast<std::size_t>(k), rings_ - 1);
  }

  /// The glow level at a pixel at distance d.
  [[nodiscard]] float level(std::size_t x, std::size_t y, float d) const noexcept {
    const std::size_t ring = ring_of(d);
    // Subtracting 0.5 puts sector centres on whole numbers, so the result is a blend of the two
    // nearest centres. At angle -pi, a is -0.5, which mixes sectors 23 and 0 equally; +pi gives
    // 23.5 and the same mix, so no seam shows there.
    const float a = (g_.angle(x, y) + solar_pi) / (2.0f * solar_pi) * 24.0f - 0.5f;
    const float fa = std::floor(a);
    // The remainder of a negative number is negative in C++, so 24 is added and the remainder
    // taken again: -1 becomes 23.
    const long si = (static_cast<long>(fa) % 24 + 24) % 24;
    const auto s = static_cast<std::size_t>(si);
    const float f = a - fa;
    const float* m = &smoothed_[ring * sectors];
    return (1.0f - f) * m[s] + f * m[(s + 1) % sectors];
  }

 private:
  void build(std::span<const float> glow) {
    const std::size_t ps = g_.width * g_.height;
    // Ring levels: bucket the values of every pixel at or beyond the limb.
    std::vector<std::size_t> start(rings_ + 1, 0);
    // Counting sort: count per ring, turn the counts into start offsets, then place the values.
    // Counts of 3, 0 and 2 give starts 0, 3, 3, 5, and ring k owns values[start[k]] up to
    // values[start[k + 1]].
    for (std::size_t i = 0; i < ps; ++i) {
      const float d = g_.dist(i % g_.width, i / g_.width);
      if (d >= g_.r) ++start[ring_of(d) + 1];
    }
    for (std::size_t k = 0; k < rings_; ++k) start[k + 1] += start[k];
    std::vector<float> values(start[rings_]);
    {
      std::vector<std::size_t> fill(start.begin(), start.end() - 1);
      // This pass must select pixels and rings exactly as the counting pass did, otherwise the
      // write cursors would run into the next bucket or past the end.
      for (std::size_t i = 0; i < ps; ++i) {
        const float d = g_.dist(i % g_.width, i / g_.width);
        if (d >= g_.r) values[fill[ring_of(d)]++] = glow[i];
      }
    }
    std::vector<float> ring_level(rings_, 0.0f);
    for (std::size_t k = 0; k < rings_; ++k) {
      const std::size_t n = start[k + 1] - start[k];
      if (n > 0) ring_level[k] = stats::upper_median(std::span<float>(values).subspan(start[k], n));
    }
    // Going outwards in order lets a good level carry across several thin rings in a row. Ring 0
    // has no predecessor and keeps its own median, or 0 if it is empty.
    for (std::size_t k = 1; k < rings_; ++k) {
      if (start[k + 1] - start[k] < 32) ring_level[k] = ring_level[k - 1];
    }
    // Sector levels on the 2-px grid.
    const std::size_t cells = rings_ * sectors;
    std::vector<std::size_t> cstart(cells + 1, 0);
    // Here sectors are whole bins without the half-step shift used in level(), because that shift
    // is what places the bin centres. An angle of exactly +pi gives 24 and wraps to sector 0.
    auto cell_of = [&](std::size_t x, std::size_t y, float d) {
      const float a = 24.0f * (g_.angle(x, y) + solar_pi) / (2.0f * solar_pi);
      const long s = (static_cast<long>(std::floor(a)) % 24 + 24) % 24;
      return ring_of(d) * sectors + static_cast<std::size_t>(s);
    };
    // Every second row and column is enough for a sector median and cuts the work to about a
    // quarter.
    for (std::size_t y = 0; y < g_.height; y += 2)
      for (std::size_t x = 0; x < g_.width; x += 2) {
        const float d = g_.dist(x, y);
        if (d >= g_.r) ++cstart[cell_of(x, y, d) + 1];
      }
    for (std::size_t k = 0; k < cells; ++k) cstart[k + 1] += cstart[k];
    // The ring medians are already taken, so the buffer is reused for the sector buckets.
    values.assign(cstart[cells], 0.0f);
    {
      std::vector<std::size_t> fill(cstart.begin(), cstart.end() - 1);
      for (std::size_t y = 0; y < g_.height; y += 2)
        for (std::size_t x = 0; x < g_.width; x += 2) {
          const float d = g_.dist(x, y);
          if (d >= g_.r) values[fill[cell_of(x, y, d)]++] = glow[y * g_.width + x];
        }
    }
    smoothed_.assign(cells, 0.0f);
    std::array<float, sectors> level{};
    for (std::size_t k = 0; k < rings_; ++k) {
      // All sectors of the ring are settled before smoothing, which reads neighbours on both
      // sides. Sectors with fewer than 16 samples take the level of the whole ring.
      for (std::size_t s = 0; s < sectors; ++s) {
        const std::size_t c = k * sectors + s;
        const std::size_t n = cstart[c + 1] - cstart[c];
        level[s] = n >= 16 ? stats::upper_median(std::span<float>(values).subspan(cstart[c], n)) : ring_level[k];
      }
      for (std::size_t s = 0; s < sectors; ++s) {
        // The weights sum to 1, so an even ring keeps its level. A single sector at 0.08 among
        // 0.04 becomes 0.06 and its neighbours 0.05, which leaves a local bright feature standing
        // above the model.
        smoothed_[k * sectors + s] = 0.25f * level[(s + sectors - 1) % sectors] + 0.5f * level[s] +
                                     0.25f * level[(s + 1) % sectors];
      }
    }
  }

  DiscGeometry g_;
  std::size_t rings_ = 1;
  std::vector<float> smoothed_;
};

/// Whether the glow beyond the limb is made of rings rather than prominences.
bool rings_veto(const GlowModel& model, std::span<const float> glow, const DiscGeometry& g, float floor_level) {
  std::vector<float> fractions;
  // For each radius, finds the share of directions in which the glow exceeds the model by more
  // than floor_level. Prominences light a few directions; leftover rings light many at the same
  // radius.
  for (int k = 0; k < ring_check_radii; ++k) {
    const float rho = g.r * (1.05f + 0.05f * static_cast<float>(k));
    int seen = 0, lit = 0;
    for (int a = 0; a < ring_check_angles; ++a) {
      const double theta = 2.0 * std::numbers::pi * a / ring_check_angles;
      float sum = 0.0f;
      int count = 0;
      for (const float radius : {rho - 2.0f, rho, rho + 2.0f}) {
        const double px = std::round(static_cast<double>(g.cx) + std::cos(theta) * radius);
        const double py = std::round(static_cast<double>(g.cy) + std::sin(theta) * radius);
        // The range is tested on the doubles before the casts, because converting a negative or
        // too large value to an unsigned integer is undefined.
        if (!(px >= 0.0 && py >= 0.0 && px < static_cast<double>(g.width) && py < static_cast<double>(g.height)))
          continue;
        const auto x = static_cast<std::size_t>(px);
        const auto y = static_cast<std::size_t>(py);
        const float d = g.dist(x, y);
        sum += num::fmax_nan(glow[y * g.width + x] - model.level(x, y, d), 0.0f);
        ++count;
      }
      // Directions outside the picture are not counted as dark, so a cropped disc is judged on
      // what is visible, provided at least half the directions are.
      if (count == 0) continue;
      ++seen;
      if (sum / static_cast<float>(count) > floor_level) ++lit;
    }
    if (seen >= 36) fractions.push_back(static_cast<float>(lit) / static_cast<float>(seen));
  }
  if (fractions.empty()) return false;
  // With all 11 radii present this picks index 9, the second-largest share, so one bright radius
  // alone cannot veto the stretch.
  const float q90 = quantile_at(fractions, 0.9);
  // Setting the environment variable to any value lifts the veto.
  return q90 > 0.35f && std::getenv("NIGHTLOOM_DIAG_RINGS_LIFT") == nullptr;
}

// Later steps rely on this check: the second spot pass, for one, divides by a ramp of 0.02 r that
// has no minimum.
bool disc_is_usable(const LimbResult& limb) {
  return limb.found && std::isfinite(limb.radius) && limb.radius > 0.0f && std::isfinite(limb.cx) &&
         std::isfinite(limb.cy);
}

std::array<float, 3> palette_weights(SolarPalette palette) {
  switch (palette) {
    case SolarPalette::whiteLight: return {1.0f, 0.94f, 0.82f};
    case SolarPalette::hydrogenAlpha: return {1.0f, 0.55f, 0.2f};
    case SolarPalette::neutral: break;
  }
  return {1.0f, 1.0f, 1.0f};
}

}  // namespace

std::string_view palette_display_name(SolarPalette palette) noexcept {
  switch (palette) {
    case SolarPalette::neutral: return "As recorded";
    case SolarPalette::whiteLight: return "White light";
    case SolarPalette::hydrogenAlpha: return "Hydrogen alpha";
  }
  return "White light";
}

float contrast_gain(float spread) noexcept {
  // A spread of 0.022 gives a gain of 2.5. Discs with a spread of 0.055 or more stay at 1, and the
  // limit of 3 is reached at about 0.018.
  return num::clamp(0.055f / std::max(spread, 1e-6f), 1.0f, 3.0f);
}

SpotPass first_spot_pass(float radius) noexcept {
  const float sigma = std::max(0.025f * radius, 2.0f);
  // Ending three sigma inside the limb keeps the dark sky out of the blurred surroundings. For r =
  // 500: sigma 12.5, edge 462.5, ramp 15.
  return {sigma, radius - 3.0f * sigma, std::max(0.03f * radius, 2.0f)};
}

SpotPass second_spot_pass(float radius) noexcept {
  // The 7.5 is again three sigma, taken here from 0.97 r. For r = 500 the edge is 477.5 and the
  // ramp 10.
  return {2.5f, 0.97f * radius - 7.5f, 0.02f * radius};
}

ImageBuf tint(const ImageBuf& image, SolarPalette palette) {
  const std::size_t ps = image.plane_size();
  if (palette == SolarPalette::neutral || image.channels == 0 || ps == 0) return image.clone();
  ImageBuf out = ImageBuf::for_overwrite(image.width, image.height, 3);
  const std::array<float, 3> weights = palette_weights(palette);
  for (std::size_t c = 0; c < 3; ++c) {
    const std::span<const float> src = image.plane(image.channels >= 3 ? c : 0);
    const std::span<float> dst = out.plane_mut(c);
    const float w = weights[c];
    par::for_chunks(ps, solar_sample_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const float v = src[i];
        // Highlights fade from the palette colour to their own value, so the brightest parts stay
        // white. With w = 0.2, a sample of 0.95 gets s = 0.5 and weight 0.6, giving 0.57, while
        // 1.0 stays 1.0.
        float s = num::clamp((v - 0.9f) / 0.1f, 0.0f, 1.0f);
        s = s * s * (3.0f - 2.0f * s);
        dst[i] = std::max(v * (w + s * (1.0f - w)), 0.0f);
      }
    });
  }
  return out;
}

SolarResult finish_solar(const ImageBuf& image, const LimbResult& limb, SolarPalette palette) {
  SolarResult result;
  const std::size_t ps = image.plane_size();
  if (!disc_is_usable(limb) || ps == 0 || image.channels == 0) {
    result.image = tint(image, palette);
    result.note = no_disc_note;
    return result;
  }
  const DiscGeometry g{image.width, image.height, limb.cx, limb.cy, limb.radius};
  ImageBuf work = image.clone();

  if (!limb.compressed) open_disc_contrast(work, g);

  float spread = 0.01f;
  {
    const std::vector<float> lum = imagebuf::luminance(work);
    // Measured after the local boost, so the gain chosen below accounts for the contrast that step
    // has already added.
    spread = disc_level(lum, g.width, g.height, g.cx, g.cy, g.r).spread;
  }

  float factor = 1.0f;
  if (limb.compressed) {
    // The broad pass runs first and the fine one works on its result. factor feeds only the note
    // on this path, and it reports 2.0 only if the first pass found enough samples.
    if (deepen_spots(work, g, first_spot_pass(g.r), 1.0f)) factor = 2.0f;
    deepen_spots(work, g, second_spot_pass(g.r), 1.5f);
  } else {
    factor = contrast_gain(spread);
    // The tanh curve bends values even at a gain of 1, so a disc that needs no gain must skip it
    // altogether.
    if (factor > 1.001f) apply_contrast_curve(work, g, factor);
  }

  bool stretched = false;
  {
    // A snapshot: the excess is read from here while the last loop overwrites work, so no pixel
    // sees another's new value.
    const std::vector<float> glow = imagebuf::luminance(work);
    const GlowModel model(glow, g);
    auto excess_at = [&](std::size_t x, std::size_t y, float d) {
      return num::fmax_nan(glow[y * g.width + x] - model.level(x, y, d), 0.0f);
    };
    const float floor_level = 2.0f * limb.noise;

    // Block rows are measured on the pool, each into its own lists, and the
    // lists joined in row order: the same lists as one pass in row order.
    const float lo = 1.03f * g.r, hi = 1.6f * g.r;
    // Only whole 4x4 blocks are measured; up to three rows and columns at the far edges are left
    // out.
    const std::size_t block_rows = g.height / 4, block_cols = g.width / 4;
    std::vector<std::vector<float>> row_excess(block_rows), row_means(block_rows);
    par::for_chunks(block_rows, 8, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t by = b0; by < b1; ++by) {
        for (std::size_t bx = 0; bx < block_cols; ++bx) {
          // Pixels 0 to 3 of a block average to 1.5, so this is the offset of the block's centre
          // from the disc centre.
          const float dx = 4.0f * static_cast<float>(bx) + 1.5f - g.cx;
          const float dy = 4.0f * static_cast<float>(by) + 1.5f - g.cy;
          const float dc = std::sqrt(dx * dx + dy * dy);
          if (!(dc > lo && dc < hi)) continue;
          float sum = 0.0f;
          for (std::size_t y = 4 * by; y < 4 * by + 4; ++y)
            for (std::size_t x = 4 * bx; x < 4 * bx + 4; ++x) {
              const float e = excess_at(x, y, g.dist(x, y));
              row_excess[by].push_back(e);
              sum += e;
            }
          row_means[by].push_back(sum * 0.0625f);
        }
      }
    });
    std::vector<float> pixel_excess;
    std::vector<float> block_means;
    for (std::size_t by = 0; by < block_rows; ++by) {
      pixel_excess.insert(pixel_excess.end(), row_excess[by].begin(), row_excess[by].end());
      block_means.insert(block_means.end(), row_means[by].begin(), row_means[by].end());
      std::vector<float>().swap(row_excess[by]);
    }
    // Block means tell extended light from single bright pixels: one pixel with an excess of 0.16
    // raises its block by just 0.01. With fewer than 65 blocks there is too little to judge and
    // the value is 0.
    const float block_q = block_means.size() >= 65 ? quantile_at(block_means, 0.999) : 0.0f;
    const bool veto = rings_veto(model, glow, g, floor_level);
    stretched = !veto && palette != SolarPalette::whiteLight && block_q > 1.5f * limb.noise;
    // The minimum of six noise levels keeps a faint excess from being blown up to full brightness.
    float scale = 6.0f * limb.noise;
    if (stretched && pixel_excess.size() >= 257) {
      scale = std::max(quantile_at(pixel_excess, 0.999) - floor_level, 6.0f * limb.noise);
    }

    const float ramp = std::max(0.01f * g.r, 1.5f);
    for_pixels(g, [&](std::size_t x, std::size_t y, std::size_t i) {
      const float d = g.dist(x, y);
      // The fade starts at the limb and is complete one ramp outside it; pixels on the disc are
      // left alone.
      const float t = num::clamp((d - g.r) / ramp, 0.0f, 1.0f);
      if (!(t > 0.0f)) return;
      float target = 0.0f;
      if (stretched) {
        const float lifted = std::min(std::max(excess_at(x, y, d) - floor_level, 0.0f) / scale, 1.0f);
        // The power lifts faint light. With noise 0.002 and scale 0.05, an excess of 0.029 is
        // 0.025 above the floor, so lifted is 0.5 and the target about 0.45. Every plane gets this
        // same grey, which the tint then colours.
        target = 0.62f * std::pow(lifted, 0.45f);
      }
      for (std::size_t c = 0; c < work.channels; ++c) {
        float& s = work.data[c * ps + i];
        s = t * target + (1.0f - t) * s;
      }
    });
  }

  if (palette != SolarPalette::neutral) work = tint(work, palette);
  clamp01_par(work.data);

  const float diameter = 2.0f * g.r;
  const char* region = stretched ? "stretched for prominences" : "left black (nothing stood above the glow)";
  // This case comes first because the disc was measurably darker at the limb yet deliberately not
  // flattened; the last branch would call it evenly lit.
  if (limb.ratio > flatten_ratio_threshold && limb.compressed && !limb.flattened) {
    result.note = fmt::format(
        "Solar disc {:.0f} px across. Its limb darkening ({:.2f}x) was kept: a compressed video's disc has no "
        "surface detail for flattening to bring out. The spots were opened {:.1f}x against the disc round them and "
        "the region beyond the limb {}.",
        diameter, limb.ratio, factor, region);
  } else if (limb.flattened) {
    result.note = fmt::format(
        "Solar disc {:.0f} px across. The centre was {:.2f}x brighter than the limb, so the darkening was divided "
        "out; the disc's contrast was opened {:.1f}x and the region beyond the limb {}.",
        diameter, limb.ratio, factor, region);
  } else {
    result.note = fmt::format(
        "Solar disc {:.0f} px across, already evenly lit ({:.2f}x). The disc's contrast was opened {:.1f}x and the "
        "region beyond the limb {}.",
        diameter, limb.ratio, factor, region);
  }
  result.image = std::move(work);
  result.radius = g.r;
  result.ratio = limb.ratio;
  result.flattened = limb.flattened;
  result.stretched = stretched;
  return result;
}

}  // namespace nightloom::solar
