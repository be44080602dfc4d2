// The records of a plate solution and of the colour calibration on catalogue
// stars.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nightloom {

struct PlateSolution {
  double ra_deg = 0.0;       ///< centre
  double dec_deg = 0.0;      ///< centre
  double pixel_scale = 0.0;  ///< arcseconds per pixel
  double rotation_deg = 0.0;
  std::uint64_t matched_stars = 0;
  double rms_arcsec = 0.0;
};

struct PhotometricResult {
  std::array<float, 3> gains{1.0f, 1.0f, 1.0f};  ///< red, green, blue
  std::uint64_t stars_used = 0;
  float residual = 0.0f;
  PlateSolution solution;
  std::string note;
};

}  // namespace nightloom
