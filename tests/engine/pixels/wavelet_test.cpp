/*
 * Checks the à trous wavelet code against a plain reference smoothing that is written out in this
 * file. The tests first pin one smoothing to the reference bit for bit, then build expected layers
 * by repeating the reference with doubled steps, and last check that adding layers back onto the
 * residual restores the plane. Noise planes come from fixed seeds, so failures repeat. Several
 * cases run under a limit of one and of eight threads, since the result must not depend on how
 * rows are split.
 */
#include "engine/pixels/wavelet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <span>
#include <cstdint>
#include <vector>

#include "engine/planes.hpp"
#include "util/parallel.hpp"

namespace nightloom::wavelet {
namespace {

/// Direct transcription of one smoothing: five taps per sample, mirrored
/// with |j|, a second reflection and a clamp, positions in 64-bit integers.
std::vector<float> reference_smooth(const std::vector<float>& in, std::int64_t w, std::int64_t h,
                                    std::int64_t s) {
  // The weights are 1, 4, 6, 4 and 1 sixteenths. They are exact in binary and sum to 1, so they
  // add no rounding error of their own.
  const float k[5] = {1.0f / 16, 1.0f / 4, 3.0f / 8, 1.0f / 4, 1.0f / 16};
  // For n = 5, j = -6 becomes 6 and then 2 * 4 - 6 = 2. The clamp catches positions that two
  // reflections cannot bring back inside; with n = 1 they all end at 0.
  auto mirror = [](std::int64_t j, std::int64_t n) {
    std::int64_t m = j < 0 ? -j : j;
    if (m >= n) m = 2 * (n - 1) - m;
    return m < 0 ? 0 : (m > n - 1 ? n - 1 : m);
  };
  std::vector<float> a(in.size(), 0.0f), b(in.size(), 0.0f);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      float sum = 0.0f;
      // Float addition is not associative, so the taps are added from the lowest offset to the
      // highest. Another order could change the last bit and fail the bitwise tests.
      for (int t = 0; t < 5; ++t) sum += in[y * w + mirror(x + (t - 2) * s, w)] * k[t];
      a[y * w + x] = sum;
    }
  // The column pass starts only when the row pass is complete, because it reads rows of a both
  // above and below y.
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      float sum = 0.0f;
      for (int t = 0; t < 5; ++t) sum += a[mirror(y + (t - 2) * s, h) * w + x] * k[t];
      b[y * w + x] = sum;
    }
  return b;
}

TEST(AtrousSmooth, WideStepOnANarrowRowReadsTheMirroredColumns) {
  // Step 4 on 5 columns: column 0 reads columns 0, 4, 0, 4, 0, so it becomes
  // a0*(1/16 + 3/8 + 1/16) + a4*(1/4 + 1/4) = a0/2 + a4/2 exactly.
  const std::vector<float> row = {16, 32, 64, 128, 256};
  // With a height of 1 the column pass mirrors all five taps onto the same row, so the expected
  // values below come from the row pass alone.
  const auto out = atrous_smooth(row, 5, 1, 4);
  ASSERT_EQ(out.size(), 5u);
  // The ends of the row are 16 and 256, and half of each gives 8 + 128 = 136.
  EXPECT_EQ(out[0], 8.0f + 128.0f);
  // Column 2 reads -6 -> 6 -> 2, -2 -> 2, 2, 6 -> 2, 10 -> -4 -> 0.
  EXPECT_EQ(out[2], 64.0f * (1.0f / 16 + 1.0f / 4 + 3.0f / 8 + 1.0f / 4) + 16.0f / 16);
  EXPECT_TRUE(test::same_bits(out, reference_smooth(row, 5, 1, 4)));
}

TEST(AtrousSmooth, MatchesDirectFormulaBitForBit) {
  struct Case {
    std::size_t w, h, step;
  };
  // Tiny pictures where steps reach beyond twice the side, a step of 0, steps
  // far beyond any picture, rows longer than one tile and several row bands;
  // and pictures tall enough for many bands of rows at small and large steps.
  const Case cases[] = {
      {1, 1, 1},   {2, 3, 1},     {2, 3, 8},      {3, 2, 2},      {7, 5, 0},
      {33, 17, 4}, {17, 33, 16},  {1100, 3, 2},   {4, 600, 64},   {9, 9, std::size_t{1} << 40},
      {6, 11, 17}, {300, 250, 1}, {300, 250, 64}, {40, 2000, 16}, {40, 2000, 1},
      {23, 130, 8}};
  for (const Case& c : cases) {
    // The seed depends on the size, so pictures of different shapes get different noise, while
    // cases that share a size but not a step get the same input.
    const auto in = test::noise_plane(c.w, c.h, static_cast<std::uint32_t>(c.w * 7 + c.h));
    // The largest step, 2^40, and its double both fit in 64 bits, so the reference positions do
    // not overflow.
    const auto truth = reference_smooth(in, c.w, c.h, static_cast<std::int64_t>(c.step));
    EXPECT_TRUE(test::same_bits(atrous_smooth(in, c.w, c.h, c.step), truth))
        << c.w << "x" << c.h << " step " << c.step;
    // The smoothing into a plane works in bands of rows, as many as the
    // threads allow.
    for (const int threads : {1, 8}) {
      // The limit lives for one pass of the loop, so each thread count covers both calls below and
      // ends before the next.
      const par::ThreadLimit limit(threads);
      // Noise lies in [0, 1) and the weights are positive, so no smoothed sample can be -1. A
      // sample that was never written therefore shows up as a mismatch.
      std::vector<float> into(in.size(), -1.0f);
      ASSERT_TRUE(atrous_smooth_into(in, c.w, c.h, c.step, into));
      EXPECT_TRUE(test::same_bits(into, truth))
          << "into " << c.w << "x" << c.h << " step " << c.step << " threads " << threads;
      // And with a plane for the row pass.
      std::vector<float> with_rows(in.size(), -1.0f), rows(in.size(), -2.0f);
      // The rows plane is filled with -2, another value that cannot occur, so reading a row sample
      // before it is written would spoil the result.
      ASSERT_TRUE(atrous_smooth_into(in, c.w, c.h, c.step, with_rows, rows));
      EXPECT_TRUE(test::same_bits(with_rows, truth))
          << "into with rows " << c.w << "x" << c.h << " step " << c.step << " threads " << threads;
    }
  }
}

// Each call breaks one rule for a 6 x 4 plane, which needs 24 samples. The fill values 7 and 5
// then prove that a refused call wrote nothing.
TEST(AtrousSmooth, IntoRefusesAWrongSizeOrThePlaneItself) {
  auto in = test::noise_plane(6, 4, 3);
  std::vector<float> out(24, 7.0f);
  std::vector<float> short_out(23, 7.0f);
  EXPECT_FALSE(atrous_smooth_into(in, 6, 4, 1, short_out));
  EXPECT_FALSE(atrous_smooth_into(std::span<const float>(in).first(23), 6, 4, 1, out));
  // Smoothing in place is refused because later samples would read neighbours that had already
  // been overwritten.
  EXPECT_FALSE(atrous_smooth_into(in, 6, 4, 1, in));
  std::vector<float> rows(24, 5.0f);
  // The next three calls pass a row plane that is too short, is the output, or is the input. The
  // fourth has a valid row plane but aliases input and output.
  EXPECT_FALSE(atrous_smooth_into(in, 6, 4, 1, out, short_out));
  EXPECT_FALSE(atrous_smooth_into(in, 6, 4, 1, out, out));
  EXPECT_FALSE(atrous_smooth_into(in, 6, 4, 1, out, in));
  EXPECT_FALSE(atrous_smooth_into(in, 6, 4, 1, in, rows));
  EXPECT_EQ(rows, std::vector<float>(24, 5.0f));
  EXPECT_EQ(out, std::vector<float>(24, 7.0f));
  // The same size and seed give the same noise again, so this compares the input with its
  // untouched state.
  EXPECT_EQ(in, test::noise_plane(6, 4, 3));
}

TEST(Decompose, LayersAreDifferencesOfSuccessiveSmoothings) {
  const std::size_t w = 45, h = 31;
  const auto in = test::noise_plane(w, h, 3);
  const WaveletLayers d = decompose(in, w, h, 4);
  ASSERT_EQ(d.layers.size(), 4u);
  std::vector<float> current = in;
  for (std::size_t i = 0; i < 4; ++i) {
    // The step doubles per level: 1, 2, 4, 8. Each level smooths the previous smoothing, not the
    // input.
    const auto smoothed = reference_smooth(current, w, h, std::int64_t{1} << i);
    std::vector<float> layer(current.size());
    for (std::size_t k = 0; k < layer.size(); ++k) layer[k] = current[k] - smoothed[k];
    EXPECT_TRUE(test::same_bits(d.layers[i], layer)) << "layer " << i;
    current = smoothed;
  }
  // After the last level, current holds the fourth smoothing, which is what the layers leave over.
  EXPECT_TRUE(test::same_bits(d.residual, current));
}

TEST(Decompose, ConstantPlaneHasZeroLayers) {
  // 0.5 times each B3 weight is exact, so the smoothing returns 0.5 exactly.
  const std::vector<float> flat(20 * 13, 0.5f);
  const WaveletLayers d = decompose(flat, 20, 13, 5);
  ASSERT_EQ(d.layers.size(), 5u);
  for (const auto& layer : d.layers)
    for (float v : layer) ASSERT_EQ(v, 0.0f);
  for (float v : d.residual) ASSERT_EQ(v, 0.5f);
  // Any other constant keeps its layers at float-error level.
  const std::vector<float> other(20 * 13, 0.3f);
  // 0.3 is not exact in binary, so its weighted sums may round and the checks need a tolerance.
  const WaveletLayers e = decompose(other, 20, 13, 5);
  for (const auto& layer : e.layers)
    for (float v : layer) ASSERT_NEAR(v, 0.0f, 1e-7f);
  for (float v : e.residual) ASSERT_NEAR(v, 0.3f, 1e-6f);
}

TEST(Reconstruct, GivesThePlaneBack) {
  for (const std::size_t levels : {1u, 3u, 6u}) {
    const std::size_t w = 77, h = 52;
    const auto in = test::noise_plane(w, h, static_cast<std::uint32_t>(levels));
    // Subtracting and adding back in floats rounds at each level, so the plane returns within a
    // tolerance and not bit for bit.
    const auto back = reconstruct(decompose(in, w, h, levels));
    ASSERT_EQ(back.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_NEAR(back[i], in[i], 1e-5f) << levels << " " << i;
  }
}

TEST(Reconstruct, ZeroingTheFinestLayerLeavesTheFirstSmoothing) {
  const std::size_t w = 64, h = 40;
  const auto in = test::noise_plane(w, h, 11);
  WaveletLayers d = decompose(in, w, h, 4);
  // The layers telescope: layer 0 is the input minus the first smoothing, and the other layers
  // plus the residual add up to that smoothing.
  std::fill(d.layers[0].begin(), d.layers[0].end(), 0.0f);
  const auto out = reconstruct(d);
  const auto smooth = atrous_smooth(in, w, h, 1);
  double detail_left = 0.0, detail_in = 0.0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_NEAR(out[i], smooth[i], 1e-5f) << i;
    detail_left += std::fabs(out[i] - smooth[i]);
    detail_in += std::fabs(in[i] - smooth[i]);
  }
  // What remains is rounding error only. The ratio shows that the input had real detail to remove,
  // which the tolerance alone would not prove.
  EXPECT_GT(detail_in, 1000.0 * detail_left);
}

TEST(Reconstruct, AddsLayersInOrderOverTheSharedLength) {
  WaveletLayers d;
  d.residual = {1.0f, 2.0f, 3.0f, 4.0f};
  // The residual has four samples, the layers two and five. Sample 0 is 1 + 10 + 100 = 111, sample
  // 2 skips the short layer for 3 + 300 = 303, and the surplus 500 is dropped.
  d.layers = {{10.0f, 20.0f}, {100.0f, 200.0f, 300.0f, 400.0f, 500.0f}};
  EXPECT_EQ(reconstruct(d), (std::vector<float>{111.0f, 222.0f, 303.0f, 404.0f}));
  // Order matters in floats: 1e8 + 1 - 1e8 is 0 when added in this order.
  WaveletLayers e;
  // Neighbouring floats near 1e8 are 8 apart, so adding 1 changes nothing. Adding -1e8 first would
  // leave 1 instead of 0.
  e.residual = {1e8f};
  e.layers = {{1.0f}, {-1e8f}};
  EXPECT_EQ(reconstruct(e), std::vector<float>{0.0f});
}

TEST(Decompose, LevelEdgeCases) {
  const auto in = test::noise_plane(6, 4);
  // With no levels nothing is smoothed, so the residual is the input itself.
  const WaveletLayers none = decompose(in, 6, 4, 0);
  EXPECT_TRUE(none.layers.empty());
  EXPECT_TRUE(test::same_bits(none.residual, in));
  // Far more levels than steps that fit: capped, and still invertible.
  const WaveletLayers many = decompose(in, 6, 4, 1000);
  EXPECT_EQ(many.layers.size(), max_levels);
  const auto back = reconstruct(many);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(back[i], in[i], 1e-5f);
  // A plane of the wrong length gives nothing rather than reading past it.
  EXPECT_TRUE(decompose(std::vector<float>(5), 3, 2, 2).residual.empty());
  EXPECT_TRUE(atrous_smooth(std::vector<float>(5), 3, 2, 1).empty());
}

TEST(Decompose, IntoCallerPlanesGivesTheSameBits) {
  for (const auto& [w, h, levels] : {std::array<std::size_t, 3>{97, 61, 5}, {640, 360, 5}, {7, 3, 4}, {16, 9, 0}}) {
    const auto in = test::noise_plane(w, h, 3);
    const WaveletLayers expected = decompose(in, w, h, levels);
    // Planes full of NaN: every sample must be written before it is read.
    std::vector<std::vector<float>> planes(levels, std::vector<float>(w * h, std::nanf("")));
    std::vector<float> residual(w * h, std::nanf("")), rows(w * h, std::nanf(""));
    // The spans point into the vectors of planes, so those must keep their storage while the spans
    // are in use.
    std::vector<std::span<float>> spans(planes.begin(), planes.end());
    for (const int threads : {1, 8}) {
      par::ThreadLimit limit(threads);
      ASSERT_TRUE(decompose_into_planes(in, w, h, spans, residual, rows));
      // The level count must not have been capped, or the loop below would index past the expected
      // layers.
      ASSERT_EQ(expected.layers.size(), levels);
      for (std::size_t i = 0; i < levels; ++i) EXPECT_TRUE(test::same_bits(planes[i], expected.layers[i])) << i;
      EXPECT_TRUE(test::same_bits(residual, expected.residual)) << w << " x " << h;
    }
  }
  // Sizes that do not match write nothing.
  const auto in = test::noise_plane(6, 4);
  std::vector<float> a(24, 1.0f), r(24, 1.0f), rows(24, 1.0f), short_plane(23, 1.0f);
  const std::vector<std::span<float>> good{std::span<float>(a)};
  const std::vector<std::span<float>> bad{std::span<float>(short_plane)};
  EXPECT_FALSE(decompose_into_planes(in, 6, 4, bad, r, rows));
  EXPECT_FALSE(decompose_into_planes(in, 6, 4, good, std::span<float>(short_plane), rows));
  EXPECT_FALSE(decompose_into_planes(std::span<const float>(in).first(23), 6, 4, good, r, rows));
  // The second refused call had a valid layer plane and a short residual, so an unchanged a shows
  // that the sizes are checked before any layer is written.
  EXPECT_TRUE(test::same_bits(a, std::vector<float>(24, 1.0f)));
  EXPECT_TRUE(test::same_bits(r, std::vector<float>(24, 1.0f)));
}

TEST(Decompose, SameBitsForOneAndEightThreads) {
  const std::size_t w = 640, h = 360;
  const auto in = test::noise_plane(w, h, 5);
  WaveletLayers one, eight;
  std::vector<float> back_one, back_eight;
  {
    par::ThreadLimit limit(1);
    one = decompose(in, w, h, 5);
    // Reconstruction runs inside the same limit, so both directions are compared between thread
    // counts.
    back_one = reconstruct(one);
  }
  {
    par::ThreadLimit limit(8);
    eight = decompose(in, w, h, 5);
    back_eight = reconstruct(eight);
  }
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_TRUE(test::same_bits(one.layers[i], eight.layers[i])) << i;
  EXPECT_TRUE(test::same_bits(one.residual, eight.residual));
  EXPECT_TRUE(test::same_bits(back_one, back_eight));
}

}  // namespace
}  // namespace nightloom::wavelet
