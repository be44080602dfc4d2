// Deconvolution of a stacked deep-sky master: the PSF is measured from the
// master's own stars, the stars and the scene's signal and noise decide
// whether deconvolution can gain anything and how many iterations it
// deserves, and one sentence always says what was done or why not.
//
// Input:        the linear master (1 or 3 channels), whether the session was
//               taken with a small-aperture instrument (the caller asks
//               pipeline::is_small_aperture), the master's scene measurement
//               and the grid factor g (master pixels per camera pixel).
// Output:       a DeepSkyDeconvolution; an unchanged copy when not applied.
// Switches:     NIGHTLOOM_DSO_DECONV_ITERS (an unsigned decimal, not 0)
//               replaces the automatic count of a master that qualifies; it
//               can neither force nor forbid deconvolution.
// Determinism:  star detection and deconvolution are bit-identical for any
//               thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/finishing/finishing_records.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::deconvolve {

struct StarPsf {
  std::uint64_t stars_used = 0;
  float fwhm = 0;
  float eccentricity = 0;
};

struct DeepSkyDeconvolution {
  ImageBuf picture;
  std::optional<StarPsf> psf;
  std::string note;
  std::uint64_t iterations = 0;
  bool applied = false;
};

/// Star detection for the master's PSF.
[[nodiscard]] constexpr stars::StarDetectOptions deep_sky_detect_options(bool small_aperture) noexcept {
  return {5, 40000, 40000, 3000, 64, 5.0f, 0.985f, 150.0f, small_aperture};
}

/// The PSF of the core of unsaturated stars of typical width; none with
/// fewer than 12 usable stars or fewer than 10 in the core.
[[nodiscard]] std::optional<StarPsf> star_psf(std::span<const stars::StarRecord> stars);

/// The automatic iteration count for a PSF of s camera pixels (0 = refuse).
[[nodiscard]] std::uint64_t deep_sky_iterations(float s, const StarPsf& psf,
                                                const SceneMeasurement& scene);

[[nodiscard]] DeepSkyDeconvolution deconvolve_deep_sky(const ImageBuf& master, bool small_aperture,
                                                       const SceneMeasurement& scene, float grid_factor);
/// `progress` hears the share of the iterations done (nothing when the
/// master does not qualify).
[[nodiscard]] DeepSkyDeconvolution deconvolve_deep_sky(const ImageBuf& master, bool small_aperture,
                                                       const SceneMeasurement& scene, float grid_factor,
                                                       const EnvLookup& env,
                                                       const std::function<void(float)>& progress = {});

}  // namespace nightloom::deconvolve
