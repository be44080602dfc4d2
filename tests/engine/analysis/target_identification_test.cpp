/*
 * Builds frame metadata by hand and checks which target is identified from it, with what
 * confidence and from which source. The answer can come from a wide lens, a Sun name, an object or
 * file name looked up in the catalogue, or the pointing coordinates. When the name and the
 * pointing are both present, their agreement sets the confidence. Tests that depend on catalogue
 * entries begin with the guard that skips them if no table is packed.
 */
#include "engine/analysis/target_identification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/dso_catalogue_data.hpp"

namespace nightloom::target {
namespace {

#define REQUIRE_PACKED_CATALOGUE() \
  if (!dso_catalogue_is_packed())  \
  GTEST_SKIP() << "this build packed no OpenNGC table (run ./dev.sh deps and reconfigure)"

// A frame whose optics give a field of view of about 2 degrees.
FrameMeta two_degree_frame(std::optional<std::string> object, std::optional<double> ra,
                           std::optional<double> dec) {
  FrameMeta f;
  f.file_name = "light_0001.fits";
  f.object = std::move(object);
  f.focal_length_mm = 500.0;
  f.pixel_size_um = 3.76;
  f.width = 4642;
  f.height = 3100;
  f.ra_deg = ra;
  f.dec_deg = dec;
  return f;
}

FrameMeta lens_frame(std::optional<double> lens_mm, std::optional<double> focal_mm) {
  FrameMeta f;
  f.file_name = "IMG_0001.CR2";
  // The name is set on purpose: a wide lens must lead to the Milky Way even though the frame names
  // a catalogued object.
  f.object = "M31";
  f.lens_focal_mm = lens_mm;
  f.focal_length_mm = focal_mm;
  return f;
}

TEST(TargetIdentification, FieldOfViewFromOptics) {
  const FrameMeta f = two_degree_frame(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(field_of_view_deg(f));
  EXPECT_NEAR(*field_of_view_deg(f), 2.0, 0.001);
  FrameMeta binned = f;
  // Binning doubles the effective pixel size while the width in pixels stays the same, so the
  // field grows to about 4 degrees.
  binned.binning = 2;
  EXPECT_NEAR(*field_of_view_deg(binned),
              2.0 * std::atan(2 * 3.76 * 4642 / 1000.0 / 1000.0) * 180.0 / M_PI, 1e-12);
  FrameMeta no_pixel = f;
  // A pixel size of zero counts as unknown and must not produce a field of zero degrees.
  no_pixel.pixel_size_um = 0.0;
  EXPECT_FALSE(field_of_view_deg(no_pixel));
}

TEST(TargetIdentification, DesignationsInFileNames) {
  struct Case {
    const char* name;
    std::optional<std::string> designation;
  };
  // The number may follow the prefix directly or after a space, hyphen or underscore. A letter
  // right before the prefix or right after the number rejects it, as in "xM31" and "M31A". Leading
  // zeros are kept here; the catalogue lookup copes with them.
  const Case cases[] = {
      {"M31_Light_001.fits", "M31"}, {"Light_NGC-7000_300s.fit", "NGC7000"},
      {"ic 434.xisf", "IC434"},      {"M31A.fits", std::nullopt},
      {"NGCX.fits", std::nullopt},   {"xM31.fits", std::nullopt},
      {"ngc_0224.fits", "NGC0224"},  {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_designation(c.name), c.designation) << c.name;
}

TEST(TargetIdentification, SunWordsAndPhrases) {
  // The Sun is matched as a word bounded by separators, digits or the ends of the text, which is
  // why "Sunflower" and "solstice" fail. "sunspot" counts as a word of its own.
  EXPECT_TRUE(names_sun("Sun"));
  EXPECT_TRUE(names_sun("sun_0001.ser"));
  EXPECT_TRUE(names_sun("Halpha-Sun"));
  EXPECT_TRUE(names_sun("SOL 2024"));
  EXPECT_TRUE(names_sun("big sunspot group"));
  EXPECT_FALSE(names_sun("Sunflower Galaxy"));
  EXPECT_FALSE(names_sun("solstice"));
  EXPECT_FALSE(names_sun("--"));
}

TEST(TargetIdentification, MilkyWayNeedsHalfTheFramesWide) {
  const std::vector<FrameMeta> ten24(10, lens_frame(24.0, std::nullopt));
  const auto mw = identify_target(ten24);
  ASSERT_TRUE(mw);
  EXPECT_EQ(mw->id, "milkyway");
  EXPECT_EQ(mw->name, "Milky Way");
  EXPECT_EQ(mw->kind, TargetKind::milkyWay);
  EXPECT_FLOAT_EQ(mw->confidence, 0.6f);
  EXPECT_EQ(mw->source, "taken with a 24 mm lens");
  EXPECT_FALSE(mw->separation_arcmin);

  const auto mixed = [](int wide, int narrow) {
    std::vector<FrameMeta> frames(static_cast<std::size_t>(wide), lens_frame(std::nullopt, 35.0));
    for (int i = 0; i < narrow; ++i) frames.push_back(lens_frame(std::nullopt, 600.0));
    return milky_way_target(frames);
  };
  // Five wide frames out of ten are exactly half and suffice; four of ten don't. With no lens
  // entry, the optics focal length of 35 mm is used for both the decision and the source text.
  ASSERT_TRUE(mixed(5, 5));
  EXPECT_EQ(mixed(5, 5)->source, "taken with a 35 mm lens");
  EXPECT_FALSE(mixed(4, 6));
  // A long lens overrides a short optics focal length.
  EXPECT_FALSE(milky_way_target(std::vector<FrameMeta>(3, lens_frame(85.0, 35.0))));
  // With no frames, half of them is zero, so an empty list has to be turned away explicitly or it
  // would pass the share test.
  EXPECT_FALSE(milky_way_target(std::vector<FrameMeta>{}));
  EXPECT_FALSE(identify_target(std::vector<FrameMeta>{}));
}

TEST(TargetIdentification, SunIsNamedInTheFile) {
  FrameMeta by_object;
  by_object.object = "Sun";
  FrameMeta by_file;
  by_file.file_name = "sun_0001.ser";
  // Neither frame has optics or coordinates, and no catalogue is needed, so this holds in every
  // build.
  for (const FrameMeta& f : {by_object, by_file}) {
    const auto t = identify_target(std::vector<FrameMeta>{f});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "sun");
    EXPECT_EQ(t->name, "Sun");
    EXPECT_EQ(t->kind, TargetKind::sun);
    EXPECT_FLOAT_EQ(t->confidence, 0.9f);
    EXPECT_EQ(t->source, "named in the file");
  }
  FrameMeta sunflower;
  sunflower.object = "Sunflower Galaxy";
  // The result must exist whether or not a catalogue is packed, because an unmatched object name
  // still yields a target. The checks therefore rule out only the Sun.
  const auto t = identify_target(std::vector<FrameMeta>{sunflower});
  ASSERT_TRUE(t);
  EXPECT_NE(t->kind, TargetKind::sun);
  EXPECT_NE(t->id, "sun");
}

TEST(TargetIdentification, ObjectNameConfirmedByPointing) {
  REQUIRE_PACKED_CATALOGUE();
  const FrameMeta f = two_degree_frame("M 31", 10.7, 41.27);
  const auto one = identify_target(std::vector<FrameMeta>{f});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, "M31");
  EXPECT_EQ(one->name, "Andromeda Galaxy");
  EXPECT_EQ(one->kind, TargetKind::galaxy);
  EXPECT_FLOAT_EQ(one->confidence, 0.98f);
  EXPECT_EQ(one->source, "FITS object name confirmed by pointing coordinates");
  ASSERT_TRUE(one->separation_arcmin);
  // The right ascension is off by about 0.015 degrees, which shrinks by cos(41.27) to 0.0114
  // degrees, or just under 0.7 arcminutes. Without the cosine it would be about 0.9.
  EXPECT_NEAR(*one->separation_arcmin, 0.68, 0.05);

  const auto three = identify_target(std::vector<FrameMeta>(3, f));
  EXPECT_FLOAT_EQ(three->confidence, 0.98f);  // fewer than four frames: no bonus
  const auto six = identify_target(std::vector<FrameMeta>(6, f));
  EXPECT_FLOAT_EQ(six->confidence, 0.99f);
}

TEST(TargetIdentification, ObjectNameAgainstOtherOrNoPointing) {
  REQUIRE_PACKED_CATALOGUE();
  // The coordinates lie on M33. The name still wins, but the conflicting object lowers the
  // confidence to 0.8, below the 0.9 given when the pointing meets nothing. No separation is
  // reported, as the pointing didn't confirm the named object.
  const auto on_m33 =
      identify_target(std::vector<FrameMeta>{two_degree_frame("M 31", 23.462, 30.66)});
  ASSERT_TRUE(on_m33);
  EXPECT_EQ(on_m33->id, "M31");
  EXPECT_FLOAT_EQ(on_m33->confidence, 0.8f);
  EXPECT_EQ(on_m33->source, "FITS object name");
  EXPECT_FALSE(on_m33->separation_arcmin);

  // A pointing where no catalogued object lies within the window.
  std::optional<std::pair<double, double>> empty_sky;
  // Tries up to 41 declinations by 52 right ascensions and stops both loops at the first empty
  // position. Searching for one avoids a fixed position that a new catalogue table might fill.
  for (double dec = -60.0; dec <= 60.0 && !empty_sky; dec += 3.0) {
    for (double ra = 0.0; ra < 360.0 && !empty_sky; ra += 7.0) {
      if (!cone_search(ra, dec, 1.0, 2.0)) empty_sky = std::pair{ra, dec};
    }
  }
  ASSERT_TRUE(empty_sky);
  const auto nowhere = identify_target(
      std::vector<FrameMeta>{two_degree_frame("M 31", empty_sky->first, empty_sky->second)});
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(nowhere->id, "M31");
  EXPECT_FLOAT_EQ(nowhere->confidence, 0.9f);
  EXPECT_EQ(nowhere->source, "FITS object name");
  EXPECT_FALSE(nowhere->separation_arcmin);

  // The designation in the file name stands in for a missing object name.
  FrameMeta named_file;
  named_file.file_name = "Light_NGC-7000_300s.fit";
  const auto from_file = identify_target(std::vector<FrameMeta>{named_file});
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->id, "NGC7000");
  EXPECT_EQ(from_file->source, "FITS object name");
}

TEST(TargetIdentification, PointingAloneOnAnObjectWithoutSize) {
  REQUIRE_PACKED_CATALOGUE();
  const DsoEntry* chosen = nullptr;
  for (const DsoEntry& e : dso_catalogue()) {
    // Only entries with size 0 are of interest, and the search must return this very entry: a
    // close neighbour could win instead. Comparing addresses works because the search points into
    // the same stored list that the loop walks.
    if (e.size_arcmin != 0.0) continue;
    const auto hit = cone_search(e.ra_deg, e.dec_deg, 0.5, std::nullopt);
    if (hit && hit->entry == &e) {
      chosen = &e;
      break;
    }
  }
  ASSERT_NE(chosen, nullptr);
  // With no object, file name or optics set, the coordinates are the only clue, and the field of
  // view is unknown, as in the search above.
  FrameMeta f;
  f.ra_deg = chosen->ra_deg;
  f.dec_deg = chosen->dec_deg;
  const auto t = identify_target(std::vector<FrameMeta>{f});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, chosen->id);
  EXPECT_FLOAT_EQ(t->confidence, 0.9f);
  EXPECT_EQ(t->source, "matched from pointing coordinates");
  ASSERT_TRUE(t->separation_arcmin);
  EXPECT_DOUBLE_EQ(*t->separation_arcmin, 0.0);
}

TEST(TargetIdentification, NamesTheCatalogueDoesNotKnow) {
  FrameMeta jupiter;
  jupiter.object = "Jupiter";
  const auto j = identify_target(std::vector<FrameMeta>{jupiter});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->id, "Jupiter");
  EXPECT_EQ(j->name, "Jupiter");
  EXPECT_EQ(j->kind, TargetKind::solarSystem);
  EXPECT_FLOAT_EQ(j->confidence, 0.85f);
  EXPECT_EQ(j->source, "FITS object name (not in catalogue)");

  FrameMeta mine;
  // The outer spaces are trimmed before the text becomes the id. A name that is neither catalogued
  // nor a solar system body is still kept, with kind unknown.
  mine.object = "  My target ";
  const auto m = identify_target(std::vector<FrameMeta>{mine});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "My target");
  EXPECT_EQ(m->kind, TargetKind::unknown);

  FrameMeta blank;
  // Trimming leaves nothing here, so the name counts as missing and no target is made up.
  blank.object = "   ";
  EXPECT_FALSE(identify_target(std::vector<FrameMeta>{blank}));
}

}  // namespace
}  // namespace nightloom::target
