// The planet check of stills: does one grey plane show one compact bright
// disc (a planet, the Moon or the Sun) standing clearly above a darker
// background, and where and how large is it?
//
// Input:        a row-major f32 plane of exactly width*height samples, both
//               sides at least 32; anything else answers none.
// Method:       background and spread from every 5th finite sample; bright
//               pixels above a quarter of the contrast; 8-connected regions
//               (runs of bright pixels joined row to row); the largest region
//               and the regions near it make the disc when they hold at least
//               80 pixels and 90% of the bright pixels not on regions touching
//               the frame edge; the 90th-percentile radius must lie in
//               5..0.45 * the shorter side.
// Determinism:  the levels and the radius are exact order statistics
//               (IEEE-754 total order) taken on the pool, the runs are found
//               by bands of rows and joined in raster order, the centre sums
//               whole numbers: the same answer for any thread count.
// Memory:       one record per bright run and per region, one float per disc
//               pixel, the selections' histograms; no copy of the samples
//               and nothing per pixel of the frame.
// Failures:     none; every refusal is none.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace nightloom::planetcheck {

struct PlanetFind {
  float cx = 0.0f;        ///< unweighted mean column of the disc's pixels
  float cy = 0.0f;        ///< unweighted mean row
  float radius = 0.0f;    ///< 90th percentile of the pixels' distances from the centre
  float reach = 0.0f;     ///< largest of those distances
  float contrast = 0.0f;  ///< 99.99th percentile minus median of the sampled levels
};

[[nodiscard]] std::optional<PlanetFind> find_planet(std::span<const float> plane,
                                                    std::size_t width, std::size_t height);

}  // namespace nightloom::planetcheck
