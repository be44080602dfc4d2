/*
 * Checks the steps that restore and sharpen a stacked picture: reading switches from the
 * environment, deciding on a deconvolution, measuring the fine detail, choosing the wavelet gains,
 * and blending two pictures at the limb. The restoration step returns a picture, an optional note
 * and a record; the detail gate returns gains with its notes, and the tests hold notes, numbers
 * and pixels against each other. Discs are rendered with a known blur, so a restoration can be
 * judged against the truth. Environment values come from fixed lookups, so the process environment
 * is left alone.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/fine_detail.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "support/spotted_disc.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"
#include "support/fixed_env.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;

using testsupport::fixed_env;

// The centre is set off the sample grid, at (80.25, 79.6) for a 160 px square, so that the disc is
// not symmetric about a sample.
ImageBuf planet_picture(std::size_t w, std::size_t h, double radius, double blur) {
  ts::Planet p;
  p.centre_x = static_cast<double>(w) / 2 + 0.25;
  p.centre_y = static_cast<double>(h) / 2 - 0.4;
  p.radius_px = radius;
  p.brightness = 0.6;
  p.band_count = 4;
  p.band_contrast = 0.3;
  p.blur_sigma_px = blur;
  p.colour = {1.0, 0.9, 0.7};
  return ts::render_planet(w, h, 3, p);
}

// Root mean square difference over all channels, counting samples whose distance from the disc's
// centre is at most `within` times its radius. At least one sample must qualify, or the result is
// 0 / 0.
double rms_inside(const ImageBuf& a, const ImageBuf& b, const ts::SpottedDisc& disc, double within) {
  double s = 0;
  double n = 0;
  for (std::size_t c = 0; c < a.channels; ++c) {
    for (std::size_t y = 0; y < a.height; ++y) {
      for (std::size_t x = 0; x < a.width; ++x) {
        const double dx = static_cast<double>(x) - disc.cx;
        const double dy = static_cast<double>(y) - disc.cy;
        // Squared distances are compared, which spares a square root for each sample.
        if (dx * dx + dy * dy > within * within * disc.radius * disc.radius) continue;
        const double d = a.at(c, x, y) - b.at(c, x, y);
        s += d * d;
        n += 1;
      }
    }
  }
  return std::sqrt(s / n);
}

// Reads the blur width back from the start of the note, so its precision is that of the printed
// text. If the note starts in another way, the check is recorded as failed and 0 is returned.
float noted_width(const std::string& note) {
  float w = 0;
  EXPECT_EQ(std::sscanf(note.c_str(), "Restored using a %f px blur", &w), 1) << note;
  return w;
}

TEST(PlanetaryEnvLookup, ThreeFormsThroughALookup) {
  const EnvLookup env = fixed_env({{"N", "+2.5"}, {"BAD", "abc"}, {"NAN", "nan"}, {"BIG", "1e30"},
                                {"HUGE", "1e300"}, {"ZERO", "0"}, {"EMPTY", ""}, {"U", "+7"},
                                {"NOT_UTF8", std::string("1\xff")}});
  EXPECT_EQ(pl::env_number(env, "N"), 2.5f);
  EXPECT_EQ(pl::env_number(env, "BAD"), std::nullopt);
  EXPECT_TRUE(std::isnan(*pl::env_number(env, "NAN")));
  EXPECT_EQ(pl::env_number(env, "BIG"), 1e30f);
  // 1e300 does not fit a float, so the float form gives nothing, while the 64-bit form below still
  // reads it.
  EXPECT_EQ(pl::env_number(env, "HUGE"), std::nullopt);
  EXPECT_EQ(pl::env_number64(env, "HUGE"), 1e300);
  EXPECT_EQ(pl::env_number(env, "NOT_UTF8"), std::nullopt);
  EXPECT_EQ(pl::env_number(env, "UNSET"), std::nullopt);
  EXPECT_EQ(pl::env_unsigned(env, "U"), 7u);
  // Presence asks whether the variable is set, not what it says, so "0" and an empty string both
  // count. Text that is not valid UTF-8 is treated as unset.
  EXPECT_TRUE(pl::env_presence(env, "ZERO"));
  EXPECT_TRUE(pl::env_presence(env, "EMPTY"));
  EXPECT_FALSE(pl::env_presence(env, "NOT_UTF8"));
  EXPECT_FALSE(pl::env_presence(env, "UNSET"));
  // A switch that is on by default is turned off by "0", but stays on when the variable is unset
  // or empty.
  EXPECT_FALSE(pl::env_default_on(env, "ZERO"));
  EXPECT_TRUE(pl::env_default_on(env, "EMPTY"));
  EXPECT_TRUE(pl::env_default_on(env, "UNSET"));
  // A default-made lookup acts like an environment without variables.
  EXPECT_FALSE(pl::env_presence(EnvLookup{}, "ZERO"));
}

TEST(RestorationGate, ExplicitIterationsAndPsfScale) {
  struct Case {
    float v;
    std::uint64_t n;
  };
  // The counts follow 12 times the strength, rounded and held to 1 to 12: 2.5 would give 30 and is
  // cut to 12, 0.04 gives 0.48 and is raised to 1, and 0.125 gives 1.5 and rounds up to 2.
  for (const Case c : {Case{2.5f, 12}, Case{1.0f, 12}, Case{0.04f, 1}, Case{0.125f, 2}, Case{0.5f, 6}}) {
    EXPECT_EQ(pl::explicit_iterations(c.v), c.n) << c.v;
  }
  for (const char* bad : {"-1", "0", "-0", "nan", "inf", "abc", ""}) {
    EXPECT_EQ(pl::psf_scale(fixed_env({{"NIGHTLOOM_PSF_SCALE", bad}})), std::nullopt) << bad;
  }
  EXPECT_EQ(pl::psf_scale(fixed_env({{"NIGHTLOOM_PSF_SCALE", "1.5"}})), 1.5f);
  EXPECT_EQ(pl::psf_scale(fixed_env({})), std::nullopt);
}

TEST(FineDetailGains, Table) {
  WaveletParams g{{13.0f, 2.0f, 1.1f, 0.9f, 1.0f, 3.0f}, {0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f}};
  const pl::FineDetail soft = pl::gains_for_fine(g, 0.01f);
  EXPECT_FLOAT_EQ(soft.scale_up, 2.2f);
  // The scale acts on a gain's distance from 1: 1.1 becomes 1 + 0.1 * 2.2 = 1.22. By the same rule
  // 2.0 would reach 3.2, but it is held at 2.6. The 13.0 in front and the last three gains stay as
  // they were.
  const std::array<float, 6> want{13.0f, 2.6f, 1.22f, 0.9f, 1.0f, 3.0f};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(soft.gains.layers[k], want[k]) << k;
  EXPECT_EQ(soft.gains.denoise, g.denoise);
  // Plenty of fine detail (0.06) needs no help, and with next to none (0 or 1e-7) there is nothing
  // to scale from, so both ends leave the gains alone.
  for (const float fine : {0.06f, 0.0f, 1e-7f}) {
    const pl::FineDetail same = pl::gains_for_fine(g, fine);
    EXPECT_EQ(same.scale_up, 1.0f) << fine;
    EXPECT_EQ(same.gains.layers, g.layers) << fine;
  }
}

TEST(FineDetailMeasure, SharperDiscCarriesMoreFineDetailAndBadBoxesMeasureZero) {
  const ImageBuf sharp = planet_picture(160, 160, 50, 0.5);
  const ImageBuf soft = planet_picture(160, 160, 50, 3.0);
  // A box is two corners, the second one exclusive, unlike a crop given by origin and size.
  const pl::DetailBox box{20, 20, 140, 140};
  const pl::FineDetail a = pl::fine_detail_measure(sharp, general_wavelets(), box);
  const pl::FineDetail b = pl::fine_detail_measure(soft, general_wavelets(), box);
  EXPECT_GT(a.fine, b.fine);
  EXPECT_GT(b.fine, 0.0f);
  // A box reaching beyond the picture is clipped to it.
  const pl::FineDetail clipped = pl::fine_detail_measure(sharp, general_wavelets(), {20, 20, 100000, 100000});
  const pl::FineDetail inside = pl::fine_detail_measure(sharp, general_wavelets(), {20, 20, 160, 160});
  EXPECT_EQ(clipped.fine, inside.fine);
  // Too small a box, a 1 x 1 picture, an all-NaN picture: 0 and unchanged gains.
  EXPECT_EQ(pl::fine_detail_measure(sharp, general_wavelets(), {20, 20, 24, 140}).fine, 0.0f);
  EXPECT_EQ(pl::fine_detail_measure(ImageBuf(1, 1, 3), general_wavelets(), {0, 0, 1, 1}).fine, 0.0f);
  ImageBuf nan(32, 32, 3);
  std::fill(nan.data.begin(), nan.data.end(), std::numeric_limits<float>::quiet_NaN());
  const pl::FineDetail none = pl::fine_detail_measure(nan, general_wavelets(), {0, 0, 32, 32});
  EXPECT_EQ(none.fine, 0.0f);
  // A failed measure must not be taken for soft seeing: a fine detail of 0 gives no scale-up.
  EXPECT_EQ(none.scale_up, 1.0f);
  EXPECT_EQ(none.gains.layers, general_wavelets().layers);
}

TEST(DetailGate, SmallPlanetAndLossyLargeDisc) {
  const ImageBuf picture = planet_picture(160, 160, 20, 2.5);
  PlanetaryOptions options;
  const pl::DetailGate small = pl::planetary_detail_gate(picture, options, false, false, true, 199);
  // At 60% strength a gain keeps 0.6 of its distance from 1, so a gain of 13 gives 1 + 12 * 0.6 =
  // 8.2, and a gain of 1 stays 1.
  const std::array<float, 6> want{8.2f, 4.45f, 2.17f, 1.345f, 1.06f, 1.0f};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(small.gains.layers[k], want[k]) << k;
  ASSERT_TRUE(small.note);
  EXPECT_EQ(small.note->rfind("Sharpened at 60% of the standard strength: a small planet from 199 frames", 0), 0u);
  EXPECT_FALSE(small.soft_note);
  // The picture is soft (blur 2.5), yet a small planet that has been turned down is not scaled up
  // again, and no soft note appears.
  EXPECT_EQ(small.scale_up, 1.0f);

  const pl::DetailGate many =
      pl::planetary_detail_gate(planet_picture(200, 200, 60, 10.0), options, false, false, true, 200);
  EXPECT_FALSE(many.note);
  // The soft disc asks for the scale-up, and says so.
  EXPECT_GT(many.scale_up, 1.01f);
  ASSERT_TRUE(many.soft_note);
  EXPECT_EQ(*many.soft_note, fmt::format("The stack carries little fine detail ({:.3f}). Seeing was soft, so the "
                                        "sharpening was scaled up {:.2f}x.",
                                        many.fine, many.scale_up));

  // With these flags the options' gains pass through unchanged, and softness is not reported.
  const pl::DetailGate lunar = pl::planetary_detail_gate(picture, options, true, false, false, 500);
  EXPECT_EQ(lunar.gains.layers, options.wavelets.layers);
  EXPECT_FALSE(lunar.soft_note);

  options.lossy_large_disc = true;
  // The flags are the same as in the call above, which left the gains alone, so the lossy large
  // disc is decided first. It keeps 8% of each gain's distance from 1, and the denoise values
  // stay.
  const pl::DetailGate lossy = pl::planetary_detail_gate(picture, options, true, false, false, 500);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ(lossy.gains.layers[k], 1.0f + (options.wavelets.layers[k] - 1.0f) * 0.08f);
  }
  EXPECT_EQ(lossy.gains.denoise, options.wavelets.denoise);
}

TEST(DetailGate, CompressedSolarVideoIsNeitherRestoredNorSharpened) {
  const ImageBuf picture = planet_picture(128, 128, 40, 1.0);
  PlanetaryOptions options;
  options.lossy_source = true;
  // The first value is below 1 and the second just under it, so the checks below can tell raising
  // the first layer's denoise from raising them all.
  options.wavelets.denoise = {0.2f, 0.9f, 0.3f, 0.0f, 0.0f, 0.0f};
  const pl::SolarDisc disc{64.25f, 63.6f, 40.0f, true};
  const pl::RestorationStep step = pl::restore_solar(picture, disc, options, 100, 1.0f, fixed_env({}));
  EXPECT_EQ(step.note, std::string(pl::lossy_solar_restoration_note));
  // A note does not mean that something was done: here it explains why the picture comes back
  // unchanged.
  EXPECT_EQ(step.picture.data, picture.data);
  const pl::DetailGate gate = pl::solar_detail_gate(step.picture, disc, options);
  EXPECT_EQ(gate.note, std::string(pl::lossy_solar_sharpening_note));
  // A gain of 1 leaves a layer as it is, so nothing is sharpened.
  for (const float g : gate.gains.layers) EXPECT_EQ(g, 1.0f);
  EXPECT_EQ(gate.gains.denoise[0], 1.0f);
  EXPECT_EQ(gate.gains.denoise[1], 0.9f);
  EXPECT_EQ(gate.gains.denoise[2], 0.3f);

  // The same picture and disc without the lossy flag take the normal path, which shows that the
  // flag alone made the difference.
  options.lossy_source = false;
  const pl::DetailGate plain = pl::solar_detail_gate(picture, disc, options);
  ASSERT_TRUE(plain.note);
  EXPECT_EQ(*plain.note, fmt::format("Fine detail on the disc {:.3f}; sharpened at the standard strength with the "
                                     "finest layers held to the noise.",
                                     plain.fine));
}

TEST(DetailGate, SolarDiscBox) {
  struct Case {
    pl::SolarDisc disc;
    pl::DetailBox box;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{{50.5f, 40.5f, 20.0f, true}, {30, 20, 70, 60}},
                        Case{{5.0f, 5.0f, 20.0f, true}, {0, 0, 25, 25}},
                        Case{{95.0f, 75.0f, 20.0f, true}, {75, 55, 100, 80}},
                        Case{{50.0f, 40.0f, 20.0f, false}, {0, 0, 100, 80}},
                        Case{{nan, nan, 20.0f, true}, {0, 0, 100, 80}}}) {
    // Corners are cut down to whole pixels and then clipped to the 100 by 80 picture: 50.5 - 20 =
    // 30.5 gives 30, and 95 + 20 = 115 gives 100. A disc marked as not found, or one with a NaN
    // centre, falls back to the whole picture.
    const pl::DetailBox b = pl::solar_disc_box(c.disc, 100, 80);
    EXPECT_EQ(b.x0, c.box.x0);
    EXPECT_EQ(b.y0, c.box.y0);
    EXPECT_EQ(b.x1, c.box.x1);
    EXPECT_EQ(b.y1, c.box.y1);
  }
}

TEST(RestorationStep, ZeroStrengthAndPathsDoNothing) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(200, 200, 3, 60, 1.274, 0.002);
  PlanetaryOptions options;
  // Zero or less is an explicit "off". It differs from a strength left unset, which hands the
  // choice to the automatic decision.
  for (const float v : {0.0f, -1.0f}) {
    options.restoration = v;
    const pl::RestorationStep step =
        pl::restore_planetary(disc.observed, disc.observed, options, false, false, false, 500, 1.0f, fixed_env({}));
    EXPECT_FALSE(step.note) << v;
    EXPECT_FALSE(step.record.applied);
    EXPECT_EQ(step.picture.data, disc.observed.data);
  }
  options.restoration = 1.0f;
  for (const auto& [lunar, planet, learned] : {std::tuple{true, false, false}, std::tuple{false, true, false},
                                               std::tuple{false, false, true}}) {
    // Each flag is set alone, and each is enough to stop a restoration that was asked for at full
    // strength.
    const pl::RestorationStep step = pl::restore_planetary(disc.observed, disc.observed, options, lunar, planet,
                                                           learned, 500, 1.0f, fixed_env({}));
    EXPECT_FALSE(step.note);
    EXPECT_EQ(step.picture.data, disc.observed.data);
  }
}

TEST(RestorationStep, ExplicitRestorationOfAKnownBlur) {
  // A 3 px (FWHM) blur: sigma = 3 / 2.35482.
  const ts::SpottedDisc disc = ts::render_spotted_disc(240, 240, 3, 70, 3.0 / 2.35482, 0.002);
  PlanetaryOptions options;
  options.restoration = 1.0f;
  const pl::RestorationStep step =
      pl::restore_planetary(disc.observed, disc.observed, options, false, false, false, 500, 1.0f, fixed_env({}));
  ASSERT_TRUE(step.note);
  const float w = noted_width(*step.note);
  std::printf("noted width %.3f px (truth 3.0)\n", w);
  EXPECT_TRUE(step.record.applied);
  EXPECT_EQ(step.record.iterations, 12u);
  EXPECT_EQ(*step.note, fmt::format("Restored using a {:.1f} px blur measured from the limb, 12 iterations.",
                                    step.record.fwhm));
  // The limb measure reads the pixel footprint and the limb darkening as
  // blur too: about 3.4 px here, so the bound is 15 %, not 10 % (see
  // LimbWidthIsReadInQuarterPixelSteps).
  EXPECT_NEAR(w, 3.0f, 0.45f);
  // The result must lie closer to the unblurred truth than the input did. Samples beyond 0.9 of
  // the radius are left out, so errors at the limb do not decide the check.
  EXPECT_LT(rms_inside(step.picture, disc.truth, disc, 0.9), rms_inside(disc.observed, disc.truth, disc, 0.9));

  // A scale that is not a finite positive number is ignored: the note and
  // the record keep the measured width and the deconvolution does happen.
  for (const char* bad : {"-1", "0", "nan", "inf"}) {
    const pl::RestorationStep same = pl::restore_planetary(disc.observed, disc.observed, options, false, false,
                                                           false, 500, 1.0f, fixed_env({{"NIGHTLOOM_PSF_SCALE", bad}}));
    EXPECT_EQ(same.note, step.note) << bad;
    EXPECT_EQ(same.record.fwhm, step.record.fwhm) << bad;
    EXPECT_EQ(same.picture.data, step.picture.data) << bad;
  }
  const pl::RestorationStep wider = pl::restore_planetary(disc.observed, disc.observed, options, false, false, false,
                                                          500, 1.0f, fixed_env({{"NIGHTLOOM_PSF_SCALE", "1.5"}}));
  // A valid scale multiplies the measured width, and the record holds the scaled one.
  EXPECT_FLOAT_EQ(wider.record.fwhm, 1.5f * step.record.fwhm);
}

// The limb's blur width is read from the 10 to 90 % rise of the mean limb
// profile, sampled every quarter pixel: a width is a whole number of steps
// of 0.25 x 0.9188451 px, and each crossing is taken at the first sample past
// its level, so the rise reads up to half a pixel long. A pixel-averaged
// disc blurred by 3 px (3.08 px with the pixel's own footprint, 13.4 steps)
// reads 14 steps, 3.22 px, without limb darkening; with a limb darkened by
// 0.4 the level 2 to 5 px inside the edge lies above the edge's own, the
// 90 % crossing moves inward and it reads 15 steps, 3.45 px (+15 %): the
// measure's own arithmetic, not a fault of the restoration.
TEST(RestorationStep, LimbWidthIsReadInQuarterPixelSteps) {
  struct Case {
    double limb_darkening;
    int steps;
  };
  PlanetaryOptions options;
  options.restoration = 1.0f;
  for (const Case& c : std::vector<Case>{{0.0, 14}, {0.4, 15}}) {
    const ts::SpottedDisc disc =
        ts::render_spotted_disc(320, 320, 3, 100, 3.0 / 2.35482, 0.002, 7, c.limb_darkening);
    const pl::RestorationStep step =
        pl::restore_planetary(disc.observed, disc.observed, options, false, false, false, 500, 1.0f, fixed_env({}));
    ASSERT_TRUE(step.record.applied) << c.limb_darkening;
    // Dividing by the step size turns the width back into a count of steps. The tight tolerance
    // below checks that it is a whole number: 14 steps are 3.216 px and 15 are 3.446 px.
    const float steps = step.record.fwhm / (0.25f * 0.9188451f);
    std::printf("limb darkening %.1f: width %.3f px, %.2f steps\n", c.limb_darkening, step.record.fwhm, steps);
    EXPECT_NEAR(steps, static_cast<float>(c.steps), 1e-3f) << c.limb_darkening;
    // 14 steps miss the truth by 0.22 px and pass; 15 steps would miss it by 0.45 px, so the
    // darkened case is not held to this bound.
    if (c.limb_darkening == 0.0) EXPECT_NEAR(step.record.fwhm, 3.0f, 0.3f);  // within 10 % of the truth
  }
}

TEST(RestorationStep, AutomaticDecisionIgnoresAScaleThatIsNotPositive) {
  const ts::SpottedDisc disc = ts::render_spotted_disc(240, 240, 3, 70, 3.0 / 2.35482, 0.002);
  const PlanetaryOptions options;  // no explicit strength: the automatic decision
  const pl::RestorationStep plain =
      pl::restore_planetary(disc.observed, disc.observed, options, false, false, false, 2000, 1.0f, fixed_env({}));
  ASSERT_TRUE(plain.note);
  // Without this, the comparisons below could pass simply because nothing was restored in any of
  // the runs.
  ASSERT_TRUE(plain.record.applied) << *plain.note;
  for (const char* bad : {"-1", "0"}) {
    const pl::RestorationStep same = pl::restore_planetary(disc.observed, disc.observed, options, false, false, false,
                                                           2000, 1.0f, fixed_env({{"NIGHTLOOM_PSF_SCALE", bad}}));
    EXPECT_EQ(same.note, plain.note) << bad;
    EXPECT_EQ(same.record.fwhm, plain.record.fwhm) << bad;
    EXPECT_EQ(same.picture.data, plain.picture.data) << bad;
  }
}

TEST(RestorationStep, NoLimbDeclinesTheExplicitRestoration) {
  ImageBuf flat(64, 64, 3);
  std::fill(flat.data.begin(), flat.data.end(), 0.3f);
  PlanetaryOptions options;
  options.restoration = 0.5f;
  const pl::RestorationStep step =
      pl::restore_planetary(flat, flat, options, false, false, false, 500, 1.0f, fixed_env({}));
  // A request that cannot be met is declined with a note, unlike a strength of 0, which passes
  // without one.
  EXPECT_EQ(step.note, std::string(pl::restoration_declined_note));
  EXPECT_EQ(step.picture.data, flat.data);
  EXPECT_FALSE(step.record.applied);
}

TEST(LimbBand, BlendRingAndFallbacks) {
  ImageBuf sharp(100, 100, 3);
  ImageBuf plain(100, 100, 3);
  std::fill(sharp.data.begin(), sharp.data.end(), 1.0f);
  const pl::SolarDisc disc{50.0f, 50.0f, 40.0f, true};
  // Sharp is 1 and plain is 0 throughout, so each output sample is the weight of the sharp picture
  // at that place.
  const ImageBuf out = pl::limb_band(sharp, plain, disc);
  struct Case {
    std::size_t x;
    float v;
  };
  // Along row 50, x - 50 is the distance from the centre. For a radius of 40 the weight is 1 up to
  // 38 px and falls in a straight line to 0 at 41 px: at 39 px it is (41 - 39) / 3 = 2/3.
  for (const Case c : {Case{70, 1.0f}, Case{88, 1.0f}, Case{89, 2.0f / 3.0f}, Case{90, 1.0f / 3.0f}, Case{91, 0.0f},
                       Case{99, 0.0f}}) {
    for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(out.at(ch, c.x, 50), c.v, 1e-5f) << c.x;
  }
  // Without a found disc, or with a different number of channels, there is nothing to blend by,
  // and the sharp picture is returned whole.
  EXPECT_EQ(pl::limb_band(sharp, plain, {50.0f, 50.0f, 40.0f, false}).data, sharp.data);
  EXPECT_EQ(pl::limb_band(sharp, ImageBuf(100, 100, 1), disc).data, sharp.data);
  EXPECT_EQ(sharp.data[0], 1.0f);  // inputs unchanged
}

TEST(LimbBand, SameBitsForAnyThreadCount) {
  const ImageBuf a = planet_picture(300, 300, 100, 0.5);
  // The two inputs differ in blur, so the ring holds truly mixed values and a difference between
  // thread counts could show.
  const ImageBuf b = planet_picture(300, 300, 100, 2.0);
  const pl::SolarDisc disc{150.25f, 149.6f, 100.0f, true};
  ImageBuf one;
  {
    // The inner scope ends this limit before the limit of 8 is set, so the two do not overlap.
    par::ThreadLimit limit(1);
    one = pl::limb_band(a, b, disc);
  }
  par::ThreadLimit limit(8);
  EXPECT_EQ(pl::limb_band(a, b, disc).data, one.data);
}

}  // namespace
}  // namespace nightloom
