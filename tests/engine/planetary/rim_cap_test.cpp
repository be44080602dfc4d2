/*
 * Tests the cap on a bright rim at a planet's limb, from the ring sizes and window sums up to
 * whole pictures of synthetic spotted discs. Two tests raise the outer rings by 10 % themselves:
 * labels_of numbers the rings, the raise goes on labels 1..d, cap_limb_rim runs, and ring_mean
 * compares those rings with the band d+1..K. Labels come from the unraised reference, so the same
 * pixels are compared before and after. Other tests check the refusals, the environment settings,
 * the limb's position after the whole chain, and equal bits for different thread counts.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/planetary/disc_colour.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "engine/planetary/rim_cap.hpp"
#include "imagebuf/stats.hpp"
#include "support/spotted_disc.hpp"
#include "util/parallel.hpp"
#include "support/fixed_env.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;

using testsupport::fixed_env;

// Marks pixels brighter than a fifth of the 99.9th percentile luminance and lets peel_depth number
// the rings of that mask up to K. A percentile in place of the maximum keeps a few extreme pixels
// from moving the threshold. Several tests demand bit-equal pixels outside rings 1..d, so these
// labels must cover every pixel the cap may change.
std::vector<std::uint16_t> labels_of(const ImageBuf& reference, std::uint32_t K) {
  const std::vector<float> lum = imagebuf::luminance(reference);
  const float p = stats::percentile_999(lum);
  std::vector<std::uint8_t> mask(lum.size());
  for (std::size_t i = 0; i < lum.size(); ++i) mask[i] = lum[i] > 0.2f * p ? 1 : 0;
  return pl::peel_depth(mask, reference.width, reference.height, K, 0);
}

/// Mean luminance over labels lo..hi.
double ring_mean(const ImageBuf& picture, const std::vector<std::uint16_t>& labels, std::uint32_t lo,
                 std::uint32_t hi) {
  const std::vector<float> lum = imagebuf::luminance(picture);
  double s = 0, n = 0;
  for (std::size_t i = 0; i < lum.size(); ++i) {
    if (labels[i] >= lo && labels[i] <= hi) {
      s += lum[i];
      n += 1;
    }
  }
  // A label range without pixels gives 0/0, a NaN, and a comparison with NaN fails the
  // expectation, so an empty ring cannot pass unnoticed.
  return s / n;
}

/// Centre of the circle fitted (least squares) through the 50 % crossings
/// of 360 rays from (cx, cy): each ray's crossing of the mean of its level at
/// 0.85 r and at 1.3 r, walking outward in 0.05 px steps (bilinear samples).
std::array<double, 2> limb_fit_centre(const ImageBuf& picture, std::size_t c, double cx, double cy, double r) {
  // One point per ray at most: a ray whose level never falls through its half level adds none, and
  // the fit runs on the rest.
  std::vector<std::array<double, 2>> points;
  for (int k = 0; k < 360; ++k) {
    const double a = k * 3.141592653589793 / 180.0;
    const double ux = std::cos(a), uy = std::sin(a);
    const auto at = [&](double rho) {
      return static_cast<double>(
          picture.sample_bilinear(c, static_cast<float>(cx + rho * ux), static_cast<float>(cy + rho * uy)));
    };
    // Each ray has its own half level, so limb darkening or a spot near the edge on one side does
    // not bias the crossings on the other.
    const double half = 0.5 * (at(0.85 * r) + at(1.3 * r));
    double prev = at(0.85 * r);
    for (double rho = 0.85 * r + 0.05; rho <= 1.3 * r; rho += 0.05) {
      const double v = at(rho);
      if (prev >= half && v < half) {
        // Linear interpolation inside the step just walked. With prev 0.6, v 0.4 and half 0.55, t
        // is 0.25 and the crossing lies at rho - 0.0375.
        const double t = (prev - half) / (prev - v);
        const double q = rho - 0.05 + 0.05 * t;
        points.push_back({cx + q * ux, cy + q * uy});
        // Only the first downward crossing counts; noise in the sky further out could cross the
        // level again.
        break;
      }
      prev = v;
    }
  }
  // Kasa fit: x^2 + y^2 + D x + E y + F = 0.
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sz = 0, sxz = 0, syz = 0;
  const double n = static_cast<double>(points.size());
  for (const auto& p : points) {
    // Moving z = x^2 + y^2 to the right-hand side makes the circle equation linear in D, E and F,
    // which is why sums are enough and no iteration is needed.
    const double z = p[0] * p[0] + p[1] * p[1];
    sx += p[0], sy += p[1], sxx += p[0] * p[0], syy += p[1] * p[1], sxy += p[0] * p[1];
    sz += z, sxz += p[0] * z, syz += p[1] * z;
  }
  // Normal equations for (D, E, F).
  const double m[3][4] = {{sxx, sxy, sx, -sxz}, {sxy, syy, sy, -syz}, {sx, sy, n, -sz}};
  // Elimination overwrites its matrix, so it works on a copy of the twelve coefficients.
  double a[3][4];
  std::copy(&m[0][0], &m[0][0] + 12, &a[0][0]);
  // Gaussian elimination without row exchanges. The matrix is symmetric and, for points that do
  // not all lie on one line, positive definite, so the pivots a[i][i] stay above zero.
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      const double f = a[j][i] / a[i][i];
      for (int k = i; k < 4; ++k) a[j][k] -= f * a[i][k];
    }
  }
  double sol[3];
  // Back substitution runs from F up to D, because each row needs the unknowns to its right
  // already solved.
  for (int i = 2; i >= 0; --i) {
    double s = a[i][3];
    for (int k = i + 1; k < 3; ++k) s -= a[i][k] * sol[k];
    sol[i] = s / a[i][i];
  }
  // Completing the square in x^2 + D x puts the centre at -D/2, and likewise -E/2 for y. F only
  // enters the radius, which is not returned.
  return {-sol[0] / 2, -sol[1] / 2};
}

TEST(RimCap, SizesTable) {
  struct Case {
    float depth;
    std::uint32_t d, K, Rr, Rb;
  };
  // The rows follow d = depth rounded, K = 2d, Rr = d but at least 4, and Rb = 4d. Depth 2.5 gives
  // 3, so halves round up and not to the even number. The last row is the largest depth allowed:
  // its K of 65534 still fits the 16-bit ring labels.
  for (const Case c : {Case{1.4f, 1, 2, 4, 4}, Case{2.5f, 3, 6, 4, 12}, Case{2.0f, 2, 4, 4, 8},
                       Case{6.0f, 6, 12, 6, 24}, Case{32767.0f, 32767, 65534, 32767, 131068}}) {
    const auto s = pl::rim_sizes(c.depth);
    ASSERT_TRUE(s) << c.depth;
    EXPECT_EQ(s->d, c.d);
    EXPECT_EQ(s->K, c.K);
    EXPECT_EQ(s->Rr, c.Rr);
    EXPECT_EQ(s->Rb, c.Rb);
  }
  // The range is checked on the depth itself, before rounding: 0.99 would round to a valid 1 and
  // 32767.5 lies just past the top, yet both are refused. NaN and infinity must be refused too,
  // since converting them to an integer is undefined.
  for (const float bad : {0.99f, -1.0f, 32767.5f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(pl::rim_sizes(bad)) << bad;
  }
}

TEST(RimCap, LocalSumsMatchABruteForceWindow) {
  // With R = 3 and nine rows only rows 3 to 5 have a window of full height, so most results
  // exercise the clipping at the borders.
  const std::size_t w = 13, h = 9, R = 3;
  std::vector<float> v(w * h), mask(w * h);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>((i * 37) % 11) * 0.1f;
    mask[i] = (i % 3 == 0) ? 1.0f : 0.0f;
  }
  const std::vector<double> sums = pl::box_sum(v, w, h, R);
  const std::vector<double> counts = pl::box_sum(mask, w, h, R);
  const std::vector<double> means = pl::masked_local_mean(v, mask, counts, w, h, R);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      double s = 0, ms = 0, mc = 0;
      // The indices are unsigned, so y - R would wrap to a huge number for y < R; the test against
      // R comes first. At x = 1 the window covers columns 0 to 4, and at x = 12 columns 9 to 12.
      for (std::size_t yy = (y >= R ? y - R : 0); yy <= std::min(y + R, h - 1); ++yy) {
        for (std::size_t xx = (x >= R ? x - R : 0); xx <= std::min(x + R, w - 1); ++xx) {
          s += v[yy * w + xx];
          ms += v[yy * w + xx] * mask[yy * w + xx];
          mc += mask[yy * w + xx];
        }
      }
      EXPECT_NEAR(sums[y * w + x], s, 1e-9);
      EXPECT_NEAR(means[y * w + x], mc >= 1 ? ms / mc : 0.0, 1e-9);
    }
  }
  const std::vector<std::uint16_t> labels{0, 1, 2, 3, 4, 5};
  // Both ends of the label range belong to the band.
  EXPECT_EQ(pl::ring_band_mask(labels, 2, 4), (std::vector<float>{0, 0, 1, 1, 1, 0}));
  std::vector<float> plane{1, 1, 1, 1};
  // A plane of ones shows the applied gain directly: gains are held to 0.5..2, and a NaN gain acts
  // as the lower limit instead of spreading into the picture.
  pl::apply_clamped_gains(plane, std::vector<float>{0.1f, 3.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(plane, (std::vector<float>{0.5f, 2.0f, 1.5f, 0.5f}));
}

TEST(RimCap, EarlyReturnsGiveTheSharpenedPicture) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(160, 160, 3, 50, 2.0, 0.002);
  ImageBuf sharp = disc.observed;
  // Twenty percent brighter than the reference, so that handing back the reference by mistake
  // would show.
  for (float& v : sharp.data) v *= 1.2f;
  const EnvLookup none;
  // This reference is black and has one plane against three, so there is no disc to measure.
  EXPECT_EQ(pl::cap_limb_rim(sharp, ImageBuf(160, 160, 1), sharp, 6, none).data, sharp.data);
  // The depths that follow are ones rim_sizes refuses; the cap then passes the sharpened picture
  // through.
  EXPECT_EQ(pl::cap_limb_rim(sharp, disc.observed, sharp, 0.99f, none).data, sharp.data);
  EXPECT_EQ(pl::cap_limb_rim(sharp, disc.observed, sharp, 40000.0f, none).data, sharp.data);
  EXPECT_EQ(pl::cap_limb_rim(sharp, disc.observed, sharp, std::numeric_limits<float>::quiet_NaN(), none).data,
            sharp.data);
  ImageBuf nan = sharp;
  std::fill(nan.data.begin(), nan.data.end(), std::numeric_limits<float>::quiet_NaN());
  const ImageBuf out = pl::cap_limb_rim(nan, disc.observed, nan, 6, none);
  // NaN is unequal to itself, so comparing the data vectors would fail even for an untouched
  // picture; each value is tested with isnan instead.
  EXPECT_TRUE(std::all_of(out.data.begin(), out.data.end(), [](float v) { return std::isnan(v); }));
  // A radius of 80 exceeds the half diagonal of a 100 x 100 picture, about 71, so the disc leaves
  // no sky and no limb to cap. The ripple threshold of 0 rules out that the picture is unchanged
  // merely because its ripple was too small.
  const ts::SpottedDisc big = ts::render_spotted_disc(100, 100, 3, 80, 2.0, 0.002);
  EXPECT_EQ(pl::cap_limb_rim(big.observed, big.observed, big.observed, 6, fixed_env({{"NIGHTLOOM_RIM_RIPPLE", "0"}})).data,
            big.observed.data);
}

TEST(RimCap, KnownTruthTenPercentRimIsCapped) {
  // No limb darkening, so the outer rings stand level with the band inside them.
  const ts::SpottedDisc disc = ts::render_spotted_disc(240, 240, 3, 80, 0.7, 0.002, 7, 0.0);
  const ImageBuf& reference = disc.observed;
  const float depth = 3.0f;
  // The values rim_sizes gives for depth 3; the ring labels and the cap have to agree on them.
  const std::uint32_t d = 3, K = 6;
  const std::vector<std::uint16_t> labels = labels_of(reference, K);
  ImageBuf sharp = reference;
  const std::size_t n = reference.plane_size();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      if (labels[i] >= 1 && labels[i] <= d) sharp.data[c * n + i] *= 1.1f;
    }
  }
  pl::RimMeasure measure;
  const ImageBuf out = pl::cap_limb_rim(sharp, reference, sharp, depth, EnvLookup{}, &measure);
  EXPECT_GE(measure.rim, 0.03);
  const double ref_ratio = ring_mean(reference, labels, 1, d) / ring_mean(reference, labels, d + 1, K);
  const double ratio = ring_mean(out, labels, 1, d) / ring_mean(out, labels, d + 1, K);
  std::printf("ring-to-band ratio: reference %.4f, with the rim %.4f, capped %.4f\n", ref_ratio,
              ring_mean(sharp, labels, 1, d) / ring_mean(sharp, labels, d + 1, K), ratio);
  // The raised rings stand about 10 % above the band, and the cap has to bring them down to at
  // most 3 % above it. Where the reference's own ratio exceeds 1, the 3 % is counted from that
  // ratio.
  EXPECT_LE(ratio, 1.03 * std::max(ref_ratio, 1.0));
  EXPECT_LT(ratio, ring_mean(sharp, labels, 1, d) / ring_mean(sharp, labels, d + 1, K));
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      if (labels[i] >= 1 && labels[i] <= d) continue;
      // Exact equality, since pixels outside rings 1..d must not be touched at all. ASSERT stops
      // at the first difference instead of reporting up to 172,800 of them.
      ASSERT_EQ(out.data[c * n + i], sharp.data[c * n + i]) << i;
    }
  }
}

// A +10 % rim on a limb-darkened disc (0.4). With a sharp limb (blur
// sigma 0.7) the outer rings stand near the band's level, the rim is
// measured and capped. With the blur of the known-truth disc (sigma 2) the
// three outer rings lie on the limb's slope: raised by 10 % they stay below
// the band inside them, the measured rim (peak over band, less the
// reference's) is below 0, nothing is corrected, and the ring-to-band ratio
// is within the bound already. Depth 6 reaches rings level enough to show it.
// Where the cap acts it lets each ring rise to 1.03 times the band's level
// (the reference's ratio taken as at least 1), so on these rings, darker
// than the band in the reference, most of the raise stays: about 86 % of it
// at blur 0.7, depth 3 (the share is recorded).
TEST(RimCap, TenPercentRimOnALimbDarkenedDisc) {
  struct Case {
    double blur;
    float depth;
    bool corrected;
  };
  for (const Case& c : std::vector<Case>{{0.7, 3.0f, true}, {2.0, 3.0f, false}, {2.0, 6.0f, true}}) {
    const ts::SpottedDisc disc = ts::render_spotted_disc(300, 300, 3, 100, c.blur, 0.002, 7, 0.4);
    const ImageBuf& reference = disc.observed;
    // Rounded and doubled as in the sizes table, so depth 3 gives K = 6 and depth 6 gives K = 12.
    const auto d = static_cast<std::uint32_t>(std::lround(c.depth)), K = 2 * d;
    const std::vector<std::uint16_t> labels = labels_of(reference, K);
    ImageBuf sharp = reference;
    const std::size_t n = reference.plane_size();
    for (std::size_t ch = 0; ch < 3; ++ch) {
      for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] >= 1 && labels[i] <= d) sharp.data[ch * n + i] *= 1.1f;
      }
    }
    pl::RimMeasure measure;
    const ImageBuf out = pl::cap_limb_rim(sharp, reference, sharp, c.depth, EnvLookup{}, &measure);
    const double ref_ratio = ring_mean(reference, labels, 1, d) / ring_mean(reference, labels, d + 1, K);
    const double raised = ring_mean(sharp, labels, 1, d) / ring_mean(sharp, labels, d + 1, K);
    const double ratio = ring_mean(out, labels, 1, d) / ring_mean(out, labels, d + 1, K);
    std::printf("blur %.1f depth %.0f: rim %.4f; ring-to-band reference %.4f, raised %.4f, out %.4f\n", c.blur,
                c.depth, measure.rim, ref_ratio, raised, ratio);
    // Share of the raise that survives: 1 when nothing was corrected, 0 when the rings are back at
    // the reference. With a reference ratio of 0.95, raised to 1.045 and capped to 1.03, it is
    // 0.08 / 0.095, about 0.84.
    RecordProperty(fmt::format("raise_kept_blur_{}_depth_{}", c.blur, c.depth),
                   std::to_string((ratio - ref_ratio) / (raised - ref_ratio)));
    // A measured rim of 0.03 or more goes with a correction, a smaller one with an untouched
    // picture; the two branches below hold the output to that.
    EXPECT_EQ(measure.rim >= 0.03, c.corrected) << c.blur << " " << c.depth;
    EXPECT_LE(ratio, 1.03 * std::max(ref_ratio, 1.0));
    if (c.corrected) {
      EXPECT_LT(ratio, raised);
    } else {
      EXPECT_EQ(out.data, sharp.data);
    }
    for (std::size_t ch = 0; ch < 3; ++ch) {
      for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] >= 1 && labels[i] <= d) continue;
        ASSERT_EQ(out.data[ch * n + i], sharp.data[ch * n + i]) << i;
      }
    }
  }
}

TEST(RimCap, LimbCentresStayPutThroughRepairCapAndColour) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(320, 320, 3, 100, 2.0, 0.002);
  const WaveletParams gains = general_wavelets();
  const ImageBuf repaired = pl::repair_limb_ripple(disc.observed, gains, 1.0f, 16.0f, EnvLookup{});
  ImageBuf capped = pl::cap_limb_rim(repaired, disc.observed, disc.observed, 6.0f, EnvLookup{});
  // A constant factor per plane scales a ray's half level along with its samples and so moves no
  // crossing. Any shift found below therefore comes from the repair or the cap.
  pl::scale_planes(capped, {1.0f / 1.0f, 1.0f / 0.85f, 1.0f / 0.65f});
  for (std::size_t c = 0; c < 3; ++c) {
    // Each plane is fitted by itself, because planes shifted against each other would show as
    // colour fringes at the limb.
    const auto centre = limb_fit_centre(capped, c, disc.cx, disc.cy, disc.radius);
    EXPECT_NEAR(centre[0], disc.cx, 0.1) << c;
    EXPECT_NEAR(centre[1], disc.cy, 0.1) << c;
  }
}

TEST(RimCap, EnvironmentThresholdsAndDebugLine) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(160, 160, 3, 50, 2.0, 0.002);
  ImageBuf sharp = pl::detail_boost_clamped(disc.observed, general_wavelets(), 1.0f);
  // The result with the default thresholds, against which the unusable settings are compared.
  const ImageBuf plain = pl::cap_limb_rim(sharp, disc.observed, sharp, 6.0f, EnvLookup{});
  // Text that is no number, and a NaN, leave the defaults in force.
  EXPECT_EQ(pl::cap_limb_rim(sharp, disc.observed, sharp, 6.0f,
                             fixed_env({{"NIGHTLOOM_RIM_RIPPLE", "abc"}, {"NIGHTLOOM_RIM_RIM", "nan"}}))
                .data,
            plain.data);
  // Thresholds nothing reaches: unchanged.
  EXPECT_EQ(pl::cap_limb_rim(sharp, disc.observed, sharp, 6.0f,
                             fixed_env({{"NIGHTLOOM_RIM_RIPPLE", "inf"}, {"NIGHTLOOM_RIM_RIM", "inf"}}))
                .data,
            sharp.data);
  // Capturing has to start before the call, and reading the text ends it. The variable is set to 0
  // and the line is still expected, so its presence counts and not its value.
  testing::internal::CaptureStderr();
  pl::RimMeasure m;
  (void)pl::cap_limb_rim(sharp, disc.observed, sharp, 6.0f, fixed_env({{"NIGHTLOOM_RIM_DEBUG", "0"}}), &m);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("cap_limb_rim: worst ripple {:.4f}, worst rim {:.4f}\n", m.ripple, m.rim));
  // The monotone pass off and the reshape on change the result only within the rings.
  const ImageBuf other = pl::cap_limb_rim(
      sharp, disc.observed, disc.observed, 6.0f,
      fixed_env({{"NIGHTLOOM_RIM_RIPPLE", "0"}, {"NIGHTLOOM_RIM_MONOTONE", "0"}, {"NIGHTLOOM_LIMB_RESHAPE", "1"}}));
  // Twelve is K for depth 6: labels 1..6 are the rings that may change, 7..12 the band that may
  // not.
  const std::vector<std::uint16_t> labels = labels_of(disc.observed, 12);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == 0 || labels[i] > 6) {
      ASSERT_EQ(other.data[i], sharp.data[i]);
    }
  }
  // A reshape picture of another size is skipped.
  EXPECT_EQ(pl::cap_limb_rim(sharp, disc.observed, ImageBuf(3, 3, 3), 6.0f,
                             fixed_env({{"NIGHTLOOM_RIM_RIPPLE", "0"}, {"NIGHTLOOM_LIMB_RESHAPE", "1"}}))
                .data,
            pl::cap_limb_rim(sharp, disc.observed, ImageBuf(3, 3, 3), 6.0f, fixed_env({{"NIGHTLOOM_RIM_RIPPLE", "0"}}))
                .data);
}

TEST(RimCap, SameBitsForAnyThreadCount) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(200, 200, 3, 60, 2.0, 0.002);
  const ImageBuf sharp = pl::detail_boost_clamped(disc.observed, general_wavelets(), 1.0f);
  // A ripple threshold of 0 and the reshape switched on make the corrections run, so that the
  // comparison covers their parallel work.
  const EnvLookup env = fixed_env({{"NIGHTLOOM_RIM_RIPPLE", "0"}, {"NIGHTLOOM_LIMB_RESHAPE", "1"}});
  ImageBuf one;
  {
    // The limit holds for the lifetime of this object; the braces end it before the limit of 8 is
    // set.
    par::ThreadLimit limit(1);
    one = pl::cap_limb_rim(sharp, disc.observed, disc.observed, 6.0f, env);
  }
  par::ThreadLimit limit(8);
  const ImageBuf eight = pl::cap_limb_rim(sharp, disc.observed, disc.observed, 6.0f, env);
  EXPECT_EQ(eight.data, one.data);
  // Without a real change both runs would return the input and the equality above would prove
  // nothing.
  EXPECT_NE(eight.data, sharp.data);
}

}  // namespace
}  // namespace nightloom
