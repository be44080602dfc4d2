/*
 * Turns a dual-band picture into a coloured one by treating its stars and its starless part
 * separately. split_palette drives the work: split, detect stars, hand extended light back to the
 * starless layer, mask the stars, separate the lines, fit level, quantiles and stretch, recolour
 * each starless pixel and add the stars back. The order matters, since keep_extended changes both
 * layers in place and the star mask and line separation read the changed ones. The fitted numbers
 * travel in one parameter record that recolour_pixel only reads, so pixels are coloured in
 * parallel.
 */
#include "engine/narrowband/dualband_palette.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/pixels/box_mean.hpp"
#include "engine/platesolve/framing.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::dualband {

using Plane = util::OverwriteVector<float>;
using starmgmt::box_blur_into;
using starmgmt::triple_blur_into;

namespace {

constexpr std::uint32_t kNoOwner = std::numeric_limits<std::uint32_t>::max();

template <class Fn>
Plane map_plane(std::size_t n, Fn&& fn) {
  Plane out(n);
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = fn(i);
  });
  return out;
}

// Every element set to `value` on the pool (no serial first touch).
template <class T>
void fill_par(std::span<T> v, T value) {
  par::for_chunks(v.size(), par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi), value);
  });
}

float lum709(float r, float g, float b) noexcept { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

void max_into(std::span<float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) a[i] = num::fmax_nan(a[i], b[i]);
  });
}

// Inclusive window of half-size `half` round (x, y), clipped to the picture;
// false when empty.
struct Window {
  std::size_t x0, x1, y0, y1;
};
bool disc_window(float x, float y, float half, std::size_t w, std::size_t h, Window& out) {
  // Non-finite values must go before the casts, which are undefined for them. Clipping happens in
  // double, so a disc wholly outside shows as a crossed window: x = -10, half = 3 gives lx = 0 and
  // hx = -7.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(half) || w == 0 || h == 0) return false;
  const double lx = std::max(std::floor(static_cast<double>(x) - half), 0.0);
  const double hx = std::min(std::ceil(static_cast<double>(x) + half), static_cast<double>(w - 1));
  const double ly = std::max(std::floor(static_cast<double>(y) - half), 0.0);
  const double hy = std::min(std::ceil(static_cast<double>(y) + half), static_cast<double>(h - 1));
  if (hx < lx || hy < ly) return false;
  out = {static_cast<std::size_t>(lx), static_cast<std::size_t>(hx), static_cast<std::size_t>(ly),
         static_cast<std::size_t>(hy)};
  return true;
}

// Pixel index of a rounded star centre, or none outside the picture.
bool centre_index(float x, float y, std::size_t w, std::size_t h, std::size_t& i) {
  const float rx = std::round(x);
  const float ry = std::round(y);
  if (!(rx >= 0.0f) || !(ry >= 0.0f) || rx >= static_cast<float>(w) || ry >= static_cast<float>(h)) return false;
  i = static_cast<std::size_t>(ry) * w + static_cast<std::size_t>(rx);
  return true;
}

struct Hsv {
  float h, s, v;
};

// Hue is in degrees, with 0 for grey. When red is the largest channel the hue can come out
// negative and is wrapped: (1, 0, 0.5) gives -30, stored as 330.
Hsv to_hsv(float r, float g, float b) noexcept {
  const float v = std::max({r, g, b});
  const float d = v - std::min({r, g, b});
  float h = 0.0f;
  if (d > 1e-9f) {
    if (v == r) {
      h = 60.0f * std::fmod((g - b) / d, 6.0f);
      if (h < 0.0f) h += 360.0f;
    } else if (v == g) {
      h = 60.0f * ((b - r) / d + 2.0f);
    } else {
      h = 60.0f * ((r - g) / d + 4.0f);
    }
  }
  const float s = v > 1e-9f ? d / v : 0.0f;
  return {h, s, v};
}

// Moves the hue 90% of the way to the target along the shorter arc. From 350 to 35 the difference
// -315 wraps to 45, so the result is 350 + 40.5 = 390.5, wrapped to 30.5.
float pull_hue(float h, float target) noexcept {
  float d = std::fmod(target - h, 360.0f);
  if (d < 0.0f) d += 360.0f;
  if (d > 180.0f) d -= 360.0f;
  float out = std::fmod(h + 0.9f * d, 360.0f);
  if (out < 0.0f) out += 360.0f;
  return out;
}

std::array<float, 3> from_hsv(float h, float s, float v) noexcept {
  const float c = v * s;
  float hp = std::fmod(h / 60.0f, 2.0f);
  if (hp < 0.0f) hp += 2.0f;
  const float x = c * (1.0f - std::fabs(hp - 1.0f));
  const float m0 = v - c;
  const int sector = std::clamp(static_cast<int>(std::floor(h / 60.0f)), 0, 5);
  std::array<float, 3> rgb{};
  switch (sector) {
    case 0: rgb = {c, x, 0}; break;
    case 1: rgb = {x, c, 0}; break;
    case 2: rgb = {0, c, x}; break;
    case 3: rgb = {0, x, c}; break;
    case 4: rgb = {x, 0, c}; break;
    default: rgb = {c, 0, x}; break;
  }
  return {rgb[0] + m0, rgb[1] + m0, rgb[2] + m0};
}

float clamp0(float v) noexcept { return num::fmax_nan(v, 0.0f); }

}  // namespace

PaletteConstants palette_constants(DualBandPalette palette) noexcept {
  const bool hubble = palette == DualBandPalette::hubble;
  std::array<float, 3> c = hubble ? std::array<float, 3>{0.88f, 1.0f, 1.22f} : std::array<float, 3>{1.0f, 1.0f, 1.0f};
  const float l = lum709(c[0], c[1], c[2]);
  // Scales the base to luminance 1, so multiplying it by a luminance yields that luminance. The
  // hubble base has luminance 0.9904 and becomes about (0.889, 1.010, 1.232); the other palettes
  // use a neutral base already at 1.
  for (float& v : c) v /= l;
  return {c, hubble ? 0.52f : 0.40f, hubble ? 0.055f : 0.04f, hubble};
}

// Bisects for the beta at which the asinh curve lifts q25 to target. For q25 below q99 the curve
// rises with beta, so the halving is valid; an unreachable target settles at an end of 1..60. With
// k = 0.5, target = 0.05 and q25/q99 = 0.2, beta = 1 already gives 0.113, so the answer is about
// 1. q99 must not be 0.
float stretch_beta(float k, float target, float q25, float q99) noexcept {
  float lo = 1.0f;
  float hi = 60.0f;
  for (int i = 0; i < 40; ++i) {
    const float mid = (lo + hi) / 2.0f;
    const float g = k * std::asinh(q25 * mid / q99) / std::asinh(mid);
    if (g < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2.0f;
}

// Works out a luminance and a colour of luminance 1 separately, then multiplies them. Where the
// weight e is 0, the luminance is the pixel's own y, clamped, and the colour is the palette base.
std::array<float, 3> recolour_pixel(const RecolourInput& in, const RecolourParams& p) noexcept {
  const PaletteConstants& pc = p.palette;
  // u runs from 0 at a blurred brightness of 0.5 to 1 at 0.75, which takes bright cores out of the
  // recolouring.
  const float u = num::clamp((in.yb - 0.5f) * 4.0f, 0.0f, 1.0f);
  const float e = num::clamp(in.weight, 0.0f, 1.0f) * (1.0f - smooth01(u));
  float t = p.level + pc.k * std::asinh(in.z * p.beta / p.q99) / std::asinh(p.beta);
  // Reaches 1 at half of q25; a near-zero excess gets little colour because its line ratio is
  // mostly noise.
  const float m = num::clamp(in.z / std::max(0.5f * p.q25, 1e-9f), 0.0f, 1.0f);
  const float cw = e * smooth01(m);
  if (pc.hubble) {
    const float share = in.oiii / std::max(in.halpha + in.oiii, 1e-6f);
    const float v = smooth01((share - p.share_lo) / std::max(p.share_hi - p.share_lo, 1e-9f));
    // Raises only the part above the level, by up to 45% where the OIII share is high, so the sky
    // stays put.
    t = p.level + (t - p.level) * (1.0f + 0.45f * cw * v);
  }
  const float lum = num::clamp(e * t + (1.0f - e) * in.y, 0.0f, 1.0f);
  std::array<float, 3> ch = pc.base;
  if (cw > 0.0f) {
    const float a = std::min(in.halpha / p.qm, 1.0f);
    const float b = std::min(in.oiii / p.qm, 1.0f);
    std::array<float, 3> rgb{a, b, b};
    if (pc.hubble) {
      const float ab = a * b;
      // Synthetic green that leans to H-alpha where both lines are strong: a = 0.8, b = 0.5 gives
      // ab = 0.4, big_e = 0.577 and g1 = 0.673. The zero test keeps a negative product out of pow.
      const float big_e = ab > 0.0f ? std::pow(ab, 1.0f - ab) : 0.0f;
      const float g1 = a * big_e + b * (1.0f - big_e);
      const Hsv hsv = to_hsv(a, g1, b);
      if (hsv.v > 1e-6f) {
        // The gold and teal versions share the pixel's hsv.v and differ in hue and saturation; the
        // OIII share below sets the blend.
        const auto gold = from_hsv(pull_hue(hsv.h, 35.0f), std::min(0.5f * hsv.s + 0.29f, 1.0f), hsv.v);
        const auto teal = from_hsv(pull_hue(hsv.h, 206.0f), std::min(0.648f + 0.100000024f * hsv.s, 1.0f), hsv.v);
        const float sh = a + b > 1e-6f ? b / (a + b) : 0.5f;
        const float mix = smooth01((sh - p.share_lo) / std::max(p.share_hi - p.share_lo, 1e-9f));
        for (int c = 0; c < 3; ++c) rgb[c] = (1.0f - mix) * gold[c] + mix * teal[c];
      } else {
        rgb = {a, g1, b};
      }
    }
    const float l = lum709(rgb[0], rgb[1], rgb[2]);
    if (l > 1e-6f) {
      // Both parts have luminance 1, so the blend has too; a nearly black rgb keeps the base
      // instead of being divided by almost 0.
      for (int c = 0; c < 3; ++c) ch[c] = (1.0f - cw) * pc.base[c] + cw * rgb[c] / l;
    }
  }
  const float mx = std::max({ch[0], ch[1], ch[2]});
  if (mx > 2.5f) {
    // Shrinks the colour towards grey 1 and not towards 0, which keeps its luminance at 1. Pure
    // H-alpha is (4.70, 0, 0) and becomes (2.5, 0.595, 0.595).
    for (float& c : ch) c = 1.0f + (c - 1.0f) * 1.5f / (mx - 1.0f);
  }
  std::array<float, 3> out{ch[0] * lum, ch[1] * lum, ch[2] * lum};
  const float om = std::max({out[0], out[1], out[2]});
  if (om > 1.0f) {
    for (float& c : out) c /= om;
  }
  for (float& c : out) c = std::isfinite(c) ? clamp0(c) : 0.0f;
  return out;
}

float field_fwhm(std::span<const stars::StarRecord> list, bool* qualified) {
  std::vector<float> f;
  for (const auto& s : list)
    if (!s.saturated && s.peak < 0.8f) f.push_back(s.fwhm);
  const bool ok = f.size() >= 10;
  if (qualified) *qualified = ok;
  return ok ? quantile_select(f, 0.5) : 3.0f;
}

// 1.5 times the FWHM, rounded and held to 3..12: 3 gives 4.5 and so 5, 1 gives 3, 10 gives 12. NaN
// fails the comparison and ends at 3.
std::size_t line_radius(float fwhm) noexcept {
  const float r = std::round(1.5f * fwhm);
  const std::size_t ri = r > 0.0f ? num::sat_cast<std::size_t>(r) : 0;
  return std::min<std::size_t>(std::max<std::size_t>(ri, 3), 12);
}

std::vector<stars::StarRecord> palette_stars(std::span<const float> luminance, std::size_t width,
                                             std::size_t height) {
  const stars::StarDetectOptions o{5, 900, 40000, 1500, 64, 5.0f, 0.985f, 30.0f, false};
  return stars::detect_stars(luminance, width, height, o).stars;
}

// Moves light from the star layer to the starless one in place; what one gains the other loses, so
// their sum stays the same up to rounding. Returns how many pixels had extended light moved, not
// counting those that only gave up a colour excess. Undersized layers return 0 untouched.
std::size_t keep_extended(const ImageBuf& picture, starmgmt::StarlessLayers& layers,
                          std::span<const stars::StarRecord> list, float f) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::size_t n = w * h;
  ImageBuf& s_img = layers.starless;
  ImageBuf& t_img = layers.stars_only;
  if (n == 0 || t_img.data.size() < 3 * n || s_img.data.size() < 3 * n || picture.data.size() < 3 * n) return 0;
  Plane l_t_buf;
  const std::span<const float> l_t = imagebuf::luminance_plane(t_img, l_t_buf);
  if (l_t.size() < n) return 0;

  // Extended mask: the largest line opening over four directions (the
  // first one taken over 0 as max_into would).
  const std::size_t r = line_radius(f);
  Plane m(n);
  {
    Plane eroded(n), opened(n);
    bool first = true;
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{1, -1}}) {
      // A minimum and then a maximum along one line removes structure shorter than the line. A
      // small star is short in all four directions and vanishes, while a filament survives in the
      // direction it follows.
      line_filter_into(l_t, w, h, r, dx, dy, LineOp::minimum, eroded);
      line_filter_into(eroded, w, h, r, dx, dy, LineOp::maximum, opened);
      if (first) {
        par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) m[i] = num::fmax_nan(0.0f, opened[i]);
        });
        first = false;
      } else {
        max_into(m, opened);
      }
    }
  }

  // Star centres of bright or saturated stars.
  util::OverwriteVector<std::uint8_t> centre(n);
  fill_par<std::uint8_t>(centre, 0);
  for (const auto& s : list) {
    std::size_t i = 0;
    if ((s.saturated || s.peak > 0.5f) && centre_index(s.x, s.y, w, h, i)) centre[i] = 1;
  }

  // 8-connected components of m > 0.01 and their halo flags.
  util::OverwriteVector<std::uint32_t> label(n);
  fill_par<std::uint32_t>(label, 0);
  // Entry 0 stands for unlabelled pixels. Ids start at 1 and each finished component appends one
  // flag, so halo[id] stays aligned.
  std::vector<bool> halo{false};
  {
    std::vector<std::size_t> stack;
    const double halo_area = 3.14159265358979323846 * (12.0 * f) * (12.0 * f);
    std::uint32_t next = 1;
    for (std::size_t seed = 0; seed < n; ++seed) {
      if (label[seed] != 0 || !(m[seed] > 0.01f)) continue;
      const std::uint32_t id = next++;
      // Labelled when pushed, not when popped, so a pixel enters the stack once and the moments
      // count it once.
      label[seed] = id;
      stack.push_back(seed);
      double cnt = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      bool has_centre = false;
      while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        const std::size_t x = i % w;
        const std::size_t y = i / w;
        cnt += 1;
        sx += static_cast<double>(x);
        sy += static_cast<double>(y);
        sxx += static_cast<double>(x) * static_cast<double>(x);
        syy += static_cast<double>(y) * static_cast<double>(y);
        sxy += static_cast<double>(x) * static_cast<double>(y);
        has_centre = has_centre || centre[i] != 0;
        for (int oy = -1; oy <= 1; ++oy) {
          if ((oy < 0 && y == 0) || (oy > 0 && y + 1 >= h)) continue;
          for (int ox = -1; ox <= 1; ++ox) {
            if ((ox == 0 && oy == 0) || (ox < 0 && x == 0) || (ox > 0 && x + 1 >= w)) continue;
            const std::size_t j = (y + static_cast<std::size_t>(oy + 1) - 1) * w + (x + static_cast<std::size_t>(ox + 1) - 1);
            if (label[j] == 0 && m[j] > 0.01f) {
              label[j] = id;
              stack.push_back(j);
            }
          }
        }
      }
      const double mx = sx / cnt, my = sy / cnt;
      const double vx = sxx / cnt - mx * mx, vy = syy / cnt - my * my, cxy = sxy / cnt - mx * my;
      const double tr = vx + vy;
      const double det = vx * vy - cxy * cxy;
      const double root = std::sqrt(std::max(tr * tr / 4.0 - std::max(det, 0.0), 0.0));
      const double l1 = tr / 2.0 + root;
      const double l2 = tr / 2.0 - root;
      // Axis ratio from the eigenvalues of the position covariance. A single pixel has l1 = 0 and
      // gives 0, so it counts as round; ten pixels in a row have l1 = 8.25 and l2 = 0, giving
      // about 2870.
      const double q = std::sqrt(l1 / std::max(l2, 1e-6));
      // A round, limited patch around a bright star is taken as its halo and stays with the stars.
      // The area limit is a circle of radius 12 f, about 4072 pixels for f = 3.
      halo.push_back(q < 1.3 && has_centre && cnt < halo_area);
    }
  }
  centre = {};

  // Soft star discs and their owners.
  Plane disc(n);
  fill_par<float>(disc, 0.0f);
  util::OverwriteVector<std::uint32_t> owner(n);
  fill_par<std::uint32_t>(owner, kNoOwner);
  for (std::size_t s = 0; s < list.size(); ++s) {
    const auto& st = list[s];
    if (!(st.peak > 0.05f)) continue;
    // A record wider than the field value is cut to f, so a nebula knot listed as a star cannot
    // shield a large area. With r0 = 3 the disc is 1 up to 3 pixels from the centre and fades out
    // by 6.
    const float r0 = std::max(std::min(st.fwhm, f), 3.0f);
    const float big_r = 2.0f * r0;
    Window win{};
    if (!disc_window(st.x, st.y, big_r, w, h, win)) continue;
    const float span = std::max(big_r - r0, 1e-9f);
    for (std::size_t y = win.y0; y <= win.y1; ++y) {
      for (std::size_t x = win.x0; x <= win.x1; ++x) {
        const float dx = static_cast<float>(x) - st.x;
        const float dy = static_cast<float>(y) - st.y;
        const float v = 1.0f - smooth01((std::sqrt(dx * dx + dy * dy) - r0) / span);
        const std::size_t i = y * w + x;
        // Strictly greater, so on a tie the earlier star in the list keeps the pixel; the result
        // depends on list order, and the star loop must stay serial.
        if (v > disc[i]) {
          disc[i] = v;
          owner[i] = static_cast<std::uint32_t>(s);
        }
      }
    }
  }

  // Star colour ratios sampled on the picture.
  std::vector<std::array<float, 3>> ratio(list.size());
  // Each star gets an entry, even one outside the picture, which reads the nearest edge pixel, so
  // owner indices fit. The colour comes from the unsplit picture, which the moves below do not
  // touch.
  for (std::size_t s = 0; s < list.size(); ++s) {
    const float fx = std::round(list[s].x);
    const float fy = std::round(list[s].y);
    const std::size_t x = std::isfinite(fx) ? static_cast<std::size_t>(std::clamp(fx, 0.0f, static_cast<float>(w - 1))) : 0;
    const std::size_t y = std::isfinite(fy) ? static_cast<std::size_t>(std::clamp(fy, 0.0f, static_cast<float>(h - 1))) : 0;
    const std::size_t i = y * w + x;
    const float pr = picture.data[i], pg = picture.data[n + i], pb = picture.data[2 * n + i];
    const float l = std::max(lum709(pr, pg, pb), 1e-6f);
    ratio[s] = {pr / l, pg / l, pb / l};
  }

  // Transfer weight, then the colour excess, pixel by pixel (each pixel
  // touches only its own samples).
  float* sp = s_img.data.data();
  float* tp = t_img.data.data();
  const auto transfer = [&](std::size_t lo, std::size_t hi) -> std::size_t {
  std::size_t moved = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    float wgt = 0.0f;
    const std::uint32_t lab = label[i];
    // Share of the star layer's light that is extended, withheld under star discs. m = 0.03 and
    // l_t = 0.04 outside a disc give 0.75: the starless layer gains three quarters of each
    // channel.
    if (lab != 0 && !halo[lab] && l_t[i] > 1e-6f) wgt = num::clamp(m[i] / l_t[i], 0.0f, 1.0f) * (1.0f - disc[i]);
    if (wgt > 0.0f) {
      ++moved;
      for (std::size_t k = 0; k < 3; ++k) {
        const float tv = tp[k * n + i];
        sp[k * n + i] += wgt * tv;
        tp[k * n + i] = (1.0f - wgt) * tv;
      }
    }
    const float r = tp[i], g = tp[n + i], b = tp[2 * n + i];
    std::array<float, 3> e{0.0f, 0.0f, 0.0f};
    if (owner[i] == kNoOwner || !(disc[i] > 0.0f)) {
      // Away from the star discs, clearly red light is moved whole: r = 0.04 with g = b = 0.02
      // passes, since 0.04 > 0.032.
      if (r > 1.6f * std::max(0.5f * (g + b), 1e-6f)) e = {r, g, b};
    } else {
      const auto& c = ratio[owner[i]];
      const float l = lum709(r, g, b);
      if (l > 1e-6f) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        const float ar = c[0] > 1e-6f ? r / c[0] : inf;
        const float ag = c[1] > 1e-6f ? g / c[1] : inf;
        const float ab = c[2] > 1e-6f ? b / c[2] : inf;
        // Largest amount of star colour that fits under all three channels; a ratio near 0 sets no
        // limit. For a white star and (0.5, 0.3, 0.3), a = 0.3 and the excess is (0.2, 0, 0).
        const float a = std::min({ar, ag, ab, l});
        e = {std::max(r - a * c[0], 0.0f), std::max(g - a * c[1], 0.0f), std::max(b - a * c[2], 0.0f)};
      }
    }
    for (std::size_t k = 0; k < 3; ++k) {
      sp[k * n + i] += e[k];
      tp[k * n + i] -= e[k];
    }
  }
  return moved;
  };
  return par::reduce_chunks(n, std::size_t{1} << 16, std::size_t{0}, transfer,
                            [](std::size_t a, std::size_t b) { return a + b; });
}

// Maximum of two sources: light found in the star layer, which can catch stars the list misses,
// and discs around listed bright or saturated stars, sized by disc_base.
SampleVector build_star_mask(const ImageBuf& stars_only, std::span<const stars::StarRecord> list,
                                   float disc_base) {
  const std::size_t w = stars_only.width;
  const std::size_t h = stars_only.height;
  const std::size_t n = w * h;
  SampleVector k(n);
  {
    Plane lum_buf;
    const std::span<const float> lum = imagebuf::luminance_plane(stars_only, lum_buf);
    if (lum.size() < n || n == 0) {
      fill_par<float>(k, 0.0f);
    } else {
      Plane l(n), rows(n);
      box_blur_into(lum, w, h, 1, rows, l);
      par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) k[i] = smooth01((l[i] - 0.002f) / 0.013f);
      });
      line_filter_into(k, w, h, 2, 1, 0, LineOp::maximum, rows);
      line_filter_into(rows, w, h, 2, 0, 1, LineOp::maximum, k);
    }
  }
  for (const auto& s : list) {
    if (!(s.peak > 0.3f || s.saturated)) continue;
    // disc_base is the radius at peak 0.3, and the radius grows with the square root of the peak:
    // 1.0 gives 1.83 times as much. A saturated star with a lower peak still gets disc_base.
    const float rho = disc_base * std::sqrt(num::fmax_nan(s.peak, 0.3f) / 0.3f);
    Window win{};
    if (!disc_window(s.x, s.y, rho, w, h, win)) continue;
    const float half = 0.5f * rho;
    const float span = std::max(half, 1e-9f);
    for (std::size_t y = win.y0; y <= win.y1; ++y) {
      for (std::size_t x = win.x0; x <= win.x1; ++x) {
        const float dx = static_cast<float>(x) - s.x;
        const float dy = static_cast<float>(y) - s.y;
        const float v = 1.0f - smooth01((std::sqrt(dx * dx + dy * dy) - half) / span);
        float& kv = k[y * w + x];
        kv = num::fmax_nan(kv, v);
      }
    }
  }
  return k;
}

DualBandPaletteResult split_palette(const ImageBuf& picture, DualBandPalette palette,
                                    std::span<const starmgmt::DeepSkyRegion> regions) {
  return split_palette(picture, palette, regions, process_environment());
}

DualBandPaletteResult split_palette(const ImageBuf& picture, DualBandPalette palette,
                                    std::span<const starmgmt::DeepSkyRegion> regions, const EnvLookup& env,
                                    PaletteTrace* trace) {
  DualBandPaletteResult result;
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::size_t n = w * h;
  if (picture.channels < 3 || picture.data.size() < 3 * n || n == 0) {
    result.picture = picture.clone();
    return result;
  }

  // Split.
  auto timer = std::chrono::steady_clock::now();
  starmgmt::StarlessLayers layers = starmgmt::remove_stars(picture, regions);
  timing_mark("split", timer, env);

  // Keep extended structure in the starless layer.
  std::vector<stars::StarRecord> list;
  {
    Plane l_p_buf;
    list = palette_stars(imagebuf::luminance_plane(picture, l_p_buf), w, h);
  }
  bool qualified = false;
  const float f = field_fwhm(list, &qualified);
  result.moved_back = keep_extended(picture, layers, list, f);
  timing_mark("keep_extended", timer, env);

  // Star mask.
  const SampleVector mask = build_star_mask(layers.stars_only, list, qualified ? 4.0f * f : 12.0f);
  timing_mark("star_mask", timer, env);

  // Lines and recolouring.
  const ImageBuf& s_img = layers.starless;
  DualBandLines lines = separate_lines(s_img, mask, env);
  result.signal_share = lines.signal_share;
  result.denoised = lines.denoised;
  RecolourParams p;
  p.palette = palette_constants(palette);
  Plane y(n);
  imagebuf::luminance_into(s_img, y);
  // Cleared before the blurs, which would spread one NaN over its neighbours.
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      if (!std::isfinite(y[i])) y[i] = 0.0f;
  });
  Plane scratch(n), yb(n);
  box_blur_into(y, w, h, 2, scratch, yb);
  Plane z;
  {
    Plane v(n);
    // Level and z both come from the plane with the masked stars filled in, so star light does not
    // drive them.
    fill_under_mask_into(y, mask, w, h, v);
    {
      Plane v7(n);
      triple_blur_into(v, w, h, 7, scratch, v7);
      const std::size_t step = std::max<std::size_t>(1, n / 400000);
      std::vector<float> sample;
      for (std::size_t i = 0; i < n; i += step)
        if (lines.coverage[i] > 0.99f) sample.push_back(v7[i]);
      // The 5% quantile of the smoothed plane inside the full-coverage area; smoothing keeps noise
      // from pulling it down, and the ragged edges are left out.
      p.level = quantile_select(sample, 0.05);
    }
    const float level = p.level;
    z = map_plane(n, [&](std::size_t i) { return std::max(v[i] - level, 0.0f); });
  }

  // The region the stretch is fitted on.
  std::size_t cx0 = 0, cx1 = w, cy0 = 0, cy1 = h;
  if (const auto box = framing::locate_subject(s_img)) {
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    const float dxs = box->x1 > box->x0 ? static_cast<float>(box->x1 - box->x0) : 0.0f;
    const float dys = box->y1 > box->y0 ? static_cast<float>(box->y1 - box->y0) : 0.0f;
    // Widens the subject box 2.2 times and limits the aspect to 2:1: 400 x 100 becomes 880 x 220,
    // then 880 x 440. The floor of 1 keeps the two ratios below from dividing by 0.
    float bw = std::max(dxs * 2.2f, 1.0f);
    float bh = std::max(dys * 2.2f, 1.0f);
    if (bw / bh > 2.0f) {
      bh = 0.5f * bw;
    } else if (bh / bw > 2.0f) {
      bw = 0.5f * bh;
    }
    bw = std::min(bw, fw);
    bh = std::min(bh, fh);
    const float mxc = (static_cast<float>(box->x0) + static_cast<float>(box->x1)) / 2.0f;
    const float myc = (static_cast<float>(box->y0) + static_cast<float>(box->y1)) / 2.0f;
    // Slides the window back inside the picture instead of cutting it: centre 100 with bw = 880
    // would start at -340 and starts at 0.
    const float left = std::min(std::max(mxc - bw / 2.0f, 0.0f), std::max(fw - bw, 0.0f));
    const float top = std::min(std::max(myc - bh / 2.0f, 0.0f), std::max(fh - bh, 0.0f));
    cx0 = static_cast<std::size_t>(std::round(left));
    cx1 = std::min(w, static_cast<std::size_t>(std::round(left + bw)));
    cy0 = static_cast<std::size_t>(std::round(top));
    cy1 = std::min(h, static_cast<std::size_t>(std::round(top + bh)));
  }
  {
    // The nebula list (region pixels with weight > 0.5, index order) is
    // counted row by row on the pool; element g of it is kept when g is a
    // multiple of t and lands at g / t.
    const std::size_t rows = cy1 > cy0 ? cy1 - cy0 : 0;
    const std::size_t x_end = std::max(cx0, cx1);
    std::vector<std::size_t> before(rows + 1, 0);
    par::for_each_index(rows, [&](std::size_t r) {
      const float* row = lines.weight.data() + (cy0 + r) * w;
      std::size_t c = 0;
      for (std::size_t xx = cx0; xx < x_end; ++xx) c += row[xx] > 0.5f ? 1 : 0;
      before[r + 1] = c;
    });
    // After this sum before[r] is the list position of the first entry in row r, so the second
    // pass can fill its slots in parallel with no two rows sharing one.
    for (std::size_t r = 0; r < rows; ++r) before[r + 1] += before[r];
    const std::size_t listed = before[rows];
    const std::size_t t = std::max<std::size_t>(1, listed / 400000);
    const std::size_t kept = (listed + t - 1) / t;
    std::vector<float> zs(kept), share(kept), peak(kept);
    par::for_each_index(rows, [&](std::size_t r) {
      const std::size_t yy = cy0 + r;
      std::size_t g = before[r];
      for (std::size_t xx = cx0; xx < x_end; ++xx) {
        const std::size_t i = yy * w + xx;
        if (!(lines.weight[i] > 0.5f)) continue;
        if (g % t == 0) {
          const std::size_t k = g / t;
          zs[k] = z[i];
          share[k] = lines.oiii[i] / std::max(lines.halpha[i] + lines.oiii[i], 1e-6f);
          peak[k] = std::max(lines.halpha[i], lines.oiii[i]);
        }
        ++g;
      }
    });
    std::vector<float> zs2 = zs;
    p.q99 = std::max(quantile_select(zs, 0.99), 1e-4f);
    p.q25 = std::max(quantile_select(zs2, 0.25), 1e-5f);
    std::vector<float> share2 = share;
    p.share_lo = std::max(quantile_select(share, 0.6), 0.3f);
    // At least 0.15 above share_lo, so the colour ramp has width: quantiles 0.2 and 0.25 give 0.3
    // and 0.45.
    p.share_hi = std::max(quantile_select(share2, 0.9), p.share_lo + 0.15f);
    p.qm = std::max(quantile_select(peak, 0.99), 1e-4f);
  }
  p.beta = stretch_beta(p.palette.k, p.palette.target, p.q25, p.q99);
  result.beta = p.beta;
  result.share_lo = p.share_lo;
  result.share_hi = p.share_hi;

  ImageBuf coloured = ImageBuf::for_overwrite(w, h, 3);
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const auto rgb = recolour_pixel({y[i], yb[i], z[i], lines.weight[i], lines.halpha[i], lines.oiii[i]}, p);
      coloured.data[i] = rgb[0];
      coloured.data[n + i] = rgb[1];
      coloured.data[2 * n + i] = rgb[2];
    }
  });
  timing_mark("colour_starless", timer, env);

  // Filled before the low-signal exit, so the trace is there for that outcome too.
  if (trace) {
    trace->weight.assign(lines.weight.begin(), lines.weight.end());
    trace->starless = layers.starless.clone();
    trace->stars_only = layers.stars_only.clone();
  }

  // Too little line signal gives back a copy of the input; beta and the shares computed so far
  // stay in the result.
  if (lines.signal_share < 0.05f) {
    result.picture = picture.clone();
    result.too_little_signal = true;
    return result;
  }
  const ImageBuf& t_img = layers.stars_only;
  if (t_img.data.size() == 3 * n) {
    par::for_chunks(3 * n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
      // Stars keep the colours of their own layer: they join after the recolouring, and the clamp
      // bounds the sum to 0..1.
      for (std::size_t i = lo; i < hi; ++i) coloured.data[i] = num::clamp(coloured.data[i] + t_img.data[i], 0.0f, 1.0f);
    });
  }
  result.picture = std::move(coloured);
  return result;
}

}  // namespace nightloom::dualband
