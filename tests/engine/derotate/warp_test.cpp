/*
 * Checks the warp that turns a planet's picture to another moment, from its rotation rate and
 * filter weights up to whole pictures. Globe scenes are rendered at two times, the earlier picture
 * is warped by the time between them, and the error against the later render is compared with the
 * error of not moving or of moving wrongly. A second, plain implementation serves as reference
 * where two discs differ in geometry. Coverage accompanies the picture throughout: it marks the
 * pixels that received a sample and serves as the mask for the error measures.
 */
#include "engine/derotate/warp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/globe_scene.hpp"
#include "support/warp_oracle.hpp"

namespace nightloom::derotate {
namespace {

constexpr double kWarpPi = std::numbers::pi;
// This is -190 degrees, so the globes stand 10 degrees off the picture's axes and a mix-up of x
// and y cannot pass unseen.
constexpr double axis = -kWarpPi - 10.0 * kWarpPi / 180.0;

// Returns a copy, so a test may change periods or drop the band without touching the values other
// tests read.
PlanetRotation jupiter_rotation() { return *planet_rotation("jupiter"); }

PlanetDisc disc_of(const testsupport::GlobeScene& s) { return {s.cx, s.cy, s.radius_px, s.axis_angle, 0.0}; }

/// RMS of a - b over the pixels where `mask` is above `floor`, first plane.
double rms_where(const ImageBuf& a, const ImageBuf& b, const std::vector<float>& mask, float floor) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    // Written as a negated comparison so that a NaN in the mask is skipped as well.
    if (!(mask[i] > floor)) continue;
    const double d = static_cast<double>(a.data[i]) - b.data[i];
    sum += d * d;
    ++n;
  }
  // A small error over a handful of pixels would prove nothing. The check is an EXPECT because the
  // function returns a value, which gtest's ASSERT macros do not allow; with no pixels the result
  // is 0/0, NaN.
  EXPECT_GT(n, 1000u);
  return std::sqrt(sum / static_cast<double>(n));
}

TEST(DerotationWarp, RotationRateByLatitude) {
  const PlanetRotation j = jupiter_rotation();
  // Rates are turns per second and latitudes are radians. The equatorial rate holds up to 0.157 on
  // either side of the equator, and from 0.2198 on the slower one applies.
  EXPECT_EQ(rotation_rate(j, 0.0), 1.0 / 35430.003);
  EXPECT_EQ(rotation_rate(j, -0.157), 1.0 / 35430.003);
  EXPECT_EQ(rotation_rate(j, 0.2198), 1.0 / 35740.632);
  EXPECT_EQ(rotation_rate(j, -1.0), 1.0 / 35740.632);
  // Between the two limits the rate must fall strictly from sample to sample. A sudden step would
  // leave neighbouring samples equal and fail.
  double last = rotation_rate(j, 0.157);
  for (double phi = 0.16; phi < 0.22; phi += 0.005) {
    const double r = rotation_rate(j, phi);
    EXPECT_LT(r, last);
    last = r;
  }
  EXPECT_EQ(rotation_rate(*planet_rotation("mars"), 0.0), 1.0 / 88642.663);
}

TEST(DerotationWarp, LanczosWeights) {
  EXPECT_EQ(lanczos3(0.0), 1.0);
  // Close to zero the formula divides two vanishing numbers, so the weight has to be exactly 1
  // there.
  EXPECT_EQ(lanczos3(5e-10), 1.0);
  EXPECT_EQ(lanczos3(3.0), 0.0);
  EXPECT_EQ(lanczos3(-3.5), 0.0);
  // Sine of pi is not exactly 0 in floating point, hence a tolerance here, while 3.0 lies at the
  // end of the kernel and gives a true 0.
  EXPECT_NEAR(lanczos3(1.0), 0.0, 1e-15);
  // At 0.5 the formula gives 3 * 1 * 0.5 / 2.467, about 0.608.
  EXPECT_NEAR(lanczos3(0.5),
              3.0 * std::sin(kWarpPi / 2) * std::sin(kWarpPi / 6) / (kWarpPi * kWarpPi / 4), 1e-15);
}

TEST(DerotationWarp, AgreesWithThePlainOracle) {
  // Discs that differ in centre, tilt and size, a long turn across the
  // System I band, and a source disc reaching the picture's border so the
  // bilinear and empty cases occur.
  testsupport::GlobeScene scene = testsupport::banded_jupiter(60.5, 70.25, 58, axis);
  // The disc's left edge lies near x = 60.5 - 58 = 2.5, closer to the border than the three pixels
  // the Lanczos kernel reaches.
  const ImageBuf source = testsupport::render_globe(150, 130, 3, scene);
  const PlanetDisc from{60.5, 70.25, 58, axis, 0.05};
  const PlanetDisc to{90.0, 80.0, 60, axis + 0.02, -0.03};
  for (const double sense : {1.0, -1.0}) {
    const WarpedStack got = warp_to_moment(source, from, to, 180, 160, jupiter_rotation(), 2400.0, sense);
    const testsupport::OracleWarp want = testsupport::oracle_warp(source, from, to, 180, 160, jupiter_rotation(), 2400.0, sense);
    ASSERT_EQ(got.coverage.size(), want.coverage.size());
    std::size_t sampled = 0;
    for (std::size_t i = 0; i < got.coverage.size(); ++i) {
      // Emptiness must agree pixel by pixel, because a tiny positive coverage against 0 would pass
      // the tolerance on the next line.
      ASSERT_EQ(got.coverage[i] > 0.0f, want.coverage[i] > 0.0f) << i;
      EXPECT_NEAR(got.coverage[i], want.coverage[i], 1e-6);
      if (got.coverage[i] > 0.0f) ++sampled;
      for (std::size_t c = 0; c < 3; ++c)
        ASSERT_NEAR(got.picture.data[c * 180 * 160 + i], want.picture.data[c * 180 * 160 + i], 1e-5) << i;
    }
    EXPECT_GT(sampled, 5000u);
  }
}

TEST(DerotationWarp, MatchesTheRenderTenMinutesLater) {
  // The radius is 120 pixels. In 600 s the globe turns about 6 degrees, which moves the surface
  // near the disc's centre by almost 13 pixels.
  testsupport::GlobeScene scene = testsupport::banded_jupiter(160.5, 150.5, 150 * 0.8, axis);
  const ImageBuf before = testsupport::render_globe(320, 300, 3, scene);
  scene.time_s = 600;
  const ImageBuf after = testsupport::render_globe(320, 300, 3, scene);
  const PlanetDisc disc = disc_of(scene);
  const WarpedStack warped = warp_to_moment(before, disc, disc, 320, 300, jupiter_rotation(), 600.0, 1.0);
  const double moved = rms_where(warped.picture, after, warped.coverage, 0.2f);
  // The unmoved picture is measured over the same mask, so both errors cover the same pixels.
  const double still = rms_where(before, after, warped.coverage, 0.2f);
  EXPECT_LE(5.0 * moved, still) << moved << " " << still;
  // The other sense moves the surface the wrong way: no better than not moving.
  const WarpedStack wrong = warp_to_moment(before, disc, disc, 320, 300, jupiter_rotation(), 600.0, -1.0);
  EXPECT_GT(rms_where(wrong.picture, after, wrong.coverage, 0.2f), still);
}

TEST(DerotationWarp, SenseMinusOneTurnsTheOtherWay) {
  testsupport::GlobeScene scene = testsupport::banded_jupiter(130.5, 120.5, 100, axis);
  scene.sense = -1;
  const ImageBuf before = testsupport::render_globe(260, 240, 1, scene);
  scene.time_s = 900;
  const ImageBuf after = testsupport::render_globe(260, 240, 1, scene);
  const PlanetDisc disc = disc_of(scene);
  const WarpedStack minus = warp_to_moment(before, disc, disc, 260, 240, jupiter_rotation(), 900.0, -1.0);
  const WarpedStack plus = warp_to_moment(before, disc, disc, 260, 240, jupiter_rotation(), 900.0, 1.0);
  // Both errors use the coverage of the right warp. With each warp's own mask, the two would be
  // measured over different pixels.
  EXPECT_LE(5.0 * rms_where(minus.picture, after, minus.coverage, 0.2f),
            rms_where(plus.picture, after, minus.coverage, 0.2f));
}

TEST(DerotationWarp, SystemOneTurnsFasterInsideItsBand) {
  // A planet whose equatorial band turns twice as fast: only a model with
  // the band follows it there; outside the blend both models agree.
  testsupport::GlobeScene scene = testsupport::banded_jupiter(130.5, 120.5, 100, axis);
  scene.fast_period_s = scene.period_s / 2;
  const ImageBuf before = testsupport::render_globe(260, 240, 1, scene);
  scene.time_s = 900;
  const ImageBuf after = testsupport::render_globe(260, 240, 1, scene);
  const PlanetDisc disc = disc_of(scene);
  PlanetRotation banded = jupiter_rotation();
  // Both periods come from the scene, so the model and the render agree exactly. The plain model
  // is copied afterwards and differs only in having no band.
  banded.system1->period_s = scene.period_s / 2;
  banded.period_s = scene.period_s;
  PlanetRotation plain = banded;
  plain.system1.reset();
  const WarpedStack with_band = warp_to_moment(before, disc, disc, 260, 240, banded, 900.0, 1.0);
  const WarpedStack without = warp_to_moment(before, disc, disc, 260, 240, plain, 900.0, 1.0);
  std::vector<float> band(with_band.coverage.size(), 0.0f), outside(band.size(), 0.0f);
  for (std::size_t y = 0; y < 240; ++y)
    for (std::size_t x = 0; x < 260; ++x) {
      const auto ll = project_to_globe(disc, banded.flattening, x + 0.5, y + 0.5);
      if (!ll) continue;
      const std::size_t i = y * 260 + x;
      // Below 0.12 the band turns at its full rate, and beyond 0.25 the blend has ended at 0.2198.
      // Pixels between stay 0 in both masks and are left out.
      if (std::fabs(ll->first) < 0.12) band[i] = with_band.coverage[i];
      if (std::fabs(ll->first) > 0.25) outside[i] = with_band.coverage[i];
    }
  EXPECT_LE(3.0 * rms_where(with_band.picture, after, band, 0.2f), rms_where(without.picture, after, band, 0.2f));
  EXPECT_NEAR(rms_where(with_band.picture, after, outside, 0.2f), rms_where(without.picture, after, outside, 0.2f),
              1e-7);
}

TEST(DerotationWarp, StillWarpReproducesTheSource) {
  const testsupport::GlobeScene scene = testsupport::banded_jupiter(100.5, 90.5, 70, axis);
  const ImageBuf source = testsupport::render_globe(200, 180, 3, scene);
  const PlanetDisc disc = disc_of(scene);
  // With no time step and equal discs, each sample falls back on its own pixel centre, where the
  // kernel weighs that pixel 1 and its neighbours 0.
  const WarpedStack w = warp_to_moment(source, disc, disc, 200, 180, jupiter_rotation(), 0.0, 1.0);
  std::size_t sampled = 0;
  for (std::size_t i = 0; i < w.coverage.size(); ++i) {
    // The third and fourth arguments are the pixel's centre, from its column i % 200 and row i /
    // 200. A plane holds 200 * 180 = 36000 samples, the stride used below.
    const bool on = project_to_globe(disc, 0.06487, (i % 200) + 0.5, (i / 200) + 0.5).has_value();
    if (!on) {
      EXPECT_EQ(w.coverage[i], 0.0f);
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(w.picture.data[c * 36000 + i], 0.0f);
      continue;
    }
    // A pixel on the globe may still be uncovered, so it is skipped here; the count at the end
    // keeps such pixels few.
    if (w.coverage[i] == 0.0f) continue;
    ++sampled;
    for (std::size_t c = 0; c < 3; ++c) ASSERT_NEAR(w.picture.data[c * 36000 + i], source.data[c * 36000 + i], 1e-5);
  }
  // The flattened disc covers about pi * 70 * 70 * 0.935 = 14400 pixels, so nearly all of it must
  // be sampled.
  EXPECT_GT(sampled, 14000u);
}

TEST(DerotationWarp, FarSideStaysEmpty) {
  // A quarter turn: target points whose turned-back longitude lies beyond
  // the source's limb (longitude below 0 at the target) sample nothing.
  const testsupport::GlobeScene scene = testsupport::banded_jupiter(100.5, 90.5, 70, axis);
  const ImageBuf source = testsupport::render_globe(200, 180, 1, scene);
  const PlanetDisc disc = disc_of(scene);
  PlanetRotation slow = jupiter_rotation();
  // Without the band one period holds at all latitudes, so a quarter of it is 90 degrees
  // everywhere.
  slow.system1.reset();
  const WarpedStack w = warp_to_moment(source, disc, disc, 200, 180, slow, slow.period_s / 4.0, 1.0);
  std::size_t near_side = 0;
  for (std::size_t y = 0; y < 180; ++y)
    for (std::size_t x = 0; x < 200; ++x) {
      const auto ll = project_to_globe(disc, slow.flattening, x + 0.5, y + 0.5);
      if (!ll) continue;
      // The margins of 0.01 and 0.2 keep pixels at the dividing longitude, where rounding decides,
      // out of both checks.
      if (ll->second < -0.01) {
        EXPECT_EQ(w.coverage[y * 200 + x], 0.0f) << x << "," << y;
      }
      if (ll->second > 0.2 && std::fabs(ll->first) < 1.0) near_side += w.coverage[y * 200 + x] > 0.0f;
    }
  EXPECT_GT(near_side, 3000u);
}

TEST(DerotationWarp, HostileInputsSampleNothingOutside) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ImageBuf five(40, 30, 5);
  for (std::size_t i = 0; i < five.data.size(); ++i) five.data[i] = 0.5f;
  // Sample 5 is in the first row of the first plane, outside the good disc, whose rows start near
  // y = 3.
  five.data[5] = nan;
  const PlanetDisc good{20, 15, 12, 0.0, 0.0};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    ImageBuf source;
    PlanetDisc from, to;
    std::size_t w, h;
    double dt;
  };
  // These cases assert only the result's dimensions; reaching that point without a crash is the
  // rest of the test. Converting a NaN or 1e300 to an integer index is undefined in C++, so such
  // positions must be caught before any conversion.
  Case cases[] = {
      {"one pixel", ImageBuf(1, 1, 1), PlanetDisc{0.5, 0.5, 0.5, 0, 0}, PlanetDisc{0.5, 0.5, 0.5, 0, 0}, 1, 1, 0},
      {"nan centre", five, PlanetDisc{std::nan(""), 15, 12, 0, 0}, good, 40, 30, 0},
      {"huge source centre", five, PlanetDisc{1e300, -1e300, 12, 0, 0}, good, 40, 30, 0},
      {"huge target", five, good, PlanetDisc{20, 15, 1e300, 0, 0}, 40, 30, 0},
      {"infinite radius", five, good, PlanetDisc{20, 15, inf, 0, 0}, 40, 30, 0},
      {"nan dt", five, good, good, 40, 30, std::nan("")},
      {"empty source", ImageBuf(), good, good, 40, 30, 0},
  };
  for (const Case& c : cases) {
    const WarpedStack w = warp_to_moment(c.source, c.from, c.to, c.w, c.h, jupiter_rotation(), c.dt, 1.0);
    EXPECT_EQ(w.picture.width, c.w) << c.what;
    EXPECT_EQ(w.coverage.size(), c.w * c.h) << c.what;
  }
  // Five planes: the fifth stays 0.
  const WarpedStack w = warp_to_moment(five, good, good, 40, 30, jupiter_rotation(), 0.0, 1.0);
  ASSERT_EQ(w.picture.channels, 5u);
  // Plane 3 is the fourth and last one that receives samples.
  EXPECT_NEAR(w.picture.at(3, 20, 15), 0.5f, 1e-6);
  for (const float v : w.picture.plane(4)) EXPECT_EQ(v, 0.0f);
}

TEST(DerotationWarp, SameBitsForOneAndManyThreads) {
  const testsupport::GlobeScene scene = testsupport::banded_jupiter(130.5, 120.5, 100, axis);
  const ImageBuf source = testsupport::render_globe(260, 240, 3, scene);
  const PlanetDisc from = disc_of(scene);
  PlanetDisc to = from;
  // The shift by a fraction of a pixel, and a target larger than the source, make the samples fall
  // between pixels, so the weighted sums are really exercised.
  to.cx += 3.3;
  auto run = [&] { return warp_to_moment(source, from, to, 270, 250, jupiter_rotation(), 1234.5, 1.0); };
  const WarpedStack one = with_threads(1, run);
  const WarpedStack many = with_threads(8, run);
  EXPECT_TRUE(test::same_bits(one.picture.data, many.picture.data));
  EXPECT_TRUE(test::same_bits(one.coverage, many.coverage));
}

}  // namespace
}  // namespace nightloom::derotate
