/*
 * Recolours a finished look when the session asks for a palette other than the natural one, after
 * bringing the catalogued regions from the master's pixel grid to the picture's. Both the region
 * list and the palette note are written to the session, so the call changes shared state as well
 * as the picture.
 */
#include "pipeline/finish/dual_band_palette.hpp"

#include <cmath>
#include <utility>

#include "engine/narrowband/dualband_palette.hpp"
#include "pipeline/finish/render_table.hpp"

namespace nightloom::pipeline {

std::vector<starmgmt::DeepSkyRegion> scale_regions(std::span<const starmgmt::DeepSkyRegion> regions,
                                                   std::size_t picture_width,
                                                   std::optional<std::size_t> master_width) {
  float s = 1.0f;
  if (master_width) {
    const std::size_t mw = *master_width < 2 ? 1 : *master_width;
    // A master 6000 wide shown at 1500 gives s = 0.25, so a region at x = 2000 with radius 400
    // moves to 500 with radius 100. The width sets the factor for y too, which presumes that the
    // picture keeps the master's aspect.
    s = static_cast<float>(picture_width) / static_cast<float>(mw);
  }
  std::vector<starmgmt::DeepSkyRegion> out;
  out.reserve(regions.size());
  for (const auto& r : regions) {
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.radius)) continue;
    out.push_back({r.x * s, r.y * s, r.radius * s});
  }
  return out;
}

ImageBuf apply_dual_band_palette(Session& session, ImageBuf picture) {
  if (session.dual_band_palette == DualBandPalette::natural) return picture;
  if (!session.deep_sky_regions) session.deep_sky_regions = session_deep_sky_regions(session);
  const std::optional<std::size_t> master_width =
      session.master ? std::optional<std::size_t>(session.master->width) : std::nullopt;
  const auto regions = scale_regions(*session.deep_sky_regions, picture.width, master_width);
  dualband::DualBandPaletteResult result = dualband::split_palette(picture, session.dual_band_palette, regions);
  if (result.too_little_signal) session.palette_note = std::string(palette_signal_note);
  return std::move(result.picture);
}

}  // namespace nightloom::pipeline
