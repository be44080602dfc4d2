/*
 * Decides how much deconvolution and wavelet sharpening a stacked disc receives, and blends a
 * solar limb back to its unsharpened state. The restoration functions box the disc, measure the
 * limb's blur there or leave the decision to the deconvolution module, and hand the picture on
 * unchanged where restoration is off or declined. The gate functions turn the share of fine
 * wavelet energy into layer gains and then adjust those for the kind of source. The limb blend
 * comes after sharpening, on the solar branch. Nothing is kept between calls, so the caller
 * carries pictures and records from step to step.
 */
#include "engine/planetary/fine_detail.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "engine/restoration/deconvolution.hpp"
#include "engine/restoration/restoration_decision.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

constexpr std::size_t detail_levels = 6;

// Shared by the planetary and the solar automatic decisions, so a change here moves both.
deconvolve::RestorationLimits chain_limits() { return {0.02f, 1.8f, 1.02f}; }

deconvolve::Region region_of(const DetailBox& b) { return {b.x0, b.y0, b.x1, b.y1}; }

// The box depends on the picture passed in: restoration searches before deconvolving and the
// planetary gate searches its own input again, so the two boxes can differ.
DetailBox find_disc_box_of(const ImageBuf& picture) {
  const std::vector<float> lum = imagebuf::luminance(picture);
  const DiscEstimate disc = find_disc(lum, picture.width, picture.height);
  return {disc.x0, disc.y0, disc.x1, disc.y1};
}

// The width is the one the deconvolution ran with; on the planetary path it already includes
// NIGHTLOOM_PSF_SCALE.
std::string restored_note(float w, std::uint64_t n) {
  return fmt::format("Restored using a {:.1f} px blur measured from the limb, {} iterations.", w, n);
}

}  // namespace

FineDetail gains_for_fine(const WaveletParams& gains, float fine) {
  FineDetail out;
  out.fine = fine;
  // A share of 0.03 gives 1.5, 0.045 or more gives 1, and about 0.0205 or less gives the full 2.2.
  // NaN and shares up to 1e-6, including the 0 of a box too small to measure, skip the division
  // and leave the gains alone.
  out.scale_up = fine > 1e-6f ? num::clamp(0.045f / fine, 1.0f, 2.2f) : 1.0f;
  out.gains = gains;
  for (float& g : out.gains.layers) {
    // At a scale of 1.5 a gain of 2 becomes 2.5, a gain of 2.4 would reach 3.1 and stops at 2.6,
    // and a gain of 5 stays 5 because the cap is then the gain itself. Gains below 1 are left out,
    // since scaling g - 1 would push them further down.
    if (g > 1.0f) g = std::min(1.0f + out.scale_up * (g - 1.0f), std::max(g, 2.6f));
  }
  return out;
}

FineDetail fine_detail_measure(const ImageBuf& picture, const WaveletParams& gains, const DetailBox& box) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::size_t x0 = std::min(box.x0, w);
  const std::size_t y0 = std::min(box.y0, h);
  const std::size_t x1 = std::min(box.x1, w);
  const std::size_t y1 = std::min(box.y1, h);
  float fine = 0.0f;
  // The margin is added to the start instead of subtracting the start from the end: these are
  // unsigned, and a box left empty or reversed by the clipping would wrap to a huge size.
  if (picture.channels > 0 && x1 > x0 + 4 && y1 > y0 + 4) {
    const std::vector<float> lum = imagebuf::luminance(picture);
    const wavelet::WaveletLayers split = wavelet::decompose(lum, w, h, detail_levels);
    std::vector<double> energy(split.layers.size(), 0.0);
    for (std::size_t k = 0; k < split.layers.size(); ++k) {
      const std::vector<float>& layer = split.layers[k];
      double e = 0.0;
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = x0; x < x1; ++x) {
          const double v = layer[y * w + x];
          e += v * v;
        }
      }
      energy[k] = e;
    }
    double total = 0.0;
    for (const double e : energy) total += e;
    // A box with no layer energy would divide 0 by 0. A NaN total fails this test too, so the
    // share stays 0.
    if (total > 0.0 && !energy.empty()) {
      double mid = 0.0;
      // Indices 1 to 3. The finest layer counts in the total only, so strong pixel-scale noise
      // lowers the share: energies 6, 2, 1, 0.5, 0.3, 0.2 give 3.5 / 10 = 0.35.
      for (std::size_t k = 1; k < std::min<std::size_t>(energy.size(), 4); ++k) mid += energy[k];
      fine = static_cast<float>(mid / total);
      // An infinite energy makes the quotient NaN; 0 then means no scaling in gains_for_fine.
      if (!std::isfinite(fine)) fine = 0.0f;
    }
  }
  return gains_for_fine(gains, fine);
}

std::uint64_t explicit_iterations(float v) noexcept {
  // A strength of 0.5 gives 6 iterations and anything above 1 gives 12. A strength of 0.04 rounds
  // to 0 and is raised to 1 below, so a positive request still does some work. Callers have
  // already turned away NaN, 0 and negative strengths.
  const float n = std::round(std::min(v, 1.0f) * 12.0f);
  return std::max<std::uint64_t>(1, num::sat_cast<std::uint64_t>(n));
}

std::optional<float> psf_scale(const EnvLookup& env) {
  // The number form accepts "inf" and "nan", so a value that parses still needs the range test.
  const std::optional<float> s = env_number(env, "NIGHTLOOM_PSF_SCALE");
  // A scale that is not a finite positive number would turn the blur into
  // a width the deconvolution cannot use while the note claimed it did.
  if (!s || !std::isfinite(*s) || !(*s > 0.0f)) return std::nullopt;
  return s;
}

DetailBox solar_disc_box(const SolarDisc& disc, std::size_t width, std::size_t height) {
  if (!disc.valid) return {0, 0, width, height};
  const float wf = static_cast<float>(width);
  const float hf = static_cast<float>(height);
  DetailBox b;
  b.x0 = num::sat_cast<std::size_t>(num::fmax_nan(disc.cx - disc.r, 0.0f));
  b.y0 = num::sat_cast<std::size_t>(num::fmax_nan(disc.cy - disc.r, 0.0f));
  // For cx 100 and r 40 in a picture 120 wide, the columns run from 60 to 120. Taking at least x0
  // + 1 keeps the box one pixel wide even when the disc lies outside the picture;
  // fine_detail_measure clips such a box again.
  b.x1 = std::max(num::sat_cast<std::size_t>(num::fmin_nan(disc.cx + disc.r, wf)), b.x0 + 1);
  b.y1 = std::max(num::sat_cast<std::size_t>(num::fmin_nan(disc.cy + disc.r, hf)), b.y0 + 1);
  return b;
}

RestorationStep restore_planetary(const ImageBuf& working, const ImageBuf& reference,
                                  const PlanetaryOptions& options, bool lunar_path, bool planet_path,
                                  bool learned_applied, std::uint64_t frames, float upscale,
                                  const EnvLookup& env) {
  RestorationStep step;
  if (lunar_path || planet_path || learned_applied) {
    step.picture = working;
    return step;
  }
  const DetailBox box = find_disc_box_of(working);
  // An explicit strength replaces the automatic decision altogether, even when it turns out to be
  // 0 or the limb gives no blur.
  if (options.restoration) {
    const float v = *options.restoration;
    // Written as a negated comparison so that NaN is turned away together with 0 and negative
    // strengths. No sentence is added here.
    if (!(v > 0.0f)) {
      step.picture = working;
      return step;
    }
    const auto blur = deconvolve::measure_limb_blur(working, region_of(box));
    if (!blur) {
      step.picture = working;
      step.note = restoration_declined_note;
      return step;
    }
    float width = blur->fwhm;
    if (const auto s = psf_scale(env)) width *= *s;
    const std::uint64_t n = explicit_iterations(v);
    step.picture = deconvolve::deconvolve(working, n, true, width);
    // Records the scaled width, so that later stages work with the blur that was really used.
    step.record = {true, width, n};
    step.note = restored_note(width, n);
    return step;
  }
  deconvolve::RestorationOutcome outcome =
      deconvolve::decide_restoration(working, region_of(box), frames, upscale, chain_limits(), env);
  step.note = std::move(outcome.note);
  if (!outcome.applied) {
    step.picture = working;
    return step;
  }
  step.picture = std::move(outcome.picture);
  // The blur is taken from the picture before restoration, because the deconvolved limb is already
  // narrower. If the reference gives none, the record keeps its defaults.
  if (const auto blur = deconvolve::measure_limb_blur(reference, region_of(box))) {
    float width = blur->fwhm;
    if (const auto s = psf_scale(env)) width *= *s;
    step.record = {true, width, outcome.iterations};
  }
  return step;
}

RestorationStep restore_solar(const ImageBuf& flattened, const SolarDisc& disc,
                              const PlanetaryOptions& options, std::uint64_t frames, float upscale,
                              const EnvLookup& env) {
  RestorationStep step;
  // Tested before the explicit strength, so a compressed video is not deconvolved even on request.
  if (options.lossy_source) {
    step.picture = flattened;
    step.note = lossy_solar_restoration_note;
    return step;
  }
  const DetailBox box = solar_disc_box(disc, flattened.width, flattened.height);
  if (options.restoration) {
    const float v = *options.restoration;
    if (!(v > 0.0f)) {
      step.picture = flattened;
      return step;
    }
    const auto blur = deconvolve::measure_limb_blur(flattened, region_of(box));
    if (!blur) {
      step.picture = flattened;
      step.note = restoration_declined_note;
      return step;
    }
    const std::uint64_t n = explicit_iterations(v);
    // Unlike the planetary path, this runs without the undershoot guard, ignores psf_scale and
    // fills no record.
    step.picture = deconvolve::deconvolve(flattened, n, false, blur->fwhm);
    step.note = restored_note(blur->fwhm, n);
    return step;
  }
  deconvolve::RestorationOutcome outcome =
      deconvolve::decide_restoration(flattened, region_of(box), frames, upscale, chain_limits(), env);
  step.note = std::move(outcome.note);
  step.picture = outcome.applied ? std::move(outcome.picture) : flattened;
  return step;
}

DetailGate solar_detail_gate(const ImageBuf& restored, const SolarDisc& disc,
                             const PlanetaryOptions& options) {
  const DetailBox box = solar_disc_box(disc, restored.width, restored.height);
  const FineDetail detail = fine_detail_measure(restored, options.wavelets, box);
  DetailGate gate;
  gate.fine = detail.fine;
  gate.scale_up = detail.scale_up;
  gate.gains = detail.gains;
  if (options.lossy_source) {
    // Done after the measure, so fine and scale_up still report what was found. The denoise values
    // are kept and raised below.
    gate.gains.layers.fill(1.0f);
    gate.note = lossy_solar_sharpening_note;
  } else {
    gate.note = fmt::format(
        "Fine detail on the disc {:.3f}; sharpened at the standard strength with the finest layers held to the "
        "noise.",
        detail.fine);
  }
  // These are floors: options of 0.8 and 0.4 become 1.0 and 0.6, while a stronger setting stays.
  gate.gains.denoise[0] = std::max(gate.gains.denoise[0], 1.0f);
  gate.gains.denoise[1] = std::max(gate.gains.denoise[1], 0.6f);
  return gate;
}

DetailGate planetary_detail_gate(const ImageBuf& working, const PlanetaryOptions& options, bool lunar_path,
                                 bool planet_path, bool planet_found, std::uint64_t frames) {
  DetailGate gate;
  if (lunar_path || planet_path) {
    // These paths sharpen with the options' gains as they stand: the
    // measure would change nothing, so it is not taken.
    gate.gains = options.wavelets;
    gate.scale_up = 1.0f;
  } else {
    const FineDetail detail = fine_detail_measure(working, options.wavelets, find_disc_box_of(working));
    gate.gains = detail.gains;
    gate.fine = detail.fine;
    gate.scale_up = detail.scale_up;
  }
  if (planet_found && frames < 200) {
    for (std::size_t k = 0; k < 6; ++k) {
      const float g = options.wavelets.layers[k];
      // Starts from the options' gain and not the gate's, so the reduction replaces any scale-up:
      // 3.5 becomes 2.5. Gains of 1 or less need no reset, as gains_for_fine leaves them
      // unchanged.
      if (g > 1.0f) gate.gains.layers[k] = 1.0f + (g - 1.0f) * 0.6f;
    }
    // Also keeps the soft-seeing sentence below from claiming a scale-up that has just been
    // replaced.
    gate.scale_up = 1.0f;
    gate.note = fmt::format(
        "Sharpened at {:.0f}% of the standard strength: a small planet from {} frames carries more grain than "
        "detail at the finest scales, and full strength drew a dark ring round the globe.",
        60.0, frames);
  }
  if (options.lossy_large_disc) {
    // Comes last so that it acts on whichever gains were chosen: 5 becomes 1.32, and 3.5 already
    // cut to 2.5 becomes 1.12. Gains below 1 are drawn towards 1 as well.
    for (float& g : gate.gains.layers) g = 1.0f + (g - 1.0f) * 0.08f;
  }
  // Only gains above 1 are scaled, so without one the sentence would report a change that did not
  // happen.
  const bool any_above =
      std::any_of(options.wavelets.layers.begin(), options.wavelets.layers.end(), [](float g) { return g > 1.0f; });
  if (gate.scale_up > 1.01f && any_above) {
    gate.soft_note = fmt::format(
        "The stack carries little fine detail ({:.3f}). Seeing was soft, so the sharpening was scaled up {:.2f}x.",
        gate.fine, gate.scale_up);
  }
  return gate;
}

ImageBuf limb_band(const ImageBuf& sharpened, const ImageBuf& unsharpened, const SolarDisc& disc) {
  // The empty sizes must leave here, because the loop divides by the width and the plane size.
  if (!disc.valid || sharpened.data.size() != unsharpened.data.size() || sharpened.width == 0 ||
      sharpened.height == 0) {
    return sharpened;
  }
  ImageBuf out = ImageBuf::for_overwrite(sharpened.width, sharpened.height, sharpened.channels);
  const std::size_t w = sharpened.width;
  const std::size_t plane = sharpened.plane_size();
  const float inner = 0.95f * disc.r;
  // At r 100 the blend runs from 95 to 99.5 px, with equal parts at 97.25. At r 40 the 3 px
  // minimum applies and it runs from 38 to 41.
  const float band = std::max(0.045f * disc.r, 3.0f);
  const float* s = sharpened.data.data();
  const float* u = unsharpened.data.data();
  float* o = out.data.data();
  par::for_chunks(sharpened.data.size(), std::size_t{1} << 15, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // Channels lie one plane after another, so the remainder gives the same pixel position, and
      // hence the same weight, in each channel.
      const std::size_t p = i % plane;
      const float x = static_cast<float>(p % w);
      const float y = static_cast<float>(p / w);
      const float dx = x - disc.cx;
      const float dy = y - disc.cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float t = num::clamp((d - inner) / band, 0.0f, 1.0f);
      // Inside the band's start the sample is copied exactly; multiplying by a zero weight would
      // still let a non-finite unsharpened value through as NaN.
      o[i] = t > 0.0f ? (1.0f - t) * s[i] + t * u[i] : s[i];
    }
  });
  return out;
}

}  // namespace nightloom::planetary
