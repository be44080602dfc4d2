/*
 * Tests the separation of a colour picture into H-alpha and OIII planes from the bottom up: line
 * filters, leak curve, line gain and the fill under a star mask, then separate_lines as a whole.
 * The line filter and the leak curve are compared with slow versions written here straight from
 * their definitions. The whole is judged on synthetic fields whose true emission maps are known,
 * and starless_run caches those results because several checks share them. All runs but the last
 * switch the learned route off through a fixed environment; the last one writes its own network
 * file.
 */
#include "engine/narrowband/line_separation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/planes.hpp"
#include "engine/restoration/model_fixtures.hpp"
#include "engine/with_threads.hpp"
#include "support/dualband_field.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::dualband {
namespace {

using test::noise_plane;
using test::same_bits;

constexpr float kSeparationNaN = std::numeric_limits<float>::quiet_NaN();

// The defining scan: 2r + 1 samples per pixel, outside positions skipped,
// NaN losing to any number.
std::vector<float> direct_scan(const std::vector<float>& v, std::size_t w, std::size_t h, std::size_t r, int dx,
                               int dy, LineOp op) {
  std::vector<float> out(w * h);
  // Signed, because the offsets run from -r to r.
  const int ri = static_cast<int>(r);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Starting from NaN means a window without a single number gives NaN.
      float acc = kSeparationNaN;
      for (int o = -ri; o <= ri; ++o) {
        // Computed in a signed type, so a position left of or above the plane shows up as negative
        // and is skipped before the cast to an index.
        const long xx = static_cast<long>(x) + o * dx;
        const long yy = static_cast<long>(y) + o * dy;
        if (xx < 0 || yy < 0 || xx >= static_cast<long>(w) || yy >= static_cast<long>(h)) continue;
        const float s = v[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)];
        if (std::isnan(s)) continue;
        // The first number always replaces the NaN start; after that only a strictly better sample
        // does, so the earlier of two equal ones stays.
        if (std::isnan(acc) || (op == LineOp::minimum ? s < acc : s > acc)) acc = s;
      }
      out[y * w + x] = acc;
    }
  }
  return out;
}

TEST(LineFilter, RunningMinMaxEqualsTheDirectScan) {
  struct Case {
    std::size_t w, h, r;
    int dx, dy;
  };
  // Several radii exceed the plane, such as 40 on a width of 9 or 100 on a 5 x 5 plane, so windows
  // are cut at both ends. In the 1 x 17 diagonal case each window holds only its own pixel.
  const std::vector<Case> cases = {
      {37, 23, 1, 1, 0},  {37, 23, 5, 0, 1},  {37, 23, 4, 1, 1},  {37, 23, 4, 1, -1}, {9, 61, 40, 1, 0},
      {9, 61, 40, 0, 1},  {61, 9, 12, 1, 1},  {61, 9, 12, 1, -1}, {1, 1, 3, 1, 0},    {1, 17, 2, 1, 1},
      {300, 7, 40, 0, 1}, {5, 5, 100, 1, -1},
  };
  for (const Case& c : cases) {
    std::vector<float> v = noise_plane(c.w, c.h, static_cast<std::uint32_t>(c.w * 31 + c.r));
    for (std::size_t i = 0; i < v.size(); i += 7) v[i] = kSeparationNaN;  // scattered NaN
    // Only the 1 x 1 case skips this, as it has no second row to write to; its single sample is
    // already NaN from the loop above.
    if (c.h > 2)
      for (std::size_t x = 0; x < c.w; ++x) v[c.w + x] = kSeparationNaN;  // one all-NaN row
    for (const LineOp op : {LineOp::minimum, LineOp::maximum}) {
      const auto got = line_filter(v, c.w, c.h, c.r, c.dx, c.dy, op);
      const auto want = direct_scan(v, c.w, c.h, c.r, c.dx, c.dy, op);
      // Compared by bits, since NaN is not equal to itself under ==.
      EXPECT_TRUE(same_bits(got, want)) << c.w << "x" << c.h << " r" << c.r << " (" << c.dx << "," << c.dy << ")";
    }
  }
}

TEST(LineFilter, AllNaNWindowStaysNaNAndUnknownDirectionCopies) {
  std::vector<float> v(5 * 5, kSeparationNaN);
  // Index 12 is the centre, (2, 2). A horizontal radius of 1 carries it to indices 11 and 13 and
  // nowhere near index 0.
  v[12] = 0.5f;
  const auto out = line_filter(v, 5, 5, 1, 1, 0, LineOp::maximum);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[11], 0.5f);
  EXPECT_EQ(out[13], 0.5f);
  // (2, 1) is not a row, column or diagonal step, so the input comes back unfiltered.
  const auto copy = line_filter(noise_plane(4, 4), 4, 4, 2, 2, 1, LineOp::minimum);
  EXPECT_TRUE(same_bits(copy, noise_plane(4, 4)));
}

// The curve by its definition: the pairs in stable order of a (NaN last), 24
// bins of size/24 pairs, each bin's median a and 10th-percentile b (index
// round(q (m - 1)) of the bin's values in order), b never decreasing (a NaN
// b keeping the previous one).
std::vector<LeakPoint> leak_curve_by_sorting(std::vector<std::array<float, 2>> pairs) {
  const auto less = [](float x, float y) { return !std::isnan(x) && (std::isnan(y) || x < y); };
  // Stable, so pairs with equal a keep their place in the list. That decides which bin each falls
  // into, and with it the bin's b values.
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& l, const auto& r) { return less(l[0], r[0]); });
  // Integer division drops the remainder, taken from the end of the order: 50021 pairs make bins
  // of 2084 and leave out the last 5.
  const std::size_t bin = pairs.size() / 24;
  // The curve starts at the origin, so it has 25 points for 24 bins, and the first bin's b cannot
  // fall below 0.
  std::vector<LeakPoint> curve{{0.0f, 0.0f}};
  for (std::size_t k = 0; k < 24; ++k) {
    std::vector<float> as, bs;
    for (std::size_t i = k * bin; i < (k + 1) * bin; ++i) {
      as.push_back(pairs[i][0]);
      bs.push_back(pairs[i][1]);
    }
    std::stable_sort(as.begin(), as.end(), less);
    std::stable_sort(bs.begin(), bs.end(), less);
    const auto at = [](const std::vector<float>& v, double q) {
      // For a bin of 100 values the median is index round(49.5) = 50 and the 10th percentile is
      // index round(9.9) = 10.
      return v[static_cast<std::size_t>(std::round(q * static_cast<double>(v.size() - 1)))];
    };
    const float b = at(bs, 0.1);
    curve.push_back({at(as, 0.5), std::isnan(b) || b < curve.back().b ? curve.back().b : b});
  }
  return curve;
}

TEST(LeakCurve, BinsAreThoseOfTheStableOrderOfA) {
  // Many equal a values, so bin edges fall inside runs of ties and the
  // place in the list decides; b values spread, with and without zeros.
  for (const bool zeros : {false, true}) {
    std::vector<std::array<float, 2>> pairs;
    const std::vector<float> noise = noise_plane(50021, 2, 11);
    for (std::size_t i = 0; i < 50021; ++i) {
      // Rounding down to steps of 0.25 creates the long runs of equal a: a noise value of 0.51
      // gives floor(20.4) = 20 and so a = 5.125.
      const float a = std::floor(noise[2 * i] * 40.0f) * 0.25f + 0.125f;
      float b = noise[2 * i + 1] - 0.3f;
      // The zeros alternate in sign, +0 at i = 0, -0 at 101, +0 at 202. The two compare equal, so
      // they are ties in the order of b.
      if (zeros && i % 101 == 0) b = (i % 202 == 0) ? 0.0f : -0.0f;
      pairs.push_back({a, b});
    }
    const auto got = leak_curve(pairs);
    const auto want = leak_curve_by_sorting(pairs);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].a, want[k].a) << k;
      EXPECT_EQ(got[k].b, want[k].b) << k;
    }
  }
}

TEST(LeakCurve, Cases) {
  // Fewer than 2400 pairs: no curve, no correction.
  EXPECT_TRUE(leak_curve(std::vector<std::array<float, 2>>(2399, {1.0f, 1.0f})).empty());
  // b falling with a: every point keeps the previous b (never decreases).
  std::vector<std::array<float, 2>> pairs;
  // Bins of 100 pairs. In the first, the value at index 10 in rising order belongs to i = 89, so b
  // = 5 - 0.089 = 4.911. Every later bin lies lower and is held at that value.
  for (int i = 0; i < 2400; ++i) pairs.push_back({static_cast<float>(i + 1), 5.0f - static_cast<float>(i) / 1000.0f});
  const auto curve = leak_curve(pairs);
  ASSERT_EQ(curve.size(), 25u);
  EXPECT_EQ(curve[0].a, 0.0f);
  EXPECT_EQ(curve[0].b, 0.0f);
  // Starts at 2 because point 0 is the origin, with b = 0.
  for (std::size_t k = 2; k < curve.size(); ++k) EXPECT_EQ(curve[k].b, curve[1].b) << k;
  // A leak of 0.2 a: interpolated inside, extrapolated through the origin beyond.
  pairs.clear();
  for (int i = 0; i < 2400; ++i) pairs.push_back({static_cast<float>(i + 1) / 100.0f, 0.2f * static_cast<float>(i + 1) / 100.0f});
  const auto lin = leak_curve(pairs);
  ASSERT_EQ(lin.size(), 25u);
  const float mid = 0.5f * (lin[5].a + lin[6].a);
  EXPECT_EQ(leak_at(lin, lin[5].a), lin[5].b);
  EXPECT_NEAR(leak_at(lin, mid), 0.5f * (lin[5].b + lin[6].b), 1e-6f);
  // The curve runs slightly under 0.2 a, because it pairs a bin's median a with its
  // 10th-percentile b. Around a = 10 the points are (9.51, 1.822) and (10.51, 2.022), which gives
  // about 1.92 and explains the wide tolerance.
  EXPECT_NEAR(leak_at(lin, 10.0f), 2.0f, 0.1f);
  // Past the last point the leak follows the line from the origin through that point, so the slope
  // is 4.622 / 23.51 and not exactly 0.2.
  EXPECT_NEAR(leak_at(lin, 100.0f), 100.0f * lin.back().b / lin.back().a, 1e-4f);
  EXPECT_EQ(leak_at(lin, 0.0f), 0.0f);
  // No correction without a positive a: zero, negative and NaN inputs all give 0, as does an empty
  // curve.
  EXPECT_EQ(leak_at(lin, -1.0f), 0.0f);
  EXPECT_EQ(leak_at(lin, kSeparationNaN), 0.0f);
  EXPECT_EQ(leak_at({}, 5.0f), 0.0f);
}

TEST(LineGain, Limits) {
  struct Case {
    float ar, ao, want;
  };
  // The ratio ar / ao is held between 0.5 and 8: 1000 becomes 8 and 0.001 becomes 0.5. When either
  // level is nearly zero or ar is NaN, the gain is 1 and not one of the limits.
  for (const Case c : std::vector<Case>{{0.02f, 0.00001f, 1.0f},
                                        {0.00001f, 0.02f, 1.0f},
                                        {1.0f, 0.001f, 8.0f},
                                        {0.001f, 1.0f, 0.5f},
                                        {0.04f, 0.02f, 2.0f},
                                        {kSeparationNaN, 0.02f, 1.0f}})
    EXPECT_EQ(line_gain(c.ar, c.ao), c.want) << c.ar << " / " << c.ao;
}

TEST(FillUnderMask, ZeroMaskKeepsThePlaneAndAStarIsFilled) {
  const std::size_t w = 64, h = 64;
  std::vector<float> p(w * h, 0.1f);
  p[32 * w + 32] = 0.9f;
  const std::vector<float> zero(w * h, 0.0f);
  EXPECT_TRUE(same_bits(fill_under_mask(p, zero, w, h), p));
  std::vector<float> mask(w * h, 0.0f);
  for (std::size_t y = 31; y <= 33; ++y)
    for (std::size_t x = 31; x <= 33; ++x) mask[y * w + x] = 1.0f;
  // The mask covers the star and its eight neighbours, so the fill can only come from the flat 0.1
  // around them. The pixel far from the mask must stay exactly as it was.
  const auto f = fill_under_mask(p, mask, w, h);
  EXPECT_NEAR(f[32 * w + 32], 0.1f, 1e-5f);
  EXPECT_EQ(f[10 * w + 10], 0.1f);
}

// The known-truth field, computed once per parameter set.
struct SeparationRun {
  testsupport::DualBandField field;
  DualBandLines lines;
};
// Returns a reference into a static map. Inserting into a std::map leaves references to other
// entries valid, so a test can hold one run while it asks for another.
const SeparationRun& starless_run(bool noise, bool nebula) {
  static std::map<std::pair<bool, bool>, SeparationRun> runs;
  auto it = runs.find({noise, nebula});
  if (it != runs.end()) return it->second;
  testsupport::DualBandFieldOptions o;
  o.stars = false;
  o.nebula = nebula;
  // Without a nebula the ragged band goes too, which leaves a field of noise alone.
  if (!nebula) o.band_px = 0;
  o.noise_sigma = noise ? 0.004 : 0.0;
  SeparationRun r;
  r.field = testsupport::make_dual_band_field(o);
  // No stars were drawn, so nothing is masked.
  const std::vector<float> mask(o.width * o.height, 0.0f);
  r.lines = separate_lines(r.field.picture, mask, test::fixed_env({{"NIGHTLOOM_LEARNED_OFF", "1"}}));
  return runs.emplace(std::pair{noise, nebula}, std::move(r)).first->second;
}

TEST(SeparateLines, KnownTruthOnAStarlessField) {
  const SeparationRun& run = starless_run(true, true);
  const auto& f = run.field;
  const auto& l = run.lines;
  const std::size_t w = f.picture.width, h = f.picture.height, n = w * h;
  ASSERT_EQ(l.weight.size(), n);
  EXPECT_FALSE(l.denoised);
  EXPECT_EQ(l.leak_points, 25u);
  EXPECT_GE(l.signal_share, 0.05f);

  // H-alpha follows A where the weight is above 0.5.
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, cnt = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated comparison so that a NaN weight is skipped as well.
    if (!(l.weight[i] > 0.5f)) continue;
    const double x = l.halpha[i], y = f.a[i];
    sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y, cnt += 1;
  }
  ASSERT_GT(cnt, 1000);
  // Pearson correlation from the running sums. It ignores scale and offset, so halpha has to
  // follow the shape of the true map but not its units.
  const double r = (sxy / cnt - sx / cnt * sy / cnt) /
                   std::sqrt((sxx / cnt - sx * sx / cnt / cnt) * (syy / cnt - sy * sy / cnt / cnt));
  EXPECT_GE(r, 0.9);

  // Where there is no OIII the leak is gone: oiii <= 0.05 halpha.
  std::size_t pure = 0, within = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Only pixels with no true OIII, H-alpha above 0.04 (ten times the noise sigma of 0.004) and
    // nearly full coverage, so that neither noise nor the frame's edge is mistaken for leak.
    if (f.b[i] != 0.0f || !(f.a[i] > 10 * 0.004f) || l.coverage[i] < 0.99f) continue;
    ++pure;
    if (l.oiii[i] <= 0.05f * l.halpha[i]) ++within;
  }
  ASSERT_GT(pure, 1000u);
  const double share_within = static_cast<double>(within) / static_cast<double>(pure);
  RecordProperty("oiii_leak_within_share", std::to_string(share_within));
  std::printf("pure H-alpha pixels with oiii <= 0.05 halpha: %.3f\n", share_within);
  EXPECT_GE(share_within, 0.95);

  // The gain matches the one of the noise-free maps within 15 %.
  const float g0 = starless_run(false, true).lines.gain;
  std::printf("gain %.4f, noise-free %.4f\n", static_cast<double>(l.gain), static_cast<double>(g0));
  EXPECT_NEAR(l.gain, g0, 0.15f * g0);

  // Nothing on the ragged band.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < 20; ++x) {
      EXPECT_EQ(l.coverage[y * w + x], 0.0f);
      EXPECT_EQ(l.weight[y * w + x], 0.0f);
    }
}

TEST(SeparateLines, PureNoiseHoldsTooLittleSignal) {
  const SeparationRun& run = starless_run(true, false);
  EXPECT_LT(run.lines.signal_share, 0.05f);
}

TEST(SeparateLines, BadInput) {
  const auto env = test::fixed_env({{"NIGHTLOOM_LEARNED_OFF", "1"}});
  // Tiny pictures: right sizes, finite, and with no interior a share of 0.
  for (const std::size_t side : {1u, 2u, 3u, 11u, 40u}) {
    ImageBuf p(side, side, 3);
    for (float& v : p.data) v = 0.1f;
    const auto l = separate_lines(p, std::vector<float>(side * side, 0.0f), env);
    ASSERT_EQ(l.halpha.size(), side * side);
    for (std::size_t i = 0; i < side * side; ++i)
      EXPECT_TRUE(std::isfinite(l.halpha[i]) && std::isfinite(l.oiii[i]) && std::isfinite(l.weight[i]));
    // At these sizes every pixel lies on the border, so there is no interior to take a share of.
    if (side <= 2) EXPECT_EQ(l.signal_share, 0.0f);
  }
  // Wrong shapes give nothing.
  EXPECT_TRUE(separate_lines(ImageBuf(8, 8, 1), std::vector<float>(64, 0.0f), env).weight.empty());
  // The mask is one sample short of the 64 pixels.
  EXPECT_TRUE(separate_lines(ImageBuf(8, 8, 3), std::vector<float>(63, 0.0f), env).weight.empty());
  // Non-finite samples: finite planes.
  testsupport::DualBandFieldOptions o;
  o.width = 200;
  o.height = 160;
  o.stars = false;
  auto f = testsupport::make_dual_band_field(o);
  // Goes through all three planes in one run, with NaN at odd indices and infinity at even ones.
  for (std::size_t i = 0; i < f.picture.data.size(); i += 97)
    f.picture.data[i] = (i % 2) ? kSeparationNaN : std::numeric_limits<float>::infinity();
  const auto l = separate_lines(f.picture, std::vector<float>(200 * 160, 0.0f), env);
  for (std::size_t i = 0; i < l.weight.size(); ++i)
    ASSERT_TRUE(std::isfinite(l.halpha[i]) && std::isfinite(l.oiii[i]) && std::isfinite(l.weight[i])) << i;
}

TEST(SeparateLines, SameBitsOnOneAndEightThreads) {
  testsupport::DualBandFieldOptions o;
  o.width = 300;
  o.height = 220;
  const auto f = testsupport::make_dual_band_field(o);
  const auto env = test::fixed_env({{"NIGHTLOOM_LEARNED_OFF", "1"}});
  // A noise mask, unlike the zero masks elsewhere, makes the fill under the mask part of the
  // comparison.
  const std::vector<float> mask = noise_plane(300, 220, 5);
  // Equality to the bit means that no sum or selection may depend on how the work is divided among
  // threads.
  const auto one = with_threads(1, [&] { return separate_lines(f.picture, mask, env); });
  const auto eight = with_threads(8, [&] { return separate_lines(f.picture, mask, env); });
  EXPECT_TRUE(same_bits(one.weight, eight.weight));
  EXPECT_TRUE(same_bits(one.halpha, eight.halpha));
  EXPECT_TRUE(same_bits(one.oiii, eight.oiii));
  EXPECT_EQ(one.signal_share, eight.signal_share);
}

TEST(SeparateLines, LearnedRouteWithAWrittenUNet) {
  learned::Model m = test::random_model(test::small_unet_shape(1, 1), 5);
  // With zero weights and biases the last layer puts out zeros whatever the random layers before
  // it compute. The test therefore covers loading and running a network, not the quality of its
  // result.
  auto& last = m.layers.back();
  std::fill(last.weights.begin(), last.weights.end(), 0.0f);
  std::fill(last.biases.begin(), last.biases.end(), 0.0f);
  // Has to stay in scope until separate_lines has read the model from it.
  testsupport::TempDir dir;
  const auto path = (dir.path() / "unet.nlun").string();
  const auto bytes = learned::write_model(m, "NLUN");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the model is loaded.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  testsupport::DualBandFieldOptions o;
  o.width = 256;
  o.height = 192;
  const auto f = testsupport::make_dual_band_field(o);
  // The data directory points nowhere, so the file written above is the only model this
  // environment offers.
  const auto l = separate_lines(f.picture, std::vector<float>(256 * 192, 0.0f),
                                test::fixed_env({{"NIGHTLOOM_UNET_MODEL", path},
                                                 {"NIGHTLOOM_DATA_DIR", "/nonexistent-nightloom-data"}}));
  // Shows that the network was really used; without this check a fallback to the plain route would
  // pass the rest of the test.
  EXPECT_TRUE(l.denoised);
  ASSERT_EQ(l.halpha.size(), 256u * 192u);
  ASSERT_EQ(l.oiii.size(), 256u * 192u);
  for (std::size_t i = 0; i < l.halpha.size(); ++i) ASSERT_TRUE(std::isfinite(l.halpha[i]) && std::isfinite(l.oiii[i]));
}

}  // namespace
}  // namespace nightloom::dualband
