// The colour stages of the finishing chain that work on the sky: the sky
// colour gradient (a linear slope of each channel's offset from the
// luminance, fitted on 32-pixel sky tiles), the neutral sky (histogram
// peaks of the channels brought together, optionally with the sky spread),
// the residual green sky cast, the colour-noise smoothing after a learned
// restoration and the magenta cast of narrowband pictures.
//
// Input:        the chain's working picture; only planes 0..2 of a colour
//               picture (C >= 3) change, mono pictures pass unchanged.
// Output:       planes changed in place; nothing fails (a measure without
//               data leaves the picture as it is).
// Determinism:  statistics on the calling thread, per-pixel passes on the
//               pool: bit-identical for any thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"
#include "pipeline/finish/finish_style.hpp"

namespace nightloom::pipeline {

/// The sky of the sky-colour steps, one flag per pixel of the luminance `y`:
/// the sky weight >= 0.5 when it holds one value per pixel, else the pixels
/// at or below the 40th percentile of `y` (from every k-th value,
/// k = max(n / 200000, 1)). A NaN luminance is never sky.
[[nodiscard]] std::vector<std::uint8_t> sky_colour_set(const std::vector<float>& y, std::span<const float> sky_weight);

/// Removes the linear gradient of each channel's sky offset from the
/// luminance when the fit explains the tile pattern (R^2 >= 0.5).
void sky_colour_gradient(ImageBuf& picture, std::span<const float> sky_weight);

/// Magenta cast: green raised to min(R, B) wherever it lies below both.
void remove_magenta(ImageBuf& picture);

/// Colour noise: wavelet soft threshold of each channel's difference from
/// the luminance, relieved on signal; the luminance is kept. A lone colour
/// pixel (`lone_colour_pixels`) takes the mean of its neighbours' finite
/// differences first, which the threshold would otherwise keep standing
/// alone in a smoothed sky.
void smooth_colour_noise(ImageBuf& picture);

/// The pixels (indices, ascending) whose colour stands out of their eight
/// neighbours' alone: in some colour, the difference from the luminance
/// lies above (or below) all the neighbours' by more than three spreads of
/// the picture's pixel-to-pixel colour noise, while the luminance rises
/// above its neighbours by less than half as much (as it does at a star's
/// core). The border's pixels are never among them. `lum` is the
/// picture's luminance.
[[nodiscard]] std::vector<std::size_t> lone_colour_pixels(const ImageBuf& picture, std::span<const float> lum);

/// The neutral-sky stage's measure and shift (and the sky spread when asked).
void neutralise_sky(ImageBuf& picture, const std::optional<SceneMeasurement>& measurement,
                    const EnvLookup& env = process_environment());

/// The sky-green stage; true when it posts its checkpoint (it ran).
[[nodiscard]] bool remove_sky_green(ImageBuf& picture, const std::optional<SceneMeasurement>& measurement,
                                    const EnvLookup& env = process_environment());

}  // namespace nightloom::pipeline
