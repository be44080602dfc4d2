// Synthetic planetary scenes with known truth, for the planetary, lunar and
// solar tests: a banded, limb-darkened disc (the Planet of synth.hpp) with
// moons, a ring, a crescent phase, sky, noise, clipping and seeing blur,
// and videos of such a scene whose frames carry whole-frame jitter, smooth
// local warps and per-frame seeing.
//
// Coordinates as in synth.hpp: pixel (i, j) is centred on (i, j). Offsets
// follow the planetary convention: what lies at (x, y) in the scene lies at
// (x + shift_x + warp_x, y + shift_y + warp_y) in a video frame.
//
// Determinism: every random draw comes from testsupport::Rng with the given
// seed (noise per row, frame parameters per frame); rendering sums each
// pixel's 4 x 4 sub-samples in a fixed order on row bands, so frames are
// bit-identical for any thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

/// A small uniformly lit disc beside the planet.
struct PlanetMoon {
  double x = 0;
  double y = 0;
  double radius_px = 2;
  double brightness = 0.6;
};

/// A flat ring in the planet's equatorial plane, seen at `opening_deg`
/// (90: face on, a circle; small: a thin ellipse). Its near half (larger
/// rows after turning by angle_deg) passes in front of the disc, its far half
/// behind it.
struct PlanetRing {
  double inner_px = 0;
  double outer_px = 0;
  double opening_deg = 25;
  double angle_deg = 0;  ///< the ring's long axis, turning from +x toward +y
  double brightness = 0.7;
};

/// A whole scene: the planet of synth.hpp (its blur_sigma_px is the seeing
/// blur) with everything else that makes a planetary frame.
struct PlanetScene {
  Planet planet;
  std::vector<PlanetMoon> moons;
  std::optional<PlanetRing> ring;
  /// A crescent (or gibbous) phase: the part of the disc inside a dark disc
  /// of the planet's radius centred at the planet's centre plus this offset
  /// (pixels) is unlit. An offset of 0.6 radii leaves a fat crescent.
  std::optional<std::array<double, 2>> shadow_offset_px;
  double sky = 0;            ///< added to every plane after the blur
  double noise_sigma = 0;    ///< Gaussian noise added after the sky
  std::uint64_t noise_seed = 1;
  /// Samples above this are set to it after the noise (per plane gain applies first).
  double clip_level = std::numeric_limits<double>::infinity();
};

/// A plain disc of radius r at (cx, cy) with limb darkening 0.3 on a sky of
/// 0.02, without noise: the subject of the enhancement checks' tests.
[[nodiscard]] inline PlanetScene disc_scene(double cx, double cy, double r) {
  PlanetScene s;
  s.planet.centre_x = cx;
  s.planet.centre_y = cy;
  s.planet.radius_px = r;
  s.planet.limb_darkening = 0.3;
  s.sky = 0.02;
  return s;
}

/// The scene's brightness at (x, y) before colour gains, blur, sky and noise.
[[nodiscard]] double scene_intensity(const PlanetScene& scene, double x, double y);

/// The scene as a picture: 4 x 4 sub-samples per pixel, colour gains, then
/// the seeing blur (Gaussian to 4 sigma, edges repeating the border sample),
/// the sky, the noise and the clip.
[[nodiscard]] ImageBuf render_scene(std::size_t width, std::size_t height, std::size_t channels,
                                    const PlanetScene& scene);

/// How the frames of a synthetic video differ from the scene.
struct PlanetVideoOptions {
  std::size_t frame_count = 8;
  double jitter_px = 2;           ///< standard deviation of the whole-frame shift, each axis
  double warp_px = 0;             ///< amplitude of the smooth local displacement
  double warp_wavelength_px = 80; ///< its wavelength
  double seeing_min_px = 0.6;     ///< per-frame blur sigma, drawn uniformly from this range
  double seeing_max_px = 2.0;
  std::uint64_t seed = 1;
};

/// The truth of one frame.
struct PlanetFrameTruth {
  double shift_x = 0;
  double shift_y = 0;
  double blur_sigma_px = 0;
  double warp_phase_x = 0;  ///< phases of the local warp (radians)
  double warp_phase_y = 0;
};

struct PlanetVideo {
  std::vector<ImageBuf> frames;
  std::vector<PlanetFrameTruth> truth;
};

/// The local displacement of a frame at (x, y) (pixels, added to the shift).
[[nodiscard]] std::array<double, 2> frame_warp_at(const PlanetVideoOptions& options,
                                                  const PlanetFrameTruth& truth, double x, double y);

/// Frames of the scene, each shifted, warped and blurred by its own truth;
/// every frame has its own noise seed (scene.noise_seed + frame index).
[[nodiscard]] PlanetVideo render_planet_video(std::size_t width, std::size_t height,
                                              std::size_t channels, const PlanetScene& scene,
                                              const PlanetVideoOptions& options);

}  // namespace nightloom::testsupport
