/*
 * Tests the repair of the dark ring that sharpening leaves inside a planet's bright limb, on
 * rendered discs whose truth is known. The plain result of detail_boost_clamped is the baseline:
 * where a gate closes, the repair must return those same values, and where it runs, band_detail
 * and limb_trough measure how much detail survived and how deep the ring still is. Limits reach
 * the repair through an environment lookup passed as an argument. Smaller tests pin the helpers
 * underneath: ring depth, disc extension and brightness level.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "imagebuf/stats.hpp"
#include "support/spotted_disc.hpp"
#include "util/parallel.hpp"
#include "support/fixed_env.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;

using testsupport::fixed_env;

std::vector<std::uint8_t> disc_mask_of(const ImageBuf& sharpened) {
  const std::vector<float> lum = imagebuf::luminance(sharpened);
  const float p = stats::percentile_999(lum);
  std::vector<std::uint8_t> mask(lum.size());
  for (std::size_t i = 0; i < lum.size(); ++i) mask[i] = lum[i] > 0.2f * p ? 1 : 0;
  return mask;
}

/// Band-pass detail (2 to 8 px) of the luminance.
std::vector<float> band_detail(const ImageBuf& picture) {
  ImageBuf lum(imagebuf::luminance(picture), picture.width, picture.height, 1);
  // Both copies are taken before blurring because blur_gaussian works in place; each blur must
  // start from the unblurred luminance.
  ImageBuf fine = lum;
  ImageBuf coarse = lum;
  ts::blur_gaussian(fine, 0.7);
  ts::blur_gaussian(coarse, 3.0);
  std::vector<float> d(lum.data.size());
  // Subtracting the wide blur removes slow shading such as limb darkening, and the narrow blur has
  // already damped pixel noise, so a flat area gives about 0.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = fine.data[i] - coarse.data[i];
  return d;
}

/// Regression slope of a picture's band detail on the truth's inside 0.8 r.
double detail_slope(const ImageBuf& picture, const std::vector<float>& truth_detail, const ts::SpottedDisc& disc) {
  const std::vector<float> d = band_detail(picture);
  double xy = 0, xx = 0;
  for (std::size_t y = 0; y < picture.height; ++y) {
    for (std::size_t x = 0; x < picture.width; ++x) {
      const double dx = static_cast<double>(x) - disc.cx, dy = static_cast<double>(y) - disc.cy;
      if (dx * dx + dy * dy > 0.64 * disc.radius * disc.radius) continue;
      const std::size_t i = y * picture.width + x;
      xy += static_cast<double>(d[i]) * truth_detail[i];
      xx += static_cast<double>(truth_detail[i]) * truth_detail[i];
    }
  }
  // A least-squares line through the origin. Detail at half the truth's strength gives 0.5, and
  // noise unrelated to the truth tends to cancel in xy. The truth needs some detail there, or xx
  // is 0.
  return xy / xx;
}

struct LimbTrough {
  double trough = 0;
  double step = 0;
};

/// The mean radial profile of the luminance in 0.5 px bins; the trough is
/// the deepest fall below the running maximum walking outward from r - 12 to
/// the profile's peak near the limb (a dark ring inside the bright edge: the
/// truth only falls towards its limb-darkened edge), the limb step the level
/// at 0.85..0.9 r minus the sky at r + 10..r + 15.
LimbTrough limb_trough(const ImageBuf& picture, const ts::SpottedDisc& disc) {
  const std::vector<float> lum = imagebuf::luminance(picture);
  // Half-pixel bins out to radius + 20: radius 100 gives 240 bins, which leaves room for the sky
  // reading at radius + 15.
  const std::size_t bins = static_cast<std::size_t>(2 * (disc.radius + 20));
  std::vector<double> sum(bins, 0), count(bins, 0);
  for (std::size_t y = 0; y < picture.height; ++y) {
    for (std::size_t x = 0; x < picture.width; ++x) {
      const double rho = std::hypot(static_cast<double>(x) - disc.cx, static_cast<double>(y) - disc.cy);
      const auto b = static_cast<std::size_t>(rho * 2);
      if (b >= bins) continue;
      sum[b] += lum[y * picture.width + x];
      count[b] += 1;
    }
  }
  // Mean of the bin holding rho. An empty bin would be 0 / 0, so ask only for radii that the
  // picture covers and that lie below radius + 20.
  const auto at = [&](double rho) {
    const auto b = static_cast<std::size_t>(rho * 2);
    return sum[b] / count[b];
  };
  LimbTrough out;
  double peak_rho = 0.8 * disc.radius;
  // If the level only falls outward, the peak stays at 0.8 r. At radius 100 that is 80, below the
  // next loop's start of 88, so the trough is 0.
  for (double rho = 0.8 * disc.radius; rho <= disc.radius + 2; rho += 0.5) {
    if (at(rho) > at(peak_rho)) peak_rho = rho;
  }
  double m = -1e30;
  for (double rho = disc.radius - 12; rho <= peak_rho; rho += 0.5) {
    // Running maximum first, then the fall below it: levels 0.50, 0.48, 0.53 give a trough of
    // 0.02. The -1e30 start lets the first level become the maximum.
    m = std::max(m, at(rho));
    out.trough = std::max(out.trough, m - at(rho));
  }
  double inner = 0, sky = 0;
  int ni = 0, ns = 0;
  for (double rho = 0.85 * disc.radius; rho <= 0.9 * disc.radius; rho += 0.5, ++ni) inner += at(rho);
  for (double rho = disc.radius + 10; rho <= disc.radius + 15; rho += 0.5, ++ns) sky += at(rho);
  out.step = inner / ni - sky / ns;
  return out;
}

TEST(PeelDepth, RingsOfASquareAndBoundedPasses) {
  std::vector<std::uint8_t> mask(25, 1);
  const std::vector<std::uint16_t> all = pl::peel_depth(mask, 5, 5, std::numeric_limits<std::uint64_t>::max(), 0);
  // The picture's border counts as outside the mask: the 16 rim pixels are ring 1, the next 8 ring
  // 2, the centre ring 3.
  const std::vector<std::uint16_t> want{1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 2, 3, 2, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(all, want);
  const std::vector<std::uint16_t> two = pl::peel_depth(mask, 5, 5, 2, 65535);
  // Two passes peel rings 1 and 2 only, so the centre keeps the last argument as its depth.
  EXPECT_EQ(two[12], 65535);
  EXPECT_EQ(two[6], 2);
  mask[12] = 0;  // a hole: its neighbours are on the first ring
  const std::vector<std::uint16_t> holed = pl::peel_depth(mask, 5, 5, 3, 0);
  EXPECT_EQ(holed[7], 1);
  EXPECT_EQ(holed[12], 0);
}

TEST(ExtendDisc, NewPixelsTakeTheMeanOfTheirDiscNeighbours) {
  ImageBuf p(3, 3, 3);
  std::vector<std::uint8_t> mask(9, 0);
  mask[0] = 1;
  mask[4] = 1;
  for (std::size_t c = 0; c < 3; ++c) {
    p.at(c, 0, 0) = 0.2f * static_cast<float>(c + 1);
    p.at(c, 1, 1) = 0.4f * static_cast<float>(c + 1);
  }
  const ImageBuf one = pl::extend_disc(p, mask, 1);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(one.at(c, 1, 0), (p.at(c, 0, 0) + p.at(c, 1, 1)) / 2) << c;  // left and down
    EXPECT_FLOAT_EQ(one.at(c, 2, 1), p.at(c, 1, 1));
    EXPECT_EQ(one.at(c, 2, 2), 0.0f);  // diagonal only: not in the first pass
  }
  // With no useful limit on passes, a later pass reaches the corner from pixels filled earlier,
  // and the call still has to end once nothing is left to fill.
  const ImageBuf many = pl::extend_disc(p, mask, std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(many.at(0, 2, 2), 0.0f);
}

TEST(LevelP999, Fallbacks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(pl::level_p999(std::vector<float>{nan, nan}), 1.0f);
  EXPECT_EQ(pl::level_p999(std::vector<float>{0.0f, 0.0f}), 1e-6f);
  std::vector<float> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  EXPECT_EQ(pl::level_p999(ramp), 999.0f);
}

TEST(RepairLimbRipple, GatesReturnThePlainSharpening) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(160, 160, 3, 50, 2.0, 0.002);
  const WaveletParams gains = general_wavelets();
  const ImageBuf S = pl::detail_boost_clamped(disc.observed, gains, 1.0f);
  // The fourth argument at 0 or 0.49 turns the repair off; other tests pass 16 for it to run.
  EXPECT_EQ(pl::repair_limb_ripple(disc.observed, gains, 1.0f, 0.0f, EnvLookup{}).data, S.data);
  EXPECT_EQ(pl::repair_limb_ripple(disc.observed, gains, 1.0f, 0.49f, EnvLookup{}).data, S.data);
  const WaveletParams neutral{{1, 1, 1, 1, 1, 1}, {}};
  EXPECT_EQ(pl::repair_limb_ripple(disc.observed, neutral, 1.0f, 16.0f, EnvLookup{}).data,
            pl::detail_boost_clamped(disc.observed, neutral, 1.0f).data);
  // A disc filling the frame reaches its edge.
  const ts::SpottedDisc big = ts::render_spotted_disc(100, 100, 3, 80, 2.0, 0.002);
  EXPECT_EQ(pl::repair_limb_ripple(big.observed, gains, 1.0f, 16.0f, EnvLookup{}).data,
            pl::detail_boost_clamped(big.observed, gains, 1.0f).data);
  // Fewer than 256 finite values.
  ImageBuf few(15, 15, 3);
  // 15 x 15 is 225 pixels a plane, below 256, though the three planes hold 675 values together.
  std::fill(few.data.begin(), few.data.end(), 0.1f);
  EXPECT_EQ(pl::repair_limb_ripple(few, gains, 1.0f, 16.0f, EnvLookup{}).data,
            pl::detail_boost_clamped(few, gains, 1.0f).data);
}

TEST(RepairLimbRipple, KnownTruthDetailKeptAndTroughGone) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(320, 320, 3, 100, 2.0, 0.002);
  const WaveletParams gains = general_wavelets();
  const ImageBuf S = pl::detail_boost_clamped(disc.observed, gains, 1.0f);
  const ImageBuf out = pl::repair_limb_ripple(disc.observed, gains, 1.0f, 16.0f, EnvLookup{});
  const std::vector<float> truth_detail = band_detail(disc.truth);
  const double in_slope = detail_slope(disc.observed, truth_detail, disc);
  const double out_slope = detail_slope(out, truth_detail, disc);
  const LimbTrough plain = limb_trough(S, disc);
  const LimbTrough repaired = limb_trough(out, disc);
  const LimbTrough input = limb_trough(disc.observed, disc);
  std::printf("detail slope input %.3f output %.3f; trough/step plain %.4f/%.4f repaired %.4f/%.4f input %.4f/%.4f\n",
              in_slope, out_slope, plain.trough, plain.step, repaired.trough, repaired.step, input.trough, input.step);
  // Judged against the input's own slope, measured with the same truth detail and disc, so the
  // repair may not win its smooth limb by giving up the sharpening.
  EXPECT_GE(out_slope, 2.0 * in_slope);
  EXPECT_LE(repaired.trough, 0.02 * repaired.step);
  // Sky pixels keep the plain sharpening.
  EXPECT_EQ(out.at(1, 5, 5), S.at(1, 5, 5));
}

TEST(RepairLimbRipple, RippleAtTheThresholdTakesTheModerateRepair) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(200, 200, 3, 60, 2.0, 0.002);
  const WaveletParams gains = general_wavelets();
  const ImageBuf S = pl::detail_boost_clamped(disc.observed, gains, 1.0f);
  const std::vector<std::uint8_t> mask = disc_mask_of(S);
  const double ripple = pl::edge_ripple(mask, S, disc.observed, 1.0f);
  // A ripple of 0 would make the last check meaningless, since 0 times 1.0001 is the same
  // threshold.
  ASSERT_GT(ripple, 0.0);
  // fmt's {} prints the shortest text that reads back as the same double, which the exact
  // comparison at the threshold needs.
  const std::string at = fmt::format("{}", ripple);
  // At AT and at MAX: moderate; with no fine layers the outermost ring is the input.
  const ImageBuf out = pl::repair_limb_ripple(
      disc.observed, gains, 1.0f, 16.0f,
      fixed_env({{"NIGHTLOOM_LIMB_RIPPLE_AT", at}, {"NIGHTLOOM_LIMB_RIPPLE_MAX", at}, {"NIGHTLOOM_LIMB_FINE_LAYERS", "0"}}));
  const std::vector<std::uint16_t> depth = pl::peel_depth(mask, 200, 200, 5, 65535);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    if (depth[i] != 1) continue;
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out.data[c * 40000 + i], disc.observed.data[c * 40000 + i]);
    ++checked;
  }
  // Guards against a loop that compared nothing; a disc of radius 60 has a circumference of about
  // 377 px.
  EXPECT_GT(checked, 100u);
  // Just above AT: the plain sharpening.
  const ImageBuf plain = pl::repair_limb_ripple(disc.observed, gains, 1.0f, 16.0f,
                                                fixed_env({{"NIGHTLOOM_LIMB_RIPPLE_AT", fmt::format("{}", ripple * 1.0001)}}));
  EXPECT_EQ(plain.data, S.data);
}

TEST(RepairLimbRipple, WildEnvironmentValuesStayBounded) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(160, 160, 3, 50, 2.0, 0.002);
  const WaveletParams gains = general_wavelets();
  const ImageBuf reference = pl::repair_limb_ripple(disc.observed, gains, 1.0f, 16.0f, EnvLookup{});
  // NaN thresholds fall back to the defaults.
  EXPECT_EQ(pl::repair_limb_ripple(disc.observed, gains, 1.0f, 16.0f,
                                   fixed_env({{"NIGHTLOOM_LIMB_RIPPLE_AT", "nan"}, {"NIGHTLOOM_LIMB_RIPPLE_MAX", "nan"},
                                           {"NIGHTLOOM_LIMB_EDGE", "nan"}, {"NIGHTLOOM_LIMB_FINE_LAYERS", "x"}}))
                .data,
            reference.data);
  // Huge widths and pads end when a pass changes nothing.
  const ImageBuf huge =
      pl::repair_limb_ripple(disc.observed, gains, 1.0f, std::numeric_limits<float>::infinity(),
                             fixed_env({{"NIGHTLOOM_LIMB_EDGE", "1e30"}, {"NIGHTLOOM_LIMB_RAMP", "inf"},
                                     {"NIGHTLOOM_LIMB_FINE_LAYERS", "99"}, {"NIGHTLOOM_LIMB_RIPPLE_AT", "-1"}}));
  // Only the size is compared: these settings must finish and keep the picture's shape, whatever
  // values they produce.
  EXPECT_EQ(huge.data.size(), reference.data.size());
  EXPECT_EQ(pl::repair_limb_ripple(disc.observed, gains, 1.0f, std::numeric_limits<float>::quiet_NaN(), EnvLookup{})
                .data,
            pl::detail_boost_clamped(disc.observed, gains, 1.0f).data);
}

TEST(RepairLimbRipple, SameBitsForAnyThreadCount) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(200, 200, 3, 60, 2.0, 0.002);
  ImageBuf one;
  {
    par::ThreadLimit limit(1);
    one = pl::repair_limb_ripple(disc.observed, general_wavelets(), 1.0f, 16.0f, EnvLookup{});
  }
  par::ThreadLimit limit(8);
  EXPECT_EQ(pl::repair_limb_ripple(disc.observed, general_wavelets(), 1.0f, 16.0f, EnvLookup{}).data, one.data);
}

}  // namespace
}  // namespace nightloom
