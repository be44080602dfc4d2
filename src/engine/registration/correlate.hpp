// Alignment by correlation of the picture content, for frames whose stars
// are too few, trailed or hazy for star-pattern matching, and the plane
// operations it is built from.
//
// `align_by_correlation` correlates reduced, high-passed, windowed
// luminance planes of frame and reference for 81 trial turns in half-degree
// steps, confirms the best candidates with the stars (a candidate's
// transform predicts where each frame star lands; nearby reference stars
// give pairs that the match refinement turns into a precise transform) and,
// when no candidate is confirmed, measures local shifts in up to five
// full-resolution tiles of the frame warped by the coarse result and fits a
// similarity to them. The result maps frame pixels to reference pixels.
//
// Planes:       single-channel f32, row-major (y * width + x); NaN or
//               infinity marks a sample without data. Coordinates are
//               pixel-index units (the first pixel's centre is (0, 0)).
// Determinism:  bit-identical for any thread count: turns, tiles and rows
//               are independent tasks, and every reduction is sequential.
// Memory:       the coarse planes are at most 256 px on the longer side
//               (transforms of at most 512 x 512, four planes per trial
//               turn in flight); the fine step holds a warped copy of the
//               frame, two smoothed luminance planes and five tiles of at
//               most 512 x 512 (transforms of 1024 x 1024).
// Failure:      CorrAlignError, whose sentence names the failed test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::corralign {

// ------------------------------------------------------------ primitives

/// The shift that carries the second plane onto the first, in pixels of
/// the planes, and the peak over the highest value outside its neighbourhood.
struct Correlation {
  float dx = 0;
  float dy = 0;
  float score = 0;
};

/// floor(w/bf) x floor(h/bf) block means, non-finite samples counting as 0;
/// the last w mod bf columns and h mod bf rows are dropped. bf = 1 copies;
/// bf = 0 is a programming error and gives an empty plane; so is a plane
/// shorter than w x h, which gives zeros.
[[nodiscard]] std::vector<float> bin_plane(std::span<const float> plane, std::size_t w,
                                           std::size_t h, std::size_t bf);

/// A plane readied for correlation: high-passed by a box mean of radius
/// max(max(w, h) / 16, 2), standardised by the median and 1.4826 x MAD of
/// at most ~20000 sampled values, clipped to -8..+40 sigma, multiplied by
/// a Hann window and placed in the top-left corner of an N x N plane of
/// zeros (N >= w, h, a power of two). Non-finite samples become 0. A
/// plane that does not fit N x N is a programming error and gives zeros.
[[nodiscard]] std::vector<float> prepare_plane(std::span<const float> plane, std::size_t w,
                                               std::size_t h, std::size_t n);

/// Separable Gaussian of sigma 1.5 over offsets -5..5, edges clamped. A
/// non-finite centre gives NaN; non-finite neighbours contribute 0 (the
/// weights are not renormalised). A plane shorter than w x h is a
/// programming error and gives zeros.
[[nodiscard]] std::vector<float> gaussian_smooth(std::span<const float> plane, std::size_t w,
                                                 std::size_t h);

/// The used bw x bh corner of a padded N x N plane turned by `angle_rad`
/// about (bw/2, bh/2), bilinear; samples from outside the used area are 0.
/// A used area beyond N x N is a programming error and gives zeros.
[[nodiscard]] std::vector<float> rotate_plane(std::span<const float> padded, std::size_t n,
                                              std::size_t bw, std::size_t bh, float angle_rad);

/// Correlation of A (the reference side) with B (the moving side), both
/// N x N; with `normalise`, the cross-power spectrum is reduced to unit
/// magnitude (phase correlation). Nothing when the peak is not a positive
/// finite number.
[[nodiscard]] std::optional<Correlation> phase_correlate(std::span<const float> a,
                                                         std::span<const float> b, std::size_t n,
                                                         bool normalise);

/// How much of a w x h frame stays overlapping when `t` moves its centre:
/// (1 - |dX|/w) * (1 - |dY|/h), or 0 when either factor is not positive.
[[nodiscard]] float overlap_fraction(const AffineTransform& t, std::size_t w, std::size_t h);

/// Root-mean-square distance between t(source[i]) and target[i], in f32.
[[nodiscard]] float fit_residual(const AffineTransform& t, std::span<const Point2f> source,
                                 std::span<const Point2f> target);

// -------------------------------------------------------------- alignment

/// One translation peak of one trial turn.
struct CorrCandidate {
  float angle = 0;  ///< radians
  float dx = 0;     ///< reduced pixels
  float dy = 0;
  float score = 0;
};

/// One accepted tile of the fine step.
struct TileShift {
  float cx = 0;  ///< tile centre, frame pixels
  float cy = 0;
  float dx = 0;  ///< measured shift, pixels
  float dy = 0;
  float score = 0;
};

/// Why a frame could not be aligned by correlation.
struct CorrAlignError {
  enum class Kind { TooSmall, NoClearPeak, SmallOverlap, TooFewTiles, TilesDisagree };
  Kind kind = Kind::TooSmall;
  float ratio = 0;         ///< NoClearPeak
  float turn = 0;          ///< NoClearPeak (degrees), TilesDisagree (degrees off)
  float percent = 0;       ///< SmallOverlap
  std::uint64_t good = 0;  ///< TooFewTiles
  std::uint64_t tiles = 0;
  float residual = 0;  ///< TilesDisagree, pixels
  float scale = 0;     ///< TilesDisagree

  /// The sentence naming the failed test.
  [[nodiscard]] std::string message() const;
};

/// Binning of the coarse search for a w x h frame.
struct CoarseGeometry {
  std::size_t bf = 1;  ///< binning factor, ceil(max(w, h) / 256)
  std::size_t bw = 0;  ///< binned width
  std::size_t bh = 0;  ///< binned height
  std::size_t n = 1;   ///< transform size, the smallest power of two >= 2 * max(bw, bh)
};
[[nodiscard]] CoarseGeometry coarse_geometry(std::size_t w, std::size_t h);

/// The half-degree trial steps k (turn k/2 degrees): 81 values centred on
/// round(2 * hint), or on 0 without a hint. Returns the first and last.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> trial_steps(std::optional<float> hint_deg);

/// The frame -> reference transform of a candidate: the frame turned by
/// `angle_rad` about its centre, then shifted by the binned shift times bf.
[[nodiscard]] AffineTransform coarse_transform(float angle_rad, float dx, float dy, std::size_t bf,
                                               std::size_t w, std::size_t h);

/// Orders candidates by score, highest first, in the total order of
/// floats; equal scores keep their order (the order of the turns).
void sort_candidates(std::vector<CorrCandidate>& candidates);

/// Which sorted candidates the star confirmation tries, in order: the first
/// three with a score of at least 3, then the hinted candidate (the first
/// within 1 degree of the hint scoring at least 2) unless one of those
/// three has exactly its turn. NoClearPeak when there is no candidate, or
/// no hinted one and the top scores below 3.
struct TryPlan {
  std::vector<std::size_t> tries;
  std::optional<std::size_t> hinted;
};
[[nodiscard]] std::expected<TryPlan, CorrAlignError> plan_tries(
    std::span<const CorrCandidate> sorted, std::optional<float> hint_deg);

/// Tile side of the fine step (the largest power of two not above
/// min(w, h) / 2, at most 512) and the distinct tile origins in order.
struct TileLayout {
  std::size_t side = 0;
  std::vector<std::pair<std::size_t, std::size_t>> origins;
};
[[nodiscard]] TileLayout tile_layout(std::size_t w, std::size_t h);

/// Aligns `frame` to `reference` (equal sizes, both sides at least 128)
/// from their content; `hint_deg` centres the turns tried. Both pictures
/// stay unchanged.
[[nodiscard]] std::expected<AffineTransform, CorrAlignError> align_by_correlation(
    const ImageBuf& frame, const ImageBuf& reference,
    std::span<const stars::StarRecord> frame_stars,
    std::span<const stars::StarRecord> reference_stars, std::optional<float> hint_deg);

}  // namespace nightloom::corralign
