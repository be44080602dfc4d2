// The dual-band palette step every producer of a finished look runs after
// the finishing chain: the look recoloured in the session's palette (HOO or
// Hubble), the natural colouring left as it is.
//
// Order:        natural palette: the picture unchanged, nothing computed;
//               otherwise the session's catalogued deep-sky regions (cached
//               on the session on first use) scaled to the picture's width,
//               then `dualband::split_palette`. When the picture holds too
//               little line signal the natural picture comes back and the
//               session's `palette_note` says so.
// Threads:      the caller holds the session's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/starmgmt/star_selection.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// "The Hubble look needs more signal than this session holds; natural colour was kept."
inline constexpr const char* palette_signal_note =
    "The Hubble look needs more signal than this session holds; natural colour was kept.";

/// Regions scaled by picture width / max(master width, 1) (master widths
/// below 2 count as 1; no master: scale 1); regions with a non-finite value
/// are left out.
[[nodiscard]] std::vector<starmgmt::DeepSkyRegion> scale_regions(std::span<const starmgmt::DeepSkyRegion> regions,
                                                                 std::size_t picture_width,
                                                                 std::optional<std::size_t> master_width);

/// The picture in the session's dual-band palette (taken over and returned).
[[nodiscard]] ImageBuf apply_dual_band_palette(Session& session, ImageBuf picture);

}  // namespace nightloom::pipeline
