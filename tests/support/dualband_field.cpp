/*
 * Paints the field in layers whose order matters: the two noise-free maps, their mix into three
 * planes over the sky, the stars and streak, the noise, the left band, and last the clamp to 0..1.
 * The maps are kept as truth before anything else is added, so they hold no sky, stars or noise.
 * The star list, the noise and the band draw from seed, seed + 1 and seed + 2, so each has a
 * stream of its own.
 */
#include "support/dualband_field.hpp"

#include <algorithm>
#include <cmath>

#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

namespace {

// Smoothstep: 0 and below give 0, 0.5 gives 0.5, 1 and above give 1, with zero slope at both ends,
// so the nebula edges fade without a crease.
double smooth(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

}  // namespace

DualBandField make_dual_band_field(const DualBandFieldOptions& o) {
  const std::size_t w = o.width;
  const std::size_t h = o.height;
  const std::size_t n = w * h;
  DualBandField f;
  f.a.assign(n, 0.0f);
  f.b.assign(n, 0.0f);
  const double ax = 0.32 * static_cast<double>(w), ay = 0.5 * static_cast<double>(h);
  const double bx = 0.6 * static_cast<double>(w), by = 0.5 * static_cast<double>(h);
  const double k = o.scale;
  if (o.nebula) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const double xd = static_cast<double>(x), yd = static_cast<double>(y);
        const double ra = std::hypot(xd - ax, yd - ay);
        // The envelope is 1 at the centre, 0.5 at 100 px and 0 from 200 px outwards, at scale 1.
        const double env = smooth(1.0 - ra / (200.0 * k));
        double ridge = 0.0;
        // Seven wavy filaments 40 px apart, each swaying by 25 px with its own phase. Taking the
        // maximum keeps ridge at most 1 where they meet, so A peaks at 0.12. Outside the envelope
        // the loop is skipped.
        for (int j = -3; j <= 3 && env > 0.0; ++j) {
          const double yc = ay + 40.0 * k * j + 25.0 * k * std::sin(xd / (55.0 * k) + j);
          ridge = std::max(ridge, std::exp(-std::pow((yd - yc) / (5.0 * k), 2.0)));
        }
        f.a[y * w + x] = static_cast<float>(env * (0.05 + 0.07 * ridge));
        const double rb = std::hypot(xd - bx, yd - by);
        // The shell is brightest (0.1) 120 px from its centre, half that at 85 and 155 px, and
        // gone at 50 and 190 px.
        f.b[y * w + x] = static_cast<float>(0.1 * smooth(1.0 - std::fabs(rb - 120.0 * k) / (70.0 * k)));
      }
    }
  }
  ImageBuf p(w, h, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = f.a[i], b = f.b[i];
    // With sky 0.08, a = 0.12 and b = 0, red is 0.20 and the other two planes are 0.104.
    p.data[i] = static_cast<float>(o.sky + a);
    p.data[n + i] = static_cast<float>(o.sky + b + 0.2 * a);
    p.data[2 * n + i] = static_cast<float>(o.sky + b + 0.2 * a);
  }
  if (o.stars) {
    RandomStarOptions so;
    so.count = o.star_count;
    so.width = w;
    so.height = h;
    so.margin_px = 4;
    so.flux_min = 0.15;
    so.flux_max = 4.0;
    so.fwhm_px = 2.6;
    const auto all = random_stars(so, o.seed);
    const std::array<std::array<double, 3>, 3> colours{{{1.0, 1.0, 1.0}, {1.0, 0.78, 0.55}, {0.8, 0.92, 1.0}}};
    for (std::size_t c = 0; c < 3; ++c) {
      std::vector<Star> group;
      // Each colour takes every third star, so the groups never overlap: 400 stars split into 134,
      // 133 and 133.
      for (std::size_t i = c; i < all.size(); i += 3) group.push_back(all[i]);
      add_stars(p, group, {}, colours[c]);
    }
    // Bright stars off the nebula, each with its own colour.
    const double fw = static_cast<double>(w), fh = static_cast<double>(h);
    f.bright = {{0.11 * fw, 0.09 * fh, {1.0, 0.7, 0.45}},
                {0.9 * fw, 0.88 * fh, {0.75, 0.9, 1.0}},
                {0.15 * fw, 0.9 * fh, {1.0, 0.95, 0.85}},
                {0.95 * fw, 0.5 * fh, {0.9, 1.0, 0.8}}};
    for (const auto& s : f.bright) {
      const Star st{s.x, s.y, 5.0, 3.0, 0.0, 0.0};
      add_stars(p, std::span<const Star>(&st, 1), {}, s.colour);
    }
    // A saturated star with a broad glow, clipped as a finished look is.
    f.saturated_x = 0.92 * fw;
    f.saturated_y = 0.12 * fh;
    const Star core{f.saturated_x, f.saturated_y, 60.0, 4.0, 0.0, 0.0};
    // The flux is the wanted peak times 2 pi sigma squared: 0.15 x 2 pi x 64 is about 60.3.
    const Star glow{f.saturated_x, f.saturated_y, 0.15 * 2.0 * 3.14159265358979 * 64.0, fwhm_from_sigma(8.0), 0.0, 0.0};
    add_stars(p, std::span<const Star>(&core, 1));
    add_stars(p, std::span<const Star>(&glow, 1));
    // A thin streak (an edge-on galaxy or a jet).
    f.streak_x0 = static_cast<std::size_t>(0.72 * fw);
    f.streak_y0 = static_cast<std::size_t>(0.86 * fh);
    // The 40 columns and 3 rows must fit inside the field. At 720 x 480 they are columns 518 to
    // 557 and rows 412 to 414.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = f.streak_y0; y < f.streak_y0 + 3; ++y)
        for (std::size_t x = f.streak_x0; x < f.streak_x0 + 40; ++x) p.data[c * n + y * w + x] += static_cast<float>(f.streak_level);
  }
  if (o.noise_sigma > 0) add_gaussian_noise(p, o.noise_sigma, o.seed + 1);
  // The ragged band: a much brighter level and a rougher texture.
  Rng rng(o.seed + 2);
  // The floor of 0.002 keeps the band rough (sigma 0.006) even in a field without noise.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < std::min(o.band_px, w); ++x)
        p.data[c * n + y * w + x] += static_cast<float>(0.4 + 3.0 * std::max(o.noise_sigma, 0.002) * rng.normal());
  // Clamping comes last, so noise and band act on unclipped values and the saturated core ends
  // flat at 1.
  for (float& v : p.data) v = std::clamp(v, 0.0f, 1.0f);
  f.picture = std::move(p);
  return f;
}

}  // namespace nightloom::testsupport
