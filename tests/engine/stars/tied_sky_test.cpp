// The sky grid and the detector on planes where more than half of a tile's
// samples share one value: a sky clipped at a floor, as a normalised plane
// with everything below a quantile set to 0 gives, a sky held at a ceiling,
// and quantised samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/stars/star_background.hpp"
#include "engine/stars/stars.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::stars {
namespace {

namespace ts = testsupport;

// v -> max(v - floor, 0): everything at or below the floor becomes exactly 0.
void clip_at_floor(ImageBuf& img, float floor) {
  for (float& v : img.data) v = std::max(v - floor, 0.0f);
}

// A plane of Gaussian noise (mean 0, the given sigma), one tile of 256.
std::vector<float> gaussian_plane(double sigma, std::uint64_t seed) {
  ImageBuf img(256, 256, 1);
  ts::add_gaussian_noise(img, sigma, seed);
  return img.data;
}

// Noise of a Gaussian sky clipped at mean + z0 sigma: the tied share is
// Phi(z0); the differing samples are the tail above the clip, and 1.4826 x
// their median deviation from it is (Phi^-1(1 - (1 - Phi(z0)) / 2) - z0) x
// 1.4826 sigma. With fewer than a quarter differing, the floor stays.
TEST(TiedSky, ClippedGaussianSkyNoise) {
  struct Row {
    double z0;
    double sigmas;  // expected noise in units of the sky's sigma
    double tolerance;
  };
  const Row rows[] = {
      {0.1, 0.9467, 0.03},  // 54% tied: close to the sky's own sigma
      {0.3, 0.8511, 0.03},  // 62% tied
      {0.6, 0.7314, 0.03},  // 73% tied
      {1.2, 0.0, 0.0},      // 88% tied: the 12% left are too few, the floor stays
  };
  const double sigma = 0.01;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.z0);
    std::vector<float> p = gaussian_plane(sigma, 21);
    const auto floor = static_cast<float>(row.z0 * sigma);
    for (float& v : p) v = std::max(v - floor, 0.0f);
    const BackgroundGrid g = background_grid(p, 256, 256, 256);
    ASSERT_EQ(g.noises.size(), 1u);
    EXPECT_EQ(g.levels[0], 0.0f);
    if (row.sigmas == 0.0) {
      EXPECT_EQ(g.noises[0], 1e-7f);
    } else {
      EXPECT_NEAR(g.noises[0] / sigma, row.sigmas, row.tolerance);
    }
  }
}

// The same at a ceiling, and on samples quantised to whole steps: the
// differing samples are all one step from the tie, so the noise is exactly
// 1.4826 steps (never 0 again, as a spread about their own median would be).
TEST(TiedSky, CeilingAndQuantisedSamples) {
  const double sigma = 0.01;
  std::vector<float> ceiling = gaussian_plane(sigma, 22);
  const auto cap = static_cast<float>(-0.3 * sigma);  // 62% held at the cap
  for (float& v : ceiling) v = std::min(v, cap);
  const BackgroundGrid c = background_grid(ceiling, 256, 256, 256);
  EXPECT_EQ(c.levels[0], cap);
  EXPECT_NEAR(c.noises[0] / sigma, 0.8511, 0.03);

  const float step = 1.0f / 255.0f;
  std::vector<float> quantised = gaussian_plane(0.45 * step, 23);
  std::size_t tied = 0;
  for (float& v : quantised) {
    v = (40.0f + std::nearbyint(v / step)) * step;
    tied += v == 40.0f * step;
  }
  ASSERT_GT(tied, quantised.size() / 2);
  ASSERT_LT(4 * tied, 3 * quantised.size());
  const BackgroundGrid q = background_grid(quantised, 256, 256, 256);
  EXPECT_EQ(q.levels[0], 40.0f * step);
  EXPECT_EQ(q.noises[0], 1.4826f * (41.0f * step - 40.0f * step));
}

// Known truth: Gaussian stars on a noisy sky, clipped at a floor above the
// sky's median so that over half of every tile is exactly 0. Every star is
// found at its place, and the sky floods into no region.
TEST(TiedSky, ClippedSkyKeepsEveryStarAndFloodsNothing) {
  const std::size_t w = 640, h = 448;
  const double sky = 0.1, sigma = 0.01, star_sigma = 1.6;
  std::vector<ts::Star> truth;
  ts::Rng rng(5);
  for (std::size_t j = 0; j < 7; ++j) {
    for (std::size_t i = 0; i < 10; ++i) {
      const double amplitude = sigma * (8 + 22 * rng.uniform());  // 8 to 30 sigma
      truth.push_back({32 + 64.0 * i + rng.uniform() - 0.5, 32 + 64.0 * j + rng.uniform() - 0.5,
                       2 * std::numbers::pi * star_sigma * star_sigma * amplitude,
                       ts::fwhm_from_sigma(star_sigma)});
      // A second star off the tile centre, where the grid blends tiles.
      truth.push_back({10 + 64.0 * i + 8 * rng.uniform(), 10 + 64.0 * j + 8 * rng.uniform(),
                       2 * std::numbers::pi * star_sigma * star_sigma * amplitude,
                       ts::fwhm_from_sigma(star_sigma)});
    }
  }
  const ts::PsfOptions psf{ts::PsfShape::gaussian, 4.765, ts::PsfSampling::point};
  ImageBuf base = ts::render_star_field(w, h, truth, psf).image;
  ts::add_sky(base, ts::Sky{sky});
  ts::add_gaussian_noise(base, sigma, 6);
  // A star covers about pi * (2.5 star sigma)^2 = 50 pixels above 5 noise
  // sigma at its brightest; a flooded region is far larger.
  constexpr std::uint64_t kFewStarAreas = 200;

  for (const double z0 : {0.1, 0.3, 0.5}) {
    SCOPED_TRACE(z0);
    ImageBuf img = base.clone();
    clip_at_floor(img, static_cast<float>(sky + z0 * sigma));
    const StarList s = detect_stars(img.plane(0), w, h, standard_options());
    std::size_t untied_tiles = 0, quiet_tiles = 0;
    for (std::size_t t = 0; t < s.background.levels.size(); ++t) {
      untied_tiles += s.background.levels[t] != 0.0f;  // over half of every tile is 0
      quiet_tiles += s.background.noises[t] < 0.5 * sigma;
    }
    EXPECT_EQ(untied_tiles, 0u);
    EXPECT_EQ(quiet_tiles, 0u);
    EXPECT_TRUE(s.blobs.empty());
    EXPECT_EQ(s.extended_fraction, 0.0f);
    std::uint64_t largest = 0;
    for (const StarRecord& r : s.stars) largest = std::max(largest, r.pixels);
    EXPECT_LE(largest, kFewStarAreas);
    std::size_t found = 0;
    double worst = 0;
    for (const ts::Star& t : truth) {
      double best = 1e9;
      for (const StarRecord& r : s.stars) best = std::min(best, std::hypot(r.x - t.x, r.y - t.y));
      worst = std::max(worst, best);
      found += best <= 0.5;
    }
    EXPECT_EQ(found, truth.size()) << "worst " << worst;
    EXPECT_LE(s.stars.size(), truth.size() + truth.size() / 10);  // few false stars
  }
}

}  // namespace
}  // namespace nightloom::stars
