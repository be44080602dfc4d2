// write_fits: the header cards byte for byte, the data unit, and the file
// read back by astropy and checked by fitsverify.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/export/fits_writer.hpp"
#include "readers.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::exporting {
namespace {

namespace fs = std::filesystem;

// Takes the first `cards` 80-byte records as text. The buffer must hold at least cards * 80 bytes,
// since the iterators are not checked, so callers assert the file size first.
std::string header_text(const test::Bytes& b, std::size_t cards) {
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cards * 80));
}

// resize also cuts: an expected card typed longer than 80 characters would lose its tail here
// without a word, so literals must stay within 80.
std::string pad80(std::string s) {
  s.resize(80, ' ');
  return s;
}

TEST(FitsWriter, CardsOfAnRgbStack) {
  FitsHeaderFacts facts;
  facts.exposure_seconds = 3600.0;
  facts.frames_integrated = 120;
  // ImageBuf takes width, height and channels in that order; 4 by 3 keeps NAXIS1 and NAXIS2
  // distinguishable, so a swap would show.
  const auto cards = fits_header_cards(ImageBuf(4, 3, 3), facts);
  const std::vector<std::string> want = {
      pad80("SIMPLE  =                    T / conforms to FITS standard"),
      pad80("BITPIX  =                  -32 / IEEE single precision float"),
      pad80("NAXIS   =                    3"),
      pad80("NAXIS1  =                    4 / image width"),
      pad80("NAXIS2  =                    3 / image height"),
      pad80("NAXIS3  =                    3 / colour planes (R,G,B)"),
      pad80("BZERO   =                  0.0"),
      pad80("BSCALE  =                  1.0"),
      pad80("EXPTIME =             3600.000 / total integration [s]"),
      pad80("STACKCNT=                  120 / frames integrated"),
      pad80("SWCREATE=    'Nightloom 0.1.0'"),
      pad80("COMMENT   Processed by Nightloom. Pixel data derives from the input frames."),
      pad80("END"),
  };
  EXPECT_EQ(cards, want);
  // Columns as documented: EXPTIME's value in 23-30, " / " in 31-33, the comment from 34.
  EXPECT_EQ(cards[8].substr(22, 8), "3600.000");
  EXPECT_EQ(cards[8].substr(30, 3), " / ");
  EXPECT_EQ(cards[9].substr(27, 3), "120");
  // A single plane needs one card less, the one for the third axis, so every card from BZERO on
  // moves up by one. The tests below that use one channel therefore find EXPTIME at index 7, not
  // 8.
  EXPECT_EQ(fits_header_cards(ImageBuf(4, 3, 1), facts).size(), 12u);
}

// Optional text cards sit between STACKCNT and SWCREATE, and HISTORY cards come just before END,
// so the indices below depend on which facts are set.
TEST(FitsWriter, TextValues) {
  FitsHeaderFacts facts;
  facts.object = "Cat's Eye Nebula";
  facts.telescope = "A telescope with a long name";
  facts.instrument = std::string(90, 'x');
  facts.history = {std::string(75, 'h'), "caf\xC3\xA9 \x01"};
  facts.exposure_seconds = 0.5;
  const auto cards = fits_header_cards(ImageBuf(2, 2, 1), facts);
  // 12 cards for one plane, 3 for object, telescope and instrument, and 2 for history. The count
  // also shows that the 75-character history is cut, not continued on a further card.
  ASSERT_EQ(cards.size(), 17u);
  EXPECT_EQ(cards[7], pad80("EXPTIME =                0.500 / total integration [s]"));
  // 19 characters quoted, right-aligned to end in column 30.
  EXPECT_EQ(cards[9], pad80("OBJECT  =  'Cat''s Eye Nebula'"));
  // 28 characters and two quotes make 30, too many to end in column 30, so the value starts in
  // column 11 and runs on to column 40.
  EXPECT_EQ(cards[10], pad80("TELESCOP= 'A telescope with a long name'"));
  // 90 characters: cut to 68 so that the closing quote stays in column 80.
  EXPECT_EQ(cards[11], "INSTRUME= '" + std::string(68, 'x') + "'");
  EXPECT_EQ(cards[14], "HISTORY   " + std::string(70, 'h'));
  // Accented letters lose their marks; a control byte has no plain form.
  EXPECT_EQ(cards[15], pad80("HISTORY   cafe ?"));
  // A doubled quote is never split by the cut.
  facts.object = std::string(67, 'a') + "'b";
  // The quote is written doubled, so 67 letters and the pair would take 69 places where 68 are
  // free. The pair is dropped whole, and the closing quote lands in column 79 with a space after
  // it. Half a pair would have read as the end of the string.
  EXPECT_EQ(fits_header_cards(ImageBuf(2, 2, 1), facts)[9], "OBJECT  = '" + std::string(67, 'a') + "' ");
  // Text values take the same plain forms.
  facts.object = "M 51 \xC2\xB7 Whirlpool";
  EXPECT_EQ(fits_header_cards(ImageBuf(2, 2, 1), facts)[9], pad80("OBJECT  =   'M 51 - Whirlpool'"));
  // Exposure forms.
  facts.exposure_seconds = std::numeric_limits<double>::quiet_NaN();
  // Not a number is written as bare text, right-aligned to column 30 like a number; only those 30
  // columns are compared.
  EXPECT_EQ(fits_header_cards(ImageBuf(2, 2, 1), facts)[7].substr(0, 30), "EXPTIME =                  NaN");
}

// History texts are written in their plain ASCII form, and only then cut
// after 70 bytes: a middle dot is "-", never "?", and a character is never
// split by the cut.
TEST(FitsWriter, HistoryInPlainAscii) {
  const std::string dot = "\xC2\xB7";  // middle dot
  const std::string dash = "\xE2\x80\x94";  // em dash
  struct Case {
    std::string text;
    std::string card;
  };
  // Where a literal is split before "0.5", the split is needed: a hex escape takes in every hex
  // digit that follows, so the 0 would join \x97. The last case shows that a three-byte character
  // without a plain form gives one "?", not three.
  const std::vector<Case> cases = {
      {"Calibration: OSC " + dot + " 30 frames", "Calibration: OSC - 30 frames"},
      {"Stacked 14 " + dot + " rejected 1.7 %", "Stacked 14 - rejected 1.7 %"},
      {"Rejection at 3.0 \xCF\x83 " + dash + " winsorized", "Rejection at 3.0 sigma - winsorized"},
      {"Rotated 12.5\xC2\xB0, scale \xC3\x97" "0.5", "Rotated 12.5deg, scale x0.5"},
      // 68 ASCII bytes and a dot: the dot's form is the 70th byte.
      {std::string(68, 'h') + " " + dot + " tail", std::string(68, 'h') + " -"},
      // 69 ASCII bytes and "\xE2\x80\xA6": its form is cut after its first dot.
      {std::string(69, 'h') + "\xE2\x80\xA6", std::string(69, 'h') + "."},
      {"\xE4\xB8\xAD" "x", "?x"},
  };
  for (const Case& c : cases) {
    FitsHeaderFacts facts;
    facts.history = {c.text};
    const auto cards = fits_header_cards(ImageBuf(2, 2, 1), facts);
    // 12 cards for one plane and one HISTORY card, which puts the history at index 11 and END at
    // 12.
    ASSERT_EQ(cards.size(), 13u);
    EXPECT_EQ(cards[11], pad80("HISTORY   " + c.card)) << c.text;
    // Bytes above 0x7F fail this whether char is signed (negative, below 0x20) or unsigned.
    for (const char ch : cards[11]) ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << c.text;
  }
}

TEST(FitsWriter, BlocksPaddingAndBigEndianPlanes) {
  testsupport::TempDir dir;
  ImageBuf img(3, 2, 3);
  // Values differ from sample to sample, so a sample written in the wrong place cannot match by
  // chance.
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i) - 4.5f;
  img.data[5] = std::numeric_limits<float>::quiet_NaN();
  img.data[6] = 7.25f;
  ASSERT_TRUE(write_fits(dir.file("a.fits"), img, {}));
  const test::Bytes b = test::file_bytes(dir.file("a.fits"));
  // One block of header and one of data: 3 * 2 * 3 samples of 4 bytes are 72 bytes, filled up to
  // 2880.
  ASSERT_EQ(b.size(), 2u * 2880);
  // 13 cards, then spaces to the block's end.
  EXPECT_EQ(header_text(b, 13).substr(12 * 80, 3), "END");
  for (std::size_t i = 13 * 80; i < 2880; ++i) ASSERT_EQ(b[i], ' ') << i;
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    // The most significant byte comes first. Sample 6 is 7.25, or 0x40E80000, so bytes 2904 to
    // 2907 hold 40 E8 00 00. Each byte is widened before its shift, since a shift by 24 could
    // overflow int.
    const std::uint32_t bits = (std::uint32_t{b[2880 + 4 * i]} << 24) | (std::uint32_t{b[2881 + 4 * i]} << 16) |
                               (std::uint32_t{b[2882 + 4 * i]} << 8) | b[2883 + 4 * i];
    // Bits are compared, not floats, because the NaN in sample 5 is unequal to itself.
    EXPECT_EQ(bits, std::bit_cast<std::uint32_t>(img.data[i])) << i;
  }
  // The data unit is padded with zero bytes, unlike the header, which is padded with spaces.
  for (std::size_t i = 2880 + 72; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(FitsWriter, ThirtySixCardsFillOneBlock) {
  testsupport::TempDir dir;
  FitsHeaderFacts facts;
  // An RGB header without history has 13 cards, so 23 notes make 36, and 36 * 80 is exactly 2880
  // bytes.
  facts.history.assign(36 - 13, "note");
  ASSERT_EQ(fits_header_cards(ImageBuf(1, 1, 3), facts).size(), 36u);
  ASSERT_TRUE(write_fits(dir.file("a.fits"), ImageBuf(1, 1, 3), facts));
  // A header that ends on the block boundary gets no extra blank block; the second block holds the
  // 12 data bytes.
  EXPECT_EQ(fs::file_size(dir.file("a.fits")), 2u * 2880);
  facts.history.push_back("one more");
  ASSERT_TRUE(write_fits(dir.file("b.fits"), ImageBuf(1, 1, 3), facts));
  EXPECT_EQ(fs::file_size(dir.file("b.fits")), 3u * 2880);
  const test::Bytes b = test::file_bytes(dir.file("b.fits"));
  // The 37th card is END, alone at the start of the second header block.
  EXPECT_EQ(std::string(b.begin() + 2880, b.begin() + 2883), "END");
}

TEST(FitsWriter, MegapixelDataPadding) {
  testsupport::TempDir dir;
  ASSERT_TRUE(write_fits(dir.file("m.fits"), ImageBuf(1000, 1000, 3), {}));
  // 12,000,000 data bytes = 4166 blocks + 1920, so 960 zero bytes follow.
  EXPECT_EQ(fs::file_size(dir.file("m.fits")), 2880u + 12000000u + 960u);
}

TEST(FitsWriter, MissingFolderNamesTheFileWithTheSystemSentenceAndNoFile) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "absent" / "a.fits").string();
  // The parent folder is not made by write_fits, and the message carries the path as the caller
  // gave it.
  const auto r = write_fits(path, ImageBuf(1, 1, 1), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not create " + path + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

bool have_astropy() {
  // Zero means that the shell ran and both imports worked. The interpreter is the same one that
  // runs the script below, so the probe speaks for it.
  return std::system("/usr/bin/python3 -c 'import astropy.io.fits, numpy' >/dev/null 2>&1") == 0;
}

TEST(FitsWriter, AstropyReadsHeaderAndSamplesBack) {
  if (!have_astropy()) GTEST_SKIP() << "astropy is not installed";
  testsupport::TempDir dir;
  ImageBuf img = test::test_picture(37, 21, 3);
  // The indices are channel, x, y. The NaN is the first sample and 3.5 at (2, 36, 20) is the last,
  // so the marked values reach both ends of the data.
  img.at(0, 0, 0) = std::numeric_limits<float>::quiet_NaN();
  img.at(1, 5, 7) = -0.75f;
  img.at(2, 36, 20) = 3.5f;
  FitsHeaderFacts facts;
  facts.object = "Cat's Eye Nebula";
  facts.telescope = "Newton 200/1000";
  facts.instrument = std::string(90, 'c');
  facts.exposure_seconds = 3600.0;
  facts.frames_integrated = 120;
  facts.history = {"calibrated with 20 darks", std::string(80, 'z')};
  const fs::path path = dir.file("stack.fits");
  ASSERT_TRUE(write_fits(path, img, facts));
  // astropy writes what it read as raw float32 bits, in its own axis order.
  const std::string script = R"PY(
import sys, numpy as np
from astropy.io import fits
with fits.open(sys.argv[1]) as f:
    assert len(f) == 1
    h = f[0].header
    d = f[0].data
    assert d.dtype == np.dtype('>f4'), d.dtype
    assert d.shape == (3, 21, 37), d.shape
    assert h['OBJECT'] == "Cat's Eye Nebula", repr(h['OBJECT'])
    assert h['TELESCOP'] == 'Newton 200/1000'
    assert h['INSTRUME'] == 'c' * 68
    assert h['EXPTIME'] == 3600.0 and h['STACKCNT'] == 120
    assert h['SWCREATE'] == 'Nightloom 0.1.0'
    # Commentary text starts in column 11; FITS readers take columns 9-80.
    assert list(h['HISTORY']) == ['  calibrated with 20 darks', '  ' + 'z' * 70], list(h['HISTORY'])
    d.astype('<f4').tofile(sys.argv[2])
)PY";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(dir.file("check.py")) << script;
  const std::string cmd = "/usr/bin/python3 '" + dir.file("check.py").string() + "' '" + path.string() + "' '" +
                          dir.file("raw.bin").string() + "'";
  // A failed assert in the script ends Python with a nonzero status, so this one check covers all
  // of them.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const test::Bytes raw = test::file_bytes(dir.file("raw.bin"));
  // Must hold before the loop, which copies from raw without a bounds check.
  ASSERT_EQ(raw.size(), img.data.size() * 4);
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    std::uint32_t bits = 0;
    // The script stored little-endian floats, so the copied bits match on a little-endian host.
    std::memcpy(&bits, raw.data() + 4 * i, 4);
    ASSERT_EQ(bits, std::bit_cast<std::uint32_t>(img.data[i])) << i;
  }
}

TEST(FitsWriter, FitsverifyFindsNoProblems) {
  if (std::system("command -v fitsverify >/dev/null 2>&1") != 0) GTEST_SKIP() << "fitsverify is not installed";
  testsupport::TempDir dir;
  FitsHeaderFacts facts;
  facts.object = "Cat's Eye Nebula";
  facts.instrument = std::string(90, 'i');
  facts.history = {"one", std::string(90, 'h')};
  // One and three channels give the two header shapes, without and with the third axis.
  for (const std::size_t channels : {1u, 3u}) {
    const fs::path path = dir.file("v" + std::to_string(channels) + ".fits");
    ASSERT_TRUE(write_fits(path, test::test_picture(40, 30, channels), facts));
    // The order of the redirections matters: stdout goes to the file first, then stderr follows
    // it, so the failure message below shows both.
    const std::string cmd = "fitsverify -q -e '" + path.string() + "' > '" + dir.file("out.txt").string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(dir.file("out.txt"));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("verification OK"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace nightloom::exporting
