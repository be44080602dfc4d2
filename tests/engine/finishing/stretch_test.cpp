/*
 * Checks the picture stretch from its single-value kernels up to fitting and applying it to whole
 * images. fit_stretch reduces a picture's luminance samples to a StretchParams, and apply_stretch
 * uses those parameters to turn the picture into display values from 0 to 1. Expected results come
 * from closed formulas, from direct kernel calls, or from list_fit, a plain recomputation that the
 * real fit must equal bit for bit. The fit also depends on the NIGHTLOOM_ASINH_SHARE variable and
 * the shadow clip factor, so tests change these only through scoped guards around the calls they
 * affect.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/stretch.hpp"
#include "engine/finishing/stretch_kernels.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "imagebuf/stats.hpp"
#include "support/synth.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"
#include "support/scoped_env.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

using testsupport::ScopedEnv;

// ------------------------------------------------------------ kernels

TEST(StretchKernels, MidtoneTransfer) {
  // The midtone is the input that lands on 0.5, so any m applied to itself gives one half.
  EXPECT_FLOAT_EQ(stretch::mtf(0.25f, 0.25f), 0.5f);
  for (float x : {0.1f, 0.3f, 0.77f}) EXPECT_FLOAT_EQ(stretch::mtf(0.5f, x), x) << "m = 0.5 is the identity";
  EXPECT_EQ(stretch::mtf(0.3f, 0.0f), 0.0f);
  EXPECT_EQ(stretch::mtf(0.3f, 1.0f), 1.0f);
  // At m = 0 and m = 1 the curve degenerates into a step: an input strictly between the ends goes
  // to full white or full black.
  EXPECT_EQ(stretch::mtf(0.0f, 0.4f), 1.0f);
  EXPECT_EQ(stretch::mtf(1.0f, 0.4f), 0.0f);
}

TEST(StretchKernels, RolloffAboveEightTenths) {
  EXPECT_EQ(stretch::rolloff(0.8f), 0.8f);
  EXPECT_EQ(stretch::rolloff(0.5f), 0.5f);
  // At 1.0 the excess over the knee is exactly one width, 0.2, so the result is 0.8 + 0.2 * (1 -
  // 0.3679) = 0.9264.
  EXPECT_NEAR(stretch::rolloff(1.0f), 0.8f + 0.2f * (1.0f - std::exp(-1.0f)), 1e-6f);
  EXPECT_NEAR(stretch::rolloff(1.0f), 0.9264f, 1e-4f);
  // The exponential has vanished here, leaving the limit 0.8 + 0.2; the tolerance allows for
  // rounding in that sum.
  EXPECT_LT(stretch::rolloff(50.0f), 1.0f + 1e-6f);
  // In floats 1.0f - 0.8f is slightly less than 0.2f, so writing the width as 0.2f would fail this
  // exact comparison.
  EXPECT_EQ(stretch::rolloff_width, 1.0f - 0.8f) << "the single-precision width";
}

TEST(StretchKernels, ValueKernelIsLinearUpToTheKneeWithoutArcsinh) {
  std::vector<float> v = {0.05f, 0.1f, 0.5f, 0.9f, 1.2f, -0.3f};
  // Fields in order: black point, arcsinh strength, midtone, target background, highlight
  // protection. The kernel's last argument is the scale, 1 - black = 0.9.
  const StretchParams p{0.1f, 0.0f, 0.5f, 0.25f, 0.0f};
  stretch::stretch_value(v, p, 0.9f);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  // (0.5 - 0.1) / 0.9 = 0.444 stays under the 0.8 knee, while the next sample, 0.8 / 0.9 = 0.889,
  // is already rolled off.
  EXPECT_FLOAT_EQ(v[2], 0.4f / 0.9f);
  EXPECT_FLOAT_EQ(v[3], stretch::rolloff(0.8f / 0.9f));
  EXPECT_FLOAT_EQ(v[4], stretch::rolloff(1.1f / 0.9f)) << "rolled off under 1, then the identity midtone";
  EXPECT_EQ(v[5], 0.0f);
}

TEST(StretchKernels, ColourKernelSharesOneGainAndBlacksOutPixelsUnderTheBlackPoint) {
  std::vector<float> r = {0.02f, 0.3f}, g = {0.01f, 0.2f}, b = {0.0f, 0.1f};
  const StretchParams p{0.05f, 10.0f, 0.5f, 0.25f, 0.0f};
  stretch::stretch_colour(r, g, b, p, 0.95f);
  EXPECT_EQ(r[0], 0.0f);
  EXPECT_EQ(g[0], 0.0f);
  EXPECT_EQ(b[0], 0.0f);
  const float t = 0.25f / 0.95f, u = 0.15f / 0.95f, w = 0.05f / 0.95f;
  const float L = 0.2126f * t + 0.7152f * u + 0.0722f * w;
  // The curve is evaluated once, on luminance, and its ratio to L scales all three channels. Here
  // L is about 0.173 and the gain about 2.54, which takes red from 0.263 to 0.668, still under the
  // rolloff knee.
  const float gain = (std::asinh(10.0f * L) / std::asinh(10.0f)) / L;
  EXPECT_FLOAT_EQ(r[1], t * gain);
  EXPECT_FLOAT_EQ(g[1], u * gain);
  EXPECT_FLOAT_EQ(b[1], w * gain);
  EXPECT_FLOAT_EQ(r[1] / g[1], t / u) << "hue kept";
}

TEST(StretchKernels, HighlightShoulder) {
  std::vector<float> v = {0.7f, 0.85f, 1.0f, 0.3f};
  // Protection 0.3 puts the knee at 1 - 0.3 = 0.7. Values up to it pass unchanged, 0.85 is pulled
  // down, and 1.0 stays white.
  stretch::highlight_shoulder(v, 0.3f);
  EXPECT_EQ(v[0], 0.7f);
  EXPECT_NEAR(v[1], 0.7f + 0.15f / 1.15f, 1e-6f);
  EXPECT_NEAR(v[1], 0.8304f, 1e-4f);
  EXPECT_EQ(v[2], 1.0f);
  EXPECT_EQ(v[3], 0.3f);
  // h = 0.99: the knee is 0.05, not 0.01.
  std::vector<float> k = {0.05f, 0.03f, 0.5f};
  stretch::highlight_shoulder(k, 0.99f);
  // Both 0.05 and 0.03 lie above 0.01, so a knee that followed 1 - h all the way down would move
  // them.
  EXPECT_EQ(k[0], 0.05f);
  EXPECT_EQ(k[1], 0.03f);
  EXPECT_LT(k[2], 0.5f);
  std::vector<float> none = {0.95f};
  stretch::highlight_shoulder(none, 0.0f);
  EXPECT_EQ(none[0], 0.95f);
}

TEST(StretchKernels, ClampUnitTurnsNaNIntoZero) {
  std::vector<float> v = {-1.0f, 0.5f, 3.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
  stretch::clamp_unit(v);
  // Comparing whole vectors also proves the NaN is gone, since a NaN left in place would compare
  // unequal to everything.
  EXPECT_EQ(v, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, 1.0f}));
}

TEST(StretchKernels, LuminanceSamplesStrideAndSkipNonFinite) {
  ImageBuf small(test::noise_plane(40, 25), 40, 25, 1);
  small.data[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(stretch::luminance_samples(small).size(), 999u) << "all 1000 values but the NaN";
  ImageBuf big(2000, 2000, 3);
  // Neighbouring pixels get different values, so a stride that is off by one shows up in the two
  // element checks below.
  for (std::size_t i = 0; i < big.plane_size(); ++i) big.data[i] = static_cast<float>(i % 1000) / 1000.0f;
  const auto s = stretch::luminance_samples(big);
  ASSERT_EQ(s.size(), 400000u) << "every 10th value of 4,000,000";
  const auto lum = imagebuf::luminance(big);
  EXPECT_EQ(s[1], lum[10]);
  EXPECT_EQ(s[12345], lum[123450]);
  EXPECT_TRUE(stretch::luminance_samples(ImageBuf{}).empty());
}

// ------------------------------------------------------------ fit and apply

TEST(StretchFit, NoFiniteSampleFitsTheDefaults) {
  ImageBuf nan(std::vector<float>(30 * 20, std::numeric_limits<float>::quiet_NaN()), 30, 20, 1);
  const StretchParams p = stretch::fit_stretch(nan, false, 0.2f, 0.4f, 0.0f);
  // Without a median to work from, the fit returns a neutral curve: no black point, no arcsinh and
  // the identity midtone. The target and the protection are still handed through.
  EXPECT_EQ(p.shadow_clip, 0.0f);
  EXPECT_EQ(p.arcsinh, 0.0f);
  EXPECT_EQ(p.midtone, 0.5f);
  EXPECT_EQ(p.target_background, 0.2f);
  EXPECT_EQ(p.highlight_protection, 0.4f);
  // Applying it passes values through the shoulder and the clamp only.
  ImageBuf img(std::vector<float>{0.2f, 0.9f, 1.5f, -0.1f}, 2, 2, 1);
  const ImageBuf out = stretch::apply_stretch(img, {0, 0, 0.5f, 0.2f, 0.0f});
  EXPECT_EQ(out.data[0], 0.2f);
  EXPECT_EQ(out.data[1], stretch::rolloff(0.9f));
  EXPECT_EQ(out.data[3], 0.0f);
}

TEST(StretchFit, FlatPictureBlackPointSitsJustUnderTheMedian) {
  ImageBuf flat(std::vector<float>(50 * 50, 0.1f), 50, 50, 1);
  // A flat picture has no spread, so subtracting a multiple of sigma would leave the black point
  // practically on the median. The cap at median - 1e-4 decides instead.
  EXPECT_FLOAT_EQ(stretch::fit_stretch(flat, false, 0.25f, 0, 0).shadow_clip, 0.1f - 1e-4f);
  ImageBuf dark(std::vector<float>(50 * 50, 5e-5f), 50, 50, 1);
  // Here median - 1e-4 is negative, so the cap itself is held at 0.
  EXPECT_EQ(stretch::fit_stretch(dark, false, 0.25f, 0, 0).shadow_clip, 0.0f);
  // A given black point above the median is still capped at median - 1e-4.
  EXPECT_FLOAT_EQ(stretch::fit_stretch(flat, true, 0.25f, 0, 0.5f).shadow_clip, 0.1f - 1e-4f);
  EXPECT_FLOAT_EQ(stretch::fit_stretch(flat, true, 0.25f, 0, 0.03f).shadow_clip, 0.03f);
}

TEST(StretchFit, BrightSkyNeedsNoArcsinh) {
  ImageBuf img(test::noise_plane(100, 100), 100, 100, 1);
  for (float& v : img.data) v = 0.4f + 0.01f * v;
  // Black point 0: the normalised sky stays at 0.4, above the arcsinh target 0.12.
  const StretchParams p = stretch::fit_stretch(img, true, 0.2f, 0, 0.0f);
  // The weakest arcsinh already lifts 0.4 to asinh(0.4) / asinh(1) = 0.44, well past 0.12, so the
  // step is left out.
  EXPECT_EQ(p.arcsinh, 0.0f);
  const ImageBuf out = stretch::apply_stretch(img, p);
  std::vector<float> copy = out.data;
  EXPECT_NEAR(stats::upper_median(copy), 0.2f, 0.005f) << "the midtone alone reaches the target";
}

TEST(StretchFit, ShareOfTheArcsinhTargetComesFromTheEnvironment) {
  {
    ScopedEnv e("NIGHTLOOM_ASINH_SHARE", nullptr);
    EXPECT_EQ(stretch::asinh_share(), 0.6f);
  }
  {
    ScopedEnv e("NIGHTLOOM_ASINH_SHARE", "0.3");
    EXPECT_EQ(stretch::asinh_share(), 0.3f);
  }
  {
    // Text that does not parse as a number falls back to the default share; the case after it does
    // the same with bytes that are not valid UTF-8.
    ScopedEnv e("NIGHTLOOM_ASINH_SHARE", "abc");
    EXPECT_EQ(stretch::asinh_share(), 0.6f);
  }
  {
    ScopedEnv e("NIGHTLOOM_ASINH_SHARE", "\xff\xfe");
    EXPECT_EQ(stretch::asinh_share(), 0.6f);
  }
  // The arcsinh alone brings the sky to target x share (0.5 at most).
  ImageBuf img(test::noise_plane(200, 200), 200, 200, 1);
  for (float& v : img.data) v = 0.05f + 0.02f * v;
  // Repeats the fit's normalisation and arcsinh but leaves out the midtone, which would bring the
  // sky to the target whatever the share and so hide it.
  const auto stretched_median = [&](float target) {
    const StretchParams p = stretch::fit_stretch(img, false, target, 0, 0);
    const float B = p.shadow_clip, S = 1.0f - B;
    std::vector<float> s = stretch::luminance_samples(img);
    for (float& x : s) x = std::max((x - B) / S, 0.0f);
    const float M = stats::upper_median(s);
    return std::asinh(M * p.arcsinh) / std::asinh(p.arcsinh);
  };
  {
    ScopedEnv e("NIGHTLOOM_ASINH_SHARE", "0.3");
    // 0.2 * 0.3 = 0.06. The guard must still be alive during this call, because the fit reads the
    // share each time.
    EXPECT_NEAR(stretched_median(0.2f), 0.06f, 1e-3f);
  }
  {
    ScopedEnv e("NIGHTLOOM_ASINH_SHARE", nullptr);
    EXPECT_NEAR(stretched_median(0.2f), 0.12f, 1e-3f);
    EXPECT_NEAR(stretched_median(2.0f), 0.5f, 1e-3f) << "capped at 0.5";
  }
}

TEST(StretchFit, ShadowClipFactorIsPerThreadAndRestored) {
  EXPECT_EQ(stretch::shadow_clip_factor(), 2.8f);
  ImageBuf img(test::noise_plane(100, 100), 100, 100, 1);
  for (float& v : img.data) v = 0.1f + 0.02f * v;
  const float wide = stretch::fit_stretch(img, false, 0.2f, 0, 0).shadow_clip;
  {
    stretch::ShadowClipFactorScope scope(1.5f);
    EXPECT_EQ(stretch::shadow_clip_factor(), 1.5f);
    // A smaller factor subtracts fewer sigmas from the median, so the black point moves up towards
    // the sky.
    EXPECT_GT(stretch::fit_stretch(img, false, 0.2f, 0, 0).shadow_clip, wide);
  }
  EXPECT_EQ(stretch::shadow_clip_factor(), 2.8f);
}

/// A synthetic linear master: sky 0.02 with a little noise and stars.
ImageBuf linear_master(std::size_t channels) {
  const ts::RandomStarOptions o{.count = 300, .width = 900, .height = 600, .margin_px = 10, .flux_min = 0.5,
                                .flux_max = 200, .fwhm_px = 3};
  ts::StarField f = ts::random_star_field(o, {}, 4);
  ImageBuf img = channels == 1 ? std::move(f.image) : f.image.mono_to_rgb();
  // The sky level goes in before the noise, so the noise scatters around 0.02 and gives the fit a
  // real spread to measure.
  for (float& v : img.data) v += 0.02f;
  ts::add_gaussian_noise(img, 0.002, 6);
  return img;
}

TEST(StretchFit, SkyOfALinearMasterLandsOnTheTarget) {
  for (std::size_t channels : {std::size_t{1}, std::size_t{3}}) {
    for (float target : {0.12f, 0.2f, 0.25f}) {
      const ImageBuf img = linear_master(channels);
      const StretchParams p = stretch::fit_stretch(img, false, target, 0.3f, 0);
      // In the mono case the black point is near 0.02 - 2.8 * 0.002 = 0.0144, which leaves a
      // normalised sky of about 0.006. That is far below even the smallest arcsinh target, 0.12 *
      // 0.6 = 0.072.
      EXPECT_GT(p.arcsinh, 0.0f);
      const ImageBuf out = stretch::apply_stretch(img, p);
      std::vector<float> lum = imagebuf::luminance(out);
      const float median = stats::upper_median(lum);
      EXPECT_NEAR(median, target, 0.005f) << channels << " channels, target " << target;
      const auto [lo, hi] = std::minmax_element(out.data.begin(), out.data.end());
      EXPECT_GE(*lo, 0.0f);
      EXPECT_LE(*hi, 1.0f);
    }
  }
}

TEST(StretchApply, MonoAndArcsinhFreeColourTakeThePerSamplePass) {
  ImageBuf colour(3, 1, 3);
  // Samples are stored plane by plane, so the first pixel is 0.2, 0.2, 0.1. With zero arcsinh no
  // gain is shared, and each sample must match the value kernel run on it alone.
  colour.data = {0.2f, 0.3f, 0.4f, 0.2f, 0.2f, 0.2f, 0.1f, 0.1f, 0.1f};
  const StretchParams plain{0.05f, 0.0f, 0.3f, 0.2f, 0.0f};
  const ImageBuf out = stretch::apply_stretch(colour, plain);
  for (std::size_t i = 0; i < colour.data.size(); ++i) {
    std::vector<float> one = {colour.data[i]};
    stretch::stretch_value(one, plain, 0.95f);
    EXPECT_EQ(out.data[i], one[0]) << i;
  }
  // A fourth plane is not stretched by the colour pass, only clamped.
  ImageBuf four(2, 1, 4);
  four.data = {0.2f, 0.3f, 0.2f, 0.3f, 0.2f, 0.3f, 0.5f, 1.5f};
  const ImageBuf o4 = stretch::apply_stretch(four, {0.0f, 5.0f, 0.5f, 0.2f, 0.0f});
  EXPECT_EQ(o4.data[6], 0.5f);
  EXPECT_EQ(o4.data[7], 1.0f);
  // Confirms that the stretch really ran on the first plane, so the unchanged fourth plane above
  // means something.
  EXPECT_NE(o4.data[0], 0.2f);
}

TEST(StretchApply, BitIdenticalForOneAndEightThreads) {
  const ImageBuf img = linear_master(3);
  const auto run = [&] {
    // Fitting inside the lambda puts both the statistics and the pixel pass under the thread count
    // being tested.
    const StretchParams p = stretch::fit_stretch(img, false, 0.2f, 0.4f, 0);
    return stretch::apply_stretch(img, p);
  };
  const ImageBuf a = with_threads(1, run);
  const ImageBuf b = with_threads(8, run);
  EXPECT_TRUE(test::same_bits(a.data, b.data));
}

/// fit_stretch as it was written on a list of the samples (sorted
/// selections on copies), for the bit comparison below.
StretchParams list_fit(const ImageBuf& picture, bool use_given_black, float t, float h, float given_black) {
  std::vector<float> sample = stretch::luminance_samples(picture);
  if (sample.empty()) return {0.0f, 0.0f, 0.5f, t, h};
  const float m0 = stats::upper_median(sample);
  const float sigma = stats::mad_sigma(sample, m0);
  const float candidate =
      use_given_black ? given_black : m0 - stretch::shadow_clip_factor() * num::fmax_nan(sigma, 1e-7f);
  // The candidate is held between 0 and median - 1e-4, so even a given black point cannot swallow
  // the sky.
  const float black = num::fmin_nan(num::fmax_nan(candidate, 0.0f), num::fmax_nan(m0 - 1e-4f, 0.0f));
  const float scale = num::fmax_nan(1.0f - black, 1e-6f);
  for (float& x : sample) x = std::max((x - black) / scale, 0.0f);
  const float median = num::fmax_nan(stats::upper_median(sample), 1e-6f);
  const float a = num::clamp(t * stretch::asinh_share(), 0.001f, 0.5f);
  float beta = 0.0f;
  float stretched = median;
  // This ratio is the curve at strength 1, the lower end of the search. The negated comparison
  // also sends a NaN into the search instead of skipping it.
  if (!(std::asinh(median) / std::asinh(1.0f) >= a)) {
    float lo = 1.0f, hi = 100000.0f;
    for (int i = 0; i < 40; ++i) {
      const float product = lo * hi;
      // Bisects on the geometric mean because strengths span 1 to 100000; the first try is about
      // 316. The curve rises with strength, so a value below the target raises the lower bound.
      const float mid = std::sqrt(product);
      const float value = product == 0.0f ? median : std::asinh(median * mid) / std::asinh(mid);
      if (value < a) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    beta = std::sqrt(lo * hi);
    stretched = std::asinh(median * beta) / std::asinh(beta);
  }
  float midtone = 0.5f;
  if (stretched > 0.0f && stretched < 1.0f) {
    const float w = num::clamp(t, 0.001f, 0.999f);
    const float d = w + stretched * (1.0f - 2.0f * w);
    // Solves the midtone curve for the m that maps the stretched sky to the target w. With 0.12
    // and w = 0.2, m = 0.096 / 0.272 = 0.353. A denominator near zero keeps the identity 0.5.
    if (std::fabs(d) >= 1e-9f) midtone = num::clamp(stretched * (1.0f - w) / d, 1e-4f, 0.9999f);
  }
  return {black, beta, midtone, t, h};
}

// The fit's statistics are exact selections on the pool over samples read in
// place: the same bits as sorted selections on a list of the samples, with
// NaN, infinities, both zeros and ties among them, at one and eight threads.
TEST(StretchFit, StatisticsAreThoseOfTheSampleList) {
  for (const std::size_t channels : {1u, 3u}) {
    ImageBuf img(1100, 830, channels);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::vector<float> noise = test::noise_plane(1100, 830);
      std::span<float> plane = img.plane_mut(c);
      for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = 0.04f + 0.01f * static_cast<float>(c) + 0.02f * noise[i];
    }
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 0.05f, 0.9f};
    // Walks the whole buffer, so with three channels the special values reach every plane; cycling
    // through seven of them also creates the repeated values needed for ties.
    for (std::size_t i = 0; i < img.data.size(); i += 61) img.data[i] = specials[(i / 61) % 7];
    for (const bool given : {false, true}) {
      // The 0.03 black point is passed in both rounds but is used only when given is true, so the
      // other round also checks that it is ignored.
      const StretchParams want = list_fit(img, given, 0.2f, 0.4f, 0.03f);
      for (const int threads : {1, 8}) {
        const par::ThreadLimit limit(threads);
        const StretchParams got = stretch::fit_stretch(img, given, 0.2f, 0.4f, 0.03f);
        const std::vector<float> a = {got.shadow_clip, got.arcsinh, got.midtone, got.target_background,
                                      got.highlight_protection};
        const std::vector<float> b = {want.shadow_clip, want.arcsinh, want.midtone, want.target_background,
                                      want.highlight_protection};
        EXPECT_TRUE(test::same_bits(a, b)) << channels << " given " << given << " threads " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace nightloom
