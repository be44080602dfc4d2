/*
 * Writes small XISF files into a temporary directory, reads them back with read_xisf and compares
 * the planes, the header values or the exact error text. Fixtures mostly go through read, or
 * through failure, which calls read and turns a refusal into its message; tests that need the path
 * itself write the file and call read_xisf directly. Pixels are compared for exact float equality,
 * so a change in the arithmetic of normalisation shows up here as well as a change in layout.
 */
#include "xisf/reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/with_threads.hpp"
#include "engine/raw/bayer.hpp"
#include "lib/memory_budget.hpp"
#include "support/fits_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xisf_writer.hpp"

namespace nightloom::xisf {
namespace {

namespace tx = testsupport::xisf;
using testsupport::TempDir;

class XisfRead : public ::testing::Test {
 protected:
  // Each call takes a new name, img0.xisf, img1.xisf and so on, so fixtures read in a loop never
  // overwrite one another. The write is checked with EXPECT because a fatal ASSERT cannot be used
  // in a function that returns a value.
  std::expected<XisfImage, XisfError> read(const tx::ImageFixture& fixture) {
    const auto p = dir_.file(fmt::format("img{}.xisf", count_++));
    EXPECT_TRUE(tx::write(p, fixture));
    return read_xisf(p);
  }
  // A fixture that reads successfully by mistake yields the placeholder text: error() must not be
  // called on a result that holds a value, and the placeholder then also fails the caller's
  // comparison.
  std::string failure(const tx::ImageFixture& fixture) {
    const auto r = read(fixture);
    EXPECT_FALSE(r);
    return r ? std::string("(no failure)") : r.error().message();
  }
  TempDir dir_;
  int count_ = 0;
};

TEST_F(XisfRead, EverySampleFormatIsNormalisedToItsWhitePoint) {
  struct Case {
    std::string format;
    std::vector<double> stored;
    std::vector<float> want;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  // Integers are divided by the largest value of their type: 13107 / 65535 = 0.2. Floats without a
  // range keep their value, and NaN or infinity becomes 0. With bounds low:high a sample becomes
  // (v - low) / (high - low) without clamping, so 30 in 10:20 gives 2.0. Equal bounds such as 1:1
  // span nothing and leave the samples as stored, and spaces around the numbers are accepted.
  const std::vector<Case> cases = {
      {"UInt8", {0, 255, 51, 102}, {0.0f, 1.0f, 0.2f, 0.4f}, {}},
      {"UInt16", {0, 32768, 65535, 13107}, {0.0f, 0.50000763f, 1.0f, 0.2f}, {}},
      {"UInt32",
       {0, 4294967295.0, 2147483648.0, 1},
       {0.0f, 1.0f, static_cast<float>(2147483648.0 / 4294967295.0),
        static_cast<float>(1 / 4294967295.0)},
       {}},
      {"UInt64",
       {0, 9223372036854775808.0, 4611686018427387904.0, 1},
       {0.0f, 0.5f, 0.25f, 0x1p-64f},
       {}},
      {"Float32", {1.5, -0.2, NAN, INFINITY}, {1.5f, -0.2f, 0.0f, 0.0f}, {}},
      {"Float64", {0.25, 1.0, -3.0, 2.0}, {0.25f, 1.0f, -3.0f, 2.0f}, {{"bounds", "1:1"}}},
      {"Float32", {65535, 0, 32767.5, -65535}, {1.0f, 0.0f, 0.5f, -1.0f}, {{"bounds", "0:65535"}}},
      {"Float64", {10, 20, 15, 30}, {0.0f, 1.0f, 0.5f, 2.0f}, {{"bounds", " 10 : 20 "}}},
  };
  for (const auto& c : cases) {
    const auto r = read({.geometry = "2:2:1",
                         .sample_format = c.format,
                         .data = tx::sample_bytes(c.format, c.stored),
                         .attributes = c.attributes});
    ASSERT_TRUE(r) << c.format << ": " << r.error().message();
    EXPECT_EQ(r->image.width, 2u);
    EXPECT_EQ(r->image.height, 2u);
    EXPECT_EQ(r->image.channels, 1u);
    // NaN is unequal even to itself, so this comparison can only pass if the reader has replaced
    // it.
    EXPECT_EQ(r->image.data, c.want) << c.format;
  }
}

TEST_F(XisfRead, AbsentSampleFormatMeansUInt16) {
  const auto r = read({.geometry = "2:1:1",
                       .sample_format = "",
                       .data = tx::sample_bytes("UInt16", std::vector<double>{65535, 0})});
  ASSERT_TRUE(r);
  // 65535 comes out as 1.0 because the samples are taken as two bytes each and divided by the
  // 16-bit maximum.
  EXPECT_EQ(r->image.data, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(r->header.get("BITPIX"), "16");
}

// Repeatable sample values, all below scale: neighbours differ by 37 until the value wraps. With
// scale 1.0e6, index 27027 gives 999999 and index 27028 gives 36.
std::vector<double> ramp(std::size_t n, double scale) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::fmod(static_cast<double>(i) * 37.0, scale);
  return v;
}

TEST_F(XisfRead, EveryLocationCodecAndShuffleGivesTheSamePlanes) {
  const std::size_t w = 23, h = 7;
  const std::vector<double> stored = ramp(w * h * 3, 65536.0);
  std::vector<float> want(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) want[i] = static_cast<float>(stored[i] / 65535.0);
  // Three locations times nine codec settings, one plain and four codecs with and without
  // shuffling, make 27 files that must all decode to the same 483 samples.
  for (const auto where : {tx::Where::Attachment, tx::Where::Inline, tx::Where::Embedded}) {
    for (const auto codec :
         {tx::Codec::None, tx::Codec::Zlib, tx::Codec::Zstd, tx::Codec::Lz4, tx::Codec::Lz4hc}) {
      for (const bool shuffle : {false, true}) {
        // In XISF byte shuffling is declared as part of the compression codec, so it does not
        // apply to uncompressed data.
        if (codec == tx::Codec::None && shuffle) continue;
        const auto r = read({.geometry = "23:7:3",
                             .data = tx::sample_bytes("UInt16", stored),
                             .where = where,
                             .codec = codec,
                             .shuffle = shuffle,
                             .line_width = 60});
        ASSERT_TRUE(r) << int(where) << int(codec) << shuffle << ": " << r.error().message();
        EXPECT_EQ(r->image.channels, 3u);
        EXPECT_EQ(r->image.data, want) << int(where) << int(codec) << shuffle;
      }
    }
  }
}

TEST_F(XisfRead, NormalStorageIsInterleaved) {
  // R0 G0 B0 R1 G1 B1 as UInt8.
  const std::vector<double> px = {10, 20, 30, 40, 50, 60};
  const auto inter = read({.geometry = "2:1:3",
                           .sample_format = "UInt8",
                           .data = tx::sample_bytes("UInt8", px),
                           .attributes = {{"pixelStorage", "Normal"}}});
  ASSERT_TRUE(inter);
  // Each plane collects every third stored value: 10 and 40 for the first, 20 and 50 for the
  // second, 30 and 60 for the third.
  const std::vector<float> planes = {10 / 255.0f, 40 / 255.0f, 20 / 255.0f,
                                     50 / 255.0f, 30 / 255.0f, 60 / 255.0f};
  EXPECT_EQ(inter->image.data, planes);
  // The same bytes read as planar keep their stored order. The second round leaves the attribute
  // out, which pins planar as the default.
  for (const std::string storage : {"Planar", ""}) {
    tx::ImageFixture fixture{
        .geometry = "2:1:3", .sample_format = "UInt8", .data = tx::sample_bytes("UInt8", px)};
    if (!storage.empty()) fixture.attributes = {{"pixelStorage", storage}};
    const auto planar = read(fixture);
    ASSERT_TRUE(planar);
    EXPECT_EQ(planar->image.data, (std::vector<float>{10 / 255.0f, 20 / 255.0f, 30 / 255.0f,
                                                      40 / 255.0f, 50 / 255.0f, 60 / 255.0f}));
  }
}

TEST_F(XisfRead, FourChannelsKeepThreeAndTwoKeepTwo) {
  const std::vector<double> px = {1, 2, 3, 4, 5, 6, 7, 8};  // four planes of two samples
  const auto four =
      read({.geometry = "2:1:4", .sample_format = "UInt8", .data = tx::sample_bytes("UInt8", px)});
  ASSERT_TRUE(four);
  EXPECT_EQ(four->image.channels, 3u);
  EXPECT_EQ(four->image.data.size(), 6u);
  // The planes are (1,2), (3,4), (5,6) and (7,8); ending on 6 shows that the last plane was
  // dropped, not the first.
  EXPECT_EQ(four->image.data.back(), 6 / 255.0f);
  EXPECT_EQ(four->header.get("NAXIS3"), "3");
  // Interleaved four channels: the fourth value of each pixel is dropped.
  const auto four_i = read({.geometry = "2:1:4",
                            .sample_format = "UInt8",
                            .data = tx::sample_bytes("UInt8", px),
                            .attributes = {{"pixelStorage", "normal"}}});
  // The pixels are (1,2,3,4) and (5,6,7,8), so 4 and 8 disappear. The lower-case "normal" also
  // shows that the storage name is matched without regard to case.
  ASSERT_TRUE(four_i);
  EXPECT_EQ(four_i->image.data, (std::vector<float>{1 / 255.0f, 5 / 255.0f, 2 / 255.0f, 6 / 255.0f,
                                                    3 / 255.0f, 7 / 255.0f}));
  const auto two = read({.geometry = "2:1:2",
                         .sample_format = "UInt8",
                         .data = tx::sample_bytes("UInt8", std::vector<double>{1, 2, 3, 4})});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->image.channels, 2u);
  EXPECT_EQ(two->image.data.size(), 4u);
}

TEST_F(XisfRead, MonoWithAColourFilterArrayIsDemosaiced) {
  const std::size_t w = 16, h = 12;
  const std::vector<double> stored = ramp(w * h, 60000.0);
  const std::string cfa = "<ColorFilterArray pattern=\"GRBG\" width=\"2\" height=\"2\"/>";
  const auto r =
      read({.geometry = "16:12:1", .data = tx::sample_bytes("UInt16", stored), .children = cfa});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->image.channels, 3u);
  EXPECT_EQ(r->header.get("BAYERPAT"), "GRBG");
  // The image now has three channels, but the header still describes the stored mosaic, which has
  // a single plane.
  EXPECT_FALSE(r->header.has("NAXIS3"));
  std::vector<float> mono(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) mono[i] = static_cast<float>(stored[i] / 65535.0);
  // The expected picture comes from the engine's own demosaic run on normalised samples. This test
  // therefore covers the reader's choice of pattern and the order of steps, normalise first and
  // then demosaic, not the interpolation itself.
  const ImageBuf want = bayer::debayer_gradient_par(mono, w, h, *CfaPattern::parse("GRBG"));
  EXPECT_EQ(r->image.data, want.data);

  // Without the ColorFilterArray element the same samples stay mono, so the element alone triggers
  // the demosaic.
  const auto plain = read({.geometry = "16:12:1", .data = tx::sample_bytes("UInt16", stored)});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->image.channels, 1u);
  EXPECT_EQ(plain->image.data, mono);
}

TEST_F(XisfRead, SameBitsForOneAndManyThreads) {
  const std::vector<double> stored = ramp(300 * 200 * 3, 1.0e6);
  const auto p = dir_.file("threads.xisf");
  ASSERT_TRUE(tx::write(p, {.geometry = "300:200:3",
                            .sample_format = "Float64",
                            .data = tx::sample_bytes("Float64", stored),
                            .codec = tx::Codec::Zstd,
                            .shuffle = true,
                            .attributes = {{"bounds", "0:1000000"}, {"pixelStorage", "Normal"}}}));
  const auto one = with_threads(1, [&] { return read_xisf(p); });
  const auto many = with_threads(8, [&] { return read_xisf(p); });
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->image.data, many->image.data);
  // Two equal results could both be wrong, so one pixel is checked against its stored value. The
  // last stored sample is the third channel of the bottom right pixel: 179999 * 37 modulo 1000000
  // is 659963, which the bounds scale to 0.659963.
  EXPECT_EQ(one->image.at(2, 299, 199), static_cast<float>(stored.back() / 1.0e6));
}

TEST_F(XisfRead, HostileSizesFailWithSmallMemory) {
  // The limit is a 16 GiB machine's: the sparse picture below (a road of
  // about 274 GB) fits the rule's limit on a machine of 384 GiB.
  const testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "14336");
  // About 1 KB of file declaring a 100000 x 100000 x 3 Float64 image.
  const std::string geometry = "100000:100000:3";
  // The geometry calls for 100000 * 100000 * 3 * 8 = 240000000000 bytes. Uncompressed data is held
  // against the bytes really present, so a short block is reported as truncated, whether attached
  // or inline.
  EXPECT_EQ(failure({.geometry = geometry,
                     .sample_format = "Float64",
                     .data = std::vector<std::uint8_t>(1000, 1)}),
            "file is truncated or corrupted");
  EXPECT_EQ(failure({.geometry = geometry,
                     .sample_format = "Float64",
                     .data = std::vector<std::uint8_t>(600, 1),
                     .where = tx::Where::Inline}),
            "file is truncated or corrupted");
  // A compressed block may inflate to anything it declares: the declared
  // size is weighed against the memory budget before anything is inflated.
  for (const auto codec : {tx::Codec::Zlib, tx::Codec::Zstd, tx::Codec::Lz4}) {
    const std::string name = codec == tx::Codec::Zlib   ? "zlib"
                             : codec == tx::Codec::Zstd ? "zstd"
                                                        : "lz4";
    // The declared size equals what the geometry needs, so no size mismatch can be the reason for
    // the refusal. The expected text is taken from check_picture_budget under the same setting;
    // the 2 * 3 * 8 passed to it is twice the 24 bytes of one pixel's samples.
    EXPECT_EQ(failure({.geometry = geometry,
                       .sample_format = "Float64",
                       .data = std::vector<std::uint8_t>(4096, 0),
                       .codec = codec,
                       .compression = name + ":240000000000"}),
              check_picture_budget({100000, 100000, 2 * 3 * 8, 3}).error())
        << name;
  }
  // So is a plain attachment that a sparse file holds in full.
  {
    const auto sparse = dir_.file("sparse.xisf");
    // The ull suffixes matter: 60000 * 60000 is already too large for a 32-bit int. The result is
    // 14400000000 bytes.
    constexpr std::uint64_t bytes = 60000ull * 60000ull * 4ull;
    ASSERT_TRUE(tx::write(sparse, {.geometry = "60000:60000:1",
                                   .sample_format = "Float32",
                                   .location = fmt::format("attachment:4096:{}", bytes)}));
    // Growing the file gives the attachment its full declared length, so the truncation check
    // passes and the budget has to refuse it. The added range reads as zeros.
    std::filesystem::resize_file(sparse, 4096 + bytes);
    const auto r = read_xisf(sparse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), check_picture_budget({60000, 60000, 4, 3}).error());
    EXPECT_TRUE(r.error().message().starts_with("the picture is 60000x60000 pixels: "))
        << r.error().message();
  }
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would pass for an empty picture if it
  // went unnoticed. The next case reaches 2^64 only when the channels are multiplied in.
  EXPECT_EQ(failure({.geometry = "4294967296:4294967296:1", .data = {1}}),
            "the XISF header is malformed: geometry 4294967296x4294967296x1 overflows");
  EXPECT_EQ(failure({.geometry = "4294967296:1073741824:4", .sample_format = "UInt8", .data = {1}}),
            "the XISF header is malformed: geometry 4294967296x1073741824x4 overflows");
  // Here the sample count, 2^31 * 2^30 * 4 = 2^63, still fits in 64 bits; it is the eight bytes
  // per sample that overflow.
  EXPECT_EQ(
      failure({.geometry = "2147483648:1073741824:4", .sample_format = "UInt64", .data = {1}}),
      "the XISF header is malformed: geometry 2147483648x1073741824x4 overflows");
}

TEST_F(XisfRead, RefusalsFollowTheReadOrder) {
  // Fixtures with two faults fix which one is reported: the sample format comes before the
  // location here, and zero size comes before the format below. Format names are case-sensitive,
  // so float32 is not Float32.
  EXPECT_EQ(failure({.geometry = "2:2:1", .sample_format = "float32", .location = "url:x.xisb"}),
            "unsupported sample format float32");
  EXPECT_EQ(failure({.geometry = "2:2:1", .location = "url: other.xisb "}),
            "this is a distributed XISF: the pixel data lives in a separate file (other.xisb) "
            "rather than in this one");
  EXPECT_EQ(failure({.geometry = "2:0:1", .sample_format = "nonsense"}), "image has zero size");
  // The eight bytes are exactly what 2x2 two-byte samples need, which leaves the codec as the only
  // fault.
  EXPECT_EQ(
      failure(
          {.geometry = "2:2:1", .data = std::vector<std::uint8_t>(8, 0), .compression = "rle:8"}),
      "this XISF uses the rle compression codec, which Nightloom does not decode; re-save it from "
      "PixInsight "
      "with compression disabled");
  // An Image element without a geometry does not count as an image, so the file is reported as
  // having none.
  const auto p = dir_.file("noimage.xisf");
  ASSERT_TRUE(
      testsupport::fits::write_bytes(p, tx::assemble("<xisf><Image id=\"no geometry\"/></xisf>")));
  EXPECT_EQ(read_xisf(p).error().message(), "no image found in this file");
  const auto missing = read_xisf(dir_.file("absent.xisf"));
  EXPECT_EQ(missing.error().message(), "file could not be opened: No such file or directory");
}

}  // namespace
}  // namespace nightloom::xisf
