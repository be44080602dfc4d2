/*
 * Runs compose() from start to finish on small FITS files and checks its refusals, its report
 * sentences and its pixels. Each test writes its channels into the fixture's folder, wraps the
 * paths in ChannelInput records and inspects the composition or error that comes back. Expected
 * planes are rebuilt from the same files with the engine's own level, normalise and weight
 * functions, so many pixel checks can demand exact equality. The synthetic skies hold a ramp and
 * noise but no stars, so star matching fails on them and the tests can reach the fallback and drop
 * paths. Environment settings are passed in as a function, which keeps the results independent of
 * the machine's real variables.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "compose_fixture.hpp"
#include "engine/compose/compose.hpp"
#include "imagebuf/loader.hpp"

namespace nightloom::compose {
namespace {

using namespace testing;
using enum ChannelSlot;

// The value is captured by copy, so the returned lookup stays valid after the argument is gone.
// Names other than the clip variable read as unset.
EnvLookup env_with(std::optional<std::string> clip_top) {
  return [clip_top](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_COMPOSE_CLIP_TOP") return clip_top;
    return std::nullopt;
  };
}
const EnvLookup kNoEnv = env_with(std::nullopt);

/// The plane the engine makes of a file before placement.
std::vector<float> prepared(const std::string& path, std::size_t plane, bool headroom, float weight) {
  auto loaded = load_frame(path, WhitePointHint::automatic());
  EXPECT_TRUE(loaded.has_value());
  const auto src = loaded->image.plane(plane);
  // A private copy is taken because the next steps rewrite samples in place.
  Plane p(std::vector<float>(src.begin(), src.end()));
  // The levels must be measured before normalising, since that step overwrites the samples they
  // are derived from. The weight comes last, after any clip at 1, so a weight of 3 can lift a
  // clipped sample to 3 instead of being cut back to 1.
  const ChannelLevels lv = channel_levels(p);
  normalise_channel(p, lv.black, lv.span, headroom);
  weight_channel(p, weight);
  return std::vector<float>(p);
}

std::vector<float> plane_of(const ImageBuf& im, std::size_t c) {
  const auto p = im.plane(c);
  return {p.begin(), p.end()};
}

// Tests append "2" to get a second unreadable path with its own file name, gone.fits2.
const std::string kMissingFile = "/nonexistent/folder/gone.fits";

class ComposeEngine : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so names such as r.fits can be reused
  // from test to test without meeting older files.
  testsupport::TempDir dir;
  std::string file(const std::string& name, std::uint64_t seed, std::optional<std::string> filter = std::nullopt,
                   std::size_t w = 48, std::size_t h = 32) {
    // The filter given here goes into the file's FILTER card only. The filter compose() is told
    // about is the separate argument of input(), so a test has to pass it there as well.
    return write_channel(dir, name, sky_plane(w, h, seed), FileFacts{.filter = std::move(filter)});
  }
};

TEST_F(ComposeEngine, InputChecksRefuseWithTheirSentences) {
  const std::string r = file("r.fits", 1, "R");
  const std::string g = file("g.fits", 2);
  const std::string g2 = file("g2.fits", 3);
  const std::string o = file("o.fits", 4, "OIII");
  const std::string o2 = file("o2.fits", 5, "oiii");
  const std::string l = file("l.fits", 6, "L");
  const std::string two_colour =
      "Assign at least two colour channels. One filter holds brightness and nothing else, so a single band in red, "
      "green or blue can only make a grey image. Add a second filter, or assign the one file to luminance for a "
      "mono result.";
  const std::string per_filter =
      "2 files are assigned to Green. Compose takes one stacked master per filter. Stack the frames on Home first, "
      "then bring one file per filter here.";
  // The cases walk through the refusals. A file in the unused slot counts as no assignment, so it
  // gives the same sentence as an empty list. Luminance does not count towards the two colours
  // needed. Two files in one slot are refused when neither names a filter, or when the names
  // differ only in case, as with OIII and oiii. Unreadable files pass the assignment checks and
  // fail only when nothing at all could be loaded.
  const struct {
    const char* label;
    std::vector<ChannelInput> inputs;
    std::string error;
  } cases[] = {
      {"nothing assigned", {input(r, unused, "R")}, "Assign at least one file to a colour channel."},
      {"no inputs", {}, "Assign at least one file to a colour channel."},
      {"only red", {input(r, red, "R")}, two_colour},
      {"red and luminance", {input(l, luminance, "L"), input(r, red, "R")}, two_colour},
      {"two unnamed greens", {input(r, red, "R"), input(g, green), input(g2, green)}, per_filter},
      {"OIII and oiii", {input(r, red, "R"), input(o, green, "OIII"), input(o2, green, "oiii")}, per_filter},
      {"nothing readable", {input(kMissingFile, red, "R"), input(kMissingFile + "2", green, "G")},
       "None of the selected files could be read."},
      {"luminance unreadable", {input(kMissingFile, luminance, "L")}, "None of the selected files could be read."},
  };
  for (const auto& c : cases) {
    // The second argument set to true means no star alignment, so no case here depends on matching
    // stars.
    const auto got = compose(c.inputs, true, kNoEnv);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error(), c.error) << c.label;
  }
}

TEST_F(ComposeEngine, AlignNoneKeepsSameSizeChannelsAndPlacesWeightedPlanes) {
  const std::string r = file("r.fits", 11, "R");
  const std::string o = file("o.fits", 12, "OIII");
  const std::string g = file("g.fits", 13, "G");
  const std::string b = file("b.fits", 14, "B");
  // Green receives two files, which is allowed because their filter names differ. The weights 0.5,
  // 1 and 3 are chosen so that a wrong divisor or a skipped weight changes the pixels.
  const auto got = compose({input(r, red, "R", 0.5f), input(o, green, "OIII", 1.0f), input(g, green, "G", 3.0f),
                            input(b, blue, "B")},
                           true, kNoEnv);
  ASSERT_TRUE(got.has_value()) << got.error();
  const CompositionReport& rep = got->report;
  EXPECT_EQ(rep.reference, "r.fits");
  EXPECT_EQ(rep.channels, (std::vector<std::string>{"r.fits → Red (reference)", "o.fits → Green (already aligned)",
                                                    "g.fits → Green (already aligned)",
                                                    "b.fits → Blue (already aligned)"}));
  EXPECT_TRUE(rep.warnings.empty());
  // Measured channels count the colour planes that have data, while composed_channels further down
  // counts the files used. Two files share green, so the figures are 3 and 4.
  EXPECT_EQ(rep.measured_channels, 3u);
  EXPECT_EQ(rep.width, 48u);
  EXPECT_EQ(rep.height, 32u);
  // Nothing was registered, so the error stays at exactly zero.
  EXPECT_EQ(rep.worst_register_rms_px, 0.0f);
  EXPECT_EQ(got->composed_channels, 4u);
  ASSERT_EQ(got->picture.channels, 3u);
  // Weight 0.5 halves red exactly.
  const auto red_full = prepared(r, 0, false, 1.0f);
  const auto red_got = plane_of(got->picture, 0);
  for (std::size_t i = 0; i < red_full.size(); ++i) ASSERT_EQ(red_got[i], red_full[i] * 0.5f) << i;
  // OIII at 1 and G at 3 in green: (o + 3g) / 2.
  const auto ov = prepared(o, 0, false, 1.0f);
  const auto gv = prepared(g, 0, false, 3.0f);
  const auto green_got = plane_of(got->picture, 1);
  // The sum is divided by the number of files, not by the sum of the weights. With o = 0.2 and g =
  // 0.3 the result is (0.2 + 0.9) / 2 = 0.55, whereas dividing by the weights' total of 4 would
  // give 0.275. A larger weight therefore brightens the plane as well as shifting the mix.
  for (std::size_t i = 0; i < ov.size(); ++i) ASSERT_EQ(green_got[i], (ov[i] + gv[i]) / 2.0f) << i;
  EXPECT_EQ(plane_of(got->picture, 2), prepared(b, 0, false, 1.0f));
}

TEST_F(ComposeEngine, TwoGreensWeightedOneAreAveraged) {
  const std::string r = file("r.fits", 21, "R");
  const std::string o = file("o.fits", 22, "OIII");
  const std::string g = file("g.fits", 23, "G");
  const std::string b = file("b.fits", 24, "B");
  const auto got =
      compose({input(r, red, "R"), input(o, green, "OIII"), input(g, green, "G"), input(b, blue, "B")}, true, kNoEnv);
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto ov = prepared(o, 0, false, 1.0f);
  const auto gv = prepared(g, 0, false, 1.0f);
  const auto green_got = plane_of(got->picture, 1);
  // With both weights at 1 the rule reduces to the plain mean, so two filters in one slot do not
  // make that colour brighter than a single file would.
  for (std::size_t i = 0; i < ov.size(); ++i) ASSERT_EQ(green_got[i], (ov[i] + gv[i]) / 2.0f);
}

TEST_F(ComposeEngine, PlanesOfAColourFile) {
  ImageBuf rgb(48, 32, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    // Each plane has its own seed as well as its own level. Normalising subtracts the black level,
    // so the differing noise is what still tells the planes apart if the wrong one is picked.
    const ImageBuf p = sky_plane(48, 32, 30 + c, 0.1f + 0.2f * static_cast<float>(c));
    std::copy(p.data.begin(), p.data.end(), rgb.plane_mut(c).begin());
  }
  const std::string path = write_channel(dir, "m42.fits", rgb);
  auto loaded = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(loaded.has_value());
  ChannelInput g = input(path, green, "Green");
  g.plane = 1;
  ChannelInput grey = input(path, red, "Red");
  // The file has planes 0 to 2, so 5 is out of range and the engine falls back to the luminance of
  // the whole file. The blue input leaves the plane unset and is expected to give the same result.
  grey.plane = 5;
  ChannelInput grey2 = input(path, blue, "Blue");
  const auto got = compose({g, grey, grey2}, true, kNoEnv);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Rebuilds the expected plane without a weight step, because the inputs keep the default weight
  // of 1. Headroom is off since no luminance input is assigned.
  const auto expect_plane = [&](std::vector<float> src, std::size_t out_plane) {
    Plane p(std::move(src));
    const ChannelLevels lv = channel_levels(p);
    normalise_channel(p, lv.black, lv.span, false);
    EXPECT_EQ(plane_of(got->picture, out_plane), std::vector<float>(p)) << out_plane;
  };
  const auto green_src = loaded->image.plane(1);
  expect_plane({green_src.begin(), green_src.end()}, 1);
  expect_plane(imagebuf::luminance(loaded->image), 0);
  expect_plane(imagebuf::luminance(loaded->image), 2);
}

TEST_F(ComposeEngine, MissingColourPlanesAreFilledWithTheirWarnings) {
  const std::string r = file("r.fits", 41, "R");
  const std::string g = file("g.fits", 42, "G");
  const std::string b = file("b.fits", 43, "B");
  const std::string ha = file("ha.fits", 44, "Ha");
  const std::string o = file("o.fits", 45, "OIII");
  const std::string tail =
      ". That channel was {}, so those hues carry no independent measurement: the image is a two-band "
      "representation, not full colour.";
  const auto warning = [&](const std::string& cause, const std::string& how) {
    // Works on a copy because replace() edits the string in place, and the template has to keep
    // its placeholder for the next case.
    std::string t = tail;
    t.replace(t.find("{}"), 2, how);
    return cause + t;
  };
  const std::string copied = "copied from the nearest measured band";
  // The wording of the cause depends on whether a file was never assigned or was assigned and
  // lost. The wording of the remedy depends on position: green lies between two measured bands and
  // is interpolated, while a missing end band is copied from its nearest neighbour.
  const struct {
    const char* label;
    std::vector<ChannelInput> inputs;
    std::string warning;
    std::uint32_t measured;
  } cases[] = {
      {"red and green", {input(r, red, "R"), input(g, green, "G")}, warning("No file was assigned to blue", copied), 2},
      {"red and blue",
       {input(r, red, "R"), input(b, blue, "B")},
       warning("No file was assigned to green", "interpolated between the two measured bands"),
       2},
      {"blue unreadable",
       {input(r, red, "R"), input(g, green, "G"), input(kMissingFile, blue, "B")},
       warning("The file for blue was left out", copied),
       2},
      {"red and blue unreadable",
       {input(kMissingFile, red, "R"), input(g, green, "G"), input(kMissingFile + "2", blue, "B")},
       warning("The file for red or blue was left out", copied),
       1},
  };
  for (const auto& c : cases) {
    const auto got = compose(c.inputs, true, kNoEnv);
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
    // Only the last warning is compared, because an unreadable file adds its own read warning
    // before the one about missing colours.
    EXPECT_EQ(got->report.warnings.back(), c.warning) << c.label;
    EXPECT_EQ(got->report.measured_channels, c.measured) << c.label;
    EXPECT_FALSE(got->report.two_line_palette) << c.label;
    // With green alone measured, red and blue are both copies of it. Equal samples get equal
    // results from any later saturation step, so the three planes stay identical and the picture
    // is grey.
    if (c.measured == 1) {
      EXPECT_EQ(plane_of(got->picture, 0), plane_of(got->picture, 1)) << c.label;
      EXPECT_EQ(plane_of(got->picture, 2), plane_of(got->picture, 1)) << c.label;
    }
  }
  // Red and green: blue copies green, then saturation falls to 0.34.
  const auto rg = compose({input(r, red, "R"), input(g, green, "G")}, true, kNoEnv);
  const auto rv = prepared(r, 0, false, 1.0f);
  const auto gv = prepared(g, 0, false, 1.0f);
  const std::size_t i = 100;
  // Blue is a copy of green, so gv stands in for both of the last two terms. With red 0.3 and
  // green 0.2, y is 0.22126. Red then becomes 0.22126 + 0.07874 × 0.34 = 0.2480, and blue becomes
  // 0.22126 − 0.02126 × 0.34 = 0.2140.
  const float y = 0.2126f * rv[i] + 0.7152f * gv[i] + 0.0722f * gv[i];
  EXPECT_FLOAT_EQ(rg->picture.plane(0)[i], std::clamp(y + (rv[i] - y) * 0.34f, 0.0f, 1.0f));
  EXPECT_FLOAT_EQ(rg->picture.plane(2)[i], std::clamp(y + (gv[i] - y) * 0.34f, 0.0f, 1.0f));

  // H-alpha red with an OIII green: the HOO arrangement at full saturation.
  const auto hoo = compose({input(ha, red, "Ha"), input(o, green, "OIII")}, true, kNoEnv);
  ASSERT_TRUE(hoo.has_value());
  // The filter names separate this case from the plain red and green pair above. Blue is again a
  // copy of green, but it counts as a palette, so no missing-band warning appears and red keeps
  // its exact prepared values instead of being desaturated.
  EXPECT_TRUE(hoo->report.two_line_palette);
  EXPECT_EQ(hoo->report.channels.back(), "OIII → Blue as well as Green (the HOO palette: Hα red, OIII cyan)");
  EXPECT_TRUE(hoo->report.warnings.empty());
  EXPECT_EQ(plane_of(hoo->picture, 2), plane_of(hoo->picture, 1));
  EXPECT_EQ(plane_of(hoo->picture, 0), prepared(ha, 0, false, 1.0f));
}

TEST_F(ComposeEngine, LuminanceOnlyGivesAMonochromePicture) {
  const std::string l = file("l.fits", 51, "L");
  // Alignment is switched on here, yet the only file is its own reference and there is nothing to
  // match it against.
  const auto only = compose({input(l, luminance, "L")}, false, kNoEnv);
  ASSERT_TRUE(only.has_value()) << only.error();
  EXPECT_EQ(only->picture.channels, 1u);
  EXPECT_EQ(only->report.warnings,
            (std::vector<std::string>{"Only a luminance channel was assigned, so the result is monochrome."}));
  EXPECT_TRUE(only->report.used_luminance);
  EXPECT_EQ(only->report.measured_channels, 0u);
  EXPECT_EQ(only->report.channels, (std::vector<std::string>{"l.fits → Luminance (reference)"}));
  // The luminance file is used as the picture itself. A layer needs colour beneath it, so this
  // flag stays false even though used_luminance is true.
  EXPECT_FALSE(only->luminance_layer_applied);
  // Losing both colour files does not make the call fail as long as the luminance file loads. The
  // result falls back to the monochrome picture.
  const auto lost = compose({input(l, luminance, "L"), input(kMissingFile, red, "R"),
                             input(kMissingFile + "2", green, "G")},
                            true, kNoEnv);
  ASSERT_TRUE(lost.has_value()) << lost.error();
  EXPECT_EQ(lost->picture.channels, 1u);
  EXPECT_EQ(lost->report.dropped, (std::vector<std::string>{"gone.fits", "gone.fits2"}));
  // One read warning for each lost file, then the monochrome notice at the end.
  EXPECT_EQ(lost->report.warnings.size(), 3u);
  EXPECT_TRUE(lost->report.warnings[0].starts_with("gone.fits: could not be read ("));
  EXPECT_EQ(lost->report.warnings.back(), "Only a luminance channel was assigned, so the result is monochrome.");
}

TEST_F(ComposeEngine, LuminanceKeepsHeadroomUnlessTheVariableIsOne) {
  // A red plane with a few very bright pixels: above the span's top.
  ImageBuf bright = sky_plane(48, 32, 61);
  // Off the every-9th sampling of the levels, so the span ends below them.
  for (std::size_t i = 0; i < 40; ++i) bright.data[i * 36 + 1] = 50.0f;
  // The bright samples sit at indexes 1, 37 and so on up to 39 × 36 + 1 = 1405. Since 36 is a
  // multiple of 9, each is one past a sampled index, and 1405 is still within the 48 × 32 = 1536
  // samples.
  const std::string r = write_channel(dir, "r.fits", bright, {.filter = "R"});
  const std::string g = file("g.fits", 62, "G");
  const std::string b = file("b.fits", 63, "B");
  const std::string l = file("l.fits", 64, "L");
  // An assigned luminance input keeps headroom in the colour planes even
  // when its file cannot be read; with three colour planes nothing else
  // touches them.
  const std::vector<ChannelInput> lost_l = {input(kMissingFile, luminance, "L"), input(r, red, "R"),
                                            input(g, green, "G"), input(b, blue, "B")};
  // Only the exact text "1" turns the clip on. Unset, "true" and "0" all leave the headroom in
  // place.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", false}, {"true", true}, {"0", true}};
  for (const auto& [value, above] : cases) {
    const auto got = compose(lost_l, true, env_with(value));
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto red_plane = plane_of(got->picture, 0);
    EXPECT_EQ(red_plane, prepared(r, 0, above, 1.0f)) << value.value_or("unset");
    // Guards the exact comparison above: it shows that the input really exceeds 1 when headroom is
    // kept, so the two settings cannot pass by giving the same plane.
    EXPECT_EQ(std::ranges::any_of(red_plane, [](float v) { return v > 1.0f; }), above) << value.value_or("unset");
    // Headroom follows the assignment of a luminance input, while this flag follows whether its
    // file was actually used.
    EXPECT_FALSE(got->report.used_luminance);
  }
  const auto layered = compose({input(l, luminance, "L"), input(r, red, "R"), input(g, green, "G")}, true, kNoEnv);
  ASSERT_TRUE(layered.has_value()) << layered.error();
  EXPECT_TRUE(layered->luminance_layer_applied);
  EXPECT_EQ(layered->report.channels.back(), "Luminance layer applied over the colour.");
  EXPECT_TRUE(layered->report.used_luminance);
  // Without a luminance input the clip at 1 always applies.
  const auto plain = compose({input(r, red, "R"), input(g, green, "G")}, true, kNoEnv);
  ASSERT_TRUE(plain.has_value());
  // The same bright red file is used here, so this would fail on its 50.0 samples if they were
  // left unclipped.
  for (float v : plain->picture.data) ASSERT_LE(v, 1.0f);
}

TEST_F(ComposeEngine, HAlphaLayerWithABroadbandRed) {
  const std::string r = file("r.fits", 71, "R");
  const std::string ha = file("ha.fits", 72, "Ha");
  const std::string b = file("b.fits", 74, "B");
  // No green: red becomes the per-pixel maximum of red and H-alpha.
  const auto no_green = compose({input(ha, red, "Ha"), input(r, red, "R"), input(b, blue, "B")}, true, kNoEnv);
  ASSERT_TRUE(no_green.has_value()) << no_green.error();
  // Two files in red would normally be averaged. H-alpha beside a broadband red is blended by
  // maximum instead, and the report must say so exactly once.
  EXPECT_EQ(std::ranges::count(no_green->report.channels,
                               std::string("Hα blended into red where it is brighter (natural colour + Hα)")),
            1);
  // Broadband balancing is not expected while green has no file of its own.
  for (const auto& line : no_green->report.channels) EXPECT_FALSE(line.starts_with("Broadband colour balanced"));
  // The red plane before the fill and saturation is max(R, Ha): check on a
  // composition that keeps colour (R, Ha in red with G and B given is the
  // balanced case), so here only the measured count.
  EXPECT_EQ(no_green->report.measured_channels, 2u);

  // Broadband red unreadable: H-alpha becomes red.
  const std::string g = file("g.fits", 73, "G");
  // The broadband red is assigned but cannot be read, so H-alpha has nothing to blend with and
  // takes over the slot by itself. Its plane must then arrive unchanged, and all three colours
  // count as measured.
  const auto lost_red = compose({input(ha, red, "Ha"), input(kMissingFile, red, "R"), input(g, green, "G"),
                                 input(b, blue, "B")},
                                true, kNoEnv);
  ASSERT_TRUE(lost_red.has_value()) << lost_red.error();
  EXPECT_NE(std::ranges::find(lost_red->report.channels,
                              std::string("Hα used as red, because the red filter's master was left out")),
            lost_red->report.channels.end());
  EXPECT_EQ(lost_red->report.measured_channels, 3u);
  EXPECT_EQ(plane_of(lost_red->picture, 0), prepared(ha, 0, false, 1.0f));
}

TEST_F(ComposeEngine, WavelengthMappedInputsAddTheWarning) {
  const std::string a = file("a.fits", 81, "Ha");
  const std::string o = file("o.fits", 82, "OIII");
  const std::string s = file("s.fits", 83, "SII");
  std::vector<ChannelInput> in = {input(a, green, "Ha"), input(o, blue, "OIII"), input(s, red, "SII")};
  // The flag is set on all three inputs, yet the check below expects a single warning. The slots
  // follow wavelength: SII near 672 nm in red, H-alpha at 656 nm in green and OIII near 501 nm in
  // blue.
  for (auto& i : in) i.assigned_by_wavelength = true;
  const auto got = compose(in, true, kNoEnv);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->report.warnings,
            (std::vector<std::string>{
                "These filters have no true red, green and blue equivalent, so they were mapped by wavelength: "
                "longest to red, shortest to blue. The structure is real; the hues are a representation of "
                "wavelength, not the colour a human eye would see."}));
}

TEST_F(ComposeEngine, ChannelsOfAnotherSizeAreLeftOutWithTheirPointing) {
  // The name serves as both the filter and the file stem, so B.fits is rewritten for each case.
  // Without a declination no right ascension is written either, which leaves the file with no
  // pointing at all.
  const auto pointed = [&](const std::string& name, std::size_t w, std::optional<double> dec, std::uint64_t seed) {
    FileFacts f{.filter = name};
    if (dec) {
      f.ra_deg = 83.8;
      f.dec_deg = *dec;
    }
    return write_channel(dir, name + ".fits", sky_plane(w, 32, seed), f);
  };
  const std::string ref = pointed("R", 48, -5.0, 91);
  const std::string g = pointed("G", 48, -5.0, 92);
  // Right ascension is equal throughout, so the separation is just the difference in declination
  // from −5.0. −5.5 gives 0.5° or 30 arcmin, −5.05 gives 3 arcmin and counts as the same sky, and
  // −3.0 gives 2.0° and counts as another object. A file without coordinates gets the general
  // sentence.
  const struct {
    std::optional<double> dec;
    std::string warning;
  } cases[] = {
      {-5.5,
       "B.fits (40×32) is pointing 30 arcmin from R.fits, so they share little sky, and its stars could not be "
       "matched. It was left out."},
      {-5.05,
       "B.fits (40×32) points at the same sky as R.fits but its stars could not be matched to it, so it was left "
       "out. Too few stars in common, or one of them is much softer than the other."},
      {-3.0,
       "B.fits is pointing 2.0° away from R.fits: these are different objects, not different filters of the same "
       "one. It was left out."},
      {std::nullopt,
       "B.fits (40×32) could not be aligned to the reference (48×32) and was left out. It may be a different field, "
       "or have too few stars."},
  };
  for (const auto& c : cases) {
    const std::string b = pointed("B", 40, c.dec, 93);
    // Both modes must end the same way. Without alignment a 40-pixel-wide plane cannot be laid on
    // a 48-pixel-wide one, and with alignment there are no stars to match.
    for (const bool align_none : {true, false}) {
      const auto got = compose({input(ref, red, "R"), input(g, green, "G"), input(b, blue, "B")}, align_none, kNoEnv);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->report.dropped, (std::vector<std::string>{"B.fits"}));
      // The list is searched because losing blue also brings a missing-band warning.
      EXPECT_NE(std::ranges::find(got->report.warnings, c.warning), got->report.warnings.end()) << c.warning;
      EXPECT_EQ(got->composed_channels, 2u);
    }
  }
}

TEST_F(ComposeEngine, HostileFilesBecomeWarningsAndDroppedEntries) {
  const std::string r = file("r.fits", 111, "R");
  const std::string g = file("g.fits", 112, "G");
  const std::string text = dir.file("notes.fits").string();
  // This file exists and opens but is not FITS, which is a different failure from a missing path.
  ASSERT_TRUE(testsupport::fits::write_bytes(text, {'h', 'e', 'l', 'l', 'o'}).has_value());
  ImageBuf dot(1, 1, 1);
  dot.data[0] = 0.5f;
  const std::string tiny = write_channel(dir, "dot.fits", dot, {.filter = "B"});
  ChannelInput past = input(g, green, "G");
  past.plane = 7;  // past the file's planes: its only plane
  for (const bool align_none : {true, false}) {
    const auto got =
        compose({input(r, red, "R"), past, input(text, blue, "B"), input(tiny, luminance, "L")}, align_none, kNoEnv);
    ASSERT_TRUE(got.has_value()) << got.error();
    const CompositionReport& rep = got->report;
    // The order follows the stages, not the inputs. notes.fits is third in the list but fails
    // while loading, before r.fits and g.fits are rejected for their size.
    EXPECT_EQ(rep.dropped, (std::vector<std::string>{"notes.fits", "r.fits", "g.fits"}));
    ASSERT_EQ(rep.warnings.size(), 4u);
    EXPECT_TRUE(rep.warnings[0].starts_with("notes.fits: could not be read (")) << rep.warnings[0];
    // The first luminance input is the reference even when it is tiny; the
    // others are then of another size.
    EXPECT_EQ(rep.reference, "dot.fits");
    EXPECT_EQ(rep.warnings[1],
              "r.fits (48×32) could not be aligned to the reference (1×1) and was left out. It may be a different "
              "field, or have too few stars.");
    EXPECT_TRUE(rep.warnings[2].starts_with("g.fits (48×32) could not be aligned")) << rep.warnings[2];
    EXPECT_EQ(rep.warnings[3], "Only a luminance channel was assigned, so the result is monochrome.");
    EXPECT_EQ(got->picture.width, 1u);
    // A single sample has no spread, so its span comes from the smallest value channel_levels
    // allows. This checks that normalising by it gives no infinity or NaN.
    for (float v : got->picture.data) EXPECT_TRUE(std::isfinite(v));
  }
  // Star alignment of starless planes fails; a plane of the reference's size
  // is then used as it is.
  const auto plain = compose({input(r, red, "R"), past, input(text, blue, "B")}, false, kNoEnv);
  // With the luminance input gone the reference is r.fits, which has the same size as g.fits. The
  // out-of-range plane 7 still resolves to the file's only plane.
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->report.dropped, (std::vector<std::string>{"notes.fits"}));
  EXPECT_EQ(plain->report.channels[1],
            "g.fits → Green (could not be star-aligned; used as-is because the size matches)");
  // Index 0 holds the read warning for notes.fits, which is issued before any alignment is tried.
  EXPECT_EQ(plain->report.warnings[1],
            "g.fits could not be aligned by its stars. It matched the reference size, so it was used unaligned. Check "
            "the result for colour fringing.");
}

TEST_F(ComposeEngine, ZeroBorderOfTheReferenceIsCutAway) {
  ImageBuf framed = sky_plane(60, 40, 101);
  for (std::size_t y = 0; y < 40; ++y)
    for (std::size_t x = 0; x < 60; ++x)
      if (x < 3 || y < 2) framed.data[y * 60 + x] = 0.0f;
  const std::string r = write_channel(dir, "r.fits", framed, {.filter = "R"});
  const std::string g = write_channel(dir, "g.fits", sky_plane(60, 40, 102), {.filter = "G"});
  const auto got = compose({input(r, red, "R"), input(g, green, "G")}, true, kNoEnv);
  ASSERT_TRUE(got.has_value());
  // Zero samples in the reference count as uncovered, and sky_plane gives none of its own.
  // Trimming the 3 left columns and 2 top rows puts the origin at x = 3, y = 2 and leaves 60 − 3 =
  // 57 by 40 − 2 = 38.
  EXPECT_EQ(got->report.crop_origin, (std::array<std::uint64_t, 2>{3, 2}));
  EXPECT_EQ(got->report.width, 57u);
  EXPECT_EQ(got->report.height, 38u);
  EXPECT_EQ(got->picture.width, 57u);
  EXPECT_NE(std::ranges::find(got->report.channels, std::string("Cropped to 57×38, the area every channel covers")),
            got->report.channels.end());
}

}  // namespace
}  // namespace nightloom::compose
