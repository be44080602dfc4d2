// A clean nightscape through the finishing render: a flat starry sky over a
// dark textured landscape in the lower third, with the sky weights the
// stacking keeps for it. The stretch's black point is fitted over the whole
// frame; the landscape lies under the sky's black point, and the looks must
// still show it with its texture while the sky lands on the look's target.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/nightscape/nightscape.hpp"
#include "engine/finishing/stretch.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish/reduced_copies.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/resolve_look.hpp"
#include "support/synth.hpp"

namespace nightloom::pipeline {
namespace {
namespace ts = testsupport;

constexpr std::size_t kW = 512;
constexpr std::size_t kH = 480;
constexpr std::size_t kHorizon = 320;  // rows at and below are ground
constexpr float kSky = 0.05f;
constexpr float kGround = 0.014f;

// The landscape's texture about its level (zero mean over whole periods).
float texture(std::size_t x, std::size_t y) {
  return 0.006f * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(x) / 48.0) *
                                     std::sin(2.0 * M_PI * static_cast<double>(y) / 40.0));
}

ImageBuf clean_nightscape() {
  ts::RandomStarOptions o;
  o.count = 700;
  o.width = kW;
  o.height = kHorizon - 8;
  o.margin_px = 4;
  o.flux_min = 0.4;
  o.flux_max = 6.0;
  o.fwhm_px = 2.5;
  o.min_separation_px = 8;
  const std::vector<ts::Star> stars = ts::random_stars(o, 2718);
  ImageBuf sky = ts::render_star_field(kW, kH, stars, {}, 3).image;
  ts::add_gaussian_noise(sky, 0.0015, 77);
  for (std::size_t c = 0; c < 3; ++c) {
    const std::span<float> p = sky.plane_mut(c);
    for (std::size_t y = 0; y < kH; ++y) {
      for (std::size_t x = 0; x < kW; ++x) {
        float& v = p[y * kW + x];
        if (y < kHorizon) v += kSky;
        else v = kGround + texture(x, y) + 0.1f * (v - 0.0f);
      }
    }
  }
  return sky;
}

struct Spread {
  double mean = 0.0;
  double sd = 0.0;
  double zeros = 0.0;  ///< share of samples at 0
};

// The luminance of the deep ground (clear of the horizon's edge).
Spread ground_of(const ImageBuf& picture) {
  const std::vector<float> y = imagebuf::luminance(picture);
  double s = 0.0, ss = 0.0, z = 0.0;
  std::size_t n = 0;
  for (std::size_t r = kHorizon + 20; r < kH - 10; ++r) {
    for (std::size_t x = 10; x < kW - 10; ++x) {
      const double v = y[r * picture.width + x];
      s += v, ss += v * v, ++n;
      if (v <= 0.0) z += 1.0;
    }
  }
  Spread out;
  out.mean = s / static_cast<double>(n);
  out.sd = std::sqrt(std::max(0.0, ss / static_cast<double>(n) - out.mean * out.mean));
  out.zeros = z / static_cast<double>(n);
  return out;
}

float sky_median(const ImageBuf& picture) {
  const std::vector<float> y = imagebuf::luminance(picture);
  std::vector<float> sky(y.begin(), y.begin() + static_cast<std::ptrdiff_t>((kHorizon - 20) * picture.width));
  std::nth_element(sky.begin(), sky.begin() + static_cast<std::ptrdiff_t>(sky.size() / 2), sky.end());
  return sky[sky.size() / 2];
}

ImageBuf all_sky_field() {
  ImageBuf picture = clean_nightscape();
  for (std::size_t c = 0; c < 3; ++c) {
    const std::span<float> p = picture.plane_mut(c);
    for (std::size_t i = kHorizon * kW; i < p.size(); ++i) p[i] = kSky + 0.004f + 0.001f * static_cast<float>((i * 7919) % 5);
  }
  return picture;
}

bool same_bits(const ImageBuf& a, const ImageBuf& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end(),
                    [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); });
}

bool same_stretch(const StretchParams& a, const StretchParams& b) {
  return a.shadow_clip == b.shadow_clip && a.arcsinh == b.arcsinh && a.midtone == b.midtone &&
         a.target_background == b.target_background && a.highlight_protection == b.highlight_protection;
}

TEST(NightscapeGroundStretch, EveryLookKeepsTheLandscapeAndItsTexture) {
  const ImageBuf master = clean_nightscape();
  const nightscape::SkyWeightMap map = nightscape::sky_weight_map(master);
  ASSERT_LT(map.mean, 0.999f) << "the fixture must hold ground";
  const Spread linear = ground_of(master);
  const double linear_rel = linear.sd / linear.mean;
  const Adjustments adj{};
  const ColorAdjustments colour{};
  for (const Style style : {Style::natural, Style::enhanced, Style::dramatic}) {
    SCOPED_TRACE(std::string(style_name(style)));
    const FinishedRender r =
        finish_style(master, TargetKind::milkyWay, style, adj, colour, {0, 0}, std::nullopt, map.weights, 0, false);
    const Spread g = ground_of(r.picture);
    // The black point sits under the landscape, the sky stays on its target.
    EXPECT_LT(r.stretch.shadow_clip, kGround - 0.006f);
    EXPECT_NEAR(sky_median(r.picture), r.stretch.target_background, 0.05f * r.stretch.target_background);
    EXPECT_GT(g.mean, 0.1 * r.stretch.target_background) << "the landscape is not black";
    EXPECT_LT(g.zeros, 0.001) << "no ground pixel is clipped";
    EXPECT_NEAR(g.sd / g.mean, linear_rel, 0.25 * linear_rel) << "the texture keeps its relative depth";
  }
}

TEST(NightscapeGroundStretch, TheSameNightscapeWithoutWeightsIsClippedAsBefore) {
  // Without weights the stretch is the plain whole-frame fit: the fixture's
  // ground lies under its black point (the case the weights are for).
  const ImageBuf master = clean_nightscape();
  const Adjustments adj{};
  const ColorAdjustments colour{};
  const FinishedRender r =
      finish_style(master, TargetKind::milkyWay, Style::enhanced, adj, colour, {0, 0}, std::nullopt, {}, 0, false);
  EXPECT_GT(r.stretch.shadow_clip, kGround + 0.006f);
  EXPECT_EQ(ground_of(r.picture).mean, 0.0);
}

TEST(NightscapeGroundStretch, PicturesWithoutGroundKeepTheirStretchBitForBit) {
  const Adjustments adj{};
  const ColorAdjustments colour{};
  const ImageBuf deep = all_sky_field();
  const std::vector<float> all_sky(deep.plane_size(), 1.0f);
  const std::vector<float> wrong_size(deep.plane_size() - 1, 0.0f);
  std::vector<float> bright_ground(deep.plane_size(), 1.0f);  // "ground" above the sky's black point
  std::fill(bright_ground.begin() + static_cast<std::ptrdiff_t>(kHorizon * kW), bright_ground.end(), 0.0f);
  for (const Style style : {Style::natural, Style::dramatic}) {
    SCOPED_TRACE(std::string(style_name(style)));
    const FinishRequest plain{deep, TargetKind::nebula, style, adj, colour, {0, 0}, std::nullopt, {}, 0, false};
    const ResolvedLook base = resolve_look(plain);
    // The plain whole-frame fit and its application.
    const StretchParams fit =
        stretch::fit_stretch(deep, false, base.params.target_background, base.params.highlight_protection, 0.0f);
    EXPECT_TRUE(same_stretch(base.stretch, fit));
    EXPECT_TRUE(same_bits(base.picture, stretch::apply_stretch(deep, fit)));
    for (const std::span<const float> w : {std::span<const float>(all_sky), std::span<const float>(wrong_size),
                                            std::span<const float>(bright_ground)}) {
      FinishRequest rq = plain;
      rq.sky_weight = w;
      const ResolvedLook look = resolve_look(rq);
      EXPECT_TRUE(same_stretch(look.stretch, fit));
      EXPECT_TRUE(same_bits(look.picture, base.picture));
    }
  }
}

TEST(NightscapeGroundStretch, AFixedBlackPointIsAlsoKeptUnderTheLandscape) {
  const ImageBuf master = clean_nightscape();
  const nightscape::SkyWeightMap map = nightscape::sky_weight_map(master);
  const Adjustments adj{};
  const ColorAdjustments colour{};
  FinishRequest rq{master, TargetKind::milkyWay, Style::enhanced, adj, colour, {0, 0}, std::nullopt, map.weights, 0,
                   false};
  {
    const FixedBlackPointScope fixed(0.04f);
    const ResolvedLook look = resolve_look(rq);
    EXPECT_LT(look.stretch.shadow_clip, kGround - 0.006f);
    EXPECT_GT(ground_of(look.picture).mean, 0.0);
  }
  {
    // A fixed black point already under the ground is taken as it is.
    const FixedBlackPointScope fixed(0.002f);
    EXPECT_EQ(resolve_look(rq).stretch.shadow_clip, 0.002f);
  }
}

// A reduced copy is stretched as the full render is: the landscape's floor
// is measured once on the full master and handed on with the black point.
// Measured again on the box-reduced copy, whose ground has less noise, the
// floor would sit higher and the edit preview's ground would be darker.
TEST(NightscapeGroundStretch, AReducedCopyGetsTheBlackPointOfTheFullRender) {
  const ImageBuf master = clean_nightscape();
  const nightscape::SkyWeightMap map = nightscape::sky_weight_map(master);
  const ColorAdjustments colour{};
  for (const bool balanced : {false, true}) {
    Adjustments adj{};
    if (balanced) adj.color_balance = std::array<float, 3>{1.1f, 1.0f, 0.9f};
    SCOPED_TRACE(balanced ? "with a colour balance" : "as stacked");
    const FinishRequest full{master, TargetKind::milkyWay, Style::enhanced, adj, colour, {0, 0}, std::nullopt,
                             map.weights, 0, false};
    const float full_black = resolve_look(full).stretch.shadow_clip;
    const std::optional<float> floor = ground_black_floor(master, map.weights, adj);
    ASSERT_TRUE(floor.has_value());
    EXPECT_EQ(*floor, full_black) << "the full render is lowered to this very floor";
    for (const std::uint64_t k : {2u, 3u, 4u}) {
      const ImageBuf copy = downscale_box(master, k);
      const std::vector<float> copy_sky = downscale_mask(map.weights, kW, kH, k);
      const FinishRequest reduced{copy, TargetKind::milkyWay, Style::enhanced, adj, colour, {0, 0}, std::nullopt,
                                  copy_sky, 0, false};
      const float own = resolve_look(reduced).stretch.shadow_clip;
      const HandedGroundFloorScope handed(floor);
      EXPECT_EQ(resolve_look(reduced).stretch.shadow_clip, full_black) << "factor " << k;
      EXPECT_GT(own, full_black) << "factor " << k << ": measured on the copy the floor sits higher";
    }
  }
}

}  // namespace
}  // namespace nightloom::pipeline
