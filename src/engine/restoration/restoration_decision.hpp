// The planetary restoration decision: the blur is measured on the planet's
// limb, then a short ladder of deconvolution strengths is tried, strongest
// first, and the first that neither amplifies the fine-scale noise nor
// rings at the limb is taken, provided it adds detail. Every outcome
// carries one sentence for the user.
//
// Input:        a planetary stack (ImageBuf, 1 or 3 channels), the box
//               [x0, x1) x [y0, y1) round its disc, the frame count and the
//               stack's upscale factor (below 1 counts as 1).
// Output:       a RestorationOutcome; refusals carry an unchanged copy.
// Determinism:  measurements on the calling thread, deconvolutions on the pool.
// Diagnostics:  NIGHTLOOM_RESTORE_DEBUG prints one line per rung to stderr;
//               NIGHTLOOM_PSF_SCALE (finite and above 0, else ignored) widens the
//               PSF used (notes keep the measured one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::deconvolve {

struct Region {
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct LimbBlur {
  std::uint64_t rays = 0;
  float fwhm = 0;
};

struct RestorationLimits {
  float max_ringing = 0.02f;
  float max_noise = 1.8f;
  float min_detail = 1.02f;
};

struct RestorationOutcome {
  ImageBuf picture;
  std::string note;
  std::uint64_t iterations = 0;
  float fwhm = 0;
  float noise_ratio = 1;
  float ringing = 0;
  float detail_ratio = 1;
  bool applied = false;
};

[[nodiscard]] std::optional<LimbBlur> measure_limb_blur(const ImageBuf& picture, const Region& region);

/// MAD sigma of (L - one a-trous smoothing) over the region; 0 below 64 pixels.
[[nodiscard]] float sky_noise(const ImageBuf& picture, const Region& region);

/// Sum of squared 5-point Laplacians inside the region, in f64.
[[nodiscard]] float detail_measure(const ImageBuf& picture, const Region& region);

/// The iteration ladder for N: N, round(0.75N), round(0.5N), round(0.33N),
/// round(0.2N), keeping values of at least 2 and dropping repeats.
[[nodiscard]] std::vector<std::uint64_t> restoration_rungs(std::uint64_t n);

/// Iterations the stack supports for a blur of b camera pixels (before the 24 cap).
[[nodiscard]] std::uint64_t restoration_iterations(float b, std::uint64_t frames);

[[nodiscard]] RestorationOutcome decide_restoration(const ImageBuf& picture, const Region& region,
                                                    std::uint64_t frames, float upscale,
                                                    const RestorationLimits& limits);
[[nodiscard]] RestorationOutcome decide_restoration(const ImageBuf& picture, const Region& region,
                                                    std::uint64_t frames, float upscale,
                                                    const RestorationLimits& limits,
                                                    const EnvLookup& env);

}  // namespace nightloom::deconvolve
