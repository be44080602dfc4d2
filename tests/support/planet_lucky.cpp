/*
 * Builds synthetic planetary captures whose shifts, warps and blurs are known, and scores results
 * against that truth. A capture starts from a texture, draws the parameters of each frame, renders
 * and blurs it, and adds sensor noise last. The quadrant and mosaic captures do all this in one
 * call. The gas giant is split: make the texture and the frame list first, then render single
 * frames with the same settings. The scorers work on finished pictures: chroma marks unusable
 * pixels as NaN, correlation skips them, and mtf50 compares a stack with its truth by spatial
 * frequency.
 */
#include "support/planet_lucky.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/pixels/blur.hpp"
#include "engine/registration/fft.hpp"
#include "support/rng.hpp"

namespace nightloom::testsupport {
namespace {

// Cubic ramp from 0 at e0 to 1 at e1, level at both ends and constant outside them; e0 and e1 must
// differ. From 58 to 70, x = 61 gives t = 0.25 and a result of 0.0625 * 2.5 = 0.156.
double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

}  // namespace

// Renders each frame once with its shift and warp, blurs the whole frame with four sigmas and
// cross-fades the results, so the quadrants share one geometry and differ in blur alone. frames,
// truth and blur grow together: index i is the same frame in all three.
QuadrantVideo quadrant_seeing_video(const QuadrantSeeing& q) {
  TexturedScene s;
  s.width = s.height = q.size;
  s.disc_radius_px = static_cast<double>(q.size) * 0.36;
  s.disc_x = s.disc_y = static_cast<double>(q.size) / 2;
  s.seed = q.seed;
  QuadrantVideo v{{}, {}, {}, make_texture(s)};
  const std::size_t n = q.size;
  const double half = static_cast<double>(n) / 2;
  for (std::size_t i = 0; i < q.frames; ++i) {
    // One stream per frame, read in a fixed order: shifts, phases, quadrant blurs. Inserting or
    // moving a draw changes the later values of that frame.
    Rng rng = Rng::stream(q.seed, i);
    SurfaceFrameTruth t;
    t.shift_x = rng.normal(0, q.jitter_px);
    t.shift_y = rng.normal(0, q.jitter_px);
    t.warp_amp_px = q.warp_px;
    t.warp_wavelength_px = 48;
    t.phase_x = rng.uniform(0, 2 * std::numbers::pi);
    t.phase_y = rng.uniform(0, 2 * std::numbers::pi);
    std::array<double, 4> blur{};
    // Each quadrant takes two draws, one to choose sharp or soft and one to vary the sigma. The
    // defaults give 0.63 to 0.77 when sharp and 1.87 to 2.53 when soft.
    for (double& b : blur) {
      b = rng.uniform() < q.sharp_share ? q.sharp_sigma * rng.uniform(0.9, 1.1)
                                        : q.soft_sigma * rng.uniform(0.85, 1.15);
    }
    const ImageBuf clean = render_surface_frame(v.tex, t);
    std::array<std::vector<float>, 4> blurred;
    for (std::size_t k = 0; k < 4; ++k) {
      blurred[k] = planetary::gaussian_blur(clean.data, n, n, static_cast<float>(blur[k]));
    }
    ImageBuf f(n, n, 1);
    for (std::size_t y = 0; y < n; ++y) {
      // Weight of the lower quadrants, rising over 12 rows around the middle: for n = 128 it is 0
      // up to row 58, 0.5 at row 64 and 1 from row 70. A hard switch would leave a seam that is
      // not in the scene.
      const double wy = smoothstep(half - 6, half + 6, static_cast<double>(y));
      for (std::size_t x = 0; x < n; ++x) {
        const double wx = smoothstep(half - 6, half + 6, static_cast<double>(x));
        const std::size_t p = y * n + x;
        // The four weights sum to 1, so a flat area keeps its level whatever the blurs are.
        const double val = (1 - wy) * ((1 - wx) * blurred[0][p] + wx * blurred[1][p]) +
                           wy * ((1 - wx) * blurred[2][p] + wx * blurred[3][p]);
        f.data[p] = static_cast<float>(val + q.sky);
      }
    }
    // The noise goes in after the blend; added earlier, it would be smoothed by the quadrant
    // blurs.
    apply_sensor(f, {.photons_at_white = q.photons, .read_noise = q.read_noise, .bits = 8}, q.seed, i);
    v.frames.push_back(std::move(f));
    v.truth.push_back(t);
    v.blur.push_back(blur);
  }
  return v;
}

// Selection and score are equal for all frames, so sharpness alone ranks them: blurs of 0.7, 0.7,
// 2.2 and 2.2 give -1.45. v.truth and v.blur must be at least as long as v.frames.
std::vector<PlanetaryFrameGrade> truth_grades(const QuadrantVideo& v, std::array<double, 2> centre) {
  std::vector<PlanetaryFrameGrade> g(v.frames.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    const auto& b = v.blur[i];
    g[i].index = i;
    g[i].selected = true;
    g[i].sharpness = static_cast<float>(-(b[0] + b[1] + b[2] + b[3]) / 4);
    g[i].score = 50.0f;
    g[i].center = {static_cast<float>(centre[0] + v.truth[i].shift_x),
                   static_cast<float>(centre[1] + v.truth[i].shift_y)};
  }
  return g;
}

MosaicCapture colour_mosaic_capture(std::size_t size, std::size_t frames, std::uint64_t seed) {
  TexturedScene s;
  s.width = s.height = size;
  s.disc_radius_px = static_cast<double>(size) * 0.34;
  s.disc_x = s.disc_y = static_cast<double>(size) / 2;
  s.seed = seed;
  const SceneTexture tex = make_texture(s);
  auto band = [](double y) { return 0.3 * std::sin(2 * std::numbers::pi * y / 18.0); };
  // Fills the three planes of out, which must match lum in size, with l(1 + k), l and l(1 - k).
  // Their sum stays 3l, so the chroma is 2k / 3 at any luminance: 0.2 at the band peak k = 0.3.
  auto colour = [&](const ImageBuf& lum, double shift_y, ImageBuf& out) {
    const std::size_t n = lum.width;
    for (std::size_t y = 0; y < n; ++y) {
      // Taking the shift off the row makes the bands travel with the disc instead of staying fixed
      // to the frame.
      const double k = band(static_cast<double>(y) - shift_y);
      for (std::size_t x = 0; x < n; ++x) {
        // The pedestal keeps black sky above the sum threshold in chroma: a luminance of 0 still
        // gives a sum of 0.06.
        const float l = lum.data[y * n + x] + 0.02f;
        out.data[y * n + x] = static_cast<float>(l * (1 + k));
        out.data[n * n + y * n + x] = l;
        out.data[2 * n * n + y * n + x] = static_cast<float>(l * (1 - k));
      }
    }
  };
  MosaicCapture c;
  c.truth = ImageBuf(size, size, 3);
  colour(render_surface_frame(tex, {}), 0.0, c.truth);
  // Shared by all frames; colour overwrites every sample, so nothing carries over.
  ImageBuf rgb(size, size, 3);
  const nightloom::CfaPattern rggb{nightloom::CfaPattern::RGGB};
  for (std::size_t i = 0; i < frames; ++i) {
    Rng rng = Rng::stream(seed, i);
    SurfaceFrameTruth t;
    t.shift_x = rng.normal(0, 1.5);
    t.shift_y = rng.normal(0, 1.5);
    t.blur_sigma_px = rng.uniform(0.7, 1.6);
    colour(render_surface_frame(tex, t), t.shift_y, rgb);
    ImageBuf m(size, size, 1);
    for (std::size_t y = 0; y < size; ++y) {
      for (std::size_t x = 0; x < size; ++x) {
        // The pattern's colour serves as the plane index, so each pixel keeps one of its three
        // samples. This follows the blur and precedes the noise, as each photosite has noise of
        // its own.
        const auto col = static_cast<std::size_t>(rggb.colour_at(x, y));
        m.data[y * size + x] = rgb.data[col * size * size + y * size + x];
      }
    }
    apply_sensor(m, {.photons_at_white = 3000, .read_noise = 0.003, .bits = 8}, seed, i);
    c.mosaics.push_back(std::move(m));
    c.shifts.push_back({t.shift_x, t.shift_y});
    c.blur.push_back(t.blur_sigma_px);
  }
  return c;
}

std::vector<double> chroma(const ImageBuf& rgb) {
  const std::size_t p = rgb.plane_size();
  // NaN marks a pixel without usable chroma. With fewer than three planes the whole list stays
  // NaN.
  std::vector<double> out(p, std::nan(""));
  if (rgb.channels < 3) return out;
  for (std::size_t i = 0; i < p; ++i) {
    const double r = rgb.data[i], g = rgb.data[p + i], b = rgb.data[2 * p + i];
    const double sum = r + g + b;
    if (sum > 1e-6) out[i] = (r - b) / sum;
  }
  return out;
}

// Makes two passes, means first and then the centred sums. The indices in `at` must be valid for
// both lists, and an index listed twice counts twice.
double correlation(const std::vector<double>& a, const std::vector<double>& b,
                   const std::vector<std::size_t>& at) {
  double sa = 0, sb = 0, n = 0;
  for (const std::size_t i : at) {
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
    sa += a[i];
    sb += b[i];
    n += 1;
  }
  // Fewer than two usable pairs, or a list without variation, yields 0 instead of a division by
  // zero.
  if (n < 2) return 0;
  const double ma = sa / n, mb = sb / n;
  double sab = 0, saa = 0, sbb = 0;
  for (const std::size_t i : at) {
    // Must be the same test as in the first pass, or the means would belong to a different set of
    // pairs.
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

// Cuts the same square from both pictures, fits gain and offset, windows and transforms them, then
// averages the transfer over rings of equal frequency and looks for the first crossing of 0.5.
double mtf50(const ImageBuf& stack, const ImageBuf& truth, double cx, double cy, std::size_t side) {
  const std::size_t n = side;
  // The width ratio serves both axes, so the stack must be scaled equally in height.
  const double f = static_cast<double>(stack.width) / static_cast<double>(truth.width);
  const auto x0 = static_cast<std::int64_t>(std::lround(cx - static_cast<double>(n) / 2));
  const auto y0 = static_cast<std::int64_t>(std::lround(cy - static_cast<double>(n) / 2));
  std::vector<double> s(n * n), t(n * n);
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      // Positions beyond the border repeat the edge sample, so the square may overhang the
      // picture.
      const std::int64_t tx = std::clamp<std::int64_t>(x0 + static_cast<std::int64_t>(x), 0,
                                                       static_cast<std::int64_t>(truth.width) - 1);
      const std::int64_t ty = std::clamp<std::int64_t>(y0 + static_cast<std::int64_t>(y), 0,
                                                       static_cast<std::int64_t>(truth.height) - 1);
      t[y * n + x] = truth.data[static_cast<std::size_t>(ty) * truth.width + static_cast<std::size_t>(tx)];
      // Maps pixel centres to pixel centres: at f = 2, truth pixel 10 covers stack samples 20 and
      // 21 and lands at 20.5. Without the half-pixel terms the stack would be read off-centre.
      const double sx = (static_cast<double>(tx) + 0.5) * f - 0.5;
      const double sy = (static_cast<double>(ty) + 0.5) * f - 0.5;
      // At equal size the sample is read directly, so no interpolation affects the measured
      // transfer.
      s[y * n + x] = f == 1.0 ? stack.data[static_cast<std::size_t>(ty) * stack.width + static_cast<std::size_t>(tx)]
                              : stack.sample_bicubic(0, static_cast<float>(sx), static_cast<float>(sy));
    }
  }
  // Gain and offset of the stack against the truth, then both centred.
  double st = 0, ss = 0, stt = 0, sst = 0;
  const double cnt = static_cast<double>(n * n);
  for (std::size_t i = 0; i < n * n; ++i) {
    st += t[i];
    ss += s[i];
    stt += t[i] * t[i];
    sst += s[i] * t[i];
  }
  const double mt = st / cnt, ms = ss / cnt;
  const double var_t = stt / cnt - mt * mt;
  // Least-squares slope of stack against truth, covariance over variance. Dividing by it keeps a
  // mere brightness scale from moving the 0.5 crossing; a flat truth falls back to 1.
  const double gain = var_t > 0 ? (sst / cnt - ms * mt) / var_t : 1.0;
  std::vector<float> sr(n * n), si(n * n, 0.0f), tr(n * n), ti(n * n, 0.0f);
  for (std::size_t y = 0; y < n; ++y) {
    // The Hann window fades the square to nearly zero at its borders, where the periodic transform
    // would otherwise see a jump. The means come off before it is applied, so that it does not
    // spread them into low frequencies.
    const double wy = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(y) + 0.5) / static_cast<double>(n));
    for (std::size_t x = 0; x < n; ++x) {
      const double wx = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(x) + 0.5) / static_cast<double>(n));
      const std::size_t i = y * n + x;
      sr[i] = static_cast<float>(wx * wy * (s[i] - ms) / (gain != 0 ? gain : 1.0));
      tr[i] = static_cast<float>(wx * wy * (t[i] - mt));
    }
  }
  corralign::fft2(sr, si, n, false);
  corralign::fft2(tr, ti, n, false);
  // 26 bins of 0.02 reach 0.52 and so include 0.5, the highest frequency along an axis; the
  // diagonal corners beyond are dropped.
  const std::size_t bins = 26;
  std::vector<double> num(bins, 0.0), den(bins, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    // Indices from n / 2 up stand for negative frequencies: with n = 128, index 127 is -1/128.
    const double fv = static_cast<double>(v < n / 2 ? static_cast<std::int64_t>(v)
                                                    : static_cast<std::int64_t>(v) - static_cast<std::int64_t>(n)) /
                      static_cast<double>(n);
    for (std::size_t u = 0; u < n; ++u) {
      const double fu = static_cast<double>(u < n / 2 ? static_cast<std::int64_t>(u)
                                                      : static_cast<std::int64_t>(u) - static_cast<std::int64_t>(n)) /
                        static_cast<double>(n);
      const auto b = static_cast<std::size_t>(std::hypot(fu, fv) / 0.02);
      if (b >= bins) continue;
      const std::size_t i = v * n + u;
      // Real part of S times the conjugate of T. Detail that is displaced or unrelated to the
      // truth therefore lowers the ratio, even if its power is high.
      num[b] += static_cast<double>(sr[i]) * tr[i] + static_cast<double>(si[i]) * ti[i];
      den[b] += static_cast<double>(tr[i]) * tr[i] + static_cast<double>(ti[i]) * ti[i];
    }
  }
  double prev = 1.0;
  // Bin 0 holds the removed mean, so the scan starts at bin 1 with an assumed transfer of 1 before
  // it. A bin without truth power counts as 0 and ends the scan.
  for (std::size_t b = 1; b < bins; ++b) {
    const double tr_b = den[b] > 0 ? num[b] / den[b] : 0.0;
    if (tr_b < 0.5) {
      // Interpolates between the centres of the previous bin and this one. For b = 10 with 0.6
      // falling to 0.4, the centres are 0.19 and 0.21, k is 0.5 and the result is 0.20.
      const double c0 = (static_cast<double>(b) - 0.5) * 0.02, c1 = (static_cast<double>(b) + 0.5) * 0.02;
      const double k = prev != tr_b ? (prev - 0.5) / (prev - tr_b) : 0.0;
      return c0 + k * (c1 - c0);
    }
    prev = tr_b;
  }
  return 0.5;
}

// Supplies surface detail only; render_gas_giant adds the outline, limb darkening and bands.
SceneTexture gas_giant_texture(const GasGiantCapture& c) {
  TexturedScene s;
  s.width = c.width;
  s.height = c.height;
  s.disc_radius_px = 0;
  s.base = 0.5;
  s.contrast = 0.06;
  s.seed = c.seed;
  return make_texture(s);
}

// The blur walk has its own generator and carries x from frame to frame, so frames must be drawn
// in order. The other parameters come from per-frame streams.
std::vector<GasGiantFrame> gas_giant_frames(const GasGiantCapture& c) {
  std::vector<GasGiantFrame> out(c.frames);
  Rng seeing(c.seed ^ 0x5eedu);
  double x = seeing.normal(0, 1);
  for (std::size_t i = 0; i < c.frames; ++i) {
    Rng rng = Rng::stream(c.seed, i);
    GasGiantFrame& f = out[i];
    // The drift runs from -drift_px / 2 to just under +drift_px / 2, -6 to almost +6 by default,
    // so it depends on the frame count as well as on i.
    f.truth.shift_x = rng.normal(0, c.jitter_px) +
                      c.drift_px * (static_cast<double>(i) / static_cast<double>(c.frames) - 0.5);
    f.truth.shift_y = rng.normal(0, c.jitter_px);
    f.truth.warp_amp_px = c.warp_amp_px;
    f.truth.warp_wavelength_px = c.warp_wavelength_px;
    f.truth.phase_x = rng.uniform(0, 2 * std::numbers::pi);
    f.truth.phase_y = rng.uniform(0, 2 * std::numbers::pi);
    f.field_angle = rng.uniform(0, 2 * std::numbers::pi);
    // The root factor keeps the variance of x at 1 over time: 0.81 + 0.19 for blur_ar = 0.9.
    // blur_ar must lie within -1 to 1, or the root is NaN.
    if (i > 0) x = c.blur_ar * x + std::sqrt(1 - c.blur_ar * c.blur_ar) * seeing.normal(0, 1);
    f.blur = c.blur_median * std::exp(c.blur_log_sigma * x);
  }
  return out;
}

// The geometry comes from f alone; index only goes to the sensor noise, so give each frame its
// own.
ImageBuf render_gas_giant(const SceneTexture& tex, const GasGiantCapture& c, const GasGiantFrame& f,
                          std::uint64_t index, bool clean) {
  const std::size_t w = c.width, h = c.height;
  const double cx = static_cast<double>(w) / 2, cy = static_cast<double>(h) / 2;
  const auto m = static_cast<double>(tex.margin_px);
  ImageBuf sharp(w, h, 1);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      double px = static_cast<double>(x) - f.truth.shift_x, py = static_cast<double>(y) - f.truth.shift_y;
      // The warp depends on the scene position being sought, so p = x - shift - warp(p) is solved
      // by repeated substitution, starting from the shift alone.
      for (int it = 0; it < 5; ++it) {
        const auto wp = surface_warp(f.truth, px, py);
        px = static_cast<double>(x) - f.truth.shift_x - wp[0];
        py = static_cast<double>(y) - f.truth.shift_y - wp[1];
      }
      // Dividing y by the shorter polar radius makes r = 1 the elliptical outline.
      const double dx = (px - cx) / c.radius_px, dy = (py - cy) / (c.radius_px * c.oblateness);
      const double r = std::hypot(dx, dy);
      // Softens the outline over about a pixel: coverage is 0.5 at r = 1 and, along the equator,
      // reaches 1 half a pixel inside and 0 half a pixel outside.
      const double edge = std::clamp((1.0 - r) * c.radius_px + 0.5, 0.0, 1.0);
      if (edge <= 0) continue;
      // The cap on r keeps the root at 0 for the partly covered pixels just outside the outline.
      const double mu = std::sqrt(std::max(0.0, 1.0 - std::min(r, 1.0) * std::min(r, 1.0)));
      // Brightness swings between 1 and 0.7 with latitude: 1 at dy = 0 and 0.7 at dy = 1/7.
      const double band = 1.0 - 0.3 * (1 - std::cos(2 * std::numbers::pi * dy * 3.5)) / 2;
      // The texture has two samples per pixel and a margin on each side; the 0.5 aims midway
      // between the pair that belongs to the pixel.
      const double tv = tex.texture.sample_bilinear(0, static_cast<float>((px + m) * 2 + 0.5),
                                                    static_cast<float>((py + m) * 2 + 0.5));
      sharp.data[y * w + x] = static_cast<float>(edge * (0.55 + 0.45 * mu) * band * 1.5 * tv);
    }
  }
  // Without blur the frame leaves here, before the pedestal and the noise, whatever `clean` says.
  if (f.blur <= 0) return sharp;
  const auto lo = planetary::gaussian_blur(sharp.data, w, h, static_cast<float>(f.blur * c.field_low));
  const auto hi = planetary::gaussian_blur(sharp.data, w, h, static_cast<float>(f.blur * c.field_high));
  const double ca = std::cos(f.field_angle), sa = std::sin(f.field_angle);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Blends from the low to the high blur along field_angle: 0.5 at the centre, 0 and 1 at 1.2
      // radii on either side. For a blur of 1.9 the default ends are sigmas 1.425 and 2.565.
      const double t = std::clamp(
          0.5 + 0.5 * ((static_cast<double>(x) - cx) * ca + (static_cast<double>(y) - cy) * sa) /
                    (1.2 * c.radius_px),
          0.0, 1.0);
      const std::size_t p = y * w + x;
      sharp.data[p] = static_cast<float>((1 - t) * lo[p] + t * hi[p] + 0.01);
    }
  }
  if (!clean) {
    apply_sensor(sharp, {.photons_at_white = c.photons, .read_noise = c.read_noise, .bits = 8}, c.seed,
                 index);
  }
  return sharp;
}

}  // namespace nightloom::testsupport
