// The records of a plate solution and of the colour calibration on catalogue
// stars.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/registration/affine.hpp"

namespace nightloom {

/// One way of projecting the sky into a picture's pixel frame (gnomonic):
/// a header world-coordinate solution, or a pointing with a pixel scale.
struct SkyProjection {
  enum class Kind : std::uint8_t { pointing = 0, wcs = 1 };
  Kind kind = Kind::pointing;
  bool mirrored = false;  ///< pointing only: x grows with RA instead of against it
  /// WCS only: degrees per pixel, rows (cd11, cd12), (cd21, cd22).
  std::array<std::array<double, 2>, 2> cd{};
  std::array<double, 2> crpix{};  ///< WCS only: reference pixel, 1-based
  std::array<double, 2> crval{};  ///< WCS only: RA and Dec of the reference pixel, degrees
  double ra_deg = 0.0;            ///< pointing only: RA of the picture centre, degrees
  double dec_deg = 0.0;           ///< pointing only: Dec of the picture centre, degrees
  double scale = 0.0;             ///< pointing only: degrees per pixel
  std::uint64_t width = 0;        ///< pointing only: picture size the projection is centred in
  std::uint64_t height = 0;
  float scale_min = 0.5f;  ///< pointing only: search range of the scale factor
  float scale_max = 2.0f;

  /// Degrees per pixel: sqrt(|det cd|) for a WCS, `scale` for a pointing.
  [[nodiscard]] double degrees_per_pixel() const noexcept;
  /// The projection centre (RA, Dec) in degrees: crval or the pointing.
  [[nodiscard]] std::array<double, 2> centre_deg() const noexcept;
};

struct PlateSolution {
  double ra_deg = 0.0;       ///< centre of the projection, as the hint gave it
  double dec_deg = 0.0;      ///< centre of the projection, as the hint gave it
  double pixel_scale = 0.0;  ///< arcseconds per picture pixel
  double rotation_deg = 0.0;
  std::uint64_t matched_stars = 0;
  double rms_arcsec = 0.0;
  AffineTransform transform{};  ///< picture pixel -> projection-frame pixel
  SkyProjection projection{};   ///< the hint that succeeded
};

/// The plate solution of a processing run with the master size it was made for.
struct StoredPlateSolution {
  PlateSolution solution;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct PhotometricResult {
  std::array<float, 3> gains{1.0f, 1.0f, 1.0f};  ///< red, green, blue
  std::uint64_t stars_used = 0;
  float residual = 0.0f;
  PlateSolution solution;
  std::string note;
};

}  // namespace nightloom
