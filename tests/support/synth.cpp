/*
 * Builds synthetic frames whose true content is known: stars, planets, sky, noise, defects and
 * trails. Star lists are drawn or mapped first, then add_stars renders them, and the other steps
 * change the same image in place. Order matters: sensor noise depends on the signal already
 * present, so light must be added before it. Random steps take an explicit seed, and noise draws
 * from one stream per row, which keeps results independent of how rows are shared among threads.
 * Images are planar, with sample (x, y) of plane c at c * plane + y * width + x.
 */
#include "support/synth.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "support/rng.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {
namespace {

constexpr double deg = std::numbers::pi / 180;

// A Moffat profile has finite flux only for beta > 1.
double usable_beta(const PsfOptions& psf) { return std::max(psf.moffat_beta, 1.05); }

// Moffat alpha of a given FWHM: FWHM = 2 alpha sqrt(2^(1/beta) - 1).
double moffat_alpha(double fwhm_px, double beta) {
  // For beta = 1 the root is 1 and alpha would be half the FWHM; larger beta gives a larger alpha
  // for the same FWHM.
  return fwhm_px / (2 * std::sqrt(std::pow(2.0, 1 / beta) - 1));
}

// A star reduced to what the inner loops need.
struct PreparedStar {
  double x = 0, y = 0, flux = 0;
  double cos_t = 1, sin_t = 0;
  double inv_a2 = 1, inv_b2 = 1;  // 1 / major^2, 1 / minor^2 of the shape scale
  double norm = 0;                // flux per unit area at q = 0
  double radius_px = 0;
  int sub = 1;                    // sub-samples per axis in the core (1: point sampling)
  double core2_px = 0;            // squared radius of the core: two major-axis FWHM
  bool separable = false;         // Gaussian with axes along x and y: exact erf integral
  double sigma_x = 0, sigma_y = 0;
};

// Does the trigonometry, normalisation and choice of sampling once per star, so that the pixel
// loops in add_stars only evaluate the profile. Flux stays a separate factor; norm describes a
// star of unit flux.
PreparedStar prepare(const Star& s, const PsfOptions& psf) {
  PreparedStar p;
  p.x = s.x;
  p.y = s.y;
  p.flux = s.flux;
  // Ellipticity stays below 1 and the width above 0, so that b is never zero and the inverse
  // squares below stay finite.
  const double e = num::clamp(s.ellipticity, 0.0, 0.999);
  const double fwhm = std::max(s.fwhm_px, 1e-3);
  const bool gaussian = psf.shape == PsfShape::gaussian;
  const double beta = usable_beta(psf);
  const double a = gaussian ? sigma_from_fwhm(fwhm) : moffat_alpha(fwhm, beta);
  const double b = a * (1 - e);
  p.cos_t = std::cos(s.angle_deg * deg);
  p.sin_t = std::sin(s.angle_deg * deg);
  p.inv_a2 = 1 / (a * a);
  p.inv_b2 = 1 / (b * b);
  // Over the plane, exp(-q/2) integrates to 2 pi a b and (1 + q)^-beta to pi a b / (beta - 1).
  // These are the reciprocals, so the density integrates to 1. The Moffat form needs beta > 1,
  // which usable_beta ensures.
  p.norm = gaussian ? 1 / (2 * std::numbers::pi * a * b) : (beta - 1) / (std::numbers::pi * a * b);
  p.radius_px = render_radius_px(s, psf);
  p.core2_px = 4 * fwhm * fwhm;
  const double minor_sigma = sigma_from_fwhm(fwhm * (1 - e));
  if (psf.sampling == PsfSampling::integrated) {
    // The narrow axis sets the grid, since it is the hardest to resolve. A minor sigma of 0.5 px
    // gives 6 / 0.5 = 12, which n | 1 turns into 13; an odd count puts one sub-sample on the pixel
    // centre.
    int n = static_cast<int>(std::ceil(6 / minor_sigma));
    n = num::clamp(n, 3, 25);
    p.sub = n | 1;
    // A remainder of 0 means the axes lie along x and y, where the Gaussian splits into a product.
    // At 0 or 180 degrees the major axis is along x; at 90 or 270 the two sigmas swap. A round
    // star qualifies at any angle.
    const double snap = std::fmod(std::fabs(s.angle_deg), 90.0);
    if (gaussian && (e == 0 || snap == 0)) {
      const bool along_x = e == 0 || std::fmod(std::fabs(s.angle_deg), 180.0) == 0;
      p.separable = true;
      p.sigma_x = along_x ? a : b;
      p.sigma_y = along_x ? b : a;
    }
  }
  return p;
}

// Surface density of the prepared star at offset (du, dv) from its centre.
struct Density {
  bool gaussian;
  double beta;
  double operator()(const PreparedStar& p, double du, double dv) const {
    const double u = du * p.cos_t + dv * p.sin_t;
    const double v = dv * p.cos_t - du * p.sin_t;
    const double q = u * u * p.inv_a2 + v * v * p.inv_b2;
    return gaussian ? p.norm * std::exp(-0.5 * q) : p.norm * std::pow(1 + q, -beta);
  }
};

// Fraction of a 1-D Gaussian of unit area that falls in [lo, hi].
double gauss_interval(double lo, double hi, double sigma) {
  const double k = 1 / (sigma * std::numbers::sqrt2);
  // Use the tail on the side away from the centre to keep precision.
  if (lo > 0) return 0.5 * (std::erfc(lo * k) - std::erfc(hi * k));
  // An interval left of the centre is mirrored to the right: far out both erf values are close to
  // -1 and their difference would lose its digits, while erfc keeps the small tail.
  if (hi < 0) return 0.5 * (std::erfc(-hi * k) - std::erfc(-lo * k));
  return 0.5 * (std::erf(hi * k) - std::erf(lo * k));
}

}  // namespace

// Radius beyond which a star is not drawn. It is measured along the major axis, so it also covers
// the minor one. prepare stores it and add_stars cuts its pixel window from it, so light outside
// is dropped, not redistributed.
double render_radius_px(const Star& star, const PsfOptions& psf) {
  const double fwhm = std::max(star.fwhm_px, 1e-3);
  if (psf.shape == PsfShape::gaussian) {
    // exp(-R^2 / (2 sigma^2)) = 1e-6 of the flux outside.
    return sigma_from_fwhm(fwhm) * 5.2565217483572;
  }
  // Flux outside radius R of a Moffat: (1 + R^2/alpha^2)^(1 - beta) = 1e-4.
  const double beta = usable_beta(psf);
  // With beta = 3 the radius is sqrt(10000^(1/2) - 1), about 9.95 alpha. It grows very fast as
  // beta nears 1, and then the frame border limits the window instead.
  const double alpha = moffat_alpha(fwhm, beta);
  return alpha * std::sqrt(std::pow(1e4, 1 / (beta - 1)) - 1);
}

// Adds the stars to what the image already holds. Each band walks through the whole star list but
// writes only its own rows, so no locking is needed, and each pixel sums its stars in list order
// however the rows are split.
void add_stars(ImageBuf& image, std::span<const Star> stars, const PsfOptions& psf,
               std::span<const double> plane_gain) {
  if (image.empty() || stars.empty()) return;
  std::vector<PreparedStar> prepared;
  prepared.reserve(stars.size());
  for (const Star& s : stars) prepared.push_back(prepare(s, psf));
  std::vector<double> gains(image.channels, 1.0);
  // Planes without an entry in plane_gain keep gain 1, and surplus entries are ignored.
  for (std::size_t c = 0; c < image.channels && c < plane_gain.size(); ++c) gains[c] = plane_gain[c];
  const Density density{psf.shape == PsfShape::gaussian, usable_beta(psf)};
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const std::size_t plane = image.plane_size();
  // The empty-image return above matters here: with a width or height of 0 the unsigned
  // subtraction would wrap.
  const auto last_x = static_cast<double>(w - 1);
  const auto last_y = static_cast<double>(h - 1);

  par::for_rows(h, w, [&](std::size_t y_begin, std::size_t y_end) {
    std::vector<double> fx;  // per-band scratch for separable stars
    for (const PreparedStar& p : prepared) {
      // A non-finite position must be dropped here, because the window bounds derived from it are
      // later cast to unsigned integers.
      if (p.flux == 0 || !std::isfinite(p.flux) || !std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      // Keeps pixels whose centres lie in the square window. A star at x = 10.3 with radius 2.5
      // covers 7.8 to 12.8, so columns 8 to 12.
      const double lo_x = std::max(0.0, std::ceil(p.x - p.radius_px));
      const double hi_x = std::min(last_x, std::floor(p.x + p.radius_px));
      const double lo_y = std::max(static_cast<double>(y_begin), std::ceil(p.y - p.radius_px));
      const double hi_y = std::min({last_y, static_cast<double>(y_end - 1), std::floor(p.y + p.radius_px)});
      // The window is empty when the star misses the frame or this band. The test has to come
      // before the casts, since an upper bound left of the frame is negative.
      if (lo_x > hi_x || lo_y > hi_y) continue;
      const auto x0 = static_cast<std::size_t>(lo_x), x1 = static_cast<std::size_t>(hi_x);
      const auto y0 = static_cast<std::size_t>(lo_y), y1 = static_cast<std::size_t>(hi_y);
      if (p.separable) {
        fx.resize(x1 - x0 + 1);
        for (std::size_t i = x0; i <= x1; ++i) {
          const double d = static_cast<double>(i) - p.x;
          // The column factors are the same for each row, so they are computed once per star and
          // band and multiplied by the row factor fy below.
          fx[i - x0] = gauss_interval(d - 0.5, d + 0.5, p.sigma_x);
        }
      }
      for (std::size_t j = y0; j <= y1; ++j) {
        const double dy = static_cast<double>(j) - p.y;
        const double fy = p.separable ? gauss_interval(dy - 0.5, dy + 0.5, p.sigma_y) : 0.0;
        for (std::size_t i = x0; i <= x1; ++i) {
          const double dx = static_cast<double>(i) - p.x;
          double value;
          if (p.separable) {
            value = p.flux * (fx[i - x0] * fy);
          } else if (p.sub == 1) {
            value = p.flux * density(p, dx, dy);
          } else {
            // The profile is smooth away from the core: a 3 x 3 grid is enough there.
            const int n = dx * dx + dy * dy > p.core2_px ? 3 : p.sub;
            // Sub-samples lie at the centres of an n x n grid over the pixel: for n = 3 the
            // offsets are -1/3, 0 and 1/3. Multiplying the sum by step squared gives the mean,
            // which equals the integral over a pixel of unit area.
            const double step = 1.0 / n;
            double sum = 0;
            for (int sy = 0; sy < n; ++sy) {
              const double oy = dy - 0.5 + (sy + 0.5) * step;
              for (int sx = 0; sx < n; ++sx) sum += density(p, dx - 0.5 + (sx + 0.5) * step, oy);
            }
            value = p.flux * (sum * step * step);
          }
          for (std::size_t c = 0; c < image.channels; ++c) {
            image.data[c * plane + j * w + i] += static_cast<float>(value * gains[c]);
          }
        }
      }
    }
  });
}

// Draws fluxes from a power law and positions uniformly, then returns the list brightest first. It
// may hold fewer than count stars, and none if the margins leave no room.
std::vector<Star> random_stars(const RandomStarOptions& o, std::uint64_t seed) {
  std::vector<Star> out;
  if (o.width == 0 || o.height == 0) return out;
  const double x_lo = o.margin_px, x_hi = static_cast<double>(o.width - 1) - o.margin_px;
  const double y_lo = o.margin_px, y_hi = static_cast<double>(o.height - 1) - o.margin_px;
  if (x_lo > x_hi || y_lo > y_hi) return out;
  Rng rng(seed);
  // A slope of 0.4 per magnitude gives k = 1, since one magnitude is a factor of 10^0.4 in flux.
  const double k = 2.5 * o.counts_slope_per_mag;  // N(> F) ~ F^-k
  const double f_lo = std::max(o.flux_min, 1e-300), f_hi = std::max(o.flux_max, f_lo);
  const double sep2 = o.min_separation_px * o.min_separation_px;
  out.reserve(o.count);
  for (std::size_t n = 0; n < o.count; ++n) {
    const double u = rng.uniform();
    double flux;
    // The general formula divides by k, so the flat case needs its own: flux is then uniform in
    // its logarithm. Between 1 and 4, u = 0.5 gives 2.
    if (k == 0) {
      flux = f_lo * det_pow(f_hi / f_lo, u);
    } else {
      // Inverts the cumulative count, with F^-k uniform between its two limits. For k = 1 and
      // fluxes 1 to 4, a = 0.25 and b = 1; u = 0 gives 4, u = 1 gives 1 and u = 0.5 gives 1 /
      // 0.625 = 1.6.
      const double a = det_pow(f_hi, -k), b = det_pow(f_lo, -k);
      flux = det_pow(a + u * (b - a), -1 / k);
    }
    bool placed = false;
    Star s;
    // A position too close to an accepted star is drawn again, up to 100 times. The cap makes the
    // loop end even when the field is too crowded for the separation asked.
    for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
      s.x = rng.uniform(x_lo, x_hi);
      s.y = rng.uniform(y_lo, y_hi);
      placed = true;
      if (sep2 > 0) {
        for (const Star& t : out) {
          const double dx = t.x - s.x, dy = t.y - s.y;
          if (dx * dx + dy * dy < sep2) {
            placed = false;
            break;
          }
        }
      }
    }
    // The star is left out, but its draws are spent, so the ones after it continue from the
    // advanced generator.
    if (!placed) continue;
    s.flux = flux;
    s.fwhm_px = o.fwhm_px;
    s.ellipticity = o.ellipticity;
    s.angle_deg = o.angle_deg;
    out.push_back(s);
  }
  // Stable, so that stars of equal flux keep the order in which they were drawn.
  std::stable_sort(out.begin(), out.end(), [](const Star& l, const Star& r) { return l.flux > r.flux; });
  return out;
}

// Returns the picture together with a copy of the star list, so a test can compare measurements
// with the positions and fluxes that were rendered. Stars outside the frame stay in that list.
StarField render_star_field(std::size_t width, std::size_t height, std::span<const Star> stars,
                            const PsfOptions& psf, std::size_t channels) {
  StarField field{ImageBuf(width, height, channels), {stars.begin(), stars.end()}};
  add_stars(field.image, stars, psf);
  return field;
}

StarField random_star_field(const RandomStarOptions& options, const PsfOptions& psf, std::uint64_t seed) {
  const std::vector<Star> stars = random_stars(options, seed);
  return render_star_field(options.width, options.height, stars, psf, 1);
}

// ------------------------------------------------------------ transforms

Affine Affine::similarity(double shift_x, double shift_y, double angle_deg, double scale, double centre_x,
                          double centre_y) {
  double c = std::cos(angle_deg * deg), s = std::sin(angle_deg * deg);
  // Quarter turns are exact, so tests can compare them bit for bit.
  if (std::fmod(angle_deg, 90.0) == 0) {
    // The double modulo brings negative turns into 0 to 3: -90 degrees gives -1, then 3, which
    // selects cosine 0 and sine -1.
    const long quarter = ((std::lround(angle_deg / 90.0) % 4) + 4) % 4;
    constexpr double cs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    c = cs[quarter][0];
    s = cs[quarter][1];
  }
  Affine m;
  m.a = scale * c;
  m.b = -scale * s;
  m.d = scale * s;
  m.e = scale * c;
  // The offset is chosen so that the centre maps to itself plus the shift, whatever the angle and
  // scale.
  m.c = centre_x - (m.a * centre_x + m.b * centre_y) + shift_x;
  m.f = centre_y - (m.d * centre_x + m.e * centre_y) + shift_y;
  return m;
}

Affine Affine::translation(double shift_x, double shift_y) {
  Affine m;
  m.c = shift_x;
  m.f = shift_y;
  return m;
}

std::array<double, 2> Affine::apply(double x, double y) const { return {a * x + b * y + c, d * x + e * y + f}; }

// Requires a nonzero determinant, as there is no check before the divisions. The offsets use the
// inverted linear part, so m.a to m.e must be set first.
Affine Affine::inverse() const {
  const double det = a * e - b * d;
  Affine m;
  m.a = e / det;
  m.b = -b / det;
  m.d = -d / det;
  m.e = a / det;
  m.c = -(m.a * c + m.b * f);
  m.f = -(m.d * c + m.e * f);
  return m;
}

// Composes the maps so that the argument acts first: a.after(b).apply(p) equals a applied to
// b.apply(p), up to rounding. The offset of first therefore passes through this map's linear part
// before c and f are added.
Affine Affine::after(const Affine& first) const {
  Affine m;
  m.a = a * first.a + b * first.d;
  m.b = a * first.b + b * first.e;
  m.c = a * first.c + b * first.f + c;
  m.d = d * first.a + e * first.d;
  m.e = d * first.b + e * first.e;
  m.f = d * first.c + e * first.f + f;
  return m;
}

// Moves the stars and reshapes their profiles as the map would reshape an image of them. Flux is
// carried over unchanged, even when the map scales.
std::vector<Star> transform_stars(std::span<const Star> stars, const Affine& map) {
  std::vector<Star> out;
  out.reserve(stars.size());
  for (const Star& s : stars) {
    Star t = s;
    const auto [x, y] = map.apply(s.x, s.y);
    t.x = x;
    t.y = y;
    // Shape matrix S = R diag(A^2, B^2) R^T in units of the major scale,
    // carried as L S L^T, then split again into axes and direction.
    const double ct = std::cos(s.angle_deg * deg), st = std::sin(s.angle_deg * deg);
    // The major scale is taken as 1, so the new major axis comes out as a plain factor on the
    // FWHM. A pure scaling by 2 gives major2 = 4, which doubles the FWHM and leaves the
    // ellipticity alone.
    const double a2 = 1, b2 = (1 - s.ellipticity) * (1 - s.ellipticity);
    const double sxx = a2 * ct * ct + b2 * st * st;
    const double syy = a2 * st * st + b2 * ct * ct;
    const double sxy = (a2 - b2) * ct * st;
    // L S
    const double m11 = map.a * sxx + map.b * sxy, m12 = map.a * sxy + map.b * syy;
    const double m21 = map.d * sxx + map.e * sxy, m22 = map.d * sxy + map.e * syy;
    // (L S) L^T
    const double txx = m11 * map.a + m12 * map.b;
    const double txy = m11 * map.d + m12 * map.e;
    const double tyy = m21 * map.d + m22 * map.e;
    // The eigenvalues of a symmetric 2 x 2 matrix are its mean diagonal plus and minus root; they
    // are the squared axes of the mapped ellipse.
    const double mean = 0.5 * (txx + tyy);
    const double half_diff = 0.5 * (txx - tyy);
    const double root = std::sqrt(half_diff * half_diff + txy * txy);
    // Rounding can push the smaller eigenvalue just below zero for a very thin ellipse, and its
    // square root would then be NaN.
    const double major2 = mean + root, minor2 = std::max(mean - root, 0.0);
    const double major = std::sqrt(major2);
    t.fwhm_px = s.fwhm_px * major;
    t.ellipticity = major > 0 ? 1 - std::sqrt(minor2) / major : 0;
    // The result lies between -90 and 90 degrees, so an input of 100 comes back as -80: the same
    // axis, but a different number. With root = 0 the star is round and has no direction.
    t.angle_deg = root > 0 ? 0.5 * std::atan2(2 * txy, txx - tyy) / deg : 0;
    out.push_back(t);
  }
  return out;
}

// ---------------------------------------------------------- sky and noise

double vignetting_factor(double vignetting, std::size_t width, std::size_t height, double x, double y) {
  const double cx = 0.5 * (static_cast<double>(width) - 1), cy = 0.5 * (static_cast<double>(height) - 1);
  const double corner2 = cx * cx + cy * cy;
  // A 1 x 1 frame has its corner at the centre, and the ratio below would be 0 / 0.
  if (!(corner2 > 0)) return 1;
  const double dx = x - cx, dy = y - cy;
  // The loss grows with the squared distance and reaches its full value at the corner pixels. A
  // vignetting of 0.3 leaves 0.7 there and 0.925 halfway out.
  return 1 - vignetting * ((dx * dx + dy * dy) / corner2);
}

double sky_at(const Sky& sky, std::size_t width, std::size_t height, double x, double y) {
  const double cx = 0.5 * (static_cast<double>(width) - 1), cy = 0.5 * (static_cast<double>(height) - 1);
  // Gradients are measured from the frame centre, so level is the brightness there. Vignetting is
  // applied to the sum, dimming the gradient along with the level.
  const double flat = sky.level + sky.gradient_x * (x - cx) + sky.gradient_y * (y - cy);
  return flat * vignetting_factor(sky.vignetting, width, height, x, y);
}

namespace {

// Calls fn(x, y, sample&) for every sample, in row bands of every plane.
template <class Fn>
void for_each_sample(ImageBuf& image, Fn&& fn) {
  const std::size_t w = image.width, h = image.height;
  // Rows are numbered on through the planes, so r % h recovers y. With h = 100, row 250 is row 50
  // of plane 2.
  par::for_rows(h * image.channels, w, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      float* row = image.data.data() + r * w;
      for (std::size_t x = 0; x < w; ++x) fn(x, r % h, row[x]);
    }
  });
}

// Calls fn(rng, sample&) for every sample; each row of each plane draws from
// its own stream, so the thread count does not matter.
template <class Fn>
void for_each_sample_seeded(ImageBuf& image, std::uint64_t seed, Fn&& fn) {
  const std::size_t w = image.width;
  par::for_rows(image.height * image.channels, w, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      Rng rng = Rng::stream(seed, r);
      float* row = image.data.data() + r * w;
      for (std::size_t x = 0; x < w; ++x) fn(rng, row[x]);
    }
  });
}

}  // namespace

void add_sky(ImageBuf& image, const Sky& sky) {
  const std::size_t w = image.width, h = image.height;
  for_each_sample(image, [&](std::size_t x, std::size_t y, float& v) {
    v += static_cast<float>(sky_at(sky, w, h, static_cast<double>(x), static_cast<double>(y)));
  });
}

void apply_vignetting(ImageBuf& image, double vignetting) {
  const std::size_t w = image.width, h = image.height;
  for_each_sample(image, [&](std::size_t x, std::size_t y, float& v) {
    v = static_cast<float>(v * vignetting_factor(vignetting, w, h, static_cast<double>(x), static_cast<double>(y)));
  });
}

// Photon and read noise add in quadrature. With 2 electrons per unit, read noise 5 and value 72:
// 144 + 25 = 169, whose root 13 gives 6.5 units. Negative values count as no signal, just as
// add_sensor_noise draws no photon noise for them.
double SensorNoise::sigma_at(double value) const {
  const double e = std::max(value, 0.0) * electrons_per_unit;
  return std::sqrt(e + read_noise_e * read_noise_e) / electrons_per_unit;
}

void add_sensor_noise(ImageBuf& image, const SensorNoise& noise, std::uint64_t seed) {
  const double g = noise.electrons_per_unit;
  // Written as a negation so that a NaN gain also leaves the image untouched.
  if (!(g > 0)) return;
  for_each_sample_seeded(image, seed, [&](Rng& rng, float& v) {
    // NaN samples stay as they are and use no random draws.
    if (std::isnan(v)) return;
    double e = v * g;
    // The Poisson draw replaces the expected electron count. Read noise is added afterwards, so a
    // sample can end up below zero.
    if (e > 0) e = static_cast<double>(rng.poisson(e));
    if (noise.read_noise_e > 0) e += noise.read_noise_e * rng.normal();
    v = static_cast<float>(e / g);
  });
}

void add_gaussian_noise(ImageBuf& image, double sigma, std::uint64_t seed) {
  for_each_sample_seeded(image, seed, [&](Rng& rng, float& v) { v = static_cast<float>(v + sigma * rng.normal()); });
}

// ------------------------------------------------------ defects, trails

std::vector<Defect> add_defects(ImageBuf& image, const DefectOptions& o, std::uint64_t seed) {
  std::vector<Defect> out;
  const std::size_t w = image.width, h = image.height;
  // Checked before the subtraction below, whose unsigned result would wrap if the margins took up
  // the whole frame.
  if (w <= 2 * o.margin_px || h <= 2 * o.margin_px) return out;
  const std::size_t span_x = w - 2 * o.margin_px, span_y = h - 2 * o.margin_px;
  const std::size_t room = span_x * span_y;
  std::vector<bool> taken(room, false);
  // Hot pixels have priority when space is short: with room for 10, a request for 8 hot and 5 cold
  // gives 8 hot and 2 cold.
  const std::size_t hot = std::min(o.hot_count, room);
  const std::size_t total = std::min(o.hot_count + o.cold_count, room);
  Rng rng(seed);
  out.reserve(total);
  // Cells already used are drawn again, so no pixel is hit twice. The loop can finish because
  // total never exceeds room.
  while (out.size() < total) {
    const std::size_t cell = rng.below(room);
    if (taken[cell]) continue;
    taken[cell] = true;
    Defect d;
    // Cells number the interior row by row. With span_x = 10 and a margin of 5, cell 23 becomes x
    // = 5 + 3 and y = 5 + 2.
    d.x = o.margin_px + cell % span_x;
    d.y = o.margin_px + cell / span_x;
    d.is_hot = out.size() < hot;
    d.value = d.is_hot ? o.hot_value : o.cold_value;
    for (std::size_t c = 0; c < image.channels; ++c) image.at(c, d.x, d.y) = d.value;
    out.push_back(d);
  }
  return out;
}

// Adds a straight streak with rounded ends: the points within half the width of the segment. Edge
// pixels get a share by coverage.
void add_trail(ImageBuf& image, const Trail& t) {
  const std::size_t w = image.width, h = image.height;
  if (image.empty() || !(t.width_px > 0)) return;
  const double half = 0.5 * t.width_px;
  const double dx = t.x1 - t.x0, dy = t.y1 - t.y0;
  const double len2 = dx * dx + dy * dy;
  auto dist2 = [&](double px, double py) {
    double s = 0;
    // Clamping the projection to 0..1 measures distance to the nearer end beyond the segment. A
    // segment of zero length keeps s = 0 and draws a round dot.
    if (len2 > 0) s = num::clamp(((px - t.x0) * dx + (py - t.y0) * dy) / len2, 0.0, 1.0);
    const double ex = px - (t.x0 + s * dx), ey = py - (t.y0 + s * dy);
    return ex * ex + ey * ey;
  };
  // One pixel of slack exceeds the half diagonal of 0.707, so the box contains each pixel the
  // streak can touch.
  const double reach = half + 1;
  const double bx0 = std::max(0.0, std::floor(std::min(t.x0, t.x1) - reach));
  const double bx1 = std::min(static_cast<double>(w - 1), std::ceil(std::max(t.x0, t.x1) + reach));
  const double by0 = std::max(0.0, std::floor(std::min(t.y0, t.y1) - reach));
  const double by1 = std::min(static_cast<double>(h - 1), std::ceil(std::max(t.y0, t.y1) + reach));
  if (bx0 > bx1 || by0 > by1) return;
  const auto x0 = static_cast<std::size_t>(bx0), x1 = static_cast<std::size_t>(bx1);
  const auto y0 = static_cast<std::size_t>(by0), y1 = static_cast<std::size_t>(by1);
  constexpr double corner = 0.70710678118654752;  // half a pixel diagonal
  const double outer2 = (half + corner) * (half + corner);
  const double inner = half - corner;
  // A pixel centre closer than inner means the whole pixel is covered. For thin streaks no such
  // distance exists, and -1 makes the test below fail for any squared distance.
  const double inner2 = inner > 0 ? inner * inner : -1;
  const std::size_t plane = image.plane_size();
  par::for_rows(y1 - y0 + 1, x1 - x0 + 1, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t j = y0 + r0; j < y0 + r1; ++j) {
      for (std::size_t i = x0; i <= x1; ++i) {
        const double px = static_cast<double>(i), py = static_cast<double>(j);
        const double d2 = dist2(px, py);
        if (d2 > outer2) continue;
        double cover = 1;
        if (!(d2 < inner2)) {
          // Only pixels crossed by the edge are sub-sampled, on a 4 x 4 grid; 8 hits out of 16 add
          // half the brightness.
          int inside = 0;
          for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx)
              inside += dist2(px - 0.375 + 0.25 * sx, py - 0.375 + 0.25 * sy) <= half * half;
          cover = inside / 16.0;
        }
        if (cover == 0) continue;
        const auto add = static_cast<float>(t.brightness * cover);
        for (std::size_t c = 0; c < image.channels; ++c) image.data[c * plane + j * w + i] += add;
      }
    }
  });
}

// Counts samples, not pixels, so a pixel clipped in three planes counts three times. Samples equal
// to the level are not counted, and NaN passes through because the comparison is false.
std::size_t clip_saturation(ImageBuf& image, float level) {
  std::size_t clipped = 0;
  for (float& v : image.data) {
    if (v > level) {
      v = level;
      ++clipped;
    }
  }
  return clipped;
}

// ---------------------------------------------------------------- colour

int cfa_channel(CfaPattern pattern, std::size_t x, std::size_t y) {
  // Rows follow the numeric order of CfaPattern and must change with it. Within a row, the index
  // is twice the parity of y plus that of x: for grbg, x = 1 and y = 0 give entry 1, plane 0.
  static constexpr int cells[4][4] = {
      {0, 1, 1, 2},  // rggb
      {2, 1, 1, 0},  // bggr
      {1, 0, 2, 1},  // grbg
      {1, 2, 0, 1},  // gbrg
  };
  return cells[static_cast<int>(pattern)][(y & 1) * 2 + (x & 1)];
}

ImageBuf bayer_mosaic(const ImageBuf& rgb, CfaPattern pattern) {
  // Anything but a three-plane image yields a default-constructed result instead of an error.
  if (rgb.channels != 3) return {};
  ImageBuf out(rgb.width, rgb.height, 1);
  for (std::size_t y = 0; y < rgb.height; ++y)
    for (std::size_t x = 0; x < rgb.width; ++x)
      out.at(0, x, y) = rgb.at(static_cast<std::size_t>(cfa_channel(pattern, x, y)), x, y);
  return out;
}

// --------------------------------------------------------------- planets

double planet_intensity(const Planet& p, double x, double y) {
  const double dx = x - p.centre_x, dy = y - p.centre_y;
  const double r2 = (dx * dx + dy * dy) / (p.radius_px * p.radius_px);
  // Also returns 0 when r2 is NaN, as at the centre of a planet of zero radius, and keeps the root
  // below real.
  if (!(r2 <= 1)) return 0;
  const double mu = std::sqrt(1 - r2);
  double value = p.brightness * (1 - p.limb_darkening * (1 - mu));
  if (p.band_count > 0) {
    // The offset is projected on the axis across the bands and runs from -1 to 1 over the disc.
    // The cosine then passes through band_count periods, starting at full brightness: with one
    // band, the middle has cos(pi) = -1 and a factor of 1 - band_contrast.
    const double across = (dy * std::cos(p.band_angle_deg * deg) - dx * std::sin(p.band_angle_deg * deg)) / p.radius_px;
    value *= 1 - p.band_contrast * 0.5 * (1 - std::cos(std::numbers::pi * p.band_count * (across + 1)));
  }
  return value;
}

namespace {

// Blurs each plane with a Gaussian, first along rows and then along columns. Samples beyond the
// border repeat the border value, and a sigma that is not positive leaves the image alone.
void seeing_blur(ImageBuf& image, double sigma_px) {
  if (!(sigma_px > 0) || image.empty()) return;
  // The kernel is cut at 4 sigma: a sigma of 1.5 gives radius 6 and 13 weights.
  const auto radius = static_cast<std::ptrdiff_t>(std::ceil(4 * sigma_px));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double total = 0;
  for (std::ptrdiff_t k = -radius; k <= radius; ++k) {
    const double v = std::exp(-0.5 * static_cast<double>(k * k) / (sigma_px * sigma_px));
    kernel[static_cast<std::size_t>(k + radius)] = v;
    total += v;
  }
  // Weights that sum to 1 keep a flat area at its level despite the cut tails.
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
            s += kernel[static_cast<std::size_t>(k + radius)] * plane[y * w + num::clamp<std::ptrdiff_t>(x + k, 0, w - 1)];
          tmp[static_cast<std::size_t>(y * w + x)] = static_cast<float>(s);
        }
    });
    // A separate pass, because columns reach into rows filled by other bands; tmp must be complete
    // before it is read. Reading from tmp also lets the result overwrite the plane.
    par::for_rows(image.height, image.width, [&](std::size_t r0, std::size_t r1) {
      for (auto y = static_cast<std::ptrdiff_t>(r0); y < static_cast<std::ptrdiff_t>(r1); ++y)
        for (std::ptrdiff_t x = 0; x < w; ++x) {
          double s = 0;
          for (std::ptrdiff_t k = -radius; k <= radius; ++k)
            s += kernel[static_cast<std::size_t>(k + radius)] * tmp[static_cast<std::size_t>(num::clamp<std::ptrdiff_t>(y + k, 0, h - 1) * w + x)];
          plane[y * w + x] = static_cast<float>(s);
        }
    });
  }
}

}  // namespace

ImageBuf render_planet(std::size_t width, std::size_t height, std::size_t channels, const Planet& p) {
  ImageBuf out(width, height, channels);
  if (out.empty()) return out;
  // Only a box around the disc is sampled. The extra pixel keeps limb pixels whose centres lie
  // outside the disc but which are partly covered.
  const double reach = p.radius_px + 1;
  const double bx0 = std::max(0.0, std::floor(p.centre_x - reach));
  const double bx1 = std::min(static_cast<double>(width - 1), std::ceil(p.centre_x + reach));
  const double by0 = std::max(0.0, std::floor(p.centre_y - reach));
  const double by1 = std::min(static_cast<double>(height - 1), std::ceil(p.centre_y + reach));
  if (bx0 <= bx1 && by0 <= by1) {
    const auto x0 = static_cast<std::size_t>(bx0), x1 = static_cast<std::size_t>(bx1);
    const auto y0 = static_cast<std::size_t>(by0), y1 = static_cast<std::size_t>(by1);
    par::for_rows(y1 - y0 + 1, x1 - x0 + 1, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t j = y0 + r0; j < y0 + r1; ++j) {
        for (std::size_t i = x0; i <= x1; ++i) {
          double sum = 0;
          for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx)
              sum += planet_intensity(p, static_cast<double>(i) - 0.375 + 0.25 * sx,
                                      static_cast<double>(j) - 0.375 + 0.25 * sy);
          const double v = sum / 16;
          // The first three planes are tinted by colour; further ones get the untinted value.
          for (std::size_t c = 0; c < channels; ++c) out.at(c, i, j) = static_cast<float>(v * (c < 3 ? p.colour[c] : 1.0));
        }
      }
    });
  }
  // The blur runs over the whole image after the disc is drawn, so light can spread past the box.
  seeing_blur(out, p.blur_sigma_px);
  return out;
}

ImageBuf starry_render(std::size_t width, std::size_t height, std::uint64_t seed) {
  ImageBuf image(width, height, 3);
  // The background differs by plane, 0.10, 0.09 and 0.08, while the stars are added equally to
  // each.
  for (std::size_t c = 0; c < 3; ++c)
    for (float& v : image.plane_mut(c)) v = 0.1f - 0.01f * static_cast<float>(c);
  RandomStarOptions o;
  o.count = 3000;
  o.width = width;
  o.height = height;
  o.margin_px = 20;
  o.flux_min = 1.0;
  o.flux_max = 20.0;
  add_stars(image, random_stars(o, seed));
  add_gaussian_noise(image, 0.002, seed + 1);
  return image;
}

ImageBuf sparse_star_field(std::size_t width, std::size_t height, std::size_t channels) {
  ImageBuf image = ImageBuf::for_overwrite(width, height, channels);
  // The fill must come before add_stars, which adds to existing samples, because for_overwrite
  // leaves their initial content to the caller.
  std::fill(image.data.begin(), image.data.end(), 0.08f);
  RandomStarOptions o;
  o.width = width;
  o.height = height;
  // One star per 16000 pixels: 400 x 400 gives 10, and a frame below 16000 pixels gets none. The
  // seeds are fixed, so a given size yields the same picture each time.
  o.count = width * height / 16000;
  o.margin_px = 8;
  o.flux_min = 0.5;
  o.flux_max = 40.0;
  o.fwhm_px = 3.0;
  add_stars(image, random_stars(o, 5));
  add_gaussian_noise(image, 0.003, 6);
  return image;
}

// Renders one frame of a dithered series from a common star list. The shifts repeat after 35
// frames, but the noise seed follows index itself, so repeated positions still get a different
// seed.
ImageBuf dithered_light(std::span<const Star> base, std::size_t index, std::size_t width, std::size_t height) {
  std::vector<Star> shifted(base.begin(), base.end());
  for (Star& s : shifted) {
    // Index 8 moves the stars by 2.7 * 1 in x and 1.9 * 3 = 5.7 in y.
    s.x += 2.7 * static_cast<double>(index % 7);
    s.y += 1.9 * static_cast<double>(index % 5);
  }
  StarField f = render_star_field(width, height, shifted);
  Sky sky;
  sky.level = 0.04;
  add_sky(f.image, sky);
  add_gaussian_noise(f.image, 0.003, 1000 + index);
  // A member of a local object is not moved implicitly on return, so without std::move the picture
  // would be copied.
  return std::move(f.image);
}

}  // namespace nightloom::testsupport
