/*
 * Measures the blur of a stacked master from its own stars, derives an iteration count from that
 * blur and the scene's noise, and runs the deconvolution when the count is above zero. star_psf
 * narrows the detected stars to a core of typical width, and deep_sky_iterations holds both the
 * refusal limits and the count formula. deconvolve_deep_sky joins them; its refusal sentences
 * repeat those limits, so the two must change together.
 */
#include "engine/restoration/deep_sky_deconvolution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/restoration/deconvolution.hpp"
#include "imagebuf/stats.hpp"

namespace nightloom::deconvolve {
namespace {

// Works on its own copy, so star_psf can still hand cw to mad_sigma after taking its median.
float median_sorted(std::vector<float> v) { return stats::upper_median(v); }

// An unsigned decimal: optional '+', then digits only, without overflow.
std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap: at v = 1844674407370955161 a next digit of 5
    // still fits in 64 bits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<StarPsf> star_psf(std::span<const stars::StarRecord> stars) {
  std::vector<float> widths;
  for (const auto& s : stars)
    if (!s.saturated && std::isfinite(s.fwhm) && s.fwhm > 0.0f) widths.push_back(s.fwhm);
  if (widths.size() < 12) return std::nullopt;
  // This first median only sets a coarse window: with m1 = 4 px, widths strictly between 1 and 16
  // px remain, so far outliers do not widen the spread measured below.
  const float m1 = median_sorted(widths);
  if (!(std::isfinite(m1) && m1 > 0.0f)) return std::nullopt;
  std::vector<const stars::StarRecord*> candidates;
  for (const auto& s : stars)
    if (!s.saturated && std::isfinite(s.fwhm) && s.fwhm > 0.25f * m1 && s.fwhm < 4.0f * m1) {
      candidates.push_back(&s);
    }
  if (candidates.size() < 12) return std::nullopt;
  std::vector<float> cw;
  for (const auto* s : candidates) cw.push_back(s->fwhm);
  const float m2 = median_sorted(cw);
  // The 0.05 floor keeps the core open when the widths nearly agree and their spread is close to
  // zero: stars within 2.5 * 0.05 = 0.125 px of m2 still count.
  const float tolerance = 2.5f * std::max(stats::mad_sigma(cw, m2), 0.05f);
  std::vector<float> fw, ecc;
  for (const auto* s : candidates)
    if (std::fabs(s->fwhm - m2) <= tolerance) {
      fw.push_back(s->fwhm);
      ecc.push_back(s->eccentricity);
    }
  if (fw.size() < 10) return std::nullopt;
  const std::uint64_t used = fw.size();
  return StarPsf{used, median_sorted(std::move(fw)), median_sorted(std::move(ecc))};
}

std::uint64_t deep_sky_iterations(float s, const StarPsf& psf, const SceneMeasurement& scene) {
  if (s < 2.0f || scene.relative_noise > 0.25f || scene.bright_snr < 8.0f || psf.eccentricity > 0.75f) {
    return 0;
  }
  // Six iterations for each doubling of the object SNR above 8 (16 gives 6, 32 gives 12); the
  // inner max keeps the logarithm's argument positive.
  const float snr_part = 6.0f * std::max(std::log2(std::max(scene.object_snr, 1.0f) / 8.0f), 0.0f);
  const float blur_part = std::clamp(3.0f * (s - 2.0f), 0.0f, 12.0f);
  const float n = std::floor(snr_part + blur_part);
  // The lower bound of 3 keeps a qualifying master apart from the refusal value 0. Object SNR 32
  // and s = 3.5 give 12 + 4.5, floored to 16.
  return static_cast<std::uint64_t>(std::clamp(n, 3.0f, 24.0f));
}

DeepSkyDeconvolution deconvolve_deep_sky(const ImageBuf& master, bool small_aperture,
                                         const SceneMeasurement& scene, float grid_factor) {
  return deconvolve_deep_sky(master, small_aperture, scene, grid_factor, process_environment());
}

DeepSkyDeconvolution deconvolve_deep_sky(const ImageBuf& master, bool small_aperture,
                                         const SceneMeasurement& scene, float grid_factor,
                                         const EnvLookup& env, const std::function<void(float)>& progress) {
  DeepSkyDeconvolution out;
  const std::vector<float> L = imagebuf::luminance(master);
  const stars::StarList found =
      stars::detect_stars(L, master.width, master.height, deep_sky_detect_options(small_aperture));
  out.psf = star_psf(found.stars);
  if (!out.psf) {
    out.picture = master.clone();
    out.note = "Not enough unsaturated stars to measure the blur, so no deconvolution was attempted.";
    return out;
  }
  const StarPsf psf = *out.psf;
  const float g = grid_factor;
  // The decision is made in camera pixels: 6 px on a 2x grid is s = 3. The deconvolution below
  // still takes psf.fwhm, because it runs on the master's own grid.
  const float s = psf.fwhm / std::max(g, 1.0f);
  std::uint64_t n = deep_sky_iterations(s, psf, scene);
  if (n > 0) {
    if (const auto v = env("NIGHTLOOM_DSO_DECONV_ITERS")) {
      if (const auto forced = parse_count(*v); forced && *forced > 0) n = *forced;
    }
  }
  if (n > 0) {
    out.picture = deconvolve(master, n, true, psf.fwhm, progress);
    out.iterations = n;
    out.applied = true;
    out.note = g > 1.0f
                   ? fmt::format("Deconvolved {} iterations against a {:.2f} px PSF measured from {} stars "
                                 "({:.2f} px at the camera's scale, on a {:.1f}x grid).",
                                 n, psf.fwhm, psf.stars_used, s, g)
                   : fmt::format("Deconvolved {} iterations against a {:.2f} px PSF measured from {} stars.",
                                 n, psf.fwhm, psf.stars_used);
    return out;
  }
  // A count of 0 means one of four limits was crossed; three are tested here, so the last branch
  // stands for bright_snr below 8. Another limit in deep_sky_iterations needs its own branch.
  std::string reason;
  if (s < 2.0f) {
    reason = fmt::format("stars are already {:.1f} px across at the camera's scale, which is as sharp as "
                         "this sampling records",
                         s);
  } else if (psf.eccentricity > 0.75f) {
    reason = fmt::format("stars are elongated ({:.2f}), which is tracking or tilt rather than blur",
                         psf.eccentricity);
  } else if (scene.relative_noise > 0.25f) {
    reason = fmt::format("the stack's noise is {:.0f}% of its sky level, so iterations would amplify grain "
                         "faster than they recover structure",
                         100.0f * scene.relative_noise);
  } else {
    reason = fmt::format("even the brightest structure reaches only {:.1f}x the sky noise, and below 8x "
                         "sharpening amplifies grain faster than detail; more integration is what unlocks it",
                         scene.bright_snr);
  }
  out.picture = master.clone();
  out.note = fmt::format("Deconvolution was not applied: {}.", reason);
  return out;
}

}  // namespace nightloom::deconvolve
