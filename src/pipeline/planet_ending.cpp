/*
 * Finishes a planet's picture. planet_stage applies exposure, highlight protection and wavelets
 * first, because the local contrast amount is measured on what they leave; it then takes the
 * banded-planet treatment, the plain contrast boost or neither, and close_planet_render follows in
 * each case. The banded treatment works on luminance planes, carries the change back to the
 * channels through ratio_transfer, and lastly compares the result with the picture it began with
 * to take back highlights that grew too bright.
 */
#include "pipeline/planet_ending.hpp"

#include <algorithm>
#include <cmath>

#include "engine/finishing/detail_enhancement.hpp"
#include "engine/finishing/saturation.hpp"
#include "engine/finishing/stretch_kernels.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/lunar_shoulder.hpp"
#include "engine/planetary/planet_tests.hpp"
#include "engine/restoration/wavelet_denoise.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/detail_kernels.hpp"
#include "pipeline/finishing_stages.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

constexpr std::size_t chunk = 1 << 16;

/// The element at sorted position k of `values` (reordered).
float element_at(std::vector<float>& values, std::size_t k) { return stats::select_in_place(values, k); }

std::size_t count_at_least(std::span<const float> values, float m) {
  return static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [m](float v) { return v >= m; }));
}

}  // namespace

// A single-channel picture takes `after` directly, clamped to 0..1 with NaN kept. With more
// channels the blend kernel gets a slice of the plane but the whole of `before` and `after`, which
// is why it also needs the slice's start, lo.
void ratio_transfer(ImageBuf& picture, std::span<const float> before, std::span<const float> after) {
  const std::size_t n = picture.plane_size();
  if (picture.channels == 1) {
    std::span<float> p = picture.plane_mut(0);
    const std::size_t m = std::min({n, after.size()});
    par::for_chunks(m, chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) p[i] = num::clamp_keep_nan(after[i], 0.0f, 1.0f);
    });
    return;
  }
  for (std::size_t c = 0; c < picture.channels; ++c) {
    std::span<float> p = picture.plane_mut(c);
    par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
      planetary::blend_kernel(p.subspan(lo, hi - lo), before, after, lo);
    });
  }
}

// Fades the amount out as the picture nears full brightness: a 99.9th percentile of 0.8 or less
// keeps all of `a`, 0.9 gives (1 - 0.9) / 0.2 = half of it, and 1 or more gives 0. An amount that
// is NaN or not above 0, or a picture with no finite luminance, also gives 0.
float planet_contrast_amount(const ImageBuf& picture, float a) {
  if (!(a > 0.0f)) return 0.0f;
  const std::vector<float> lum = imagebuf::luminance(picture);
  if (std::none_of(lum.begin(), lum.end(), [](float v) { return std::isfinite(v); })) return 0.0f;
  const float p999 = stats::percentile_999(lum);
  return a * num::clamp((1.0f - p999) / 0.2f, 0.0f, 1.0f);
}

// Bisects the level that the picture's 99.9th percentile is pressed down to, and keeps the highest
// level tried whose 99th percentile on the disc is not above the entry's. The picture stays as it
// is when the disc has under 256 pixels, when it is no brighter than on entry, or when no round
// succeeds.
void recover_planet_highlights(ImageBuf& picture, const ImageBuf& entry) {
  const std::vector<float> l0 = imagebuf::luminance(entry);
  float peak = 0.0f;
  bool any = false;
  for (float v : l0) {
    if (std::isfinite(v) && (!any || v > peak)) peak = v, any = true;
  }
  std::vector<std::size_t> disc;
  for (std::size_t i = 0; i < l0.size(); ++i) {
    if (l0[i] > 0.25f * peak) disc.push_back(i);
  }
  if (disc.size() < 256) return;
  std::vector<float> values(disc.size());
  for (std::size_t j = 0; j < disc.size(); ++j) values[j] = l0[disc[j]];
  const float p90 = element_at(values, std::min(disc.size() - 1, disc.size() * 9 / 10));
  std::vector<std::size_t> bright;
  for (std::size_t i : disc) {
    if (l0[i] >= p90) bright.push_back(i);
  }
  const float p0 = planetary::percentile99_at(l0, disc);
  const std::vector<float> lc = imagebuf::luminance(picture);
  if (planetary::percentile99_at(lc, disc) <= p0) return;
  // k is the middle luminance, in the current picture, of the pixels that were brightest on entry.
  float k = 0.0f;
  if (!bright.empty()) {
    values.resize(bright.size());
    for (std::size_t j = 0; j < bright.size(); ++j) values[j] = lc[bright[j]];
    k = element_at(values, bright.size() / 2);
  }
  float hi = stats::percentile_999(lc);
  float lo = k + 0.0001f;
  if (hi <= lo) return;
  // Every round starts from the same picture, so its luminance, 99.9th
  // percentile and blur are the same in every round.
  const float hp = hi;
  const std::vector<float> blurred = planetary::gaussian_blur(lc, picture.width, picture.height, 4.0f);
  std::optional<ImageBuf> best;
  for (int round = 0; round < 8; ++round) {
    ImageBuf candidate = picture.clone();
    const float mid = (lo + hi) / 2.0f;
    if (mid > k && hp > mid) {
      // c is the value for which x * c / (x + c) takes x = hp - k to mid - k. With k = 0.6, hp = 1
      // and mid = 0.8 it is 0.4 * 0.2 / (0.4 - 0.2) = 0.4, and 0.4 * 0.4 / 0.8 is the wanted 0.2.
      // The condition above keeps the divisor, hp - mid, positive.
      const float c = (hp - k) * (mid - k) / ((hp - k) - (mid - k));
      const std::vector<float> shaped = compress_cores(lc, blurred, k, c);
      ratio_transfer(candidate, lc, shaped);
    }
    const std::vector<float> lp = imagebuf::luminance(candidate);
    // Still too bright: press harder. Otherwise keep this candidate and try a milder one; eight
    // halvings narrow the range to 1/256 of its start.
    if (planetary::percentile99_at(lp, disc) > p0) {
      hi = mid;
    } else {
      best = std::move(candidate);
      lo = mid;
    }
  }
  if (best) picture = std::move(*best);
}

void treat_banded_planet(ImageBuf& picture, float a) {
  const ImageBuf entry = picture.clone();
  const std::size_t w = picture.width, h = picture.height;
  if (a > 0.0f) {
    const std::vector<float> lum = imagebuf::luminance(picture);
    const std::optional<float> m = stats::median_p999_midpoint(lum);
    if (m && !lum.empty() && count_at_least(lum, *m) >= 256) {
      const wavelet::WaveletLayers split = wavelet::decompose(lum, w, h, 5);
      std::vector<float> boosted = lum;
      // The gains are extra amounts on top of the luminance itself. Layer 0, the one the noise
      // step below shrinks, gets none; a = 0.8 adds 0.2, 0.8, 0.8 and 0.4 of the next four.
      const float gains[5] = {0.0f, 0.25f * a, a, a, 0.5f * a};
      for (std::size_t k = 1; k < split.layers.size() && k < 5; ++k) add_scaled(boosted, split.layers[k], gains[k]);
      ratio_transfer(picture, lum, boosted);
    }
  }
  {
    const std::vector<float> lum = imagebuf::luminance(picture);
    const std::optional<float> m = stats::median_p999_midpoint(lum);
    std::vector<float> denoised;
    if (m) {
      wavelet::WaveletLayers split = wavelet::decompose(lum, w, h, 1);
      if (!split.layers.empty()) {
        std::vector<float> on_disc;
        for (std::size_t i = 0; i < lum.size() && i < split.layers[0].size(); ++i) {
          if (lum[i] >= *m) on_disc.push_back(split.layers[0][i]);
        }
        if (on_disc.size() >= 256) {
          // The threshold is half the layer's spread around its median, measured only where the
          // luminance reaches m, though the shrink then covers the whole layer. The selection
          // reorders its input, so it works on a copy.
          std::vector<float> copy = on_disc;
          const float c = element_at(copy, copy.size() / 2);
          const float t = 0.5f * stats::mad_sigma(on_disc, c);
          color::shrink(split.layers[0], t);
          denoised = wavelet::reconstruct(split);
        }
      }
    }
    ratio_transfer(picture, lum, denoised.empty() ? std::span<const float>(lum) : std::span<const float>(denoised));
  }
  recover_planet_highlights(picture, entry);
}

std::optional<ChannelHistograms> close_planet_render(ImageBuf& picture, const StyleParams& params,
                                                     const Adjustments& adjustments, const ColorAdjustments& colour) {
  const float s = params.saturation;
  if (std::fabs(s - 1.0f) > 0.0001f && picture.channels >= 3) {
    color::saturate_in_gamut(picture.plane_mut(0), picture.plane_mut(1), picture.plane_mut(2), s);
  }
  if (adjustments.contrast && std::fabs(*adjustments.contrast) >= 0.0001f) {
    contrast_curve(picture.data, 0.5f * num::clamp(*adjustments.contrast, -1.0f, 1.0f));
  }
  if (adjustments.denoise && *adjustments.denoise > 0.0f) {
    denoise::DenoiseParams dp;
    dp.layers = 2;
    dp.strength = 2.25f * *adjustments.denoise;
    dp.mask_relief = 0.0f;
    dp.chroma_boost = 4.0f;
    dp.measure_on_signal = true;
    picture = denoise::denoise_image(picture, dp);
  }
  planetary::apply_lunar_shoulder(picture);
  clamp01_par(picture.data);
  std::optional<ChannelHistograms> histograms = apply_user_levels(picture, adjustments);
  apply_colour_tools(picture, colour);
  return histograms;
}

void planet_stage(FinishContext& ctx) {
  ImageBuf& p = ctx.picture;
  const FinishRequest& rq = ctx.request;
  const Adjustments& adj = rq.adjustments;
  if (adj.exposure && !std::isnan(*adj.exposure)) {
    // Exposure is in stops, held to one either way, so the factor lies between 0.5 and 2.
    scale_plane(p.data, std::exp2(num::clamp(*adj.exposure, -1.0f, 1.0f)));
  }
  if (ctx.params.highlight_protection > 0.0f) stretch::highlight_shoulder(p.data, ctx.params.highlight_protection);
  if (adj.wavelets && !planetary::wavelets_neutral(*adj.wavelets)) {
    p = planetary::detail_boost(p, *adj.wavelets, 1.0f);
    clamp01_par(p.data);
  }
  const float a0 = planetary::env_number("NIGHTLOOM_PLANET_CONTRAST").value_or(ctx.params.local_contrast);
  const float a = planet_contrast_amount(p, num::clamp(a0, 0.0f, 2.0f));
  const std::optional<SceneMeasurement>& m = rq.measurement;
  // The banded treatment runs even with a = 0: it then skips the layer boost but still denoises
  // and checks the highlights.
  if (m && rq.kind == TargetKind::solarSystem && m->banded_planet && m->relative_noise > 0.25f) {
    treat_banded_planet(p, a);
  } else if (a > 0.0f) {
    p = enhance::boost_local_contrast(p, a, 0.0f, 1.0f);
  }
  ctx.levels_histograms = close_planet_render(p, ctx.params, adj, rq.colour);
}

}  // namespace nightloom::pipeline
