// Whether a colour session was shot through a dual-band (H-alpha + OIII)
// filter: from the filter name in a frame header, or measured on one light
// frame. In a dual-band capture the nebula light is mostly red (H-alpha) and
// its green and blue parts move together, since both come from the OIII line.
//
// Input:        `detect_dual_band` reads planes 0, 1, 2 of a picture as R, G, B
//               (linear, any scale; non-finite samples never count as nebula).
// Method:       the planes are binned b x b by block medians (b = clamp(
//               min(W, H) / 128, 2, 8)); each binned channel gets a sky level
//               from its tile background grid and a noise from the samples
//               below the sky; nebula pixels stand more than 6 sigma above the
//               sky in some channel and no more than 3 sigma (of red) below it
//               in any. The red share of their summed excess and the Pearson
//               correlation of their green and blue excess decide.
// Determinism:  the binning runs on the pool, one binned pixel per output;
//               everything after it runs in index order on the caller, so the
//               answer is the same for any thread count.
// Memory:       three binned planes (at most a quarter of the picture) and
//               the green/blue pairs of the nebula pixels.
// Failures:     none; the answer always carries a sentence:
//               "Not a colour image." (fewer than 3 planes, or a side under 64),
//               "Too little nebula to tell whether a dual-band filter was used."
//               (under 200 nebula pixels or no excess), otherwise the measured
//               sentence of `measured_sentence`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/narrowband/dualband.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::dualband {

/// What a filter name says about the capture.
enum class FilterVerdict : std::uint8_t { broadband = 0, dual_band = 1, unknown = 2 };

/// Fewest nebula pixels (binned) that allow a verdict.
inline constexpr std::size_t min_nebula_pixels = 200;
/// Thresholds of the verdict: red share, green/blue correlation (both the
/// 32-bit values 0.33 and 0.993 widened to double) and nebula frame share.
inline constexpr double min_red_share = 0.3299999982118607;
inline constexpr double min_green_blue_correlation = 0.992999941110611;
inline constexpr float min_frame_share = 0.01f;

/// The verdict of a filter name (trimmed of Unicode white space, ASCII
/// letters upper-cased): dual_band when it holds "DUAL", "DUO", "HA-OIII",
/// "HA/OIII", "HAOIII", "HA+OIII", "L-EXTREME", "L-ENHANCE", "L-ULTIMATE",
/// "ALP-T", "NBZ" or "EXTREME"; the name "LP" is dual_band on a Seestar (the
/// equipment texts recognised as a model whose identifier starts with
/// "seestar") and unknown otherwise; broadband when it holds "IRCUT",
/// "IR-CUT", "IR CUT", "UVIR", "UV/IR", "CLEAR", "NOFILTER", "NONE", "VIS" or
/// "ASTRO"; unknown otherwise (and for an empty name).
[[nodiscard]] FilterVerdict filter_says_dual_band(
    std::string_view filter_name, std::span<const std::optional<std::string>> equipment);

/// Median of the b x b block of `plane` (row width `width`) under binned pixel
/// a of a binned row width `binned_width`: the element at b*b/2 in the
/// IEEE-754 total order (NaN above all numbers). A factor outside 1..8
/// gives NaN.
[[nodiscard]] float bin_block_median(std::size_t a, std::span<const float> plane, std::size_t width,
                                     std::size_t binned_width, std::size_t b);

/// Dual-band when red share >= min_red_share, correlation >=
/// min_green_blue_correlation and frame share >= min_frame_share.
[[nodiscard]] bool dual_band_verdict(double red_share, double correlation, float frame_share);

/// "Measured on the nebula (F% of the frame): red carries R% of the signal,
/// green and blue track each other at K" with F = 100 frame share and R = 100
/// red share (no decimals), K the correlation (two decimals), ending in
/// ", which is a dual-band filter." or ", which is broadband.".
[[nodiscard]] std::string measured_sentence(float frame_share, double red_share, double correlation,
                                            bool dual_band);

/// Measures one colour light frame as described above (source "measured", or
/// "none" for a picture that is not a colour image).
[[nodiscard]] DualBandEvidence detect_dual_band(const ImageBuf& image);

}  // namespace nightloom::dualband
