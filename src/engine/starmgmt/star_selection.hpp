// Which stars of a finished picture star removal may paint over, and how
// far each star's disc reaches.
//
// Two detections run on the luminance: A on the plane itself, B on its
// high-pass (L - box blur of radius 20 + 0.5), both with threshold 3,
// at most 60000 stars, FWHM up to 40. Elongated faint blobs leave A; broad
// faint round detections are kept apart as galaxies (they stay in the
// picture); records inside a catalogued object's region are dropped unless
// compact; B adds what A missed, except duplicates, galaxy neighbours and
// region members. Each survivor gets a mask radius that grows while its
// rim still stands out of the local sky.
//
// Order:        the result keeps list A's order, then the added B records;
//               star removal uses the index as owner and donor parity.
// Regions:      a region whose x, y or radius is not finite is ignored.
// Non-finite:   detections skip non-finite samples; the noise and the ring
//               medians leave them out.
// Debug:        NIGHTLOOM_STARLESS_DEBUG (any value) prints the detection
//               summary, kept galaxies and wide records to stderr.
// Determinism:  bit-identical for any thread count (mask radii per star on
//               the pool, everything else sequential or deterministic).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"

namespace nightloom::starmgmt {

/// A catalogued deep-sky object's circle, pixels of the picture.
struct DeepSkyRegion {
  float x = 0;
  float y = 0;
  float radius = 0;
};

/// A star to remove: its centroid and mask radius, pixels.
struct StarDisc {
  float x = 0;
  float y = 0;
  float radius = 0;
};

struct StarSelection {
  std::vector<StarDisc> discs;
  float sky_noise = 0;     ///< noise of one luminance sample
  float field_fwhm_px = 0; ///< the field FWHM the selection judged by
};

/// Regions above this radius are large.
inline constexpr float small_region_limit = 60.0f;

/// clamp(radius / 4, 8, 24): the part of a large region never removed from.
[[nodiscard]] float region_core_radius(float radius) noexcept;

/// The regions with finite values only, in order.
[[nodiscard]] std::vector<DeepSkyRegion> finite_regions(std::span<const DeepSkyRegion> regions);

/// The FWHM at index n/2 of the ascending list, 0 for an empty list.
[[nodiscard]] float field_fwhm(std::span<const stars::StarRecord> stars);

/// 1.4826 x the upper median of |L[i+1] - L[i]| over every step-th pixel
/// (pairs that cross a row end skipped) / sqrt 2; 0 without pairs.
[[nodiscard]] float luminance_noise(std::span<const float> lum, std::size_t width, std::size_t height);

/// Whether a luminance detection may be removed given the regions, the
/// field FWHM and the high-pass detections.
[[nodiscard]] bool outside_regions(const stars::StarRecord& star, std::span<const DeepSkyRegion> regions,
                                   float field_fwhm, std::span<const stars::StarRecord> high_pass);

/// The upper median of the samples with inner <= distance < outer round the
/// rounded centre; none with fewer than 4 samples inside the picture.
[[nodiscard]] std::optional<float> ring_median(std::span<const float> lum, std::size_t width,
                                               std::size_t height, float x, float y, float inner,
                                               float outer);

/// The mask radius of one star (below 63.5 pixels).
[[nodiscard]] float mask_radius(const stars::StarRecord& star, std::span<const float> lum,
                                std::size_t width, std::size_t height, float sky_noise);

/// The stars to remove from a picture of luminance `lum`, and its noise.
/// The field FWHM is measured on the first-pass detections unless
/// `field_fwhm_px` gives it (a finite value above 0).
[[nodiscard]] StarSelection select_stars_for_removal(std::span<const float> lum, std::size_t width,
                                                     std::size_t height,
                                                     std::span<const DeepSkyRegion> regions,
                                                     std::optional<float> field_fwhm_px = std::nullopt);

}  // namespace nightloom::starmgmt
