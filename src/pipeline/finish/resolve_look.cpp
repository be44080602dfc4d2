#include "pipeline/finish/resolve_look.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "engine/finishing/rank_select.hpp"
#include "engine/finishing/stretch.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/finishing_stages.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/tuning_notes.hpp"
#include "util/numeric.hpp"

namespace nightloom::pipeline {
namespace {

using num::clamp;

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view s(v);
  if (!crash::is_valid_utf8(s)) return std::nullopt;
  return s;
}

/// A parameter change recorded as a note (dropped when it moves by 1e-4 or less).
void change(std::vector<TuningNote>& notes, float& value, float to, std::string_view parameter,
            std::string_view reason) {
  push_tuning_note(parameter, reason, notes, value, to);
  value = to;
}

constexpr std::string_view kNoisySaturation = "saturation is held back on a noisy stack to avoid colour mottling";

/// Rules 1 to 7 of the scene tuning, in order, each on the values the
/// rules before left. Returns the automatic exposure.
float tune_to_scene(StyleParams& p, const SceneMeasurement& m, TargetKind kind, std::vector<TuningNote>& notes) {
  const bool fills = kind == TargetKind::milkyWay || m.subject_fills_frame;

  float sky_factor = 1.0f;
  if (!fills) {
    if (m.sky_fraction > 0.9f) sky_factor = 0.73f;
    else if (m.sky_fraction > 0.8f) sky_factor = 0.8f;
    else if (m.sky_fraction > 0.65f) sky_factor = 0.9f;
  }
  change(notes, p.target_background, clamp(p.target_background * sky_factor, 0.02f, 0.3f), "background",
         fmt::format("{:.0f}% of the frame is empty sky, so the background is set darker to keep it from washing out",
                     m.sky_fraction * 100.0f));

  const float d = m.dynamic_range;
  if (d > 250.0f) {
    change(notes, p.highlight_protection, num::fmin_nan(p.highlight_protection * 1.25f, 0.9f), "highlights",
           "the frame has a very bright core, so highlight protection is increased to keep its structure");
  } else if (d < 40.0f) {
    change(notes, p.highlight_protection, num::fmax_nan(p.highlight_protection * 0.7f, 0.2f), "highlights",
           "nothing in the frame is close to clipping, so highlight protection is relaxed for more contrast");
  }

  float e = 0.0f;
  if (d > 0.0f) e = clamp(-0.12f * std::log2(clamp(d / 60.0f, 0.5f, 2.0f)), -0.15f, 0.15f);
  if (m.small_aperture && !fills) e = num::fmin_nan(e, 0.0f);
  change(notes, p.exposure, e, "exposure",
         fmt::format("the brightest structure reaches {:.0f}x the sky noise, so the exposure is set to suit it", d));

  const float r = m.relative_noise;
  if (kind == TargetKind::solarSystem && m.banded_planet && r > 0.25f) {
    change(notes, p.saturation, (p.saturation - 1.0f) * 0.7f + 1.0f, "saturation", kNoisySaturation);
  } else if (r > 0.25f) {
    change(notes, p.denoise_scale, num::fmin_nan(p.denoise_scale * 1.5f, 2.0f), "denoise",
           "the stack is noisy, so denoising is strengthened");
    change(notes, p.local_contrast, p.local_contrast * 0.6f, "contrast",
           "contrast is held back because the stack is noisy and enhancement would amplify it");
    change(notes, p.saturation, (p.saturation - 1.0f) * 0.7f + 1.0f, "saturation", kNoisySaturation);
  } else if (m.small_aperture && m.object_snr < 10.0f) {
    change(notes, p.denoise_scale, num::fmin_nan(2.0f * p.denoise_scale, 2.0f), "denoise",
           fmt::format("the subject reaches only {:.0f}x the sky noise, so denoising is doubled to keep the grain down",
                       m.object_snr));
  } else if (r < 0.06f) {
    change(notes, p.denoise_scale, num::fmax_nan(p.denoise_scale * 0.65f, 0.3f), "denoise",
           "the stack is clean, so denoising is eased to keep fine detail");
    change(notes, p.local_contrast, num::fmin_nan(p.local_contrast * 1.2f, 1.2f), "contrast",
           "the stack is clean enough to take more local contrast");
  }

  if (m.small_aperture && !fills) {
    change(notes, p.local_contrast, p.local_contrast * 0.55f, "contrast",
           "a small-aperture stack's sky shows its grain through local contrast, so it is held at half");
  }

  const bool cluster = kind == TargetKind::globularCluster || kind == TargetKind::openCluster;
  if (!cluster && m.star_density > 2500.0f) {
    change(notes, p.star_reduction, num::fmin_nan(p.star_reduction + 0.15f, 0.75f), "stars",
           "the field is crowded with stars, so they are reduced a little to let the object through");
  } else if (m.star_density < 300.0f) {
    change(notes, p.star_reduction, num::fmax_nan(p.star_reduction * 0.5f, 0.0f), "stars",
           "the field has few stars, so they are left at full size");
  }

  if (m.saturated_fraction > 0.002f) {
    change(notes, p.highlight_protection, num::fmin_nan(p.highlight_protection * 1.3f, 0.92f), "highlights",
           "some of the stack is already at full brightness, so highlights are protected harder");
  }
  return e;
}

void apply_detail_stop(StyleParams& p, const Adjustments& a) {
  if (!a.detail || !(std::fabs(*a.detail - 1.0f) > 0.001f)) return;
  const float d = clamp(*a.detail, 0.0f, 3.0f);
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::floor(d)), 2);
  const float f = d - static_cast<float>(i);
  std::array<float, 7> I{};
  for (std::size_t j = 0; j < 7; ++j)
    I[j] = DETAIL_STOPS[i][j] + f * (DETAIL_STOPS[i + 1][j] - DETAIL_STOPS[i][j]);
  if (!a.sharpening) p.sharpening = clamp(num::fmax_nan(I[0] * p.sharpening, I[1]), 0.0f, I[2]);
  if (!a.background_correction) p.local_contrast = clamp(num::fmax_nan(I[3] * p.local_contrast, I[4]), 0.0f, I[5]);
  if (!a.denoise) p.denoise_scale = clamp(I[6] * p.denoise_scale, 0.0f, 2.0f);
  p.star_tighten = clamp(I[0] * p.star_tighten, 0.0f, 1.0f);
}

/// A bright core many times brighter than the rest of the highlights:
/// p99.99 / p99.9 of the finite luminance at every third pixel above 2.
bool has_bright_core(const ImageBuf& picture) {
  const util::OverwriteVector<float> lum = strided_luminance(picture, 3);
  const auto finite = [&](std::size_t i, float& v) {
    v = lum[i];
    return std::isfinite(v);
  };
  // Exact selections on the pool: the elements a sort of the finite values
  // would put at these indices (the values are finite, so the order of the
  // two zeros cannot change the answer below).
  std::size_t taken = 0, i999 = 0, i9999 = 0;
  const auto top = rank::select(lum.size(), finite, [&](std::size_t m) {
    taken = m;
    const float last = static_cast<float>(m - 1);
    i999 = static_cast<std::size_t>(last * 0.999f);
    i9999 = static_cast<std::size_t>(last * 0.9999f);
    return i9999;
  });
  if (!top || taken < 10000) return false;
  const auto high = rank::select(lum.size(), finite, [&](std::size_t) { return i999; });
  const float p999 = high->value;
  if (!(p999 > 1e-6f)) return false;
  return top->value / p999 > 2.0f;
}

/// Sky noise of the luminance from horizontal neighbour differences.
float neighbour_sigma(const std::vector<float>& lum, std::size_t width) {
  const std::size_t n = lum.size();
  const std::size_t q = std::max<std::size_t>(1, n / 200000);
  std::vector<float> diffs;
  diffs.reserve(n / q + 1);
  for (std::size_t i = 0; i + 1 < n; i += q) {
    if ((i + 1) % width == 0) continue;
    const float d = std::fabs(lum[i + 1] - lum[i]);
    if (std::isfinite(d)) diffs.push_back(d);
  }
  if (diffs.empty()) return 0.0f;
  const auto k = diffs.size() / 2;
  std::nth_element(diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(k), diffs.end());
  return 1.4826f * diffs[k] / std::sqrt(2.0f);
}

/// The highest black point a nightscape's landscape allows: the ground's
/// own noise floor, its median less the shadow clip factor times its robust
/// spread (the rule the stretch applies to the whole frame), never below 0.
/// The ground is where the sky weight is below 0.5. Only a weight plane of
/// the picture's size whose mean is below 0.999 has ground; without one,
/// or with too little ground to measure, there is no limit.
std::optional<float> ground_black_limit(const ImageBuf& working, std::span<const float> sky_weight,
                                        const std::optional<std::array<float, 3>>& gains = std::nullopt) {
  const std::size_t n = working.plane_size();
  if (n == 0 || working.channels == 0 || sky_weight.size() != n) return std::nullopt;
  double sum = 0.0;
  for (const float w : sky_weight) sum += static_cast<double>(w);
  if (!(sum / static_cast<double>(n) < 0.999)) return std::nullopt;

  // The grey value of the sampled ground pixels only (as imagebuf::luminance
  // gives it), every step-th pixel as the stretch's own sample.
  const std::span<const float> r = working.plane(0);
  const std::span<const float> g = working.plane(std::min<std::size_t>(1, working.channels - 1));
  const std::span<const float> b = working.plane(std::min<std::size_t>(2, working.channels - 1));
  const std::size_t step = std::max<std::size_t>(1, n / 400000);
  std::vector<float> ground;
  // Gains, when given, are the colour balance the render applies first (the
  // same products it makes).
  const bool scaled = gains && working.channels >= 3;
  for (std::size_t i = 0; i < n; i += step) {
    if (!(sky_weight[i] < 0.5f)) continue;
    const float y = working.channels == 1 ? r[i]
                    : scaled ? imagebuf::luminance_of(r[i] * (*gains)[0], g[i] * (*gains)[1], b[i] * (*gains)[2])
                             : imagebuf::luminance_of(r[i], g[i], b[i]);
    if (std::isfinite(y)) ground.push_back(y);
  }
  if (ground.size() < 256) return std::nullopt;
  const float median = stats::upper_median(ground);
  const float spread = stats::mad_sigma(ground, median);
  return num::fmax_nan(median - stretch::shadow_clip_factor() * num::fmax_nan(spread, 1e-7f), 0.0f);
}

}  // namespace

std::optional<float> ground_black_floor(const ImageBuf& master, std::span<const float> sky_weight,
                                        const Adjustments& adjustments) {
  return ground_black_limit(master, sky_weight, colour_balance_gains(adjustments));
}

StyleParams resolve_parameters(const FinishRequest& rq, std::optional<StyleTuning>& tuning) {
  const Adjustments& a = rq.adjustments;
  StyleParams p = style_params(rq.style, rq.kind, a);
  tuning.reset();
  if (rq.measurement) {
    StyleTuning t;
    t.measurement = *rq.measurement;
    const float e = tune_to_scene(p, *rq.measurement, rq.kind, t.notes);
    t.effective = {{"background", p.target_background}, {"contrast", p.local_contrast},
                   {"denoise", p.denoise_scale},        {"exposure", e},
                   {"highlights", p.highlight_protection}, {"saturation", p.saturation},
                   {"sharpening", p.sharpening},        {"stars", p.star_reduction}};
    tuning = std::move(t);

    // The user's values win over the tuning.
    if (a.black_point) p.target_background = style_params(rq.style, rq.kind, a).target_background;
    if (a.saturation) p.saturation = style_params(rq.style, rq.kind, a).saturation;
    if (a.denoise) p.denoise_scale = style_params(rq.style, rq.kind, a).denoise_scale;
    if (a.star_reduction) p.star_reduction = style_params(rq.style, rq.kind, a).star_reduction;
    if (a.highlights) p.highlight_protection = style_params(rq.style, rq.kind, a).highlight_protection;

    // The exposure scales the background here too: a user exposure thus acts twice on this path.
    const float x = a.exposure.value_or(e);
    if (std::fabs(x) > 1e-4f)
      p.target_background = clamp(p.target_background * (1.0f + clamp(x, -1.0f, 1.0f)), 0.02f, 0.4f);
  }

  apply_detail_stop(p, a);

  if (std::getenv("NIGHTLOOM_DEBUG_PARAMS") != nullptr)
    std::fputs(fmt::format("render params: {}\n", debug_form(p)).c_str(), stderr);

  if (rq.colour_source[0] % 2 == 1 && rq.colour_source[1] <= 2 && !a.saturation)
    p.saturation = (p.saturation - 1.0f) * 0.25f + 1.0f;

  if (!a.highlights && has_bright_core(rq.picture))
    p.highlight_protection = num::fmax_nan(p.highlight_protection, 0.9f);

  if (rq.picture_source == planet_source_plain) {
    p.highlight_protection = 0.0f;
    p.saturation = 1.0f;
  }
  return p;
}

float filled_sky_background(const ImageBuf& working, float target_background, float highlight_protection) {
  float T = target_background;
  if (const auto text = env_text("NIGHTLOOM_FILLED_SKY")) T = stretch::parse_f32(*text).value_or(T);

  const std::size_t n = working.plane_size();
  const std::size_t q = std::max<std::size_t>(1, n / 400000);
  const std::size_t m = q == 0 ? 0 : n / q;
  if (working.channels == 0 || m < 1000) return T;
  ImageBuf sub = ImageBuf::for_overwrite(m, 1, working.channels);
  for (std::size_t c = 0; c < working.channels; ++c) {
    const std::span<const float> src = working.plane(c);
    const std::span<float> dst = sub.plane_mut(c);
    for (std::size_t k = 0; k < m; ++k) dst[k] = src[k * q];
  }

  std::vector<float> lum;
  for (const float v : imagebuf::luminance(sub))
    if (std::isfinite(v)) lum.push_back(v);
  if (lum.size() < 1000) return T;
  std::vector<float> sorted = lum;
  std::sort(sorted.begin(), sorted.end());
  const float med = sorted[sorted.size() / 2];
  const float p15 = sorted[static_cast<std::size_t>(std::lround(static_cast<double>(sorted.size() - 1) * 0.15))];

  const float sigma = neighbour_sigma(imagebuf::luminance(working), working.width);
  const float pivot = med - num::fmax_nan(0.0f, (med - p15) - 1.04f * sigma);
  ImageBuf pivot_picture(1, 1, working.channels);
  std::fill(pivot_picture.data.begin(), pivot_picture.data.end(), pivot);

  const auto level = [&](float t) {
    const StretchParams fit = stretch::fit_stretch(sub, false, t, highlight_protection, 0.0f);
    const ImageBuf out = stretch::apply_stretch(pivot_picture, fit);
    float sum = 0.0f;
    for (const float v : out.data) sum += v;
    return sum / static_cast<float>(out.channels);
  };
  if (level(T) >= T) return T;
  if (level(0.3f) < T) return 0.3f;
  float lo = T, hi = 0.3f;
  for (int i = 0; i < 20; ++i) {
    const float mid = (lo + hi) / 2.0f;
    if (level(mid) < T) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2.0f;
}

ResolvedLook resolve_look(const FinishRequest& rq) {
  ResolvedLook out;
  out.params = resolve_parameters(rq, out.tuning);
  StyleParams& p = out.params;

  // The working copy exists only when something changes it before the
  // stretch (the colour balance) or nothing else copies the picture (the
  // planet path); otherwise the stretch reads the caller's picture and its
  // output is the working picture.
  const bool deep_sky = rq.picture_source < planet_source_first;
  const bool balanced = rq.adjustments.color_balance && rq.picture.channels >= 3;
  std::optional<ImageBuf> copy;
  if (balanced || !deep_sky) {
    copy = rq.picture.clone();
    apply_colour_balance(*copy, rq.adjustments);
  }
  const ImageBuf& working = copy ? *copy : rq.picture;

  if (rq.measurement && deep_sky && rq.measurement->subject_fills_frame)
    p.target_background = filled_sky_background(working, p.target_background, p.highlight_protection);

  if (!deep_sky) {
    out.stretch = {0.0f, 0.0f, 0.5f, 0.0f, 0.6f};
    out.picture = std::move(*copy);
    return out;
  }
  const bool small_learned = rq.learned && rq.measurement && rq.measurement->small_aperture;
  const stretch::ShadowClipFactorScope clip(small_learned ? 1.5f : 2.8f);
  const std::optional<float> black = fixed_black_point();
  out.stretch = stretch::fit_stretch(working, black.has_value(), p.target_background, p.highlight_protection,
                                     black.value_or(0.0f));
  // A black point fitted over a nightscape's whole frame sits under the
  // sky's noise and can lie above all of a dark landscape, which would come
  // out pure black. It is lowered to the ground's own floor; the fit then
  // still brings the sky to the target background.
  // A reduced copy is handed the floor measured on the full master: its own
  // box-averaged ground has less noise and a higher floor.
  const std::optional<std::optional<float>> handed = handed_ground_floor();
  if (const std::optional<float> limit = handed ? *handed : ground_black_limit(working, rq.sky_weight);
      limit && out.stretch.shadow_clip > *limit)
    out.stretch = stretch::fit_stretch(working, true, p.target_background, p.highlight_protection, *limit);
  out.picture = stretch::apply_stretch(working, out.stretch);
  return out;
}

}  // namespace nightloom::pipeline
