/*
 * Measures star removal against synthetic fields whose star-free truth is known, and pins the
 * rules of its helpers on small images. make_field() builds the truth and adds stars to a copy;
 * remove_stars() splits that copy into two layers, and measure() turns the leftovers into relative
 * errors that the parameterised test limits. The remaining tests cover protection radii, donor
 * directions, protected pixels, debug output, equal results across thread counts, and inputs with
 * NaN or extreme regions. All random fields come from fixed seeds, so the figures can be compared
 * between runs.
 */
#include "engine/starmgmt/star_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../with_threads.hpp"
#include "engine/pixels/box_mean.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::starmgmt {
namespace {

using testsupport::Star;

// The noise level is also the unit for star brightness: peaks start at 10 kSigma = 0.04, and
// measure() calls a star bright from 50 kSigma = 0.2.
constexpr float kSigma = 0.004f;

// A finished field with known truth: sky with a gradient, noise, an
// exponential galaxy (given as a region) and stars, some saturated with
// Moffat halos. `truth` is the same field without the stars.
struct KnownField {
  // The truth plus both star lists, clamped to 0..1.
  ImageBuf input;
  ImageBuf truth;
  std::vector<Star> stars;      // Gaussian stars
  std::vector<Star> saturated;  // Moffat stars clipped at 1
  DeepSkyRegion galaxy{0, 0, 0};
  // Summed from the noise-free model within 100 px of the centre, the radius over which measure()
  // sums the result.
  double galaxy_flux = 0;       // green plane, above the sky
};

double sky_level(std::size_t x, std::size_t w) { return 0.08 + 0.02 * static_cast<double>(x) / static_cast<double>(w); }

// An exponential disc of peak 0.25 and scale length 15 px, flattened to 0.6 along y: the light
// falls to 0.25 / e = 0.092 at 15 px along x, but already at 9 px along y.
double galaxy_at(double x, double y, double gx, double gy) {
  const double dx = x - gx;
  const double dy = (y - gy) / 0.6;
  return 0.25 * std::exp(-std::sqrt(dx * dx + dy * dy) / 15.0);
}

KnownField make_field(std::size_t w, std::size_t h, std::size_t channels, std::size_t count, std::size_t sat_count,
                      std::uint64_t seed) {
  KnownField f;
  f.galaxy = {static_cast<float>(w) / 2.0f, static_cast<float>(h) / 2.0f, 100.0f};
  f.truth = ImageBuf(w, h, channels);
  // One generator feeds the noise first and the star positions after it, so changing the channel
  // count or the order of the loops also moves the stars.
  testsupport::Rng rng(seed);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const double g = galaxy_at(static_cast<double>(x), static_cast<double>(y), f.galaxy.x, f.galaxy.y);
        f.truth.at(c, x, y) = static_cast<float>(sky_level(x, w) + g + kSigma * rng.normal());
      }
    }
  }
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) f.galaxy_flux += galaxy_at(static_cast<double>(x), static_cast<double>(y), f.galaxy.x, f.galaxy.y) *
                                                         (std::hypot(x - f.galaxy.x, y - f.galaxy.y) < 100.0 ? 1.0 : 0.0);
  // Keeps stars clear of the galaxy's 100 px region and of each other, so that the circles summed
  // in measure() hold mostly one object. Saturated stars are placed first, 140 px apart; the later
  // Gaussian stars need only 28 px among themselves but 70 px from a saturated one, because of its
  // wide halo.
  auto far_enough = [&](double x, double y, double sep) {
    if (std::hypot(x - f.galaxy.x, y - f.galaxy.y) < 140.0) return false;
    for (const Star& s : f.stars)
      if (std::hypot(x - s.x, y - s.y) < sep) return false;
    for (const Star& s : f.saturated)
      if (std::hypot(x - s.x, y - s.y) < std::max(sep, 70.0)) return false;
    return true;
  };
  // At most 100 tries per wanted star, so the loop ends even in a crowded field. The list can then
  // come out short, which is why the large test asserts both counts.
  for (std::size_t k = 0; k < sat_count * 100 && f.saturated.size() < sat_count; ++k) {
    const double x = 60 + rng.uniform() * (static_cast<double>(w) - 120);
    const double y = 60 + rng.uniform() * (static_cast<double>(h) - 120);
    if (!far_enough(x, y, 140.0)) continue;
    Star s;
    s.x = x;
    s.y = y;
    s.fwhm_px = 4.0;
    // Moffat beta 2.5: peak = flux (beta - 1) / (pi alpha^2); aim at 3 (clipped to 1).
    const double alpha = 4.0 / (2.0 * std::sqrt(std::pow(2.0, 1.0 / 2.5) - 1.0));
    // FWHM 4 gives an alpha of about 3.54 px and a flux of about 78.7.
    s.flux = 3.0 * 3.14159265 * alpha * alpha / 1.5;
    f.saturated.push_back(s);
  }
  for (std::size_t k = 0; k < count * 100 && f.stars.size() < count; ++k) {
    const double x = 20 + rng.uniform() * (static_cast<double>(w) - 40);
    const double y = 20 + rng.uniform() * (static_cast<double>(h) - 40);
    if (!far_enough(x, y, 28.0)) continue;
    Star s;
    s.x = x;
    s.y = y;
    s.fwhm_px = 2.0 + 4.0 * rng.uniform();
    // Peaks are spread evenly in logarithm from 0.04 to 0.9: a draw of 0.5 gives sqrt(0.04 * 0.9)
    // = 0.19. An even linear spread would leave few faint stars.
    const double peak = 10.0 * kSigma * std::pow(0.9 / (10.0 * kSigma), rng.uniform());
    const double sig = testsupport::sigma_from_fwhm(s.fwhm_px);
    s.flux = peak * 2.0 * 3.14159265 * sig * sig;
    f.stars.push_back(s);
  }
  // Truth is copied before any star is added, so both images carry the same noise and their
  // difference is star light alone. Clamping waits until both star lists are in, and is applied to
  // both images so that pixels no star reaches stay equal.
  f.input = f.truth.clone();
  const std::vector<double> gains = channels == 3 ? std::vector<double>{1.0, 0.9, 0.8} : std::vector<double>{1.0};
  testsupport::add_stars(f.input, f.stars, {}, gains);
  testsupport::PsfOptions moffat;
  moffat.shape = testsupport::PsfShape::moffat;
  moffat.moffat_beta = 2.5;
  testsupport::add_stars(f.input, f.saturated, moffat, gains);
  clamp01_par(f.input.data);
  clamp01_par(f.truth.data);
  return f;
}

// Takes the nearest rank without interpolating: for 5 values and q 0.95, round(0.95 * 4) = 4 picks
// the largest. The list must not be empty.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::round(q * static_cast<double>(v.size() - 1)))];
}

// Median absolute deviation, scaled by 1.4826 to match the standard deviation of Gaussian noise,
// so a few star remnants hardly move it. The iterator mid stays valid because the values are only
// rewritten and reordered; after the second nth_element it points at the median deviation. Needs
// at least one value.
double robust_sigma(std::vector<float> v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  const float med = *mid;
  for (float& x : v) x = std::fabs(x - med);
  std::nth_element(v.begin(), mid, v.end());
  return 1.4826 * *mid;
}

// Sum of (a - b) over the disc of radius r round (x, y) in plane c.
double disc_sum(const ImageBuf& a, const ImageBuf& b, std::size_t c, double x, double y, double r) {
  // The sum is signed, so leftovers and overshoots cancel; it measures flux, not pixel-by-pixel
  // likeness. Parts of the disc outside the image are left out.
  double s = 0;
  const long long x0 = std::max(0LL, static_cast<long long>(std::floor(x - r)));
  const long long x1 = std::min(static_cast<long long>(a.width) - 1, static_cast<long long>(std::ceil(x + r)));
  const long long y0 = std::max(0LL, static_cast<long long>(std::floor(y - r)));
  const long long y1 = std::min(static_cast<long long>(a.height) - 1, static_cast<long long>(std::ceil(y + r)));
  for (long long py = y0; py <= y1; ++py)
    for (long long px = x0; px <= x1; ++px)
      if (std::hypot(px - x, py - y) <= r) s += static_cast<double>(a.at(c, px, py)) - b.at(c, px, py);
  return s;
}

TEST(StarRemoval, ProtectionRadiusAndDonorDirections) {
  struct Case {
    float radius, expected;
  };
  // Up to radius 60 the expected values are 0.6 of the radius; above it they are 0.12 of the
  // radius with a ceiling of 12. So 60 gives 36, 61 drops to 7.32, and 300 gives 12 instead of 36.
  for (const Case& c : std::vector<Case>{{40, 24}, {60, 36}, {61, 7.32f}, {100, 12}, {300, 12}, {0, 0}}) {
    EXPECT_FLOAT_EQ(protection_radius({0, 0, c.radius}), c.expected) << c.radius;
  }
  const std::size_t w = 200, h = 200;
  std::vector<std::uint8_t> mask(w * h, 0);
  // The first two discs are identical, so any difference between their donors comes from their
  // index alone.
  const std::vector<StarDisc> discs = {{100, 100, 5}, {100, 100, 5}, {3, 100, 5}};
  const auto d = find_donor_offsets(discs, mask, w, h);
  ASSERT_EQ(d.size(), 3u);
  // h = 13: index 0 looks at 0 degrees first, index 1 at 22.5 degrees.
  EXPECT_EQ(d[0].found, 1);
  EXPECT_EQ(d[0].dx, 13);
  EXPECT_EQ(d[0].dy, 0);
  EXPECT_EQ(d[1].found, 1);
  // 13 cos 22.5 = 12.01 and 13 sin 22.5 = 4.97, rounded to whole pixels.
  EXPECT_EQ(d[1].dx, 12);
  EXPECT_EQ(d[1].dy, 5);
  EXPECT_EQ(d[2].found, 1);  // at the left border: the first candidates inside are taken
  // A square touching the mask is not clean; with everything masked none is.
  mask[100 * w + 100 + 13 + 5] = 1;
  // The masked pixel lies 5 px, one disc radius, to the right of the donor centre at x = 113. That
  // is enough to refuse the 0 degree donor and move on to the next direction.
  EXPECT_EQ(find_donor_offsets(discs, mask, w, h)[0].dx, 9);  // 45 degrees: round(13 cos 45) = 9
  std::fill(mask.begin(), mask.end(), 1);
  for (const DonorOffset& o : find_donor_offsets(discs, mask, w, h)) EXPECT_EQ(o.found, 0);
}

TEST(StarRemoval, NoStarsGivesTheClampedInput) {
  ImageBuf flat(120, 90, 3);
  std::fill(flat.data.begin(), flat.data.end(), 0.1f);
  flat.data[500] = 1.3f;  // single samples out of range: no star
  flat.data[5] = -0.2f;
  const auto layers = remove_stars(flat, {});
  ImageBuf clamped = flat.clone();
  clamp01_par(clamped.data);
  // The reference is the clamped input, so 1.3 must come back as 1 and -0.2 as 0, and neither
  // correction may appear in the stars layer.
  EXPECT_EQ(layers.starless.data, std::vector<float>(clamped.data));
  for (float v : layers.stars_only.data) EXPECT_EQ(v, 0.0f);
}

TEST(StarRemoval, ARegionProtectsThePixelsInsideAStarsDisc) {
  ImageBuf img(200, 160, 3);
  testsupport::Rng rng(3);
  for (float& v : img.data) v = static_cast<float>(0.08 + kSigma * rng.normal());
  Star s;
  s.x = 108;  // 8 px from the region's centre: removable, its inner flank protected
  s.y = 80;
  s.fwhm_px = 4;
  s.flux = 0.6 * 2 * 3.14159265 * testsupport::sigma_from_fwhm(4) * testsupport::sigma_from_fwhm(4);
  const std::vector<Star> list = {s};
  testsupport::add_stars(img, list);
  const std::vector<DeepSkyRegion> small = {{100.0f, 80.0f, 10.0f}};  // protection radius 6
  const auto kept = remove_stars(img, small);
  // The run without a region is the control: it shows that the same star would otherwise lose its
  // light inside the protection disc too.
  const auto removed = remove_stars(img, {});
  for (int dy = -8; dy <= 8; ++dy) {
    for (int dx = -8; dx <= 8; ++dx) {
      const std::size_t x = 100 + dx, y = 80 + dy;
      if (std::hypot(dx, dy) < 6.0) EXPECT_EQ(kept.starless.at(1, x, y), img.at(1, x, y)) << dx << "," << dy;
    }
  }
  EXPECT_LT(removed.starless.at(1, 108, 80), 0.1f);  // the star goes either way
  EXPECT_LT(kept.starless.at(1, 108, 80), 0.2f);  // filled partly from the protected flank
  // This pixel is 4 px from both the star and the region's centre. At twice the half width a
  // Gaussian is down to 1/16, so it holds about 0.08 + 0.6 / 16 = 0.118, above the 0.1 limit.
  EXPECT_GT(img.at(1, 104, 80), 0.1f);  // star light inside the protection disc...
  EXPECT_EQ(kept.starless.at(1, 104, 80), img.at(1, 104, 80));  // ...stays with the region
  EXPECT_LT(removed.starless.at(1, 104, 80), 0.1f);
}

TEST(StarRemoval, DebugLinesWhenAsked) {
  ImageBuf img(120, 100, 1);
  std::fill(img.data.begin(), img.data.end(), 0.08f);
  Star s;
  s.x = 60;
  s.y = 50;
  s.flux = 5;
  s.fwhm_px = 3;
  const std::vector<Star> list = {s};
  testsupport::add_stars(img, list);
  ::setenv("NIGHTLOOM_STARLESS_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  (void)starless_pass(img, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("NIGHTLOOM_STARLESS_DEBUG");
  // Only the start of the text is pinned; the measured FWHM and whatever follows it may change.
  EXPECT_TRUE(err.starts_with("starless: 1 detections, field fwhm ")) << err;
  ::testing::internal::CaptureStderr();
  (void)starless_pass(img, {});
  // A setting remembered from the first call would still print here, so the variable has to be
  // looked up again after it is unset.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The flux, saturated and galaxy figures are relative errors, 0.03 being 3 percent. `bright`
// counts the stars behind the two flux percentiles, saturated ones included, and a grain ratio of
// 1 means the fill is as grainy as the sky.
struct FieldFigures {
  double flux_median = 0, flux_p95 = 0, sat_median = 0, grain_ratio = 0, galaxy_error = 0;
  std::size_t bright = 0;
};

// Checks the exact rules directly with EXPECT and returns the statistical figures for the caller
// to judge. All figures are taken in plane c, while the layer sums are checked over every channel.
// It expects a field with bright stars, a disc found at each saturated star, and discs small
// enough for the grain sample.
FieldFigures measure(const KnownField& f, const StarlessLayers& layers, std::size_t c) {
  FieldFigures out;
  const ImageBuf& sl = layers.starless;
  // Layers add up to the clamped input; the starless layer never brightens.
  for (std::size_t i = 0; i < f.input.data.size(); ++i) {
    const float in = std::clamp(f.input.data[i], 0.0f, 1.0f);
    EXPECT_LE(sl.data[i], in);
    // Splitting and adding again in float may round, so the sum may miss by one step to the next
    // float: about 6e-8 for an input of 0.5.
    const float sum = sl.data[i] + layers.stars_only.data[i];
    EXPECT_LE(std::fabs(sum - in), std::nextafter(in, 2.0f) - in) << i;
  }
  std::vector<double> errors;
  for (const Star& s : f.stars) {
    const double sig = testsupport::sigma_from_fwhm(s.fwhm_px);
    // Flux divided by 2 pi sigma^2 is the peak of a Gaussian star, so this skips peaks below 0.2.
    // The grain of the fill does not shrink with the star and would dominate the relative error of
    // faint ones.
    if (s.flux / (2 * 3.14159265 * sig * sig) < 50 * kSigma) continue;
    const double r = 3 * s.fwhm_px;
    // The star's light is measured from the images rather than taken from s.flux, so the channel
    // gain and the clipping at 1 are already in it.
    const double flux = disc_sum(f.input, f.truth, c, s.x, s.y, r);
    errors.push_back(std::fabs(disc_sum(sl, f.truth, c, s.x, s.y, r)) / flux);
  }
  out.bright = errors.size();
  out.flux_median = percentile(errors, 0.5);
  out.flux_p95 = percentile(errors, 0.95);
  const auto lum = imagebuf::luminance(f.input);
  // The selection is run again on the input to learn the discs; their radii set the circle for
  // saturated stars and the pixels for the grain sample.
  const auto sel = select_stars_for_removal(lum, f.input.width, f.input.height, {&f.galaxy, 1});
  std::vector<double> sat_errors;
  for (const Star& s : f.saturated) {
    float radius = 0;
    for (const StarDisc& d : sel.discs)
      if (std::hypot(d.x - s.x, d.y - s.y) < 3.0) radius = std::max(radius, d.radius);
    // Four disc radii reach well into the Moffat halo, so a halo left standing around a removed
    // core counts as error.
    const double r = 4.0 * radius;
    sat_errors.push_back(std::fabs(disc_sum(sl, f.truth, c, s.x, s.y, r)) / disc_sum(f.input, f.truth, c, s.x, s.y, r));
    errors.push_back(sat_errors.back());  // saturated stars count among the bright ones
  }
  out.bright = errors.size();
  out.flux_median = percentile(errors, 0.5);
  out.flux_p95 = percentile(errors, 0.95);
  out.sat_median = sat_errors.empty() ? 0 : percentile(sat_errors, 0.5);
  // Grain inside the removed discs against the sky's.
  const auto mean_sl = box_blur(sl.plane(c), sl.width, sl.height, 2);
  // Subtracting the local mean removes the gradient and leaves pixel-to-pixel grain, so discs and
  // sky can be compared although their levels differ.
  const auto mean_truth = box_blur(f.truth.plane(c), sl.width, sl.height, 2);
  std::vector<float> in_discs, sky;
  for (const StarDisc& d : sel.discs) {
    // Large discs are left out of the grain sample, and the 1.5 px margin below keeps out the rim,
    // where fill meets original pixels.
    if (d.radius > 20) continue;
    const auto x0 = static_cast<long long>(d.x - d.radius), x1 = static_cast<long long>(d.x + d.radius);
    const auto y0 = static_cast<long long>(d.y - d.radius), y1 = static_cast<long long>(d.y + d.radius);
    for (long long py = std::max(y0, 0LL); py <= std::min<long long>(y1, sl.height - 1); ++py)
      for (long long px = std::max(x0, 0LL); px <= std::min<long long>(x1, sl.width - 1); ++px)
        if (std::hypot(px - d.x, py - d.y) < d.radius - 1.5f) {
          const std::size_t i = py * sl.width + px;
          in_discs.push_back(sl.plane(c)[i] - mean_sl[i]);
        }
  }
  for (std::size_t i = 0; i < f.truth.plane_size(); i += 7) sky.push_back(f.truth.plane(c)[i] - mean_truth[i]);
  // A fill that was merely smooth would push this towards 0; one that amplified noise would exceed
  // 1.
  out.grain_ratio = robust_sigma(in_discs) / robust_sigma(sky);
  // The galaxy: its protection disc untouched, its flux kept.
  const float rho = protection_radius(f.galaxy);
  for (std::size_t y = 0; y < sl.height; ++y)
    for (std::size_t x = 0; x < sl.width; ++x)
      if (std::hypot(static_cast<float>(x) - std::round(f.galaxy.x), static_cast<float>(y) - std::round(f.galaxy.y)) < rho)
        EXPECT_EQ(sl.at(c, x, y), f.input.at(c, x, y));
  // Subtracting a noise-free sky leaves the galaxy plus noise. Over some 31,400 pixels the noise
  // adds up to about 177 * 0.004 = 0.7 against a galaxy flux of roughly 210, or 0.3 percent, well
  // within the 2 percent the test allows.
  ImageBuf sky_only(sl.width, sl.height, sl.channels);
  for (std::size_t cc = 0; cc < sl.channels; ++cc)
    for (std::size_t y = 0; y < sl.height; ++y)
      for (std::size_t x = 0; x < sl.width; ++x) sky_only.at(cc, x, y) = static_cast<float>(sky_level(x, sl.width));
  const double kept = disc_sum(sl, sky_only, c, f.galaxy.x, f.galaxy.y, 100.0);
  out.galaxy_error = std::fabs(kept - f.galaxy_flux) / f.galaxy_flux;
  return out;
}

class KnownTruthField : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KnownTruthField, StarsGoTheSkyAndTheGalaxyStay) {
  const std::size_t channels = GetParam();
  const KnownField f = make_field(2000, 1500, channels, 600, 20, 31);
  ASSERT_GE(f.stars.size(), 550u);
  ASSERT_EQ(f.saturated.size(), 20u);
  const std::vector<DeepSkyRegion> regions = {f.galaxy};
  const StarlessLayers layers = remove_stars(f.input, regions);
  ASSERT_EQ(layers.starless.width, 2000u);
  ASSERT_EQ(layers.starless.channels, channels);
  // Colour is judged in plane 1, mono in its single plane 0.
  const FieldFigures m = measure(f, layers, channels == 3 ? 1 : 0);
  std::printf("[figures] channels %zu: bright stars %zu, flux error median %.4f p95 %.4f, saturated median %.4f, "
              "grain ratio %.3f, galaxy flux error %.4f\n",
              channels, m.bright, m.flux_median, m.flux_p95, m.sat_median, m.grain_ratio, m.galaxy_error);
  EXPECT_LE(m.flux_median, 0.03);
  EXPECT_LE(m.flux_p95, 0.10);
  EXPECT_GE(m.grain_ratio, 0.7);
  EXPECT_LE(m.grain_ratio, 1.3);
  EXPECT_LE(m.galaxy_error, 0.02);
}

INSTANTIATE_TEST_SUITE_P(ColourAndMono, KnownTruthField, ::testing::Values(std::size_t{3}, std::size_t{1}));

TEST(StarRemoval, SameBitsOnOneAndEightThreads) {
  const KnownField f = make_field(500, 400, 3, 80, 2, 7);
  const std::vector<DeepSkyRegion> regions = {f.galaxy};
  const auto one = with_threads(1, [&] { return remove_stars(f.input, regions); });
  const auto eight = with_threads(8, [&] { return remove_stars(f.input, regions); });
  // Equality is exact, so the way work is split between threads must not change even the rounding
  // of a sum.
  EXPECT_EQ(one.starless.data, std::vector<float>(eight.starless.data));
  EXPECT_EQ(one.stars_only.data, std::vector<float>(eight.stars_only.data));
  // Without this, two runs that both did nothing would pass.
  EXPECT_NE(one.starless.data, std::vector<float>(f.input.data));  // something was removed
}

TEST(StarRemoval, HostileInputsKeepTheirSizes) {
  KnownField f = make_field(300, 200, 3, 30, 1, 5);
  // NaN lands in all three planes, as the step runs through the whole buffer.
  for (std::size_t i = 0; i < f.input.data.size(); i += 53) f.input.data[i] = NAN;
  // The regions cover a NaN centre, centres far outside the image, and huge or infinite radii
  // round a point inside it.
  const std::vector<DeepSkyRegion> regions = {{NAN, 10, 10}, {1e30f, 1e30f, 1e30f}, {150, 100, 1e30f},
                                              {-1e30f, 50, 30}, {150, 100, INFINITY}};
  const auto layers = remove_stars(f.input, regions);
  EXPECT_EQ(layers.starless.data.size(), f.input.data.size());
  EXPECT_EQ(layers.stars_only.data.size(), f.input.data.size());
  for (std::size_t i = 0; i < f.input.data.size(); ++i) {
    // NaN has no order, so the limit on brightness is checked only where both samples are finite;
    // elsewhere just the layer sizes are required.
    if (std::isfinite(f.input.data[i]) && std::isfinite(layers.starless.data[i]))
      EXPECT_LE(layers.starless.data[i], std::clamp(f.input.data[i], 0.0f, 1.0f));
  }
  // Images of 1 and 3 px a side leave hardly any room for a disc or a donor beside it, and each
  // holds a NaN as well.
  for (std::size_t side : {1u, 3u}) {
    ImageBuf tiny(side, side, 3);
    std::fill(tiny.data.begin(), tiny.data.end(), 0.5f);
    tiny.data[0] = NAN;
    const auto t = remove_stars(tiny, regions);
    EXPECT_EQ(t.starless.width, side);
    EXPECT_EQ(t.starless.height, side);
    EXPECT_EQ(t.starless.channels, 3u);
    EXPECT_EQ(t.stars_only.data.size(), tiny.data.size());
  }
}

}  // namespace
}  // namespace nightloom::starmgmt
