#include "pipeline/finish/learned_stages.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "engine/finishing/rank_select.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/restoration/network_evaluation.hpp"
#include "engine/restoration/peak_measures.hpp"
#include "engine/restoration/restoration_guard.hpp"
#include "engine/restoration/tiled_restoration.hpp"
#include "engine/restoration/wavelet_denoise.hpp"
#include "engine/stars/star_background.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/grid_plane.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/finishing_stages.hpp"
#include "pipeline/finish/learned_stages_planes.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_progress.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

using Plane = std::vector<float>;

bool env_present(const EnvLookup& env, std::string_view name) { return env(name).has_value(); }

/// A switch that counts only with a value that is valid UTF-8.
bool env_utf8(const EnvLookup& env, std::string_view name) {
  const auto v = env(name);
  return v && crash::is_valid_utf8(*v);
}

/// Element floor(n/2) (total order) of the finite values at 0, step, 2 step, ...
/// of f(i) for i below n; none when there is none. Selected on the pool by
/// rank (two counting passes), without gathering the values.
template <class F>
std::optional<float> strided_finite_median(std::size_t n, std::size_t step, F&& f) {
  const std::size_t m = n == 0 ? 0 : (n - 1) / step + 1;
  const auto picked = rank::upper_median(m, [&](std::size_t j, float& v) {
    v = f(j * step);
    return std::isfinite(v);
  });
  if (!picked) return std::nullopt;
  return picked->value;
}

Plane blur(std::span<const float> p, std::size_t w, std::size_t h, float sigma) {
  return planetary::gaussian_blur(p, w, h, sigma);
}

/// Sky background of a plane: background grid of tile 64 at every pixel.
Plane sky_plane(std::span<const float> p, std::size_t w, std::size_t h) {
  return grid_to_plane_par(stars::background_grid(p, w, h, 64));
}

/// The same written into `out`.
void sky_plane_into(std::span<const float> p, std::size_t w, std::size_t h, WorkPlane& out) {
  const stars::BackgroundGrid grid = stars::background_grid(p, w, h, 64);
  out.resize(grid.width * grid.height);
  (void)grid_to_plane_into(grid, out);
}

/// The per-sample pass over [0, n) on the pool.
template <class F>
void each(std::size_t n, F&& f) {
  par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  });
}

std::optional<float> parse_f32(std::string_view s) {
  float v = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  return v;
}

/// Restored luminance through the per-thread cache when it is switched on.
/// With the cache on, the plane is read in place from the cache (nothing
/// else on this thread touches the cache while the pass runs); with it off,
/// it is held in `own`.
const Plane& restore_cached(const learned::Model& model, std::span<const float> lum, std::size_t w, std::size_t h,
                            Plane& own) {
  const auto run = [&]() -> Plane {
    count_learned_evaluation();
    auto r = learned::restore_tiled(model, lum, w, h, long_step_progress());
    if (!r) return Plane(lum.begin(), lum.end());  // a model that does not fit changes nothing
    return std::move(*r);
  };
  if (!learned_cache_enabled()) {
    own = run();
    return own;
  }
  const std::uint64_t key = learned_cache_key(lum, w, h);
  auto& cache = learned_result_cache();
  if (!cache || cache->key != key) cache = LearnedResultCache{key, run()};
  return cache->plane;
}

/// t = clamp((3.5 - r) / 1.5, 0, 1): 1 out to radius 2, 0 from 3.5.
float disc_taper(int dx, int dy) {
  const float r = std::sqrt(static_cast<float>(dx * dx + dy * dy));
  return num::clamp((3.5f - r) / 1.5f, 0.0f, 1.0f);
}

/// Calls f(index, t) for the in-picture pixels of the 7 x 7 square around (x, y).
template <class F>
void around(std::size_t x, std::size_t y, std::size_t w, std::size_t h, F&& f) {
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      const auto px = static_cast<std::ptrdiff_t>(x) + dx, py = static_cast<std::ptrdiff_t>(y) + dy;
      if (px < 0 || py < 0 || px >= static_cast<std::ptrdiff_t>(w) || py >= static_cast<std::ptrdiff_t>(h)) continue;
      f(static_cast<std::size_t>(py) * w + static_cast<std::size_t>(px), disc_taper(dx, dy));
    }
  }
}

std::vector<float> finite_every(std::span<const float> p, std::size_t step) {
  std::vector<float> v;
  v.reserve(p.size() / step + 1);
  for (std::size_t i = 0; i < p.size(); i += step)
    if (std::isfinite(p[i])) v.push_back(p[i]);
  return v;
}

}  // namespace

std::uint64_t learned_cache_key(std::span<const float> plane, std::size_t width, std::size_t height) noexcept {
  std::uint64_t key = (static_cast<std::uint64_t>(height) + (static_cast<std::uint64_t>(width) << 32)) ^
                      0xcbf29ce484222325ull;
  for (const float v : plane) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    key = (key ^ bits) * 0x100000001b3ull;
  }
  return key;
}

float learned_pixel_change(float l, float r, float b, float s, float k) noexcept {
  // Both roads are formed and one is selected, so that a pass over a noisy
  // sky (where the sign of the change is a coin toss) does not branch.
  const float wgt = num::clamp((b + 20.0f * s - l) / (10.0f * s), 0.0f, 1.0f);
  const float c = (l - r) * wgt;
  const float capped = std::min(c, std::max(l - (b - k * s), 0.0f));
  const float out = c <= 0.0f ? c : capped;
  return std::isfinite(r) ? out : 0.0f;
}

void learned_pass(ImageBuf& picture, const learned::Model& model, bool hold_stars, const EnvLookup& env) {
  stage_checkpoint(picture, "pre_unet");
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (n > 0 && picture.channels > 0) {
    // Five working planes (luminance, sky then change, two for the masks,
    // one inside the blur) are taken once and written before they are
    // read; nothing is zero-filled.
    WorkPlane lum;
    if (picture.channels >= 2) {
      lum.resize(n);
      if (!imagebuf::luminance_into(picture, lum)) std::fill(lum.begin(), lum.end(), 0.0f);
    } else {
      lum.assign(picture.data.begin(), picture.data.begin() + static_cast<std::ptrdiff_t>(std::min(n, picture.data.size())));
    }
    Plane own_restored;
    const Plane& restored = restore_cached(model, lum, w, h, own_restored);
    WorkPlane sky;
    sky_plane_into(lum, w, h, sky);

    const std::size_t common = std::min(lum.size(), sky.size());
    const float s = strided_finite_median(common, 7, [&](std::size_t i) { return std::fabs(lum[i] - sky[i]); })
                        .transform([](float m) { return m * 1.4826f + 1e-6f; })
                        .value_or(1e-6f);

    // The change, faded out above the sky and kept from darkening below it.
    // Each sample reads only its own sky sample, so the change is written
    // over the sky, unless the statistics read the sky again at the end.
    const bool diag = env_utf8(env, "NIGHTLOOM_DIAG_STATS");
    const float k = hold_stars ? 3.0f : 0.0f;
    const std::size_t nc = std::min({lum.size(), restored.size(), sky.size()});
    WorkPlane own_change;
    WorkPlane& change = diag ? own_change : sky;
    change.resize(n);
    each(nc, [&](std::size_t i) { change[i] = learned_pixel_change(lum[i], restored[i], sky[i], s, k); });
    std::fill(change.begin() + static_cast<std::ptrdiff_t>(std::min(nc, n)), change.end(), 0.0f);

    // Structure mask from a band-pass D of the luminance; D is formed where
    // it is read (its spread from every 5th sample, then the clamped mask),
    // and the smoothed mask is written over the wide blur.
    PlaneBlur blur;
    WorkPlane mask, wide;
    blur(lum, w, h, 1.2f, mask);
    blur(lum, w, h, 4.0f, wide);
    const float sd =
        strided_finite_median(mask.size(), 5, [&](std::size_t i) { return std::fabs(mask[i] - wide[i]); })
            .transform([](float m) { return m * 1.4826f + 1e-9f; })
            .value_or(1e-9f);
    each(n, [&](std::size_t i) { mask[i] = num::clamp(((mask[i] - wide[i]) / sd - 3.0f) * 0.5f, 0.0f, 1.0f); });
    WorkPlane& smooth = wide;
    blur(mask, w, h, 2.0f, smooth);

    // On structure only the fine part of the change remains; it is written
    // over the unsmoothed mask.
    WorkPlane& fine = mask;
    blur(change, w, h, 1.0f, fine);
    each(n, [&](std::size_t i) { fine[i] = change[i] - std::min(smooth[i] * 2.5f, 1.0f) * fine[i]; });
    WorkPlane& f = fine;
    // The star hold, when it is not needed on its own by the statistics, is
    // applied together with the strength in the final pass.
    const float* held = nullptr;

    if (hold_stars) {
      stars::StarDetectOptions o{5, 900, 40000, 20000, 64, 5.0f, 0.985f, 30.0f, false};
      stars::DetectScratch scratch;
      const stars::StarList found = stars::detect_stars(lum, w, h, o, scratch);
      WorkPlane& hold = smooth;  // the structure mask is no longer needed
      std::fill(hold.begin(), hold.end(), 0.0f);
      for (const auto& st : found.stars) {
        const float r = std::max(1.5f * st.fwhm, 2.5f);
        const auto reach = static_cast<std::ptrdiff_t>(std::ceil(r));
        const auto cx = static_cast<std::ptrdiff_t>(std::round(st.x));
        const auto cy = static_cast<std::ptrdiff_t>(std::round(st.y));
        for (std::ptrdiff_t dy = -reach; dy <= reach; ++dy) {
          for (std::ptrdiff_t dx = -reach; dx <= reach; ++dx) {
            const std::ptrdiff_t px = cx + dx, py = cy + dy;
            if (px < 0 || py < 0 || px >= static_cast<std::ptrdiff_t>(w) || py >= static_cast<std::ptrdiff_t>(h))
              continue;
            const float ddx = static_cast<float>(px) - st.x, ddy = static_cast<float>(py) - st.y;
            const float d = std::sqrt(ddx * ddx + ddy * ddy);
            const float v = num::clamp((r - d) / (0.4f * r), 0.0f, 1.0f);
            float& hv = hold[static_cast<std::size_t>(py) * w + static_cast<std::size_t>(px)];
            hv = std::max(hv, v);
          }
        }
      }
      if (diag) {
        std::fputs(fmt::format("starhold: {} stars (w {})\n", found.stars.size(), w).c_str(), stderr);
        each(n, [&](std::size_t i) { f[i] *= 1.0f - hold[i]; });
      } else {
        held = hold.data();
      }
    }

    if (diag) {
      double raw = 0, fin = 0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < nc; ++i) {
        if (!(std::fabs(lum[i] - sky[i]) < 3.0f * s)) continue;
        raw += std::isfinite(restored[i]) ? static_cast<double>(lum[i] - restored[i]) : 0.0;
        fin += static_cast<double>(f[i]);
        ++count;
      }
      const double div = count ? static_cast<double>(count) : 1.0;
      std::fputs(fmt::format("unet sky removal: raw {:+.5} final {:+.5} (sigma {:.5})\n", raw / div, fin / div, s)
                     .c_str(),
                 stderr);
    }

    const float strength = learned_strength();
    const bool scaled = strength < 1.0f;
    // F at pixel i: the star hold (unless already applied), then the strength.
    const auto final_change = [&](std::size_t i) {
      float fi = f[i];
      if (held) fi *= 1.0f - held[i];
      if (scaled) fi *= strength;
      return fi;
    };

    const std::size_t planes = std::min(picture.channels, picture.data.size() / n);
    float* const data = picture.data.data();
    if (learned_colour_ratio() && planes == 3) {
      float* r = data;
      float* g = r + n;
      float* b = g + n;
      each(n, [&](std::size_t i) {
        if (!(lum[i] > 1e-6f)) return;
        const float q = std::max((lum[i] - final_change(i)) / lum[i], 0.0f);
        r[i] = std::max(q * r[i], 0.0f);
        g[i] = std::max(q * g[i], 0.0f);
        b[i] = std::max(q * b[i], 0.0f);
      });
    } else {
      each(n, [&](std::size_t i) {
        const float fi = final_change(i);
        for (std::size_t c = 0; c < planes; ++c) data[c * n + i] = std::max(data[c * n + i] - fi, 0.0f);
      });
    }
  }
  stage_checkpoint(picture, "unet");
  if (!stage_skipped("tilt")) sky_tilt(picture);
  stage_checkpoint(picture, "tilt");
}

bool single_frame_switched_off(const EnvLookup& env) {
  if (const auto v = env("NIGHTLOOM_SINGLE_FRAME"); v && *v == "0") return true;
  return env_present(env, "NIGHTLOOM_SINGLE_FRAME_OFF");
}

std::size_t give_back_lost_stars(std::span<float> restored, std::span<const float> restored_blur,
                                 std::span<const float> frame_blur, std::span<const single_frame::Peak> stars,
                                 std::size_t width, std::size_t height) {
  if (restored.size() < width * height || restored_blur.size() < width * height ||
      frame_blur.size() < width * height)
    return 0;
  std::size_t given = 0;
  for (const auto& p : stars) {
    if (p.x >= width || p.y >= height) continue;
    if (!(single_frame::peak_height(restored_blur, width, height, p.x, p.y) < 0.6f * p.height)) continue;
    around(p.x, p.y, width, height, [&](std::size_t i, float t) {
      restored[i] = std::max(restored[i], (1.0f - t) * restored[i] + t * frame_blur[i]);
    });
    ++given;
  }
  return given;
}

namespace {

std::optional<learned::Model> single_frame_model(const EnvLookup& env) {
  return learned::load_single_frame_model(env);
}

/// The restored luminance after the repairs of invented peaks, lost stars,
/// highlights and faint stars; counts what each repair did.
struct Repaired {
  Plane r;
  std::size_t removed = 0, stars = 0, faint = 0;
};

Repaired repair_restoration(Plane r, const Plane& y, const Plane& lp, std::size_t w, std::size_t h) {
  Repaired out;
  const float noise = std::max(single_frame::noise_sigma(y, w, h), 1e-9f);

  // Invented peaks: peaks of R the frame does not show go back to their ring.
  {
    const auto py = single_frame::find_peaks(y, w, h, noise, 3.0f);
    const auto grid = single_frame::PeakGrid::build(py, w, h);
    const auto pr = single_frame::find_peaks(r, w, h, noise, 3.0f);
    const Plane r0 = r;
    std::vector<float> ring;
    ring.reserve(72);
    for (const auto& p : pr) {
      if (single_frame::has_peak_near(grid, static_cast<float>(p.x), static_cast<float>(p.y))) continue;
      ring.clear();
      for (int dy = -5; dy <= 5; ++dy) {
        for (int dx = -5; dx <= 5; ++dx) {
          if (std::max(std::abs(dx), std::abs(dy)) < 4) continue;
          const auto px = static_cast<std::ptrdiff_t>(p.x) + dx, pyy = static_cast<std::ptrdiff_t>(p.y) + dy;
          if (px < 0 || pyy < 0 || px >= static_cast<std::ptrdiff_t>(w) || pyy >= static_cast<std::ptrdiff_t>(h))
            continue;
          ring.push_back(r0[static_cast<std::size_t>(pyy) * w + static_cast<std::size_t>(px)]);
        }
      }
      const float b = ring.empty() ? 0.0f : stats::upper_median(ring);
      around(p.x, p.y, w, h, [&](std::size_t i, float t) { r[i] = t * b + (1.0f - t) * r[i]; });
      ++out.removed;
    }
  }

  const Plane by = blur(y, w, h, 1.0f);
  // Lost stars: bright frame stars the network dimmed below 60 % come back.
  {
    const auto p5 = single_frame::find_peaks(y, w, h, noise, 5.0f);
    const Plane br = blur(r, w, h, 1.0f);
    out.stars = give_back_lost_stars(r, br, by, p5, w, h);
  }

  // Highlights keep the frame's values.
  {
    Plane m(by.size());
    each(by.size(), [&](std::size_t i) { m[i] = num::clamp((by[i] - 0.55f) / 0.15f, 0.0f, 1.0f); });
    m = blur(m, w, h, 2.0f);
    each(r.size(), [&](std::size_t i) {
      const float m2 = std::min(3.0f * m[i], 1.0f);
      r[i] = r[i] * (1.0f - m2) + y[i] * m2;
    });
  }

  // Faint stars the plain finish shows and the network lost.
  {
    const auto p3 = single_frame::find_peaks(y, w, h, noise, 3.0f);
    const Plane blp = blur(lp, w, h, 1.0f);
    const Plane br2 = blur(r, w, h, 1.0f);
    for (const auto& p : p3) {
      const float hp = single_frame::peak_height(blp, w, h, p.x, p.y);
      if (hp < 0.5f * p.height) continue;
      const float hr = single_frame::peak_height(br2, w, h, p.x, p.y);
      if (hr >= 0.6f * hp) continue;
      around(p.x, p.y, w, h, [&](std::size_t i, float t) { r[i] = std::max(r[i], (1.0f - t) * r[i] + t * lp[i]); });
      ++out.faint;
    }
  }
  out.r = std::move(r);
  return out;
}

/// The restored luminance put back into the colours, in place: each plane
/// is blurred before it is changed, and each pixel reads only itself.
void recolour(ImageBuf& p, const Plane& y, const Plane& r) {
  const ImageBuf& picture = p;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const std::size_t planes = std::min(picture.channels, n ? picture.data.size() / n : 0);
  if (picture.channels <= 2) {
    for (std::size_t c = 0; c < planes; ++c) {
      float* d = p.data.data() + c * n;
      each(n, [&](std::size_t i) {
        if (std::isfinite(r[i])) d[i] = std::max(d[i] + (r[i] - y[i]), 0.0f);
      });
    }
    return;
  }
  std::vector<float> ys = finite_every(y, 7);
  const float my = ys.empty() ? 0.0f : stats::upper_median(ys);
  const float sy = single_frame::mad_sigma(finite_every(y, 7));
  const float s1 = std::max(sy, 1e-6f);
  PlaneBlur blur_into;
  WorkPlane by2, bp;
  blur_into(y, w, h, 2.0f, by2);
  for (std::size_t c = 0; c < planes; ++c) {
    blur_into(picture.plane(c), w, h, 2.0f, bp);
    float* d = p.data.data() + c * n;
    each(n, [&](std::size_t i) {
      if (!std::isfinite(y[i]) || !std::isfinite(r[i])) return;
      const float wgt = num::clamp((by2[i] - my - 2.0f * s1) / (6.0f * s1), 0.0f, 1.0f);
      const float ratio = by2[i] > 1e-6f ? bp[i] / by2[i] : 1.0f;
      d[i] = std::max(d[i] + (r[i] - y[i]) * ((1.0f - wgt) + wgt * ratio), 0.0f);
    });
  }
}

}  // namespace

SingleFrameResult single_frame_restoration(ImageBuf& picture, const std::optional<SceneMeasurement>& measurement,
                                           std::uint8_t picture_source, bool learned, const EnvLookup& env) {
  SingleFrameResult result;
  if (!measurement || !measurement->single_frame || single_frame_switched_off(env) || !learned ||
      picture_source > 3)
    return result;

  const bool hold = !measurement->small_aperture;
  ImageBuf plain = picture;
  if (auto unet = learned::load_unet_model(env)) {
    learned_pass(plain, *unet, hold, env);
    result.plain_finish_learned = true;
  }

  const std::optional<learned::Model> model = single_frame_model(env);
  if (!model) {
    set_render_note(std::string(single_frame_missing_note));
    result.outcome = SingleFrameOutcome::model_missing;
    return result;
  }

  const auto set_aside = [&](std::string_view reason) {
    restoration_set_aside_note(reason);
    picture = std::move(plain);
    result.outcome = SingleFrameOutcome::set_aside;
    return result;
  };

  const std::size_t w = picture.width, h = picture.height;
  if (w < 64 || h < 64 || plain.width != w || plain.height != h || plain.channels != picture.channels)
    return set_aside("the picture is too small");

  const Plane y = imagebuf::luminance(picture);
  const float s7 = single_frame::mad_sigma(finite_every(y, 7));
  if (s7 < 0.0015686f) return set_aside(fmt::format("the picture is too smooth to read its noise (sigma {:.5f})", s7));

  auto restored = learned::restore_tiled_asinh(*model, y, w, h, long_step_progress());
  if (!restored) return set_aside(restored.error());

  const Plane lp = imagebuf::luminance(plain);
  Repaired rep = repair_restoration(std::move(*restored), y, lp, w, h);
  // From here the picture itself holds the mix: a guard that fails puts the
  // plain finish in its place, one that passes keeps it.
  recolour(picture, y, rep.r);
  rep.r = Plane();
  ImageBuf& mix = picture;
  each(mix.data.size(), [&](std::size_t i) { mix.data[i] = 0.7f * mix.data[i] + 0.3f * plain.data[i]; });

  const Plane ym = imagebuf::luminance(mix);
  const single_frame::GuardReport report = single_frame::guard_restoration(y, ym, std::span<const float>(lp), w, h);
  const std::string summary = single_frame::guard_summary(report);
  if (report.reasons) return set_aside(fmt::format("{} ({})", *report.reasons, summary));

  set_render_note(fmt::format(
      "Single-frame restoration: our model cleaned and sharpened the frame and was mixed {:.0f}% with the plain "
      "finish; {} peaks the frame does not show were taken out, {} stars the model lost were given back from the "
      "frame and {} faint stars from the plain finish; the guard passed ({}).",
      70.0, rep.removed, rep.stars, rep.faint, summary));
  result.outcome = SingleFrameOutcome::passed;
  return result;
}

void learned_denoise(ImageBuf& picture, const EnvLookup& env) {
  learned_denoise(picture, learned::load_plain_denoiser(env));
}

void learned_denoise(ImageBuf& picture, const std::optional<learned::Model>& model) {
  if (!model) return;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const Plane y = imagebuf::luminance(picture);
  Plane d = y;
  if (n > 0) {
    std::vector<float> samples = finite_every(y, 7);
    if (samples.size() >= 16) {
      const float m = stats::upper_median(samples);
      for (float& v : samples) v = std::fabs(v - m);
      const float s = 1.4826f * stats::upper_median(samples) + 1e-6f;
      const std::size_t margin = model->layers.size();
      for (std::size_t y0 = 0; y0 < h; y0 += 256) {
        for (std::size_t x0 = 0; x0 < w; x0 += 256) {
          const std::size_t x1 = std::min(x0 + 256, w), y1 = std::min(y0 + 256, h);
          const std::size_t ex0 = x0 > margin ? x0 - margin : 0, ey0 = y0 > margin ? y0 - margin : 0;
          const std::size_t ex1 = std::min(x1 + margin, w), ey1 = std::min(y1 + margin, h);
          const std::size_t rw = ex1 - ex0, rh = ey1 - ey0;
          learned::Planes in(1, std::vector<float>(rw * rh));
          for (std::size_t yy = 0; yy < rh; ++yy)
            for (std::size_t xx = 0; xx < rw; ++xx) {
              const float v = y[(ey0 + yy) * w + ex0 + xx];
              in[0][yy * rw + xx] = std::isfinite(v) ? (v - m) / s : 0.0f;
            }
          const auto out = learned::run_chain(*model, in, rw, rh);
          if (!out || out->empty() || (*out)[0].size() < rw * rh) continue;
          const std::vector<float>& nz = (*out)[0];
          for (std::size_t yy = y0; yy < y1; ++yy)
            for (std::size_t xx = x0; xx < x1; ++xx) {
              const std::size_t i = yy * w + xx;
              const float v = nz[(yy - ey0) * rw + (xx - ex0)];
              if (std::isfinite(y[i]) && std::isfinite(v)) d[i] = y[i] - s * v;
            }
        }
      }
    }
  }
  if (n == 0) return;
  const Plane bg = sky_plane(y, w, h);
  const std::size_t common = std::min({y.size(), bg.size(), d.size()});
  const float sb = strided_finite_median(std::min(y.size(), bg.size()), 7,
                                         [&](std::size_t i) { return std::fabs(y[i] - bg[i]); })
                       .transform([](float v) { return 1.4826f * v + 1e-6f; })
                       .value_or(1e-6f);
  Plane removed(n, 0.0f);
  each(common, [&](std::size_t i) {
    if (!std::isfinite(d[i])) return;
    const float wgt = num::clamp((bg[i] + 20.0f * sb - y[i]) / (10.0f * sb), 0.0f, 1.0f);
    removed[i] = wgt * (y[i] - d[i]);
  });
  const std::size_t planes = std::min(picture.channels, picture.data.size() / n);
  for (std::size_t c = 0; c < planes; ++c) {
    float* p = picture.data.data() + c * n;
    each(n, [&](std::size_t i) { p[i] = std::max(p[i] - removed[i], 0.0f); });
  }
}

float wavelet_noise_factor(float sigma) noexcept {
  if (sigma < 0.004f) return 0.4f;
  if (sigma < 0.01f) return 0.6f;
  if (sigma < 0.02f) return 0.8f;
  return 1.2f;
}

void wavelet_denoise_stage(ImageBuf& picture, float strength) {
  // The luminance and its finest layer are given back before the denoise
  // takes its own planes.
  float sigma = 0.0f;
  if (const Plane y = imagebuf::luminance(picture); !y.empty()) {
    const auto layers = wavelet::decompose(y, picture.width, picture.height, 1);
    std::vector<float> c;
    if (!layers.layers.empty()) {
      const auto& fine = layers.layers[0];
      c.reserve(fine.size() / 6 + 1);
      for (std::size_t i = 0; i < fine.size(); i += 6) c.push_back(fine[i]);
    }
    std::vector<float> sorted = c;
    const float centre = sorted.empty() ? 0.0f : stats::upper_median(sorted);
    sigma = stats::mad_sigma(c, centre);
  }
  const float factor = wavelet_noise_factor(sigma);
  denoise::denoise_in_place(picture, denoise::DenoiseParams{4, factor * strength, 0.65f, 4.0f, false});
}

namespace {
/// Mean of the 4th and 5th smallest of eight values (total order).
float median8(std::array<float, 8> v) {
  std::sort(v.begin(), v.end(), num::TotalOrderLess{});
  return (v[3] + v[4]) * 0.5f;
}
}  // namespace

void repair_single_pixels(ImageBuf& picture) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (w < 5 || h < 5) return;
  const Plane y = imagebuf::luminance(picture);
  std::vector<float> samples;
  for (std::size_t yy = 2; yy + 2 < h; yy += 3)
    for (std::size_t xx = 2; xx + 2 < w; xx += 3) {
      const auto [med8, ring] = denoise::neighbour_medians_at(y, w, xx, yy);
      samples.push_back(y[yy * w + xx] - med8);
    }
  if (samples.size() < 64) return;
  std::vector<float> sorted = samples;
  const float centre = stats::upper_median(sorted);
  const float sigma = stats::mad_sigma(samples, centre);
  const float t = 3.0f * num::fmax_nan(sigma, 0.0019608f);

  ImageBuf out = picture;
  const std::size_t planes = std::min(picture.channels, picture.data.size() / n);
  par::for_rows(h, w, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t yy = std::max<std::size_t>(r0, 2); yy < std::min(r1, h - 2); ++yy) {
      for (std::size_t xx = 2; xx + 2 < w; ++xx) {
        const auto [med8, ring] = denoise::neighbour_medians_at(y, w, xx, yy);
        const float e = y[yy * w + xx] - med8;
        const bool bright = e > t && med8 - ring < 0.25f * e;
        const bool dark = -e > t && ring - med8 < 0.25f * -e;
        if (!bright && !dark) continue;
        for (std::size_t c = 0; c < planes; ++c) {
          const float* p = picture.data.data() + c * n;
          const std::size_t i = yy * w + xx;
          out.data[c * n + i] = median8({p[i - w - 1], p[i - w], p[i - w + 1], p[i - 1], p[i + 1], p[i + w - 1],
                                         p[i + w], p[i + w + 1]});
        }
      }
    }
  });
  picture = std::move(out);
}

float dso_denoise_factor(const EnvLookup& env) {
  const auto v = env("NIGHTLOOM_DSO_DENOISE");
  if (!v || !crash::is_valid_utf8(*v)) return 1.0f;
  return parse_f32(*v).value_or(1.0f);
}

SingleFrameOutcome single_frame_stage(FinishContext& ctx, const EnvLookup& env) {
  const FinishRequest& rq = ctx.request;
  const SingleFrameResult r =
      single_frame_restoration(ctx.picture, rq.measurement, rq.picture_source, rq.learned, env);
  ctx.plain_finish_learned = r.plain_finish_learned;
  return r.outcome;
}

void restoration_stage(FinishContext& ctx, const EnvLookup& env) {
  const FinishRequest& rq = ctx.request;
  const std::optional<SceneMeasurement>& m = rq.measurement;
  const std::uint8_t k = rq.picture_source;
  if (k <= 3 && env_utf8(env, "NIGHTLOOM_DIAG_STATS")) {
    // The render note as the single-frame stage left it (or an earlier one).
    if (auto note = take_render_notes()) {
      std::fputs((*note + "\n").c_str(), stderr);
      set_render_note(std::move(*note));
    }
  }
  const float d = ctx.params.denoise_scale * dso_denoise_factor(env);

  const auto wavelet_and_repair = [&] {
    if (!(d > 0.0f)) return;
    wavelet_denoise_stage(ctx.picture, d);
    if (m && m->small_aperture && m->deep_stack && ctx.picture.width >= 5 && ctx.picture.height >= 5)
      repair_single_pixels(ctx.picture);
  };

  if (!rq.learned || k > 3) {
    if (k <= 3) wavelet_and_repair();
    return;
  }

  const SingleFrameOutcome sf = ctx.single_frame;
  // A passed restoration changed the picture itself; a set-aside one left
  // the plain finish, which counts as restored only when it carried the
  // learned pass.
  const bool restored_already =
      sf == SingleFrameOutcome::passed || (sf == SingleFrameOutcome::set_aside && ctx.plain_finish_learned);
  // No general U-Net: the plain denoiser, unless the learned stages are off.
  const auto no_model_road = [&] {
    ctx.learned_restored = false;
    if (!env_present(env, "NIGHTLOOM_LEARNED_OFF")) learned_denoise(ctx.picture, env);
  };
  if (restored_already) {
    ctx.learned_restored = true;
  } else if (sf == SingleFrameOutcome::set_aside) {
    no_model_road();  // the plain finish got no learned pass: there is no U-Net
  } else if (auto unet = learned::load_unet_model(env)) {
    learned_pass(ctx.picture, *unet, m && !m->small_aperture, env);
    ctx.learned_restored = true;
  } else {
    no_model_road();
  }
  wavelet_and_repair();
}

}  // namespace nightloom::pipeline
