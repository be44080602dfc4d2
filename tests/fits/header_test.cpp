/*
 * Builds headers in memory from cards and checks how they are read, from single values up to a
 * whole frame description. make wraps the cards in a FitsHeader, and meta passes that on with a
 * path, since the file name can also decide the frame type and the telescope model. The first
 * tests pin the groundwork: alias lookup, number grammar, whole-word matching and sexagesimal
 * angles. The later ones show these rules at work in exposure, filter, pointing and world
 * coordinates. In the tables, nullopt means that nothing usable was found.
 */
#include "fits/header.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale.h>
#include <string>
#include <vector>

#include "support/comma_locale.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

FitsHeader make(std::vector<HeaderCard> cards) { return FitsHeader::from_cards(std::move(cards)); }

// The default path has a neutral file name, so tests that leave it out see the effect of the cards
// alone.
FrameMeta meta(std::vector<HeaderCard> cards, std::string_view path = "/data/frame.fits") {
  return fits::frame_meta_from_header(path, make(std::move(cards)));
}

TEST(FitsHeaderLookup, FirstCardAndFirstPresentAliasDecide) {
  const FitsHeader h =
      make({{"EXPTIME", "10", ""}, {"EXPTIME", "20", ""}, {"GAIN", "T", ""}, {"EGAIN", "1.5", ""}});
  EXPECT_EQ(h.get("EXPTIME"), "10");
  // The repeated EXPTIME is kept in the list; it is the lookup that stops at the first one.
  EXPECT_EQ(h.cards().size(), 4u);
  EXPECT_EQ(h.get_f64({"EXPTIME"}), 10.0);
  // GAIN is present but not a number: EGAIN is never consulted.
  EXPECT_FALSE(h.get_f64({"GAIN", "EGAIN"}).has_value());
  // An alias with no card is passed over, unlike one whose card holds an unreadable value.
  EXPECT_EQ(h.get_f64({"NOPE", "EGAIN"}), 1.5);
  EXPECT_FALSE(h.get("exptime").has_value());  // case matters
}

TEST(FitsHeaderLookup, NumberGrammar) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // A capital D works as an exponent mark but a small d doesn't. The words nan and inf are
  // refused, although a number too large for a double does become an infinity. The whole value
  // counts, not the exponent alone: 0.00012E313 is 1.2e309 and overflows, while 123456E-330 is
  // about 1.2e-325 and underflows to zero.
  const std::vector<Case> cases = {
      {"1.5D2", 150.0},      {"1.5D+03", 1500.0},   {"1.5d2", std::nullopt},
      {" -2.5e-1 ", -0.25},  {"+7", 7.0},           {"3.", 3.0},
      {".5", 0.5},           {"T", std::nullopt},   {"abc", std::nullopt},
      {"1e", std::nullopt},  {"", std::nullopt},    {"nan", std::nullopt},
      {"inf", std::nullopt}, {"1 2", std::nullopt}, {"1e400", INFINITY},
      // Beyond the range of a double: an infinity or a zero with the sign.
      {"-1.5e400", -INFINITY}, {"1.5D999", INFINITY}, {"0.00012E313", INFINITY},
      {"123456E-330", 0.0}, {"-2.5e-400", -0.0}, {"1e99999999999999999999", INFINITY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits::parse_number(c.text), c.want) << c.text;
  }
  // With false as the second argument the D exponent is refused.
  EXPECT_FALSE(fits::parse_number("1.5D2", false).has_value());
  // The table can't check this sign, because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(*fits::parse_number("-2.5e-400")));
}

// A process that takes the user's locale (the GTK shell does) may use a
// comma as its decimal separator; header numbers are read the same there.
TEST(FitsHeaderLookup, NumbersIgnoreTheProcessLocale) {
  // Filled while the comma locale is in force and checked after its object is gone, so the checks
  // themselves don't run under it.
  std::optional<double> big, tiny, plain;
  {
    const testsupport::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale could be made";
    // Under a point locale strtod would stop at the comma and return 1, so this shows that the
    // switch took effect.
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5);  // the locale is in force
    big = fits::parse_number("1.5E400");
    tiny = fits::parse_number("-1.5E-400");
    plain = fits::parse_number("2.75");
  }
  EXPECT_EQ(big, INFINITY);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_EQ(plain, 2.75);
}

TEST(FitsHeaderLookup, StringsLoseQuotesAndEmptyIsAbsent) {
  // Outer spaces and the quotes are removed before the test for emptiness, so '' and a blank value
  // both count as empty.
  const FitsHeader h = make({{"A", " 'x' ", ""}, {"B", "''", ""}, {"C", "  ", ""}, {"D", "y", ""}});
  EXPECT_EQ(h.get_string({"A"}), "x");
  EXPECT_FALSE(h.get_string({"B", "D"}).has_value());  // B decides although empty
  EXPECT_FALSE(h.get_string({"C"}).has_value());
  EXPECT_EQ(h.get_string({"Z", "D"}), "y");
}

TEST(FitsHeaderWords, ContainsWordTable) {
  struct Case {
    const char* text;
    bool dark;
  };
  // Case is ignored and digits at the end of a word are dropped, so Dark001 matches. In dark1a the
  // digit is followed by a letter, and in masterdark the word is only part of a longer one, so
  // neither matches. The last literal is split in two because the d and a of dark would otherwise
  // be read as more hex digits of the escape.
  for (const Case c : {Case{"dark", true},
                       {"Dark001.fits", true},
                       {"m31_DARK_5.fit", true},
                       {"darkflat", false},
                       {"masterdark.fits", false},
                       {"dark-flat", true},
                       {"dark1a", false},
                       {"", false},
                       {"d\xC3\xA9"
                        "dark2",
                        true}}) {  // non-ASCII separates runs
    EXPECT_EQ(fits::contains_word(c.text, {"dark", "darks"}), c.dark) << c.text;
  }
}

TEST(FitsHeaderWords, SexagesimalTable) {
  struct Case {
    const char* text;
    bool hours;
    std::optional<double> want;
  };
  // With hours set, the result is multiplied by 15, even for a plain 12.5, which gives 187.5. The
  // sign is taken from the text and not from the first number, so -00 30 00 is -0.5. Reading stops
  // at the first part that isn't a number, and a fourth number is ignored: 10 20 30 40 is 10 +
  // 20/60 + 30/3600.
  const std::vector<Case> cases = {
      {"'05 35 17.3'", true, 83.82208333333334},
      {"-05 23 28", false, -5.391111111111111},
      {"05:35:17.3", true, 83.82208333333334},
      {"5h35m17.3s", true, 83.82208333333334},
      {"-00 30 00", false, -0.5},
      {"12.5", true, 187.5},
      {"10 xx", false, 10.0},
      {"10 20 30 40", false, 10.341666666666667},
      {"abc 10", false, std::nullopt},
      {"  ''  ", false, std::nullopt},
      {"abc", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = fits::parse_sexagesimal(c.text, c.hours);
    // Stops the test on a mismatch, so that the comparison below never dereferences an empty
    // wanted value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.text;
    }
  }
}

TEST(FrameMetaFromHeader, ExposureAndItsUnit) {
  struct Case {
    std::vector<HeaderCard> cards;
    std::optional<double> want;
  };
  // The unit comes from the card's comment, with seconds when none is named. The whole-word rows
  // contain hr in "through", min in "nominal" and ms in "terms", none of which may change the 30
  // seconds. An unreadable EXPTIME still decides, so the EXPOSURE card after it is not used.
  const std::vector<Case> cases = {
      {{{"EXPTIME", "0.5", "[min] exposure"}}, 30.0},
      {{{"EXPTIME", "300", "Exposure time in seconds"}}, 300.0},
      {{{"EXPTIME", "2", "hours"}}, 7200.0},
      {{{"EXPTIME", "3", "[hr]"}}, 10800.0},
      {{{"EXPTIME", "250", "exposure in ms"}}, 0.25},
      {{{"EXPTIME", "250", "[msec]"}}, 0.25},
      {{{"EXPTIME", "4", "minutes"}}, 240.0},
      // Unit words only count as whole words.
      {{{"EXPTIME", "30", "exposure through filter"}}, 30.0},
      {{{"EXPTIME", "30", "nominal exposure"}}, 30.0},
      {{{"EXPTIME", "30", "terms of use"}}, 30.0},
      {{{"EXPTIME", "10", ""}, {"EXPTIME", "20", ""}}, 10.0},
      {{{"EXPTIME", "abc", ""}, {"EXPOSURE", "30", ""}}, std::nullopt},
      {{{"ITIME", "1.5D1", ""}}, 15.0},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const FrameMeta m = meta(c.cards);
    ASSERT_EQ(m.exposure_s.has_value(), c.want.has_value())
        << (c.cards.empty() ? "" : c.cards[0].comment);
    if (m.exposure_s) {
      EXPECT_DOUBLE_EQ(*m.exposure_s, *c.want) << c.cards[0].comment;
    }
  }
}

TEST(FrameMetaFromHeader, AliasesAndGeometry) {
  // Mixes less common card names with values that need converting, so one header covers the
  // aliases, the D exponent, rounding and quote removal.
  const FrameMeta m = meta({{"SIMPLE", "T", ""},
                            {"BITPIX", "16", ""},
                            {"NAXIS", "2", ""},
                            {"NAXIS1", "4144", ""},
                            {"NAXIS2", "2822.5", ""},
                            {"GAIN", "1.5D2", ""},
                            {"ISO", "800", ""},
                            {"BLKLEVL", "40", ""},
                            {"SET-TEMP", "-10", ""},
                            {"SCOPE", "RC8", ""},
                            {"DETNAM", "ASI2600MC", ""},
                            {"FOCAL", "1624", ""},
                            {"APERTURE", "203", ""},
                            {"PIXSZ", "3.76", ""},
                            {"BINNING", "1.5", ""},
                            {"DATE_OBS", "2024-01-02T03:04:05", ""},
                            {"TARGET", "M 42", ""},
                            {"PROGRAM", "Capture", ""},
                            {"BAYERPAT", "'RGGB'", ""}});
  EXPECT_EQ(m.width, 4144u);
  EXPECT_EQ(m.height, 2823u);  // halves round away from zero
  EXPECT_EQ(m.bit_depth, 16);
  EXPECT_EQ(m.channels, 1u);
  // A single channel together with a Bayer pattern makes the frame a mosaic.
  EXPECT_TRUE(m.is_cfa);
  EXPECT_EQ(m.bayer_pattern, "RGGB");
  EXPECT_EQ(m.gain, 150.0);
  EXPECT_EQ(m.iso, 800.0);
  EXPECT_EQ(m.offset, 40.0);
  EXPECT_EQ(m.sensor_temp_c, -10.0);
  EXPECT_EQ(m.telescope, "RC8");
  EXPECT_EQ(m.camera, "ASI2600MC");
  EXPECT_EQ(m.focal_length_mm, 1624.0);
  EXPECT_EQ(m.aperture_mm, 203.0);
  EXPECT_EQ(m.pixel_size_um, 3.76);
  // BINNING is rounded like the height: 1.5 becomes 2, and the pixel scale below uses that 2.
  EXPECT_EQ(m.binning, 2);
  EXPECT_EQ(m.date_obs, "2024-01-02T03:04:05");
  EXPECT_EQ(m.object, "M 42");
  EXPECT_EQ(m.software, "Capture");
  EXPECT_FALSE(m.is_plate);
  EXPECT_EQ(m.frame_type, FrameType::Light);
  ASSERT_TRUE(m.pixel_scale_arcsec.has_value());
  // 206.265 turns micrometres over millimetres into arcseconds: 3.76 * 206.265 * 2 / 1624 is about
  // 0.955 per binned pixel.
  EXPECT_DOUBLE_EQ(*m.pixel_scale_arcsec, 3.76 * 206.265 * 2.0 / 1624.0);
  EXPECT_FALSE(meta({{"GAIN", "T", ""}}).gain.has_value());
}

TEST(FrameMetaFromHeader, ColourCubeWithBayerCardIsNotAMosaic) {
  const FrameMeta m = meta({{"NAXIS", "3", ""}, {"NAXIS3", "3", ""}, {"BAYERPAT", "RGGB", ""}});
  EXPECT_EQ(m.channels, 3u);
  EXPECT_FALSE(m.is_cfa);
  // The channel count is held between 1 and 3, so 7 planes give 3 and 0 gives 1. NAXIS3 has no
  // effect when NAXIS says there are two axes, and a negative width becomes 0.
  EXPECT_EQ(meta({{"NAXIS", "3", ""}, {"NAXIS3", "7", ""}}).channels, 3u);
  EXPECT_EQ(meta({{"NAXIS", "3", ""}, {"NAXIS3", "0", ""}}).channels, 1u);
  EXPECT_EQ(meta({{"NAXIS", "2", ""}, {"NAXIS3", "3", ""}}).channels, 1u);
  EXPECT_EQ(meta({{"NAXIS1", "-5", ""}}).width, 0u);
}

TEST(FrameMetaFromHeader, FilterChoice) {
  struct Case {
    std::vector<HeaderCard> cards;
    std::optional<std::string> want;
  };
  // Clear, None and Open are placeholders that pass the choice on to the next card, but only as
  // whole values: CLEARX is kept as a name. BANDPASS is a numeric fallback, rounded before it is
  // looked up, so 8.6 counts as 9.
  const std::vector<Case> cases = {
      {{{"FILTER", "'Clear'", ""}, {"FILTER2", "'Ha'", ""}}, "Ha"},
      {{{"FILTER", "'3'", ""}}, "3"},
      {{{"FILTER", "'None'", ""}, {"BANDPASS", "36", ""}}, "R"},
      {{{"FILTER", "'Open'", ""}, {"BANDPASS", "8.6", ""}}, "Bj"},
      {{{"BANDPASS", "18.5", ""}}, "V"},  // halves round away from zero
      {{{"FILTER", "'CLEARX'", ""}, {"BANDPASS", "99", ""}}, "CLEARX"},
      {{{"FILTNAM1", "'OIII'", ""}, {"FILTER", "'Ha'", ""}}, "OIII"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meta(c.cards).filter, c.want);
}

TEST(FrameMetaFromHeader, Pointing) {
  FrameMeta m = meta({{"OBJCTRA", "'05 35 17.3'", ""}, {"OBJCTDEC", "'-05 23 28'", ""}});
  ASSERT_TRUE(m.ra_deg && m.dec_deg);
  EXPECT_NEAR(*m.ra_deg, 83.822083333, 1e-8);
  EXPECT_NEAR(*m.dec_deg, -5.391111111, 1e-8);
  // Each coordinate falls back by itself. 400 is no valid right ascension, so OBJCTRA supplies 1
  // hour, or 15 degrees; 95 is no valid declination, so TELDEC supplies 10 degrees 30 minutes.
  m = meta({{"CRVAL1", "400", ""},
            {"OBJCTRA", "'01 00 00'", ""},
            {"CRVAL2", "95", ""},
            {"TELDEC", "'+10 30'", ""}});
  EXPECT_EQ(m.ra_deg, 15.0);
  EXPECT_EQ(m.dec_deg, 10.5);
  // A plain RA number is already in degrees and is not multiplied by 15.
  m = meta({{"RA", "10.5", ""}, {"DEC", "-20", ""}});
  EXPECT_EQ(m.ra_deg, 10.5);
  EXPECT_EQ(m.dec_deg, -20.0);
  m = meta({{"OBJCTRA", "'25 00 00'", ""}});  // 375 degrees
  EXPECT_FALSE(m.ra_deg.has_value());
}

TEST(FrameMetaFromHeader, FrameTypeFromHeaderThenFileName) {
  struct Case {
    std::vector<HeaderCard> cards;
    const char* path;
    FrameType want;
  };
  // A type card decides whenever it is there: SCIENCE wins over a file called dark.fits, and a
  // value with no known word gives Unknown, not a guess from the name. Dark is preferred to flat
  // in "Dark Flat". Without a card the file name is matched by whole words, and a name that says
  // nothing means Light.
  const std::vector<Case> cases = {
      {{{"IMAGETYP", "'Dark Flat'", ""}}, "/x/a.fits", FrameType::Dark},
      {{{"IMAGETYP", "'Master Light'", ""}}, "/x/a.fits", FrameType::Light},
      {{{"IMAGETYP", "'Tricolor'", ""}}, "/x/a.fits", FrameType::Unknown},
      {{{"FRAME", "'Zero'", ""}}, "/x/a.fits", FrameType::Bias},
      {{{"OBSTYPE", "'SCIENCE'", ""}}, "/x/dark.fits", FrameType::Light},
      {{}, "/x/Bias_0001.fits", FrameType::Bias},
      {{}, "/x/masterdark.fits", FrameType::Light},
      {{}, "/x/flats/f.fits", FrameType::Light},  // only the file name counts
      {{}, "/x/FLAT_02.fit", FrameType::Flat},
      {{}, "/x/offset.fits", FrameType::Bias},
      {{}, "/x/m31.fits", FrameType::Light},
  };
  for (const auto& c : cases) EXPECT_EQ(meta(c.cards, c.path).frame_type, c.want) << c.path;
}

TEST(FrameMetaFromHeader, SiteAndPlateScale) {
  // Latitude and longitude are joined only when both are present, and a named observatory is
  // preferred to them.
  EXPECT_EQ(meta({{"SITELAT", "'+48 12'", ""}, {"LONGITUD", "'11 35'", ""}}).site, "+48 12 11 35");
  EXPECT_EQ(meta({{"OBSERVAT", "'Home'", ""}, {"SITELAT", "1", ""}, {"SITELONG", "2", ""}}).site,
            "Home");
  EXPECT_FALSE(meta({{"SITELAT", "1", ""}}).site.has_value());

  // The plate's own scale wins: 67.2 arcseconds per millimetre times 0.02528 mm is 1.698816. The
  // focal length and XPIXSZ would have given about 1.03.
  const FrameMeta plate = meta({{"PLTSCALE", "67.2", ""},
                                {"XPIXELSZ", "25.28", ""},
                                {"FOCALLEN", "1000", ""},
                                {"XPIXSZ", "5", ""}});
  EXPECT_TRUE(plate.is_plate);
  ASSERT_TRUE(plate.pixel_scale_arcsec.has_value());
  EXPECT_NEAR(*plate.pixel_scale_arcsec, 1.698816, 1e-12);
  EXPECT_TRUE(meta({{"PLATEID", "'x'", ""}}).is_plate);
  // A focal length of zero gives no scale, which avoids a division by zero.
  EXPECT_FALSE(meta({{"FOCALLEN", "0", ""}, {"XPIXSZ", "5", ""}}).pixel_scale_arcsec.has_value());
}

TEST(FrameMetaFromHeader, WorldCoordinates) {
  const std::vector<HeaderCard> ref = {{"CRPIX1", "100.5", ""},
                                       {"CRPIX2", "200", ""},
                                       {"CRVAL1", "83.8", ""},
                                       {"CRVAL2", "-5.4", ""}};
  // Copies the reference cards on each call, so the extra cards of one case don't carry over to
  // the next.
  auto with = [&](std::vector<HeaderCard> extra) {
    auto cards = ref;
    cards.insert(cards.end(), extra.begin(), extra.end());
    return meta(cards).wcs;
  };
  auto cd = with({{"CD1_1", "-2E-4", ""},
                  {"CD1_2", "1E-5", ""},
                  {"CD2_1", "1E-5", ""},
                  {"CD2_2", "2E-4", ""}});
  ASSERT_TRUE(cd.has_value());
  EXPECT_EQ(cd->crpix, (std::array<double, 2>{100.5, 200.0}));
  EXPECT_EQ(cd->crval, (std::array<double, 2>{83.8, -5.4}));
  EXPECT_EQ(cd->cd[0][0], -2e-4);
  EXPECT_EQ(cd->cd[1][0], 1e-5);

  // With CROTA2 at 90 degrees the cosine terms vanish and the sine is 1, which leaves -CDELT2 in
  // the top right and CDELT1 in the bottom left. The cosine in floating point is not quite zero,
  // hence the tiny tolerance.
  auto rot = with({{"CDELT1", "-0.0003", ""}, {"CDELT2", "0.0003", ""}, {"CROTA2", "90", ""}});
  ASSERT_TRUE(rot.has_value());
  EXPECT_NEAR(rot->cd[0][0], 0.0, 1e-18);
  EXPECT_NEAR(rot->cd[0][1], -0.0003, 1e-18);
  EXPECT_NEAR(rot->cd[1][0], -0.0003, 1e-18);
  EXPECT_NEAR(rot->cd[1][1], 0.0, 1e-18);

  // Each row of the PC matrix is multiplied by the CDELT of its own axis. CROTA2 is ignored when
  // PC cards exist; otherwise its 45 degrees would change all four terms.
  auto pc = with({{"CDELT1", "2E-4", ""},
                  {"CDELT2", "3E-4", ""},
                  {"PC1_1", "0.5", ""},
                  {"PC1_2", "0.25", ""},
                  {"PC2_1", "-1", ""},
                  {"PC2_2", "2", ""},
                  {"CROTA2", "45", ""}});
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(pc->cd[0][0], 2e-4 * 0.5);
  EXPECT_EQ(pc->cd[0][1], 2e-4 * 0.25);
  EXPECT_EQ(pc->cd[1][0], 3e-4 * -1.0);
  EXPECT_EQ(pc->cd[1][1], 3e-4 * 2.0);

  // The matrix is complete, but 2 degrees per pixel is too coarse to believe. The next two cases
  // are a scale too small and no scale at all.
  EXPECT_FALSE(
      with({{"CD1_1", "2", ""}, {"CD1_2", "0", ""}, {"CD2_1", "0", ""}, {"CD2_2", "2", ""}}));
  EXPECT_FALSE(with({{"CDELT1", "1E-9", ""}, {"CDELT2", "1E-9", ""}}));
  EXPECT_FALSE(with({}));
  // The scale is fine here, but a declination of 95 lies beyond the pole, so the whole solution is
  // dropped.
  auto far = meta({{"CRPIX1", "1", ""},
                   {"CRPIX2", "1", ""},
                   {"CRVAL1", "1", ""},
                   {"CRVAL2", "95", ""},
                   {"CDELT1", "1E-4", ""},
                   {"CDELT2", "1E-4", ""}});
  EXPECT_FALSE(far.wcs.has_value());
}

TEST(FrameMetaFromHeader, SmartTelescopeFillsOnlyGaps) {
  // The model is recognised from INSTRUME and supplies the missing optics. Its pixel size then
  // joins the header's binning in the scale: 2.9 * 206.265 * 2 / 250, about 4.79.
  const FrameMeta s50 =
      meta({{"INSTRUME", "'Seestar S50'", ""}, {"XBINNING", "2", ""}}, "/x/Light_M42.fit");
  EXPECT_EQ(s50.telescope, "ZWO Seestar S50");
  EXPECT_EQ(s50.camera, "Seestar S50");  // present: kept
  EXPECT_EQ(s50.focal_length_mm, 250.0);
  EXPECT_EQ(s50.aperture_mm, 50.0);
  EXPECT_EQ(s50.pixel_size_um, 2.9);
  ASSERT_TRUE(s50.pixel_scale_arcsec.has_value());
  EXPECT_DOUBLE_EQ(*s50.pixel_scale_arcsec, 2.9 * 206.265 * 2.0 / 250.0);

  // Here the file name alone identifies the model. The header's focal length of 260 is kept, while
  // camera and aperture are filled in.
  const FrameMeta by_name = meta({{"FOCALLEN", "260", ""}}, "/x/seestar_s30_Light_001.fits");
  EXPECT_EQ(by_name.telescope, "ZWO Seestar S30");
  EXPECT_EQ(by_name.camera, "Sony IMX662");
  EXPECT_EQ(by_name.focal_length_mm, 260.0);
  EXPECT_EQ(by_name.aperture_mm, 30.0);

  // A maker's name without a model is not enough to choose a camera or optics, so these stay
  // empty.
  const FrameMeta family = meta({{"TELESCOP", "'Unistellar'", ""}});
  EXPECT_EQ(family.telescope, "Unistellar");
  EXPECT_FALSE(family.camera.has_value());
  EXPECT_FALSE(family.pixel_scale_arcsec.has_value());
  // The model's Bayer cell never makes a frame a mosaic.
  EXPECT_FALSE(s50.is_cfa);
  EXPECT_FALSE(s50.bayer_pattern.has_value());
}

TEST(FrameMetaFromHeader, PathAndFileName) {
  EXPECT_EQ(meta({}, "/a/b/c.fits").file_name, "c.fits");
  // A path ending in .. has no file name of its own, so the whole path stands in for it, as it
  // does for the root. A final single dot is skipped and the folder before it is used.
  EXPECT_EQ(meta({}, "/a/b/..").file_name, "/a/b/..");
  EXPECT_EQ(meta({}, "/").file_name, "/");
  EXPECT_EQ(meta({}, "/a/b/.").file_name, "b");
  // An invalid byte is replaced in both the path and the name, so both strings are valid UTF-8.
  const FrameMeta bad = meta({}, "/a/\xFF.fits");
  EXPECT_EQ(bad.path, "/a/\xEF\xBF\xBD.fits");
  EXPECT_EQ(bad.file_name, "\xEF\xBF\xBD.fits");
}

}  // namespace
}  // namespace nightloom
