// Measurement of a bright disc (the Sun, and for some callers the Moon or a
// planet) in one grey plane: centre, radius, radial profile and the level of
// the inner disc.
//
// Input:        a row-major f32 luminance plane of width*height samples on the
//               normalised scale. A plane shorter than width*height measures
//               as an empty one (no disc).
// Sample set:   the finite values at indices 0, s, 2s, ... with s = max(1,
//               n / 200000), so whole-plane statistics never take more than
//               about 200,000 samples.
// Coordinates:  sample j lies at (j mod width, j div width); distances are
//               taken from integer pixel positions to a real centre.
// Safety:       a centre or radius that is not a number never leads to a read
//               outside the plane: limb rays are checked with comparisons NaN
//               fails, and the ring count of a profile is capped.
// Determinism:  counting passes run on the pool with exact integer sums, so
//               every result is the same for any thread count.
// Failures:     none; what cannot be measured answers none.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace nightloom::solar {

/// A disc in pixels.
struct Disc {
  float cx = 0.0f;
  float cy = 0.0f;
  float radius = 0.0f;
};

/// A disc centre in pixels.
struct DiscCentre {
  float cx = 0.0f;
  float cy = 0.0f;
};

/// A limb point.
struct LimbPoint {
  double x = 0.0;
  double y = 0.0;
};

/// A fitted circle: centre (a, b), radius r.
struct Circle {
  double a = 0.0;
  double b = 0.0;
  double r = 0.0;
};

/// Median level of the inner disc and its robust spread.
struct DiscLevel {
  float level = 1.0f;
  float spread = 0.01f;
};

/// Rings of a radial profile are capped here so a huge (or infinite) radius
/// cannot ask for an unbounded table; no picture has a disc this large.
inline constexpr std::size_t max_profile_rings = std::size_t{1} << 20;

/// Centre and radius of the largest bright disc: the centroid and area
/// radius of the pixels above the midpoint of sky and the 99.5% level, the
/// radius corrected from a lower threshold, the centre from a limb fit when
/// that moves it by more than a pixel. None when nothing stands 20 noise
/// levels above the sky, the bright area is under 2% of the frame, or less
/// than 85% of it lies within 1.1 radii (a crescent, two blobs).
[[nodiscard]] std::optional<Disc> find_disc(std::span<const float> plane, std::size_t width,
                                            std::size_t height);

/// Centre of a disc found from the 5th/98th percentiles and confirmed by a
/// circle fit of its limb; none when the fit fails.
[[nodiscard]] std::optional<DiscCentre> fit_disc(std::span<const float> plane, std::size_t width,
                                                 std::size_t height);

/// Limb-point circle fit from a starting circle (cx, cy, r0) over a sky level
/// `background`: 360 rays from 0.8 to 1.2 r0, half-level crossings, a
/// least-squares circle trimmed twice. None for r0 under 20 px, fewer than
/// 180 limb points, an rms over 2 px or a centre moved by more than 0.1 r0.
[[nodiscard]] std::optional<DiscCentre> refine_circle(std::span<const float> plane,
                                                      std::size_t width, std::size_t height,
                                                      float cx, float cy, float r0,
                                                      float background);

/// Algebraic least-squares (Kasa) circle; none when singular or imaginary.
[[nodiscard]] std::optional<Circle> fit_circle(std::span<const LimbPoint> points);

/// Mean level per ring of equal width from the centre to `radius`
/// (max(ceil(radius), 8) rings, innermost first), the inner half smoothed.
[[nodiscard]] std::vector<float> radial_profile(std::span<const float> plane, std::size_t width,
                                                std::size_t height, float cx, float cy,
                                                float radius);

/// Upper median and MAD sigma (at least 1e-6) of the even-grid samples within
/// 0.93 radii; (1.0, 0.01) with fewer than 64 of them.
[[nodiscard]] DiscLevel disc_level(std::span<const float> plane, std::size_t width,
                                   std::size_t height, float cx, float cy, float radius);

}  // namespace nightloom::solar
