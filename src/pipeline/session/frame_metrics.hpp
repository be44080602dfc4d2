// Measured statistics of one light frame, filled by the single-frame
// analysis and kept on each `SessionFrame`. All zero for a frame that could
// not be read.
#pragma once

#include <cstdint>

namespace nightloom {

struct FrameMetrics {
  std::uint64_t star_count = 0;
  std::uint64_t streak_count = 0;     ///< trail candidates of the star detection
  float fwhm = 0.0f;                  ///< median star FWHM, pixels
  float eccentricity = 0.0f;  ///< the stars' eccentricity under a round window, noise removed
  float roundness = 0.0f;             ///< median minor/major axis ratio
  float elongation_coherence = 0.0f;
  float eccentricity_centre = 0.0f;
  float eccentricity_edge = 0.0f;
  float background_level = 0.0f;      ///< median sky level
  float background_noise = 0.0f;      ///< median sky noise, at least 1e-7 when measured
  float background_gradient = 0.0f;   ///< spread of the sky level
  float snr = 0.0f;
  float saturated_fraction = 0.0f;
  float longest_streak = 0.0f;        ///< pixels; 0 without trail candidates
  float extended_fraction = 0.0f;
};

}  // namespace nightloom
