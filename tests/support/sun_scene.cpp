/*
 * Computes the brightness of a synthetic Sun at a point and averages it into a picture.
 * sun_intensity is a pure function of the scene; render_sun samples it 16 times per pixel, adds
 * noise and copies the one result to each plane. Rows share nothing but the read-only scene, so
 * they can run in parallel.
 */
#include "support/sun_scene.hpp"

#include <algorithm>
#include <cmath>

#include "support/rng.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {

double sun_intensity(const SunScene& s, double x, double y) {
  const double dx = x - s.cx, dy = y - s.cy;
  const double d = std::hypot(dx, dy);
  double v = s.sky;
  // The disc branch returns early, so spots act only inside the limb, while glow, prominences and
  // rings add light only outside it.
  if (d < s.radius_px) {
    const double rr = d / s.radius_px;
    const double mu = std::sqrt(std::max(0.0, 1.0 - rr * rr));
    double disc = s.level * (1.0 - s.limb_u * (1.0 - mu));
    for (const SunSpot& spot : s.spots) {
      const double e = ((x - spot.x) * (x - spot.x) + (y - spot.y) * (y - spot.y)) / (2.0 * spot.radius_px * spot.radius_px);
      disc *= 1.0 - spot.depth * std::exp(-e);
    }
    return v + disc;
  }
  v += s.glow * std::exp(-(d - s.radius_px) / s.glow_scale_px);
  for (const Prominence& p : s.prominences) {
    const double px = s.cx + std::cos(p.angle_rad) * (s.radius_px + p.height_px);
    const double py = s.cy + std::sin(p.angle_rad) * (s.radius_px + p.height_px);
    const double e = ((x - px) * (x - px) + (y - py) * (y - py)) / (2.0 * p.size_px * p.size_px);
    v += p.brightness * std::exp(-e);
  }
  for (const double r : s.ring_radii_px) {
    if (std::fabs(d - r) < 0.5) v += s.ring_brightness;
  }
  return v;
}

ImageBuf render_sun(std::size_t width, std::size_t height, std::size_t channels, const SunScene& scene) {
  ImageBuf out(width, height, channels);
  const std::size_t ps = width * height;
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      Rng rng = Rng::stream(scene.seed, y);
      // Texture has a stream of its own because it is drawn only on the disc; sharing one would
      // shift the noise of later pixels in the row.
      Rng texture = Rng::stream(scene.seed + 1, y);
      for (std::size_t x = 0; x < width; ++x) {
        double sum = 0;
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            sum += sun_intensity(scene, x + (i + 0.5) / 4.0 - 0.5, y + (j + 0.5) / 4.0 - 0.5);
        // The 16 samples sit at offsets -0.375, -0.125, 0.125 and 0.375 on each axis.
        double v0 = sum / 16.0 + scene.noise_sigma * rng.normal();
        if (std::hypot(x - scene.cx, y - scene.cy) < scene.radius_px) v0 += scene.disc_texture_sigma * texture.normal();
        const auto v = static_cast<float>(v0);
        for (std::size_t c = 0; c < channels; ++c) out.data[c * ps + y * width + x] = v;
      }
    }
  });
  return out;
}

}  // namespace nightloom::testsupport
