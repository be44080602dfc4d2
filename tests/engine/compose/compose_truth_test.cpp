// Known truth: three emission maps and one star field, rendered as mono
// masters with their own sky, gain, noise and geometry, composed back.
#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

#include "compose_fixture.hpp"
#include "engine/compose/assign_channels.hpp"
#include "engine/compose/compose.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom::compose {
namespace {

using namespace testing;
using testsupport::Affine;
using testsupport::Star;

constexpr std::size_t kW = 800;
// The 800 by 600 size is also the default picture size in pearson and star_free_mask, which index
// with kW in reference pixels. A channel model may have its own size, as the half-size one does.
constexpr std::size_t kH = 600;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The three emission maps on the reference grid.
double map_a(double x, double y) { return 0.05 * (1.0 + std::sin(kTwoPi * x / 260.0)); }
// The maps vary in different directions and periods: 260 px along x, 190 px along y, 410 px on a
// slant. That keeps them nearly uncorrelated, which the cross checks below rely on. Values run
// from 0 to 0.1; map_b at y = 0 gives 0.05 * (1 + sin 1), about 0.092.
double map_b(double x, double y) { return 0.05 * (1.0 + std::sin(kTwoPi * y / 190.0 + 1.0)); }
double map_c(double x, double y) { return 0.05 * (1.0 + std::sin(kTwoPi * (x - 1.7 * y) / 410.0 + 2.0)); }
using MapFn = double (*)(double, double);

// Recipe for one rendered mono master. Gain multiplies the map and the stars; sky and noise are
// added afterwards in final units, so they don't scale with gain.
struct ChannelModel {
  MapFn map;
  double sky;
  double gain;
  double noise;
  Affine to_channel;  ///< reference pixel -> channel pixel
  std::size_t width;
  std::size_t height;
  std::uint64_t seed;
};

// Built once from a fixed seed and then shared. Both render and star_free_mask read this list, so
// the masked squares sit on the stars that were drawn.
const std::vector<Star>& field_stars() {
  static const std::vector<Star> stars = [] {
    testsupport::RandomStarOptions o;
    o.count = 300;
    o.width = kW;
    o.height = kH;
    o.margin_px = 12;
    o.flux_min = 8.0;
    o.flux_max = 80;
    o.fwhm_px = 5.0;
    o.min_separation_px = 10;
    return testsupport::random_stars(o, 51);
  }();
  return stars;
}

// Draws the map backwards and the stars forwards: each channel pixel is taken through the inverse
// geometry to find its place on the reference grid, while the star positions go through to_channel
// itself.
ImageBuf render(const ChannelModel& m) {
  ImageBuf im(m.width, m.height, 1);
  const Affine back = m.to_channel.inverse();
  for (std::size_t y = 0; y < m.height; ++y) {
    for (std::size_t x = 0; x < m.width; ++x) {
      const auto p = back.apply(static_cast<double>(x), static_cast<double>(y));
      const std::size_t i = y * m.width + x;
      // The map is carried with its per-pixel area: a binned pixel holds four.
      im.data[i] = static_cast<float>(m.map(p[0], p[1]) * m.gain);
    }
  }
  const auto stars = testsupport::transform_stars(field_stars(), m.to_channel);
  std::vector<Star> scaled = stars;
  for (auto& s : scaled) s.flux *= m.gain;
  testsupport::add_stars(im, scaled);
  // One plane only, so the flat index covers the picture. Noise is keyed by seed and pixel index,
  // which makes it repeatable and gives channels with different seeds different noise.
  for (std::size_t i = 0; i < im.data.size(); ++i) {
    im.data[i] += static_cast<float>(m.sky + m.noise * gauss_noise(m.seed, i));
  }
  return im;
}

/// Pearson correlation of a plane against a truth map over star-free pixels.
double pearson(const ImageBuf& pic, std::size_t plane, MapFn truth, std::array<std::uint64_t, 2> origin,
               const std::vector<std::uint8_t>& star_free) {
  // Single pass over running sums. Correlation ignores a constant offset and a positive scale, so
  // a plane's remaining sky level or gain doesn't affect the score.
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, n = 0;
  // Every second row and column is enough for smooth maps and visits a quarter of the pixels.
  for (std::size_t y = 0; y < pic.height; y += 2) {
    for (std::size_t x = 0; x < pic.width; x += 2) {
      // The composed picture is cropped, so its pixel (0, 0) is reference pixel `origin`. Truth
      // and mask live on the reference grid and need the offset added back; the crop has to lie
      // inside kW by kH for the mask index to hold.
      const std::size_t rx = x + origin[0];
      const std::size_t ry = y + origin[1];
      if (!star_free[ry * kW + rx]) continue;
      const double v = pic.at(plane, x, y);
      const double t = truth(static_cast<double>(rx), static_cast<double>(ry));
      sx += v;
      sy += t;
      sxx += v * v;
      syy += t * t;
      sxy += v * t;
      n += 1;
    }
  }
  // Covariance as mean of products minus product of means. If no pixel were star-free, n would be
  // 0 and the result NaN, which fails both the lower and the upper bound in the tests.
  const double cov = sxy / n - (sx / n) * (sy / n);
  return cov / std::sqrt((sxx / n - (sx / n) * (sx / n)) * (syy / n - (sy / n) * (sy / n)));
}

std::vector<std::uint8_t> star_free_mask() {
  std::vector<std::uint8_t> m(kW * kH, 1);
  // Clears a 19 by 19 square round each star, wide against the 5 px star width. A star at x = 12.4
  // rounds to 12 and clears columns 3 to 21.
  for (const Star& s : field_stars()) {
    for (int dy = -9; dy <= 9; ++dy)
      for (int dx = -9; dx <= 9; ++dx) {
        const long x = std::lround(s.x) + dx;
        const long y = std::lround(s.y) + dy;
        // Coordinates are signed so that a square reaching past the left or top edge gives a
        // negative number that is rejected here, before it turns into an index.
        if (x >= 0 && y >= 0 && x < static_cast<long>(kW) && y < static_cast<long>(kH)) m[y * kW + x] = 0;
      }
  }
  return m;
}

/// Median distance from each of the 80 brightest stars of `plane` to the
/// nearest star of the reference plane.
double median_star_offset(const ImageBuf& pic, std::size_t plane, std::size_t ref_plane) {
  auto stars = detect_channel_stars(pic.plane(plane), pic.width, pic.height);
  const auto ref = detect_channel_stars(pic.plane(ref_plane), pic.width, pic.height);
  // Cutting the list to its front keeps the brightest stars only as long as the detector returns
  // them brightest first.
  if (stars.size() > 80) stars.resize(80);
  std::vector<double> d;
  for (const auto& s : stars) {
    double best = 1e9;
    for (const auto& r : ref) best = std::min(best, std::hypot(double{s.x} - r.x, double{s.y} - r.y));
    // A star without a counterpart within 2 px is left out, so a detection found in one plane only
    // doesn't distort the median. The count check below keeps this from hiding a badly misplaced
    // plane.
    if (best < 2.0) d.push_back(best);
  }
  EXPECT_GE(d.size(), 40u);
  // Partial sort is enough to place the middle element. With an even count this is the upper of
  // the two middle values: for 80 distances, the 41st smallest.
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
  return d[d.size() / 2];
}

// Renders five masters once for the whole suite and hands them to the tests through static
// pointers. The tests only read them, so they don't depend on each other's order.
class ComposeTruth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // Half a degree about the picture centre, the angle the report is expected to name for the
    // OIII channel.
    const Affine turn = Affine::similarity(0, 0, -0.5, 1.0, kW / 2.0, kH / 2.0);
    // Two-by-two binning in pixel-centre coordinates. Reference pixels 0 and 1 have their common
    // centre at 0.5, and 0.5 * 0.5 - 0.25 = 0 puts it on channel pixel 0.
    Affine binned;
    binned.a = 0.5;
    binned.e = 0.5;
    binned.c = -0.25;
    binned.f = -0.25;
    const ChannelModel a{map_a, 0.05, 1.0, 0.0015, Affine{}, kW, kH, 1};
    const ChannelModel b{map_b, 0.08, 0.7, 0.0020, turn, kW, kH, 2};
    const ChannelModel c{map_c, 0.03, 1.3, 0.0030, binned, kW / 2, kH / 2, 3};
    paths_ = new std::vector<std::string>{
        write_channel(*dir_, "a_ha.fits", render(a), {.filter = "Ha"}),
        write_channel(*dir_, "b_oiii.fits", render(b), {.filter = "OIII"}),
        write_channel(*dir_, "c_sii.fits", render(c), {.filter = "SII"}),
    };
    // Channel pixel x shows reference pixel x + 100, so this frame covers reference columns 100 to
    // 899 and shares 100 to 799 with the others.
    const ChannelModel shifted{map_b, 0.08, 0.7, 0.0020, Affine::translation(-100, 0), kW, kH, 4};
    const ChannelModel plain_c{map_c, 0.03, 1.3, 0.0030, Affine{}, kW, kH, 5};
    // The second set reuses the Ha file and swaps the binned SII for one on the reference grid, so
    // the shift alone decides the common area.
    shifted_ = new std::vector<std::string>{
        (*paths_)[0],
        write_channel(*dir_, "b_shift_oiii.fits", render(shifted), {.filter = "OIII"}),
        write_channel(*dir_, "c_plain_sii.fits", render(plain_c), {.filter = "SII"}),
    };
    star_free_ = new std::vector<std::uint8_t>(star_free_mask());
  }
  static void TearDownTestSuite() {
    delete paths_;
    delete shifted_;
    delete star_free_;
    delete dir_;
  }
  static testsupport::TempDir* dir_;
  static std::vector<std::string>* paths_;
  static std::vector<std::string>* shifted_;
  static std::vector<std::uint8_t>* star_free_;
};
testsupport::TempDir* ComposeTruth::dir_ = nullptr;
std::vector<std::string>* ComposeTruth::paths_ = nullptr;
std::vector<std::string>* ComposeTruth::shifted_ = nullptr;
std::vector<std::uint8_t>* ComposeTruth::star_free_ = nullptr;

TEST_F(ComposeTruth, ShoRegistersEveryPlaneOntoTheReference) {
  const auto inputs = assign_channels(*paths_, Palette::sho);
  ASSERT_EQ(inputs.size(), 3u);
  const auto got = compose(inputs, false);
  ASSERT_TRUE(got.has_value()) << got.error();
  const CompositionReport& r = got->report;
  ASSERT_GE(r.channels.size(), 3u);
  EXPECT_EQ(r.channels[0], "a_ha.fits → Green (reference)");
  EXPECT_EQ(r.channels[1], "b_oiii.fits → Blue (aligned, 100% scale, 0.5° rotation)");
  // Only the beginning is fixed: the rotation measured on the half-size channel may carry a small
  // residue in its printed figure.
  EXPECT_TRUE(r.channels[2].starts_with("c_sii.fits → Red (aligned, 200% scale, ")) << r.channels[2];
  EXPECT_LT(r.worst_register_rms_px, 0.3f);
  // Strictly above zero, so a residual that was never filled in doesn't pass as a perfect fit.
  EXPECT_GT(r.worst_register_rms_px, 0.0f);
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_TRUE(r.warnings.empty()) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_EQ(r.measured_channels, 3u);
  // The half-degree turn leaves a few uncovered pixels at every edge.
  EXPECT_LE(r.crop_origin[0], 6u);
  EXPECT_LE(r.crop_origin[1], 6u);
  // A half-degree turn moves an edge by about 300 * 0.0087 = 2.6 px at the side and 400 * 0.0087 =
  // 3.5 px at top and bottom. Six pixels on each side make the 12 allowed here.
  EXPECT_GE(r.width, kW - 12);
  EXPECT_GE(r.height, kH - 12);

  const ImageBuf& pic = got->picture;
  // Green holds the reference channel, so red and blue are measured against plane 1.
  for (std::size_t p : {0u, 2u}) EXPECT_LT(median_star_offset(pic, p, 1), 0.1) << "plane " << p;

  // sho: red ~ C, green ~ A, blue ~ B.
  const MapFn maps[3] = {map_a, map_b, map_c};
  // Index is the picture plane, value the map it should show: plane 0 expects map_c, plane 1
  // map_a, plane 2 map_b.
  const std::size_t truth_of_plane[3] = {2, 0, 1};
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t m = 0; m < 3; ++m) {
      const double rho = pearson(pic, p, maps[m], r.crop_origin, *star_free_);
      if (m == truth_of_plane[p]) {
        EXPECT_GE(rho, 0.95) << "plane " << p << " map " << m;
      } else {
        // The other two maps must be nearly absent, which catches swapped planes and channels
        // leaking into each other.
        EXPECT_LE(std::fabs(rho), 0.2) << "plane " << p << " map " << m;
      }
    }
  }
}

TEST_F(ComposeTruth, HooCopiesGreenToBlueAndLrgbOrdersByWavelength) {
  auto hoo = assign_channels(*paths_, Palette::hoo);
  ASSERT_EQ(hoo.size(), 3u);
  // SII has no place in this palette, yet its input stays in the list, marked unused.
  EXPECT_EQ(hoo[2].slot, ChannelSlot::unused);
  const auto got = compose(hoo, false);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->report.two_line_palette);
  const ImageBuf& pic = got->picture;
  const auto g = pic.plane(1);
  const auto b = pic.plane(2);
  // Exact equality: blue has to be a copy of green, not a second resampling of the same channel.
  EXPECT_TRUE(std::equal(g.begin(), g.end(), b.begin()));
  EXPECT_GE(pearson(pic, 0, map_a, got->report.crop_origin, *star_free_), 0.95);
  EXPECT_GE(pearson(pic, 1, map_b, got->report.crop_origin, *star_free_), 0.95);

  const auto lrgb = assign_channels(*paths_, Palette::lrgb);
  ASSERT_EQ(lrgb.size(), 3u);
  // By name alone both Ha and SII would claim red. Ordered by wavelength, OIII at 501 nm takes
  // blue, Ha at 656 green and SII at 672 red, so each slot is filled once.
  EXPECT_EQ(lrgb[0].slot, ChannelSlot::green);
  EXPECT_EQ(lrgb[1].slot, ChannelSlot::blue);
  EXPECT_EQ(lrgb[2].slot, ChannelSlot::red);
  const auto mapped = compose(lrgb, false);
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  ASSERT_EQ(mapped->report.warnings.size(), 1u);
  EXPECT_TRUE(mapped->report.warnings[0].starts_with("These filters have no true red, green and blue equivalent"));
  EXPECT_GE(pearson(mapped->picture, 0, map_c, mapped->report.crop_origin, *star_free_), 0.95);
}

TEST_F(ComposeTruth, AShiftedChannelCutsTheCommonArea) {
  const auto inputs = assign_channels(*shifted_, Palette::sho);
  ASSERT_EQ(inputs.size(), 3u);
  const auto got = compose(inputs, false);
  ASSERT_TRUE(got.has_value()) << got.error();
  const CompositionReport& r = got->report;
  // The crop begins where the shifted frame does, at reference column 100, and leaves 800 - 100 =
  // 700 columns at full height.
  EXPECT_EQ(r.crop_origin, (std::array<std::uint64_t, 2>{100, 0}));
  EXPECT_EQ(r.width, kW - 100);
  EXPECT_EQ(r.height, kH);
  EXPECT_EQ(r.channels.back(), "Cropped to 700×600, the area every channel covers");
  EXPECT_TRUE(r.warnings.empty());  // 87.5% overlap: no warning
  EXPECT_TRUE(r.channels[1].starts_with("b_shift_oiii.fits → Blue (aligned, 100% scale, ")) << r.channels[1];
}

TEST_F(ComposeTruth, SameResultOnOneAndEightThreads) {
  const auto inputs = assign_channels(*paths_, Palette::sho);
  // Declared outside the block so the first result outlives the one-thread limit, which ends with
  // its scope before the eight-thread limit begins.
  std::optional<Composition> one;
  {
    par::ThreadLimit limit(1);
    auto got = compose(inputs, false);
    ASSERT_TRUE(got.has_value());
    one = std::move(*got);
  }
  par::ThreadLimit limit(8);
  const auto eight = compose(inputs, false);
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(one->report.channels, eight->report.channels);
  EXPECT_EQ(one->report.worst_register_rms_px, eight->report.worst_register_rms_px);
  // Sizes must agree first, because memcmp takes its length from the first picture alone.
  // Comparing bytes rather than values demands identical bits.
  ASSERT_EQ(one->picture.data.size(), eight->picture.data.size());
  EXPECT_EQ(std::memcmp(one->picture.data.data(), eight->picture.data.data(), one->picture.data.size() * sizeof(float)),
            0);
}

}  // namespace
}  // namespace nightloom::compose
