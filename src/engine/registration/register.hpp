// Star-pattern registration of two star lists when nothing is known about
// their relative position: any shift, any turn, and a scale within a window
// the caller gives.
//
// The brightest stars of each list form triangles; triangles of similar
// shape vote for star correspondences (optionally only those that agree on
// one turn and scale), a fixed-seed random consensus turns the strongest
// correspondences into a transform, and the match refinement decides the
// final transform, the number of matched stars and the residual. When the
// window contains 1, a histogram of pairwise offsets serves as a fallback
// for plain shifts. The transform maps frame positions to reference
// positions.
//
// Input:        star records; only x, y, flux and saturated are read.
//               Positions are expected to be finite.
// Determinism:  equal inputs give the identical result, bit for bit: the
//               random sampling has a fixed seed and every tie is broken
//               explicitly. Single-threaded and reentrant; callers match
//               many frames in parallel.
// Memory:       the triangles of n selected stars, n^3/6 records per list.
// Failure:      AlignError: "only {} stars detected; at least {} are
//               needed to align this frame" or "no matching star pattern
//               found".
//
// `register` is a C++ keyword, so these routines live in `reg`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/registration/match.hpp"
#include "engine/stars/stars.hpp"

namespace nightloom::reg {

/// Fewest stars either list must hold.
inline constexpr std::uint64_t min_stars_to_align = 8;

/// Default star counts of `match_stars` and the largest count the
/// environment may ask for. Triangles grow as n^3/6 per list and the
/// similar pairs visited roughly as n^6: 200 stars make 1.3 million
/// triangles per list (~27 MB) and a minute or more of voting, which is
/// the most any session can sensibly want; an unbounded count would
/// exhaust memory.
inline constexpr std::uint64_t default_tri_stars = 36;
inline constexpr std::uint64_t default_tri_stars_wide = 100;
inline constexpr std::uint64_t max_env_tri_stars = 200;

/// Why two star lists could not be registered.
struct AlignError {
  enum class Kind { TooFewStars, NoMatch };
  Kind kind = Kind::NoMatch;
  std::uint64_t found = 0;   ///< TooFewStars only
  std::uint64_t needed = 0;  ///< TooFewStars only

  /// The sentence shown to users and written to reports.
  [[nodiscard]] std::string message() const;
  friend bool operator==(const AlignError&, const AlignError&) = default;
};

/// One triangle of three selected stars, its vertices named by the side
/// they face (v_short -> v_mid is the longest side).
struct TriangleShape {
  float mid_ratio = 0;    ///< middle side / longest side
  float short_ratio = 0;  ///< shortest side / longest side
  std::uint32_t v_short = 0;
  std::uint32_t v_mid = 0;
  std::uint32_t v_long = 0;
};

/// Positions of the `count` brightest stars: unsaturated ones in list order
/// unless fewer than min(size, count) of them exist (then all stars),
/// stably sorted by flux, largest first, in the IEEE total order.
[[nodiscard]] std::vector<Point2f> select_brightest(std::span<const stars::StarRecord> stars,
                                                    std::uint64_t count);

/// Every triangle i < j < k of `positions` whose longest side is at least
/// `min_longest_px` and whose shortest/longest ratio is at least 0.12 (a
/// NaN comparison keeps it). Sides are computed in f32.
[[nodiscard]] std::vector<TriangleShape> build_triangles(std::span<const Point2f> positions,
                                                         float min_longest_px);

/// (turn in degrees 0..360, natural-log scale) taking the frame segment
/// frame[f0] -> frame[f1] onto the reference segment ref[r0] -> ref[r1].
[[nodiscard]] std::pair<float, float> pair_geometry(std::span<const Point2f> reference,
                                                    std::uint32_t r0, std::uint32_t r1,
                                                    std::span<const Point2f> frame,
                                                    std::uint32_t f0, std::uint32_t f1);

/// The general matcher: one attempt per entry of `star_counts` (in order,
/// stopping once an entry reaches the larger list's size), shape vote or
/// turn-and-scale consensus vote (`oriented`), scale window
/// [scale_min, scale_max] of frame -> reference.
[[nodiscard]] std::expected<StarMatch, AlignError> triangle_match(
    std::span<const stars::StarRecord> reference, std::span<const stars::StarRecord> frame,
    std::span<const std::uint64_t> star_counts, bool oriented, float scale_min, float scale_max);

/// The star counts [tri, max(wide, tri)] from NIGHTLOOM_TRI_STARS (default
/// 36) and NIGHTLOOM_TRI_STARS_WIDE (default 100), read now. A value that is
/// not an unsigned decimal (optional leading '+') or exceeds 64 bits gives
/// the default; a larger value than max_env_tri_stars is lowered to it.
[[nodiscard]] std::array<std::uint64_t, 2> tri_star_counts_from_environment();

/// What almost every caller uses: triangle_match with the environment's
/// star counts and the shape vote.
[[nodiscard]] std::expected<StarMatch, AlignError> match_stars(
    std::span<const stars::StarRecord> reference, std::span<const stars::StarRecord> frame,
    float scale_min, float scale_max);

}  // namespace nightloom::reg
