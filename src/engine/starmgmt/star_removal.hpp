// Star removal: a finished picture split into a starless layer, in which
// every removable star is painted over with the sky round it, and a
// stars-only layer (the clamped picture minus the starless one).
//
// Pass:         the stars of the luminance (star_selection) become a soft
//               weight map (1 up to 1.5 px inside each mask radius, 0 at
//               it; on equal weights the earlier star owns the pixel); the
//               protection discs of the regions are cleared from it. Each
//               plane is then filled under the mask (fill_masked), the fill
//               given the fine texture of a star-free donor patch of the
//               star's size nearby (clamped to +-2 sigma of the plane's fine
//               noise), and blended in by the weight; a pass never
//               brightens a sample. Two passes run, the second on the first
//               one's result with the first one's field FWHM (the size of
//               the field's stars, by which broad objects are judged).
// Layers:       starless = second pass clamped to 0..1; stars_only =
//               max(clamp(input) - starless, 0), so the two add up to the
//               clamped input.
// Regions:      protection radius 0.6 r for a small region (r <= 60),
//               clamp(0.12 r, 4, 12) for a large one; a region with a
//               non-finite value is ignored, windows are clipped first.
// Non-finite:   NaN samples never crash; where the fill is NaN the input
//               is kept; a non-finite plane noise counts as 0.
// Determinism:  bit-identical for any thread count: the weight and owner
//               maps and the protection run in star and region order on
//               the calling thread; donor search, blend, clamp and layer
//               split write one element per task.
// Memory:       beyond the two layers, about 10 planes of floats at peak
//               (luminance, high-pass, weight and owner maps, fill pyramid,
//               texture, the pass output).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/starmgmt/star_selection.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::starmgmt {

/// A star's donor patch: found, and its offset (columns dx, rows dy).
struct DonorOffset {
  std::int32_t found = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

struct StarlessLayers {
  ImageBuf starless;
  ImageBuf stars_only;
};

/// Protection radius of a region (see above).
[[nodiscard]] float protection_radius(const DeepSkyRegion& region) noexcept;

/// The first clean donor offset of every disc, in order: three rings at
/// h, 1.6 h and 2.4 h (h = 2 rho + 3), eight directions each, odd indices
/// turned by half a step. `mask` is the star mask (non-zero = star).
[[nodiscard]] std::vector<DonorOffset> find_donor_offsets(std::span<const StarDisc> discs,
                                                          std::span<const std::uint8_t> mask,
                                                          std::size_t width, std::size_t height);

/// A pass's picture and the field FWHM its selection judged by.
struct StarlessPass {
  ImageBuf picture;
  float field_fwhm_px = 0;
};

/// One pass over `picture` (1 or 3 planes); same size and channels. The
/// field FWHM is measured on the picture.
[[nodiscard]] ImageBuf starless_pass(const ImageBuf& picture, std::span<const DeepSkyRegion> regions);

/// One pass that judges by `field_fwhm_px` when it is above 0 (a second
/// pass hands in the first one's: with the stars gone, what is left to
/// measure is the galaxies, and a galaxy is never broad next to itself),
/// else by the FWHM it measures.
[[nodiscard]] StarlessPass starless_pass(const ImageBuf& picture, std::span<const DeepSkyRegion> regions,
                                         float field_fwhm_px);

/// The two layers of `picture` (read only).
[[nodiscard]] StarlessLayers remove_stars(const ImageBuf& picture, std::span<const DeepSkyRegion> regions);

}  // namespace nightloom::starmgmt
