// Plate solving: where a picture lies on the sky.
//
// The solver works from the hints of a capture's header (a world-coordinate
// solution, or a pointing with a pixel scale) and from the stars detected in
// the picture. Under each hint it projects the catalogue stars of the region
// into the picture's frame ("synthetic stars"), then either verifies the
// header solution directly or searches rotation, scale and shift by a vote
// over star pairs (falling back to the triangle matcher), and accepts a
// solution only when enough catalogue stars land on detected stars at
// tightening tolerances. It is a local solver: without a pointing or a
// header solution it does not search the whole sky.
//
// Coordinates:  picture pixels as the star detector gives them; the
//               projection frame of `annotate::project_to_pixel`.
// Determinism:  runs on the calling thread, the pointing vote on the shared
//               pool (see vote.hpp); equal inputs give equal bits for any
//               thread count.
// Memory:       one vote grid per worker (about 220 kB of 8-bit counts for
//               a 24-megapixel field) and copies of the star lists, per call.
// Diagnostics:  NIGHTLOOM_SOLVE_DEBUG (any value) writes the hint, seed,
//               match and verification lines to standard error.
// Failure:      the sentence of the last hint that failed (see the .cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/platesolve/plate_solution.hpp"
#include "engine/platesolve/star_catalogue.hpp"
#include "engine/registration/affine.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/frame_meta.hpp"

namespace nightloom::photometric {

/// Fewest detected stars a solve starts with.
inline constexpr std::size_t min_detected_stars = 12;

/// The projections to try for a frame, in order (header solution, the same
/// rescaled to this binning, pointing, mirrored pointing), or the sentence
/// saying why there is none.
[[nodiscard]] std::expected<std::vector<SkyProjection>, std::string> solve_hints(const FrameMeta& meta,
                                                                                 std::uint64_t width,
                                                                                 std::uint64_t height);

/// The catalogue stars of `region` (in its order) that project into the
/// frame, as star records at their projected positions (flux = peak =
/// 10^((12 - mag) / 2.5), fwhm 3, 20 pixels). A pointing whose field holds
/// fewer than 12 such stars also takes those within the picture's
/// half-diagonal + 50 of its centre.
[[nodiscard]] std::vector<stars::StarRecord> synthetic_stars(std::span<const CatalogueStar> region,
                                                             const SkyProjection& projection,
                                                             std::uint64_t width, std::uint64_t height);

/// A verified transform: detected -> synthetic, with its pair count and
/// rms distance (projection pixels).
struct Verified {
  AffineTransform transform;
  std::uint64_t paired = 0;
  float rms = 0.0f;
};

/// Pairs detected with synthetic stars under `start` at tolerances 8, 4 and
/// 3 pixels, refitting after each pass, with the scale held in
/// [lower, upper] x scale(start). Nothing when a pass pairs fewer than six
/// times the chance pairs (at least 8) or the first refit leaves the window.
[[nodiscard]] std::optional<Verified> verify_solution(std::span<const stars::StarRecord> synthetic,
                                                      std::span<const stars::StarRecord> detected,
                                                      std::uint64_t width, std::uint64_t height,
                                                      const AffineTransform& start, float lower, float upper);

/// Solves the picture with the hints of `meta` against `catalogue` (sorted
/// by declination).
[[nodiscard]] std::expected<PlateSolution, std::string> solve_and_calibrate(
    std::span<const CatalogueStar> catalogue, std::span<const stars::StarRecord> detected, std::uint64_t width,
    std::uint64_t height, const FrameMeta& meta);

/// The same against the program's packed catalogue; a damaged or missing
/// catalogue gives its internal-error sentence.
[[nodiscard]] std::expected<PlateSolution, std::string> solve_and_calibrate(
    std::span<const stars::StarRecord> detected, std::uint64_t width, std::uint64_t height, const FrameMeta& meta);

}  // namespace nightloom::photometric
