// Fixed-pattern defects: hot pixels that survive calibration and look like
// small, sharp stars at the same place in every frame. Detection finds them
// in the frames' star lists and takes them out of those lists, so that
// registration aligns on real stars; removal paints them out of a frame's
// pixels.
//
// Only compact stars (fwhm <= 4 px; a NaN width is not compact) can be
// defects, and only compact stars are ever removed from a list.
//
// Determinism:  both run on the calling thread; results depend only on the
//               inputs and their order.
// Memory:       detection keeps one cell index per non-empty list for the
//               length of the call; removal keeps two small scratch lists.
// Failures:     none. Too few lists or no repeating star give an empty
//               scan; defects outside the image change nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::fixedpattern {

/// The fewest non-empty star lists detection needs, and the fewest lists a
/// defect must be matched in.
inline constexpr std::size_t MIN_FRAMES = 5;
/// A star of another list within this distance is the same defect.
inline constexpr float match_radius_px = 0.3f;
/// Compact stars within this distance of a defect are dropped from a list.
inline constexpr float removal_radius_px = 0.6f;
/// Widest star that can be a hot pixel.
inline constexpr float compact_fwhm_px = 4.0f;
/// A list left with at most this many stars is reported as sparse.
inline constexpr std::size_t sparse_star_limit = 24;
/// Share of the non-empty lists a defect must appear in.
inline constexpr float frame_share = 0.6f;
/// Pixels within this distance of a defect are filled...
inline constexpr float repair_radius_px = 3.0f;
/// ...from the upper median of those beyond it and within this distance.
inline constexpr float annulus_outer_px = 6.0f;

/// A defect position (x, y) in pixel-index units.
using Defect = std::array<float, 2>;

struct FixedPatternScan {
  std::vector<Defect> defects;  ///< in the order of the reference list
  /// Input positions (empty lists counted) of the lists left with at most
  /// `sparse_star_limit` stars after the removal, ascending.
  std::vector<std::uint64_t> sparse_frames;
  std::uint64_t removed = 0;  ///< star records removed from all lists

  friend bool operator==(const FixedPatternScan&, const FixedPatternScan&) = default;
};

/// Matches a defect needs among k non-empty lists: max(ceil(0.6 k), 5), the
/// product taken in single precision (so k = 25 needs 16).
[[nodiscard]] std::size_t required_matches(std::size_t usable_lists) noexcept;

/// Finds the compact stars of the reference list (the non-empty list with
/// the most compact stars, the later one on a tie) that recur within
/// `match_radius_px` in at least `required_matches` non-empty lists, and,
/// when there are any, drops every compact star within `removal_radius_px`
/// of a defect from every list (order of the rest kept). With fewer than
/// `MIN_FRAMES` non-empty lists, or no defect, the lists are not touched.
[[nodiscard]] FixedPatternScan detect_fixed_pattern(
    std::vector<std::vector<stars::StarRecord>>& star_lists);

/// For each plane, and each defect in order, fills the pixels within
/// `repair_radius_px` of the defect with the upper median (IEEE total
/// order) of the pixels beyond it and within `annulus_outer_px`, as the
/// plane stands at that moment (a later defect's ring may see an earlier
/// defect's fill). A defect whose ring holds no pixel changes nothing.
void remove_fixed_pattern(ImageBuf& image, std::span<const Defect> defects);

}  // namespace nightloom::fixedpattern
