/*
 * Runs halo repair, star tightening, star reduction and the sky background model on small
 * synthetic pictures and checks the resulting pixels. The usual path paints stars on a flat sky,
 * keeps a clone, hands the picture with hand-written star records to a stage that edits it in
 * place, then compares the two. The sky level 0.1 is shared by convention: the painting helper
 * writes it, while the measuring helpers and several tests subtract it as a literal, so it must
 * change everywhere at once. Fixed seeds keep the noise repeatable.
 */
#include "engine/finishing/star_repair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
using stars::StarRecord;

// With noise 0 the seed is unused and every sample is exactly 0.1f, which the tests comparing
// exact values or tiny tolerances rely on.
ImageBuf sky_field(std::size_t w, std::size_t h, std::size_t channels, double noise, std::uint64_t seed) {
  ImageBuf p(w, h, channels);
  std::fill(p.data.begin(), p.data.end(), 0.1f);
  if (noise > 0) ts::add_gaussian_noise(p, noise, seed);
  return p;
}

// Nothing is measured from a picture here, so position and fwhm must be given to match the star
// that the test painted.
StarRecord record(float x, float y, float fwhm, std::uint64_t pixels = 20, float flux = 10) {
  StarRecord s;
  s.x = x;
  s.y = y;
  s.fwhm = fwhm;
  s.pixels = pixels;
  s.flux = flux;
  s.axis_ratio = 1;
  return s;
}

/// Hue angle, degrees, of an RGB excess.
double hue(double r, double g, double b) {
  // Scaling all three values by one positive factor leaves the angle unchanged, so rings of
  // different brightness compare directly. The yellow (1, 0.85, 0.25) gives atan2(1.04, 0.9),
  // about 49 degrees; the magenta (0.25, 0.05, 0.25) gives -60.
  return std::atan2(std::sqrt(3.0) * (g - b), 2 * r - g - b) * 180.0 / std::numbers::pi;
}

/// Mean excess over the sky of the pixels at distance lo..hi from (cx, cy).
std::array<double, 3> ring_excess(const ImageBuf& p, double cx, double cy, double lo, double hi) {
  // Both radii are inclusive and the picture needs three channels. The range must hit at least one
  // pixel, or the final division by n yields NaN.
  std::array<double, 3> s{};
  std::size_t n = 0;
  for (std::size_t y = 0; y < p.height; ++y) {
    for (std::size_t x = 0; x < p.width; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      if (d < lo || d > hi) continue;
      for (int c = 0; c < 3; ++c) s[c] += p.at(c, x, y) - 0.1;
      ++n;
    }
  }
  for (double& v : s) v /= n;
  return s;
}

/// A yellow star with a magenta ring at radius 8..11 on a finished sky.
ImageBuf haloed_star(bool clipped_core) {
  ImageBuf p = sky_field(96, 96, 3, 0.005, 11);
  const std::vector<double> yellow = {1.0, 0.85, 0.25};
  // The larger value of 60 drives the centre to the clipping level, which the clipped-core test
  // asserts before it relies on it.
  ts::add_stars(p, std::vector<ts::Star>{{48.0, 48.0, clipped_core ? 60.0 : 12.0, 5.0}}, {}, yellow);
  for (std::size_t y = 0; y < 96; ++y) {
    for (std::size_t x = 0; x < 96; ++x) {
      const double d = std::hypot(x - 48.0, y - 48.0);
      // The painted band is wider than the 8.5..10.5 band measured later, so the averages never
      // mix in pixels from outside the ring.
      if (d >= 7.5 && d <= 11.5) {
        p.at(0, x, y) += 0.25f;
        p.at(1, x, y) += 0.05f;
        p.at(2, x, y) += 0.25f;
      }
    }
  }
  return p;
}

TEST(StarHalos, MagentaRingTakesTheCoreHue) {
  const ImageBuf before = haloed_star(false);
  ImageBuf p = before.clone();
  const StarRecord s = record(48, 48, 5);
  starmgmt::repair_halos(p, std::span(&s, 1), starmgmt::clipped_pixels(p), 0.0f, false);
  // The reference hue comes from the untouched picture, so a repair that shifted the core as well
  // could not hide a wrong ring colour.
  const auto core = ring_excess(before, 48, 48, 0, 1.5);
  const auto ring_b = ring_excess(before, 48, 48, 8.5, 10.5);
  const auto ring_a = ring_excess(p, 48, 48, 8.5, 10.5);
  EXPECT_NEAR(hue(ring_a[0], ring_a[1], ring_a[2]), hue(core[0], core[1], core[2]), 5.0);
  const auto lum = [](const std::array<double, 3>& e) { return 0.2126 * e[0] + 0.7152 * e[1] + 0.0722 * e[2]; };
  // The repair may change colour but not brightness. The ring's luminance excess is about 0.107,
  // so with the sky added the tolerance is about 0.002.
  EXPECT_NEAR(lum(ring_a), lum(ring_b), 0.01 * (lum(ring_b) + 0.1));
  // R = 17.5: beyond R + 3 nothing moves.
  for (std::size_t y = 0; y < 96; ++y)
    for (std::size_t x = 0; x < 96; ++x)
      if (std::hypot(x - 48.0, y - 48.0) > 20.5)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(p.at(c, x, y), before.at(c, x, y));
}

TEST(StarHalos, ClippedCoreLeavesTheHaloGrey) {
  ImageBuf p = haloed_star(true);
  ASSERT_GE(p.at(0, 48, 48), 0.97f);
  const StarRecord s = record(48, 48, 5);
  starmgmt::repair_halos(p, std::span(&s, 1), starmgmt::clipped_pixels(p), 0.0f, false);
  const auto ring = ring_excess(p, 48, 48, 8.5, 10.5);
  // Grey means equal excess in all channels. Before the repair red and blue stood 0.2 above green,
  // twenty times the tolerance.
  EXPECT_NEAR(ring[0], ring[1], 0.01);
  EXPECT_NEAR(ring[2], ring[1], 0.01);
}

TEST(StarHalos, BadStarsAndSmallPicturesChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN and 1e30 cannot be converted to a 64-bit integer pixel index or radius, so they have to be
  // rejected before any such conversion. The last record is finite but sits on the corner, where
  // its surroundings leave the picture.
  const std::vector<StarRecord> bad = {record(nan, 5, 3), record(1e30f, -1e30f, 3), record(5, 5, nan),
                                       record(5, 5, 1e30f), record(0, 0, 3)};
  // Position (5, 5) lies outside the 1x1 and 4x4 pictures but inside the 40x30 one, and the last
  // size has only two channels.
  for (const auto [w, h, c] : {std::tuple{1, 1, 3}, std::tuple{40, 30, 3}, std::tuple{4, 4, 2}}) {
    const ImageBuf before = sky_field(w, h, c, 0.0, 1);
    ImageBuf p = before.clone();
    starmgmt::repair_halos(p, bad, starmgmt::clipped_pixels(p), 0.0f, true);
    (void)starmgmt::tighten_stars(p, bad, 1.0f, false);
    // Three weights match none of the pixel counts 1, 1200 and 16, so a weight list of the wrong
    // length is exercised too.
    starmgmt::reduce_stars(p, bad, 1.0f, std::vector<float>(3, 1.0f));
    EXPECT_EQ(p.data, before.data) << w << "x" << h;
  }
}

TEST(StarTighten, NoiselessGaussianUnchanged) {
  ImageBuf p = sky_field(80, 80, 1, 0.0, 0);
  ts::add_stars(p, std::vector<ts::Star>{{40.0, 40.0, 6.0, 3.0}});
  const ImageBuf before = p.clone();
  const StarRecord s = record(40, 40, 3);
  const starmgmt::TightenSummary sum = starmgmt::tighten_stars(p, std::span(&s, 1), 1.0f, false);
  // The star counts as tightened even though its pixels stay within 1e-6: a Gaussian has no wings
  // above its own fit.
  EXPECT_EQ(sum.tightened, 1u);
  for (std::size_t i = 0; i < p.data.size(); ++i) ASSERT_NEAR(p.data[i], before.data[i], 1e-6f) << i;
}

TEST(StarTighten, MoffatWingsGo) {
  ImageBuf p = sky_field(96, 96, 1, 0.0, 0);
  ts::PsfOptions moffat;
  moffat.shape = ts::PsfShape::moffat;
  // A Moffat profile falls off as a power of the radius, here about r to the -3.6, so its wings
  // stand far above a Gaussian of equal width.
  moffat.moffat_beta = 1.8;
  ts::add_stars(p, std::vector<ts::Star>{{48.0, 48.0, 8.0, 3.0}}, moffat);
  const ImageBuf before = p.clone();
  const StarRecord s = record(48, 48, 3);
  ASSERT_EQ(starmgmt::tighten_stars(p, std::span(&s, 1), 1.0f, false).tightened, 1u);
  // The stage's own profile of the star before: bins of round(d), sky 0.1.
  std::vector<double> sum(20), cnt(20), after(20);
  for (int dy = -19; dy <= 19; ++dy)
    for (int dx = -19; dx <= 19; ++dx) {
      // Rounding puts offset (1, 1), at distance 1.41, in bin 1. The corners of the square reach
      // bin 27 and are skipped.
      const auto k = static_cast<std::size_t>(std::lround(std::sqrt(dx * dx + dy * dy)));
      if (k >= 20) continue;
      sum[k] += before.at(0, 48 + dx, 48 + dy) - 0.1;
      after[k] += p.at(0, 48 + dx, 48 + dy) - 0.1;
      ++cnt[k];
    }
  const double peak = sum[0] / cnt[0];
  std::size_t h = 1, e = 0;
  for (std::size_t k = 0; k < 20; ++k)
    if (sum[k] / cnt[k] <= 0.5 * peak) {
      h = k;
      break;
    }
  // There is no break, so e ends as the last bin above 3 percent of the peak, even if the profile
  // dips earlier.
  for (std::size_t k = 0; k < 20; ++k)
    if (sum[k] / cnt[k] > 0.03 * peak) e = k;
  // A Gaussian falls to half its peak at 1.1774 sigma, so a half-maximum bin of 2 gives a sigma of
  // about 1.70.
  const double sigma = std::max(std::max<double>(h, 1) / 1.1774, 0.6);
  double excess_before = 0, excess_after = 0;
  for (std::size_t k = 1; k <= e; ++k) {
    // The reference Gaussian is built from the picture before tightening and used for both sums,
    // so they are judged against the same curve.
    const double g = peak * std::exp(-double(k * k) / (2 * sigma * sigma));
    // Clamping each bin at zero stops bins below the Gaussian from cancelling excess elsewhere.
    excess_before += std::max(sum[k] - g * cnt[k], 0.0);
    excess_after += std::max(after[k] - g * cnt[k], 0.0);
  }
  ASSERT_GT(excess_before, 0.0);
  EXPECT_LE(excess_after, 0.1 * excess_before) << excess_after << " of " << excess_before;
  // Removing wings must not dig holes: a pixel may not end below the sky unless it started there.
  for (std::size_t i = 0; i < p.data.size(); ++i) ASSERT_GE(p.data[i], std::min(before.data[i], 0.1f));
}

TEST(StarTighten, EligibilityAndEdges) {
  ImageBuf p = sky_field(64, 64, 1, 0.0, 0);
  ts::add_stars(p, std::vector<ts::Star>{{32.0, 32.0, 6.0, 3.0}});
  StarRecord elongated = record(32, 32, 3);
  elongated.eccentricity = 0.8f;
  EXPECT_EQ(starmgmt::tighten_stars(p, std::span(&elongated, 1), 1.0f, false).eligible, 0u);
  // Saturation overrides the shape test: the same eccentricity of 0.8 that was refused above is
  // now accepted.
  elongated.saturated = true;
  EXPECT_EQ(starmgmt::tighten_stars(p, std::span(&elongated, 1), 1.0f, false).eligible, 1u);
  const StarRecord wide = record(32, 32, 20);  // R = 60, K = 62: beyond every border
  EXPECT_EQ(starmgmt::tighten_stars(p, std::span(&wide, 1), 1.0f, false).edge, 1u);
}

TEST(StarReduce, ReachTable) {
  struct Case {
    float fwhm;
    std::uint64_t pixels;
    float reach;
  };
  // The expected values fit the larger of 3 * fwhm and 1.5 * sqrt(pixels), held to 4..60. The
  // first case gives 3 and is raised to 4, the third gives 150 and is cut to 60, and a NaN fwhm
  // leaves the pixel term, 4.5.
  for (const Case& c : {Case{1.0f, 4, 4.0f}, Case{0.5f, 9, 4.5f}, Case{2.0f, 10000, 60.0f}, Case{3.0f, 4, 9.0f},
                        Case{std::numeric_limits<float>::quiet_NaN(), 9, 4.5f}}) {
    EXPECT_FLOAT_EQ(starmgmt::reduce_reach(c.fwhm, c.pixels), c.reach) << c.fwhm << " " << c.pixels;
  }
}

TEST(StarReduce, HaloStarsJoinUnlessNear) {
  const std::vector<StarRecord> list = {record(10, 10, 3)};
  // The first star is 2.24 from the listed one and is dropped; the second is 3 away and joins. The
  // third is 4 from the listed star but only 1 from the one just added, so accepted stars count as
  // neighbours and order matters.
  const std::vector<StarRecord> halo = {record(12, 11, 6), record(13, 10, 6), record(14, 10, 6)};
  const auto out = starmgmt::reduce_star_list(list, halo);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].x, 13.0f);
}

/// FWHM from the area above half the peak excess over the sky 0.1.
double half_max_fwhm(const ImageBuf& p, std::size_t c, std::size_t cx, std::size_t cy) {
  // Counts pixels at or above half the peak and returns the diameter of a circle of that area: 21
  // pixels give about 5.17. The centre must be at least 14 from each border, since cy - 14 is
  // unsigned and would wrap.
  const double half = 0.5 * (p.at(c, cx, cy) - 0.1);
  std::size_t area = 0;
  for (std::size_t y = cy - 14; y <= cy + 14; ++y)
    for (std::size_t x = cx - 14; x <= cx + 14; ++x)
      if (p.at(c, x, y) - 0.1 >= half) ++area;
  return 2.0 * std::sqrt(static_cast<double>(area) / std::numbers::pi);
}

TEST(StarReduce, AmountOneShrinksKeepingColourAndSky) {
  ImageBuf p = sky_field(96, 96, 3, 0.005, 3);
  const std::vector<double> colour = {1.0, 0.7, 0.4};
  ts::add_stars(p, std::vector<ts::Star>{{48.0, 48.0, 30.0, 5.0}}, {}, colour);
  const ImageBuf before = p.clone();
  const StarRecord s = record(48, 48, 5, 60);  // R = 15
  starmgmt::reduce_stars(p, std::span(&s, 1), 1.0f, {});
  const double ratio = half_max_fwhm(p, 0, 48, 48) / half_max_fwhm(before, 0, 48, 48);
  EXPECT_GE(ratio, 0.55);
  EXPECT_LE(ratio, 0.75);
  const auto flux = [](const ImageBuf& q, std::size_t c) {
    double f = 0;
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx) f += q.at(c, 48 + dx, 48 + dy) - 0.1;
    return f;
  };
  // Compares red and blue against green before and after, so an equal loss of flux in all channels
  // still passes.
  for (std::size_t c : {0u, 2u}) EXPECT_NEAR((flux(p, c) / flux(p, 1)) / (flux(before, c) / flux(before, 1)), 1.0, 0.02);
  for (std::size_t i = 0; i < p.data.size(); ++i) {
    ASSERT_GE(p.data[i], 0.0f);
    // Samples lie plane after plane, so the second modulo drops the channel: index 9413 gives x =
    // 5 and y = 98 % 96 = 2 in the second plane.
    const std::size_t x = i % 96, y = (i / 96) % 96;
    if (std::hypot(x - 48.0, y - 48.0) >= 15.0) ASSERT_EQ(p.data[i], before.data[i]);
  }
  // A weight of 0 protects the star.
  ImageBuf q = before.clone();
  // One weight per pixel serves all channels, whereas the empty list passed earlier leaves the
  // star unprotected.
  starmgmt::reduce_stars(q, std::span(&s, 1), 1.0f, std::vector<float>(96 * 96, 0.0f));
  EXPECT_EQ(q.data, before.data);
}

TEST(SkyModel, BlocksAndFallbacks) {
  ImageBuf flat = sky_field(48, 48, 3, 0.01, 5);
  const ImageBuf one = color::sky_background_model(flat, std::vector<float>(48 * 48, 0.0f));
  for (std::size_t c = 0; c < 3; ++c)
    for (const float v : one.plane(c)) ASSERT_NEAR(v, one.plane(c)[0], 1e-7f);
  // Two blocks: the right one with 31 star-free pixels takes the global level.
  ImageBuf p(96, 48, 1);
  for (std::size_t y = 0; y < 48; ++y)
    for (std::size_t x = 0; x < 96; ++x) p.at(0, x, y) = x < 48 ? 0.1f : 0.3f;
  std::vector<float> mask(96 * 48, 0.0f);
  std::size_t free_right = 48 * 48;
  // Masking and counting down happen together, so the loops stop with exactly 31 unmasked pixels
  // on the right.
  for (std::size_t y = 0; y < 48 && free_right > 31; ++y)
    for (std::size_t x = 48; x < 96 && free_right > 31; ++x) mask[y * 96 + x] = 1.0f, --free_right;
  const ImageBuf m = color::sky_background_model(p, mask);
  EXPECT_EQ(m.channels, 3u);
  EXPECT_EQ(m.at(0, 95, 47), 0.1f);  // global median of the star-free samples: mostly 0.1
  // A single-channel input still yields three planes, and those without a source stay zero.
  EXPECT_EQ(m.at(1, 10, 10), 0.0f);
  ImageBuf one_t, eight_t;
  const ImageBuf field = sky_field(300, 200, 3, 0.01, 6);
  {
    // The braces end the lifetime of l before the second limit is set. The results must match bit
    // for bit, so the thread count may not affect the order of any rounding.
    const par::ThreadLimit l(1);
    one_t = color::sky_background_model(field, {});
  }
  {
    const par::ThreadLimit l(8);
    eight_t = color::sky_background_model(field, {});
  }
  EXPECT_EQ(one_t.data, eight_t.data);
}

}  // namespace
}  // namespace nightloom

namespace nightloom {
namespace {

TEST(StarTighten, GivenLuminanceGivesTheSameBits) {
  for (const std::size_t channels : {1u, 2u, 3u}) {
    ImageBuf p(120, 90, channels);
    std::fill(p.data.begin(), p.data.end(), 0.1f);
    testsupport::add_gaussian_noise(p, 0.005, 4);
    testsupport::add_stars(p, std::vector<testsupport::Star>{{40.0, 40.0, 6.0, 3.0}, {80.0, 50.0, 3.0, 2.5}});
    util::OverwriteVector<float> lum;
    starmgmt::luminance_copy(p, lum);
    // The copy must equal the library luminance exactly, since the two overloads compared below
    // are expected to agree to the last bit.
    EXPECT_EQ(std::vector<float>(lum.begin(), lum.end()), imagebuf::luminance(p)) << channels;
    std::vector<stars::StarRecord> list(2);
    list[0].x = 40, list[0].y = 40, list[0].fwhm = 3, list[0].flux = 10, list[0].pixels = 20;
    list[1].x = 80, list[1].y = 50, list[1].fwhm = 2.5f, list[1].flux = 5, list[1].pixels = 12;
    // Tightening edits in place, so each overload gets its own clone, and lum still describes the
    // picture both start from.
    ImageBuf own = p.clone(), given = p.clone();
    const starmgmt::TightenSummary a = starmgmt::tighten_stars(own, list, 1.0f, false);
    const starmgmt::TightenSummary b = starmgmt::tighten_stars(given, lum, list, 1.0f, false);
    EXPECT_EQ(a.tightened, 2u) << channels;
    EXPECT_EQ(b.tightened, a.tightened);
    EXPECT_TRUE(std::equal(given.data.begin(), given.data.end(), own.data.begin(), own.data.end())) << channels;
    // A luminance of another length tightens nothing.
    ImageBuf untouched = p.clone();
    // Ten values cannot cover the 120 * 90 = 10800 pixels, so the call has to leave the picture
    // untouched.
    EXPECT_EQ(starmgmt::tighten_stars(untouched, std::span<const float>(lum).first(10), list, 1.0f, false).tightened, 0u);
    EXPECT_TRUE(std::equal(untouched.data.begin(), untouched.data.end(), p.data.begin(), p.data.end()));
  }
}

}  // namespace
}  // namespace nightloom
