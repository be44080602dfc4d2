// The vote over rotation, scale and shift of a pointing solve.
//
// For every (scale s, rotation theta) of the search, each pair of a detected
// star d and a synthetic star c votes for the shift c - s Rot(theta) d on a
// grid of square cells; the best cell of each (s, theta) is the first to
// reach its highest count. Vote maxima of at least 5 that reach half the
// best count seen before them (in search order) become seeds; the seeds
// with the most votes (discovery order on ties) are kept.
//
// Counting:     every (s, theta) is first counted on a folded grid of at
//               most 128 x 128 cells (cell (x, y) counts on (x mod 128,
//               y mod 128)), whose highest count bounds the pair's from
//               above; only pairs whose bound can still reach the kept
//               seeds are counted on the whole grid, and only the kept
//               seeds again in vote order for their cell. The seeds are
//               those of counting every pair the plain way.
// Coordinates:  positions relative to the picture centre, in pixels.
// Determinism:  the (s, theta) pairs are counted on the shared pool and
//               combined in search order; equal inputs give equal bits for
//               any thread count.
// Memory:       per worker a folded grid (16 KiB of 8-bit counts), and for
//               the pairs counted whole a grid of 8- or 16-bit counts
//               (about (2 x reach / cell)^2 cells) and the cell indices of
//               one pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/registration/affine.hpp"

namespace nightloom::photometric {

/// One vote maximum of the pointing search.
struct VoteSeed {
  std::uint64_t votes = 0;
  float scale = 1.0f;
  float theta = 0.0f;  ///< radians
  Point2f shift;       ///< pixels, the centre of the winning cell
};

/// Seeds kept after the vote, at most.
inline constexpr std::size_t vote_seeds_kept = 12;

/// Votes that make a seed, at least.
inline constexpr std::uint64_t vote_seed_min_votes = 5;

/// The seeds of the vote, most votes first (at most `vote_seeds_kept`).
/// `cell` is the grid's cell side and `radius` the picture's half-diagonal
/// (both pixels); scale runs from scale_min by factors (1 + cell / radius)
/// while at most scale_max x 1.001, rotation from 0 by cell / radius below
/// 2 pi.
[[nodiscard]] std::vector<VoteSeed> vote_seeds(std::span<const Point2f> synthetic, std::span<const Point2f> detected,
                                               float cell, float radius, float scale_min, float scale_max);

}  // namespace nightloom::photometric
