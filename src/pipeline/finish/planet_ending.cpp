/*
 * Finishes a planetary picture in place: exposure, highlight shoulder and the user's wavelets come
 * first, then either the banded-planet treatment or a plain local-contrast boost, then the closing
 * colour and tone steps. The treatment works on luminance, and ratio_transfer carries its changes
 * back to the planes. It boosts the middle wavelet layers, shrinks the finest one and then
 * compresses highlights to bring the disc's 99th percentile back to its level at entry. That last
 * step needs the luminance taken before the boost. Statistics use rank selection with a predicate
 * that picks the pixels.
 */
#include "pipeline/finish/planet_ending.hpp"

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
#include "engine/finishing/rank_select.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/detail_kernels.hpp"
#include "pipeline/finish/finishing_stages.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

constexpr std::size_t chunk = 1 << 16;

/// The 99.9th percentile of the finite values (the rank stats::percentile_999
/// takes); 0 without one.
float p999_finite(std::span<const float> values) {
  // Splitting m into thousands and a remainder keeps the product with 999 from overflowing: 2500
  // finite values give 2 * 999 + 499 = rank 2497.
  const std::optional<rank::Selected> s = rank::select(
      values.size(),
      [&](std::size_t i, float& v) {
        v = values[i];
        return std::isfinite(v);
      },
      [](std::size_t m) { return std::min(m - 1, m / 1000 * 999 + m % 1000 * 999 / 1000); });
  return s ? s->value : 0.0f;
}

/// stats::median_p999_midpoint by rank selection.
std::optional<float> midpoint_of(std::span<const float> values) {
  const auto finite = [&](std::size_t i, float& v) {
    v = values[i];
    return std::isfinite(v);
  };
  const std::optional<rank::Selected> p = rank::select(values.size(), finite, [](std::size_t m) {
    return std::min(m - 1, m / 1000 * 999 + m % 1000 * 999 / 1000);
  });
  // Fewer than 256 finite values count as no data. Past this test the median below has values to
  // rank, so its result can be read unchecked.
  if (!p || p->count < 256) return std::nullopt;
  const float m = rank::upper_median(values.size(), finite)->value;
  const float d = p->value - m;
  // A nearly flat plane has no usable midpoint. With median 0.1 and 99.9th percentile 0.7 the
  // result is 0.4.
  if (!(d > 1e-4f)) return std::nullopt;
  return m + d * 0.5f;
}

/// The rank planetary::percentile99_at takes among n values.
std::size_t p99_rank(std::size_t n) { return std::min(n - 1, n / 100 * 99 + n % 100 * 99 / 100); }

std::size_t count_at_least(std::span<const float> values, float m) {
  return par::reduce_chunks(
      values.size(), chunk, std::size_t{0},
      [&](std::size_t lo, std::size_t hi) {
        std::size_t c = 0;
        for (std::size_t i = lo; i < hi; ++i) c += values[i] >= m ? 1 : 0;
        return c;
      },
      [](std::size_t x, std::size_t y) { return x + y; });
}

}  // namespace

void ratio_transfer(ImageBuf& picture, std::span<const float> before, std::span<const float> after) {
  const std::size_t n = picture.plane_size();
  if (picture.channels == 1) {
    std::span<float> p = picture.plane_mut(0);
    // A shorter `after` leaves the rest of the plane unchanged.
    const std::size_t m = std::min({n, after.size()});
    par::for_chunks(m, chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) p[i] = num::clamp_keep_nan(after[i], 0.0f, 1.0f);
    });
    return;
  }
  for (std::size_t c = 0; c < picture.channels; ++c) {
    std::span<float> p = picture.plane_mut(c);
    par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
      // The kernel gets a slice of the plane but the whole luminance planes, so lo tells it where
      // the slice begins.
      planetary::blend_kernel(p.subspan(lo, hi - lo), before, after, lo);
    });
  }
}

float planet_contrast_amount(const ImageBuf& picture, float a) {
  if (!(a > 0.0f)) return 0.0f;
  const std::vector<float> lum = imagebuf::luminance(picture);
  // Without this test a plane with no finite value would read as percentile 0 and get the full
  // amount.
  if (std::none_of(lum.begin(), lum.end(), [](float v) { return std::isfinite(v); })) return 0.0f;
  const float p999 = p999_finite(lum);
  // Full strength up to a percentile of 0.8, half at 0.9 and none from 1.0.
  return a * num::clamp((1.0f - p999) / 0.2f, 0.0f, 1.0f);
}

namespace {

/// recover_planet_highlights with the entry's luminance. The rounds test a
/// candidate by the luminance of its disc pixels alone; only the chosen one
/// is drawn.
void recover_from(ImageBuf& picture, const std::vector<float>& l0) {
  struct Peak {
    float v = 0.0f;
    bool any = false;
  };
  // The first largest finite value, as a scan in index order finds it.
  const Peak top = par::reduce_chunks(
      l0.size(), chunk, Peak{},
      [&](std::size_t lo, std::size_t hi) {
        Peak p;
        for (std::size_t i = lo; i < hi; ++i) {
          if (std::isfinite(l0[i]) && (!p.any || l0[i] > p.v)) p = {l0[i], true};
        }
        return p;
      },
      [](Peak acc, Peak p) { return p.any && (!acc.any || p.v > acc.v) ? p : acc; });
  // The disc is what lies above a quarter of the entry's peak. This mask stays fixed, so
  // percentiles of the entry and of the treated picture cover the same pixels.
  const float cut = 0.25f * top.v;
  const std::size_t n = l0.size();
  const auto in_disc = [&](std::size_t i) { return l0[i] > cut; };
  const std::size_t disc_count = par::reduce_chunks(
      n, chunk, std::size_t{0},
      [&](std::size_t lo, std::size_t hi) {
        std::size_t c = 0;
        for (std::size_t i = lo; i < hi; ++i) c += in_disc(i) ? 1 : 0;
        return c;
      },
      [](std::size_t x, std::size_t y) { return x + y; });
  // From here the disc has at least 256 pixels, so the rank selections over it return a value.
  if (disc_count < 256) return;
  const auto disc_value = [&](std::span<const float> plane) {
    return [&, plane](std::size_t i, float& v) {
      if (!in_disc(i)) return false;
      v = plane[i];
      return true;
    };
  };
  const float p90 =
      rank::select(n, disc_value(l0), [](std::size_t m) { return std::min(m - 1, m * 9 / 10); })->value;
  const float p0 = rank::select(n, disc_value(l0), p99_rank)->value;
  const std::vector<float> lc = imagebuf::luminance(picture);
  if (lc.size() != n) return;
  // Nothing to take back when the disc's 99th percentile has not risen above the entry's.
  if (rank::select(n, disc_value(lc), p99_rank)->value <= p0) return;
  float k = 0.0f;
  // The knee k is the median current luminance of the pixels that made up the disc's brightest
  // tenth at entry; blurred values at or below it are not compressed.
  const std::optional<rank::Selected> kb = rank::upper_median(n, [&](std::size_t i, float& v) {
    if (!(in_disc(i) && l0[i] >= p90)) return false;
    v = lc[i];
    return true;
  });
  if (kb) k = kb->value;
  // The search for the compressed peak runs from just above the knee to the present peak; if that
  // range is empty the picture stays as it is.
  float hi = p999_finite(lc);
  float lo = k + 0.0001f;
  if (hi <= lo) return;
  // Every round starts from the same picture, so its luminance, 99.9th
  // percentile and blur are the same in every round.
  const float hp = hi;
  const std::vector<float> blurred = planetary::gaussian_blur(lc, picture.width, picture.height, 4.0f);
  if (blurred.size() != n) return;
  const std::size_t channels = picture.channels;
  const std::size_t plane_n = picture.plane_size();
  const float* d = picture.data.data();
  // The luminance of pixel i of the candidate whose cores are compressed
  // with constant c (as ratio_transfer of compress_cores would leave it).
  const auto candidate_lum = [&](std::size_t i, float c) {
    const float q = blurred[i];
    // The excess x over the knee becomes x / (x / c + 1), which stays below c: with k = 0.6, c =
    // 0.2 and q = 0.8 the result is 0.7.
    const float cq = q <= k ? q : k + (q - k) / ((q - k) / c + 1.0f);
    // The blurred part alone is compressed; the fine detail lc - q is added back at full height.
    const float after = std::max(lc[i] - q + cq, 0.0f);
    if (channels == 1) return num::clamp_keep_nan(after, 0.0f, 1.0f);
    const float before = lc[i];
    float px[3];
    // With two channels the second plane serves as the third as well.
    const std::size_t planes[3] = {0, 1, std::min<std::size_t>(channels - 1, 2)};
    for (int j = 0; j < 3; ++j) {
      float v = d[planes[j] * plane_n + i];
      // Near black the change is added, since dividing by a tiny luminance would blow up the
      // factor.
      v = before > 0.001f ? after / before * v : after - before + v;
      px[j] = num::clamp_keep_nan(v, 0.0f, 1.0f);
    }
    const float rr = px[0] * 0.2126f;
    const float gg = px[1] * 0.7152f;
    const float bb = px[2] * 0.0722f;
    return (rr + gg) + bb;
  };
  bool have_best = false;
  std::optional<float> best_c;
  // Eight halvings look for the highest peak that keeps the disc's 99th percentile at or below p0,
  // which is the mildest compression that suffices.
  for (int round = 0; round < 8; ++round) {
    const float mid = (lo + hi) / 2.0f;
    std::optional<float> c;
    // Solves the compression for the constant that maps the peak hp onto mid: with k = 0.5, hp =
    // 0.9 and mid = 0.7, c = 0.4 * 0.2 / 0.2 = 0.4. Outside these bounds the denominator or c
    // would not be positive.
    if (mid > k && hp > mid) c = (hp - k) * (mid - k) / ((hp - k) - (mid - k));
    float p99 = 0.0f;
    if (c) {
      const float cc = *c;
      p99 = rank::select(
                n,
                [&](std::size_t i, float& v) {
                  if (!in_disc(i)) return false;
                  v = candidate_lum(i, cc);
                  return true;
                },
                p99_rank)
                ->value;
    } else {
      // No constant means no compression, so the unchanged picture is measured.
      p99 = rank::select(n, disc_value(lc), p99_rank)->value;
    }
    // A round that is still too bright asks for a lower peak; a passing one is remembered and a
    // higher peak is tried.
    if (p99 > p0) {
      hi = mid;
    } else {
      have_best = true;
      best_c = c;
      lo = mid;
    }
  }
  // If no round passed, or the last passing one had no constant, the picture stays as it is.
  if (have_best && best_c) {
    const std::vector<float> shaped = compress_cores(lc, blurred, k, *best_c);
    ratio_transfer(picture, lc, shaped);
  }
}

}  // namespace

void recover_planet_highlights(ImageBuf& picture, const ImageBuf& entry) {
  recover_from(picture, imagebuf::luminance(entry));
}

void treat_banded_planet(ImageBuf& picture, float a) {
  // Taken before the boost, because the recovery at the end compares against it.
  const std::vector<float> entry_lum = imagebuf::luminance(picture);
  const std::size_t w = picture.width, h = picture.height;
  if (a > 0.0f) {
    const std::vector<float>& lum = entry_lum;
    const std::optional<float> m = midpoint_of(lum);
    // Too few pixels at or above the midpoint skip the boost, but the steps after it still run.
    if (m && !lum.empty() && count_at_least(lum, *m) >= 256) {
      const wavelet::WaveletLayers split = wavelet::decompose(lum, w, h, 5);
      std::vector<float> boosted = lum;
      // The finest layer gets no gain. With a = 0.8 the others get 0.2, 0.8, 0.8 and 0.4.
      const float gains[5] = {0.0f, 0.25f * a, a, a, 0.5f * a};
      for (std::size_t k = 1; k < split.layers.size() && k < 5; ++k) add_scaled(boosted, split.layers[k], gains[k]);
      ratio_transfer(picture, lum, boosted);
    }
  }
  {
    // Measured afresh, since the boost may have changed the luminance and with it the midpoint.
    const std::vector<float> lum = imagebuf::luminance(picture);
    const std::optional<float> m = midpoint_of(lum);
    std::vector<float> denoised;
    if (m) {
      wavelet::WaveletLayers split = wavelet::decompose(lum, w, h, 1);
      if (!split.layers.empty()) {
        const std::vector<float>& fine = split.layers[0];
        const std::size_t len = std::min(lum.size(), fine.size());
        const float mv = *m;
        // Selects by luminance but yields the finest layer's coefficient, so the noise is measured
        // on the disc alone.
        const auto on_disc = [&](std::size_t i, float& v) {
          if (!(lum[i] >= mv)) return false;
          v = fine[i];
          return true;
        };
        const std::optional<rank::Selected> centre = rank::upper_median(len, on_disc);
        if (centre && centre->count >= 256) {
          const float c = centre->value;
          const float mad = rank::upper_median(len, [&](std::size_t i, float& v) {
                              // The call also loads v with the coefficient, which the next line
                              // turns into its distance from the median.
                              if (!on_disc(i, v)) return false;
                              v = std::fabs(v - c);
                              return true;
                            })->value;
          // 1.4826 times the median absolute deviation estimates sigma for normal noise, and half
          // of that is the threshold: a deviation of 0.01 gives about 0.0074. The whole layer is
          // shrunk by it, not just the disc.
          const float t = 0.5f * (1.4826f * mad);
          color::shrink(split.layers[0], t);
          denoised = wavelet::reconstruct(split);
        }
      }
    }
    // Without a denoised plane the luminance maps to itself, and the call still clamps the picture
    // to 0..1.
    ratio_transfer(picture, lum, denoised.empty() ? std::span<const float>(lum) : std::span<const float>(denoised));
  }
  recover_from(picture, entry_lum);
}

std::optional<ChannelHistograms> close_planet_render(ImageBuf& picture, const StyleParams& params,
                                                     const Adjustments& adjustments, const ColorAdjustments& colour) {
  const float s = params.saturation;
  if (std::fabs(s - 1.0f) > 0.0001f && picture.channels >= 3) {
    color::saturate_in_gamut(picture.plane_mut(0), picture.plane_mut(1), picture.plane_mut(2), s);
  }
  // A NaN contrast fails this comparison and is skipped. The curve gets half the setting, so 0.6
  // becomes 0.3.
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
  // Shoulder and clamp come before the levels, so the histograms are taken from values in range;
  // the colour tools run later and do not show in them.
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
  // Limited to one stop either way, a factor of 0.5 to 2. NaN is skipped, since it would spread to
  // the whole picture.
  if (adj.exposure && !std::isnan(*adj.exposure)) {
    scale_plane(p.data, std::exp2(num::clamp(*adj.exposure, -1.0f, 1.0f)));
  }
  if (ctx.params.highlight_protection > 0.0f) stretch::highlight_shoulder(p.data, ctx.params.highlight_protection);
  if (adj.wavelets && !planetary::wavelets_neutral(*adj.wavelets)) {
    p = planetary::detail_boost(p, *adj.wavelets, 1.0f);
    clamp01_par(p.data);
  }
  // The environment's number wins over the style's amount. The highlight rule then judges the
  // picture as exposure, shoulder and wavelets left it.
  const float a0 = planetary::env_number("NIGHTLOOM_PLANET_CONTRAST").value_or(ctx.params.local_contrast);
  const float a = planet_contrast_amount(p, num::clamp(a0, 0.0f, 2.0f));
  const std::optional<SceneMeasurement>& m = rq.measurement;
  // This branch does not ask for a > 0: with no contrast amount the treatment still denoises and
  // recovers highlights.
  if (m && rq.kind == TargetKind::solarSystem && m->banded_planet && m->relative_noise > 0.25f) {
    treat_banded_planet(p, a);
  } else if (a > 0.0f) {
    p = enhance::boost_local_contrast(p, a, 0.0f, 1.0f);
  }
  ctx.levels_histograms = close_planet_render(p, ctx.params, adj, rq.colour);
}

}  // namespace nightloom::pipeline
