/*
 * Carries the star work of the finishing chain, changing the picture of a FinishContext in place.
 * render_stars_stage has to run first: it fills ctx.stars with the star lists, masks and weight,
 * from the star cache or a fresh detection, and the other stages read them. When it made the masks
 * itself, the wide mask is only completed in star_tighten_stage, so the detail and green stages
 * depend on that call even with tightening off. Amounts come from the look or the request, and
 * some can be overridden by environment variables.
 */
#include "pipeline/finish/star_stages.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/finishing/colour_cast.hpp"
#include "engine/finishing/detail_enhancement.hpp"
#include "engine/finishing/saturation.hpp"
#include "engine/finishing/star_detail.hpp"
#include "engine/finishing/star_repair.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/starmgmt/star_disc_mask.hpp"
#include "pipeline/finish/detail_kernels.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

// Values per parallel chunk. The passes here write only their own index, so the split does not
// affect the result.
constexpr std::size_t chunk = 1 << 16;

float env_amount(const char* name, float fallback) {
  return planetary::env_number(name).value_or(fallback);
}

}  // namespace

bool cache_fits(std::uint64_t cw, std::uint64_t ch, std::size_t w, std::size_t h) noexcept {
  if (cw == 0 || ch == 0) return false;
  const float s = static_cast<float>(w) / static_cast<float>(cw);
  // Scales the cache's height by the width factor and allows one scaled cache row plus two pixels
  // for rounding. A 1000x667 cache against a 500x333 picture: s = 0.5, 333.5 - 333 = 0.5, within
  // 2.5, so it fits; against 1000x700 the difference of 33 exceeds 3.
  return std::fabs(s * static_cast<float>(ch) - static_cast<float>(h)) <= s + 2.0f;
}

std::vector<stars::StarRecord> halo_star_list(std::span<const stars::StarRecord> large,
                                              std::span<const float> sky_weight, std::size_t w, std::size_t h) {
  if (sky_weight.size() != w * h || sky_weight.empty()) return {large.begin(), large.end()};
  std::vector<stars::StarRecord> out;
  for (const stars::StarRecord& s : large) {
    // Non-finite centres have no pixel to look up, so these stars are dropped, though only when
    // the weight is usable.
    if (!std::isfinite(s.x) || !std::isfinite(s.y)) continue;
    // A centre left of or above the picture is clamped to the first column or row and judged
    // there, whereas one that rounds to w or h is dropped below: x = 1199.6 at width 1200 becomes
    // 1200. The record itself keeps its unrounded centre.
    const auto x = num::sat_cast<std::uint64_t>(std::max(std::round(s.x), 0.0f));
    const auto y = num::sat_cast<std::uint64_t>(std::max(std::round(s.y), 0.0f));
    if (x >= w || y >= h) continue;
    if (sky_weight[y * w + x] > 0.5f) out.push_back(s);
  }
  return out;
}

namespace {

/// combined_star_map into a plane that is not zero-filled first.
util::OverwriteVector<float> combined_map(std::span<const float> narrow, std::span<const float> wide) {
  // Stopping at the shorter length keeps both reads in range, and an empty mask gives an empty
  // map. The pass writes all n elements, which it must, as the buffer starts without defined
  // values.
  const std::size_t n = std::min(narrow.size(), wide.size());
  util::OverwriteVector<float> out(n);
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = num::fmax_nan(narrow[i], wide[i]);
  });
  return out;
}

}  // namespace

std::vector<float> combined_star_map(std::span<const float> narrow, std::span<const float> wide) {
  const util::OverwriteVector<float> map = combined_map(narrow, wide);
  return {map.begin(), map.end()};
}

void render_stars_stage(FinishContext& ctx) {
  const std::size_t w = ctx.picture.width, h = ctx.picture.height, n = ctx.picture.plane_size();
  StarWork& sw = ctx.stars;
  const std::optional<RenderStars>& cache = render_stars_slot();
  std::vector<stars::StarRecord> large;
  if (cache && cache_fits(cache->width, cache->height, w, h)) {
    // Brings cached positions to this picture's size: a cache 1000 wide gives s = 2 for a picture
    // 2000 wide.
    const float s = static_cast<float>(w) / static_cast<float>(cache->width);
    sw.stars = scale_star_list(cache->stars, s);
    large = scale_star_list(cache->large_stars, s);
    sw.narrow_mask = resample_plane(cache->narrow_mask, cache->width, cache->height, w, h);
    sw.wide_mask = resample_plane(cache->wide_mask, cache->width, cache->height, w, h);
    // A cache without a usable narrow mask gets one drawn from its stars.
    sw.masks_made_here = sw.narrow_mask.size() != n;
    // The flag reaches further than this line: star_tighten_stage will then also replace the wide
    // mask just resampled from the cache.
    if (sw.masks_made_here) sw.narrow_mask = starmgmt::star_disc_mask(w, h, sw.stars, 1.5f);
  } else {
    RenderStarLists found = detect_render_stars(ctx.picture);
    sw.stars = std::move(found.stars);
    large = std::move(found.large_stars);
    sw.narrow_mask = starmgmt::star_disc_mask(w, h, sw.stars, 1.5f);
    // Left empty on purpose until star_tighten_stage draws it; a mask from an earlier render must
    // not remain.
    sw.wide_mask.clear();
    sw.masks_made_here = true;
  }
  const std::span<const float> sky = ctx.sky_weight();
  // Only the narrow mask is weighted, whether cached or drawn. The wide mask stays as it is, so
  // the maximum of both can still be high where the sky weight is 0.
  if (!sky.empty() && sw.narrow_mask.size() == n) {
    par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) sw.narrow_mask[i] *= sky[i];
    });
  }
  // Without a sky weight the weight stays empty, which the star size
  // reduction reads as 1 everywhere. The request holds the weight for the
  // whole render, so it is read where it lies.
  sw.weight = sky;
  // This must come before the halo list, which is chosen from sw.large_stars because the local
  // list has been moved away. On mono pictures both lists are emptied, so later stages that add
  // halo stars add none.
  sw.large_stars = ctx.is_colour() ? std::move(large) : std::vector<stars::StarRecord>{};
  sw.halo_stars = ctx.is_colour() ? halo_star_list(sw.large_stars, sky, w, h) : std::vector<stars::StarRecord>{};
}

void star_halo_stage(FinishContext& ctx) {
  if (!ctx.is_colour()) return;
  // Clipped pixels are found before the repaint, while the picture still shows them.
  const std::vector<std::uint8_t> clipped = starmgmt::clipped_pixels(ctx.picture);
  const float hue = env_amount("NIGHTLOOM_TMP_HALO_HUE", 0.0f);
  // Presence is passed beside the number because the number alone cannot tell an absent variable
  // from one that is 0 or does not parse.
  starmgmt::repair_halos(ctx.picture, ctx.stars.halo_stars, clipped, hue,
                         planetary::env_presence("NIGHTLOOM_TMP_HALO_HUE"));
}

void star_tighten_stage(FinishContext& ctx) {
  const float t = env_amount("NIGHTLOOM_TIGHTEN", ctx.params.star_tighten);
  StarWork& sw = ctx.stars;
  const bool tighten = t > 0.0f && !stage_skipped("tighten");
  // The wide mask and the tightening read the luminance of one picture:
  // it is made once for both.
  util::OverwriteVector<float> lum;
  if (tighten || (sw.masks_made_here && ctx.picture.channels >= 3)) starmgmt::luminance_copy(ctx.picture, lum);
  // Comes before the early return since later stages read the wide mask even when nothing is
  // tightened, and before the tightening so that the mask describes the stars as they were.
  if (sw.masks_made_here) {
    const std::optional<SceneMeasurement>& m = ctx.request.measurement;
    // Without a measurement this is false; a learned restoration alone does not select the compact
    // form.
    const bool compact = ctx.learned_restored && m && !m->small_aperture;
    sw.wide_mask = wide_star_mask(ctx.picture, lum, sw.stars, sw.halo_stars, compact);
  }
  if (!tighten) return;
  // Halo stars lead the list, and a star present in both lists is not merged here.
  std::vector<stars::StarRecord> list = sw.halo_stars;
  list.insert(list.end(), sw.stars.begin(), sw.stars.end());
  (void)starmgmt::tighten_stars(ctx.picture, lum, list, t, planetary::env_presence("NIGHTLOOM_TIGHTEN_DEBUG"));
}

void detail_stage(FinishContext& ctx) {
  const float factor = env_amount("NIGHTLOOM_DSO_LC", 1.0f);
  // The context's own strengths are changed, even if the stage is then skipped. A second call on
  // the same context would scale again: 0.4 with a factor of 0.5 becomes 0.2, then 0.1.
  ctx.params.local_contrast *= factor;
  ctx.params.sharpening *= factor;
  const float a = ctx.params.local_contrast, b = ctx.params.sharpening;
  // Written as negated comparisons so that a NaN strength counts as off. One strength above 0 is
  // enough to go on.
  if ((!(a > 0.0f) && !(b > 0.0f)) || stage_skipped("enhance")) return;
  const std::size_t w = ctx.picture.width;
  const std::optional<RenderStars>& cache = render_stars_slot();
  // The inverse of the factor in render_stars_stage: a cache 4000 wide and a picture 1000 wide
  // give 4. Without a cache the scale is 1.
  const float scale = cache && w > 0 ? static_cast<float>(cache->width) / static_cast<float>(w) : 1.0f;
  const StarWork& sw = ctx.stars;
  // The enhancement reads the star map from the two masks; its plane is
  // formed only for the wider clamp that needs it.
  const char* wings = std::getenv("NIGHTLOOM_DSO_WINGS");
  // Only the exact text "1" selects the wider clamp; with anything else the narrow mask alone
  // limits the change at stars.
  const bool clamp_wings = wings != nullptr && std::strcmp(wings, "1") == 0;
  util::OverwriteVector<float> star_map;
  if (clamp_wings) star_map = combined_map(sw.narrow_mask, sw.wide_mask);
  const std::span<const float> clamp_map = clamp_wings ? std::span<const float>(star_map) : sw.narrow_mask;
  if (!planetary::env_presence("NIGHTLOOM_DIAG_STAR_RINGS")) {
    // Plane by plane over the picture, the clamp included: no second picture is held.
    enhance::enhance_detail_in_place(ctx.picture, a, b, sw.narrow_mask, sw.wide_mask, scale, clamp_map);
    return;
  }
  // This path needs a second picture, because protect_stars reads the planes from before the
  // enhancement while it writes the enhanced ones. The result replaces the working picture only
  // after the last plane.
  ImageBuf enhanced = enhance::boost_local_contrast(ctx.picture, a, b, scale);
  for (std::size_t c = 0; c < enhanced.channels && c < ctx.picture.channels; ++c) {
    enhance::protect_stars(enhanced.plane_mut(c), ctx.picture.plane(c), clamp_map);
  }
  ctx.picture = std::move(enhanced);
}

void star_reduce_stage(FinishContext& ctx) {
  const float s = ctx.params.star_reduction;
  // A NaN amount ends here as well; amounts above 1 are capped in the call below.
  if (!(s > 0.0f)) return;
  const std::vector<stars::StarRecord> list = starmgmt::reduce_star_list(ctx.stars.stars, ctx.stars.halo_stars);
  starmgmt::reduce_stars(ctx.picture, list, std::min(s, 1.0f), ctx.stars.weight);
}

void star_colour_stage(FinishContext& ctx) {
  const std::optional<float>& sat = ctx.request.adjustments.star_saturation;
  // An absent, neutral (1) or NaN setting leaves the picture alone. Others are limited to 0..3, so
  // 5 acts as 3 and -1 as 0.
  if (!sat || !(std::fabs(*sat - 1.0f) > 1e-4f)) return;
  const float v = num::clamp(*sat, 0.0f, 3.0f);
  const std::size_t n = ctx.picture.plane_size();
  if (!ctx.is_colour() || !(std::fabs(v - 1.0f) >= 1e-4f) || ctx.stars.narrow_mask.size() != n) return;
  color::saturate_stars(ctx.picture.plane_mut(0), ctx.picture.plane_mut(1), ctx.picture.plane_mut(2),
                        ctx.stars.narrow_mask, v);
}

void star_green_stage(FinishContext& ctx) {
  const util::OverwriteVector<float> map = combined_map(ctx.stars.narrow_mask, ctx.stars.wide_mask);
  // This diagnostic branch returns ahead of the colour and length checks, and passes zeros where
  // the normal path uses a fitted sky.
  if (planetary::env_presence("NIGHTLOOM_DIAG_OLD_GREEN")) {
    color::cap_green_plain(ctx.picture, map, {0.0f, 0.0f, 0.0f});
    return;
  }
  if (!ctx.is_colour() || map.size() != ctx.picture.plane_size()) return;
  // The sky has to be fitted before the cap changes the green it is fitted on.
  const color::SkyModel sky = color::fit_sky_model(ctx.picture, map);
  color::cap_green_excess(ctx.picture, map, sky);
}

void narrowband_stars_stage(FinishContext& ctx) {
  const std::size_t w = ctx.picture.width, h = ctx.picture.height;
  const std::vector<float> lum = imagebuf::luminance(ctx.picture);
  const float threshold = narrowband_star_threshold(lum, w);
  std::vector<stars::StarRecord> list = find_star_peaks(lum, w, h, threshold);
  // Taken by value, so the doubled width (3 becomes 6) stays in this list and ctx.stars.halo_stars
  // keeps its own.
  for (stars::StarRecord s : ctx.stars.halo_stars) {
    s.fwhm *= 2.0f;
    list.push_back(s);
  }
  color::neutralise_narrowband_stars(ctx.picture, list);
}

}  // namespace nightloom::pipeline
