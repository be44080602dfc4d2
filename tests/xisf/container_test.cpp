/*
 * Checks XISF reading stage by stage: the signature and header text of a file, then the choice of
 * the image element, then the attributes that describe its samples and where they lie. File tests
 * pass assembled bytes through put to read_signature; attribute tests skip the file and parse a
 * small element made by image_with. Failures are compared by their full sentence where the parser
 * returns an error, and by an empty result where it returns an optional.
 */
#include "xisf/container.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/comma_locale.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/xisf_writer.hpp"
#include "xisf/text.hpp"

namespace nightloom::xisf {
namespace {

namespace tx = testsupport::xisf;
using testsupport::TempDir;
using Kind = XisfError::Kind;

// A failed write is marked with EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::filesystem::path put(const TempDir& dir, const std::string& name,
                          const std::vector<std::uint8_t>& bytes) {
  const auto p = dir.file(name);
  EXPECT_TRUE(testsupport::fits::write_bytes(p, bytes));
  return p;
}

// The attributes go into the XML text as they are, so each value needs its own quotes. When
// parsing fails the test is marked as failed and goes on with an empty element.
XmlElement image_with(const std::string& attrs, const std::string& inside = "") {
  auto root = parse_xml("<Image " + attrs + ">" + inside + "</Image>");
  EXPECT_TRUE(root) << root.error();
  return root ? *root : XmlElement{};
}

TEST(XisfError, EverySentenceIsExact) {
  const std::vector<std::pair<XisfError, std::string>> cases = {
      {XisfError::io("No such file or directory"),
       "file could not be opened: No such file or directory"},
      {XisfError::not_xisf("SIMPLE??"), "not an XISF file (the SIMPLE?? signature is missing)"},
      {XisfError::truncated(), "file is truncated or corrupted"},
      {XisfError::malformed("it declares a length of zero"),
       "the XISF header is malformed: it declares a length of zero"},
      {XisfError::no_image(), "no image found in this file"},
      {XisfError::distributed("other.xisb"),
       "this is a distributed XISF: the pixel data lives in a separate file (other.xisb) rather "
       "than in this one"},
      {XisfError::unsupported_sample_format("float32"), "unsupported sample format float32"},
      {XisfError::other("anything at all"), "anything at all"},
      {XisfError::unsupported_codec("lzma"),
       "this XISF uses the lzma compression codec, which Nightloom does not decode; re-save it "
       "from PixInsight "
       "with compression disabled"},
      {XisfError::decompress("corrupt deflate stream"),
       "compressed pixel data could not be decoded (corrupt deflate stream)"},
      {XisfError::zero_size(), "image has zero size"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
  EXPECT_EQ(XisfError::from_io({true, "ignored"}).kind, Kind::Truncated);
  const XisfError io = XisfError::from_io({false, "Permission denied"});
  EXPECT_EQ(io.kind, Kind::Io);
  EXPECT_EQ(io.message(), "file could not be opened: Permission denied");
}

TEST(XisfHead, ReadsTheHeaderText) {
  TempDir dir;
  const std::string xml = "<xisf><Image geometry=\"1:1:1\"/></xisf>";
  // Three bytes of data follow the header. They must not appear in the text, which ends where the
  // stored header length says.
  const auto p = put(dir, "ok.xisf", tx::assemble(xml, std::vector<std::uint8_t>{1, 2, 3}));
  const auto text = read_signature(p);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, xml);
}

TEST(XisfHead, ReplacesInvalidUtf8) {
  TempDir dir;
  // C3 A9 is a valid letter and stays. FF can never start a character, and E2 82 is the beginning
  // of a three-byte one cut short; each becomes one replacement character, EF BF BD, so the two
  // cut bytes give one, not two.
  const std::string xml = "<a t=\"\xC3\xA9\xFF\xE2\x82\"/>";
  const auto text = read_signature(put(dir, "u.xisf", tx::assemble(xml)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "<a t=\"\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\"/>");
}

TEST(XisfHead, RefusesBadHeads) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<std::uint8_t> fits(2880, ' ');
  const std::string card = "SIMPLE  =                    T";
  // The first eight bytes are now SIMPLE and two spaces, and the message shows each space as a
  // question mark.
  std::copy(card.begin(), card.end(), fits.begin());
  std::vector<std::uint8_t> control = tx::assemble("<a/>");
  control[0] = 0x00;
  control[7] = 0x7F;
  std::vector<std::uint8_t> cases_short(10, 'X');
  // Ten bytes are too few for a head, so the message names the signature expected, not the one
  // found. The last argument of assemble replaces the true length: the XML has 4 bytes, so 5
  // reaches one past the file. 67108865 is 64 MiB plus one.
  const std::vector<Case> cases = {
      {"short.xisf", cases_short, "not an XISF file (the XISF0100 signature is missing)"},
      {"fits.xisf", fits, "not an XISF file (the SIMPLE?? signature is missing)"},
      {"control.xisf", control, "not an XISF file (the ?ISF010? signature is missing)"},
      {"zero.xisf", tx::assemble("<a/>", {}, 0u),
       "the XISF header is malformed: it declares a length of zero"},
      {"beyond.xisf", tx::assemble("<a/>", {}, 5u), "file is truncated or corrupted"},
      {"huge.xisf", tx::assemble("<a/>", {}, 67108865u), "file is truncated or corrupted"},
      {"max.xisf", tx::assemble("<a/>", {}, 0xFFFFFFFFu), "file is truncated or corrupted"},
  };
  for (const auto& c : cases) {
    const auto r = read_signature(put(dir, c.name, c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  const auto missing = read_signature(dir.file("absent.xisf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  EXPECT_EQ(missing.error().message(), "file could not be opened: No such file or directory");
}

TEST(XisfImageElement, SkipsThumbnailsAndMatchesNamesExactly) {
  const auto root = parse_xml(
      "<xisf><Thumbnail><Image geometry=\"8:8:1\" id=\"thumb\"/></Thumbnail>"
      "<image geometry=\"2:2:1\" id=\"lower\"/><Image id=\"nogeom\"/>"
      "<Meta><Image GEOMETRY=\"4:3:1\" id=\"main\"/></Meta><Image geometry=\"1:1:1\" "
      "id=\"late\"/></xisf>");
  ASSERT_TRUE(root);
  // Three candidates come first and are passed over: one inside a thumbnail, one with a lower-case
  // element name, one without geometry. The attribute name matches in any case, and the first
  // match in document order wins.
  const XmlElement* image = find_image_element(*root);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(attribute(*image, "id"), "main");

  const auto none = parse_xml("<xisf><Thumbnail><Image geometry=\"8:8:1\"/></Thumbnail></xisf>");
  ASSERT_TRUE(none);
  EXPECT_EQ(find_image_element(*none), nullptr);
}

TEST(XisfGeometry, ReadsAndRefusesAsDocumented) {
  struct Case {
    std::string geometry;
    std::optional<XisfGeometry> ok;
    std::string message;
  };
  // The last number is the channel count and those before it are axes; extra axes of size 1 after
  // the second are ignored, so 100:50:1:1:4 is 100 x 50 with 4 channels. In 100:50:1:2:1 the
  // fourth axis is 2, so 4 axes are reported. A number that cannot be read, such as x, -5 or 2^64,
  // ends as zero size.
  const std::vector<Case> cases = {
      {"100:50:1", XisfGeometry{100, 50, 1}, ""},
      {" +100 : 50 :\t3 ", XisfGeometry{100, 50, 3}, ""},
      {"100:50:1:1", XisfGeometry{100, 50, 1}, ""},
      {"100:50:1:1:4", XisfGeometry{100, 50, 4}, ""},
      {"100:50:1:2", XisfGeometry{100, 50, 2}, ""},
      {"100:50", std::nullopt,
       "the XISF header is malformed: geometry \"100:50\" is not width:height:channels"},
      {"", std::nullopt,
       "the XISF header is malformed: geometry \"\" is not width:height:channels"},
      {"100:50:3:1", std::nullopt,
       "an image with 3 spatial axes is not supported; export 2-D frames"},
      {"100:50:1:2:1", std::nullopt,
       "an image with 4 spatial axes is not supported; export 2-D frames"},
      {"100:x:1", std::nullopt, "image has zero size"},
      {"100:-5:1", std::nullopt, "image has zero size"},
      {"100:50:0", std::nullopt, "image has zero size"},
      {"18446744073709551616:1:1", std::nullopt, "image has zero size"},
      {"100:50:5", std::nullopt, "an image with 5 channels is not supported; export mono or RGB"},
  };
  for (const auto& c : cases) {
    const auto r = parse_geometry(image_with("geometry=\"" + c.geometry + "\""));
    if (c.ok) {
      ASSERT_TRUE(r) << c.geometry << ": " << r.error().message();
      EXPECT_EQ(*r, *c.ok) << c.geometry;
    } else {
      ASSERT_FALSE(r) << c.geometry;
      EXPECT_EQ(r.error().message(), c.message) << c.geometry;
    }
  }
}

TEST(XisfSampleFormat, NamesAreExactAfterTrimming) {
  const std::vector<std::pair<std::string, std::uint64_t>> known = {
      {"UInt8", 1},  {"UInt16", 2},    {"UInt32", 4},
      {"UInt64", 8}, {" Float32 ", 4}, {"Float64\n", 8}};
  for (const auto& [name, bytes] : known) {
    const auto f = XisfSampleFormat::parse(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(sample_size(*f), bytes) << name;
  }
  for (const std::string bad : {"float32", "Int16", "UInt 16", "", "Complex32"}) {
    EXPECT_FALSE(XisfSampleFormat::parse(bad)) << bad;
  }
  // Without the attribute the format is UInt16.
  EXPECT_EQ(parse_sample_format(image_with("geometry=\"1:1:1\""))->value, XisfSampleFormat::UInt16);
  // The spaces are trimmed for matching but kept in the message, hence the two spaces before
  // float32.
  const auto lower = parse_sample_format(image_with("sampleFormat=\" float32 \""));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "unsupported sample format  float32 ");
}

TEST(XisfNumbers, OutOfRangeValuesIgnoreTheLocale) {
  testsupport::CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma locale can be built here";
  const double inf = std::numeric_limits<double>::infinity();
  // Under this locale the C library's number parsing expects a comma; it would stop at the point
  // and read 1.
  EXPECT_EQ(parse_f64("1.5e400"), inf);
  EXPECT_EQ(parse_f64("-2.5e999"), -inf);
  const auto tiny = parse_f64("-2.5e-400");
  ASSERT_TRUE(tiny);
  // Negative zero equals 0.0 in a comparison, so the sign needs the check below.
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_EQ(parse_f64("0.25"), 0.25);
  // So a bound beyond the range is refused, never read as its first digits.
  EXPECT_EQ(parse_bounds("0:1.5e400"), std::nullopt);
}

TEST(XisfBounds, NeedTwoFiniteIncreasingNumbers) {
  using B = std::optional<std::pair<double, double>>;
  // Text after a second colon is ignored, but text stuck to a number, as in 1x, refuses the pair.
  // Equal bounds are refused as well as falling ones.
  const std::vector<std::pair<std::string, B>> cases = {
      {"0:65535", B{{0.0, 65535.0}}},
      {" -1.5 : 2e3 :junk", B{{-1.5, 2000.0}}},
      {"1:1", std::nullopt},
      {"5:2", std::nullopt},
      {"0:inf", std::nullopt},
      {"nan:1", std::nullopt},
      {"0", std::nullopt},
      {"a:1", std::nullopt},
      {"0:1x", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_bounds(text), want) << text;
}

TEST(XisfLocation, ReadsEveryKindAndRefusesTheRest) {
  const auto attach = parse_location(image_with("location=\" attachment:4096:+200 \""));
  ASSERT_TRUE(attach);
  // std::get throws when the variant holds another kind, so this line also checks the kind.
  const auto& a = std::get<XisfAttachment>(*attach);
  EXPECT_EQ(a.position, 4096u);
  EXPECT_EQ(a.size, 200u);

  const XmlElement inline_image = image_with("location=\"inline:base64\"", "QUJD");
  const auto in = parse_location(inline_image);
  ASSERT_TRUE(in);
  EXPECT_EQ(std::get<XisfTextBlock>(*in).text, "QUJD");

  // Without a location attribute the block is looked for among the children. The search goes down
  // into Wrap before it reaches the next sibling, so the nested Data is found first.
  const XmlElement embedded =
      image_with("geometry=\"1:1:1\"", "<Property/><Wrap><Data>RA==</Data></Wrap><Data>no</Data>");
  const auto em = parse_location(embedded);
  ASSERT_TRUE(em);
  EXPECT_EQ(std::get<XisfTextBlock>(*em).text, "RA==");

  // A path keeps the colons after the first, as in /data/a.xisb:12, and one without a target is
  // reported as elsewhere. Kinds are matched with their case, so Attachment is unknown.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"location=\"attachment:4096\"",
       "the XISF header is malformed: location \"attachment:4096\" has no size"},
      {"location=\"attachment:x:5\"",
       "the XISF header is malformed: location \"attachment:x:5\" has no position"},
      {"location=\"attachment\"",
       "the XISF header is malformed: location \"attachment\" has no position"},
      {"location=\"url:other.xisb\"",
       "this is a distributed XISF: the pixel data lives in a separate file (other.xisb) rather "
       "than in this one"},
      {"location=\"path: /data/a.xisb:12 \"",
       "this is a distributed XISF: the pixel data lives in a separate file (/data/a.xisb:12) "
       "rather than in this "
       "one"},
      {"location=\"path\"",
       "this is a distributed XISF: the pixel data lives in a separate file (elsewhere) rather "
       "than in this one"},
      {"location=\"Attachment:1:2\"",
       "the XISF header is malformed: unknown data location \"Attachment\""},
      {"geometry=\"1:1:1\"", "the XISF header is malformed: an embedded block has no <Data>"},
  };
  for (const auto& [attrs, message] : refused) {
    const auto r = parse_location(image_with(attrs));
    ASSERT_FALSE(r) << attrs;
    EXPECT_EQ(r.error().message(), message) << attrs;
  }
}

TEST(XisfCompression, ParsesCodecSizeAndShuffle) {
  struct Case {
    std::string attr;
    std::optional<XisfCompression> want;
  };
  // The codec is lower-cased and its +sh ending removed. Shuffling is on only if that ending comes
  // with an item size above 1: with 1 byte there is nothing to rearrange, and an unreadable size
  // counts as 0. Without the ending the item size is kept but shuffled stays false. An absent or
  // unreadable data size refuses the whole attribute.
  const std::vector<Case> cases = {
      {"ZLIB+SH:1000:2", XisfCompression{"zlib", 1000, true, 2}},
      {" zstd : 64 ", XisfCompression{"zstd", 64, false, 0}},
      {"lz4hc+sh:10:1", XisfCompression{"lz4hc", 10, false, 1}},
      {"lz4+sh:10:x", XisfCompression{"lz4", 10, false, 0}},
      {"lz4:10:4", XisfCompression{"lz4", 10, false, 4}},
      {"+sh:10:4", XisfCompression{"", 10, true, 4}},
      {"zlib", std::nullopt},
      {"zlib:", std::nullopt},
      {"zlib:-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_compression(image_with("compression=\"" + c.attr + "\""));
    // Presence is compared first, so after the continue both sides hold a value.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.attr;
    if (!r) continue;
    EXPECT_EQ(r->codec, c.want->codec) << c.attr;
    EXPECT_EQ(r->uncompressed_size, c.want->uncompressed_size) << c.attr;
    EXPECT_EQ(r->shuffled, c.want->shuffled) << c.attr;
    EXPECT_EQ(r->item_size, c.want->item_size) << c.attr;
  }
  EXPECT_FALSE(parse_compression(image_with("geometry=\"1:1:1\"")));
}

TEST(XisfStorage, OnlyNormalInAnyCaseIsInterleaved) {
  EXPECT_TRUE(is_interleaved(image_with("pixelStorage=\"Normal\"")));
  EXPECT_TRUE(is_interleaved(image_with("PIXELSTORAGE=\"nORMAL\"")));
  // The value is not trimmed: a leading space makes it something other than Normal, and such a
  // picture does not count as interleaved.
  EXPECT_FALSE(is_interleaved(image_with("pixelStorage=\" Normal\"")));
  EXPECT_FALSE(is_interleaved(image_with("pixelStorage=\"Planar\"")));
  EXPECT_FALSE(is_interleaved(image_with("geometry=\"1:1:1\"")));
}

}  // namespace
}  // namespace nightloom::xisf
