#include "pipeline/finish/planet_ending.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pixels/blur.hpp"
#include "engine/pixels/wavelet.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/detail_kernels.hpp"
#include "pipeline/finish_test_env.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
using finish_test::ScopedEnv;

const ColorAdjustments kEndingNeutralColour{};

ImageBuf banded_planet(std::size_t channels, double noise, std::uint64_t seed) {
  ts::Planet pl;
  pl.centre_x = 100;
  pl.centre_y = 80;
  pl.radius_px = 60;
  pl.band_count = 6;
  pl.band_contrast = 0.3;
  pl.blur_sigma_px = 1.5;
  pl.colour = {1.0, 0.85, 0.6};
  ImageBuf p = ts::render_planet(200, 160, channels, pl);
  ts::add_gaussian_noise(p, noise, seed);
  clamp01_par(p.data);
  return p;
}

std::vector<std::size_t> disc_of(const std::vector<float>& lum) {
  const float peak = *std::max_element(lum.begin(), lum.end());
  std::vector<std::size_t> d;
  for (std::size_t i = 0; i < lum.size(); ++i)
    if (lum[i] > 0.25f * peak) d.push_back(i);
  return d;
}

float p99(const std::vector<float>& lum, const std::vector<std::size_t>& d) {
  std::vector<float> v;
  for (std::size_t i : d) v.push_back(lum[i]);
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

float finest_noise(const ImageBuf& p, const std::vector<std::size_t>& d) {
  const std::vector<float> lum = imagebuf::luminance(p);
  const wavelet::WaveletLayers s = wavelet::decompose(lum, p.width, p.height, 1);
  std::vector<float> v;
  for (std::size_t i : d) v.push_back(s.layers[0][i]);
  std::vector<float> c = v;
  return stats::mad_sigma(v, stats::upper_median(c));
}

TEST(PlanetEnding, BandedTreatmentKeepsHighlightsAndCalmsTheDisc) {
  for (const std::size_t channels : {3u, 1u}) {
    const ImageBuf entry = banded_planet(channels, 0.03, 5);
    const std::vector<float> l0 = imagebuf::luminance(entry);
    const std::vector<std::size_t> d = disc_of(l0);
    // Without a layer boost the disc's highlights do not rise.
    ImageBuf p = entry.clone();
    pipeline::treat_banded_planet(p, 0.0f);
    EXPECT_LE(p99(imagebuf::luminance(p), d), p99(l0, d)) << channels;
    EXPECT_LT(finest_noise(p, d), finest_noise(entry, d)) << channels;
    for (const float v : p.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
    // With the boost the finest layer is still calmer on the disc (the
    // highlight bound is not always reachable: the recovery keeps the
    // fine detail, and gives up when no round meets the entry's level).
    ImageBuf q = entry.clone();
    pipeline::treat_banded_planet(q, 0.5f);
    EXPECT_LT(finest_noise(q, d), finest_noise(entry, d)) << channels;
  }
}

// Why the treatment with a layer boost can end with the disc's 99th
// percentile above its entry value. The boost lifts it; the recovery's
// shoulder keeps the fine detail Lp - blur(Lp) and only compresses the blur
// above k, and the compression grows with the target, so the strongest
// shoulder any round can draw (c -> 0: f(x) -> min(x, k)) is a floor under
// every candidate. When that floor's disc percentile is above the entry's,
// no round meets the bound and the boosted, denoised picture stays.
TEST(PlanetEnding, BoostedDiscHighlightsCanLieBeyondTheRecoverysReach) {
  for (const std::size_t channels : {3u, 1u}) {
    const ImageBuf entry = banded_planet(channels, 0.03, 5);
    const std::size_t w = entry.width, h = entry.height;
    const std::vector<float> l0 = imagebuf::luminance(entry);
    const std::vector<std::size_t> d = disc_of(l0);
    const float p0 = p99(l0, d);

    // The layer boost alone at a = 0.5: gains 0.125, 0.5, 0.5, 0.25 on
    // layers 1..4 of the luminance, carried onto the planes.
    const float a = 0.5f;
    const wavelet::WaveletLayers split = wavelet::decompose(l0, w, h, 5);
    ASSERT_EQ(split.layers.size(), 5u);
    std::vector<float> boosted = l0;
    const float gains[5] = {0.0f, 0.25f * a, a, a, 0.5f * a};
    for (std::size_t k = 1; k < 5; ++k) pipeline::add_scaled(boosted, split.layers[k], gains[k]);
    ImageBuf after_boost = entry.clone();
    pipeline::ratio_transfer(after_boost, l0, boosted);
    const float p_boost = p99(imagebuf::luminance(after_boost), d);

    // The whole treatment.
    ImageBuf treated = entry.clone();
    pipeline::treat_banded_planet(treated, a);
    const std::vector<float> lc = imagebuf::luminance(treated);
    const float p_treated = p99(lc, d);

    // The recovery's floor on the treated picture: k is the median of the
    // picture over the entry's top tenth of the disc.
    std::vector<float> top;
    {
      std::vector<float> v;
      for (std::size_t i : d) v.push_back(l0[i]);
      std::sort(v.begin(), v.end());
      const float p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
      for (std::size_t i : d)
        if (l0[i] >= p90) top.push_back(lc[i]);
    }
    std::sort(top.begin(), top.end());
    const float k = top[top.size() / 2];
    const std::vector<float> blurred = planetary::gaussian_blur(lc, w, h, 4.0f);
    std::vector<float> floor_lum(lc.size());
    for (std::size_t i = 0; i < lc.size(); ++i) {
      floor_lum[i] = std::max(lc[i] - blurred[i] + std::min(blurred[i], k), 0.0f);
    }
    ImageBuf strongest = treated.clone();
    pipeline::ratio_transfer(strongest, lc, floor_lum);
    const float p_floor = p99(imagebuf::luminance(strongest), d);

    // The pixels that set the percentile: the disc's top hundredth of the
    // treated picture. Each of them has a smooth part at or below k, where
    // the shoulder is the identity; what lifts them is fine detail.
    std::size_t top_count = 0, smooth_below_k = 0;
    for (std::size_t i : d) {
      if (!(lc[i] >= p_treated)) continue;
      ++top_count;
      smooth_below_k += blurred[i] <= k ? 1 : 0;
    }

    // A shoulder of small but finite c lies between the floor and the
    // picture, so the floor is what the search approaches, never passes.
    const std::vector<float> gentle = pipeline::compress_cores(lc, blurred, k, 1e-3f);
    ImageBuf near_floor = treated.clone();
    pipeline::ratio_transfer(near_floor, lc, gentle);
    const float p_near = p99(imagebuf::luminance(near_floor), d);

    // A recovery run again on the treated picture finds no round that meets
    // the bound and changes nothing.
    ImageBuf again = treated.clone();
    pipeline::recover_planet_highlights(again, entry);

    EXPECT_GT(p_boost, p0 + 0.02f) << channels << ": the layer boost raises the disc's highlights";
    EXPECT_GT(p_treated, p0) << channels;
    EXPECT_GE(p_near, p_floor) << channels;
    EXPECT_LE(p_near, p_treated) << channels;
    EXPECT_GT(p_floor, p0) << channels << ": the strongest shoulder still leaves them above the entry";
    EXPECT_EQ(smooth_below_k, top_count) << channels << ": the shoulder does not touch them";
    EXPECT_EQ(again.data, treated.data) << channels;
    if (channels == 3) {
      // The figures of this planet: entry 0.676, boosted 0.725, treated
      // (and floor) 0.715, with k = 0.685.
      EXPECT_NEAR(p0, 0.676f, 0.001f);
      EXPECT_NEAR(p_boost, 0.725f, 0.001f);
      EXPECT_NEAR(p_treated, 0.715f, 0.001f);
      EXPECT_NEAR(k, 0.685f, 0.001f);
    }
  }
}

TEST(PlanetEnding, ContrastAmountFollowsTheBrightest) {
  struct Case {
    float level;
    float amount;
  };
  for (const Case& c : {Case{1.0f, 0.0f}, Case{0.9f, 0.5f}, Case{0.5f, 1.0f}}) {
    ImageBuf p(40, 40, 1);
    std::fill(p.data.begin(), p.data.end(), c.level);
    EXPECT_NEAR(pipeline::planet_contrast_amount(p, 1.0f), c.amount, 1e-5f) << c.level;
  }
  ImageBuf nan(4, 4, 1);
  std::fill(nan.data.begin(), nan.data.end(), std::nanf(""));
  EXPECT_EQ(pipeline::planet_contrast_amount(nan, 1.0f), 0.0f);
  EXPECT_EQ(pipeline::planet_contrast_amount(nan, std::nanf("")), 0.0f);
}

TEST(PlanetEnding, LevelsTable) {
  struct Case {
    std::optional<float> black, mid, white;
    bool histograms;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, std::nullopt, false}, Case{0.999f, std::nullopt, std::nullopt, true},
                        Case{1.0f, std::nullopt, 1.0f, true}, Case{std::nullopt, 0.3f, std::nullopt, true},
                        Case{0.6f, std::nullopt, 0.2f, true}}) {
    ImageBuf p = banded_planet(3, 0.0, 1);
    Adjustments a;
    a.levels_black = c.black;
    a.levels_mid = c.mid;
    a.levels_white = c.white;
    pipeline::StyleParams params;
    const auto h = pipeline::close_planet_render(p, params, a, kEndingNeutralColour);
    EXPECT_EQ(h.has_value(), c.histograms);
    for (const float v : p.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  }
}

TEST(PlanetEnding, ContrastTable) {
  for (const auto [v, changes] : {std::pair{0.00005f, false}, std::pair{3.0f, true}, std::pair{std::nanf(""), false}}) {
    ImageBuf p(8, 1, 1);
    for (std::size_t i = 0; i < 8; ++i) p.data[i] = 0.1f * float(i);
    const ImageBuf before = p.clone();
    Adjustments a;
    a.contrast = v;
    (void)pipeline::close_planet_render(p, pipeline::StyleParams{}, a, kEndingNeutralColour);
    EXPECT_EQ(p.data != before.data, changes) << v;
  }
}

struct PlanetRun {
  Adjustments adjustments;
  std::optional<SceneMeasurement> measurement;
  ImageBuf source;
  pipeline::FinishRequest request;
  pipeline::FinishContext ctx;
  PlanetRun(ImageBuf p, TargetKind kind)
      : source(p),
        request{
            source, kind, Style::enhanced, adjustments, kEndingNeutralColour, {}, measurement, {},
            4,      false},
        ctx{request, std::move(p), {}, std::nullopt, {}, false, {}} {}
};

TEST(PlanetEnding, ExposureIsClampedToOneStop) {
  ImageBuf p(16, 16, 3);
  std::fill(p.data.begin(), p.data.end(), 0.4f);
  PlanetRun r(p, TargetKind::solarSystem);
  r.adjustments.exposure = -3.0f;
  const ScopedEnv contrast("NIGHTLOOM_PLANET_CONTRAST", nullptr);
  pipeline::planet_stage(r.ctx);
  for (const float v : r.ctx.picture.data) ASSERT_EQ(v, 0.2f);
  EXPECT_FALSE(r.ctx.levels_histograms.has_value());
}

TEST(PlanetEnding, SameBitsOnOneAndEightThreads) {
  const ImageBuf p = banded_planet(3, 0.03, 7);
  ImageBuf one, eight;
  for (const int threads : {1, 8}) {
    const par::ThreadLimit l(threads);
    PlanetRun r(p, TargetKind::solarSystem);
    r.request.measurement = SceneMeasurement{};
    r.request.measurement->banded_planet = true;
    r.request.measurement->relative_noise = 0.3f;
    r.ctx.params.local_contrast = 0.5f;
    r.adjustments.denoise = 0.5f;
    r.adjustments.levels_black = 1.0f;
    pipeline::planet_stage(r.ctx);
    (threads == 1 ? one : eight) = std::move(r.ctx.picture);
  }
  EXPECT_EQ(one.data, eight.data);
}

}  // namespace
}  // namespace nightloom
