/*
 * Makes seeded stacks like those from a phone video of a planet, with the exact picture beside
 * them, and scores a restoration against that truth. A random disc is sampled on a fine grid;
 * averaging the grid gives the truth, while each frame integrates it with its own shift, blur and
 * noise and passes through JPEG. The frames are then aligned by centroid and averaged. Settings
 * are drawn in sequence from one stream and frame noise from one stream per frame, so parallel
 * work does not change the result. Picture planes are stored one after another, and pixel centres
 * lie on whole coordinates.
 */
#include "support/phone_stack.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/finishing/bright_level.hpp"
#include "support/rng.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {
namespace {

// The samples of pixel i lie at i - 0.375, i - 0.125, i + 0.125 and i + 0.375.
constexpr std::size_t kOver = 4;  // point samples per camera pixel, each axis
// The Rec. 709 luminance weights, which add up to 1.
constexpr std::array<double, 3> kLuma = {0.2126, 0.7152, 0.0722};

using Rgb = std::array<double, 3>;

// A soft step from 0 to 1: 0.5 at x = 0 and about 0.88 at x = width. The floor on the width avoids
// a division by zero.
double smooth_step(double x, double width) { return 0.5 * (1.0 + std::tanh(x / std::max(width, 1e-6))); }

Rgb mix(const Rgb& a, const Rgb& b, double t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

// A dark stripe across the disc, in units of its radius; strength is the share of the dark colour
// in the middle, and half of it is left at half_width.
struct Band {
  double centre, half_width, strength, edge;
};
// An elliptical spot placed in the disc's flat picture axes, with semi-axes a and b in radii, so
// it is not foreshortened near the limb.
struct Oval {
  Rgb colour;
  double u, v, a, b, weight;
};
// One Gaussian bump of the dark-marking field, placed by longitude in radians and height v.
struct Blob {
  double lon, v, size, weight;
};

// A disc's surface, drawn once per stack from the scene's stream.
struct Disc {
  bool mars = false;
  double cx = 0, cy = 0, radius = 10, flattening = 0, cos_a = 1, sin_a = 0, darkening = 0.5, peak = 0.6;
  Rgb sky{};
  Rgb light{}, dark{};
  double wave_amp = 0, wave_k = 8, wave_phase = 0;
  std::vector<Band> bands;
  std::vector<Oval> ovals;
  std::vector<Blob> blobs;
  double albedo_threshold = 0.5, albedo_edge = 0.2, albedo_weight = 0.8;
  std::array<double, 2> caps{2.0, 2.0};  // polar caps start at |v| above these (2: none)

  // Gives the colour at a picture point: the point is turned into the disc's axes, its surface
  // colour is mixed, and limb shading and sky are applied last.
  Rgb at(double x, double y) const {
    const double pu = ((x - cx) * cos_a + (y - cy) * sin_a) / radius;
    const double pv = (-(x - cx) * sin_a + (y - cy) * cos_a) / radius;
    // Stretching the short axis makes the outline a unit circle: with a flattening of 0.06 the
    // pole at pv = 0.94 gets v = 1.
    const double v = pv / (1.0 - flattening);
    const double r2 = pu * pu + v * v;
    if (r2 >= 1.0) return sky;
    const double mu = std::sqrt(1.0 - r2);
    // At height v the visible half-width is sqrt(1 - v * v), so v = 0.6 and pu = 0.4 give asin(0.4
    // / 0.8), 30 degrees. The floor and the clamp keep points near the poles within asin's range.
    const double lon = std::asin(std::clamp(pu / std::sqrt(std::max(1.0 - v * v, 1e-6)), -1.0, 1.0));
    Rgb c = light;
    if (!mars) {
      const double vv = v + wave_amp * std::sin(wave_k * lon + wave_phase);
      double mask = 0;
      for (const Band& b : bands) {
        // Taking the maximum keeps overlapping bands from becoming darker than the stronger one.
        mask = std::max(mask, b.strength * smooth_step(b.half_width - std::fabs(vv - b.centre), b.edge));
      }
      c = mix(light, dark, std::clamp(mask, 0.0, 1.0));
      for (const Oval& o : ovals) {
        // The distance is 1 on the ellipse, where the spot has half its weight; at the core it has
        // nearly all of it.
        const double d = std::hypot((pu - o.u) / o.a, (v - o.v) / o.b);
        c = mix(c, o.colour, o.weight * std::clamp(1.0 - smooth_step(d - 1.0, 0.35), 0.0, 1.0));
      }
    } else {
      double f = 0;
      for (const Blob& b : blobs) {
        // Dividing by 1.6 stretches the blobs along longitude.
        const double du = (lon - b.lon) / 1.6, dv = v - b.v;
        f += b.weight * std::exp(-(du * du + dv * dv) / (2 * b.size * b.size));
      }
      // The summed bumps are cut at a threshold, so separate blobs merge into patches with one
      // common edge softness.
      c = mix(light, dark, albedo_weight * smooth_step(f - albedo_threshold, albedo_edge));
      for (std::size_t s = 0; s < 2; ++s) {
        // The first cap lies towards positive v, the second towards negative v. A limit of 2 is
        // out of reach, since |v| stays below 1 on the disc, and the step there is practically 0.
        const double side = s == 0 ? v : -v;
        c = mix(c, Rgb{1.05, 1.05, 1.05}, smooth_step(side - caps[s], 0.015));
      }
    }
    // Shading falls to 0 at the limb, and the sky is added over the disc too, so brightness meets
    // the background without a jump.
    const double shade = std::pow(mu, darkening) * peak;
    return {c[0] * shade + sky[0], c[1] * shade + sky[1], c[2] * shade + sky[2]};
  }
};

// Draws every property of the disc from the caller's stream. The order of the calls is part of the
// fixture: a draw added or moved changes everything after it for the same seed.
Disc draw_disc(Rng& rng, std::size_t side) {
  Disc d;
  d.mars = rng.uniform() < 0.4;
  d.flattening = d.mars ? 0.0 : rng.uniform(0.05, 0.07);
  const double margin = 12.0;
  // The radius leaves 12 px around the disc: a side of 96 allows up to 30, a side of 48 up to 12.
  // The 8.5 below keeps the range from turning round on smaller sides.
  const double rmax = std::min(30.0, static_cast<double>(side) / 2 - margin);
  d.radius = rng.uniform(8.0, std::max(rmax, 8.5));
  const double reach = d.radius + margin;
  const double span = static_cast<double>(side) - 1 - 2 * reach;
  // With side 48 and radius 12 the span is -1, so the disc sits at the middle, 23.5, and no draw
  // is made. With radius 8 the span is 7 and the centre lies between 20 and 27.
  d.cx = span > 0 ? rng.uniform(reach, reach + span) : (static_cast<double>(side) - 1) / 2;
  d.cy = span > 0 ? rng.uniform(reach, reach + span) : (static_cast<double>(side) - 1) / 2;
  const double angle = rng.uniform(-std::numbers::pi, std::numbers::pi);
  d.cos_a = std::cos(angle);
  d.sin_a = std::sin(angle);
  d.peak = rng.uniform(0.35, 0.92);
  const double sky = rng.uniform(0.0, 0.03);
  for (double& s : d.sky) s = sky * rng.uniform(0.9, 1.1);
  auto tint = [&rng](Rgb c, double lo, double hi) {
    for (double& v : c) v *= rng.uniform(lo, hi);
    return c;
  };
  if (!d.mars) {
    d.light = tint({1.0, 0.95, 0.84}, 0.92, 1.0);
    d.dark = tint({0.72, 0.54, 0.40}, 0.85, 1.1);
    d.darkening = rng.uniform(0.5, 1.0);
    d.wave_amp = 0.025 * rng.uniform(0.3, 1.0);
    d.wave_k = rng.uniform(6, 14);
    d.wave_phase = rng.uniform(0, 6.3);
    const std::size_t bands = 3 + rng.below(4);
    for (std::size_t i = 0; i < bands; ++i) {
      // Braces evaluate their items from left to right, so the order of the draws is fixed; plain
      // function arguments would leave it to the compiler.
      d.bands.push_back({rng.uniform(-0.8, 0.8), rng.uniform(0.04, 0.14), rng.uniform(0.35, 1.0),
                         rng.uniform(0.01, 0.04)});
    }
    auto oval = [&](Rgb colour, double a0, double a1, double b0, double b1) {
      d.ovals.push_back({colour, rng.uniform(-0.7, 0.7), rng.uniform(-0.6, 0.6), rng.uniform(a0, a1),
                         rng.uniform(b0, b1), rng.uniform(0.6, 1.0)});
    };
    if (rng.uniform() < 0.75) oval({0.86, 0.50, 0.36}, 0.12, 0.22, 0.07, 0.12);
    // Counting down draws the number once, in the initialiser; in the loop condition it would be
    // drawn again on each turn.
    for (std::size_t i = rng.below(4); i > 0; --i) oval({1.05, 1.02, 0.98}, 0.04, 0.08, 0.03, 0.06);
    for (std::size_t i = rng.below(3); i > 0; --i) oval({0.5, 0.35, 0.3}, 0.05, 0.1, 0.025, 0.04);
  } else {
    d.light = tint({0.95, 0.58, 0.38}, 0.92, 1.05);
    d.dark = tint({0.55, 0.36, 0.27}, 0.85, 1.1);
    d.darkening = rng.uniform(0.15, 0.45);
    const std::size_t blobs = 6 + rng.below(7);
    for (std::size_t i = 0; i < blobs; ++i) {
      d.blobs.push_back({rng.uniform(-1.6, 1.6), rng.uniform(-0.9, 0.9), rng.uniform(0.08, 0.3),
                         rng.uniform(0.5, 1.0)});
    }
    d.albedo_threshold = rng.uniform(0.2, 0.7);
    d.albedo_edge = rng.uniform(0.05, 0.2);
    d.albedo_weight = rng.uniform(0.5, 1.0);
    for (double& cap : d.caps) cap = rng.uniform() < 0.6 ? rng.uniform(0.75, 0.93) : 2.0;
  }
  return d;
}

// The normal distribution's cumulative function.
double phi(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }

// Sparse weights taking the point samples of one axis (n = side * kOver) to
// the camera pixels: pixel i integrates the scene moved by `shift` and
// blurred by `sigma` over [i - 0.5, i + 0.5].
struct AxisWeights {
  // Pixel i pairs w[i][t] with point sample first[i] + t; lists near the border are shorter.
  std::vector<std::size_t> first;  // per pixel: first point sample
  std::vector<std::vector<double>> w;
};

// Builds the weights for one axis. Shift and blur act on each axis separately, so a frame needs
// just two such tables instead of a full two-dimensional kernel.
AxisWeights axis_weights(std::size_t side, double shift, double sigma) {
  AxisWeights a;
  a.first.resize(side);
  a.w.resize(side);
  const std::size_t n = side * kOver;
  // Half a pixel for the pixel itself, five sigma for the blur and half a pixel to spare: sigma 1
  // reaches 6 px each way.
  const double reach = 0.5 + 5.0 * sigma + 0.5;
  for (std::size_t i = 0; i < side; ++i) {
    // The scene moves by +shift, so the pixel looks at the place the shift came from.
    const double centre = static_cast<double>(i) - shift;  // in scene coordinates
    const double lo_x = centre - reach, hi_x = centre + reach;
    // Point sample m sits at (m + 0.5) / kOver - 0.5.
    const auto to_m = [](double x) { return (x + 0.5) * static_cast<double>(kOver) - 0.5; };
    // The range is cut at the grid's ends and the weights are not rescaled, so light from outside
    // the grid counts as zero.
    const long m0 = std::max(0L, static_cast<long>(std::floor(to_m(lo_x))));
    const long m1 = std::min(static_cast<long>(n) - 1, static_cast<long>(std::ceil(to_m(hi_x))));
    a.first[i] = static_cast<std::size_t>(std::max(m0, 0L));
    for (long m = m0; m <= m1; ++m) {
      const double xm = (static_cast<double>(m) + 0.5) / static_cast<double>(kOver) - 0.5;
      const double off = xm - centre;
      double w;
      // A tiny sigma would make the division below blow up, so the pixel becomes a plain box:
      // unshifted, it takes its own four samples at 1/4 each.
      if (sigma < 1e-3) {
        w = std::fabs(off) < 0.5 ? 1.0 : 0.0;
      } else {
        // The share of a sample's blurred light that lands within the pixel: for sigma 1 and a
        // sample at the centre it is 0.383, or 0.096 after the division by kOver.
        w = phi((0.5 - off) / sigma) - phi((-0.5 - off) / sigma);
      }
      a.w[i].push_back(w / static_cast<double>(kOver));
    }
  }
  return a;
}

// Weights for the neighbours at -1, 0, 1 and 2, with t in 0..1 between the middle two. They add up
// to 1: t = 0 gives (0, 1, 0, 0) and t = 0.5 gives (-0.0625, 0.5625, 0.5625, -0.0625).
std::array<double, 4> catmull_rom(double t) {
  const double t2 = t * t, t3 = t2 * t;
  return {-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t, 0.5 * t3 - 0.5 * t2};
}

// out(x, y) = in(x - dx, y - dy) on every plane, Catmull-Rom, positions clamped.
void shift_bicubic(std::vector<float>& planes, std::size_t side, double dx, double dy) {
  // The vector must hold three planes of side * side values. Rows are filtered into tmp and
  // columns back from it, since writing in place would overwrite values that later pixels still
  // read.
  const std::size_t n = side * side;
  std::vector<float> tmp(planes.size());
  auto taps = [side](double shift, std::vector<std::array<std::size_t, 4>>& idx,
                     std::vector<std::array<double, 4>>& wts) {
    idx.resize(side);
    wts.resize(side);
    for (std::size_t i = 0; i < side; ++i) {
      // With a shift of 0.25, pixel 10 reads position 9.75: the floor is 9, t is 0.75 and the taps
      // are 8 to 11.
      const double src = static_cast<double>(i) - shift;
      const double f = std::floor(src);
      wts[i] = catmull_rom(src - f);
      for (int k = 0; k < 4; ++k) {
        const long j = std::clamp(static_cast<long>(f) - 1 + k, 0L, static_cast<long>(side) - 1);
        idx[i][static_cast<std::size_t>(k)] = static_cast<std::size_t>(j);
      }
    }
  };
  std::vector<std::array<std::size_t, 4>> ix, iy;
  std::vector<std::array<double, 4>> wx, wy;
  taps(dx, ix, wx);
  taps(dy, iy, wy);
  for (std::size_t c = 0; c < 3; ++c) {
    const float* in = planes.data() + c * n;
    float* mid = tmp.data() + c * n;
    for (std::size_t y = 0; y < side; ++y) {
      for (std::size_t x = 0; x < side; ++x) {
        double s = 0;
        for (std::size_t k = 0; k < 4; ++k) s += wx[x][k] * in[y * side + ix[x][k]];
        mid[y * side + x] = static_cast<float>(s);
      }
    }
    float* out = planes.data() + c * n;
    for (std::size_t y = 0; y < side; ++y) {
      for (std::size_t x = 0; x < side; ++x) {
        double s = 0;
        for (std::size_t k = 0; k < 4; ++k) s += wy[y][k] * mid[iy[y][k] * side + x];
        out[y * side + x] = static_cast<float>(s);
      }
    }
  }
}

// Finds the brightness centre in pixels, which the stacking uses to measure how far each frame
// moved.
std::array<double, 2> centroid(const std::vector<float>& planes, std::size_t side) {
  const std::size_t n = side * side;
  std::vector<double> lum(n);
  double top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lum[i] = kLuma[0] * planes[i] + kLuma[1] * planes[n + i] + kLuma[2] * planes[2 * n + i];
    top = std::max(top, lum[i]);
  }
  double sw = 0, sx = 0, sy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Taking off a quarter of the peak leaves dim sky and noise without weight: with a peak of
    // 0.8, a pixel at 0.5 weighs 0.3 and one at 0.1 nothing.
    const double w = std::max(lum[i] - 0.25 * top, 0.0);
    sw += w;
    sx += w * static_cast<double>(i % side);
    sy += w * static_cast<double>(i / side);
  }
  // A black picture has no weight at all, so the middle is returned instead of dividing by zero.
  if (!(sw > 0)) return {(static_cast<double>(side) - 1) / 2, (static_cast<double>(side) - 1) / 2};
  return {sx / sw, sy / sw};
}

}  // namespace

// Encodes and decodes in place: on success the buffer holds the picture with JPEG losses. A false
// result means its content must not be used. The pixels are interleaved RGB without row padding,
// which the pitch of 0 states.
bool jpeg_420_round_trip(std::uint8_t* rgb, std::size_t width, std::size_t height, int quality) {
  tjhandle enc = tjInitCompress();
  if (enc == nullptr) return false;
  // A null pointer makes TurboJPEG allocate the output, so it has to be released with tjFree,
  // which also happens when encoding fails.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const bool encoded = tjCompress2(enc, rgb, w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0) == 0;
  tjDestroy(enc);
  bool ok = false;
  if (encoded) {
    tjhandle dec = tjInitDecompress();
    if (dec != nullptr) {
      ok = tjDecompress2(dec, jpeg, size, rgb, w, 0, h, TJPF_RGB, 0) == 0;
      tjDestroy(dec);
    }
  }
  tjFree(jpeg);
  return ok;
}

PhoneStack make_phone_stack(const PhoneStackOptions& options) {
  // Sides below 48 are raised to 48, so the pictures can be larger than asked for.
  const std::size_t side = std::max<std::size_t>(options.side, 48);
  const std::size_t n = side * side, pn = side * kOver;
  Rng rng(options.seed);
  const Disc disc = draw_disc(rng, side);

  // The scene's point samples and the truth.
  std::vector<float> points(3 * pn * pn);
  // Each index writes only its own row of the grid, so the parallel calls need no lock.
  par::for_each_index(pn, [&](std::size_t m) {
    const double y = (static_cast<double>(m) + 0.5) / kOver - 0.5;
    for (std::size_t k = 0; k < pn; ++k) {
      const double x = (static_cast<double>(k) + 0.5) / kOver - 0.5;
      const Rgb c = disc.at(x, y);
      for (std::size_t ch = 0; ch < 3; ++ch) points[ch * pn * pn + m * pn + k] = static_cast<float>(c[ch]);
    }
  });
  PhoneStack out;
  out.kind = disc.mars ? "mars" : "jupiter";
  out.radius_px = disc.radius;
  out.truth = ImageBuf(side, side, 3);
  for (std::size_t ch = 0; ch < 3; ++ch) {
    for (std::size_t j = 0; j < side; ++j) {
      for (std::size_t i = 0; i < side; ++i) {
        double s = 0;
        for (std::size_t b = 0; b < kOver; ++b) {
          for (std::size_t a = 0; a < kOver; ++a) s += points[ch * pn * pn + (j * kOver + b) * pn + i * kOver + a];
        }
        // The truth is the plain mean of a pixel's 16 samples, without shift, blur, noise or JPEG.
        out.truth.data[ch * n + j * side + i] = static_cast<float>(s / (kOver * kOver));
      }
    }
  }

  // The video's settings and every frame's offset and seeing.
  const std::size_t frames = options.frames > 0
                                 ? options.frames
                                 : static_cast<std::size_t>(std::lround(
                                       std::exp(rng.uniform(std::log(20.0), std::log(200.0)))));
  // The frame count above is drawn only when the caller gives none, so a given count leaves the
  // stream at another point and changes the settings from here on.
  const int quality = 50 + static_cast<int>(rng.below(36));
  const double seeing = rng.uniform(0.5, 1.5), jitter = rng.uniform(0.3, 2.0);
  const double read = rng.uniform(0.003, 0.015), shot = rng.uniform(0.0005, 0.004);
  std::vector<std::array<double, 2>> shifts(frames);
  std::vector<double> sigmas(frames);
  std::array<double, 2> drift{0, 0}, mean{0, 0};
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t a = 0; a < 2; ++a) {
      // Drift is a random walk that carries over from frame to frame; the jitter added to it is
      // fresh for each frame.
      drift[a] += rng.normal(0.0, 0.15 * jitter);
      shifts[f][a] = drift[a] + rng.normal(0.0, jitter);
      mean[a] += shifts[f][a] / static_cast<double>(frames);
    }
    // The exponential keeps the blur above zero and scatters it by ratio: a normal draw of +1
    // gives 1.28 times the seeing.
    sigmas[f] = seeing * std::exp(0.25 * rng.normal());
  }
  // With the mean offset removed, aligning the frames on their mean centroid leaves the stack in
  // register with the truth.
  for (auto& s : shifts) s = {s[0] - mean[0], s[1] - mean[1]};
  out.frames = frames;
  out.quality = quality;
  out.seeing_px = seeing;

  // Frames: integrate, add noise, 8 bits, JPEG 4:2:0, decode; then centroids.
  std::vector<std::vector<float>> decoded(frames);
  std::vector<std::array<double, 2>> centres(frames);
  // Bytes rather than vector<bool>, whose packed bits could not be written from several threads at
  // once.
  std::vector<std::uint8_t> failed(frames, 0);
  par::for_each_index(frames, [&](std::size_t f) {
    const AxisWeights wx = axis_weights(side, shifts[f][0], sigmas[f]);
    const AxisWeights wy = axis_weights(side, shifts[f][1], sigmas[f]);
    std::vector<double> rows(pn * side);
    std::vector<std::uint8_t> rgb(n * 3);
    // A stream per frame makes the noise independent of which thread takes which frame.
    Rng noise = Rng::stream(options.seed ^ 0x9e3779b97f4a7c15ULL, f);
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const float* p = points.data() + ch * pn * pn;
      for (std::size_t m = 0; m < pn; ++m) {
        for (std::size_t i = 0; i < side; ++i) {
          double s = 0;
          const std::vector<double>& w = wx.w[i];
          // The first pass shrinks each fine row to camera pixels, leaving pn rows of side values;
          // the second pass does the same down the columns.
          const float* row = p + m * pn + wx.first[i];
          for (std::size_t t = 0; t < w.size(); ++t) s += w[t] * row[t];
          rows[m * side + i] = s;
        }
      }
      for (std::size_t j = 0; j < side; ++j) {
        for (std::size_t i = 0; i < side; ++i) {
          double s = 0;
          const std::vector<double>& w = wy.w[j];
          for (std::size_t t = 0; t < w.size(); ++t) s += w[t] * rows[(wy.first[j] + t) * side + i];
          // Read noise and brightness-dependent noise add as variances: read 0.01, shot 0.002 and
          // signal 0.5 give sqrt(0.0011) = 0.033, about 8 levels.
          const double sd = std::sqrt(read * read + shot * std::max(s, 0.0));
          const double v = std::round((s + sd * noise.normal()) * 255.0);
          rgb[(j * side + i) * 3 + ch] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
      }
    }
    if (!jpeg_420_round_trip(rgb.data(), side, side, quality)) {
      failed[f] = 1;
      // Leaves only this frame's call; the flag is examined once all frames are done.
      return;
    }
    std::vector<float>& fr = decoded[f];
    fr.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t ch = 0; ch < 3; ++ch) fr[ch * n + i] = static_cast<float>(rgb[i * 3 + ch]) / 255.0f;
    }
    centres[f] = centroid(fr, side);
  });
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return out;  // an empty stack: the codec failed

  // Re-centre on the mean centroid and average in frame order.
  std::array<double, 2> ref{0, 0};
  for (const auto& c : centres) ref = {ref[0] + c[0] / static_cast<double>(frames), ref[1] + c[1] / static_cast<double>(frames)};
  par::for_each_index(frames, [&](std::size_t f) {
    // Moves each centroid onto the reference: a frame at 47.2 with a reference of 47.0 is shifted
    // by -0.2.
    shift_bicubic(decoded[f], side, ref[0] - centres[f][0], ref[1] - centres[f][1]);
  });
  // Summing in doubles and in frame order gives the same rounding on every run, whatever the
  // threads did.
  std::vector<double> acc(3 * n, 0.0);
  for (const auto& fr : decoded) {
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += fr[i];
  }
  out.stack = ImageBuf(side, side, 3);
  for (std::size_t i = 0; i < acc.size(); ++i) out.stack.data[i] = static_cast<float>(acc[i] / static_cast<double>(frames));
  return out;
}

// The error is measured in units of level: a constant error of 0.01 at level 0.5 gives a mean
// square of 0.0004, or 34 dB. Only the common length is compared, and the floor caps equal or
// empty inputs at 200 dB.
double level_psnr_db(std::span<const float> a, std::span<const float> truth, float level) {
  double sum = 0;
  const std::size_t n = std::min(a.size(), truth.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (static_cast<double>(a[i]) - truth[i]) / level;
    sum += d * d;
  }
  const double mse = n > 0 ? sum / static_cast<double>(n) : 0.0;
  return 10.0 * std::log10(1.0 / std::max(mse, 1e-20));
}

PhoneFixtureScore score_phone_fixture(const PhoneStack& fixture, const learned::Model& model) {
  PhoneFixtureScore s;
  // One level, taken from the unrestored stack, serves both scores, so their difference shows the
  // gain of the restoration alone.
  const float level = enhance::bright_level(imagebuf::luminance(fixture.stack));
  // The restoration is given a copy, because the untouched stack is still needed for its own
  // score.
  ImageBuf work = fixture.stack.clone();
  // A lookup that finds nothing keeps settings in the machine's environment from reaching the
  // restoration through it.
  const EnvLookup none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  planetary::PhoneRestoration r = planetary::restore_phone_planet(work, 1.0f, model, none);
  (void)planetary::take_phone_model_refused();  // the refusal is in the result; leave the slot empty
  s.outcome = r.outcome;
  if (r.refused) {
    s.reason = *r.refused;
    // The kind of refusal is recognised by the opening words of its message, so rewording that
    // message must be matched here.
    s.fine_refusal = s.reason.starts_with("the output holds fine structure");
  }
  s.stack_db = level_psnr_db(fixture.stack.data, fixture.truth.data, level);
  s.stage_db = level_psnr_db(work.data, fixture.truth.data, level);
  return s;
}

}  // namespace nightloom::testsupport
