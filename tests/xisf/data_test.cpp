/*
 * Checks how pixel bytes travel from an XISF file to normalised floats, both stage by stage and
 * along the read path. The free tests call the unshuffle, convert, deinterleave and base64
 * functions directly with small inputs whose results can be worked out by hand. The XisfBlock
 * tests mostly write a fixture file and pass it to block_of, which runs signature, XML, image,
 * location and compression parsing before it reads the data block. Others hand bytes straight to
 * decompress_block, which skips the checks made around it on that path, so the same short output
 * can fail in one and succeed in the other.
 */
#include "xisf/data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../engine/with_threads.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/xisf_writer.hpp"
#include "xisf/codecs.hpp"

namespace nightloom::xisf {
namespace {

namespace tx = testsupport::xisf;
using testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 neighbouring bytes all differ, so
// shifted or swapped output shows up in a comparison. The pattern repeats every 256 bytes, which
// also lets the codecs shrink it.
Bytes iota_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// The data block of a fixture file, found through the header steps that
// precede it in a full read.
std::expected<Bytes, XisfError> block_of(const std::filesystem::path& p, std::uint64_t expected) {
  // Every step returns its own error at once, so a test sees the message of the first step that
  // fails.
  auto text = read_signature(p);
  if (!text) return std::unexpected(text.error());
  auto root = parse_xml(*text);
  // The parser reports plain text, which is wrapped here to become an XisfError; the other steps
  // already return one.
  if (!root) return std::unexpected(XisfError::malformed(root.error()));
  const XmlElement* image = find_image_element(*root);
  if (!image) return std::unexpected(XisfError::no_image());
  auto location = parse_location(*image);
  if (!location) return std::unexpected(location.error());
  // The result of parse_compression is passed on unchecked: an attribute without a size does not
  // fail here but leaves the block to be read as raw bytes.
  return read_data_block(p, *location, parse_compression(*image), expected);
}

// GoogleTest builds a new fixture object for every test, so each starts with its own directory
// member and a file count of zero.
class XisfBlock : public ::testing::Test {
 protected:
  // Writes the fixture under a fresh name and reads its block back. The expected argument is the
  // byte count the image needs, which may differ on purpose from the size of the fixture's data.
  std::expected<Bytes, XisfError> read(const tx::ImageFixture& fixture, std::uint64_t expected) {
    const auto p = dir_.file(fmt::format("f{}.xisf", count_++));
    EXPECT_TRUE(tx::write(p, fixture));
    return block_of(p, expected);
  }
  std::string failure(const tx::ImageFixture& fixture, std::uint64_t expected) {
    const auto r = read(fixture, expected);
    EXPECT_FALSE(r);
    // EXPECT_FALSE does not end the function, so an unexpected success still gets here. Calling
    // error() on it would be undefined, hence the placeholder text.
    return r ? std::string("(no failure)") : r.error().message();
  }
  TempDir dir_;
  // Numbers the files, so several reads in one test do not overwrite each other.
  int count_ = 0;
};

TEST(XisfShuffle, UnshufflesWholeItemsAndKeepsTheTail) {
  // Shuffled data holds the first byte of all items, then the second byte of all items. With item
  // size 2 the halves 1 3 5 7 and 2 4 6 8 interleave to 1 2, 3 4, 5 6, 7 8.
  EXPECT_EQ(unshuffle_bytes(Bytes{1, 3, 5, 7, 2, 4, 6, 8}, 2), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // Two items of three bytes, the seventh byte copied.
  EXPECT_EQ(unshuffle_bytes(Bytes{1, 4, 2, 5, 3, 6, 7}, 3), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  // Three bytes hold no whole item of four, so everything is tail and is copied as it stands.
  EXPECT_EQ(unshuffle_bytes(Bytes{9, 8, 7}, 4), (Bytes{9, 8, 7}));
  // 1001 bytes leave a tail for every item size below: one byte for 2, 4 and 8, and two bytes for
  // 3.
  const Bytes data = iota_bytes(1001);
  for (const std::size_t item : {2u, 4u, 8u, 3u})
    EXPECT_EQ(unshuffle_bytes(tx::shuffle_bytes(data, item), item), data);
}

// The rule is (value - lower) / (upper - lower), without clamping and with non-finite results set
// to 0. In the last case 1e-17 is lost when added to 2.0, so the bounds are equal; dividing by
// that zero range would give infinity, while a range of 1 gives 3 - 2 = 1.
TEST(XisfConvert, NormalisesEveryFormat) {
  auto u16 = tx::sample_bytes("UInt16", std::vector<double>{0, 32768, 65535});
  u16.push_back(0xAB);  // a trailing partial sample is ignored
  EXPECT_EQ(convert_samples(u16, {XisfSampleFormat::UInt16}, 0, 65535),
            (std::vector<float>{0.0f, 0.50000763f, 1.0f}));
  // 51 / 255 is 0.2. The comparison is exact, so the division must round to the same float as the
  // literal.
  EXPECT_EQ(convert_samples(Bytes{255, 0, 51}, {XisfSampleFormat::UInt8}, 0, 255),
            (std::vector<float>{1.0f, 0.0f, 0.2f}));
  EXPECT_EQ(convert_samples(tx::sample_bytes("UInt32", std::vector<double>{4294967295.0, 0}),
                            {XisfSampleFormat::UInt32}, 0, 4294967295.0),
            (std::vector<float>{1.0f, 0.0f}));
  // UInt64 is divided by 2^64: the largest value rounds to 1, 2^63 gives exactly 0.5.
  EXPECT_EQ(convert_samples(tx::sample_bytes("UInt64", std::vector<double>{18446744073709551615.0,
                                                                           9223372036854775808.0}),
                            {XisfSampleFormat::UInt64}, 0, 18446744073709551616.0),
            (std::vector<float>{1.0f, 0.5f}));

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> floats = {1.5, -0.2, nan, inf, -inf, 65535};
  // With bounds 0 and 1 the finite values pass through even outside that range: 1.5 and -0.2 stay.
  // NaN and both infinities become 0.
  const std::vector<float> plain = {1.5f, -0.2f, 0.0f, 0.0f, 0.0f, 65535.0f};
  EXPECT_EQ(convert_samples(tx::sample_bytes("Float32", floats), {XisfSampleFormat::Float32}, 0, 1),
            plain);
  EXPECT_EQ(convert_samples(tx::sample_bytes("Float64", floats), {XisfSampleFormat::Float64}, 0, 1),
            plain);
  const auto bounded =
      convert_samples(tx::sample_bytes("Float64", floats), {XisfSampleFormat::Float64}, 0, 65535);
  EXPECT_EQ(bounded[5], 1.0f);
  // The quotient is formed in double and narrowed once. Narrowing before the division could round
  // differently and fail this exact comparison.
  EXPECT_EQ(bounded[0], static_cast<float>(1.5 / 65535.0));
  // Finite in 64 bits but beyond the 32-bit range: not finite once narrowed.
  EXPECT_EQ(convert_samples(tx::sample_bytes("Float64", std::vector<double>{1e39, -1e300, 3e38}),
                            {XisfSampleFormat::Float64}, 0, 1),
            (std::vector<float>{0.0f, 0.0f, 3e38f}));
  // The inputs are finite floats, but dividing by 0.5 doubles them to 6e38, beyond the float limit
  // of about 3.4e38. The finite check must therefore apply to the result, not just to the input.
  EXPECT_EQ(convert_samples(tx::sample_bytes("Float32", std::vector<double>{3e38, -3e38, 1.0}),
                            {XisfSampleFormat::Float32}, 0, 0.5),
            (std::vector<float>{0.0f, 0.0f, 2.0f}));
  // A range within the double epsilon counts as 1: only the offset applies.
  EXPECT_EQ(convert_samples(tx::sample_bytes("Float64", std::vector<double>{3.0}),
                            {XisfSampleFormat::Float64}, 2.0, 2.0 + 1e-17),
            std::vector<float>{1.0f});
}

TEST(XisfConvert, SameBitsForOneAndManyThreads) {
  // 300001 is 8 * 37500 + 1, so eight threads cannot get equal shares and an error at the end of a
  // split would show.
  std::vector<double> values(300001);
  // The sine keeps the values within -1e4 and 1e4, the bounds used below, so the results lie
  // between 0 and 1.
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = std::sin(static_cast<double>(i)) * 1e4;
  const Bytes bytes = tx::sample_bytes("Float64", values);
  const auto one = with_threads(
      1, [&] { return convert_samples(bytes, {XisfSampleFormat::Float64}, -1e4, 1e4); });
  const auto many = with_threads(
      8, [&] { return convert_samples(bytes, {XisfSampleFormat::Float64}, -1e4, 1e4); });
  // Exact equality is intended: each sample must depend on its own bytes and the bounds, not on
  // how the work was split.
  EXPECT_EQ(one, many);
  EXPECT_EQ(one[12345], static_cast<float>((values[12345] + 1e4) / 2e4));
}

TEST(XisfDeinterleave, PixelsBecomePlanes) {
  // Two pixels of three channels: 1 10 100 and 2 20 200 become the planes 1 2, 10 20 and 100 200.
  // The arguments after the data are the pixel count and the channel count, in that order.
  EXPECT_EQ(deinterleave(std::vector<float>{1, 10, 100, 2, 20, 200}, 2, 3),
            (std::vector<float>{1, 2, 10, 20, 100, 200}));
  std::vector<float> big(3 * 100000);
  // All indices stay below 2^24, so each is exact as a float and no two elements are equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  const auto planes = deinterleave(big, 100000, 3);
  EXPECT_EQ(planes[2 * 100000 + 99999], big[99999 * 3 + 2]);
  // Channel c of pixel i moves from i * 3 + c to c * 100000 + i. Here index 16 moves to 100005,
  // while the very last element checked above keeps its index, 299999.
  EXPECT_EQ(planes[100000 + 5], big[5 * 3 + 1]);
}

TEST(XisfBase64, DecodesStrictStandardText) {
  EXPECT_EQ(decode_base64("QUJD"), (Bytes{'A', 'B', 'C'}));
  EXPECT_EQ(decode_base64("QUI="), (Bytes{'A', 'B'}));
  EXPECT_EQ(decode_base64("QQ=="), (Bytes{'A'}));
  EXPECT_EQ(decode_base64(""), Bytes{});
  // The symbols + and / stand for 62 and 63 and 8 for 60, giving the bits 111110 111111 111100:
  // the bytes FB and FF, with two zero bits left over.
  EXPECT_EQ(decode_base64("+/8="), (Bytes{0xFB, 0xFF}));
  // These cover lengths that are no multiple of four, too much padding, symbols after padding, and
  // the URL alphabet with - and _. QR== has valid symbols, but the bits left over after its single
  // byte are not zero.
  for (const std::string bad :
       {"QUJ", "QQ", "Q===", "QU=D", "QUI=QUJD", "QUJ-", "QR==", "====", "-_8="}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
  // Offsets count from zero, so the fourth symbol is at offset 3.
  EXPECT_EQ(decode_base64("QUJ*").error(), "invalid symbol '*' at offset 3");
}

TEST_F(XisfBlock, EveryLocationAndCodecGivesTheSamples) {
  // The lambda is called on the spot so that the data can be const. 977 is odd, so the 999 samples
  // are distinct modulo 65536, and they take 1998 bytes.
  const Bytes data = tx::sample_bytes("UInt16", [] {
    std::vector<double> v(999);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 977) % 65536);
    return v;
  }());
  for (const auto where : {tx::Where::Attachment, tx::Where::Inline, tx::Where::Embedded}) {
    for (const auto codec :
         {tx::Codec::None, tx::Codec::Zlib, tx::Codec::Zstd, tx::Codec::Lz4, tx::Codec::Lz4hc}) {
      for (const bool shuffle : {false, true}) {
        // Shuffling is declared as a suffix of the codec name, as in zlib+sh, so an uncompressed
        // block has no place to declare it.
        if (codec == tx::Codec::None && shuffle) continue;
        const auto r = read({.geometry = "999:1:1",
                             .data = data,
                             .where = where,
                             .codec = codec,
                             .shuffle = shuffle,
                             .line_width = 76},
                            data.size());
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(r) << int(where) << "/" << int(codec) << "/" << shuffle << ": "
                       << r.error().message();
        EXPECT_EQ(*r, data) << int(where) << "/" << int(codec) << "/" << shuffle;
      }
    }
  }
}

TEST_F(XisfBlock, AttachmentSizesAreCheckedAgainstTheImageAndTheFile) {
  const Bytes data = iota_bytes(1000);
  // Longer than needed: accepted, the caller uses the first bytes.
  const auto longer = read({.data = data}, 600);
  ASSERT_TRUE(longer);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 600, longer->begin()));
  // One byte more than the block holds is enough to fail; 1000 would pass.
  EXPECT_EQ(failure({.data = data}, 1001), "file is truncated or corrupted");
  // Only 10 bytes are needed, yet the declared length of 5000 must itself fit in the file.
  EXPECT_EQ(failure({.data = data, .location = "attachment:100:5000"}, 10),
            "file is truncated or corrupted");
  // Offset plus length wraps to 1 in 64 bits. A check written as a plain sum would take this range
  // to lie inside the file.
  EXPECT_EQ(failure({.data = data, .location = "attachment:18446744073709551615:2"}, 1),
            "file is truncated or corrupted");
}

TEST_F(XisfBlock, DeclaredSizesAndCodecNamesAreChecked) {
  const Bytes data = iota_bytes(1000);
  EXPECT_EQ(
      failure({.data = data, .codec = tx::Codec::Zlib, .compression = "zlib:2000"}, 1000),
      "the XISF header is malformed: a data block declares 2000 bytes for an image needing 1000");
  // Without a size the attribute is ignored: the compressed bytes fall short as raw data.
  EXPECT_EQ(failure({.data = data, .codec = tx::Codec::Zlib, .compression = "zlib"}, 1000),
            "file is truncated or corrupted");
  // The bytes are stored uncompressed here: the codec name alone decides the outcome, before any
  // decoding.
  EXPECT_EQ(
      failure({.data = data, .compression = "lzma:1000"}, 1000),
      "this XISF uses the lzma compression codec, which Nightloom does not decode; re-save it from "
      "PixInsight with compression disabled");
  // An empty codec name is reported like an unknown one, which leaves two spaces in the sentence.
  EXPECT_EQ(
      failure({.data = data, .compression = ":1000"}, 1000),
      "this XISF uses the  compression codec, which Nightloom does not decode; re-save it from "
      "PixInsight with compression disabled");
  // Codec names ignore letter case and lz4hc decodes like lz4.
  for (const std::string attr : {"LZ4:1000", "lz4hc:1000"}) {
    const auto r = read({.data = data, .codec = tx::Codec::Lz4, .compression = attr}, 1000);
    ASSERT_TRUE(r) << attr;
    EXPECT_EQ(*r, data);
  }
}

TEST_F(XisfBlock, DecodedSizeMustReachTheDeclaredSize) {
  const Bytes data = iota_bytes(1000);
  // Compressed from 900 bytes but declaring 1000: too short.
  tx::ImageFixture short_block{.data = Bytes(data.begin(), data.begin() + 900),
                               .codec = tx::Codec::Zlib,
                               .compression = "zlib:1000"};
  // Zlib itself succeeds with 900 bytes; the failure comes from comparing that count with the
  // declared 1000.
  EXPECT_EQ(failure(short_block, 1000), "file is truncated or corrupted");
  // Compressed from 1000 bytes, declaring 800 for an 800-byte image: cut to 800.
  const auto cut = read({.data = data, .codec = tx::Codec::Zstd, .compression = "zstd:800"}, 800);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, Bytes(data.begin(), data.begin() + 800));
  // An LZ4 block is decoded into exactly the declared room: more output is damage.
  EXPECT_EQ(failure({.data = data, .codec = tx::Codec::Lz4, .compression = "lz4:800"}, 800),
            "compressed pixel data could not be decoded (the LZ4 block is damaged or decodes to "
            "more than 800 "
            "bytes)");
  // Only surplus output is damage for LZ4. These 900 bytes fit into the declared 1000, so the
  // decoder succeeds and the later size check reports the shortfall, as with zlib.
  const Bytes head(data.begin(), data.begin() + 900);
  EXPECT_EQ(failure({.data = head, .codec = tx::Codec::Lz4, .compression = "lz4:1000"}, 1000),
            "file is truncated or corrupted");
  // Declared below the image size: the block falls short of the image.
  EXPECT_EQ(failure({.data = head, .codec = tx::Codec::Zstd, .compression = "zstd:900"}, 1000),
            "file is truncated or corrupted");
}

TEST_F(XisfBlock, ShuffleNeedsAnItemSizeOfTwoOrMore) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Shuffled by hand and packed without the fixture's shuffle flag, so the expected result does
  // not rest on the test helper's own shuffle. In the attribute, 8 is the unpacked size and 2 the
  // item size.
  const Bytes shuffled = {1, 3, 5, 7, 2, 4, 6, 8};
  const auto r =
      read({.data = shuffled, .codec = tx::Codec::Zlib, .compression = "zlib+sh:8:2"}, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, data);
  // Item size 1, or an item larger than the block, leaves the bytes as they are.
  for (const std::string attr : {"zlib+sh:8:1", "zlib+sh:8:9", "zlib+sh:8"}) {
    // With item size 9 the eight bytes hold no whole item, so all of them are tail. A missing item
    // size is no error and also leaves the order unchanged.
    const auto same = read({.data = shuffled, .codec = tx::Codec::Zlib, .compression = attr}, 8);
    ASSERT_TRUE(same) << attr;
    EXPECT_EQ(*same, shuffled) << attr;
  }
}

// Calls decompress_block directly, so these are errors of the decoders and not of the surrounding
// size checks.
TEST_F(XisfBlock, DamagedStreamsGiveTheDecodersSentence) {
  const Bytes data = iota_bytes(5000);
  Bytes zlib = tx::compress(data, tx::Codec::Zlib);
  Bytes bad_zlib = zlib;
  bad_zlib[0] = 0x00;  // not a zlib header
  EXPECT_EQ(decompress_block("zlib", bad_zlib, 5000).error().message(),
            "compressed pixel data could not be decoded (corrupt deflate stream)");
  const Bytes cut_zlib(zlib.begin(), zlib.begin() + static_cast<std::ptrdiff_t>(zlib.size() / 2));
  EXPECT_EQ(decompress_block("zlib", cut_zlib, 5000).error().message(),
            "compressed pixel data could not be decoded (incomplete deflate stream)");
  // Empty input counts as a stream that has not ended, not as a corrupt one.
  EXPECT_EQ(decompress_block("zlib", {}, 5000).error().message(),
            "compressed pixel data could not be decoded (incomplete deflate stream)");
  // Bytes after the end of a zlib stream are ignored.
  Bytes trailing = zlib;
  trailing.insert(trailing.end(), {1, 2, 3});
  // Comparing the expected with a plain value is true only if it holds a value and that value is
  // equal.
  EXPECT_EQ(decompress_block("zlib", trailing, 5000), data);

  const Bytes zstd = tx::compress(data, tx::Codec::Zstd);
  const Bytes cut_zstd(zstd.begin(), zstd.begin() + static_cast<std::ptrdiff_t>(zstd.size() / 2));
  const auto z = decompress_block("zstd", cut_zstd, 5000);
  ASSERT_FALSE(z);
  // Only the kind is checked, so the test does not depend on the wording for a cut zstd stream.
  EXPECT_EQ(z.error().kind, XisfError::Kind::Decompress);
  const auto junk = decompress_block("zstd", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 5000);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(),
            "compressed pixel data could not be decoded (Unknown frame descriptor)");

  // The room is one byte less than the 5000 the block decodes to, the smallest overrun possible.
  const auto lz = decompress_block("lz4", tx::compress(data, tx::Codec::Lz4), 4999);
  ASSERT_FALSE(lz);
  EXPECT_EQ(lz.error().message(),
            "compressed pixel data could not be decoded (the LZ4 block is damaged or decodes to "
            "more than 4999 "
            "bytes)");
}

TEST_F(XisfBlock, DecompressionBombsStopAtTheDeclaredSize) {
  // 64 MiB of zeros compress to a few kilobytes; a block declaring only
  // 4 KiB must come back with 4 KiB, not with the whole expansion.
  const Bytes zeros(64u << 20, 0);
  for (const auto codec : {tx::Codec::Zlib, tx::Codec::Zstd, tx::Codec::Lz4}) {
    const Bytes packed = tx::compress(zeros, codec);
    const std::string name = codec == tx::Codec::Zlib   ? "zlib"
                             : codec == tx::Codec::Zstd ? "zstd"
                                                        : "lz4";
    const auto r = decompress_block(name, packed, 4096);
    if (codec == tx::Codec::Lz4) {
      // A block is decoded into exactly the declared room: more output is damage.
      ASSERT_FALSE(r);
      // The result holds an error here, so the size and capacity checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->size(), 4096u) << name;
    // The capacity counts too: a buffer that grew past the declared size and was then cut would
    // pass the size check alone.
    EXPECT_EQ(r->capacity(), 4096u) << name;
  }
  // A zlib block stops once it has yielded more than its declared size: the
  // first half of the 64 MiB stream is never inflated to its (missing) end.
  const Bytes deflated = tx::compress(zeros, tx::Codec::Zlib);
  // Half of the stream still expands far beyond 4096 bytes, so the limit is reached long before
  // the missing end matters.
  const Bytes half(deflated.begin(), deflated.begin() + deflated.size() / 2);
  const auto cut = decompress_block("zlib", half, 4096);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, Bytes(4096, 0));
  // Short of the declared size, the missing end still counts.
  const auto short_of = decompress_block("zlib", half, std::uint64_t{64} << 20);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().message(),
            "compressed pixel data could not be decoded (incomplete deflate stream)");
  // A tiny block declaring an enormous size reserves only what its input could yield.
  const Bytes small = tx::compress(Bytes(100, 7), tx::Codec::Zstd);
  const auto huge = decompress_block("zstd", small, std::uint64_t{1} << 40);
  // decompress_block accepts output shorter than declared; only the full block read compares the
  // two. That is why 100 bytes against a declared 2^40 succeed here.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size(), 100u);
  EXPECT_LT(huge->capacity(), std::size_t{64} << 20);
}

TEST_F(XisfBlock, LargeJunkDeclaringAnEnormousSizeFailsWithoutThrowing) {
#if defined(__SANITIZE_ADDRESS__)
  // The skip macro returns from the test, so nothing below runs in such a build.
  GTEST_SKIP() << "AddressSanitizer ends the process on a refused allocation instead of throwing";
#endif
  // The ratio bound of these inputs (tens of gigabytes and more) exceeds
  // the machine's memory: the decoders must not insist on reserving it
  // before the input has yielded anything.
  const std::uint64_t declared = std::uint64_t{1} << 44;
  struct Case {
    const char* codec;
    std::size_t junk_bytes;
    const char* message;
  };
  const Case cases[] = {
      {"zstd", std::size_t{8} << 20,
       "compressed pixel data could not be decoded (Unknown frame descriptor)"},
      {"zlib", std::size_t{64} << 20,
       "compressed pixel data could not be decoded (corrupt deflate stream)"},
  };
  for (const Case& c : cases) {
    // A run of 0xFF starts neither a zstd frame nor a zlib stream, so both decoders reject it at
    // the beginning.
    const Bytes junk(c.junk_bytes, 0xFF);
    // Starts as a success, so if the call throws and assigns nothing, the assertion after it fails
    // too.
    std::expected<Bytes, XisfError> r = Bytes{};
    EXPECT_NO_THROW(r = decompress_block(c.codec, junk, declared)) << c.codec;
    ASSERT_FALSE(r) << c.codec;
    EXPECT_EQ(r.error().message(), c.message) << c.codec;
  }
}

TEST_F(XisfBlock, InlineTextMayBeBrokenOverLinesWithSpacesAndTabs) {
  const Bytes data = iota_bytes(300);
  // The 300 bytes become 400 base64 characters. Widths 1 and 3 break the text inside groups of
  // four, while 64 breaks it between groups.
  for (const std::size_t width : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    const auto r = read({.data = data, .where = tx::Where::Inline, .line_width = width}, 300);
    ASSERT_TRUE(r) << width;
    EXPECT_EQ(*r, data);
  }
}

TEST_F(XisfBlock, MalformedBase64IsReported) {
  auto p = dir_.file("b64.xisf");
  // Written by hand to get a bad symbol into the text. No sample format is needed, as block_of
  // does not look at one.
  const std::string xml =
      "<xisf><Image geometry=\"2:1:1\" location=\"inline:base64\">QU*D</Image></xisf>";
  ASSERT_TRUE(testsupport::fits::write_bytes(p, tx::assemble(xml)));
  const auto r = block_of(p, 4);
  ASSERT_FALSE(r);
  // The decoder's own message with its offset is kept inside the two outer sentences; the symbol
  // is the third, at offset 2.
  EXPECT_EQ(
      r.error().message(),
      "the XISF header is malformed: base64 data is malformed (invalid symbol '*' at offset 2)");
}

}  // namespace
}  // namespace nightloom::xisf
