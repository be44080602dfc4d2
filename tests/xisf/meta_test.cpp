/*
 * Checks how an XISF image element is turned into a list of FITS header cards. Most tests build a
 * small XML text with header_of, which parses it, finds the image and calls meta_from_xisf, and
 * then look at the cards by position or keyword. Structural cards come first; the rest come from
 * the colour filter array, the image type, copied FITS keywords and a table of XISF properties. A
 * keyword may occur twice, and the lookups then return the card of the preferred source. The last
 * test runs read_header_only on files to show that the header can be had without pixel data.
 */
#include "xisf/meta.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/xisf_writer.hpp"

namespace nightloom::xisf {
namespace {

namespace tx = testsupport::xisf;
using testsupport::TempDir;

// The header of <Image> with the given attributes and children.
FitsHeader header_of(const std::string& attrs, const std::string& inside,
                     std::uint64_t channels = 1,
                     XisfSampleFormat format = {XisfSampleFormat::UInt16}) {
  // The property after the image belongs to the root. It is in every header built here, so an
  // EXPTIME of 999 would reveal that properties are searched outside the image.
  auto root =
      parse_xml("<xisf><Image geometry=\"4:3:" + std::to_string(channels) + "\" " + attrs + ">" +
                inside + "</Image><Property id=\"Instrument:ExposureTime\" value=\"999\"/></xisf>");
  EXPECT_TRUE(root) << root.error();
  const XmlElement* image = find_image_element(*root);
  EXPECT_NE(image, nullptr);
  // Size, channels and format are passed in, not taken from the XML by this helper, so they must
  // agree with the geometry written above. The image pointer refers into root, which must live
  // until the header is built.
  return meta_from_xisf(*image, 4, 3, channels, format);
}

// Keeps the order and any duplicates, which a lookup by keyword would hide.
std::vector<std::string> keywords(const FitsHeader& h) {
  std::vector<std::string> out;
  for (const auto& c : h.cards()) out.push_back(c.keyword);
  return out;
}

TEST(XisfMeta, StructuralCardsComeFirstWithTheirComments) {
  const FitsHeader mono = header_of("", "", 1, {XisfSampleFormat::Float32});
  // SIMPLE, BITPIX, NAXIS, NAXIS1 and NAXIS2. This ends the test on a wrong count, so the indexing
  // below stays in range.
  ASSERT_EQ(mono.cards().size(), 5u);
  EXPECT_EQ(mono.cards()[0].keyword, "SIMPLE");
  EXPECT_EQ(mono.cards()[0].value, "T");
  EXPECT_EQ(mono.cards()[0].comment, "conforming, as far as this reader is concerned");
  // FITS marks floating-point samples with a negative BITPIX, so 32-bit floats give -32 and 32-bit
  // integers 32.
  EXPECT_EQ(mono.cards()[1].value, "-32");
  EXPECT_EQ(mono.cards()[1].comment, "from the XISF sample format");
  EXPECT_EQ(mono.get("NAXIS"), "2");
  EXPECT_EQ(mono.get("NAXIS1"), "4");
  EXPECT_EQ(mono.get("NAXIS2"), "3");
  EXPECT_EQ(mono.cards()[2].comment, "");

  const std::vector<std::pair<XisfSampleFormat::Value, std::string>> bitpix = {
      {XisfSampleFormat::UInt8, "8"},     {XisfSampleFormat::UInt16, "16"},
      {XisfSampleFormat::UInt32, "32"},   {XisfSampleFormat::UInt64, "64"},
      {XisfSampleFormat::Float32, "-32"}, {XisfSampleFormat::Float64, "-64"}};
  for (const auto& [f, b] : bitpix) EXPECT_EQ(header_of("", "", 1, {f}).get("BITPIX"), b);

  const std::string cfa = "<ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\"2\"/>";
  const FitsHeader rgb = header_of("", cfa, 3);
  EXPECT_EQ(rgb.get("NAXIS"), "3");
  EXPECT_EQ(rgb.get("NAXIS3"), "3");
  // A filter pattern describes a single plane with one colour per pixel, so it is dropped for
  // three channels.
  EXPECT_FALSE(rgb.has("BAYERPAT"));
}

TEST(XisfMeta, ColourFilterArrayGivesPatternAndRowOrder) {
  // The filter element sits one level down inside Meta and is still found, unlike the image type
  // property, which must be a direct child.
  const FitsHeader h =
      header_of("", "<Meta><ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\"2\"/></Meta>");
  const std::vector<std::string> order = {"SIMPLE", "BITPIX",   "NAXIS",   "NAXIS1",
                                          "NAXIS2", "BAYERPAT", "ROWORDER"};
  EXPECT_EQ(keywords(h), order);
  EXPECT_EQ(h.get("BAYERPAT"), "RGGB");
  EXPECT_EQ(h.card("BAYERPAT")->comment, "from the XISF ColorFilterArray");
  EXPECT_EQ(h.get("ROWORDER"), "TOP-DOWN");
  EXPECT_EQ(h.card("ROWORDER")->comment, "XISF CFA patterns are top-down");

  struct Case {
    std::string element;
    // Empty when neither BAYERPAT nor ROWORDER may appear.
    std::optional<std::string> pattern;
  };
  // A size that reads as a number other than 2 rejects the pattern, and the height with spaces and
  // a plus sign does read as 4. A missing or unreadable size is ignored. The attribute name and
  // the pattern may be in either case, but the element name must match exactly. Of two elements
  // the first counts.
  const std::vector<Case> cases = {
      {"<ColorFilterArray pattern=\"RGGB\" width=\"4\" height=\"2\"/>", std::nullopt},
      {"<ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\" +4 \"/>", std::nullopt},
      {"<ColorFilterArray pattern=\"GBRG\" width=\"x\" height=\"\"/>", "GBRG"},
      {"<ColorFilterArray PATTERN=\"bggr\"/>", "BGGR"},
      {"<ColorFilterArray pattern=\"RGBG\" width=\"2\" height=\"2\"/>", std::nullopt},
      {"<ColorFilterArray width=\"2\" height=\"2\"/>", std::nullopt},
      {"<colorfilterarray pattern=\"RGGB\"/>", std::nullopt},
      {"<ColorFilterArray pattern=\"GRBG\"/><ColorFilterArray pattern=\"RGGB\"/>", "GRBG"},
  };
  for (const auto& c : cases) {
    const FitsHeader r = header_of("", c.element);
    EXPECT_EQ(r.get("BAYERPAT"), c.pattern) << c.element;
    // Both cards come together or not at all, as a pattern has no meaning without its row order.
    EXPECT_EQ(r.has("ROWORDER"), c.pattern.has_value()) << c.element;
  }
}

TEST(XisfMeta, FrameTypeFromAttributeOrTheFirstImageTypeProperty) {
  // The attribute is trimmed and wins over the property, which says Flat.
  const FitsHeader attr =
      header_of("imageType=\" Dark \"", "<Property id=\"XISF:ImageType\" value=\"Flat\"/>");
  EXPECT_EQ(attr.get("IMAGETYP"), "Dark");
  EXPECT_EQ(attr.card("IMAGETYP")->comment, "from the XISF imageType");
  // An attribute of blanks counts as missing, so the property is used. Its identifier matches in
  // any case and its value is trimmed.
  EXPECT_EQ(header_of("imageType=\"   \"", "<Property id=\"xisf:imagetype\" value=\" Flat \"/>")
                .get("IMAGETYP"),
            "Flat");
  // The first matching property decides, even with an empty value.
  EXPECT_FALSE(
      header_of("",
                "<Property id=\"XISF:ImageType\" value=\" \"/><Property id=\"XISF:ImageType\" "
                "value=\"Bias\"/>")
          .has("IMAGETYP"));
  // The identifier is not trimmed, and only direct children count.
  EXPECT_FALSE(header_of("", "<Property id=\" XISF:ImageType\" value=\"Bias\"/>").has("IMAGETYP"));
  EXPECT_FALSE(header_of("", "<Wrap><Property id=\"XISF:ImageType\" value=\"Bias\"/></Wrap>")
                   .has("IMAGETYP"));
}

TEST(XisfMeta, KeywordsAreCopiedWithTheirQuotes) {
  // Names are trimmed and put in upper case. The two entries with an empty or missing name give no
  // card, which leaves four of the six.
  const FitsHeader h = header_of(
      "",
      "<FITSKeyword name=\" exptime \" value=\" 120.5 \" comment=\" seconds \"/>"
      "<FITSKeyword name=\"\" value=\"1\"/><FITSKeyword value=\"2\"/>"
      "<FITSKeyword name=\"OBJECT\" value=\"'M 31'\"/><FITSKeyword name=\"GAIN\" value=\"'100'\"/>"
      "<FITSKeyword name=\"Filter\"/>");
  const HeaderCard* exp = h.card("EXPTIME");
  ASSERT_NE(exp, nullptr);
  EXPECT_EQ(exp->value, "120.5");
  EXPECT_EQ(exp->comment, "seconds");
  EXPECT_EQ(h.get("OBJECT"), "'M 31'");
  // get returns the card's text as stored, with the quotes; get_string removes them.
  EXPECT_EQ(h.get_string({"OBJECT"}), "M 31");
  // The quotes make the value a string, so it is not read as the number 100.
  EXPECT_FALSE(h.get_f64({"GAIN"}));
  // A keyword without a value still gives a card, with empty text. get therefore returns an empty
  // string here, not an empty optional.
  EXPECT_EQ(h.get("FILTER"), "");
  // Five structural cards and the four named keywords.
  EXPECT_EQ(h.cards().size(), 5u + 4u);
}

TEST(XisfMeta, SourcesTakePrecedenceInOrder) {
  // The colour filter array beats a copied BAYERPAT card.
  const FitsHeader cfa =
      header_of("",
                "<FITSKeyword name=\"BAYERPAT\" value=\"'GBRG'\"/><ColorFilterArray "
                "pattern=\"RGGB\" width=\"2\"/>");
  // The copied keyword stands first in the XML and still loses, so the order of the sources
  // decides and not the order in the document.
  EXPECT_EQ(cfa.get_string({"BAYERPAT"}), "RGGB");
  // A copied keyword beats a property.
  const FitsHeader kw = header_of("",
                                  "<Property id=\"Instrument:ExposureTime\" "
                                  "value=\"30\"/><FITSKeyword name=\"EXPTIME\" value=\"45\"/>");
  // The property comes first in the XML here too, yet 45 wins over 30.
  EXPECT_EQ(kw.get_f64({"EXPTIME"}), 45.0);
  // The frame exposure time row comes first in the table; both cards exist.
  const FitsHeader both = header_of("",
                                    "<Property id=\"Instrument:ExposureTime\" value=\"30\"/>"
                                    "<Property id=\"Instrument:FrameExposureTime\" value=\"60\"/>");
  // The row order of the table decides: 60 comes second in the XML but is found first.
  EXPECT_EQ(both.get_f64({"EXPTIME"}), 60.0);
  std::size_t exptime_cards = 0;
  // The comparison adds 1 for a match and 0 otherwise. The losing card is kept and merely hidden
  // from lookups.
  for (const auto& c : both.cards()) exptime_cards += c.keyword == "EXPTIME";
  EXPECT_EQ(exptime_cards, 2u);
}

TEST(XisfMeta, PropertiesMapThroughTheTable) {
  // Covers identifiers in another case, a value that is no number, repeated properties, text
  // content instead of a value attribute, and an identifier that merely begins like a known one.
  const FitsHeader h =
      header_of("",
                "<Property id=\"instrument:telescope:focallength\" value=\"0.53\"/>"
                "<Property id=\"Instrument:Telescope:Aperture\" value=\"wide\"/>"
                "<Property id=\"Instrument:Camera:Gain\" value=\"\"/>"
                "<Property id=\"Instrument:Camera:Gain\" value=\" 120 \"/>"
                "<Property id=\"Instrument:Camera:Gain\" value=\"200\"/>"
                "<Property id=\"Observation:Object:Name\">M 42</Property>"
                "<Property id=\"Instrument:Camera:Name\" type=\"String\" value=\"ZWO ASI2600MM\"/>"
                "<Property id=\"Instrument:Sensor:Temperature\" value=\"-10\"/>"
                "<Property id=\"Observation:Center:RA\" value=\"83.82\"/>"
                "<Property id=\"Observation:Location:Longitude\" value=\"-70.7\"/>"
                "<Property id=\"Instrument:Camera:GainX\" value=\"1\"/>");
  // Lengths are in metres in XISF and in millimetres in these cards, so 0.53 becomes 530.
  EXPECT_EQ(h.get("FOCALLEN"), "530");
  EXPECT_EQ(h.card("FOCALLEN")->comment, "from an XISF property");
  // The aperture must be scaled, and a word cannot be, so no card is made.
  EXPECT_FALSE(h.has("APTDIA"));
  // The empty first gain is passed over and the second is used, trimmed. This differs from the
  // image type, where an empty first property ends the search.
  EXPECT_EQ(h.get("GAIN"), "120");
  // The name is given as element text, and only the value attribute is read.
  EXPECT_FALSE(h.has("OBJECT"));
  EXPECT_EQ(h.get("INSTRUME"), "ZWO ASI2600MM");
  EXPECT_EQ(h.get("CCD-TEMP"), "-10");
  // Needs no scaling, so the text is carried over unchanged, as are the temperature and the
  // longitude.
  EXPECT_EQ(h.get("CRVAL1"), "83.82");
  EXPECT_EQ(h.get("SITELONG"), "-70.7");
  // The root's exposure property is not a child of the image.
  EXPECT_FALSE(h.has("EXPTIME"));

  // Numbers are written without an exponent and with the digits needed to read back the same
  // double, so the rounding of 0.0000001 * 1000 shows in the last pair. The empty text for 1e300
  // is a placeholder that is not compared.
  const std::vector<std::pair<std::string, std::string>> mm = {
      {"0.0762", "76.2"},
      {"1", "1000"},
      {"2.5e-1", "250"},
      {"1e300", ""},
      {"0.0000001", "0.00009999999999999999"}};
  for (const auto& [metres, text] : mm) {
    const FitsHeader a =
        header_of("", "<Property id=\"Instrument:Telescope:Aperture\" value=\"" + metres + "\"/>");
    if (metres == "1e300") {
      ASSERT_TRUE(a.get("APTDIA"));
      // 1e300 metres are about 1e303 millimetres, a whole number of 304 digits. Only its form is
      // checked: no exponent, no decimal point and the right length.
      EXPECT_EQ(a.get("APTDIA")->find_first_of("eE."), std::string::npos);
      EXPECT_EQ(a.get("APTDIA")->size(), 304u);
    } else {
      EXPECT_EQ(a.get("APTDIA"), text) << metres;
    }
  }
}

TEST(XisfMeta, HeaderOnlyProbeNeedsNoPixels) {
  TempDir dir;
  // The attachment lies far beyond the end of the file: pixels cannot be read, the header can.
  const auto p = dir.file("probe.xisf");
  // A 4 by 3 image of 32-bit samples needs 48 bytes. Just three are stored, and the declared
  // offset points elsewhere, so reading the block would fail.
  ASSERT_TRUE(tx::write(p, {.geometry = "4:3:1",
                            .sample_format = "Float32",
                            .data = {1, 2, 3},
                            .attributes = {{"imageType", "Light"}},
                            .children = "<FITSKeyword name=\"EXPTIME\" value=\"30\"/>",
                            .location = "attachment:999999:48"}));
  const auto h = read_header_only(p);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->get("BITPIX"), "-32");
  EXPECT_EQ(h->get("IMAGETYP"), "Light");
  EXPECT_EQ(h->get("EXPTIME"), "30");

  const auto dist = dir.file("dist.xisf");
  // The pixels are said to be in another file, which is not created here. The header must still be
  // readable from this one.
  ASSERT_TRUE(tx::write(dist, {.geometry = "4:3:3", .location = "url:far.xisb"}));
  const auto d = read_header_only(dist);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get("NAXIS3"), "3");

  const auto bad = dir.file("bad.xisf");
  ASSERT_TRUE(tx::write(bad, {.geometry = "4:3:1", .sample_format = "Complex64"}));
  // The sample format is needed for BITPIX, so an unsupported one fails even when no pixels are
  // wanted.
  EXPECT_EQ(read_header_only(bad).error().message(), "unsupported sample format Complex64");
  const auto none = dir.file("none.xisf");
  ASSERT_TRUE(testsupport::fits::write_bytes(none, tx::assemble("<xisf><Metadata/></xisf>")));
  EXPECT_EQ(read_header_only(none).error().message(), "no image found in this file");
  const auto broken = dir.file("broken.xisf");
  // The closing tag of xisf is missing, so the root never becomes complete and the parser reports
  // that there is none.
  ASSERT_TRUE(testsupport::fits::write_bytes(
      broken, tx::assemble("<xisf><Image geometry=\"4:3:1\"></Image>")));
  EXPECT_EQ(read_header_only(broken).error().message(),
            "the XISF header is malformed: no root element");
}

}  // namespace
}  // namespace nightloom::xisf
