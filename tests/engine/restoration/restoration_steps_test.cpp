/*
 * Checks the denoising, peak-measuring, guarding and deconvolution steps on small synthetic
 * pictures: noise planes, single stars and blurred discs with known geometry. Most checks pin
 * either an exact bit pattern or a value that can be worked out by hand. A recurring scheme runs
 * one computation by two routes, such as one thread against many, in place against step by step,
 * or a reused ladder against fresh runs, and demands identical samples. The decision functions are
 * tested through their refusals, where the note must explain the reason and, where the picture is
 * compared, it must come back unchanged.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "engine/narrowband/dualband_denoise.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/planes.hpp"
#include "engine/restoration/deconvolution.hpp"
#include "engine/restoration/deep_sky_deconvolution.hpp"
#include "engine/restoration/peak_measures.hpp"
#include "engine/restoration/restoration_decision.hpp"
#include "engine/restoration/restoration_guard.hpp"
#include "engine/restoration/wavelet_denoise.hpp"
#include "engine/with_threads.hpp"
#include "imagebuf/imagebuf.hpp"
#include "model_fixtures.hpp"

namespace nightloom {
namespace {

// The noise is drawn as one plane of height h * c and then split, so the channels hold consecutive
// stretches of it rather than repeats of one channel. A noise value x lands at level + amp * (x -
// 0.5), so 0.5 maps to the level itself and a span of 1 in the noise becomes a span of amp.
ImageBuf noisy_picture(std::size_t w, std::size_t h, std::size_t c, float level, float amp) {
  std::vector<float> v = test::noise_plane(w, h * c, 3);
  for (float& x : v) x = level + amp * (x - 0.5f);
  return ImageBuf(std::move(v), w, h, c);
}

TEST(WaveletDenoise, CopiesAndFlatPlanes) {
  const ImageBuf pic = noisy_picture(40, 30, 3, 0.4f, 0.2f);
  // A zero in the second parameter, or zero layers in the next check, must return the input's
  // exact bits. A tolerance would let through a pass that splits the picture and adds it up again
  // with rounding.
  EXPECT_TRUE(test::same_bits(denoise::denoise_image(pic, {4, 0.0f, 0.65f, 4.0f, false}).data, pic.data));
  EXPECT_TRUE(test::same_bits(denoise::denoise_image(pic, {0, 2.0f, 0.65f, 4.0f, false}).data, pic.data));
  const ImageBuf flat(std::vector<float>(40 * 30, 0.3f), 40, 30, 1);
  // Nine layers are asked of a picture only 30 rows high, so this also covers reaches far wider
  // than the plane. Equality is within 1e-6 because splitting and summing the layers may round.
  const ImageBuf out = denoise::denoise_image(flat, {9, 2.0f, 0.0f, 1.0f, true});
  for (float v : out.data) EXPECT_NEAR(v, 0.3f, 1e-6f);
}

TEST(WaveletDenoise, ShrinksNoiseAndAgreesAcrossThreads) {
  const ImageBuf pic = noisy_picture(64, 48, 3, 0.4f, 0.2f);
  const denoise::DenoiseParams p{4, 3.0f, 0.65f, 4.0f, true};
  const ImageBuf one = with_threads(1, [&] { return denoise::denoise_image(pic, p); });
  const ImageBuf many = denoise::denoise_image(pic, p);
  EXPECT_TRUE(test::same_bits(one.data, many.data));
  // Planes are stored one after another, so the first 64 * 48 samples are exactly the first
  // channel. Measuring a single plane keeps differences between channels out of the spread.
  auto spread = [](const std::vector<float>& v) {
    std::vector<float> c(v.begin(), v.begin() + 64 * 48);
    return single_frame::mad_sigma(c);
  };
  EXPECT_LT(spread(many.data), 0.5f * spread(pic.data));
}

TEST(WaveletDenoise, SmoothedResidualIsTheDecompositionResidual) {
  const std::vector<float> plane = test::noise_plane(53, 37, 9);
  for (std::size_t levels : {0u, 1u, 4u, 6u}) {
    EXPECT_TRUE(test::same_bits(denoise::smoothed_residual(plane, 53, 37, levels),
                                wavelet::decompose(plane, 53, 37, levels).residual))
        << levels;
  }
  // The plane holds 53 * 37 = 1961 samples but 50 * 37 = 1850 are announced. A size mismatch must
  // give an empty result instead of a picture read with the wrong row length.
  EXPECT_TRUE(denoise::smoothed_residual(plane, 50, 37, 2).empty());
}

// The denoise as a composition of the public steps: luminance, the signal
// mask of its smooth residual, the shrunk luminance plus each shrunk colour
// difference, clamped.
ImageBuf denoise_by_steps(const ImageBuf& pic, const denoise::DenoiseParams& p) {
  const std::size_t n = std::min(p.layers, denoise::max_layers);
  const std::size_t W = pic.width, H = pic.height, len = pic.plane_size();
  const std::vector<float> L = imagebuf::luminance(pic);
  // The mask comes from the luminance once and is shared by all the channels, so every plane is
  // shrunk by the same map of where signal lies.
  const std::vector<float> S = denoise::signal_mask(wavelet::decompose(L, W, H, n).residual);
  ImageBuf out(W, H, pic.channels);
  if (pic.channels == 3) {
    const std::vector<float> Ls = denoise::shrink_layers(L, W, H, n, S, p.strength, p.mask_relief, {});
    for (std::size_t c = 0; c < 3; ++c) {
      std::vector<float> d(len);
      for (std::size_t i = 0; i < len; ++i) d[i] = pic.plane(c)[i] - L[i];
      // Colour differences are shrunk harder and relieved less by the mask than the luminance. A
      // strength of 2.5 with a boost of 4 gives 10, and a relief of 0.65 becomes 0.2275. The
      // maximum with 1 keeps a small boost from making colour weaker than luminance.
      const std::vector<float> ds = denoise::shrink_layers(d, W, H, n, S, p.strength * std::max(p.chroma_boost, 1.0f),
                                                           p.mask_relief * 0.35f, {});
      // Each d was the channel minus L, so adding the shrunk luminance back rebuilds the channel.
      // The order of these float operations matters, since the callers compare bits.
      for (std::size_t i = 0; i < len; ++i) out.plane_mut(c)[i] = Ls[i] + ds[i];
    }
  } else {
    for (std::size_t c = 0; c < pic.channels; ++c) {
      const std::vector<float> s = denoise::shrink_layers(pic.plane(c), W, H, n, S, p.strength, p.mask_relief, {});
      std::copy(s.begin(), s.end(), out.plane_mut(c).begin());
    }
  }
  // Both comparisons are false for a NaN, so it passes through the clamp unchanged, while an
  // infinity becomes 0 or 1 by its sign.
  for (float& v : out.data) {
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
  }
  return out;
}

TEST(WaveletDenoise, InPlaceEqualsTheSteps) {
  // One and three channels take the two different branches of denoise_by_steps.
  for (std::size_t c : {1u, 3u}) {
    ImageBuf pic = noisy_picture(70, 45, c, 0.3f, 0.3f);
    // The NaN sits in row 0, column 17 of the first plane, so the equality also covers how a bad
    // sample is handled by the luminance, the mask and the layers.
    pic.data[17] = NAN;
    const denoise::DenoiseParams p{4, 2.5f, 0.65f, 4.0f, false};
    const ImageBuf expected = denoise_by_steps(pic, p);
    // The pass overwrites its argument, so it works on a clone; pic is needed again as the input
    // of the later runs.
    ImageBuf in_place = pic.clone();
    denoise::denoise_in_place(in_place, p);
    EXPECT_TRUE(test::same_bits(in_place.data, expected.data)) << c;
    EXPECT_TRUE(test::same_bits(denoise::denoise_image(pic, p).data, expected.data)) << c;
    const ImageBuf one = with_threads(1, [&] {
      ImageBuf q = pic.clone();
      denoise::denoise_in_place(q, p);
      return q;
    });
    EXPECT_TRUE(test::same_bits(one.data, expected.data)) << c;
  }
}

TEST(WaveletDenoise, LeanSplitGivesTheWholeSplitsBits) {
  using Split = denoise::DenoiseParams::Split;
  for (std::size_t c : {1u, 3u}) {
    ImageBuf pic = noisy_picture(70, 45, c, 0.3f, 0.3f);
    pic.data[17] = NAN;
    // Index 400 is row 5, column 50 of the first plane (5 * 70 + 50), well away from the NaN in
    // row 0.
    pic.data[400] = INFINITY;
    // Four and six layers, one, and the noise measured on marked samples.
    for (const denoise::DenoiseParams base : {denoise::DenoiseParams{4, 2.5f, 0.65f, 4.0f, false},
                                              denoise::DenoiseParams{6, 1.5f, 0.3f, 1.0f, false},
                                              denoise::DenoiseParams{1, 2.0f, 0.65f, 4.0f, false},
                                              denoise::DenoiseParams{4, 3.0f, 0.65f, 4.0f, true}}) {
      denoise::DenoiseParams whole = base, lean = base;
      whole.split = Split::whole;
      lean.split = Split::lean;
      ImageBuf expected = pic.clone();
      denoise::denoise_in_place(expected, whole);
      // The whole split is computed once as the reference, and the lean one must match it both on
      // one thread and on eight, so neither the split nor the division of work may change a
      // sample.
      for (const int threads : {1, 8}) {
        const ImageBuf got = with_threads(threads, [&] {
          ImageBuf q = pic.clone();
          denoise::denoise_in_place(q, lean);
          return q;
        });
        EXPECT_TRUE(test::same_bits_nan_alike(got.data, expected.data))
            << c << " layers " << base.layers << " threads " << threads;
      }
    }
  }
}

TEST(WaveletDenoise, MaskAndMedians) {
  const std::vector<float> nan_plane(50, NAN);
  // A plane without a single finite sample has no level to measure, and the mask must then be zero
  // everywhere rather than NaN.
  EXPECT_EQ(denoise::signal_mask(nan_plane), std::vector<float>(50, 0.0f));
  std::vector<float> p(25);
  for (std::size_t i = 0; i < 25; ++i) p[i] = static_cast<float>(i);
  // Each sample's value equals its index y * 5 + x, so the centre (2, 2) holds 12 and the two
  // rings around it can be read off directly. Both rings have an even count, so the median is the
  // mean of the two middle values.
  const auto [inner, outer] = denoise::neighbour_medians_at(p, 5, 2, 2);
  // Inner ring 6,7,8,11,13,16,17,18: 4th and 5th are 11 and 13.
  EXPECT_FLOAT_EQ(inner, 12.0f);
  // Outer 16 values: 0..4, 5, 9, 10, 14, 15, 19, 20..24; 8th and 9th are 10 and 14.
  EXPECT_FLOAT_EQ(outer, 12.0f);
}

TEST(PeakMeasures, SmallCases) {
  EXPECT_EQ(single_frame::mad_sigma({}), 0.0f);
  EXPECT_EQ(single_frame::mad_sigma({3.0f}), 0.0f);
  EXPECT_EQ(single_frame::neighbour_noise(std::vector<float>(10, 1.0f), 1, 10, 1), 0.0f);
  // A plane 7 samples wide is too narrow for the peak search however tall it is, so even pure
  // noise yields nothing.
  EXPECT_TRUE(single_frame::find_peaks(test::noise_plane(7, 100), 7, 100, 0.01f, 3.0f).empty());
  test::Plane hot(32, 32, 0.1f);
  // A single bright sample with no raised neighbours is a hot pixel, not a star, and must be
  // rejected although it stands far above the noise.
  hot.at(16, 16) = 1.0f;
  EXPECT_TRUE(single_frame::find_peaks(hot.v, 32, 32, 1e-4f, 3.0f).empty());
  test::Plane star(32, 32, 0.1f);
  // The star falls off as exp(-d² / 4), so the samples next to the peak of 1.1 still reach about
  // 0.1 + 0.78 = 0.88. Those shoulders are what set it apart from the hot pixel above.
  for (int y = -4; y <= 4; ++y)
    for (int x = -4; x <= 4; ++x) star.at(16 + x, 16 + y) += std::exp(-(x * x + y * y) / 4.0f);
  const auto peaks = single_frame::find_peaks(star.v, 32, 32, 1e-3f, 3.0f);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].x, 16u);
  const auto grid = single_frame::PeakGrid::build(peaks, 32, 32);
  // The reach is 2.5 px and inclusive: 18.5 - 16 is exactly 2.5 and counts, while 18.51 does not.
  EXPECT_TRUE(single_frame::has_peak_near(grid, 18.5f, 16.0f));
  EXPECT_FALSE(single_frame::has_peak_near(grid, 18.51f, 16.0f));
  const auto corner = single_frame::PeakGrid::build({{1, 1, 1.0f}}, 32, 32);
  // The query lies outside the picture, at a distance of sqrt(2² + 1²), about 2.24, from the peak
  // at (1, 1). The grid lookup has to cope with negative coordinates and still find it.
  EXPECT_TRUE(single_frame::has_peak_near(corner, -1.0f, 0.0f));
  EXPECT_EQ(single_frame::sky_structure_share(star.v, star.v, 32, 32, peaks, 0.01f), 0.0f);
}

TEST(RestorationGuard, IdenticalPlanesPassAndAllowances) {
  const std::size_t w = 160, h = 128;
  auto in = test::noise_plane(w, h, 4);
  for (float& v : in) v = 0.1f + 0.01f * v;
  const auto r = single_frame::guard_restoration(in, in, std::nullopt, w, h);
  EXPECT_EQ(r.block_change, 0.0f);
  EXPECT_EQ(r.sky_shift, 0.0f);
  EXPECT_EQ(r.sky_light, 0.0f);
  EXPECT_EQ(r.flat_texture, 0.0f);
  EXPECT_EQ(r.hollow_cores, 0.0f);
  EXPECT_EQ(r.sky_structure, 0.0f);
  EXPECT_EQ(r.new_peaks, 0u);
  EXPECT_EQ(r.bright_lost, 0u);
  EXPECT_FALSE(r.reasons);
  EXPECT_EQ(single_frame::new_peak_allowance(150), 6u);
  EXPECT_EQ(single_frame::bright_loss_allowance(20), 1u);

  auto lifted = in;
  // A constant lift leaves all local structure alone, so the block change must stay small while
  // the sky shift reports the full 0.01 in units of the block noise, within one percent.
  for (float& v : lifted) v += 0.01f;
  const auto s = single_frame::guard_restoration(in, lifted, std::nullopt, w, h);
  EXPECT_LT(s.block_change, 0.1f);
  EXPECT_NEAR(s.sky_shift, 0.01f / s.block_noise, 0.01f * s.sky_shift);
  ASSERT_TRUE(s.reasons);
  EXPECT_NE(s.reasons->find(fmt::format("the sky shifted {:+.2f} noise levels (limit 1.5)", s.sky_shift)),
            std::string::npos);
  // Both searches must hit the same position, which proves that the first mention of the shift
  // carries a plus sign. The check before it rules out that both merely found nothing.
  EXPECT_EQ(s.reasons->find("the sky shifted +"), s.reasons->find("the sky shifted"));
  EXPECT_EQ(single_frame::guard_summary(r).substr(0, 27), "block change 0.00 (shift +0");
}

TEST(Deconvolution, CopiesKernelAndFlatPictures) {
  const ImageBuf pic = noisy_picture(40, 30, 3, 0.3f, 0.1f);
  EXPECT_TRUE(test::same_bits(deconvolve::deconvolve(pic, 0, true, 3.0f).data, pic.data));
  EXPECT_TRUE(test::same_bits(deconvolve::deconvolve(pic, 5, true, 0.0f).data, pic.data));
  // 2.35482 is the ratio of a Gaussian's full width at half maximum to its sigma, so this asks for
  // a sigma of 12. The 65 taps are 32 on each side of the centre, less than three sigma (36).
  EXPECT_EQ(deconvolve::psf_kernel(12.0f * 2.35482f).size(), 65u);
  const ImageBuf flat(std::vector<float>(40 * 30, 0.25f), 40, 30, 1);
  EXPECT_TRUE(test::same_bits(deconvolve::deconvolve(flat, 10, true, 3.0f).data, flat.data));
}

TEST(Deconvolution, SharpensAStarAndAgreesAcrossThreads) {
  test::Plane p(64, 64, 0.05f);
  p.at(32, 32) = 0.4f;
  const auto blurred = planetary::gaussian_blur(p.v, 64, 64, 2.0f);
  auto noisy = test::noise_plane(64, 64, 9);
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = blurred[i] + 1e-4f * noisy[i];
  const ImageBuf pic(noisy, 64, 64, 1);
  // The width handed over matches the blur of sigma 2 applied above, so the deconvolution works
  // with the true kernel.
  const ImageBuf one = with_threads(1, [&] { return deconvolve::deconvolve(pic, 10, true, 2.0f * 2.35482f); });
  const ImageBuf many = deconvolve::deconvolve(pic, 10, true, 2.0f * 2.35482f);
  EXPECT_TRUE(test::same_bits(one.data, many.data));
  EXPECT_GT(many.at(0, 32, 32), 1.15f * pic.at(0, 32, 32));
}

ImageBuf blurred_disc(float fwhm, float radius, std::size_t side) {
  test::Plane p(side, side, 0.02f);
  const float c = static_cast<float>(side) / 2.0f;
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < side; ++x) {
      int in = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          // Each pixel is sampled at 4 x 4 points offset by -0.375, -0.125, 0.125 and 0.375 from
          // its centre. The share of points inside the radius, in / 16, softens the rim, so the
          // edge width comes from the later blur and not from pixel steps.
          const float dx = static_cast<float>(x) + (sx + 0.5f) / 4.0f - 0.5f - c;
          const float dy = static_cast<float>(y) + (sy + 0.5f) / 4.0f - 0.5f - c;
          in += dx * dx + dy * dy < radius * radius;
        }
      p.at(x, y) += 0.7f * static_cast<float>(in) / 16.0f;
    }
  return ImageBuf(planetary::gaussian_blur(p.v, side, side, fwhm / 2.35482f), side, side, 1);
}

TEST(Deconvolution, LadderEqualsSeparateRuns) {
  // A colour disc bright enough for the protection, with noise.
  const ImageBuf grey = blurred_disc(4.0f, 20.0f, 96);
  const std::vector<float> noise = test::noise_plane(96, 96 * 3, 5);
  ImageBuf pic(96, 96, 3);
  const std::array<float, 3> tint{1.0f, 0.85f, 0.7f};
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 96 * 96; ++i)
      pic.data[c * 96 * 96 + i] = tint[c] * grey.data[i] + 0.004f * (noise[c * 96 * 96 + i] - 0.5f);
  const std::vector<std::size_t> keep{12, 9, 5};
  deconvolve::Deconvolver ladder(pic, true, 4.0f, keep);
  // Largest first, then kept counts, a count not kept (a fresh run), and back up.
  for (const std::size_t n : {12u, 9u, 5u, 3u, 12u, 0u}) {
    // The ladder's answer may not depend on what was asked before: going back up to 12 after a
    // fresh run at 3 must give the same bits as a separate deconvolution.
    EXPECT_TRUE(test::same_bits(ladder.at(n).data, deconvolve::deconvolve(pic, n, true, 4.0f).data)) << n;
  }
  const ImageBuf one = with_threads(1, [&] { return deconvolve::Deconvolver(pic, false, 4.0f).at(7); });
  EXPECT_TRUE(test::same_bits(one.data, deconvolve::deconvolve(pic, 7, false, 4.0f).data));
}

// The progress hook hears each iteration's share of the count, in order,
// and changes nothing in the result.
TEST(Deconvolution, ProgressHearsEveryIteration) {
  const ImageBuf pic = blurred_disc(4.0f, 20.0f, 64);
  std::vector<float> heard;
  const ImageBuf with_hook = deconvolve::deconvolve(pic, 8, true, 4.0f, [&](float f) { heard.push_back(f); });
  EXPECT_TRUE(test::same_bits(with_hook.data, deconvolve::deconvolve(pic, 8, true, 4.0f).data));
  // A wrong count must stop the test here, because the loop below indexes eight entries.
  ASSERT_EQ(heard.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(heard[i], static_cast<float>(i + 1) / 8.0f) << i;
  // Nothing to iterate: nothing heard.
  heard.clear();
  (void)deconvolve::deconvolve(pic, 0, true, 4.0f, [&](float f) { heard.push_back(f); });
  EXPECT_TRUE(heard.empty());
}

TEST(RestorationDecision, LimbBlurOfAUniformDisc) {
  const ImageBuf disc = blurred_disc(4.0f, 100.0f, 300);
  // The box is given by its corners: the centre is 150 and the radius 100, so the disc spans 50 to
  // 250 on both axes.
  const auto blur = deconvolve::measure_limb_blur(disc, {50, 50, 250, 250});
  ASSERT_TRUE(blur);
  EXPECT_NEAR(blur->fwhm, 4.0f, 0.4f);
  EXPECT_GE(blur->rays, 45u);
  // This box is only 15 px wide, which leaves no usable limb, and the measurement must decline
  // rather than return a poor number.
  EXPECT_FALSE(deconvolve::measure_limb_blur(disc, {140, 140, 155, 300}));
}

TEST(RestorationDecision, ArithmeticAndRefusals) {
  EXPECT_EQ(deconvolve::restoration_iterations(2.3f, 200), 2u);
  EXPECT_EQ(deconvolve::restoration_iterations(2.3f, 50), 1u);
  EXPECT_EQ(deconvolve::restoration_rungs(24), (std::vector<std::uint64_t>{24, 18, 12, 8, 5}));
  EXPECT_EQ(deconvolve::restoration_rungs(2), (std::vector<std::uint64_t>{2}));
  const auto env = test::fixed_env({});
  const deconvolve::RestorationLimits limits{0.02f, 1.8f, 1.02f};
  const ImageBuf disc = blurred_disc(4.0f, 100.0f, 300);
  auto none = deconvolve::decide_restoration(disc, {140, 140, 150, 300}, 500, 1.0f, limits, env);
  EXPECT_EQ(none.note, "No restoration: the limb did not give a blur measurement worth trusting.");
  EXPECT_FALSE(none.applied);
  EXPECT_TRUE(test::same_bits(none.picture.data, disc.data));
  // With a scale of 3, a limb about 4 px wide in the picture is about 1.3 px in camera pixels. The
  // result keeps the width in picture pixels, so the expected note divides it by 3.
  const auto sharp = deconvolve::decide_restoration(disc, {50, 50, 250, 250}, 500, 3.0f, limits, env);
  EXPECT_EQ(sharp.note, fmt::format("No restoration: the limb is already {:.1f} px across at the camera's "
                                    "scale, which is as sharp as this sampling records.",
                                    sharp.fwhm / 3.0f));
  const auto thin = deconvolve::decide_restoration(disc, {50, 50, 250, 250}, 1, 1.0f, limits, env);
  EXPECT_EQ(thin.note, fmt::format("No restoration: 1 frames is too thin a stack to sharpen a {:.1f} px "
                                   "blur without amplifying grain faster than detail.",
                                   thin.fwhm));
  // The measure saturates near 5 px by design, so a small body shows the limb-darkening refusal.
  const ImageBuf soft = blurred_disc(8.0f, 20.0f, 120);
  // The disc of radius 20 around 60 fills the box from 40 to 80, which is the 40 px body in the
  // note. The last check asks for a limb wider than 4 px, a tenth of that body.
  const auto limb = deconvolve::decide_restoration(soft, {40, 40, 80, 80}, 500, 1.0f, limits, env);
  EXPECT_EQ(limb.note, fmt::format("No restoration: the limb rises over {:.1f} px on a body 40 px across, "
                                   "which is the planet's own limb darkening rather than a blur that can "
                                   "be undone.",
                                   limb.fwhm));
  EXPECT_GT(limb.fwhm, 4.0f);
}

std::vector<stars::StarRecord> stars_of(std::initializer_list<float> widths, float ecc = 0.2f) {
  std::vector<stars::StarRecord> s;
  for (float w : widths) {
    stars::StarRecord r;
    r.fwhm = w;
    r.eccentricity = ecc;
    s.push_back(r);
  }
  return s;
}

TEST(DeepSkyDeconvolution, StarPsfAndIterations) {
  // Eleven stars are too few, even when all of them agree exactly.
  EXPECT_FALSE(deconvolve::star_psf(stars_of({3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3})));
  // Without the 20 px entry twelve widths remain, eight of them exactly 3, so the median absolute
  // deviation is 0 and the small fixed spread decides. A band of 3 ± 0.125 keeps 2.9 and 3.1 along
  // with the eight.
  const auto psf = deconvolve::star_psf(stars_of({3, 3.1f, 2.9f, 3, 3, 3.2f, 3, 3, 2.8f, 3, 3, 3, 20}));
  ASSERT_TRUE(psf);
  EXPECT_EQ(psf->stars_used, 10u);  // 20 px is no candidate; 2.8 and 3.2 fall outside 2.5 x 0.05
  EXPECT_FLOAT_EQ(psf->fwhm, 3.0f);
  // Twelve stars are present, but only seven agree on a width. The number of stars left after the
  // outliers go has to suffice, not just the number put in.
  EXPECT_FALSE(deconvolve::star_psf(stars_of({3, 3, 3, 3, 3, 3, 3, 8, 9, 10, 11, 11.5f})));
  SceneMeasurement scene;
  scene.object_snr = 64;
  scene.bright_snr = 20;
  scene.relative_noise = 0.05f;
  const deconvolve::StarPsf round{20, 2.2f, 0.2f};
  EXPECT_EQ(deconvolve::deep_sky_iterations(2.2f, round, scene), 18u);
  scene.object_snr = 4;
  EXPECT_EQ(deconvolve::deep_sky_iterations(2.2f, round, scene), 3u);
  // The signal is the same as in the check above; the narrower width of 1.9 alone brings the count
  // down to 0.
  EXPECT_EQ(deconvolve::deep_sky_iterations(1.9f, round, scene), 0u);
  scene.object_snr = 1e9f;
  // An absurdly high signal and a wide blur still end at 24 iterations, so the count is bounded.
  EXPECT_EQ(deconvolve::deep_sky_iterations(9.0f, round, scene), 24u);
}

TEST(DeepSkyDeconvolution, StarlessMasterIsLeftAlone) {
  const ImageBuf master = noisy_picture(96, 64, 3, 0.1f, 0.001f);
  const auto out = deconvolve::deconvolve_deep_sky(master, false, SceneMeasurement{}, 1.0f, test::fixed_env({}));
  EXPECT_EQ(out.note, "Not enough unsaturated stars to measure the blur, so no deconvolution was attempted.");
  EXPECT_FALSE(out.applied);
  EXPECT_FALSE(out.psf);
  // A refusal still hands back a full picture, so a caller can go on with it without looking at
  // the applied flag.
  EXPECT_TRUE(test::same_bits(out.picture.data, master.data));
}

TEST(DualBandDenoise, OffGivesACopyAndSaysSo) {
  const auto plane = test::noise_plane(40, 40, 2);
  // The settings come in through a lookup built here, so the result does not hinge on the
  // environment of the process that runs the tests.
  const auto out = dualband::denoise_line(plane, 40, 40, test::fixed_env({{"NIGHTLOOM_LEARNED_OFF", ""}}));
  EXPECT_FALSE(out.learned);
  EXPECT_EQ(out.plane, plane);
}

}  // namespace
}  // namespace nightloom
