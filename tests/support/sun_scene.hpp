// A synthetic Sun with known truth: a disc darkened towards its limb by the
// linear law I = level * (1 - u (1 - mu)), dark spots on it, a radial glow
// beyond the limb with prominences standing above it, optionally thin
// bright rings in the glow (the look of a badly processed halo), sky and
// noise.
//
// Coordinates as in the solar steps: pixel (i, j) is centred on (i, j).
// Every pixel averages 4 x 4 sub-samples; noise comes from testsupport::Rng
// per row, so pictures are the same for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

struct SunSpot {
  double x = 0, y = 0;
  double radius_px = 4;  ///< Gaussian sigma of the darkening
  double depth = 0.5;    ///< fraction of the disc taken away at its core
};

struct Prominence {
  double angle_rad = 0;    ///< position angle, from +x towards +y
  double height_px = 10;   ///< distance of the blob's core above the limb
  double size_px = 5;      ///< Gaussian sigma
  double brightness = 0.1; ///< added above the glow at the core
};

struct SunScene {
  double cx = 0, cy = 0, radius_px = 100;
  double level = 0.8;           ///< brightness at the disc centre
  double limb_u = 0.6;          ///< linear limb-darkening coefficient
  double glow = 0.03;           ///< radial glow just beyond the limb
  double glow_scale_px = 25;    ///< its e-folding distance
  std::vector<SunSpot> spots;
  std::vector<Prominence> prominences;
  std::vector<double> ring_radii_px;  ///< thin bright rings, 1 px wide
  double ring_brightness = 0.05;
  /// Per-pixel Gaussian texture on the disc only (pixel centres inside it).
  double disc_texture_sigma = 0;
  double sky = 0.01;
  double noise_sigma = 0.002;
  std::uint64_t seed = 7;
};

/// The scene's brightness at (x, y) before noise.
[[nodiscard]] double sun_intensity(const SunScene& scene, double x, double y);

/// The scene as a picture; every plane holds the same values.
[[nodiscard]] ImageBuf render_sun(std::size_t width, std::size_t height, std::size_t channels, const SunScene& scene);

}  // namespace nightloom::testsupport
