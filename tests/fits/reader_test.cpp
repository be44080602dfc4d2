/*
 * Checks the FITS reader by building small files in memory and comparing what comes back: pixels,
 * white point, header cards or the exact error sentence. A case describes its HDUs with hdu(),
 * turns them into bytes with file_of() and may damage a card with with_card(). It then hands the
 * bytes to read_fits_bytes or probe_header_bytes, often through error_of or probe_error_of, which
 * reduce the result to one string. Cases about opening files, memory limits, threads or buffer
 * reuse go through read_fits on paths instead. The tests share these helpers but no state.
 */
#include "fits/reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/memory_budget.hpp"
#include "support/fits_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::fits {
namespace {

namespace tf = nightloom::testsupport::fits;
using Bytes = std::vector<std::uint8_t>;

tf::Card num_card(std::string key, double v) { return {std::move(key), v, ""}; }
tf::Card int_card(std::string key, std::int64_t v) { return {std::move(key), v, ""}; }
tf::Card text_card(std::string key, std::string v) { return {std::move(key), std::move(v), ""}; }
// Wrapping the text in RawValue picks a different Card alternative from text_card. Cases use it
// for value text the typed helpers cannot express, such as the Fortran number 1.0D0 or the bare
// logical T.
tf::Card raw_card(std::string key, std::string v) {
  return {std::move(key), tf::RawValue{std::move(v)}, ""};
}

// `stored` holds the samples as written to the file, before BSCALE and BZERO apply. Its length is
// not checked against `axes` here, and the tests on hostile sizes rely on that to declare far more
// pixels than they supply. Empty axes give an HDU without a picture, used as a bare primary.
tf::ImageHdu hdu(int bitpix, std::vector<std::int64_t> axes, std::vector<double> stored,
                 std::vector<tf::Card> cards = {}) {
  tf::ImageHdu h;
  h.bitpix = bitpix;
  h.axes = std::move(axes);
  h.stored = std::move(stored);
  h.cards = std::move(cards);
  return h;
}

// With the default damage the file is complete. Truncation tests pass `{{}, n}`, where n is the
// number of bytes the file keeps.
Bytes file_of(tf::ImageHdu primary, std::vector<tf::ImageHdu> extensions = {},
              const tf::Damage& damage = {}) {
  return tf::encode({std::move(primary), std::move(extensions)}, damage);
}

/// Overwrites the card `key` of an encoded file with `replacement`.
Bytes with_card(Bytes bytes, std::string_view key, const tf::Card& replacement) {
  const auto at = tf::find_card(bytes, key);
  // EXPECT rather than ASSERT, because an ASSERT can only return from a void function. The `if`
  // below therefore guards the dereference when the key is absent.
  EXPECT_TRUE(at.has_value()) << key;
  if (at) {
    const std::string text = tf::format_card(replacement);
    // Overwriting in place keeps the file length and the offset of each later block. The
    // replacement may carry another keyword: that is how a file loses its SIMPLE or END card
    // without anything moving.
    std::memcpy(bytes.data() + *at, text.data(), text.size());
  }
  return bytes;
}

// Folding success and failure into one string lets a single EXPECT_EQ check both that a file is
// refused and the full sentence. "ok" stands for success, whatever the picture holds.
std::string error_of(const Bytes& file) {
  const auto r = read_fits_bytes(file);
  return r ? std::string("ok") : r.error().message();
}

// The same for the header probe. It is kept apart from error_of because the two paths disagree on
// purpose in places: the probe has no minimum file size and no compression test.
std::string probe_error_of(const Bytes& file) {
  const auto r = probe_header_bytes(file);
  return r ? std::string("ok") : r.error().message();
}

TEST(FitsCards, ValuesCommentsAndQuotes) {
  struct Case {
    std::string raw;
    // False means parse_card returns no card at all; the three expected strings below are then not
    // compared.
    bool present;
    std::string keyword, value, comment;
  };
  // Rows worth knowing: 300 / [s] exposure / more splits at the first slash only, so the second
  // stays in the comment. In QUOTE, 9 characters plus 70 spaces put the opening quote in column
  // 80, with nothing after it to read. An unclosed string runs to the end of the card and loses
  // its trailing spaces. The Latin-1 byte E9 comes back as the UTF-8 pair C3 A9.
  const std::vector<Case> cases = {
      {tf::format_card({"OBJECT", std::string("a'b"), "a note"}), true, "OBJECT", "a'b", "a note"},
      {"EMPTY   =", true, "EMPTY", "", ""},
      {std::string("QUOTE   =") + std::string(70, ' ') + "'", true, "QUOTE", "", ""},
      {"EXPTIME =                  300 / [s] exposure / more", true, "EXPTIME", "300",
       "[s] exposure / more"},
      {"OPEN    = 'no end  ", true, "OPEN", "no end", ""},
      {"PATH    = 'a/b'  junk / real comment", true, "PATH", "a/b", "real comment"},
      {tf::format_card({"COMMENT", tf::NoValue{}, "this is commentary"}), false, "", "", ""},
      {"HISTORY = looks like a value", true, "HISTORY", "looks like a value", ""},
      {"        = 'no keyword'", false, "", "", ""},
      {"DATE-OBS= '2024-01-01'", true, "DATE-OBS", "2024-01-01", ""},
      {"LATIN   = 'caf\xE9'", true, "LATIN", "caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    std::string line = c.raw;
    // parse_card takes a span of exactly 80 bytes, so shorter rows are padded with spaces to a
    // full card before the pointer is taken.
    line.resize(80, ' ');
    bool is_end = false;
    const auto card = parse_card(
        std::span<const std::uint8_t, 80>(reinterpret_cast<const std::uint8_t*>(line.data()), 80),
        is_end);
    EXPECT_FALSE(is_end);
    ASSERT_EQ(card.has_value(), c.present) << c.raw;
    if (!card) continue;
    EXPECT_EQ(card->keyword, c.keyword) << c.raw;
    EXPECT_EQ(card->value, c.value) << c.raw;
    EXPECT_EQ(card->comment, c.comment) << c.raw;
  }
  std::string end = "END";
  end.resize(80, ' ');
  bool is_end = false;
  // END yields no card, just as a COMMENT card does. The is_end flag is what tells the two apart,
  // which is why the loop above also checks that it stays false.
  EXPECT_FALSE(parse_card(
      std::span<const std::uint8_t, 80>(reinterpret_cast<const std::uint8_t*>(end.data()), 80),
      is_end));
  EXPECT_TRUE(is_end);
}

// One row of the white point table: what the file stores, the scaling cards, and what the reader
// must make of it. The pixels to expect are `physical` divided by `white`.
struct WhiteCase {
  const char* name;
  int bitpix;
  std::vector<double> stored;  // 4 x 2 samples as written
  std::vector<tf::Card> cards;
  float white;
  std::vector<float> physical;  // expected physical values
};

TEST(FitsRead, EveryBitpixWithItsWhitePoint) {
  // The white point follows the data as well as BITPIX. Two of eight samples at 4095 with nothing
  // above give 4095, while a peak of 30000 gives 65535. 32-bit data takes its maximum once that
  // passes 65535, as with 200000. The 0..1 float row holds a 1.2 and still keeps 1.0, so one pixel
  // ends above 1. In the last row 1.0D0 reads as 1 and the text BZERO counts as 0.
  const std::vector<WhiteCase> cases = {
      {"u8", 8, {0, 1, 2, 128, 200, 254, 255, 3}, {}, 255.0f, {0, 1, 2, 128, 200, 254, 255, 3}},
      {"u16 via BZERO",
       16,
       {-32768, -32767, 0, 32767, 100, -100, 1, 2},
       {int_card("BZERO", 32768), int_card("BSCALE", 1)},
       65535.0f,
       {0, 1, 32768, 65535, 32868, 32668, 32769, 32770}},
      {"16-bit holding 12-bit data",
       16,
       {0, 4095, 100, 4095, 2000, 1, 17, 4000},
       {},
       4095.0f,
       {0, 4095, 100, 4095, 2000, 1, 17, 4000}},
      {"16-bit holding 14-bit data",
       16,
       {0, 16383, 5000, 4096, 2000, 1, 17, 4000},
       {},
       16383.0f,
       {0, 16383, 5000, 4096, 2000, 1, 17, 4000}},
      {"16-bit signed",
       16,
       {-5, 4095, 20000, 30000, 2000, 1, 17, 4000},
       {},
       65535.0f,
       {-5, 4095, 20000, 30000, 2000, 1, 17, 4000}},
      {"i32 beyond 16 bits",
       32,
       {0, 200000, 5, -7, 65536, 1, 2, 3},
       {},
       200000.0f,
       {0, 200000, 5, -7, 65536, 1, 2, 3}},
      {"i32 in 16 bits",
       32,
       {0, 60000, 5, -7, 65535, 1, 2, 3},
       {},
       65535.0f,
       {0, 60000, 5, -7, 65535, 1, 2, 3}},
      {"i64 scaled",
       64,
       {0, 10, 20, 30, 40, 50, 60, 70},
       {int_card("BSCALE", 1000), int_card("BZERO", 5)},
       70005.0f,
       {5, 10005, 20005, 30005, 40005, 50005, 60005, 70005}},
      {"f32 in 0..1",
       -32,
       {0.0, 0.25, 0.5, 1.0, 0.75, 0.125, 1.2, 0.01},
       {},
       1.0f,
       {0.0f, 0.25f, 0.5f, 1.0f, 0.75f, 0.125f, 1.2f, 0.01f}},
      {"f32 in 0..60000",
       -32,
       {0, 100, 60000, 30000, 1, 2, 3, 4},
       {},
       65535.0f,
       {0, 100, 60000, 30000, 1, 2, 3, 4}},
      {"f64 beyond 16 bits",
       -64,
       {0, 100000, 70000, 250000, 1, 2, 3, 4},
       {},
       250000.0f,
       {0, 100000, 70000, 250000, 1, 2, 3, 4}},
      {"f64 with Fortran BSCALE and a text BZERO",
       -64,
       {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7},
       {raw_card("BSCALE", "1.0D0"), text_card("BZERO", "abc")},
       1.0f,
       {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}},
  };
  for (const auto& c : cases) {
    // Axes are in FITS order, width first, so {4, 2} is 4 wide and 2 high. In the i64 row, for
    // example, the last sample becomes 70 * 1000 + 5 = 70005, which is also the white point, so
    // its pixel is 1.
    const auto r = read_fits_bytes(file_of(hdu(c.bitpix, {4, 2}, c.stored, c.cards)));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->white, c.white) << c.name;
    ASSERT_EQ(r->image.channels, 1u);
    ASSERT_EQ(r->image.width, 4u);
    ASSERT_EQ(r->image.height, 2u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_FLOAT_EQ(r->image.data[i], c.physical[i] / c.white) << c.name << " sample " << i;
    }
    // get returns the value as text, so BITPIX is compared with "-32" and the like, not with a
    // number.
    EXPECT_EQ(r->header.get("BITPIX"), std::to_string(c.bitpix));
  }
}

// Every 8- and 16-bit value under whole BZEROs (the integer conversion)
// and a fractional one (the general conversion) gives the double-precision
// value rounded to float, divided by the white point.
TEST(FitsRead, EveryIntegerSampleConvertsExactly) {
  struct Case {
    int bitpix;
    double bzero, bscale;
  };
  // 8388608 is 2^23. The largest magnitude it leads to, 8388608 + 32768 = 8421376, stays below
  // 2^24, so a float still holds each of these whole sums exactly.
  for (const Case c : {Case{16, 32768, 1}, Case{16, 0, 1}, Case{16, -8388608, 1}, Case{16, 8388608, 1},
                       Case{16, 0.5, 1}, Case{16, 3, 0.25}, Case{8, 0, 1}, Case{8, -128, 1}}) {
    SCOPED_TRACE(testing::Message() << c.bitpix << " bzero " << c.bzero << " bscale " << c.bscale);
    // BITPIX 8 is unsigned and starts at 0, while BITPIX 16 is signed and starts at -32768.
    // Counting up from there stores each possible value once.
    const std::int64_t lo = c.bitpix == 8 ? 0 : -32768, count = c.bitpix == 8 ? 256 : 65536;
    std::vector<double> stored(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) stored[static_cast<std::size_t>(i)] = static_cast<double>(lo + i);
    const float white = 77.0f;  // a white point given, so no value decides it
    // The axes multiply back to the count: 65536 values make a 256 x 256 picture, 256 values a 1 x
    // 256 one.
    const auto r = read_fits_bytes(
        file_of(hdu(c.bitpix, {count / 256, 256}, stored, {num_card("BZERO", c.bzero), num_card("BSCALE", c.bscale)})),
        white);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->image.data.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // The order of rounding matters: scale in double, round once to float, then divide in float.
      // Dividing in double before rounding could differ in the last bit and fail the comparison
      // below.
      const float want = static_cast<float>(c.bzero + stored[i] * c.bscale) / white;
      // Comparing bit patterns is stricter than comparing floats, which would accept -0.0 for 0.0.
      // ASSERT stops at the first mismatch instead of printing up to 65536 of them.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(r->image.data[i]), std::bit_cast<std::uint32_t>(want)) << stored[i];
    }
  }
}

TEST(FitsRead, TwelveBitClipNeedsEnoughClippedPixels) {
  // 4095 present but below 0.05 % of the samples: not a 12-bit frame.
  std::vector<double> v(4000, 1000);
  // One sample of 4000 is 0.025 %, under the limit, so the white point falls back to 65535. The
  // second one below brings the share to exactly 0.05 %, which shows that the limit itself counts
  // as enough.
  v[0] = 4095;
  auto r = read_fits_bytes(file_of(hdu(16, {100, 40}, v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 65535.0f);
  v[1] = 4095;  // 2 of 4000 = 0.05 %
  r = read_fits_bytes(file_of(hdu(16, {100, 40}, v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 4095.0f);
  EXPECT_EQ(r->image.data[0], 1.0f);
}

TEST(FitsRead, FloatPercentileUsesTheSubsample) {
  // One hot outlier among many samples does not lift the percentile.
  std::vector<double> v(100 * 100, 0.5);
  // The outlier is 1 sample in 10000. Had the maximum decided, the white point would be 1e6 and
  // the 0.5 background would come out almost black.
  v[77] = 1e6;
  auto r = read_fits_bytes(file_of(hdu(-32, {100, 100}, v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 1.0f);
  // Most samples above 65535: the maximum becomes the white point.
  for (double& s : v) s = 70000.0;
  // The white point is then the single largest value, 90000, not the 70000 that the other samples
  // hold.
  v[5] = 90000.0;
  r = read_fits_bytes(file_of(hdu(-32, {100, 100}, v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 90000.0f);
}

TEST(FitsRead, NonFiniteSamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto r = read_fits_bytes(file_of(hdu(-32, {2, 2}, {0.5, nan, INFINITY, -0.25})));
  ASSERT_TRUE(r);
  // NaN and infinity turn into 0, but the finite -0.25 passes through without clamping. The white
  // point is 1 here, so finite values come back unchanged.
  EXPECT_EQ(r->image.data, (std::vector<float>{0.5f, 0.0f, 0.0f, -0.25f}));
  // A complete data unit without one finite value is not a truncated file.
  const std::string no_picture =
      "every value of this image is NaN or infinite, so it holds no picture to read";
  EXPECT_EQ(error_of(file_of(hdu(-32, {2, 2}, {nan, nan, nan, nan}))), no_picture);
  EXPECT_EQ(error_of(file_of(hdu(-64, {2, 1}, {INFINITY, -INFINITY}))), no_picture);
  // A scale that overflows every converted integer sample leaves nothing finite.
  EXPECT_EQ(error_of(file_of(hdu(16, {2, 1}, {1, 2}, {num_card("BSCALE", 1e300)}))), no_picture);
}

TEST(FitsRead, WhiteOverride) {
  const Bytes f = file_of(hdu(16, {2, 1}, {1000, 500}));
  // An override that is zero, negative, NaN or infinite is ignored without an error, and the read
  // continues as if none had been given. For 1000 and 500 that means the 16-bit default of 65535.
  for (const float bad : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), INFINITY}) {
    const auto r = read_fits_bytes(f, bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->white, 65535.0f);
  }
  const auto r = read_fits_bytes(f, 1000.0f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 1000.0f);
  EXPECT_EQ(r->image.data, (std::vector<float>{1.0f, 0.5f}));
  // The smallest positive float is accepted, so the rule is finite and above zero, with no lower
  // limit. The pixels are not compared, because 1000 divided by this value is beyond the float
  // range.
  const auto sub = read_fits_bytes(f, std::numeric_limits<float>::denorm_min());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->white, std::numeric_limits<float>::denorm_min());
  // Float data takes the override too.
  const auto fl = read_fits_bytes(file_of(hdu(-32, {2, 1}, {3.0, 1.5})), 3.0f);
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->image.data, (std::vector<float>{1.0f, 0.5f}));
}

TEST(FitsRead, PlanesAndAxes) {
  // The 24 samples run 100, 200, up to 2400. In a 2 x 2 frame the sample at plane p, column x, row
  // y is 100 * (4p + 2y + x + 1), so plane 1 starts at 500 and at(2, 1, 1) is 100 * 12 = 1200.
  std::vector<double> v(2 * 2 * 6);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(100 * (i + 1));
  // Takes just as many leading samples as the axes multiply to, so different shapes begin with the
  // same data and can be compared directly. The product must not exceed 24.
  auto planes = [&](std::vector<std::int64_t> axes) {
    std::size_t n = 1;
    for (auto a : axes) n *= static_cast<std::size_t>(a);
    return file_of(hdu(16, axes, std::vector<double>(v.begin(), v.begin() + static_cast<long>(n))));
  };
  auto rgb = read_fits_bytes(planes({2, 2, 3}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->image.channels, 3u);
  EXPECT_FLOAT_EQ(rgb->image.at(0, 0, 0), 100.0f / 65535.0f);
  EXPECT_FLOAT_EQ(rgb->image.at(1, 0, 0), 500.0f / 65535.0f);
  EXPECT_FLOAT_EQ(rgb->image.at(2, 1, 1), 1200.0f / 65535.0f);
  // Of four planes the first three are kept and the fourth is dropped: 2 * 2 * 3 = 12 samples
  // remain, equal to the RGB read.
  auto four = read_fits_bytes(planes({2, 2, 4}));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->image.channels, 3u);
  EXPECT_EQ(four->image.data.size(), 12u);
  EXPECT_EQ(four->image.data, rgb->image.data);
  auto two = read_fits_bytes(planes({2, 2, 2}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->image.channels, 2u);
  // A fourth axis of length 1 adds no data and is accepted. The last check below uses length 2,
  // which is refused.
  auto axis4 = read_fits_bytes(planes({2, 2, 3, 1}));
  ASSERT_TRUE(axis4);
  EXPECT_EQ(axis4->image.data, rgb->image.data);
  EXPECT_EQ(error_of(planes({2, 2, 6})),
            "3-D cube with 6 planes is not supported yet; export single frames");
  EXPECT_EQ(error_of(planes({2, 1, 3, 2})), "images with more than 3 axes are not supported");
}

TEST(FitsRead, WalksExtensionsAndReturnsTheirOwnHeader) {
  const Bytes file = file_of(hdu(8, {}, {}, {text_card("OBSERVER", "me")}),
                             {hdu(8, {2, 1}, {51, 255}, {text_card("OBJECT", "M 1")})});
  const auto r = read_fits_bytes(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.get("OBJECT"), "M 1");
  // Cards of the primary are not inherited by the extension: the returned header belongs to the
  // HDU that holds the picture and to no other.
  EXPECT_FALSE(r->header.has("OBSERVER"));
  // 8-bit data has white point 255, so 51 becomes 51 / 255 = 0.2.
  EXPECT_EQ(r->image.data, (std::vector<float>{0.2f, 1.0f}));
  const auto probed = probe_header_bytes(file);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->get("OBJECT"), "M 1");
}

TEST(FitsRead, TablesAreSkippedWithTheirHeap) {
  const tf::ImageHdu empty = hdu(8, {}, {});
  const tf::ImageHdu image = hdu(8, {2, 1}, {51, 255}, {text_card("OBJECT", "M 1")});
  // A table of 3 rows of 8 bytes: NAXIS1 x NAXIS2 looks like a 2-D array.
  auto table_of = [&](std::string kind, std::int64_t heap, std::vector<tf::ImageHdu> after) {
    // The table starts out as an 8 x 3 byte array. Its XTENSION and PCOUNT cards are rewritten
    // after encoding, so its shape alone would pass for a picture and the walk has to go by the
    // extension type.
    std::vector<tf::ImageHdu> extensions{hdu(8, {8, 3}, std::vector<double>(24, 7))};
    extensions.insert(extensions.end(), after.begin(), after.end());
    Bytes bytes = with_card(file_of(empty, extensions), "XTENSION", text_card("XTENSION", kind));
    bytes = with_card(bytes, "PCOUNT", int_card("PCOUNT", heap));
    // Without a heap the 24 bytes sit in one padded block, so the encoded file already has the
    // right length.
    if (heap == 0) return bytes;
    // The heap follows the table's 24 bytes in the same data unit. Its bytes
    // are free-form; here its second block reads like the header of a large
    // image, which a walk that ignores PCOUNT takes for the next HDU.
    std::string fake =
        tf::format_card(int_card("BITPIX", 16)) + tf::format_card(int_card("NAXIS", 2)) +
        tf::format_card(int_card("NAXIS1", 1000)) + tf::format_card(int_card("NAXIS2", 1000)) +
        tf::format_card({"END", tf::NoValue{}, ""});
    // One extra block is enough for the heap. The 24 table bytes leave 2880 - 24 = 2856 bytes in
    // their own block, and this one brings the total to 24 + 5736 = 5760 bytes. A heap size that
    // needs another number of blocks would put the next header in the wrong place.
    fake.resize(2880, ' ');
    // This offset holds only while each of the two headers fits in one block, that is, at most 36
    // cards with END.
    const std::size_t table_end = 2 * 2880 + 2880;  // primary header, table header, 1 data block
    Bytes out(bytes.begin(), bytes.begin() + table_end);
    out.insert(out.end(), fake.begin(), fake.end());
    out.insert(out.end(), bytes.begin() + table_end, bytes.end());
    return out;
  };
  struct Case {
    const char* what;
    Bytes file;
    const char* sentence;  // read and probe alike
  };
  const Case cases[] = {
      {"binary table only", table_of("BINTABLE", 0, {}), "no 2-D image found in this file"},
      {"ASCII table only", table_of("TABLE", 0, {}), "no 2-D image found in this file"},
      {"binary table, then an image", table_of("BINTABLE", 0, {image}), "ok"},
      {"ASCII table, then an image", table_of("TABLE", 0, {image}), "ok"},
      // Data unit: 24 + 5736 bytes = exactly two blocks.
      {"table with a heap, then an image", table_of("BINTABLE", 5736, {image}), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.file), c.sentence);
    EXPECT_EQ(probe_error_of(c.file), c.sentence);
    // Built as a string_view because comparing two char pointers would compare addresses, not
    // text.
    if (std::string_view(c.sentence) != "ok") continue;
    const auto r = read_fits_bytes(c.file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.get("OBJECT"), "M 1");
    EXPECT_EQ(r->image.data, (std::vector<float>{0.2f, 1.0f}));
    EXPECT_EQ(probe_header_bytes(c.file)->get("OBJECT"), "M 1");
  }
  // A compressed image lives in a binary table: still refused as such, and
  // the probe, which makes no compression test, finds no picture in it.
  const Bytes compressed =
      with_card(table_of("BINTABLE", 0, {}), "GCOUNT", raw_card("ZIMAGE", "T"));
  // ZIMAGE was written over GCOUNT, which keeps the header at its length. With no ZCMPTYPE or
  // ZNAXIS cards, the sentence falls back to the word "compressed" and gives no size.
  EXPECT_EQ(
      error_of(compressed),
      "this is a tile-compressed FITS (compressed); Nightloom reads uncompressed FITS, so run "
      "`funpack` on it first, or export uncompressed from the capture software");
  EXPECT_EQ(probe_error_of(compressed), "no 2-D image found in this file");
}

TEST(FitsRead, HduLimitSpectraAndCompression) {
  const tf::ImageHdu empty = hdu(8, {}, {});
  const tf::ImageHdu image = hdu(8, {2, 2}, {1, 2, 3, 4});
  auto spectrum = [](std::int64_t n) {
    return hdu(-32, {n}, std::vector<double>(static_cast<std::size_t>(n), 1.0));
  };
  // Fifteen HDUs without an image, then the image as the sixteenth: found.
  std::vector<tf::ImageHdu> fourteen(14, empty);
  // The primary counts towards the limit: 1 + 14 empty HDUs make fifteen, and the image pushed
  // here is the sixteenth.
  auto sixteen = fourteen;
  sixteen.push_back(image);
  EXPECT_EQ(error_of(file_of(empty, sixteen)), "ok");
  EXPECT_EQ(probe_error_of(file_of(empty, sixteen)), "ok");
  // As the seventeenth it is never reached.
  auto seventeen = fourteen;
  seventeen.push_back(empty);
  seventeen.push_back(image);
  EXPECT_EQ(error_of(file_of(empty, seventeen)), "no 2-D image found in this file");
  EXPECT_EQ(probe_error_of(file_of(empty, seventeen)), "no 2-D image found in this file");

  EXPECT_EQ(error_of(file_of(spectrum(1024))),
            "this file holds a 1-D array of 1024 values (a profile or a spectrum), not an image");
  // With two 1-D arrays the sentence reports the 20 values of the extension, not the 10 of the
  // primary.
  EXPECT_EQ(error_of(file_of(spectrum(10), {spectrum(20)})),
            "this file holds a 1-D array of 20 values (a profile or a spectrum), not an image");
  EXPECT_EQ(error_of(file_of(empty)), "no 2-D image found in this file");

  // The compressed image lives in a table HDU that looks like a 2-D array.
  auto table = [&](std::vector<tf::Card> cards) {
    // Unlike table_of in the test above, this leaves the XTENSION card as the encoder writes it.
    // The last check here depends on that: the probe accepts this HDU but refuses one marked
    // BINTABLE.
    return file_of(empty, {hdu(8, {8, 3}, std::vector<double>(24, 7), cards)});
  };
  const std::string tail =
      "; Nightloom reads uncompressed FITS, so run `funpack` on it first, or export "
      "uncompressed from the capture software";
  EXPECT_EQ(error_of(table({raw_card("ZIMAGE", "T"), text_card("ZCMPTYPE", "RICE_1"),
                            int_card("ZNAXIS1", 4144), int_card("ZNAXIS2", 2822)})),
            "this is a tile-compressed FITS (RICE_1, 4144x2822)" + tail);
  // The size is given only when both ZNAXIS1 and ZNAXIS2 are there. With one missing, the sentence
  // names the compression alone.
  EXPECT_EQ(error_of(table({raw_card("ZIMAGE", "T"), text_card("ZCMPTYPE", "RICE_1"),
                            int_card("ZNAXIS2", 2822)})),
            "this is a tile-compressed FITS (RICE_1)" + tail);
  // The presence of ZIMAGE decides, not its value: even F is refused as compressed.
  EXPECT_EQ(error_of(table({raw_card("ZIMAGE", "F")})),
            "this is a tile-compressed FITS (compressed)" + tail);
  // The probe does not look for compression: the table counts as an image.
  EXPECT_EQ(probe_error_of(table({raw_card("ZIMAGE", "T")})), "ok");
}

TEST(FitsRead, RefusalsKeepTheirSentences) {
  const Bytes good = file_of(hdu(8, {4, 1}, {1, 2, 3, 4}));
  // These bytes also lack SIMPLE, so the sentence shows that the length is tested first. An empty
  // file has a sentence of its own.
  EXPECT_EQ(error_of(Bytes(100, ' ')),
            "the file is 100 bytes long, shorter than one FITS block of 2880 bytes, so it is not a "
            "FITS file");
  EXPECT_EQ(error_of(Bytes{}), "the file is empty");
  const Bytes no_simple = with_card(good, "SIMPLE", {"COMMENT", tf::NoValue{}, "no longer simple"});
  EXPECT_EQ(error_of(no_simple), "not a FITS file (missing SIMPLE keyword)");
  EXPECT_EQ(probe_error_of(no_simple), "not a FITS file (missing SIMPLE keyword)");
  EXPECT_EQ(error_of(with_card(good, "BITPIX", int_card("BITPIX", 24))),
            "unsupported BITPIX value 24");
  // Two axes are declared, but a length of 0 leaves no pixels, so the HDU does not count as an
  // image.
  EXPECT_EQ(error_of(file_of(hdu(8, {0, 5}, {}))), "no 2-D image found in this file");
  // The probe has no minimum size: a short file simply holds no image.
  EXPECT_EQ(probe_error_of(Bytes(100, ' ')), "no 2-D image found in this file");
}

TEST(FitsRead, HostileSizesEndAsTruncatedWithoutAllocating) {
  // 10^9 x 10^9 16-bit pixels declared, one block of data present: the
  // sentence says what the header declares and what the file holds.
  EXPECT_EQ(error_of(file_of(hdu(16, {1000000000, 1000000000}, std::vector<double>(100, 1)))),
            "the header declares a 1000000000x1000000000 picture of 2000000000.0 GB, but only 2880 "
            "bytes of the file follow it: the file is truncated or its header is corrupted");
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds. At 2 bytes a pixel that is
  // 4294967296 bytes, shown as 4.3 GB with 10^9 bytes to the GB.
  EXPECT_EQ(error_of(file_of(hdu(16, {2147483648LL, 1}, std::vector<double>(100, 1)))),
            "the header declares a 2147483648x1 picture of 4.3 GB, but only 2880 bytes of the file "
            "follow it: the file is truncated or its header is corrupted");
  // Axis products that overflow 64 bits.
  EXPECT_EQ(error_of(file_of(hdu(-64, {1LL << 40, 1LL << 40, 1}, {1.0}))),
            "the header declares a 1099511627776x1099511627776x1 picture, larger than any file can "
            "hold: its header is corrupted");
  // 2^32 x 2^32 is 2^64, which wraps to exactly 0 in 64-bit arithmetic. An unchecked product would
  // make this picture look empty instead of impossibly large.
  EXPECT_EQ(error_of(file_of(hdu(8, {4294967296LL, 4294967296LL}, {1.0}))),
            "the header declares a 4294967296x4294967296 picture, larger than any file can hold: "
            "its header is corrupted");
  // A file cut inside the data unit.
  const Bytes full = file_of(hdu(16, {100, 100}, std::vector<double>(10000, 1)));
  // 100 x 100 x 2 bytes make 20000. The cut keeps the 2880-byte header and 10000 bytes of data,
  // the two figures in the sentence.
  EXPECT_EQ(
      error_of(file_of(hdu(16, {100, 100}, std::vector<double>(10000, 1)), {}, {{}, 2880 + 10000})),
      "the header declares a 100x100 picture of 20000 bytes, but only 10000 bytes of the file "
      "follow it: the file is truncated or its header is corrupted");
  // The same picture without the cut, to show that the cut alone causes the refusal.
  ASSERT_EQ(error_of(full), "ok");
  // A file cut inside the image's header: the walk just ends.
  EXPECT_EQ(error_of(file_of(hdu(8, {}, {}), {hdu(8, {2, 2}, {1, 2, 3, 4})}, {{}, 2880 + 400})),
            "no 2-D image found in this file");
  // A header that never ends within 257 blocks.
  std::vector<tf::Card> history(36 * 258, tf::Card{"HISTORY", tf::NoValue{}, "x"});
  // A block holds 2880 / 80 = 36 cards, so the HISTORY cards alone fill 258 blocks and push END
  // past the limit of 257.
  const Bytes endless = file_of(hdu(8, {2, 2}, {1, 2, 3, 4}, history));
  EXPECT_EQ(error_of(with_card(endless, "END", {"NOTEND", tf::NoValue{}, ""})),
            "file is truncated or corrupted");
  // A huge data unit before the image is skipped to the end of the file.
  const Bytes huge =
      file_of(hdu(8, {}, {}, {raw_card("NAXIS1", "1E30")}), {hdu(8, {2, 2}, {1, 2, 3, 4})});
  // NAXIS is set to 1 only after encoding, so the fixture does not have to supply 1E30 samples.
  // The length saturates at 2^64 - 1 = 18446744073709551615, and the walk ends there without
  // reaching the 2 x 2 image behind it.
  EXPECT_EQ(error_of(with_card(huge, "NAXIS", int_card("NAXIS", 1))),
            "this file holds a 1-D array of 18446744073709551615 values (a profile or a spectrum), "
            "not an image");
}

TEST(FitsRead, MissingFileIsAnIoError) {
  const auto r = read_fits("/nonexistent/dir/m31.fits");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FitsError::Kind::Io);
  EXPECT_EQ(r.error().message(), "file could not be opened: No such file or directory");
  // failure() translates the error for callers outside the reader. A file that cannot be opened
  // counts as bad input, while an unknown BITPIX a few lines below counts as unsupported; the
  // message stays the same.
  EXPECT_EQ(r.error().failure().kind, FailureKind::BadInput);
  EXPECT_EQ(r.error().failure().message, r.error().message());
  EXPECT_EQ(FitsError::unsupported_bitpix(24).failure().kind, FailureKind::Unsupported);
  EXPECT_EQ(probe_header("/nonexistent/x.fits").error().message(),
            "file could not be opened: No such file or directory");
  EXPECT_EQ(read_fits("/").error().kind, FitsError::Kind::Io);
}

TEST(FitsRead, OnlyRegularFilesAreOpenedAndNothingWaits) {
  // A FIFO without a writer would block an ordinary open for good; a device
  // would be read without end. Both are refused before a byte is read, in
  // a sentence that names the file.
  testsupport::TempDir dir;
  const auto fifo = dir.path() / "light.fits";
  // The name ends in .fits, so the refusal has to come from the file type. No writer is ever
  // attached: a reader that opened the pipe in the ordinary way would hang this test rather than
  // fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string piped =
      "light.fits is a named pipe (FIFO), not a regular file; only regular files can be read";
  EXPECT_EQ(read_fits(fifo.string()).error().message(), piped);
  EXPECT_EQ(probe_header(fifo.string()).error().message(), piped);
  const std::string device =
      "zero is a character device, not a regular file; only regular files can be read";
  // The sentence uses the last part of the path, "zero", not the whole /dev/zero.
  EXPECT_EQ(read_fits("/dev/zero").error().message(), device);
  EXPECT_EQ(probe_header("/dev/zero").error().message(), device);
}

TEST(FitsRead, DeclaredSizeIsWeighedAgainstTheMemoryBudgetBeforeReading) {
  // A sparse file: a header declaring 60000 x 60000 floats and a data unit
  // of that length that takes no room on disk. Every byte "fits in the
  // file", so only the memory budget stands between it and 14 GB. The
  // limit is a 16 GiB machine's: the picture's road (about 101 GB) fits the
  // rule's limit on a machine of 128 GiB or more.
  const testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "14336");
  testsupport::TempDir dir;
  const auto path = dir.path() / "huge.fits";
  Bytes header = file_of(hdu(-32, {2, 2}, {1, 2, 3, 4}));
  // Only the header block of a 2 x 2 file is kept and its axes are patched afterwards, because
  // encoding the real picture would need 3.6 billion samples in memory.
  header.resize(2880);
  header = with_card(header, "NAXIS1", int_card("NAXIS1", 60000));
  header = with_card(header, "NAXIS2", int_card("NAXIS2", 60000));
  {
    // The inner scope closes the stream, so the header has reached the file before resize_file
    // extends it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  // 60000 * 60000 * 4 is 14,400,000,000 bytes, more than 32 bits hold, hence the ull literals.
  // Without the full length the file would be refused as truncated and the budget would go
  // untested.
  std::filesystem::resize_file(path, 2880 + 60000ull * 60000ull * 4ull);
  const auto r = read_fits(path.string());
  ASSERT_FALSE(r);
  // The expected text comes from the budget check itself, so the reader has to pass that sentence
  // on word for word.
  EXPECT_EQ(r.error().message(), check_picture_budget({60000, 60000, 4, 1}).error());
  EXPECT_TRUE(r.error().message().starts_with("the picture is 60000x60000 pixels: reading it would take about "))
      << r.error().message();
  // The header alone is still read.
  ASSERT_TRUE(probe_header(path.string()));
}

TEST(FitsPath, ExtensionTable) {
  struct Case {
    const char* path;
    bool fits;
  };
  // Letter case is ignored and the last path component decides. A leading dot makes .fits a name
  // without an extension, and the trailing slash of dir.fits/ is skipped. Bytes that are not valid
  // UTF-8 must be tolerated: harmless in the stem, no match in the extension.
  for (const Case c : {Case{"m31.FIT", true},
                       {"a/b/c.fz", true},
                       {"x.Fts", true},
                       {"/d/e.fits", true},
                       {".fits", false},
                       {"fits", false},
                       {"m31.fits.gz", false},
                       {"..", false},
                       {"a/..", false},
                       {"dir.fits/", true},
                       {"/", false},
                       {"", false},
                       {"a.fits/..", false},
                       {"\xFF.fits", true},
                       {"m31.\xFF", false},
                       {"m31.", false}}) {
    EXPECT_EQ(is_fits_path(c.path), c.fits) << c.path;
  }
}

// Stores a one-plane frame as 16-bit samples, with 1.0 as 65535. Only the cards passed in can tell
// the reader that this is a colour mosaic; `bottom_up` changes the order of the stored rows but
// adds no ROWORDER card.
tf::ImageHdu mosaic_hdu(const ImageBuf& mosaic, std::vector<tf::Card> cards,
                        bool bottom_up = false) {
  tf::ImageHdu h = tf::image_hdu(
      mosaic, {.bitpix = 16, .white = 65535, .unsigned_offset = true, .bottom_up = bottom_up});
  h.cards = std::move(cards);
  return h;
}

// With sigma 0 each sample equals `level` and the seed has no effect. With noise, the same seed
// repeats the same frame on one standard library, and the values are not clamped to 0..1.
ImageBuf grey_mosaic(std::size_t w, std::size_t h, float level, float sigma, unsigned seed) {
  ImageBuf m(w, h, 1);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(level, sigma);
  for (float& v : m.data) v = sigma > 0 ? noise(rng) : level;
  return m;
}

TEST(FitsRead, BayerFramesAreRepairedAndDemosaiced) {
  const std::size_t w = 64, h = 48;
  const ImageBuf flat = grey_mosaic(w, h, 0.25f, 0.0f, 0);
  auto r = read_fits_bytes(file_of(mosaic_hdu(flat, {text_card("BAYERPAT", "RGGB")})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.channels, 3u);
  EXPECT_EQ(r->white, 65535.0f);
  // The expected level is the one that survives 16-bit storage: 0.25 * 65535 = 16383.75 is stored
  // as 16384. That is just above 16383, so the frame is not taken for clipped 14-bit data and the
  // white point stays 65535.
  const float level = std::round(0.25f * 65535.0f) / 65535.0f;
  for (const float v : r->image.data) ASSERT_FLOAT_EQ(v, level);
  // Without the card the frame stays one plane.
  r = read_fits_bytes(file_of(mosaic_hdu(flat, {})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.channels, 1u);

  // Hot pixels are repaired before demosaicing: the colour planes stay near the sky.
  ImageBuf noisy = grey_mosaic(w, h, 0.12f, 0.0005f, 5);
  noisy.at(0, 30, 20) = 0.9f;
  noisy.at(0, 11, 31) = 0.9f;
  r = read_fits_bytes(file_of(mosaic_hdu(noisy, {text_card("BAYERPAT", "GRBG")})));
  ASSERT_TRUE(r);
  // The limit of 0.14 lies 40 sigma above the sky of 0.12, so noise cannot reach it. A 0.9 pixel
  // that was not repaired would, and demosaicing would spread it to its neighbours.
  for (const float v : r->image.data) ASSERT_LT(v, 0.14f);
}

TEST(FitsRead, BottomUpMosaicPutsRedInTheRedPlane) {
  // A grey picture with a red patch, mosaicked with an RGGB cell counted
  // from its top row, stored bottom row first (an even number of rows).
  const std::size_t w = 16, h = 12;
  ImageBuf picture(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const bool patch = x >= 4 && x < 10 && y >= 4 && y < 10;
        picture.at(c, x, y) = (patch && c == 0) ? 0.6f : 0.02f;
      }
  const ImageBuf mosaic = testsupport::bayer_mosaic(picture, testsupport::CfaPattern::rggb);
  // With 12 rows stored bottom first, picture row 11 (G B) comes first and row 10 (R G) second, so
  // the stored cell reads GBRG. ROWORDER is what lets the reader work that out from a pattern
  // declared as RGGB.
  const std::vector<tf::Card> declared = {text_card("BAYERPAT", "RGGB"),
                                          text_card("ROWORDER", "BOTTOM-UP")};
  const auto r = read_fits_bytes(file_of(mosaic_hdu(mosaic, declared, true)));
  ASSERT_TRUE(r);
  // Picture row y is stored (and delivered) as row h-1-y; look at the patch centre.
  const std::size_t sy = h - 1 - 6;
  // sy is 12 - 1 - 6 = 5. Column 6 and picture row 6 lie at least two pixels inside the patch, so
  // interpolation there sees no background.
  EXPECT_GT(r->image.at(0, 6, sy), 0.5f);
  EXPECT_LT(r->image.at(1, 6, sy), 0.05f);
  EXPECT_LT(r->image.at(2, 6, sy), 0.05f);
  // Ignoring the row order would have taken the red sites for green ones.
  const auto wrong =
      read_fits_bytes(file_of(mosaic_hdu(mosaic, {text_card("BAYERPAT", "RGGB")}, true)));
  ASSERT_TRUE(wrong);
  EXPECT_GT(wrong->image.at(1, 6, sy), wrong->image.at(0, 6, sy));
}

TEST(FitsRead, FromDiskMatchesMemoryAndThreadCount) {
  // Both sides are odd, so the last Bayer cells are incomplete and the rows do not divide evenly
  // among threads.
  const ImageBuf mosaic = grey_mosaic(301, 203, 0.2f, 0.05f, 9);
  const Bytes file = file_of(mosaic_hdu(mosaic, {text_card("BAYERPAT", "BGGR")}));
  const testsupport::TempDir dir;
  const auto path = dir.file("frame.fits");
  ASSERT_TRUE(tf::write_bytes(path, file));
  std::expected<FitsImage, FitsError> one = std::unexpected(FitsError::no_image());
  {
    // The limit lasts until the closing brace, so the next read runs with the usual number of
    // threads.
    par::ThreadLimit limit(1);
    one = read_fits(path.string());
  }
  const auto many = read_fits(path.string());
  const auto mem = read_fits_bytes(file);
  ASSERT_TRUE(one && many && mem);
  // A byte comparison: splitting the work among threads must not change even the last bit of a
  // sample.
  EXPECT_EQ(
      std::memcmp(one->image.data.data(), many->image.data.data(), one->image.data.size() * 4), 0);
  EXPECT_EQ(many->image.data, mem->image.data);
  EXPECT_EQ(many->header.cards().size(), mem->header.cards().size());
  const auto probed = probe_header(path.string());
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->get("BAYERPAT"), "BGGR");
}

// One scratch carried through files of different kinds and sizes gives
// exactly what fresh reads give: stale bytes or samples of an earlier, larger
// frame never leak into a later one.
TEST(FitsRead, ReusedScratchMatchesFreshReads) {
  const testsupport::TempDir dir;
  std::vector<std::string> paths;
  // An ASSERT inside a lambda returns from the lambda only, so a failed write is reported but does
  // not end the test. The order of the calls below is the order in which the scratch meets the
  // files.
  auto add = [&](const std::string& name, const Bytes& bytes) {
    paths.push_back(dir.file(name).string());
    ASSERT_TRUE(tf::write_bytes(paths.back(), bytes));
  };
  std::vector<double> big(400 * 300), small(50 * 40), cube(60 * 50 * 3);
  // 7919 is odd, so the values pass through all of 0..4095 in each run of 4096 samples. The top
  // value 4095 comes up about 29 times in 120000, or 0.024 %, too rarely for the 12-bit white
  // point.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>((i * 7919) % 4096);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<double>((i * 31) % 200) - 100.0;
  for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = 0.001 * static_cast<double>(i % 977);
  add("big16.fits", file_of(hdu(16, {400, 300}, big)));
  add("small16.fits", file_of(hdu(16, {50, 40}, small)));
  add("cube32.fits", file_of(hdu(-32, {60, 50, 3}, cube)));
  add("mosaic.fits", file_of(mosaic_hdu(grey_mosaic(64, 48, 0.2f, 0.05f, 3), {text_card("BAYERPAT", "RGGB")})));
  // Back to the first size after three smaller frames, so the buffers shrink and grow again within
  // one scratch.
  add("big16_again.fits", file_of(hdu(16, {400, 300}, big)));

  FitsReadScratch scratch;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto fresh = read_fits(path);
    auto reused = read_fits(path, std::nullopt, scratch);
    ASSERT_TRUE(fresh && reused);
    EXPECT_EQ(reused->white, fresh->white);
    EXPECT_EQ(reused->image.width, fresh->image.width);
    EXPECT_EQ(reused->image.channels, fresh->image.channels);
    ASSERT_EQ(reused->image.data.size(), fresh->image.data.size());
    EXPECT_EQ(std::memcmp(reused->image.data.data(), fresh->image.data.data(), fresh->image.data.size() * 4), 0);
    // Hands the samples back for the next read to reuse. It must follow the comparisons, since the
    // image has been moved from afterwards; this is also why `reused` is not const.
    scratch.recycle(std::move(reused->image));
  }
  // The samples of the last large frame are taken back by the next read.
  const float* held = scratch.samples.data();
  const auto again = read_fits(paths[0], std::nullopt, scratch);
  ASSERT_TRUE(again);
  // The last recycled frame was also 400 x 300, so its buffer is large enough. The same address
  // shows that the samples were reused and not allocated again.
  EXPECT_EQ(again->image.data.data(), held);
}

TEST(FitsWhitePoint, SixteenBitTestOnConvertedSamples) {
  struct Case {
    std::vector<float> samples;
    float white;
  };
  std::vector<float> twelve(2000, 100.0f);
  // 1 sample of 2000 is exactly 0.05 %, the smallest share that counts as clipped.
  twelve[3] = 4095.0f;
  std::vector<float> over = twelve;
  over[9] = 4095.6f;  // exceeds 4095.5: not 12-bit, and 16383 never clipped
  std::vector<float> fourteen(2000, 5000.0f);
  fourteen[0] = 16383.2f;  // within half a unit counts as clipped
  // An empty input gets the 16-bit default. The last two rows fix the lower edge: 4094.6 is within
  // half a unit of 4095 and counts as clipped, while 4094.5, exactly half a unit away, does not.
  const std::vector<Case> cases = {
      {{}, 65535.0f},       {twelve, 4095.0f},    {over, 65535.0f},
      {fourteen, 16383.0f}, {{4094.6f}, 4095.0f}, {{4094.5f}, 65535.0f},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(white_point_16bit(cases[i].samples), cases[i].white) << i;
  }
}

TEST(FitsWhitePoint, ConvertAndNormaliseDirectly) {
  const Bytes be = {0x80, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x7F, 0xFF};  // -32768, -1, 0, 32767
  const auto v = convert_samples(be, 16, 32768.0, 1.0);
  ASSERT_TRUE(v);
  // Each big-endian pair is read as signed and then shifted by BZERO: FF FF is -1, and -1 + 32768
  // = 32767.
  EXPECT_EQ(*v, (std::vector<float>{0.0f, 32767.0f, 32768.0f, 65535.0f}));
  EXPECT_EQ(convert_samples(be, -16, 0.0, 1.0).error().message(), "unsupported BITPIX value -16");
  // Trailing bytes short of a sample are ignored.
  EXPECT_EQ(convert_samples(Bytes{0, 1, 2}, 16, 0.0, 2.0).value(), std::vector<float>{2.0f});
  std::vector<float> s = {2.0f, -1.0f, NAN, -INFINITY};
  // Divides in place. Finite values keep their sign, so -1 / 4 gives -0.25, and NaN or infinity
  // becomes 0, matching the full reads above.
  normalise(s, 4.0f);
  EXPECT_EQ(s, (std::vector<float>{0.5f, -0.25f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace nightloom::fits
