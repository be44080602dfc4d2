// The fixture writer, read back by a small independent card reader and,
// where Debian's astropy is installed, by astropy itself.
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::testsupport::fits {
namespace {

// ---- an independent reader, just enough for these checks ----

struct ParsedCard {
  // Trimmed of its padding, so it compares equal to the plain keyword.
  std::string key;
  std::string value;  // string values unquoted, others trimmed text
  // Tells a quoted '12' from a bare 12, whose value texts are the same.
  bool is_string = false;
};

// One header and data unit as found in the file. Offsets count from the start of the file, and
// stored holds the raw numbers with neither BZERO nor BSCALE applied.
struct ParsedHdu {
  std::vector<ParsedCard> cards;
  std::size_t header_bytes = 0;
  std::size_t data_offset = 0;
  std::vector<double> stored;

  // Gives the first card with this key, or null; the pointer is valid while the card list is
  // unchanged.
  [[nodiscard]] const ParsedCard* find(const std::string& key) const {
    for (const auto& c : cards)
      if (c.key == key) return &c;
    return nullptr;
  }
  // The key must be present and hold a number, since the result of find is used directly.
  [[nodiscard]] long long integer(const std::string& key) const { return std::stoll(find(key)->value); }
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  // A text of blanks only has no first character to cut from, so it becomes empty.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

ParsedCard parse_card(const std::string& card) {
  ParsedCard out;
  out.key = trim(card.substr(0, 8));
  // Without "= " in columns 9 and 10 the card has no value, as with COMMENT, HISTORY and END; only
  // the key is kept.
  if (card.substr(8, 2) != "= ") return out;
  const std::string rest = card.substr(10);
  const auto first = rest.find_first_not_of(' ');
  if (first != std::string::npos && rest[first] == '\'') {
    out.is_string = true;
    for (std::size_t i = first + 1; i < rest.size(); ++i) {
      if (rest[i] == '\'') {
        // A doubled quote stands for one quote and does not end the string; the extra step passes
        // over the second. So 'O''Hara ' is read as O'Hara, once the trailing blank is dropped as
        // padding.
        if (i + 1 < rest.size() && rest[i + 1] == '\'') {
          out.value += '\'';
          ++i;
          continue;
        }
        break;
      }
      out.value += rest[i];
    }
    while (!out.value.empty() && out.value.back() == ' ') out.value.pop_back();
  } else {
    // The slash starts the card's comment. This cut is made only for unquoted values, so a slash
    // inside a string is kept.
    out.value = trim(rest.substr(0, rest.find('/')));
  }
  return out;
}

template <class T>
T read_be(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U bits = 0;
  // Most significant byte first, gathered in an unsigned type so that the sign appears only in the
  // final bit cast: FF FE read as a 16-bit integer is -2.
  for (std::size_t i = 0; i < sizeof(T); ++i) bits = static_cast<U>((bits << 8) | p[i]);
  return std::bit_cast<T>(bits);
}

// Walks the units one after another: cards up to END, padding to a full block, then the samples
// and their padding. The position is always a multiple of 2880 when a unit starts.
std::vector<ParsedHdu> parse_file(const std::vector<std::uint8_t>& bytes) {
  std::vector<ParsedHdu> hdus;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    ParsedHdu hdu;
    const std::size_t start = pos;
    for (bool end = false; !end;) {
      EXPECT_LE(pos + 80, bytes.size());
      // The expectation above records the failure but does not stop, so this return keeps the next
      // read inside the buffer.
      if (pos + 80 > bytes.size()) return hdus;
      const std::string card(reinterpret_cast<const char*>(bytes.data() + pos), 80);
      pos += 80;
      hdu.cards.push_back(parse_card(card));
      end = hdu.cards.back().key == "END";
    }
    // Rounds up to the next block of 2880 bytes: seven cards end at 560 and the data starts at
    // 2880; an exact multiple stays.
    pos = (pos + 2879) / 2880 * 2880;
    hdu.header_bytes = pos - start;
    hdu.data_offset = pos;
    const long long bitpix = hdu.integer("BITPIX");
    const long long naxis = hdu.integer("NAXIS");
    // With no axes there is no data; starting from 1 would count one sample for the empty product.
    std::size_t count = naxis > 0 ? 1 : 0;
    for (long long i = 1; i <= naxis; ++i) count *= static_cast<std::size_t>(hdu.integer("NAXIS" + std::to_string(i)));
    // Negative BITPIX marks floating point, and its size is the magnitude: -32 is four bytes.
    const std::size_t size = static_cast<std::size_t>(std::llabs(bitpix) / 8);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = bytes.data() + pos + i * size;
      switch (bitpix) {
        // Eight-bit samples are unsigned, unlike the wider integer types below.
        case 8: hdu.stored.push_back(*p); break;
        case 16: hdu.stored.push_back(read_be<std::int16_t>(p)); break;
        case 32: hdu.stored.push_back(read_be<std::int32_t>(p)); break;
        case 64: hdu.stored.push_back(static_cast<double>(read_be<std::int64_t>(p))); break;
        case -32: hdu.stored.push_back(read_be<float>(p)); break;
        case -64: hdu.stored.push_back(read_be<double>(p)); break;
        default: ADD_FAILURE() << "bitpix " << bitpix;
      }
    }
    pos += (count * size + 2879) / 2880 * 2880;
    hdus.push_back(std::move(hdu));
  }
  return hdus;
}

// Keeps file order and duplicates, so tests can compare the exact sequence of cards.
std::vector<std::string> keys(const ParsedHdu& hdu) {
  std::vector<std::string> out;
  for (const auto& c : hdu.cards) out.push_back(c.key);
  return out;
}

std::string pad80(std::string s) {
  s.resize(80, ' ');
  return s;
}

// A 5 x 3 picture of three planes with values on exact steps of 1/255.
ImageBuf sample_picture(std::size_t channels) {
  ImageBuf image(5, 3, channels);
  // 37 shares no factor with 256, so the first 256 samples all differ and a swapped row or plane
  // shows up. A single plane reaches 225 / 255, which is 57825 at a white of 65535 and so beyond
  // the signed 16-bit range.
  for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<float>((i * 37) % 256) / 255.0f;
  return image;
}

TEST(FitsCards, FixedFormatCardsAreExact) {
  struct Case {
    Card card;
    std::string want;
  };
  // Numbers and logicals end in column 30. Strings are padded to eight characters inside the
  // quotes, with a doubled quote counting as two, so O''Hara gets one blank. A raw value is
  // written unchanged.
  const std::vector<Case> cases = {
      {{"SIMPLE", true, "conforms to the FITS standard"},
       "SIMPLE  =                    T / conforms to the FITS standard"},
      {{"NAXIS1", std::int64_t{4144}, ""}, "NAXIS1  =                 4144"},
      {{"OBJECT", std::string("M 31"), ""}, "OBJECT  = 'M 31    '"},
      {{"OBSERVER", std::string("O'Hara"), "who"}, "OBSERVER= 'O''Hara ' / who"},
      {{"EXPTIME", 30.0, "[s]"}, "EXPTIME =                 30.0 / [s]"},
      {{"GAIN", 0.1, ""}, "GAIN    =                  0.1"},
      {{"BIG", 1e20, ""}, "BIG     =                1E+20"},
      {{"NEG", -2.5e-7, ""}, "NEG     =             -2.5E-07"},
      {{"FLIPPED", false, ""}, "FLIPPED =                    F"},
      {{"COMMENT", NoValue{}, "made by a test"}, "COMMENT made by a test"},
      {{"HISTORY", NoValue{}, ""}, "HISTORY"},
      {{"EXPOSURE", RawValue{"1.5D2 / odd exponent"}, ""}, "EXPOSURE= 1.5D2 / odd exponent"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_card(c.card), pad80(c.want)) << c.want;
  const std::string long_text(100, 'x');
  const std::string cut = format_card({"NOTES", long_text, ""});
  EXPECT_EQ(cut.size(), 80u);
  // The 100 characters cannot fit one card, so the text must be cut while the card keeps its 80
  // bytes and its opening form.
  EXPECT_EQ(cut.substr(0, 12), "NOTES   = 'x");
}

TEST(FitsWriter, EveryBitpixRoundTripsThroughAnIndependentReader) {
  struct Case {
    int bitpix;
    bool unsigned_offset;
    double white;
    std::optional<double> bzero;
  };
  // The offset applies to 16 and 32 bits only; the 64-bit case asks for unsigned_offset too but
  // expects no BZERO card. The white values are what a sample of 1.0 is scaled to.
  const std::vector<Case> cases = {
      {8, true, 255, std::nullopt},         {16, true, 65535, 32768.0}, {16, false, 65535, std::nullopt},
      {32, true, 4294967295.0, 2147483648.0}, {64, true, 65535, std::nullopt}, {-32, true, 1, std::nullopt},
      {-64, true, 1, std::nullopt},
  };
  const ImageBuf picture = sample_picture(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "BITPIX " << c.bitpix << (c.unsigned_offset ? " unsigned" : " signed"));
    FitsFile file;
    EncodeOptions options;
    options.bitpix = c.bitpix;
    options.unsigned_offset = c.unsigned_offset;
    file.primary = image_hdu(picture, options);
    file.primary.cards.push_back({"INSTRUME", std::string("Test camera"), "made up"});
    const std::vector<std::uint8_t> bytes = encode(file);
    EXPECT_EQ(bytes.size() % 2880, 0u);
    const auto hdus = parse_file(bytes);
    ASSERT_EQ(hdus.size(), 1u);
    const ParsedHdu& h = hdus[0];
    // The structural keywords come first and in this order, then the scaling pair, then the
    // caller's own cards and END. EXTEND is missing because the file has no extensions.
    std::vector<std::string> want_keys = {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2"};
    if (c.bzero) {
      want_keys.push_back("BZERO");
      want_keys.push_back("BSCALE");
      EXPECT_EQ(std::stod(h.find("BZERO")->value), *c.bzero);
    }
    want_keys.push_back("INSTRUME");
    want_keys.push_back("END");
    EXPECT_EQ(keys(h), want_keys);
    EXPECT_EQ(h.integer("BITPIX"), c.bitpix);
    EXPECT_EQ(h.integer("NAXIS1"), 5);
    EXPECT_EQ(h.integer("NAXIS2"), 3);
    EXPECT_EQ(h.find("INSTRUME")->value, "Test camera");
    ASSERT_EQ(h.stored.size(), 15u);
    const double zero = c.bzero.value_or(0);
    for (std::size_t i = 0; i < 15; ++i) {
      // BSCALE is not applied here, so the check relies on a scale of 1. For unsigned 16-bit data,
      // a stored -32768 means 0.
      const double physical = zero + h.stored[i];
      const double want = static_cast<double>(picture.data[i]) * c.white;
      if (c.bitpix == -32 || c.bitpix == -64) {
        // Widening a float to double is exact, so plain equality is the right test for both
        // floating formats.
        EXPECT_EQ(physical, static_cast<double>(picture.data[i]));
      } else if (!c.unsigned_offset && want > 32767) {
        EXPECT_EQ(physical, 32767.0);  // a signed 16-bit file saturates
      } else {
        EXPECT_EQ(physical, std::round(want)) << i;
      }
    }
  }
}

TEST(FitsWriter, StoredValuesRoundAndSaturateAtTheTypesRange) {
  struct Case {
    int bitpix;
    std::vector<double> in, out;
  };
  // Halves go away from zero (0.5 to 1, -1.5 to -2, 2.5 to 3), values past the range stop at its
  // end, and NaN becomes 0 in the integer formats.
  const std::vector<Case> cases = {
      {8, {-5, 0.5, 254.4, 300, NAN}, {0, 1, 254, 255, 0}},
      {16, {-40000, -1.5, 2.5, 40000, NAN}, {-32768, -2, 3, 32767, 0}},
      {32, {-3e9, 7, 3e9, NAN, 1}, {-2147483648.0, 7, 2147483647.0, 0, 1}},
  };
  for (const Case& c : cases) {
    FitsFile file;
    file.primary.bitpix = c.bitpix;
    file.primary.axes = {static_cast<std::int64_t>(c.in.size()), 1};
    file.primary.stored = c.in;
    // Plain vector equality works here because no expected output is NaN, which would not equal
    // itself.
    EXPECT_EQ(parse_file(encode(file))[0].stored, c.out) << c.bitpix;
  }
}

TEST(FitsWriter, PlanesRowOrderAndExtensions) {
  const ImageBuf rgb = sample_picture(3);
  FitsFile file;
  EncodeOptions options;
  options.bitpix = -32;
  options.bottom_up = true;
  file.primary.axes = {};  // no data in the primary HDU
  file.extensions.push_back(image_hdu(rgb, options));
  file.extensions[0].cards.push_back({"EXTNAME", std::string("SCI"), ""});
  const auto bytes = encode(file);
  const auto hdus = parse_file(bytes);
  ASSERT_EQ(hdus.size(), 2u);
  // A primary unit without axes still needs its own header block, and EXTEND appears because an
  // extension follows.
  EXPECT_EQ(keys(hdus[0]), (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "EXTEND", "END"}));
  EXPECT_EQ(hdus[0].header_bytes, 2880u);
  // One block for the primary header, none for its data and one for the extension header: 2 x 2880
  // = 5760.
  EXPECT_EQ(hdus[1].data_offset, 5760u);
  EXPECT_EQ(keys(hdus[1]), (std::vector<std::string>{"XTENSION", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS3",
                                                      "PCOUNT", "GCOUNT", "EXTNAME", "END"}));
  EXPECT_EQ(hdus[1].find("XTENSION")->value, "IMAGE");
  EXPECT_EQ(hdus[1].integer("NAXIS3"), 3);
  ASSERT_EQ(hdus[1].stored.size(), 45u);
  // Plane c, file row r holds picture row 2 - r.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t x = 0; x < 5; ++x)
        EXPECT_EQ(hdus[1].stored[c * 15 + r * 5 + x], static_cast<double>(rgb.at(c, x, 2 - r)));
  // The 45 floats take 180 bytes, padded to one more block.
  EXPECT_EQ(bytes.size(), 5760u + 2880u);
}

TEST(FitsWriter, DamagePatchesThenTruncates) {
  FitsFile file;
  file.primary = image_hdu(sample_picture(1), {});
  const auto clean = encode(file);
  // Cards are 80 bytes long, so the second one starts at 80 and the sixth, BZERO after NAXIS2, at
  // 400. Asserting this first also makes the dereference of find_card's result below valid.
  ASSERT_EQ(find_card(clean, "BITPIX"), 80u);
  ASSERT_EQ(find_card(clean, "BZERO"), 400u);
  EXPECT_EQ(std::string(clean.begin() + 400, clean.begin() + 430), "BZERO   =                32768");
  EXPECT_FALSE(find_card(clean, "NAXIS3").has_value());
  Damage damage;
  damage.patches.push_back({*find_card(clean, "BITPIX"), "BITPIX  =                   12"});
  // A patch past the end makes the file longer: ten filler bytes and two of text add 12, and the
  // first filler byte is checked to be zero.
  damage.patches.push_back({clean.size() + 10, "xy"});
  const auto patched = encode(file, damage);
  ASSERT_EQ(patched.size(), clean.size() + 12);
  EXPECT_EQ(std::string(patched.begin() + 80, patched.begin() + 110), "BITPIX  =                   12");
  EXPECT_EQ(patched[clean.size()], 0);
  EXPECT_EQ(patched.back(), 'y');
  // Keeps the 2880-byte header and 20 bytes of data. The cut is applied after the patches, so it
  // also removes the one past the end.
  damage.truncate_to = 2900;
  const auto cut = encode(file, damage);
  ASSERT_EQ(cut.size(), 2900u);
  // Everything behind the 30 patched characters must match the undamaged file up to the cut.
  EXPECT_TRUE(std::equal(cut.begin() + 110, cut.end(), clean.begin() + 110));
}

TEST(TempDirAndFiles, PrivateFolderIsRemovedWithItsFiles) {
  std::filesystem::path kept;
  {
    // The inner scope ends the folder's life before the final check that it is gone.
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    // The mask leaves only the permission bits: full access for the owner, none for group and
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    FitsFile file;
    file.primary = image_hdu(sample_picture(1), {});
    ASSERT_TRUE(write_file(dir.file("a.fits"), file).has_value());
    std::ifstream in(dir.file("a.fits"), std::ios::binary);
    const std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(back, encode(file));
    // Moving hands over the folder and leaves the source with an empty path, so from here the
    // removal belongs to the new object.
    TempDir moved = std::move(dir);
    EXPECT_EQ(moved.path(), kept);
    EXPECT_TRUE(dir.path().empty());
    // The parent folder does not exist, so opening the file must fail and the error must name the
    // whole path.
    const auto failed = write_file(kept / "missing" / "b.fits", file);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "cannot create " + (kept / "missing" / "b.fits").string());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// ---- astropy cross-check ----

bool have_astropy() { return std::system("/usr/bin/python3 -c 'import astropy.io.fits' >/dev/null 2>&1") == 0; }

// Prints one JSON entry per unit, with its cards as keyword and value pairs and its pixels
// flattened in file order. Undefined card values become null because JSON cannot hold astropy's
// marker for them. Astropy applies BZERO and BSCALE itself, so the numbers are physical values.
constexpr const char* astropy_dump = R"(import json, sys
from astropy.io import fits
out = []
with fits.open(sys.argv[1]) as hdul:
    for hdu in hdul:
        cards = [[c.keyword, c.value if not isinstance(c.value, fits.card.Undefined) else None] for c in hdu.header.cards]
        data = None if hdu.data is None else [float(v) for v in hdu.data.ravel()]
        out.append({"cards": cards, "data": data})
print(json.dumps(out))
)";

TEST(FitsWriter, AstropyReadsTheSameHeaderAndPixels) {
  if (!have_astropy()) GTEST_SKIP() << "/usr/bin/python3 with astropy is not installed";
  TempDir dir;
  const ImageBuf mono = sample_picture(1);
  const ImageBuf rgb = sample_picture(3);
  FitsFile file;
  file.primary = image_hdu(mono, {});  // 16-bit unsigned through BZERO
  // Replaces the whole card list. BZERO and BSCALE are still expected below, so they do not depend
  // on cards held here.
  file.primary.cards = {{"OBJECT", std::string("NGC 7000"), "target"},
                        {"OBSERVER", std::string("O'Hara"), ""},
                        {"EXPTIME", 120.5, "[s]"},
                        {"CCD-TEMP", -10.0, ""},
                        {"XBINNING", std::int64_t{2}, ""},
                        {"ROWORDER", std::string("TOP-DOWN"), ""},
                        {"FLIPPED", true, ""}};
  EncodeOptions f32;
  f32.bitpix = -32;
  file.extensions.push_back(image_hdu(rgb, f32));
  file.extensions[0].cards.push_back({"EXTNAME", std::string("COLOUR"), ""});
  ASSERT_TRUE(write_file(dir.file("x.fits"), file).has_value());
  {
    // The stream closes at the end of this scope, so the script is fully written before Python
    // runs it.
    std::ofstream script(dir.file("dump.py"));
    script << astropy_dump;
  }
  const std::string command =
      "/usr/bin/python3 " + dir.file("dump.py").string() + " " + dir.file("x.fits").string() + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  // Reads until the end of the output before pclose waits for the process; a child blocked on a
  // full pipe would never exit.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  // A script that failed gives a nonzero status, caught here before its partial output is parsed.
  ASSERT_EQ(::pclose(pipe), 0) << text;
  const auto parsed = json::parse_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Json& hdus = *parsed;
  ASSERT_EQ(hdus.size(), 2u);

  const Json& primary = hdus[0]["cards"];
  std::map<std::string, Json> p;
  // The map sorts its keys, so the file order of the cards is kept separately.
  std::vector<std::string> order;
  for (const Json& c : primary) {
    order.push_back(c[0].get<std::string>());
    p[c[0].get<std::string>()] = c[1];
  }
  // EXTEND stands after the axes and before the scaling pair here, since this file has an
  // extension.
  EXPECT_EQ(order, (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "EXTEND", "BZERO",
                                             "BSCALE", "OBJECT", "OBSERVER", "EXPTIME", "CCD-TEMP", "XBINNING",
                                             "ROWORDER", "FLIPPED"}));
  EXPECT_EQ(p["OBJECT"], "NGC 7000");
  EXPECT_EQ(p["OBSERVER"], "O'Hara");
  EXPECT_EQ(p["EXPTIME"].get<double>(), 120.5);
  EXPECT_EQ(p["CCD-TEMP"].get<double>(), -10.0);
  EXPECT_EQ(p["XBINNING"].get<int>(), 2);
  EXPECT_EQ(p["FLIPPED"], true);
  const Json& mono_data = hdus[0]["data"];
  ASSERT_EQ(mono_data.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    // Astropy has already added the offset, so the values compare directly with the picture scaled
    // to 65535.
    EXPECT_EQ(mono_data[i].get<double>(), std::round(static_cast<double>(mono.data[i]) * 65535)) << i;
  }
  const Json& ext = hdus[1];
  EXPECT_EQ(ext["cards"][0][0], "XTENSION");
  EXPECT_EQ(ext["cards"][0][1], "IMAGE");
  ASSERT_EQ(ext["data"].size(), 45u);
  // Floats pass through JSON as doubles printed with enough digits to read back unchanged, so
  // exact equality holds for all three planes.
  for (std::size_t i = 0; i < 45; ++i) EXPECT_EQ(ext["data"][i].get<double>(), static_cast<double>(rgb.data[i])) << i;
}

}  // namespace
}  // namespace nightloom::testsupport::fits
