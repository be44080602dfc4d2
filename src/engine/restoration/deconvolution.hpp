// Bounded Richardson-Lucy deconvolution of a picture blurred by a known
// Gaussian: the update works on the luminance, only where the picture holds
// signal, damped around bright and saturated pixels so they do not ring,
// optionally kept from falling below the local sky, and carried back to
// colour by a clamped per-pixel gain.
//
// Input:        an ImageBuf of 1 or 3 channels (linear or stretched), an
//               iteration count, the undershoot guard and the FWHM in pixels.
// Output:       a new picture; 0 iterations or FWHM <= 0 give an exact copy.
// Determinism:  per-pixel steps and both convolution passes on the pool;
//               the protection mask and statistics on the calling thread.
// Memory:       about eight planes of the picture's size.
// Failures:     none.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::deconvolve {

/// The normalised Gaussian taps for a FWHM: sigma = max(FWHM / 2.35482,
/// 0.4), radius ceil(3 sigma) clamped to 1..32.
[[nodiscard]] std::vector<float> psf_kernel(float fwhm_px);

/// Rows then columns with edge-clamped positions, taps summed in order.
[[nodiscard]] std::vector<float> convolve_separable(std::span<const float> plane, std::size_t width,
                                                    std::size_t height, std::span<const float> taps);

/// 0 up to two noise sigmas above the 5th percentile, 1 from ten sigmas.
[[nodiscard]] std::vector<float> signal_weight(std::span<const float> plane, std::size_t width,
                                               std::size_t height);

[[nodiscard]] ImageBuf deconvolve(const ImageBuf& picture, std::size_t iterations,
                                  bool undershoot_guard, float fwhm_px);

}  // namespace nightloom::deconvolve
