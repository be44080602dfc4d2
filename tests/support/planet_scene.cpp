/*
 * Renders planetary scenes and videos from an analytic brightness function. scene_intensity
 * decides what is visible at a point, and draw samples it through a coordinate map, then applies
 * blur, sky, noise and clipping in that order. A still picture uses the identity map; a video
 * frame uses a map that undoes its shift and warp. Rows are computed in parallel, which works
 * because the scene and the map are only read and each band writes its own rows.
 */
#include "support/planet_scene.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "support/rng.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {
namespace {

constexpr double deg = std::numbers::pi / 180;

/// Ring brightness at (x, y) and whether the point lies on its near half.
double ring_at(const PlanetRing& ring, const Planet& p, double x, double y, bool& near_half) {
  // Turns the offset into the ring's axes: u along the long axis, v across it.
  const double dx = x - p.centre_x, dy = y - p.centre_y;
  const double c = std::cos(ring.angle_deg * deg), s = std::sin(ring.angle_deg * deg);
  const double u = dx * c + dy * s;
  const double v = -dx * s + dy * c;
  // Undoes the foreshortening: at an opening of 30 degrees the sine is 0.5, so v = 10 lies 20 from
  // the centre in the ring plane. The floor prevents a division by zero for an edge-on ring.
  const double squash = std::max(std::sin(ring.opening_deg * deg), 1e-6);
  const double rho = std::sqrt(u * u + (v / squash) * (v / squash));
  near_half = v > 0;
  return rho >= ring.inner_px && rho <= ring.outer_px ? ring.brightness : 0.0;
}

// Separable Gaussian, rows into tmp and then columns back into the plane. The condition is written
// so that a NaN sigma also leaves the image alone.
void blur_planes(ImageBuf& image, double sigma_px) {
  if (!(sigma_px > 0) || image.empty()) return;
  // A sigma of 2 gives a radius of 8 and 17 weights.
  const auto radius = static_cast<std::ptrdiff_t>(std::ceil(4 * sigma_px));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double total = 0;
  for (std::ptrdiff_t k = -radius; k <= radius; ++k) {
    const double v = std::exp(-0.5 * static_cast<double>(k * k) / (sigma_px * sigma_px));
    kernel[static_cast<std::size_t>(k + radius)] = v;
    total += v;
  }
  // Weights that sum to 1 keep flat areas at their level despite the cut-off tails.
  for (double& v : kernel) v /= total;
  const auto w = static_cast<std::ptrdiff_t>(image.width), h = static_cast<std::ptrdiff_t>(image.height);
  std::vector<float> tmp(image.plane_size());
  for (std::size_t c = 0; c < image.channels; ++c) {
    float* plane = image.data.data() + c * image.plane_size();
    par::for_rows(image.height, image.width, [&](std::size_t r0, std::size_t r1) {
      for (auto y = static_cast<std::ptrdiff_t>(r0); y < static_cast<std::ptrdiff_t>(r1); ++y)
        for (std::ptrdiff_t x = 0; x < w; ++x) {
          double s = 0;
          for (std::ptrdiff_t k = -radius; k <= radius; ++k)
            s += kernel[static_cast<std::size_t>(k + radius)] *
                 plane[y * w + num::clamp<std::ptrdiff_t>(x + k, 0, w - 1)];
          tmp[static_cast<std::size_t>(y * w + x)] = static_cast<float>(s);
        }
    });
    // Must start only after the row pass has finished, because each output reads rows of tmp that
    // other bands may have filled.
    par::for_rows(image.height, image.width, [&](std::size_t r0, std::size_t r1) {
      for (auto y = static_cast<std::ptrdiff_t>(r0); y < static_cast<std::ptrdiff_t>(r1); ++y)
        for (std::ptrdiff_t x = 0; x < w; ++x) {
          double s = 0;
          for (std::ptrdiff_t k = -radius; k <= radius; ++k)
            s += kernel[static_cast<std::size_t>(k + radius)] *
                 tmp[static_cast<std::size_t>(num::clamp<std::ptrdiff_t>(y + k, 0, h - 1) * w + x)];
          plane[y * w + x] = static_cast<float>(s);
        }
    });
  }
}

/// Draws the scene through a coordinate map: pixel (i, j) samples the scene
/// at map(sub-sample position).
template <class Map>
ImageBuf draw(std::size_t width, std::size_t height, std::size_t channels, const PlanetScene& scene,
              double blur_sigma_px, std::uint64_t noise_seed, Map&& map) {
  ImageBuf out(width, height, channels);
  if (out.empty()) return out;
  const Planet& p = scene.planet;
  par::for_rows(height, width, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t j = r0; j < r1; ++j) {
      for (std::size_t i = 0; i < width; ++i) {
        double sum = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) {
            // Offsets of -0.375, -0.125, 0.125 and 0.375 are symmetric about the pixel centre, so
            // the averaging does not shift the picture.
            const auto [x, y] = map(static_cast<double>(i) - 0.375 + 0.25 * sx,
                                    static_cast<double>(j) - 0.375 + 0.25 * sy);
            sum += scene_intensity(scene, x, y);
          }
        const double v = sum / 16;
        // Planes past the third have no colour gain and take the plain brightness.
        for (std::size_t c = 0; c < channels; ++c)
          out.at(c, i, j) = static_cast<float>(v * (c < 3 ? p.colour[c] : 1.0));
      }
    }
  });
  // The order matters: sky and noise added before the blur would be smoothed, and clipping has to
  // see the final noisy values. The default infinite clip level skips the last step.
  blur_planes(out, blur_sigma_px);
  if (scene.sky != 0)
    for (float& v : out.data) v = static_cast<float>(v + scene.sky);
  if (scene.noise_sigma > 0) add_gaussian_noise(out, scene.noise_sigma, noise_seed);
  if (std::isfinite(scene.clip_level)) clip_saturation(out, static_cast<float>(scene.clip_level));
  return out;
}

}  // namespace

// Layers are settled in order: disc, shadow, ring, moons. The shadow therefore darkens the disc
// but neither the ring nor the moons.
double scene_intensity(const PlanetScene& scene, double x, double y) {
  const Planet& p = scene.planet;
  double disc = planet_intensity(p, x, y);
  const double dx = x - p.centre_x, dy = y - p.centre_y;
  const bool on_disc = dx * dx + dy * dy <= p.radius_px * p.radius_px;
  if (on_disc && scene.shadow_offset_px) {
    // For an offset of 0.6 radii along x, the disc centre is 0.6 radii from the dark disc's centre
    // and goes dark, while a point at -0.5 radii is 1.1 away and stays lit.
    const double sx = dx - (*scene.shadow_offset_px)[0], sy = dy - (*scene.shadow_offset_px)[1];
    if (sx * sx + sy * sy <= p.radius_px * p.radius_px) disc = 0;
  }
  double value = disc;
  if (scene.ring) {
    bool near_half = false;
    const double r = ring_at(*scene.ring, p, x, y, near_half);
    // The ring replaces the disc even where it is dimmer; on the disc its far half is hidden.
    if (r > 0 && (!on_disc || near_half)) value = r;
  }
  for (const PlanetMoon& m : scene.moons) {
    const double mx = x - m.x, my = y - m.y;
    // The brighter value wins, so a moon in front of a brighter disc does not show.
    if (mx * mx + my * my <= m.radius_px * m.radius_px) value = std::max(value, m.brightness);
  }
  return value;
}

ImageBuf render_scene(std::size_t width, std::size_t height, std::size_t channels,
                      const PlanetScene& scene) {
  return draw(width, height, channels, scene, scene.planet.blur_sigma_px, scene.noise_seed,
              [](double x, double y) { return std::array<double, 2>{x, y}; });
}

// Depends only on the options and the recorded phases, so a test can recompute the displacement
// used in rendering. Neither component exceeds warp_px in size.
std::array<double, 2> frame_warp_at(const PlanetVideoOptions& options, const PlanetFrameTruth& truth,
                                    double x, double y) {
  // A wavelength that is zero, negative or NaN means no warp and never reaches the division.
  if (!(options.warp_px != 0) || !(options.warp_wavelength_px > 0)) return {0.0, 0.0};
  const double k = 2 * std::numbers::pi / options.warp_wavelength_px;
  return {options.warp_px * std::sin(k * y + truth.warp_phase_x) * std::cos(k * x * 0.7),
          options.warp_px * std::sin(k * x + truth.warp_phase_y) * std::cos(k * y * 0.7)};
}

// A frame's parameters depend on the seed and its index, not on frame_count, so a longer video
// begins with the same truths. The planet's own blur_sigma_px is not applied; the drawn seeing
// blur takes its place.
PlanetVideo render_planet_video(std::size_t width, std::size_t height, std::size_t channels,
                                const PlanetScene& scene, const PlanetVideoOptions& options) {
  PlanetVideo video;
  video.frames.reserve(options.frame_count);
  video.truth.reserve(options.frame_count);
  for (std::size_t f = 0; f < options.frame_count; ++f) {
    Rng rng = Rng::stream(options.seed, f);
    PlanetFrameTruth t;
    // Scaling a unit draw means that another jitter_px stretches the same pattern of shifts.
    t.shift_x = options.jitter_px * rng.normal();
    t.shift_y = options.jitter_px * rng.normal();
    t.blur_sigma_px = rng.uniform(options.seeing_min_px, options.seeing_max_px);
    t.warp_phase_x = rng.uniform(0, 2 * std::numbers::pi);
    t.warp_phase_y = rng.uniform(0, 2 * std::numbers::pi);
    // The frame at (x, y) shows what the scene holds at (x, y) minus the
    // frame's displacement there (the warp is small and smooth, so taking it
    // at the frame position instead of the scene position is what a real
    // seeing cell does too).
    video.frames.push_back(draw(width, height, channels, scene, t.blur_sigma_px,
                                scene.noise_seed + f, [&](double x, double y) {
                                  // Sampling goes from frame to scene, hence the minus signs: with
                                  // a shift of 3 and no warp, frame x = 13 reads scene x = 10, so
                                  // the feature appears 3 pixels further along.
                                  const auto w = frame_warp_at(options, t, x, y);
                                  return std::array<double, 2>{x - t.shift_x - w[0],
                                                               y - t.shift_y - w[1]};
                                }));
    video.truth.push_back(t);
  }
  return video;
}

}  // namespace nightloom::testsupport
