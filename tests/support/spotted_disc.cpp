/*
 * A banded planet disc gets small dark spots, and the finished picture is then copied, blurred and
 * made noisy to form the observed one. Blur has to come before noise, or it would smooth the noise
 * and tie neighbouring pixels together. One random stream places the spots, while the noise has a
 * stream for each row and channel.
 */
#include "support/spotted_disc.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

// A round Gaussian splits into a row pass and a column pass. At sigma 1.5 the radius is 6, so a
// pixel costs 2 x 13 products instead of 169. A sigma that is zero, negative or NaN leaves the
// image unchanged.
void blur_gaussian(ImageBuf& image, double sigma_px) {
  if (!(sigma_px > 0) || image.empty()) return;
  const auto radius = static_cast<std::ptrdiff_t>(std::ceil(4 * sigma_px));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double total = 0;
  for (std::ptrdiff_t k = -radius; k <= radius; ++k) {
    kernel[static_cast<std::size_t>(k + radius)] = std::exp(-0.5 * static_cast<double>(k * k) / (sigma_px * sigma_px));
    total += kernel[static_cast<std::size_t>(k + radius)];
  }
  // Dividing by the sum makes up for the cut-off tails, so a flat area keeps its level.
  for (double& v : kernel) v /= total;
  const auto w = static_cast<std::ptrdiff_t>(image.width);
  const auto h = static_cast<std::ptrdiff_t>(image.height);
  // The row pass writes here because the column pass needs unblurred-in-y values from rows above
  // and below; writing in place would feed it finished pixels.
  std::vector<float> tmp(image.plane_size());
  for (std::size_t c = 0; c < image.channels; ++c) {
    float* plane = image.data.data() + c * image.plane_size();
    for (std::ptrdiff_t y = 0; y < h; ++y) {
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        double s = 0;
        for (std::ptrdiff_t k = -radius; k <= radius; ++k) {
          // Clamping repeats the border pixel: at x = 0, k = -3 reads column 0 rather than the end
          // of the previous row.
          s += kernel[static_cast<std::size_t>(k + radius)] * plane[y * w + std::clamp<std::ptrdiff_t>(x + k, 0, w - 1)];
        }
        tmp[static_cast<std::size_t>(y * w + x)] = static_cast<float>(s);
      }
    }
    for (std::ptrdiff_t y = 0; y < h; ++y) {
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        double s = 0;
        for (std::ptrdiff_t k = -radius; k <= radius; ++k) {
          s += kernel[static_cast<std::size_t>(k + radius)] *
               tmp[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(y + k, 0, h - 1) * w + x)];
        }
        plane[y * w + x] = static_cast<float>(s);
      }
    }
  }
}

SpottedDisc render_spotted_disc(std::size_t width, std::size_t height, std::size_t channels, double radius,
                                double blur_sigma, double noise_sigma, std::uint64_t seed,
                                double limb_darkening) {
  SpottedDisc out;
  // The offsets keep the centre off whole pixels: a width of 200 gives 100.3. Callers should read
  // cx and cy instead of halving the size.
  out.cx = static_cast<double>(width) / 2.0 + 0.3;
  out.cy = static_cast<double>(height) / 2.0 - 0.2;
  out.radius = radius;
  Planet planet;
  planet.centre_x = out.cx;
  planet.centre_y = out.cy;
  planet.radius_px = radius;
  planet.brightness = 0.55;
  planet.limb_darkening = limb_darkening;
  planet.band_count = 5;
  planet.band_contrast = 0.25;
  planet.band_angle_deg = 8;
  planet.colour = {1.0, 0.85, 0.65};
  out.truth = render_planet(width, height, channels, planet);
  Rng rng(seed);
  const std::size_t spots = 40;
  const std::size_t n = width * height;
  for (std::size_t s = 0; s < spots; ++s) {
    // The square root spreads spots evenly by area; without it they would crowd the centre. A draw
    // of 0.25 lands at 0.4 of the radius, and no spot centre lies beyond 0.8.
    const double rho = 0.8 * radius * std::sqrt(rng.uniform());
    const double phi = rng.uniform(0.0, 6.283185307179586);
    const double sx = out.cx + rho * std::cos(phi);
    const double sy = out.cy + rho * std::sin(phi);
    const double size = rng.uniform(1.0, 3.0);  // radius: 2 to 6 px across
    const double depth = rng.uniform(0.25, 0.45);
    // The box reaches three sizes each way, where the dimming has fallen to exp(-9) of its depth.
    const auto x0 = static_cast<std::ptrdiff_t>(std::floor(sx - 3 * size));
    const auto y0 = static_cast<std::ptrdiff_t>(std::floor(sy - 3 * size));
    for (std::ptrdiff_t y = y0; y <= y0 + static_cast<std::ptrdiff_t>(6 * size) + 1; ++y) {
      for (std::ptrdiff_t x = x0; x <= x0 + static_cast<std::ptrdiff_t>(6 * size) + 1; ++x) {
        // This test must precede the casts below, which would turn a negative coordinate into a
        // huge index.
        if (x < 0 || y < 0 || x >= static_cast<std::ptrdiff_t>(width) || y >= static_cast<std::ptrdiff_t>(height)) continue;
        const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
        // The factor is 1 - depth at the centre. Overlapping spots multiply: two of depth 0.3
        // leave 0.49 of the light.
        const double f = 1.0 - depth * std::exp(-0.5 * d2 / (size * size * 0.5));
        for (std::size_t c = 0; c < channels; ++c) {
          out.truth.data[c * n + static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] *= static_cast<float>(f);
        }
      }
    }
  }
  out.observed = out.truth;
  blur_gaussian(out.observed, blur_sigma);
  if (noise_sigma > 0) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t y = 0; y < height; ++y) {
        // Seeding by row makes the noise independent of the order rows are filled in, and the
        // channel term gives the same row different noise in each channel.
        Rng row = Rng::stream(seed + 1000 * (c + 1), y);
        for (std::size_t x = 0; x < width; ++x) {
          out.observed.data[c * n + y * width + x] += static_cast<float>(row.normal(0.0, noise_sigma));
        }
      }
    }
  }
  return out;
}

}  // namespace nightloom::testsupport
