#include "engine/narrowband/dualband_palette.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "engine/planes.hpp"
#include "engine/restoration/model_fixtures.hpp"
#include "engine/with_threads.hpp"
#include "support/dualband_field.hpp"
#include "support/synth.hpp"

namespace nightloom::dualband {
namespace {

using test::noise_plane;
using test::same_bits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

EnvLookup no_network() { return test::fixed_env({{"NIGHTLOOM_LEARNED_OFF", "1"}}); }

float hue_of(float r, float g, float b) {
  const float v = std::max({r, g, b});
  const float d = v - std::min({r, g, b});
  if (d <= 1e-9f) return 0.0f;
  float h = 0;
  if (v == r) {
    h = 60.0f * std::fmod((g - b) / d, 6.0f);
  } else if (v == g) {
    h = 60.0f * ((b - r) / d + 2.0f);
  } else {
    h = 60.0f * ((r - g) / d + 4.0f);
  }
  return h < 0 ? h + 360.0f : h;
}

// Signed difference of two hues in degrees, -180..180.
float hue_delta(float h, float target) {
  float d = std::fmod(h - target + 540.0f, 360.0f) - 180.0f;
  return d;
}

TEST(DualBandPalette, ConstantsAndStretch) {
  const auto hoo = palette_constants(DualBandPalette::hoo);
  const auto hub = palette_constants(DualBandPalette::hubble);
  const auto other = palette_constants(static_cast<DualBandPalette>(7));
  EXPECT_FALSE(hoo.hubble);
  EXPECT_FALSE(other.hubble);
  EXPECT_TRUE(hub.hubble);
  for (const auto& c : {hoo, hub})
    EXPECT_NEAR(0.2126f * c.base[0] + 0.7152f * c.base[1] + 0.0722f * c.base[2], 1.0f, 1e-6f);
  EXPECT_EQ(hoo.k, 0.40f);
  EXPECT_EQ(hub.target, 0.055f);
  for (const auto& c : {hoo, hub}) {
    const float q25 = 0.01f, q99 = 0.2f;
    const float beta = stretch_beta(c.k, c.target, q25, q99);
    EXPECT_NEAR(c.k * std::asinh(q25 * beta / q99) / std::asinh(beta), c.target, 1e-4f);
  }
  // With no usable stars: FWHM 3, line radius 5, disc base 12 (not qualified).
  bool qualified = true;
  EXPECT_EQ(field_fwhm({}, &qualified), 3.0f);
  EXPECT_FALSE(qualified);
  EXPECT_EQ(line_radius(3.0f), 5u);
  EXPECT_EQ(line_radius(1.0f), 3u);
  EXPECT_EQ(line_radius(20.0f), 12u);
}

TEST(DualBandPalette, RecolourPixelCases) {
  const auto hoo = palette_constants(DualBandPalette::hoo);
  const auto hub = palette_constants(DualBandPalette::hubble);
  RecolourParams p;
  p.q99 = 0.2f;
  p.q25 = 0.01f;
  p.qm = 0.1f;
  p.beta = 10.0f;
  struct Case {
    const char* name;
    PaletteConstants palette;
    RecolourInput in;
    std::array<float, 3> want;
  };
  const std::vector<Case> cases = {
      // Weight 0: the luminance times the base colour.
      {"hoo weight 0", hoo, {0.3f, 0.3f, 0.1f, 0.0f, 0.05f, 0.0f}, {0.3f, 0.3f, 0.3f}},
      {"hubble weight 0", hub, {0.3f, 0.3f, 0.1f, 0.0f, 0.05f, 0.0f},
       {0.3f * hub.base[0], 0.3f * hub.base[1], 0.3f * hub.base[2]}},
      // Blurred luminance 0.75 or more: emission weight 0.
      {"bright core", hoo, {0.8f, 0.75f, 0.1f, 1.0f, 0.1f, 0.0f}, {0.8f, 0.8f, 0.8f}},
      // NaN weight counts as 0.
      {"nan weight", hoo, {0.3f, 0.3f, 0.1f, kNaN, 0.05f, 0.0f}, {0.3f, 0.3f, 0.3f}},
  };
  for (const Case& c : cases) {
    p.palette = c.palette;
    const auto out = recolour_pixel(c.in, p);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.want[k], 1e-5f) << c.name << " " << k;
  }
  // HOO, full colour weight, H-alpha only: (4.70, 0, 0) compressed to
  // (2.5, 0.595, 0.595) before it meets the luminance.
  p.palette = hoo;
  p.level = 0.0f;
  const RecolourInput ha{0.0f, 0.0f, 0.01f, 1.0f, 0.1f, 0.0f};
  const auto out = recolour_pixel(ha, p);
  const float lum = p.palette.k * std::asinh(ha.z * p.beta / p.q99) / std::asinh(p.beta);
  const float side = 1.0f - 1.5f / (1.0f / 0.2126f - 1.0f);
  EXPECT_NEAR(side, 0.595f, 5e-4f);
  EXPECT_NEAR(out[0], 2.5f * lum, 1e-5f);
  EXPECT_NEAR(out[1], side * lum, 1e-5f);
  EXPECT_NEAR(out[2], side * lum, 1e-5f);
}

TEST(DualBandPalette, OneChannelPictureIsCopied) {
  ImageBuf p(7, 5, 1);
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<float>(i) / 40.0f;
  for (const auto pal : {DualBandPalette::hoo, DualBandPalette::hubble}) {
    const auto r = split_palette(p, pal, {}, no_network());
    EXPECT_FALSE(r.too_little_signal);
    EXPECT_EQ(r.picture.channels, 1u);
    EXPECT_TRUE(same_bits(r.picture.data, p.data));
  }
}

TEST(DualBandPalette, TooLittleSignalForBothPalettes) {
  testsupport::DualBandFieldOptions o;
  o.width = 320;
  o.height = 240;
  o.nebula = false;
  o.band_px = 0;
  o.stars = false;
  const auto f = testsupport::make_dual_band_field(o);
  for (const auto pal : {DualBandPalette::hoo, DualBandPalette::hubble}) {
    const auto r = split_palette(f.picture, pal, {}, no_network());
    EXPECT_TRUE(r.too_little_signal);
    EXPECT_LT(r.signal_share, 0.05f);
    EXPECT_TRUE(same_bits(r.picture.data, f.picture.data));
  }
  // Tiny pictures: nothing read outside a plane, too little signal.
  for (const std::size_t side : {1u, 2u, 5u, 40u}) {
    ImageBuf p(side, side, 3);
    for (float& v : p.data) v = 0.2f;
    const auto r = split_palette(p, DualBandPalette::hoo, {}, no_network());
    EXPECT_TRUE(r.too_little_signal) << side;
    EXPECT_EQ(r.picture.width, side);
  }
}

struct PaletteRun {
  testsupport::DualBandField field;
  DualBandPaletteResult result;
  PaletteTrace trace;
};
const PaletteRun& field_run(DualBandPalette pal) {
  static std::map<DualBandPalette, PaletteRun> runs;
  auto it = runs.find(pal);
  if (it != runs.end()) return it->second;
  PaletteRun r;
  r.field = testsupport::make_dual_band_field({});
  r.result = split_palette(r.field.picture, pal, {}, no_network(), &r.trace);
  return runs.emplace(pal, std::move(r)).first->second;
}

TEST(DualBandPalette, EmissionHuesOnTheKnownField) {
  struct Case {
    DualBandPalette pal;
    float a_hue, b_hue;
  };
  for (const Case c : {Case{DualBandPalette::hoo, 0.0f, 180.0f}, Case{DualBandPalette::hubble, 31.5f, 203.4f}}) {
    const PaletteRun& run = field_run(c.pal);
    ASSERT_FALSE(run.result.too_little_signal);
    EXPECT_FALSE(run.result.denoised);
    const auto& f = run.field;
    const auto& out = run.result.picture;
    const std::size_t n = out.plane_size();
    std::vector<float> da, db;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(run.trace.weight[i] > 0.9f)) continue;
      const float h = hue_of(out.data[i], out.data[n + i], out.data[2 * n + i]);
      if (f.b[i] == 0.0f && f.a[i] > 0.04f) da.push_back(hue_delta(h, c.a_hue));
      if (f.a[i] == 0.0f && f.b[i] > 0.02f) db.push_back(hue_delta(h, c.b_hue));
    }
    std::printf("palette %d: %zu H-alpha-only and %zu OIII-only pixels above weight 0.9\n", static_cast<int>(c.pal),
                da.size(), db.size());
    ASSERT_GT(da.size(), 500u);
    const float ma = quantile_select(da, 0.5);
    std::printf("palette %d: H-alpha hue off by %.2f degrees\n", static_cast<int>(c.pal), static_cast<double>(ma));
    ASSERT_GT(db.size(), 500u);
    const float mb = quantile_select(db, 0.5);
    std::printf("palette %d: OIII hue off by %.2f degrees\n", static_cast<int>(c.pal), static_cast<double>(mb));
    EXPECT_LE(std::fabs(ma), 10.0f);
    EXPECT_LE(std::fabs(mb), 10.0f);
  }
}

// Per-channel excess of a star over the median of its annulus (8..12 px).
std::array<double, 3> star_excess(const ImageBuf& p, double sx, double sy) {
  const std::size_t w = p.width, h = p.height, n = w * h;
  std::array<double, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<float> ring;
    double core = 0, cnt = 0;
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const double d = std::hypot(static_cast<double>(x) - sx, static_cast<double>(y) - sy);
        const float v = p.data[c * n + y * w + x];
        if (d < 4) core += v, cnt += 1;
        if (d >= 8 && d < 12) ring.push_back(v);
      }
    std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
    out[c] = core - cnt * ring[ring.size() / 2];
  }
  return out;
}

// The bright stars off the nebula, against their input colour. The star the
// palette keeps in T has the colour of its centre pixel on the picture, star
// and sky together, and the rest of its light comes back from S in the
// palette's base colour (the two tests after this one take that apart), so
// a star never leaves the output more coloured than it came in: each of its
// green/red and blue/red ratios stays on its input's side of grey and no
// farther from it. The three pale stars stay within 10 % of their input; the
// strongly coloured orange one (1, 0.7, 0.45) comes back clearly paler
// (about 0.78 and 0.58 in HOO, 0.79 and 0.62 in Hubble), as that arithmetic
// gives.
TEST(DualBandPalette, BrightStarsOffTheNebulaComeBackNoMoreColouredThanTheyWent) {
  for (const auto pal : {DualBandPalette::hoo, DualBandPalette::hubble}) {
    const PaletteRun& run = field_run(pal);
    for (std::size_t k = 0; k < run.field.bright.size(); ++k) {
      const auto& s = run.field.bright[k];
      const auto in = star_excess(run.field.picture, s.x, s.y);
      const auto out = star_excess(run.result.picture, s.x, s.y);
      const bool orange = s.colour == std::array<double, 3>{1.0, 0.7, 0.45};
      for (const std::size_t c : {1u, 2u}) {
        const double want = in[c] / in[0];
        const double got = out[c] / out[0];
        std::printf("palette %d star (%.0f, %.0f) channel %zu: ratio %.3f, input %.3f\n", static_cast<int>(pal), s.x,
                    s.y, c, got, want);
        SCOPED_TRACE(testing::Message() << "palette " << static_cast<int>(pal) << " star " << k << " channel " << c);
        EXPECT_GE((got - 1.0) * (want - 1.0), 0.0);
        EXPECT_LE(std::fabs(got - 1.0), std::fabs(want - 1.0) + 0.01);
        if (orange) {
          EXPECT_GT(got, want + 0.05);  // paler than its input, by the arithmetic above
        } else {
          EXPECT_NEAR(got, want, 0.1 * want);
        }
      }
    }
  }
}

std::array<double, 2> ratios(const std::array<double, 3>& e) { return {e[1] / e[0], e[2] / e[0]}; }

// Known truth of the colour-excess transfer: one orange star (1, 0.7, 0.45),
// peak about 0.46 in red, on a grey sky. The star removal gives T the star's
// own colour; keep_extended then lets the star keep only the colour of its
// rounded centre on the picture, (sky + 0.7 p, ...)/(sky + p, ...) for a
// star of peak p, and moves the rest to S. On a faint sky that is the
// star's colour; on a sky of 0.08 it is 0.75 and 0.53, well off 0.70 and
// 0.45: the figure the bright-star test above measures.
TEST(DualBandPalette, KeptStarHasTheColourOfItsCentrePixelOnThePicture) {
  constexpr std::size_t side = 128;
  const std::array<double, 3> colour{1.0, 0.7, 0.45};
  const testsupport::Star star{64.0, 64.0, 5.0, 3.0, 0.0, 0.0};
  // The star alone, noise-free: its centre value in red.
  ImageBuf alone(side, side, 3);
  testsupport::add_stars(alone, std::span<const testsupport::Star>(&star, 1), {}, colour);
  const double peak = alone.data[64 * side + 64];
  ASSERT_GT(peak, 0.4);
  for (const double sky : {0.01, 0.08}) {
    ImageBuf p = alone.clone();
    for (float& v : p.data) v += static_cast<float>(sky);
    testsupport::add_gaussian_noise(p, 0.001, 5);
    auto layers = starmgmt::remove_stars(p, {});
    const auto before = layers;
    const auto list = palette_stars(imagebuf::luminance(p), side, side);
    ASSERT_FALSE(list.empty());
    (void)keep_extended(p, layers, list, field_fwhm(list));
    const auto t_before = ratios(star_excess(before.stars_only, star.x, star.y));
    const auto t_after = ratios(star_excess(layers.stars_only, star.x, star.y));
    const auto s_gain = star_excess(layers.starless, star.x, star.y);
    // The truth the arithmetic predicts: the centre pixel's own ratios.
    const std::array<double, 2> want{(sky + colour[1] * peak) / (sky + peak), (sky + colour[2] * peak) / (sky + peak)};
    std::printf("sky %.2f: T before %.3f %.3f, T after %.3f %.3f, centre pixel %.3f %.3f, S gains %.3f %.3f %.3f\n",
                sky, t_before[0], t_before[1], t_after[0], t_after[1], want[0], want[1], s_gain[0], s_gain[1],
                s_gain[2]);
    for (int c = 0; c < 2; ++c) {
      // The star removal itself keeps the star's colour.
      EXPECT_NEAR(t_before[c], colour[c + 1], 0.03 * colour[c + 1]) << sky;
      // After keep_extended the star is its centre pixel's colour.
      EXPECT_NEAR(t_after[c], want[c], 0.02 * want[c]) << sky;
    }
    if (sky > 0.05) {
      // The sky's grey pulls the kept colour well outside 10 % in blue...
      EXPECT_GT(t_after[1], 1.1 * colour[2]);
      // ...and the red the star gave up is now in S.
      EXPECT_GT(s_gain[0], 0.1 * star_excess(p, star.x, star.y)[0]);
      EXPECT_GT(s_gain[0], 2.0 * s_gain[2]);
    }
  }
}

// The orange star of the known field, taken apart: T keeps its centre
// pixel's colour (star plus sky), and what S holds there comes back as its
// luminance in the palette's base colour (the star lies off the nebula), so
// the output is T plus a grey (HOO) or blue-grey (Hubble) share: the
// figures of the bright-star test come from the arithmetic, not a fault.
TEST(DualBandPalette, OrangeStarColourIsItsCentrePixelPlusTheBaseColour) {
  for (const auto pal : {DualBandPalette::hoo, DualBandPalette::hubble}) {
    const PaletteRun& run = field_run(pal);
    const ImageBuf& p = run.field.picture;
    const auto& s = run.field.bright[0];
    const std::size_t w = p.width, n = p.plane_size();
    // The star the palette detects there, and its rounded centre on P.
    const auto list = palette_stars(imagebuf::luminance(p), w, p.height);
    const stars::StarRecord* found = nullptr;
    for (const auto& st : list)
      if (std::hypot(st.x - s.x, st.y - s.y) < 2.0) found = &st;
    ASSERT_NE(found, nullptr);
    const std::size_t i = static_cast<std::size_t>(std::round(found->y)) * w + static_cast<std::size_t>(std::round(found->x));
    const std::array<double, 2> centre{p.data[n + i] / static_cast<double>(p.data[i]),
                                       p.data[2 * n + i] / static_cast<double>(p.data[i])};
    const auto kept = ratios(star_excess(run.trace.stars_only, s.x, s.y));
    ImageBuf rest = run.result.picture.clone();
    for (std::size_t k = 0; k < rest.data.size(); ++k) rest.data[k] -= run.trace.stars_only.data[k];
    const auto from_s = ratios(star_excess(rest, s.x, s.y));
    const auto base = palette_constants(pal).base;
    const std::array<double, 2> base_r{base[1] / base[0], base[2] / base[0]};
    const auto out = ratios(star_excess(run.result.picture, s.x, s.y));
    std::printf("palette %d: centre pixel %.3f %.3f, T %.3f %.3f, from S %.3f %.3f (base %.3f %.3f), out %.3f %.3f\n",
                static_cast<int>(pal), centre[0], centre[1], kept[0], kept[1], from_s[0], from_s[1], base_r[0],
                base_r[1], out[0], out[1]);
    for (int c = 0; c < 2; ++c) {
      EXPECT_NEAR(kept[c], centre[c], 0.02 * centre[c]);
      EXPECT_NEAR(from_s[c], base_r[c], 0.06 * base_r[c]);
      // Both shares are whiter than the star, so the sum is too.
      EXPECT_GT(out[c], kept[c]);
    }
  }
}

TEST(DualBandPalette, KeepExtendedReturnsTheStreakAndKeepsTheSaturatedStar) {
  const auto f = testsupport::make_dual_band_field({});
  const ImageBuf& p = f.picture;
  const std::size_t w = p.width, n = p.plane_size();
  auto layers = starmgmt::remove_stars(p, {});
  const auto before = layers;
  const auto list = palette_stars(imagebuf::luminance(p), w, p.height);
  (void)keep_extended(p, layers, list, field_fwhm(list));
  const auto lum = [&](const ImageBuf& img, std::size_t i) {
    return 0.2126 * img.data[i] + 0.7152 * img.data[n + i] + 0.0722 * img.data[2 * n + i];
  };
  // The streak: its luminance in S over its local level, against the input's.
  double in_s = 0, before_s = 0, in_p = 0;
  const auto local = [&](const ImageBuf& img) {
    double sum = 0, cnt = 0;
    for (std::size_t x = f.streak_x0; x < f.streak_x0 + 40; ++x)
      for (const std::size_t y : {f.streak_y0 - 6, f.streak_y0 + 8}) sum += lum(img, y * w + x), cnt += 1;
    return sum / cnt;
  };
  const double lp = local(p), ls = local(layers.starless), lb = local(before.starless);
  for (std::size_t y = f.streak_y0; y < f.streak_y0 + 3; ++y)
    for (std::size_t x = f.streak_x0; x < f.streak_x0 + 40; ++x) {
      const std::size_t i = y * w + x;
      in_p += lum(p, i) - lp;
      in_s += lum(layers.starless, i) - ls;
      before_s += lum(before.starless, i) - lb;
    }
  std::printf("streak in the starless layer: %.3f after star removal, %.3f after keep_extended\n", before_s / in_p,
              in_s / in_p);
  EXPECT_GE(in_s / in_p, 0.7);
  // The saturated star and its glow stay in T.
  double t_before = 0, t_after = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::hypot(static_cast<double>(i % w) - f.saturated_x, static_cast<double>(i / w) - f.saturated_y);
    if (d > 20) continue;
    t_before += lum(before.stars_only, i);
    t_after += lum(layers.stars_only, i);
  }
  std::printf("saturated star: %.3f of its stars-only light kept\n", t_after / t_before);
  EXPECT_GE(t_after, 0.9 * t_before);
}

TEST(DualBandPalette, NonFiniteSamplesGiveAFiniteResult) {
  testsupport::DualBandFieldOptions o;
  o.width = 320;
  o.height = 240;
  auto f = testsupport::make_dual_band_field(o);
  for (std::size_t i = 0; i < f.picture.data.size(); i += 131)
    f.picture.data[i] = (i % 2) ? kNaN : -std::numeric_limits<float>::infinity();
  const std::vector<starmgmt::DeepSkyRegion> regions{{kNaN, 10, 10}, {100, 100, std::numeric_limits<float>::infinity()}};
  const auto r = split_palette(f.picture, DualBandPalette::hubble, regions, no_network());
  ASSERT_EQ(r.picture.data.size(), f.picture.data.size());
  if (!r.too_little_signal) {
    for (std::size_t i = 0; i < r.picture.data.size(); ++i) ASSERT_TRUE(std::isfinite(r.picture.data[i])) << i;
  }
}

TEST(DualBandPalette, SameBitsOnOneAndEightThreads) {
  testsupport::DualBandFieldOptions o;
  o.width = 360;
  o.height = 240;
  const auto f = testsupport::make_dual_band_field(o);
  for (const auto pal : {DualBandPalette::hoo, DualBandPalette::hubble}) {
    const auto one = with_threads(1, [&] { return split_palette(f.picture, pal, {}, no_network()); });
    const auto eight = with_threads(8, [&] { return split_palette(f.picture, pal, {}, no_network()); });
    EXPECT_EQ(one.too_little_signal, eight.too_little_signal);
    EXPECT_TRUE(same_bits(one.picture.data, eight.picture.data));
  }
}

}  // namespace
}  // namespace nightloom::dualband
