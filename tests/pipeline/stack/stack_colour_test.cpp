// Colour, photometric notes, the Sun and planet touches, the deconvolution
// choices and the framing of a stacking run, over hand-made run states.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/planetary/planetary_records.hpp"
#include "engine/platesolve/star_catalogue.hpp"
#include "engine/restoration/packed_models.hpp"
#include "engine/solar/limb_darkening.hpp"
#include "pipeline/stack/stack_finish.hpp"
#include "support/rng.hpp"
#include "support/sky_field.hpp"
#include "support/synth.hpp"

namespace nightloom::pipeline {
namespace {
namespace ts = testsupport;

// Reads as an environment with nothing set, so the results cannot depend on the machine that runs
// the tests.
EnvLookup no_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

bool has_line(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

// The residual is the one thing that varies between the cases. The other values have more digits
// than the notes print, so they also test the rounding: 0.876 becomes 0.88, 1.234 becomes 1.23 and
// 12.34 becomes 12.3.
PhotometricResult photometric(float residual) {
  PhotometricResult r;
  r.gains = {1.1f, 1.0f, 0.876f};
  r.residual = residual;
  r.note = "Calibrated on 40 stars.";
  r.solution.pixel_scale = 1.234;
  r.solution.rotation_deg = 12.34;
  r.solution.matched_stars = 57;
  return r;
}

// The limit is exclusive: 0.149 is applied and 0.15 is not. A result that is not applied loses its
// gains and its plate line in the notes, while a failed calibration passes its reason on. The
// notes and the yes-or-no test must agree on the same limit.
TEST(Photometric, AppliedOnlyBelowAResidualOf015) {
  EXPECT_EQ(photometric_notes(photometric(0.149f)),
            (std::vector<std::string>{"Photometric: Calibrated on 40 stars. (R x1.10, G x1.00, B x0.88)",
                                      "Plate solved at 1.23\"/px, 12.3° rotation, 57 stars matched."}));
  EXPECT_EQ(photometric_notes(photometric(0.15f)),
            std::vector<std::string>{"Photometric: Calibrated on 40 stars. Not applied."});
  EXPECT_EQ(photometric_notes(std::unexpected(std::string("no catalogue stars in the field"))),
            std::vector<std::string>{"Photometric calibration was not possible: no catalogue stars in the field"});
  EXPECT_TRUE(photometric_applies(photometric(0.149f)));
  EXPECT_FALSE(photometric_applies(photometric(0.15f)));
}

TEST(Photometric, GainsScaleEachPlaneAboutItsMedian) {
  // Three flat planes of 26 pixels at 0.1, 0.2 and 0.3. Those levels are the medians, and changing
  // a single pixel among 26 does not move them, so the expected values can be worked out by hand.
  ImageBuf image(26, 1, 3);
  for (std::size_t i = 0; i < 26; ++i) {
    for (std::size_t c = 0; c < 3; ++c) image.data[c * 26 + i] = 0.1f * static_cast<float>(c + 1);
  }
  image.data[5] = 0.5f;           // red, not on the 13-step grid
  image.data[26 + 7] = 0.05f;     // green below its median
  apply_photometric_gains(image, {2.0f, 3.0f, 1.0f});
  // Median plus gain times the distance from it: 0.1 + 2 x (0.5 - 0.1) = 0.9. A pixel at the
  // median stays where it is, so the gain does not shift the sky level.
  EXPECT_FLOAT_EQ(image.data[5], 0.1f + 2.0f * 0.4f);
  EXPECT_FLOAT_EQ(image.data[0], 0.1f);
  // The formula gives -0.25 here, and the result is held at 0.
  EXPECT_FLOAT_EQ(image.data[26 + 7], 0.0f);  // 0.2 + 3 (0.05 - 0.2) < 0
  EXPECT_FLOAT_EQ(image.data[52 + 3], 0.3f);
}

TEST(Photometric, MonoStackSkipsTheStepWithoutANote) {
  StackRunState state;
  state.stack = ImageBuf(64, 64, 1);
  std::fill(state.stack.data.begin(), state.stack.data.end(), 0.1f);
  StackFinish finish;
  ProcessOptions options;
  // The calibration is asked for, but one plane has no colours to balance against each other. The
  // step is passed over without a log line and without a stored result, leaving the ordinary
  // colour line alone in the log.
  options.photometric = true;
  ASSERT_TRUE(balance_colour(state, finish, Session{}, options, nullptr));
  ASSERT_EQ(state.log.size(), 1u);
  EXPECT_TRUE(state.log[0].starts_with("Colour: "));
  EXPECT_FALSE(finish.photometric.has_value());
}

TEST(Deconvolution, SkippedForCompositeChannelsAndLensFrames) {
  struct Case {
    const char* name;
    std::optional<bool> deconvolve;
    TargetKind kind;
    const char* note;
  };
  // An explicit false on a galaxy is read as a composite channel. For a Milky Way stack the reason
  // is the same whether the option is unset or true, so the kind of target overrides the request.
  const Case cases[] = {
      {"a channel of a composite", false, TargetKind::galaxy,
       "Deconvolution skipped: this is one channel of a colour composite."},
      {"a Milky Way stack", std::nullopt, TargetKind::milkyWay,
       "Deconvolution skipped: a lens frame's stars change shape across the field, so no single blur describes "
       "them."},
      {"a Milky Way stack asking for it", true, TargetKind::milkyWay,
       "Deconvolution skipped: a lens frame's stars change shape across the field, so no single blur describes "
       "them."},
  };
  for (const Case& c : cases) {
    StackRunState state;
    state.kind = c.kind;
    state.stack = ImageBuf(32, 32, 3);
    StackFinish finish;
    ProcessOptions options;
    options.deconvolve = c.deconvolve;
    Session session;
    // Skipping still counts as success, so the run goes on to its next step.
    ASSERT_TRUE(deconvolve_stack(state, finish, session, options, no_env(), nullptr)) << c.name;
    // The same sentence has to reach the log and the stored result, with nothing else in the log.
    EXPECT_EQ(state.log, std::vector<std::string>{c.note}) << c.name;
    EXPECT_FALSE(finish.deconvolution.applied) << c.name;
    EXPECT_EQ(finish.deconvolution.note, c.note) << c.name;
  }
}

// A galaxy field: a small bright blob in a large, starry, noisy frame.
ImageBuf galaxy_field(std::size_t channels, std::size_t w = 640, std::size_t h = 480, double sx = 10.0,
                      double sy = 5.0) {
  ImageBuf image(w, h, channels);
  ts::add_sky(image, ts::Sky{0.05, 0, 0, 0});
  ts::RandomStarOptions o;
  o.count = 150;
  o.width = w;
  o.height = h;
  o.flux_min = 0.3;
  o.flux_max = 4.0;
  o.fwhm_px = 2.6;
  // The fixed seeds here and for the noise below make two calls with the same arguments give the
  // same picture. The framing test relies on this when it compares one field's suggestion with the
  // crop of another.
  const auto stars = ts::random_stars(o, 21);
  ts::add_stars(image, stars);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // Dividing by 2.0 keeps the half pixel for odd sizes and makes the arithmetic floating
        // point; the unsigned coordinates would otherwise wrap around left of the centre.
        const double dx = (x - w / 2.0) / sx;
        const double dy = (y - h / 2.0) / sy;
        // A Gaussian with its peak at 0.5 and spreads sx and sy, added equally to the channels so
        // that the blob has no colour of its own.
        image.at(c, x, y) += static_cast<float>(0.5 * std::exp(-0.5 * (dx * dx + dy * dy)));
      }
    }
  }
  // Noise goes on last, so that it lies over the sky, the stars and the blob alike.
  ts::add_gaussian_noise(image, 0.003, 5);
  return image;
}

TEST(Framing, SuggestionThatWouldCropKeepsTheWholeFrame) {
  StackRunState state;
  state.kind = TargetKind::galaxy;
  state.stack = galaxy_field(3, 1800, 1350, 55.0, 28.0);
  const framing::FramingResult suggestion = framing::suggest_framing(state.stack);
  // Stops the test if the field would not be cropped anyway. Without this, keeping the whole frame
  // below would prove nothing.
  ASSERT_TRUE(suggestion.applied) << "the field must be one the framing would crop: " << suggestion.note;
  StackFinish finish;
  Session session;
  // With the option left unset the suggestion is described in the log and stored as not applied,
  // and the pixels stay as they are.
  ASSERT_TRUE(frame_subject(state, finish, session, ProcessOptions{}, nullptr));
  EXPECT_EQ(state.stack.width, 1800u);
  ASSERT_EQ(state.log.size(), 1u);
  EXPECT_TRUE(state.log[0].starts_with("The whole frame is kept. Framing on the subject would give "));
  ASSERT_TRUE(finish.framing.has_value());
  EXPECT_FALSE(finish.framing->applied);

  // Asked for: the stack, the before picture and the linear copy are cut.
  StackRunState asked;
  asked.kind = TargetKind::galaxy;
  asked.stack = galaxy_field(3, 1800, 1350, 55.0, 28.0);
  StackFinish kept;
  // Separate full-size copies, because the crop must cut these pictures by the same box as the
  // stack. If one were left at 1800 pixels, later steps would combine pictures that no longer line
  // up.
  kept.linear = asked.stack.clone();
  kept.before = asked.stack.clone();
  // Cropping moves the pixel origin, so a solution tied to 1800 x 1350 would give wrong positions
  // afterwards. The step has to clear it.
  kept.plate_solution = StoredPlateSolution{PlateSolution{}, 1800, 1350};
  ProcessOptions options;
  options.frame_subject = true;
  ASSERT_TRUE(frame_subject(asked, kept, session, options, nullptr));
  EXPECT_EQ(asked.stack.width, suggestion.width);
  EXPECT_FALSE(kept.plate_solution.has_value()) << "the solution was made for the uncropped stack";
  EXPECT_LT(kept.linear.width, 1800u);
  EXPECT_EQ(kept.before.width, kept.linear.width);
  EXPECT_TRUE(kept.framing->applied);
}

TEST(Framing, NightscapesAndPlanetsAreLeftAloneUnlessAsked) {
  for (const TargetKind kind : {TargetKind::milkyWay, TargetKind::sun, TargetKind::solarSystem}) {
    StackRunState state;
    state.kind = kind;
    state.stack = galaxy_field(1);
    StackFinish finish;
    Session session;
    // For these kinds not even the suggestion is logged, unlike the galaxy above.
    ASSERT_TRUE(frame_subject(state, finish, session, ProcessOptions{}, nullptr));
    EXPECT_TRUE(state.log.empty());
    EXPECT_EQ(state.stack.width, 640u);
  }
}

TEST(Framing, CropBoxAroundTheSubject) {
  struct Case {
    framing::SubjectBox subject;
    framing::SubjectBox box;
  };
  // The box has 2.2 times the subject's sides and shares its centre: 10 pixels become 22. The
  // short side is raised to at least half the long one, so 110 x 22 becomes 110 x 55. Centred on y
  // = 105 that starts at 77.5, which rounds to 78 and ends at 133.
  const Case cases[] = {
      {{100, 100, 110, 110}, {94, 94, 116, 116}},  // 22 x 22 centred
      {{100, 100, 150, 110}, {70, 78, 180, 133}},  // 110 x 22 raised to 110 x 55
      {{0, 0, 10, 10}, {0, 0, 22, 22}},            // moved inside the frame
      {{0, 0, 300, 200}, {0, 0, 320, 240}},        // no larger than the frame
      {{5, 5, 5, 5}, {5, 5, 6, 6}},                // at least one pixel
  };
  for (const Case& c : cases) {
    // The last two arguments are the frame's width and height, which bound the box.
    const framing::SubjectBox box = framing_crop_box(c.subject, 320, 240);
    EXPECT_EQ(box, c.box) << box.x0 << " " << box.y0 << " " << box.x1 << " " << box.y1;
  }
}

TEST(SunAndPlanets, SunIsFinishedWithItsPaletteAndPlanetsNormalisedOnTheirDisc) {
  struct Case {
    std::optional<SolarPalette> palette;
    const char* palette_note;
    std::size_t planes;
  };
  // Without a chosen palette the Sun gets the white light one. The stack starts with one plane, so
  // a count of 3 shows that the palette coloured it, while the neutral one leaves it at 1.
  for (const Case& c : {Case{std::nullopt, "Palette: White light.", 3}, Case{SolarPalette::neutral, "Palette: As recorded.", 1},
                        Case{SolarPalette::hydrogenAlpha, "Palette: Hydrogen alpha.", 3}}) {
    StackRunState state;
    state.kind = TargetKind::sun;
    state.stack = ts::render_planet(256, 256, 1, ts::Planet{128, 128, 80});
    Session session;
    StackFinish finish;
    ProcessOptions options;
    options.solar_palette = c.palette;
    touch_sun_and_planets(state, finish, session, options);
    ASSERT_EQ(state.log.size(), 2u);
    EXPECT_TRUE(state.log[0].starts_with("Solar disc ")) << state.log[0];
    EXPECT_EQ(state.log[1], c.palette_note);
    EXPECT_EQ(state.stack.channels, c.planes);
    EXPECT_FALSE(finish.planetary_run);
    // With the learned option unset, the choice depends on the run: it comes out false for the Sun
    // here and true for the nebula further down.
    record_render_choices(finish, session, ProcessOptions{}, state.kind);
    EXPECT_FALSE(session.learned);
  }
  {
    StackRunState state;
    state.kind = TargetKind::solarSystem;
    state.stack = ts::render_planet(256, 256, 3, ts::Planet{128, 128, 60});
    Session session;
    session.analysis.target = Target{"moon", "Moon", TargetKind::solarSystem, 1.0f, "disc", {}};
    StackFinish finish;
    touch_sun_and_planets(state, finish, session, ProcessOptions{});
    ASSERT_EQ(state.log.size(), 1u);
    EXPECT_TRUE(state.log[0].starts_with("Lunar or planetary frames: normalised against the disc"));
    EXPECT_TRUE(finish.planetary_run);
    EXPECT_FALSE(session.measurement.has_value());
    // A planetary run stores its fine detail measure here and leaves the general measurement
    // empty.
    ASSERT_TRUE(session.planetary_detail.has_value());
    EXPECT_GT(session.planetary_detail->fine, 0.0f);
    // A second run keeps the stored measure.
    const planetary::FineDetail first = *session.planetary_detail;
    StackRunState again;
    again.kind = TargetKind::solarSystem;
    // A different disc would measure differently, so an unchanged value below shows that the
    // stored measure was kept.
    again.stack = ts::render_planet(256, 256, 3, ts::Planet{128, 128, 60, 0.8, 0.5, 0, 0.2, 0, 10.0});
    touch_sun_and_planets(again, finish, session, ProcessOptions{});
    EXPECT_EQ(session.planetary_detail->fine, first.fine);
    // That soft disc asks for the scale-up and says so.
    ASSERT_EQ(again.log.size(), 2u);
    EXPECT_TRUE(again.log[1].starts_with("The stack carries little fine detail ("));
    EXPECT_TRUE(again.log[1].ends_with("x."));
    ProcessOptions options;
    options.learned = true;
    record_render_choices(finish, session, options, state.kind);
    EXPECT_TRUE(session.learned);
  }
  {
    Session session;
    session.analysis.dual_band = false;
    ProcessOptions options;
    // The same options are used twice and only the analysis flag changes. The HOO palette needs
    // dual-band data: without it the session falls back to the natural palette, and with it the
    // request is honoured.
    options.dual_band_palette = DualBandPalette::hoo;
    record_render_choices(StackFinish{}, session, options, TargetKind::nebula);
    EXPECT_EQ(session.dual_band_palette, DualBandPalette::natural);
    EXPECT_TRUE(session.learned);
    session.analysis.dual_band = true;
    record_render_choices(StackFinish{}, session, options, TargetKind::nebula);
    EXPECT_EQ(session.dual_band_palette, DualBandPalette::hoo);
  }
}

// The run keeps the plate solution its colour calibration found, with the
// size of the stack it was made for, so that the annotation can reuse it.
TEST(Photometric, TheCalibrationsPlateSolutionIsKeptWithTheStackSize) {
  constexpr double ra = 305.0, dec = 40.0;  // rich in catalogue stars
  const std::vector<photometric::CatalogueStar> stars = photometric::catalogue_stars_near(ra, dec, 2.5, 11.5);
  // At 6 arcseconds per pixel the frame covers 9600 x 7200 arcseconds, about 2.7 x 2.0 degrees of
  // sky.
  ts::SkyFieldOptions o;
  o.width = 1600;
  o.height = 1200;
  o.ra_deg = ra;
  o.dec_deg = dec;
  o.scale_arcsec = 6.0;
  o.rotation_deg = 8.0;
  o.channels = 3;
  o.coloured = true;
  StackRunState state;
  // The picture is drawn from catalogue stars, in colour, so that the calibration has real matches
  // for both position and colour.
  state.stack = ts::render_sky_field(stars, o, 5).image;
  Session session;
  SessionFrame frame;
  // The pointing, scale and size repeat the values the sky was drawn with, and the reference index
  // below selects this frame. If they drift apart from the options above, the plate solver starts
  // from a wrong position.
  frame.meta.ra_deg = ra;
  frame.meta.dec_deg = dec;
  frame.meta.pixel_scale_arcsec = 6.0;
  frame.meta.width = o.width;
  frame.meta.height = o.height;
  session.analysis.frames.push_back(frame);
  state.reference = 0;
  StackFinish finish;
  ProcessOptions options;
  options.photometric = true;
  ASSERT_TRUE(balance_colour(state, finish, session, options, nullptr));
  // On a failure the log is printed, since it holds the reason the calibration gave.
  ASSERT_TRUE(finish.photometric.has_value()) << testing::PrintToString(state.log);
  ASSERT_TRUE(finish.plate_solution.has_value());
  EXPECT_EQ(finish.plate_solution->width, 1600u);
  EXPECT_EQ(finish.plate_solution->height, 1200u);
  // Exact equality is meant: the stored solution is the calibration's own and not the outcome of a
  // second solve. The scale below is a measured value and so gets a tolerance.
  EXPECT_EQ(finish.plate_solution->solution.ra_deg, finish.photometric->solution.ra_deg);
  EXPECT_EQ(finish.plate_solution->solution.matched_stars, finish.photometric->solution.matched_stars);
  EXPECT_NEAR(finish.plate_solution->solution.pixel_scale, 6.0, 0.1);

  // Without the calibration there is no solution to keep.
  StackRunState plain;
  // The same pixels and the same session are used, so the missing option alone explains why no
  // solution is kept.
  plain.stack = state.stack.clone();
  StackFinish none;
  ASSERT_TRUE(balance_colour(plain, none, session, ProcessOptions{}, nullptr));
  EXPECT_FALSE(none.plate_solution.has_value());
}

}  // namespace
}  // namespace nightloom::pipeline
