/*
 * Checks the pieces of correlation-based frame alignment, then the whole of align_by_correlation.
 * The early tests feed small hand-made planes to binning, padding, smoothing, rotation and phase
 * correlation, and compare with values worked out by hand. The middle group covers the decisions
 * between those steps: grid and tile geometry, the turns to try, the ranking of candidates and the
 * wording of refusals. The last group renders pairs of frames from one shared list of blobs or
 * stars, moved by a known transform. A result maps frame pixels to reference pixels, so it is
 * compared with the inverse of the transform used for rendering.
 */
#include "engine/registration/correlate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <vector>

#include "engine/stars/stars.hpp"
#include "engine/planes.hpp"
#include "engine/registration_fixtures.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::corralign {
namespace {

namespace ts = testsupport;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Broad overlapping blobs of many sizes plus a dense speckle of faint
// 0.8..1.5 px grains (about one per `speckle_area` pixels), far too faint
// and crowded to be detected as stars: the fine granulation is what the
// tiles' plain correlation needs for a sharp peak.
std::vector<ts::Star> texture_blobs(std::size_t w, std::size_t h, std::size_t count,
                                    std::uint64_t seed, std::size_t speckle_area = 0) {
  ts::Rng rng(seed);
  std::vector<ts::Star> blobs;
  for (std::size_t i = 0; i < count; ++i) {
    ts::Star s;
    // Centres may lie up to 60 px outside the frame, so a shifted rendering brings in new content
    // at its edges instead of an empty strip.
    s.x = rng.uniform(-60, static_cast<double>(w) + 60);
    s.y = rng.uniform(-60, static_cast<double>(h) + 60);
    s.fwhm_px = rng.uniform(4, 30);
    // Flux grows with the square of the width, which keeps flux / fwhm^2 between 0.02 and 0.1 for
    // narrow and broad blobs alike.
    s.flux = rng.uniform(0.02, 0.1) * s.fwhm_px * s.fwhm_px;
    s.ellipticity = rng.uniform(0, 0.6);
    s.angle_deg = rng.uniform(0, 180);
    blobs.push_back(s);
  }
  // A speckle_area of 0 means no grains and also avoids the division by zero. For 1024 x 768 and
  // an area of 6 this gives 1064 * 808 / 6 = 143285 grains.
  const std::size_t grains = speckle_area == 0 ? 0 : (w + 40) * (h + 40) / speckle_area;
  for (std::size_t i = 0; i < grains; ++i) {
    ts::Star s;
    s.x = rng.uniform(-20, static_cast<double>(w) + 20);
    s.y = rng.uniform(-20, static_cast<double>(h) + 20);
    s.fwhm_px = rng.uniform(0.8, 1.5);
    s.flux = rng.uniform(0.1, 0.5);
    blobs.push_back(s);
  }
  return blobs;
}

// Draws `content` after moving it by `to_frame`. Two calls with the same content and different
// transforms give a pair with a known true alignment; their noise seeds must differ, or the
// identical noise would itself correlate at zero shift.
ImageBuf render(std::size_t w, std::size_t h, const std::vector<ts::Star>& content,
                const ts::Affine& to_frame, std::uint64_t noise_seed) {
  ts::PsfOptions psf;
  psf.sampling = ts::PsfSampling::point;
  auto field = ts::render_star_field(w, h, ts::transform_stars(content, to_frame), psf);
  ts::add_sky(field.image, {0.1, 0, 0, 0});
  ts::add_gaussian_noise(field.image, 0.002, noise_seed);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(field.image);
}

using test::corner_error;

// ------------------------------------------------------------ primitives

TEST(BinPlane, BlockMeansDropTheRemainderAndCountNaNAsZero) {
  // With blocks of 3, a 10 x 7 plane gives 3 x 2 blocks from its first 9 columns and 6 rows.
  // Sample (4, 1) falls in block (1, 0), whose mean becomes (8 + 10) / 9. The NaN adds 0 but still
  // counts in the divisor, hence 8 / 9 and not 1.
  std::vector<float> p(10 * 7, 1.0f);
  p[0] = kNaN;              // block (0, 0): eight ones and a NaN
  p[1 * 10 + 4] = 10.0f;    // block (1, 0)
  p[6 * 10 + 9] = 1000.0f;  // dropped row and column
  const auto b = bin_plane(p, 10, 7, 3);
  ASSERT_EQ(b.size(), 3u * 2u);
  EXPECT_FLOAT_EQ(b[0], 8.0f / 9.0f);
  EXPECT_FLOAT_EQ(b[1], 18.0f / 9.0f);
  for (std::size_t i = 2; i < 6; ++i) EXPECT_FLOAT_EQ(b[i], 1.0f) << i;
  // A factor of 1 keeps all 70 samples and leaves the NaN in place, unlike the averaging path. A
  // factor of 0 gives an empty plane.
  EXPECT_EQ(bin_plane(p, 10, 7, 1).size(), 70u);
  EXPECT_TRUE(std::isnan(bin_plane(p, 10, 7, 1)[0]));
  EXPECT_TRUE(bin_plane(p, 10, 7, 0).empty());
}

// The width of 40 exceeds the padded side of 32. The result still has the full 32 * 32 samples, so
// a caller can go on indexing it by the padded size.
TEST(PaddedPlanes, OversizedInputsGiveNoDataInsteadOfOverrunning) {
  const std::vector<float> p = test::noise_plane(40, 20, 1);
  EXPECT_EQ(prepare_plane(p, 40, 20, 32), std::vector<float>(32 * 32, 0.0f));
  EXPECT_EQ(rotate_plane(std::vector<float>(32 * 32, 1.0f), 32, 40, 20, 0.1f),
            std::vector<float>(32 * 32, 0.0f));
}

TEST(PaddedPlanes, ShortPlanesGiveZerosInsteadOfOverrunning) {
  // 40 x 20 stated, 40 x 10 given.
  test::GuardedSamples half(40 * 10, 1.0f);
  ASSERT_TRUE(half.ready());
  // Output sizes follow the stated 40 x 20, not the samples given: 800 after smoothing, 20 * 10
  // after binning by 2. Binning by 1 does not average, so its length check needs a case of its
  // own.
  EXPECT_EQ(gaussian_smooth(half.span(), 40, 20), std::vector<float>(40 * 20, 0.0f));
  EXPECT_EQ(bin_plane(half.span(), 40, 20, 2), std::vector<float>(20 * 10, 0.0f));
  EXPECT_EQ(bin_plane(half.span(), 40, 20, 1), std::vector<float>(40 * 20, 0.0f));
}

TEST(PreparePlane, ConstantPlaneBecomesZerosAndOutputIsPadded) {
  // A flat plane has no spread to divide by. The exact comparison with 0 also fails on NaN, so it
  // would catch a 0 / 0 in the standardisation.
  const std::vector<float> flat(40 * 30, 0.7f);
  const auto z = prepare_plane(flat, 40, 30, 64);
  ASSERT_EQ(z.size(), 64u * 64u);
  for (float v : z) ASSERT_EQ(v, 0.0f);
}

TEST(PreparePlane, StandardisesWindowsAndClipsOutliers) {
  // Noise plus one huge outlier: the robust scale ignores it, the clip holds
  // the outlier at m + 40 sigma and its box neighbours (whose box mean it
  // inflates) at m - 8 sigma; the window zeroes the first and last rows and
  // columns; the padding stays 0.
  constexpr std::size_t w = 64, h = 48, n = 128;
  // The input has a row stride of w = 64 and the padded output one of n = 128, so input sample 20
  // * w + 30 is found again at 20 * n + 30.
  std::vector<float> p = test::noise_plane(w, h, 5);
  p[20 * w + 30] = 1e6f;
  p[40 * w + 50] = kNaN;
  const auto out = prepare_plane(p, w, h, n);
  for (std::size_t x = 0; x < w; ++x) {
    EXPECT_EQ(out[x], 0.0f);
    EXPECT_EQ(out[(h - 1) * n + x], 0.0f);
  }
  for (std::size_t y = 0; y < n; ++y) {
    if (y < h) {
      EXPECT_EQ(out[y * n], 0.0f);
      EXPECT_EQ(out[y * n + w - 1], 0.0f);
    }
    // Rows that hold picture data are checked from column w onwards, rows below the picture from
    // column 0, so together the loops cover the whole padding.
    for (std::size_t x = y < h ? w : 0; x < n; ++x)
      ASSERT_EQ(out[y * n + x], 0.0f) << x << "," << y;
  }
  // The expected window is the product of two raised cosines that reach 0 at the first and last
  // sample. Dividing an output value by it recovers the standardised value, which works for
  // interior pixels but not on the border, where the divisor is 0.
  const auto window = [](std::size_t x, std::size_t y) {
    return (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(y) / (h - 1))) *
           (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(x) / (w - 1)));
  };
  EXPECT_NEAR(out[20 * n + 30] / window(30, 20), 40.0, 1e-3);
  // These two pixels lie 2 columns and 3 columns plus 3 rows from the outlier at (30, 20). Both
  // hit the lower limit, so the box mean must reach at least 3 px along each axis.
  EXPECT_NEAR(out[20 * n + 28] / window(28, 20), -8.0, 1e-3);
  EXPECT_NEAR(out[17 * n + 33] / window(33, 17), -8.0, 1e-3);
  EXPECT_TRUE(std::isfinite(out[40 * n + 50]));
  // Away from the outlier's box, uniform noise of unit width standardises
  // to about 0.289 / (1.4826 * 0.25) = 0.78.
  double sum_sq = 0, weight = 0;
  // The patch of 16 x 16 samples keeps clear of both the outlier at (30, 20) and the NaN at (50,
  // 40). Dividing the summed squares by the summed squared window gives the rms as if no window
  // had been applied.
  for (std::size_t y = 28; y < 44; ++y)
    for (std::size_t x = 8; x < 24; ++x) {
      sum_sq += out[y * n + x] * out[y * n + x];
      weight += window(x, y) * window(x, y);
    }
  EXPECT_NEAR(std::sqrt(sum_sq / weight), 0.78, 0.12);
}

TEST(GaussianSmooth, ImpulseGivesTheOuterProductOfTheWeights) {
  // The impulse sits 10 px from each edge and the weights reach 5 px, so edge clamping plays no
  // part here.
  constexpr std::size_t n = 21;
  std::vector<float> p(n * n, 0.0f);
  p[10 * n + 10] = 1.0f;
  const auto s = gaussian_smooth(p, n, n);
  // These are samples of a Gaussian with a sigma of 1.5 px, cut off at 5 px and scaled to sum to
  // 1. The centre of the result is thus 0.26601174^2, about 0.0708.
  const double w[11] = {0.0010283804, 0.0075987563, 0.036000773, 0.10936069,
                        0.21300554,   0.26601174,   0.21300554,  0.10936069,
                        0.036000773,  0.0075987563, 0.0010283804};
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      const int dx = static_cast<int>(x) - 10, dy = static_cast<int>(y) - 10;
      const double expected =
          (std::abs(dx) <= 5 && std::abs(dy) <= 5) ? w[dx + 5] * w[dy + 5] : 0.0;
      ASSERT_NEAR(s[y * n + x], expected, 1e-8) << x << "," << y;
    }
  }
}

// The two passes run along rows and then columns, and a NaN sample is left out of its neighbours'
// sums. That order decides which weight each neighbour of the hole loses, so the pixel to its
// right and the one below it get different values.
TEST(GaussianSmooth, NaNStaysAndDoesNotSpreadEdgesClamp) {
  constexpr std::size_t n = 16;
  std::vector<float> p(n * n, 1.0f);
  p[5 * n + 5] = kNaN;
  const auto s = gaussian_smooth(p, n, n);
  EXPECT_TRUE(std::isnan(s[5 * n + 5]));
  for (std::size_t i = 0; i < n * n; ++i) {
    if (i != 5 * n + 5) {
      ASSERT_TRUE(std::isfinite(s[i])) << i;
    }
  }
  // Far from the hole, a flat plane stays flat (the weights sum to 1), edges included.
  EXPECT_NEAR(s[15 * n + 15], 1.0f, 2e-6);
  // The corner is 5 px from the hole along both axes, just within reach. It loses w(5)^2 =
  // 0.0010283804^2, about 1.06e-6, which the tolerance of 2e-6 has to allow.
  EXPECT_NEAR(s[0], 1.0f, 2e-6);
  // Next to the hole its weight is missing and not renormalised: right of
  // it the row pass lost w(1), which the column pass weighs by w(0); below
  // it the column pass meets the hole's NaN at offset -1.
  EXPECT_NEAR(s[5 * n + 6], 1.0 - 0.26601174 * 0.21300554, 2e-6);
  // The two losses differ: right of the hole 0.26601174 * 0.21300554 = 0.0567 is missing and 0.943
  // remains, below it the full 0.213 is missing and 0.787 remains.
  EXPECT_NEAR(s[6 * n + 5], 1.0 - 0.21300554, 2e-6);
}

// The turn is about the centre of the 100 x 80 content, (50, 40), not that of the 128 x 128 padded
// plane, (64, 64). The blob's centroid is measured over the whole plane, and samples outside the
// content must stay 0.
TEST(RotatePlane, FeatureTurnsAboutTheCentre) {
  constexpr std::size_t n = 128, bw = 100, bh = 80;
  const double qx = 75, qy = 30;
  std::vector<float> p(n * n, 0.0f);
  for (std::size_t y = 0; y < bh; ++y)
    for (std::size_t x = 0; x < bw; ++x)
      p[y * n + x] =
          static_cast<float>(std::exp(-((x - qx) * (x - qx) + (y - qy) * (y - qy)) / 8.0));
  const float theta = 0.5f;
  const auto r = rotate_plane(p, n, bw, bh, theta);
  double sx = 0, sy = 0, s = 0;
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      if (x >= bw || y >= bh) {
        ASSERT_EQ(r[y * n + x], 0.0f);
      }
      sx += r[y * n + x] * static_cast<double>(x);
      sy += r[y * n + x] * static_cast<double>(y);
      s += r[y * n + x];
    }
  }
  const double cx = bw / 2.0, cy = bh / 2.0;
  // A positive angle turns +x toward +y. The blob at (75, 30) is offset by (25, -10) from the
  // centre and should land near (76.73, 43.21).
  const double ex = cx + std::cos(theta) * (qx - cx) - std::sin(theta) * (qy - cy);
  const double ey = cy + std::sin(theta) * (qx - cx) + std::cos(theta) * (qy - cy);
  EXPECT_NEAR(sx / s, ex, 0.05);
  EXPECT_NEAR(sy / s, ey, 0.05);
}

TEST(PhaseCorrelate, RecoversASubPixelShift) {
  // Large enough that the window shared by both planes hardly pulls the
  // peak toward zero shift.
  constexpr std::size_t w = 512, n = 1024;
  const auto blobs = texture_blobs(w, w, 10000, 21);
  const ImageBuf a = render(w, w, blobs, ts::Affine{}, 1);
  // B(x) = A(x + d): B moved by d lies on A.
  const ImageBuf b = render(w, w, blobs, ts::Affine::translation(-12.3, 7.6), 2);
  for (bool normalise : {true, false}) {
    // Padding to twice the side gives the circular correlation room, so opposite picture edges do
    // not wrap onto each other at these shifts. Each score mode has its own lower bound, as
    // normalised and plain correlation give scores of different size.
    const auto r = phase_correlate(prepare_plane(a.plane(0), w, w, n),
                                   prepare_plane(b.plane(0), w, w, n), n, normalise);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->dx, 12.3, 0.1) << normalise;
    EXPECT_NEAR(r->dy, -7.6, 0.1) << normalise;
    EXPECT_GT(r->score, normalise ? 3.0f : 1.0f) << normalise;
  }
}

TEST(PhaseCorrelate, SelfZeroAndDegenerateInputs) {
  constexpr std::size_t n = 64;
  const auto p = prepare_plane(test::noise_plane(40, 40, 9), 40, 40, n);
  const auto self = phase_correlate(p, p, n, true);
  // Correlating a plane with itself must give exactly 0, with no sub-pixel remainder from the peak
  // fit. All-zero planes have no peak and give no result in either mode.
  ASSERT_TRUE(self);
  EXPECT_EQ(self->dx, 0.0f);
  EXPECT_EQ(self->dy, 0.0f);
  const std::vector<float> zeros(n * n, 0.0f);
  EXPECT_FALSE(phase_correlate(zeros, zeros, n, true));
  EXPECT_FALSE(phase_correlate(zeros, zeros, n, false));
}

TEST(PhaseCorrelate, PeakPastHalfWrapsToNegative) {
  // A peak at column 16 of 32 stays +16, while 17 becomes 17 - 32 = -15 and 31 becomes -1. Both
  // points share row 5, so dy stays 0.
  constexpr std::size_t n = 32;
  struct Case {
    std::size_t at;
    float expected;
  };
  for (const Case c :
       {Case{n / 2, 16.0f}, Case{n / 2 + 1, -15.0f}, Case{3, 3.0f}, Case{n - 1, -1.0f}}) {
    std::vector<float> a(n * n, 0.0f), b(n * n, 0.0f);
    a[5 * n + c.at] = 1.0f;  // A holds the point c.at columns right of B's
    b[5 * n + 0] = 1.0f;
    const auto r = phase_correlate(a, b, n, false);
    ASSERT_TRUE(r) << c.at;
    EXPECT_NEAR(r->dx, c.expected, 1e-4) << c.at;
    EXPECT_NEAR(r->dy, 0.0f, 1e-4) << c.at;
  }
}

TEST(OverlapAndResidual, CentreDisplacementAndRms) {
  const AffineTransform half{1, 0, 0, 1, 500, 0};
  // The fraction is (1 - |dx| / w) * (1 - |dy| / h) for the displacement of the frame centre. A
  // shift of (-250, 200) on 1000 x 800 gives 0.75 * 0.75, and a shift by the full width gives 0.
  EXPECT_FLOAT_EQ(overlap_fraction(half, 1000, 800), 0.5f);
  EXPECT_FLOAT_EQ(overlap_fraction({1, 0, 0, 1, 1000, 0}, 1000, 800), 0.0f);
  EXPECT_FLOAT_EQ(overlap_fraction({1, 0, 0, 1, -250, 200}, 1000, 800), 0.75f * 0.75f);
  // A half turn about the centre leaves the centre in place.
  EXPECT_FLOAT_EQ(overlap_fraction({-1, 0, 0, -1, 1000, 800}, 1000, 800), 1.0f);
  const std::vector<Point2f> src{{0, 0}, {10, 0}}, dst{{3, 4}, {10, 0}};
  // The first pair is 5 px apart and the second matches, so the mean is taken over both pairs
  // before the root: sqrt((25 + 0) / 2).
  EXPECT_FLOAT_EQ(fit_residual(AffineTransform::identity(), src, dst), std::sqrt(25.0f / 2.0f));
}

// ------------------------------------------------------------ alignment pieces

TEST(CorrelationAlignment, GeometryTurnsAndTiles) {
  // Binning 6000 x 4000 by 24 gives 250 x 166, the remainder of the height being dropped. In both
  // cases here the padded side of 512 is at least twice the longer binned side.
  const CoarseGeometry g = coarse_geometry(6000, 4000);
  EXPECT_EQ(g.bf, 24u);
  EXPECT_EQ(g.bw, 250u);
  EXPECT_EQ(g.bh, 166u);
  EXPECT_EQ(g.n, 512u);
  const CoarseGeometry small = coarse_geometry(200, 150);
  EXPECT_EQ(small.bf, 1u);
  EXPECT_EQ(small.n, 512u);
  // The hint is doubled and rounded to count half-degree steps, with 40 steps to either side: 10.3
  // gives 20.6, then 21, hence -19 to 61. No hint means a centre of 0.
  EXPECT_EQ(trial_steps(10.3f), (std::pair<std::int64_t, std::int64_t>{-19, 61}));
  EXPECT_EQ(trial_steps(std::nullopt), (std::pair<std::int64_t, std::int64_t>{-40, 40}));
  EXPECT_EQ(trial_steps(-0.25f),
            (std::pair<std::int64_t, std::int64_t>{-41, 39}));  // -0.5 rounds away from 0
  const TileLayout t = tile_layout(1024, 768);
  EXPECT_EQ(t.side, 256u);
  // The centre tile comes first, at ((1024 - 256) / 2, (768 - 256) / 2). The others are centred on
  // the quarter points: 1024 / 4 - 128 = 128 and 768 / 4 - 128 = 64, then 768 - 128 = 640 and 576
  // - 128 = 448.
  const std::vector<std::pair<std::size_t, std::size_t>> origins{
      {384, 256}, {128, 64}, {640, 64}, {128, 448}, {640, 448}};
  EXPECT_EQ(t.origins, origins);
  // 300 x 300: tiles of 128, the quarter places collapse onto the edges.
  const TileLayout s = tile_layout(300, 300);
  EXPECT_EQ(s.side, 128u);
  const std::vector<std::pair<std::size_t, std::size_t>> small_origins{
      {86, 86}, {11, 11}, {161, 11}, {11, 161}, {161, 161}};
  EXPECT_EQ(s.origins, small_origins);
  // Across the four sizes tested, the side is the largest power of two within half the shorter
  // side, except that 3000 gives 512 and not 1024.
  EXPECT_EQ(tile_layout(4000, 3000).side, 512u);
  EXPECT_EQ(tile_layout(250, 4000).side, 64u);
}

TEST(CorrelationAlignment, CoarseTransformTurnsAboutTheCentre) {
  // The shift is given in binned pixels and multiplied by the bin factor: (2, -1) * 4 moves the
  // centre (500, 300) by (8, -4). The turn does not affect the centre.
  const AffineTransform t = coarse_transform(0.1f, 2.0f, -1.0f, 4, 1000, 600);
  const Point2f c = t.apply(500, 300);
  EXPECT_NEAR(c.x, 508.0f, 1e-3);
  EXPECT_NEAR(c.y, 296.0f, 1e-3);
  EXPECT_NEAR(std::atan2(t.c, t.a), 0.1f, 1e-6);
  // A coarse shift of 0.8 of the width leaves 20 %.
  const CoarseGeometry g = coarse_geometry(1024, 768);
  // Dividing by the bin factor states the shift in coarse pixels; coarse_transform multiplies it
  // back, so the result does not depend on which factor was chosen.
  const float dx = 0.8f * 1024.0f / static_cast<float>(g.bf);
  EXPECT_NEAR(overlap_fraction(coarse_transform(0, dx, 0, g.bf, 1024, 768), 1024, 768), 0.2f, 1e-6);
}

// Candidates hold their turn in radians, while hints and refusals use degrees; this helper lets
// the tests write degrees throughout. The two shift values are fillers that no test here reads.
CorrCandidate cand(float deg, float score) { return {deg * 0.017453292f, 1.0f, 2.0f, score}; }

// The sort is by falling score and must be stable: the three candidates scoring 4 keep their input
// order of -1, 0 and 1 degrees. An unstable sort could change which turns are tried.
TEST(CorrelationAlignment, EqualScoresKeepTheOrderOfTheTurns) {
  std::vector<CorrCandidate> c{cand(-1, 4), cand(-0.5f, 5), cand(0, 4), cand(0.5f, 6), cand(1, 4)};
  sort_candidates(c);
  std::vector<float> scores, turns;
  for (const auto& x : c) {
    scores.push_back(x.score);
    turns.push_back(x.angle);
  }
  EXPECT_EQ(scores, (std::vector<float>{6, 5, 4, 4, 4}));
  EXPECT_EQ(turns[2], cand(-1, 0).angle);
  EXPECT_EQ(turns[3], cand(0, 0).angle);
  EXPECT_EQ(turns[4], cand(1, 0).angle);
}

TEST(CorrelationAlignment, ChoosingWhatToTry) {
  using K = CorrAlignError::Kind;
  EXPECT_EQ(plan_tries({}, std::nullopt).error().kind, K::NoClearPeak);
  // A weak top without a hint: refused, naming its score and turn.
  const std::vector<CorrCandidate> weak{cand(5, 2.6f), cand(0.5f, 2.5f)};
  // Without a hint the top score must reach 3, and 2.6 does not. The refusal reports the turn
  // converted back to degrees.
  const auto refused = plan_tries(weak, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_FLOAT_EQ(refused.error().ratio, 2.6f);
  EXPECT_NEAR(refused.error().turn, 5.0f, 1e-4);
  // The 0.5 degree candidate scoring 2.5 is tried only within 1 degree of the hint.
  const auto near_hint = plan_tries(weak, 1.2f);
  ASSERT_TRUE(near_hint);
  EXPECT_EQ(near_hint->hinted, std::optional<std::size_t>(1));
  // The 0.5 degree candidate is 0.7 from the hint and scores at least 2, so it is tried. The
  // better-scoring top is left out, since it is neither strong nor near the hint.
  EXPECT_EQ(near_hint->tries, (std::vector<std::size_t>{1}));
  // A hint of 1.6 is 1.1 degrees from the nearest candidate, just outside the limit, so the list
  // is refused as if there were no hint.
  EXPECT_FALSE(plan_tries(weak, 1.6f));
  // Hinted candidates need a score of 2: with hint 5.5 the top (2.6 at 5 degrees) is the hinted
  // one.
  EXPECT_EQ(plan_tries(weak, 5.5f)->hinted, std::optional<std::size_t>(0));
  // Three strong candidates, then the hinted one unless it is among them.
  const std::vector<CorrCandidate> strong{cand(0, 9), cand(3, 8), cand(-2, 7), cand(6, 6),
                                          cand(10, 2.2f)};
  // The candidate at index 3 scores 6 and would pass as strong, but three is the limit. It gets in
  // below through a hint of 6.0, as an extra fourth try.
  EXPECT_EQ(plan_tries(strong, std::nullopt)->tries, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(plan_tries(strong, 10.4f)->tries, (std::vector<std::size_t>{0, 1, 2, 4}));
  EXPECT_EQ(plan_tries(strong, 3.5f)->tries,
            (std::vector<std::size_t>{0, 1, 2}));  // hinted is index 1
  EXPECT_EQ(plan_tries(strong, 6.0f)->tries, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(CorrelationAlignment, RefusalSentences) {
  using K = CorrAlignError::Kind;
  CorrAlignError e{K::TooSmall};
  EXPECT_EQ(e.message(), "the frames differ in size or are too small");
  // Assigning a fresh value resets the fields set for the previous kind, so each sentence is built
  // from its own numbers alone.
  e = {K::NoClearPeak};
  e.ratio = 2.46f;
  e.turn = -3.5f;
  EXPECT_EQ(e.message(),
            "no clear peak: the best was 2.5 times the next at a turn of -3.5 degrees (at least 3 "
            "is needed)");
  e = {K::SmallOverlap};
  e.percent = 20.0f;
  EXPECT_EQ(e.message(), "the match would leave only 20% of the frame overlapping");
  e = {K::TooFewTiles};
  e.good = 2;
  e.tiles = 5;
  EXPECT_EQ(e.message(), "only 2 of 5 tiles gave a clear, consistent peak (at least 3 are needed)");
  e = {K::TilesDisagree};
  e.residual = 1.234f;
  e.turn = 0.5678f;
  e.scale = 1.00612f;
  EXPECT_EQ(e.message(),
            "the tiles disagree: residual 1.23 px, turn off by 0.57 degrees, scale 1.0061");
}

// ------------------------------------------------------------ alignment

TEST(AlignByCorrelation, SizesThatCannotWorkAreRefused) {
  // Each pair has one reason to fail: a height that differs by 1, a width of 127 shared by both
  // frames, or a frame without channels, tried on either side.
  const ImageBuf a(400, 300, 1), b(400, 301, 1), narrow(127, 400, 1), no_samples(400, 300, 0);
  for (const auto& [f, r] : {std::pair{&a, &b}, std::pair{&narrow, &narrow}, std::pair{&no_samples, &a},
                             std::pair{&a, &no_samples}}) {
    const auto out = align_by_correlation(*f, *r, {}, {}, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, CorrAlignError::Kind::TooSmall);
    EXPECT_EQ(out.error().message(), "the frames differ in size or are too small");
  }
}

TEST(AlignByCorrelation, FlatPicturesHaveNoPeak) {
  ImageBuf flat(300, 200, 1);
  std::fill(flat.data.begin(), flat.data.end(), 0.3f);
  // As the tests above show, a constant plane is prepared to zeros and zeros have no peak. No turn
  // yields a candidate, and the refusal therefore reports 0.0 for both ratio and turn.
  const auto out = align_by_correlation(flat, flat, {}, {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CorrAlignError::Kind::NoClearPeak);
  EXPECT_EQ(out.error().message(),
            "no clear peak: the best was 0.0 times the next at a turn of 0.0 degrees (at least 3 "
            "is needed)");
}

// Both sides are above the refused width of 127 and the frames match in size, yet the tiles need
// more room than this. The refusal uses the same kind as the size check at the start.
TEST(AlignByCorrelation, SmallFramesPassTheSearchButNotTheFineStep) {
  constexpr std::size_t w = 240, h = 200;
  const auto blobs = texture_blobs(w, h, 60, 31);
  const ImageBuf ref = render(w, h, blobs, ts::Affine{}, 1);
  const ImageBuf frame = render(w, h, blobs, ts::Affine::translation(5, 3), 2);
  const auto out = align_by_correlation(frame, ref, {}, {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CorrAlignError::Kind::TooSmall);
}

TEST(AlignByCorrelation, StarlessShiftedFrameIsAlignedByTiles) {
  constexpr std::size_t w = 1024, h = 768;
  const auto blobs = texture_blobs(w, h, 0, 41, 6);
  const ImageBuf ref = render(w, h, blobs, ts::Affine{}, 1);
  const ImageBuf frame = render(w, h, blobs, ts::Affine::translation(12, -7), 2);
  // The same call runs on 1 and on 8 threads, and the results are compared byte by byte: the
  // number of threads must not change even the last bit.
  const auto run = [&] { return align_by_correlation(frame, ref, {}, {}, std::nullopt); };
  const auto one = with_threads(1, run);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_NEAR(one->a, 1.0f, 1e-4);
  EXPECT_NEAR(one->d, 1.0f, 1e-4);
  EXPECT_NEAR(one->b, 0.0f, 1e-4);
  EXPECT_NEAR(one->c, 0.0f, 1e-4);
  // The frame shows the content moved by (12, -7), so the way back to the reference is (-12, 7).
  EXPECT_LT(corner_error(*one, ts::Affine::translation(-12, 7), w, h), 0.1);
  const auto many = with_threads(8, run);
  ASSERT_TRUE(many);
  EXPECT_EQ(std::memcmp(&*one, &*many, sizeof(AffineTransform)), 0);
}

TEST(AlignByCorrelation, TurnedStarFieldIsConfirmedByStars) {
  constexpr std::size_t w = 1024, h = 768;
  const auto sky = test::sky_around(w, h, 150, 400, 3.0, 51);
  // Frame -> reference turns by +8 degrees about the centre.
  const ts::Affine to_frame = ts::Affine::similarity(4, -3, -8, 1.0, w / 2.0, h / 2.0);
  const ImageBuf ref = test::noisy_frame(w, h, sky, ts::Affine{}, 0.003, 1);
  const ImageBuf frame = test::noisy_frame(w, h, sky, to_frame, 0.003, 2);
  // The star lists come from detection on the noisy renderings, not from the known sky, so they
  // carry realistic position errors.
  const auto ref_stars = stars::detect_stars(ref.plane(0), w, h, stars::standard_options()).stars;
  const auto frame_stars =
      stars::detect_stars(frame.plane(0), w, h, stars::standard_options()).stars;
  const auto out = align_by_correlation(frame, ref, frame_stars, ref_stars, 8.0f);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NEAR(std::atan2(out->c, out->a) * 180.0 / std::numbers::pi, 8.0, 0.05);
  EXPECT_LT(corner_error(*out, to_frame.inverse(), w, h), 0.1);
  // The stars decided: without them the fine step cannot place this frame.
  const auto bare = align_by_correlation(frame, ref, {}, {}, 8.0f);
  // The kind shows how far the call got: the peak search accepted a turn, and it was the tile step
  // that failed.
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, CorrAlignError::Kind::TooFewTiles);
}

TEST(AlignByCorrelation, ContradictoryTilesAreRefused) {
  // The left and right halves moved apart by 6 px: each tile sees a clean
  // shift, but no single similarity fits them.
  constexpr std::size_t w = 1024, h = 768;
  const auto blobs = texture_blobs(w, h, 0, 61, 6);
  const ImageBuf ref = render(w, h, blobs, ts::Affine{}, 1);
  const ImageBuf left = render(w, h, blobs, ts::Affine::translation(3, 0), 2);
  const ImageBuf right = render(w, h, blobs, ts::Affine::translation(-3, 0), 3);
  // The frame is pieced together from two renderings, so it needs a copy of its own to write into
  // while both sources stay intact.
  ImageBuf frame = left.clone();
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The upper left and lower right quadrants take the +3 px rendering, the other two the -3 px
      // one. Each corner tile then lies within one quadrant. The alternation matters: with a plain
      // left and right split, a change of scale could absorb part of the difference, whereas here
      // the best similarity for the four corners is the identity, leaving 3 px at each.
      const bool upper_left_or_lower_right = (x < w / 2) == (y < h / 2);
      frame.at(0, x, y) = upper_left_or_lower_right ? left.at(0, x, y) : right.at(0, x, y);
    }
  }
  const auto out = align_by_correlation(frame, ref, {}, {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CorrAlignError::Kind::TilesDisagree) << out.error().message();
  EXPECT_GT(out.error().residual, 1.0f);
  EXPECT_EQ(out.error().message().rfind("the tiles disagree: residual ", 0), 0u);
}

}  // namespace
}  // namespace nightloom::corralign
