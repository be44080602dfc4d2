// Finishing of a stacked, sharpened solar picture: the disc's contrast is
// opened (or, for a compressed video, its dark spots deepened), a model of
// the glow round the disc decides whether anything stands above it, the
// region beyond the limb is stretched for prominences or faded to black, the
// picture is tinted with the solar palette and one sentence says what was done.
//
// Input:        any ImageBuf, on the scale flatten_limb_darkening leaves
//               (sky 0, inner disc 0.74), with the disc fields and flags of
//               a LimbResult (its picture is not read). Not changed.
// Coordinates:  pixel (i, j) lies at (i, j); d is a pixel's distance from
//               the disc centre.
// Output:       a new picture: three planes for a tinted palette, the input's
//               planes for `neutral`; samples clamped to 0..1 when a disc was
//               found (NaN stays NaN), unclamped without one.
// No disc:      `found` false, or a radius or centre that is not a finite
//               number (a radius not above 0 too): only the tint is applied.
// Determinism:  per-sample steps on the pool over fixed ranges; the glow
//               model and every statistic are built on the calling thread in
//               a fixed order, so the result is the same for any thread count.
// Memory:       besides input and output at most six planes of its own (the
//               contrast boost's working set aside): the boosted copy while
//               it blends, then one luminance and its blur, then the glow
//               luminance and the ring buckets.
// Failures:     none; measurements that lack data fall back without a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/solar/limb_darkening.hpp"
#include "engine/solar/solar_palette.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::solar {

using nightloom::SolarPalette;

/// "As recorded", "White light", "Hydrogen alpha".
[[nodiscard]] std::string_view palette_display_name(SolarPalette palette) noexcept;

struct SolarResult {
  ImageBuf image;           ///< the finished picture
  std::string note;         ///< one sentence for the user
  float radius = 0.0f;      ///< disc radius used, pixels (0 without a disc)
  float ratio = 1.0f;       ///< centre-to-limb ratio of the limb data (1 without a disc)
  bool flattened = false;   ///< copied from the limb data (false without a disc)
  bool stretched = false;   ///< the region beyond the limb was stretched for prominences
};

/// The sentence for a picture without a disc.
inline constexpr const char* no_disc_note =
    "No solar disc was found in this frame, so no solar corrections were applied.";

/// The contrast gain of a disc of this luminance spread (not compressed):
/// clamp(0.055 / max(spread, 1e-6), 1, 3).
[[nodiscard]] float contrast_gain(float spread) noexcept;

/// Geometry of one spot-deepening pass of a compressed video's disc: blur
/// sigma, the distance at which the deepening ends and the ramp towards it.
struct SpotPass {
  float sigma_px = 0.0f;
  float edge_px = 0.0f;
  float ramp_px = 0.0f;
};

/// Pass 1: sigma max(0.025 r, 2), edge r - 3 sigma, ramp max(0.03 r, 2).
[[nodiscard]] SpotPass first_spot_pass(float radius) noexcept;
/// Pass 2: sigma 2.5, edge 0.97 r - 7.5, ramp 0.02 r.
[[nodiscard]] SpotPass second_spot_pass(float radius) noexcept;

/// The finished picture and its note; see the file comment.
[[nodiscard]] SolarResult finish_solar(const ImageBuf& image, const LimbResult& limb, SolarPalette palette);

/// The palette's tint: `neutral` copies; otherwise three planes (a picture
/// with fewer planes has its first copied into all three, one with more
/// keeps its first three), each sample v becoming max(v * (w + s * (1 - w)), 0)
/// with w the plane's weight (red 1, green and blue from the palette) and s
/// a smooth step from 0 at 0.9 to 1 at 1.0.
[[nodiscard]] ImageBuf tint(const ImageBuf& image, SolarPalette palette);

}  // namespace nightloom::solar
