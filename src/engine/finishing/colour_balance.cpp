/*
 * Evens out the colour of a picture in place, in stages that each build on the pixels left by the
 * one before. The channel skies are first shifted to a common level, then stars detected on the
 * resulting luminance give red/green and blue/green ratios, whose medians become gains about that
 * level. The skies are then levelled again, and with a usable mask the foreground gets gains of
 * its own. An early return keeps the changes made so far and leaves a text in the report saying
 * how far the work got.
 */
#include "engine/finishing/colour_balance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "imagebuf/capture_notes.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::colour_balance {
namespace {

constexpr std::size_t pixel_chunk = 1 << 16;

constexpr const char* mono_text = "mono: no colour calibration needed";
constexpr const char* narrowband_text =
    "narrowband: background neutralised, star colours left untouched";
constexpr const char* too_few_text =
    "background neutralised (too few unsaturated stars for star-colour balance)";

/// Runs fn(v, m) -> new value over one plane, skipping samples that are exactly 0.
/// m is the mask value at the sample (1 without a mask).
template <class Fn>
void per_pixel(std::span<float> plane, std::span<const float> mask, Fn fn) {
  // A sample that is exactly 0 stays 0 even under an offset. Chunks may run at the same time, so
  // fn must not change shared state, and a non-empty mask must be as long as the plane.
  par::for_chunks(plane.size(), pixel_chunk, [&](std::size_t lo, std::size_t hi) {
    if (mask.empty()) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (plane[i] != 0.0f) plane[i] = fn(plane[i], 1.0f);
      }
    } else {
      for (std::size_t i = lo; i < hi; ++i) {
        if (plane[i] != 0.0f) plane[i] = fn(plane[i], mask[i]);
      }
    }
  });
}

/// Adds d to every non-zero sample (weighted by the mask when there is one).
void offset_plane(std::span<float> plane, std::span<const float> mask, float d) {
  if (mask.empty()) {
    per_pixel(plane, mask, [d](float v, float) { return v + d; });
  } else {
    per_pixel(plane, mask, [d](float v, float m) { return v + m * d; });
  }
}

/// Sky level of channel c: under the mask when that gives one, else the tile sky median.
float sky_level(const ImageBuf& image, std::size_t c, std::span<const float> mask) {
  // The whole-plane sky median is the fallback when the masked median returns no value.
  if (!mask.empty()) {
    if (const auto v = imagebuf::masked_plane_median(image, c, mask)) return *v;
  }
  return imagebuf::plane_sky_median(image, c);
}

std::array<float, 3> sky_levels(const ImageBuf& image, std::span<const float> mask) {
  return {sky_level(image, 0, mask), sky_level(image, 1, mask), sky_level(image, 2, mask)};
}

float mean3(const std::array<float, 3>& b) { return (b[0] + b[1] + b[2]) / 3.0f; }

long round_away(float v) { return num::round_sat<long>(v); }

// Both lists are filled together, so before any selection reorders them equal indices belong to
// the same star.
struct StarRatios {
  std::vector<float> red_green;
  std::vector<float> blue_green;
};

/// Aperture photometry of the candidates in R, G and B against a local
/// annulus; keeps the ratios of stars clearly above the noise in all three.
StarRatios measure_stars(const ImageBuf& image, std::span<const stars::StarRecord> candidates) {
  StarRatios out;
  const auto w = static_cast<long>(image.width), h = static_cast<long>(image.height);
  const std::span<const float> planes[3] = {image.plane(0), image.plane(1), image.plane(2)};
  std::array<std::vector<float>, 3> ring;
  for (const stars::StarRecord& s : candidates) {
    // The aperture radius follows the star's width within 4 to 30 pixels. A fwhm of 4 gives r = 14
    // and R = ceil(30.8) = 31.
    const int r = static_cast<int>(num::clamp(3.5f * s.fwhm, 4.0f, 30.0f));
    const int R = static_cast<int>(std::ceil(2.2f * static_cast<float>(r)));
    const long cx = round_away(s.x), cy = round_away(s.y);
    for (auto& v : ring) v.clear();
    // Squared radii avoid a root per pixel. The ring starts beyond r + 1, which leaves a gap so
    // that aperture pixels do not enter the local sky estimate.
    const long inner = static_cast<long>(r + 1) * (r + 1), outer = static_cast<long>(R) * R;
    for (long dy = -R; dy <= R; ++dy) {
      for (long dx = -R; dx <= R; ++dx) {
        const long d2 = dx * dx + dy * dy;
        if (d2 <= inner || d2 > outer) continue;
        const long x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        const auto i = static_cast<std::size_t>(y * w + x);
        for (int c = 0; c < 3; ++c) ring[c].push_back(planes[c][i]);
      }
    }
    // Stars near the picture edge can lose much of their ring. Testing one channel is enough, as
    // all three receive the same pixels.
    if (ring[0].size() < 24) continue;
    std::array<float, 3> k{}, sigma{};
    for (int c = 0; c < 3; ++c) {
      std::vector<float> copy = ring[c];
      k[c] = stats::upper_median(copy);
      sigma[c] = stats::mad_sigma(ring[c], k[c]);
    }
    std::array<double, 3> sum{0, 0, 0};
    std::uint64_t n = 0;
    const long r2 = static_cast<long>(r) * r;
    for (long dy = -r; dy <= r; ++dy) {
      for (long dx = -r; dx <= r; ++dx) {
        if (dx * dx + dy * dy > r2) continue;
        const long x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        const auto i = static_cast<std::size_t>(y * w + x);
        ++n;
        // The ring median is removed per pixel, so an aperture cut by the edge still has the right
        // amount of sky subtracted. Red, green and blue sum the same pixels, which keeps their
        // ratios comparable.
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<double>(planes[c][i] - k[c]);
      }
    }
    const float root = std::sqrt(static_cast<float>(std::max<std::uint64_t>(n, 1)));
    std::array<float, 3> t{};
    // Noise in a sum of n pixels grows with the root of n. With sigma 0.001 and the 49 pixels of
    // an r = 4 aperture, a star needs a sum above 12 * 0.007 = 0.084 in that channel.
    for (int c = 0; c < 3; ++c) t[c] = 12.0f * num::fmax_nan(sigma[c] * root, 1e-9f);
    // Written as a negated test so that a NaN sum also drops the star; passing it guarantees a
    // positive green divisor.
    if (!(sum[0] > t[0] && sum[1] > t[1] && sum[0] > 0 && sum[2] > t[2] && sum[1] > 0 && sum[2] > 0)) {
      continue;
    }
    out.red_green.push_back(static_cast<float>(sum[0] / sum[1]));
    out.blue_green.push_back(static_cast<float>(sum[2] / sum[1]));
  }
  return out;
}

}  // namespace

// Scales the ratios rho : 1 : beta to their mean t. With rho = 0.4 and beta = 1.0, t is 0.8 and
// the trial gains are 2.0, 0.8 and 0.8. That passes the neutral test, which looks at the unclamped
// gains, but red is then applied as 1.7. The applied gains divide by rho and beta directly, so
// both must be positive, which neutralise_and_balance checks first.
GainDecision star_gains(float rho, float beta) noexcept {
  GainDecision d;
  const float t = (rho + 1.0f + beta) / 3.0f;
  d.trial = {t / num::fmax_nan(rho, 1e-9f), t, t / num::fmax_nan(beta, 1e-9f)};
  d.neutral = std::all_of(d.trial.begin(), d.trial.end(), [](float g) { return g >= 0.45f && g <= 2.2f; });
  d.applied = {num::clamp(t / rho, 0.6f, 1.7f), num::clamp(t, 0.6f, 1.7f), num::clamp(t / beta, 0.6f, 1.7f)};
  return d;
}

ColourBalanceReport neutralise_and_balance(ImageBuf& image, const std::optional<std::string>& filter,
                                           std::span<const float> sky_mask, bool neutralise) {
  ColourBalanceReport report;
  if (image.channels < 3) {
    report.text = mono_text;
    return report;
  }
  const std::size_t n = image.plane_size();
  // Stays empty unless the given mask fits the plane and marks some pixel below 0.5. Later steps
  // test mask.empty() to choose between whole-picture and masked work.
  std::span<const float> mask;
  if (sky_mask.size() == n && n > 0 &&
      std::any_of(sky_mask.begin(), sky_mask.end(), [](float m) { return m < 0.5f; })) {
    mask = sky_mask;
  }

  // Sky neutralisation.
  const std::array<float, 3> b = sky_levels(image, mask);
  // Sky levels of 0.10, 0.12 and 0.14 give A = 0.12 and offsets of +0.02, 0 and -0.02. A is needed
  // even without neutralising, as the gains pivot about it.
  const float A = mean3(b);
  std::array<float, 3> d{0, 0, 0};
  if (neutralise) {
    for (std::size_t c = 0; c < 3; ++c) {
      d[c] = A - b[c];
      offset_plane(image.plane_mut(c), mask, d[c]);
    }
  }
  report.offsets = d;
  if (filter_is_narrowband(filter)) {
    report.text = narrowband_text;
    return report;
  }

  // Candidate stars on the luminance of the neutralised picture.
  const std::vector<float> lum = imagebuf::luminance(image);
  const stars::StarList found = stars::detect_stars(lum, image.width, image.height, detect_options());
  std::vector<stars::StarRecord> candidates;
  for (const stars::StarRecord& s : found.stars) {
    if (s.saturated || !(s.flux > 0.0f)) continue;
    if (!mask.empty()) {
      // A centre just outside the picture can round to -1, so it is raised to 0 before the
      // unsigned index is formed.
      const long x = std::max(round_away(s.x), 0L), y = std::max(round_away(s.y), 0L);
      if (x >= static_cast<long>(image.width) || y >= static_cast<long>(image.height)) continue;
      if (!(mask[static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)] > 0.5f)) continue;
    }
    candidates.push_back(s);
  }
  // Set ahead of the checks so that the next three early returns carry it.
  report.text = too_few_text;
  if (candidates.size() < min_measured_stars) return report;

  StarRatios ratios = measure_stars(image, candidates);
  const std::uint64_t measured = ratios.red_green.size();
  // Counted again because measure_stars drops candidates with a short ring or a weak signal.
  if (measured < min_measured_stars) return report;
  const float rho = stats::upper_median(ratios.red_green);
  const float beta = stats::upper_median(ratios.blue_green);
  if (!(std::isfinite(rho) && rho > 0.0f && std::isfinite(beta) && beta > 0.0f)) return report;
  const GainDecision g = star_gains(rho, beta);
  report.stars = measured;
  if (!g.neutral) {
    report.text = fmt::format(
        "background neutralised, star colours left untouched: the {} stars measured are far from "
        "neutral (R x{:.2f}, G x{:.2f}, B x{:.2f}), which is a dual-band filter or a strong cast "
        "rather than a white balance to apply",
        measured, g.trial[0], g.trial[1], g.trial[2]);
    return report;
  }

  // White balance about the sky level A.
  for (std::size_t c = 0; c < 3; ++c) {
    // Scaling the distance from A leaves a sample at A unchanged. With A = 0.12 and gain 1.25,
    // 0.20 becomes 0.22; a mask value of 0.5 goes half way, to 0.21.
    const float gain = g.applied[c];
    if (mask.empty()) {
      per_pixel(image.plane_mut(c), mask, [A, gain](float v, float) { return A + (v - A) * gain; });
    } else {
      per_pixel(image.plane_mut(c), mask,
                [A, gain](float v, float m) { return (1.0f - m) * v + m * (A + (v - A) * gain); });
    }
  }
  report.gains = g.applied;

  // Re-neutralise what the gains moved.
  if (neutralise) {
    const std::array<float, 3> b2 =
        mask.empty() ? std::array<float, 3>{imagebuf::plane_sky_median(image, 0),
                                            imagebuf::plane_sky_median(image, 1),
                                            imagebuf::plane_sky_median(image, 2)}
                     : sky_levels(image, mask);
    const float A2 = mean3(b2);
    for (std::size_t c = 0; c < 3; ++c) {
      const float d2 = A2 - b2[c];
      offset_plane(image.plane_mut(c), mask, d2);
      // Reports the sum of the shifts made before and after the gains.
      report.offsets[c] = d[c] + d2;
    }
  }

  if (mask.empty()) {
    report.text = fmt::format("background neutralised, white balance from {} stars (R x{:.2f}, G x{:.2f}, B x{:.2f})",
                              measured, g.applied[0], g.applied[1], g.applied[2]);
    return report;
  }

  // The foreground under its own illuminant.
  const std::string little_foreground = fmt::format(
      "sky background neutralised and white balanced from {} stars; too little foreground to "
      "balance separately",
      measured);
  // Strides through large planes: 24,000,000 pixels give a step of 120 and visit 200,000
  // positions.
  const std::size_t step = std::max<std::size_t>(1, n / 200000);
  std::array<float, 3> f{};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto p = image.plane(c);
    std::vector<float> samples;
    for (std::size_t i = 0; i < n; i += step) {
      // The 0.35 limit keeps pixels in the soft transition to the sky out of the foreground
      // median.
      if (mask[i] < 0.35f && std::isfinite(p[i]) && p[i] > 0.0f) samples.push_back(p[i]);
    }
    // All three medians are found before any foreground gain is applied, so a return here never
    // leaves just some channels balanced.
    if (samples.size() < 512) {
      report.text = little_foreground;
      return report;
    }
    f[c] = stats::upper_median(samples);
  }
  const float M = mean3(f);
  if (M <= 1e-6f) {
    report.text = little_foreground;
    return report;
  }
  std::array<float, 3> hgain{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Goes three quarters of the way to equal medians, which bounds the gain to 0.625 to 1.75.
    // Medians of 0.10, 0.20 and 0.30 have mean 0.20 and give gains of 1.75, 1.0 and 0.75.
    hgain[c] = 1.0f + 0.75f * (num::clamp(M / num::fmax_nan(f[c], 1e-6f), 0.5f, 2.0f) - 1.0f);
    if (std::fabs(hgain[c] - 1.0f) < 1e-4f) continue;
    const float gc = hgain[c];
    // The gain fades out as the mask rises: 1.75 acts in full at m = 0, as 1.3 at m = 0.6 and not
    // at all at m = 1.
    per_pixel(image.plane_mut(c), mask, [gc](float v, float m) { return v * ((1.0f - m) * (gc - 1.0f) + 1.0f); });
  }
  report.text = fmt::format(
      "sky white balanced from {} stars; the foreground balanced separately for its own illuminant "
      "({:.2f}x green)",
      measured, hgain[1]);
  return report;
}

}  // namespace nightloom::colour_balance
