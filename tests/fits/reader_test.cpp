#include "fits/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "local_fits_writer.hpp"
#include "util/parallel.hpp"

namespace nightloom::fits {
namespace {

using namespace nightloom::testfits;

std::string error_of(const Bytes& file) {
  const auto r = read_fits_bytes(file);
  return r ? std::string("ok") : r.error().message();
}

/// A primary image HDU with the given data (already big-endian).
Bytes image_file(int bitpix, std::vector<std::uint64_t> axes, const Bytes& data,
                 std::vector<std::string> extra = {}) {
  auto cards = image_cards(bitpix, std::move(axes));
  cards.insert(cards.end(), extra.begin(), extra.end());
  return concat({header(cards), padded(data)});
}

TEST(FitsCards, ValuesCommentsAndQuotes) {
  struct Case {
    std::string raw;
    bool present;
    std::string keyword, value, comment;
  };
  const std::vector<Case> cases = {
      {"OBJECT  = 'a''b'               / a note", true, "OBJECT", "a'b", "a note"},
      {"EMPTY   =", true, "EMPTY", "", ""},
      {"QUOTE   =                                                                      '", true,
       "QUOTE", "", ""},
      {"EXPTIME =                  300 / [s] exposure / more", true, "EXPTIME", "300",
       "[s] exposure / more"},
      {"OPEN    = 'no end  ", true, "OPEN", "no end", ""},
      {"PATH    = 'a/b'  junk / real comment", true, "PATH", "a/b", "real comment"},
      {"COMMENT this is commentary", false, "", "", ""},
      {"HISTORY = looks like a value", true, "HISTORY", "looks like a value", ""},
      {"        = 'no keyword'", false, "", "", ""},
      {"DATE-OBS= '2024-01-01'", true, "DATE-OBS", "2024-01-01", ""},
      {"LATIN   = 'caf\xE9'", true, "LATIN", "caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    const std::string line = raw_card(c.raw);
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
}

struct WhiteCase {
  const char* name;
  int bitpix;
  Bytes data;  // 4 x 2 samples
  std::vector<std::string> extra;
  float white;
  std::vector<float> physical;  // expected physical values
};

TEST(FitsRead, EveryBitpixWithItsWhitePoint) {
  std::vector<WhiteCase> cases;
  cases.push_back({"u8",
                   8,
                   big_endian<std::uint8_t>({0, 1, 2, 128, 200, 254, 255, 3}),
                   {},
                   255.0f,
                   {0, 1, 2, 128, 200, 254, 255, 3}});
  cases.push_back({"u16 via BZERO",
                   16,
                   big_endian<std::int16_t>({-32768, -32767, 0, 32767, 100, -100, 1, 2}),
                   {card("BZERO", "32768"), card("BSCALE", "1")},
                   65535.0f,
                   {0, 1, 32768, 65535, 32868, 32668, 32769, 32770}});
  cases.push_back({"16-bit holding 12-bit data",
                   16,
                   big_endian<std::int16_t>({0, 4095, 100, 4095, 2000, 1, 17, 4000}),
                   {},
                   4095.0f,
                   {0, 4095, 100, 4095, 2000, 1, 17, 4000}});
  cases.push_back({"16-bit holding 14-bit data",
                   16,
                   big_endian<std::int16_t>({0, 16383, 5000, 4096, 2000, 1, 17, 4000}),
                   {},
                   16383.0f,
                   {0, 16383, 5000, 4096, 2000, 1, 17, 4000}});
  cases.push_back({"16-bit signed",
                   16,
                   big_endian<std::int16_t>({-5, 4095, 20000, 30000, 2000, 1, 17, 4000}),
                   {},
                   65535.0f,
                   {-5, 4095, 20000, 30000, 2000, 1, 17, 4000}});
  cases.push_back({"i32 beyond 16 bits",
                   32,
                   big_endian<std::int32_t>({0, 200000, 5, -7, 65536, 1, 2, 3}),
                   {},
                   200000.0f,
                   {0, 200000, 5, -7, 65536, 1, 2, 3}});
  cases.push_back({"i32 in 16 bits",
                   32,
                   big_endian<std::int32_t>({0, 60000, 5, -7, 65535, 1, 2, 3}),
                   {},
                   65535.0f,
                   {0, 60000, 5, -7, 65535, 1, 2, 3}});
  cases.push_back({"i64 scaled",
                   64,
                   big_endian<std::int64_t>({0, 10, 20, 30, 40, 50, 60, 70}),
                   {card("BSCALE", "1000"), card("BZERO", "5")},
                   70005.0f,
                   {5, 10005, 20005, 30005, 40005, 50005, 60005, 70005}});
  cases.push_back({"f32 in 0..1",
                   -32,
                   big_endian<float>({0.0f, 0.25f, 0.5f, 1.0f, 0.75f, 0.125f, 1.2f, 0.01f}),
                   {},
                   1.0f,
                   {0.0f, 0.25f, 0.5f, 1.0f, 0.75f, 0.125f, 1.2f, 0.01f}});
  cases.push_back({"f32 in 0..60000",
                   -32,
                   big_endian<float>({0, 100, 60000, 30000, 1, 2, 3, 4}),
                   {},
                   65535.0f,
                   {0, 100, 60000, 30000, 1, 2, 3, 4}});
  cases.push_back({"f64 beyond 16 bits",
                   -64,
                   big_endian<double>({0, 100000, 70000, 250000, 1, 2, 3, 4}),
                   {},
                   250000.0f,
                   {0, 100000, 70000, 250000, 1, 2, 3, 4}});
  cases.push_back({"f64 with Fortran BSCALE",
                   -64,
                   big_endian<double>({0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}),
                   {card("BSCALE", "1.0D0"), card("BZERO", "'abc'")},
                   1.0f,
                   {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}});
  for (const auto& c : cases) {
    const auto r = read_fits_bytes(image_file(c.bitpix, {4, 2}, c.data, c.extra));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->white, c.white) << c.name;
    ASSERT_EQ(r->image.channels, 1u);
    ASSERT_EQ(r->image.width, 4u);
    ASSERT_EQ(r->image.height, 2u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_FLOAT_EQ(r->image.data[i], c.physical[i] / c.white) << c.name << " sample " << i;
    }
    EXPECT_EQ(r->header.get("BITPIX"), std::to_string(c.bitpix));
  }
}

TEST(FitsRead, TwelveBitClipNeedsEnoughClippedPixels) {
  // 4095 present but below 0.05 % of the samples: not a 12-bit frame.
  std::vector<std::int16_t> v(4000, 1000);
  v[0] = 4095;
  auto r = read_fits_bytes(image_file(16, {100, 40}, big_endian(v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 65535.0f);
  v[1] = 4095;  // 2 of 4000 = 0.05 %
  r = read_fits_bytes(image_file(16, {100, 40}, big_endian(v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 4095.0f);
  EXPECT_EQ(r->image.data[0], 1.0f);
}

TEST(FitsRead, FloatPercentileUsesTheSubsample) {
  // One hot outlier among many samples does not lift the percentile.
  std::vector<float> v(100 * 100, 0.5f);
  v[77] = 1e6f;
  auto r = read_fits_bytes(image_file(-32, {100, 100}, big_endian(v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 1.0f);
  // Most samples above 65535: the maximum becomes the white point.
  for (float& s : v) s = 70000.0f;
  v[5] = 90000.0f;
  r = read_fits_bytes(image_file(-32, {100, 100}, big_endian(v)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 90000.0f);
}

TEST(FitsRead, NonFiniteSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto r =
      read_fits_bytes(image_file(-32, {2, 2}, big_endian<float>({0.5f, nan, INFINITY, -0.25f})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.data, (std::vector<float>{0.5f, 0.0f, 0.0f, -0.25f}));
  EXPECT_EQ(error_of(image_file(-32, {2, 2}, big_endian<float>({nan, nan, nan, nan}))),
            "file is truncated or corrupted");
}

TEST(FitsRead, WhiteOverride) {
  const Bytes f = image_file(16, {2, 1}, big_endian<std::int16_t>({1000, 500}));
  for (const float bad : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), INFINITY}) {
    const auto r = read_fits_bytes(f, bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->white, 65535.0f);
  }
  const auto r = read_fits_bytes(f, 1000.0f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->white, 1000.0f);
  EXPECT_EQ(r->image.data, (std::vector<float>{1.0f, 0.5f}));
  const auto sub = read_fits_bytes(f, std::numeric_limits<float>::denorm_min());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->white, std::numeric_limits<float>::denorm_min());
}

TEST(FitsRead, PlanesAndAxes) {
  std::vector<std::int16_t> v(2 * 2 * 6);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(100 * (i + 1));
  auto planes = [&](std::vector<std::uint64_t> axes) {
    std::size_t n = 1;
    for (auto a : axes) n *= a;
    return image_file(
        16, axes,
        big_endian(std::vector<std::int16_t>(v.begin(), v.begin() + static_cast<long>(n))));
  };
  auto rgb = read_fits_bytes(planes({2, 2, 3}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->image.channels, 3u);
  EXPECT_FLOAT_EQ(rgb->image.at(0, 0, 0), 100.0f / 65535.0f);
  EXPECT_FLOAT_EQ(rgb->image.at(1, 0, 0), 500.0f / 65535.0f);
  EXPECT_FLOAT_EQ(rgb->image.at(2, 1, 1), 1200.0f / 65535.0f);
  auto four = read_fits_bytes(planes({2, 2, 4}));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->image.channels, 3u);
  EXPECT_EQ(four->image.data.size(), 12u);
  EXPECT_EQ(four->image.data, rgb->image.data);
  auto two = read_fits_bytes(planes({2, 2, 2}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->image.channels, 2u);
  auto axis4 = read_fits_bytes(planes({2, 2, 3, 1}));
  ASSERT_TRUE(axis4);
  EXPECT_EQ(axis4->image.data, rgb->image.data);
  EXPECT_EQ(error_of(planes({2, 2, 6})),
            "3-D cube with 6 planes is not supported yet; export single frames");
  EXPECT_EQ(error_of(planes({2, 1, 3, 2})), "images with more than 3 axes are not supported");
}

TEST(FitsRead, WalksExtensionsAndReturnsTheirOwnHeader) {
  const Bytes primary = header(
      {card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "0"), card("OBSERVER", "'me'")});
  const Bytes ext = header({card("XTENSION", "'IMAGE'"), card("BITPIX", "8"), card("NAXIS", "2"),
                            card("NAXIS1", "2"), card("NAXIS2", "1"), card("OBJECT", "'M 1'")});
  const Bytes file = concat({primary, ext, padded(big_endian<std::uint8_t>({51, 255}))});
  const auto r = read_fits_bytes(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.get("OBJECT"), "M 1");
  EXPECT_FALSE(r->header.has("OBSERVER"));
  EXPECT_EQ(r->image.data, (std::vector<float>{0.2f, 1.0f}));
  const auto probed = probe_header_bytes(file);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->get("OBJECT"), "M 1");
}

Bytes table_hdu(std::vector<std::string> extra, std::uint64_t rows = 3) {
  std::vector<std::string> cards = {card("XTENSION", "'BINTABLE'"), card("BITPIX", "8"),
                                    card("NAXIS", "2"), card("NAXIS1", "8"),
                                    card("NAXIS2", std::to_string(rows))};
  cards.insert(cards.end(), extra.begin(), extra.end());
  return concat({header(cards), padded(Bytes(8 * rows, 7))});
}

TEST(FitsRead, HduLimitSpectraAndCompression) {
  const Bytes empty_primary =
      header({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "0")});
  const Bytes img = image_file(8, {2, 2}, Bytes{1, 2, 3, 4});
  Bytes image_ext = img;
  std::memcpy(image_ext.data(), card("XTENSION", "'IMAGE'").data(), 80);
  auto spectrum = [](std::uint64_t n, bool primary) {
    return concat(
        {header({card(primary ? "SIMPLE" : "XTENSION", primary ? "T" : "'IMAGE'"),
                 card("BITPIX", "-32"), card("NAXIS", "1"), card("NAXIS1", std::to_string(n))}),
         padded(Bytes(n * 4, 0))});
  };
  // Fifteen empty HDUs, then the image as the sixteenth: found.
  Bytes sixteen = empty_primary;
  for (int i = 0; i < 14; ++i) sixteen = concat({sixteen, spectrum(0, false)});
  EXPECT_EQ(error_of(concat({sixteen, image_ext})), "ok");
  EXPECT_TRUE(probe_header_bytes(concat({sixteen, image_ext})).has_value());
  // As the seventeenth it is never reached.
  const Bytes seventeen = concat({sixteen, spectrum(0, false), image_ext});
  EXPECT_EQ(error_of(seventeen), "no 2-D image found in this file");
  EXPECT_EQ(probe_header_bytes(seventeen).error().message(), "no 2-D image found in this file");

  EXPECT_EQ(error_of(spectrum(1024, true)),
            "this file holds a 1-D array of 1024 values (a profile or a spectrum), not an image");
  EXPECT_EQ(error_of(concat({spectrum(10, true), spectrum(20, false)})),
            "this file holds a 1-D array of 20 values (a profile or a spectrum), not an image");
  EXPECT_EQ(error_of(empty_primary), "no 2-D image found in this file");

  const std::string tail =
      "; Nightloom reads uncompressed FITS, so run `funpack` on it first, or export "
      "uncompressed from the capture software";
  EXPECT_EQ(error_of(concat(
                {empty_primary, table_hdu({card("ZIMAGE", "T"), card("ZCMPTYPE", "'RICE_1'"),
                                           card("ZNAXIS1", "4144"), card("ZNAXIS2", "2822")})})),
            "this is a tile-compressed FITS (RICE_1, 4144x2822)" + tail);
  EXPECT_EQ(
      error_of(concat({empty_primary, table_hdu({card("ZIMAGE", "T"), card("ZCMPTYPE", "'RICE_1'"),
                                                 card("ZNAXIS2", "2822")})})),
      "this is a tile-compressed FITS (RICE_1)" + tail);
  EXPECT_EQ(error_of(concat({empty_primary, table_hdu({card("ZIMAGE", "F")})})),
            "this is a tile-compressed FITS (compressed)" + tail);
  // The probe does not look for compression: the table counts as an image.
  EXPECT_TRUE(
      probe_header_bytes(concat({empty_primary, table_hdu({card("ZIMAGE", "T")})})).has_value());
}

TEST(FitsRead, RefusalsKeepTheirSentences) {
  EXPECT_EQ(error_of(Bytes(100, ' ')), "not a FITS file (missing SIMPLE keyword)");
  EXPECT_EQ(error_of(header({card("BITPIX", "8"), card("NAXIS", "0")})),
            "not a FITS file (missing SIMPLE keyword)");
  EXPECT_EQ(error_of(image_file(24, {2, 2}, Bytes(12, 0))), "unsupported BITPIX value 24");
  EXPECT_EQ(error_of(image_file(8, {0, 5}, Bytes{})), "no 2-D image found in this file");
  // The probe has no minimum size: a short file simply holds no image.
  EXPECT_EQ(probe_header_bytes(Bytes(100, ' ')).error().message(),
            "no 2-D image found in this file");
  EXPECT_EQ(probe_header_bytes(header({card("BITPIX", "8")})).error().message(),
            "not a FITS file (missing SIMPLE keyword)");
}

TEST(FitsRead, HostileSizesEndAsTruncatedWithoutAllocating) {
  // 10^9 x 10^9 16-bit pixels declared, a few blocks present.
  EXPECT_EQ(error_of(image_file(16, {1000000000, 1000000000}, Bytes(2880, 0))),
            "file is truncated or corrupted");
  // An axis product that overflows 64 bits.
  EXPECT_EQ(error_of(image_file(-64, {1ULL << 40, 1ULL << 40, 1}, Bytes(2880, 0))),
            "file is truncated or corrupted");
  EXPECT_EQ(error_of(image_file(8, {4294967296ULL, 4294967296ULL}, Bytes(16, 0))),
            "file is truncated or corrupted");
  // A file cut inside the data unit.
  Bytes cut = image_file(16, {100, 100}, Bytes(20000, 1));
  cut.resize(2880 + 10000);
  EXPECT_EQ(error_of(cut), "file is truncated or corrupted");
  // A file cut inside the image's header: the walk just ends.
  const Bytes no_end = header(image_cards(16, {10, 10}), false);
  EXPECT_EQ(error_of(concat({header({card("SIMPLE", "T"), card("NAXIS", "0")}), no_end})),
            "no 2-D image found in this file");
  // A header that never ends within 257 blocks.
  std::vector<std::string> many = {card("SIMPLE", "T")};
  for (int i = 0; i < 36 * 258; ++i) many.push_back(card("HISTORY", "'x'"));
  EXPECT_EQ(error_of(header(many, false)), "file is truncated or corrupted");
  // A huge skipped data unit before the image ends the walk cleanly.
  const Bytes huge_skip = concat({header({card("SIMPLE", "T"), card("BITPIX", "8"),
                                          card("NAXIS", "1"), card("NAXIS1", "1E30")}),
                                  image_file(8, {2, 2}, Bytes{1, 2, 3, 4})});
  EXPECT_EQ(error_of(huge_skip),
            "this file holds a 1-D array of 18446744073709551615 values (a profile or a spectrum), "
            "not an image");
}

TEST(FitsRead, MissingFileIsAnIoError) {
  const auto r = read_fits("/nonexistent/dir/m31.fits");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FitsError::Kind::Io);
  EXPECT_EQ(r.error().message(), "file could not be opened: No such file or directory");
  EXPECT_EQ(probe_header("/nonexistent/x.fits").error().message(),
            "file could not be opened: No such file or directory");
}

TEST(FitsPath, ExtensionTable) {
  struct Case {
    const char* path;
    bool fits;
  };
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
                       {"\xFF.fits", false},
                       {"m31.", false}}) {
    EXPECT_EQ(is_fits_path(c.path), c.fits) << c.path;
  }
}

// A colour frame written as a mosaic: red, green and blue sensor sites of a
// flat grey field with a few hot pixels.
Bytes mosaic_file(std::size_t w, std::size_t h, std::vector<std::string> extra,
                  std::vector<std::int16_t>& samples) {
  return image_file(16, {w, h}, big_endian(samples), std::move(extra));
}

TEST(FitsRead, BayerFramesAreRepairedAndDemosaiced) {
  const std::size_t w = 64, h = 48;
  std::vector<std::int16_t> flat(w * h, 8000);
  auto r = read_fits_bytes(mosaic_file(w, h, {card("BAYERPAT", "'RGGB'")}, flat));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.channels, 3u);
  for (const float v : r->image.data) ASSERT_FLOAT_EQ(v, 8000.0f / 65535.0f);
  // Without the card the frame stays one plane.
  r = read_fits_bytes(mosaic_file(w, h, {}, flat));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.channels, 1u);

  // Hot pixels are repaired before demosaicing: the colour planes stay flat.
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(8000.0f, 20.0f);
  std::vector<std::int16_t> noisy(w * h);
  for (auto& v : noisy) v = static_cast<std::int16_t>(std::lround(noise(rng)));
  noisy[20 * w + 30] = 30000;
  noisy[31 * w + 11] = 30000;
  r = read_fits_bytes(mosaic_file(w, h, {card("BAYERPAT", "'GRBG'")}, noisy));
  ASSERT_TRUE(r);
  for (const float v : r->image.data) ASSERT_LT(v, 9000.0f / 65535.0f);
}

TEST(FitsRead, BottomUpMosaicPutsRedInTheRedPlane) {
  // The picture, top row first, has an RGGB cell; the file stores it bottom
  // row first (an even number of rows) and says so.
  const std::size_t w = 16, h = 12;
  std::vector<std::int16_t> picture(w * h, 1000);
  // A red patch: red sites bright inside x, y in [4, 10).
  for (std::size_t y = 4; y < 10; ++y)
    for (std::size_t x = 4; x < 10; ++x)
      if (y % 2 == 0 && x % 2 == 0) picture[y * w + x] = 30000;
  std::vector<std::int16_t> stored(w * h);
  for (std::size_t y = 0; y < h; ++y)
    std::copy_n(picture.begin() + static_cast<long>((h - 1 - y) * w), w,
                stored.begin() + static_cast<long>(y * w));
  const auto r = read_fits_bytes(
      mosaic_file(w, h, {card("BAYERPAT", "'RGGB'"), card("ROWORDER", "'BOTTOM-UP'")}, stored));
  ASSERT_TRUE(r);
  // Stored row s is picture row h-1-s; look at the patch centre.
  const std::size_t sy = h - 1 - 6;
  EXPECT_GT(r->image.at(0, 6, sy), 0.3f);
  EXPECT_LT(r->image.at(1, 6, sy), 0.05f);
  EXPECT_LT(r->image.at(2, 6, sy), 0.05f);
  // Ignoring the row order would have painted the patch blue or green.
  const auto wrong = read_fits_bytes(mosaic_file(w, h, {card("BAYERPAT", "'RGGB'")}, stored));
  ASSERT_TRUE(wrong);
  EXPECT_LT(wrong->image.at(0, 6, sy), 0.3f);
}

TEST(FitsRead, FromDiskMatchesMemoryAndThreadCount) {
  const std::size_t w = 301, h = 203;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> u(0, 20000);
  std::vector<std::int16_t> v(w * h);
  for (auto& s : v) s = static_cast<std::int16_t>(u(rng));
  const Bytes file = mosaic_file(w, h, {card("BAYERPAT", "'BGGR'")}, v);
  const auto dir =
      std::filesystem::temp_directory_path() / ("nightloom_fits_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "frame.fits";
  write_file(path, file);
  std::expected<FitsImage, FitsError> one = std::unexpected(FitsError::no_image());
  {
    par::ThreadLimit limit(1);
    one = read_fits(path.string());
  }
  const auto many = read_fits(path.string());
  const auto mem = read_fits_bytes(file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(one && many && mem);
  EXPECT_EQ(
      std::memcmp(one->image.data.data(), many->image.data.data(), one->image.data.size() * 4), 0);
  EXPECT_EQ(many->image.data, mem->image.data);
  EXPECT_EQ(many->header.cards().size(), mem->header.cards().size());
}

}  // namespace
}  // namespace nightloom::fits

namespace nightloom::fits {
namespace {

TEST(FitsWhitePoint, SixteenBitTestOnConvertedSamples) {
  struct Case {
    std::vector<float> samples;
    float white;
  };
  std::vector<float> twelve(2000, 100.0f);
  twelve[3] = 4095.0f;
  std::vector<float> over = twelve;
  over[9] = 4095.6f;  // exceeds 4095.5: not 12-bit, and 16383 never clipped
  std::vector<float> fourteen(2000, 5000.0f);
  fourteen[0] = 16383.2f;  // within half a unit counts as clipped
  const std::vector<Case> cases = {
      {{}, 65535.0f},       {twelve, 4095.0f},    {over, 65535.0f},
      {fourteen, 16383.0f}, {{4094.6f}, 4095.0f}, {{4094.5f}, 65535.0f},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(white_point_16bit(cases[i].samples), cases[i].white) << i;
}

TEST(FitsWhitePoint, ConvertAndNormaliseDirectly) {
  const Bytes be = big_endian<std::int16_t>({-32768, -1, 0, 32767});
  const auto v = convert_samples(be, 16, 32768.0, 1.0);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{0.0f, 32767.0f, 32768.0f, 65535.0f}));
  EXPECT_EQ(convert_samples(be, -16, 0.0, 1.0).error().message(), "unsupported BITPIX value -16");
  // Trailing bytes short of a sample are ignored.
  EXPECT_EQ(convert_samples(Bytes{0, 1, 2}, 16, 0.0, 2.0).value(), std::vector<float>{2.0f});
  std::vector<float> s = {2.0f, -1.0f, NAN, -INFINITY};
  normalise(s, 4.0f);
  EXPECT_EQ(s, (std::vector<float>{0.5f, -0.25f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace nightloom::fits
