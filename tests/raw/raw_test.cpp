/*
 * Follows camera raw pictures from decoded samples to finished frames and checks the steps on the
 * way. The first tests fill a DecodedRaw by hand and call develop(), the crop, the metadata or the
 * frame type rule directly, so the expected numbers can be worked out from a few samples. Later
 * ones write a small synthetic DNG, load it through the frame loaders and compare pixels, metadata
 * and error sentences. bayer_raw() and test_dng() supply the usual starting points.
 */
#include "raw/raw.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "imagebuf/loader.hpp"
#include "support/dng_writer.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::raw {
namespace {

// A mosaic with the same value in each sample. Filter codes 0, 1 and 2 are red, green and blue; a
// black level is a numerator and a denominator, and a single one serves all four cells.
DecodedRaw bayer_raw(std::size_t w, std::size_t h, std::uint16_t value) {
  DecodedRaw r;
  r.width = w;
  r.height = h;
  r.samples = std::vector<std::uint16_t>(w * h, value);
  r.cfa = ColourFilter{"RGGB", 2, 2, {0, 1, 1, 2}};
  r.white_levels = {16383};
  r.black_levels = {{0, 1}};
  return r;
}

TEST(RawNormalise, PerCellBlackLevels) {
  DecodedRaw r = bayer_raw(4, 4, 600);
  // The levels go row by row through the 2 x 2 cell. 600 - 512 = 88 and 16383 - 512 = 15871 give
  // the fraction below, while the fourth cell sits at its own black and ends at 0.
  r.black_levels = {{512, 1}, {512, 1}, {512, 1}, {600, 1}};
  const auto f = develop(r, "x.cr2");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->image.at(0, 1, 1), 0.0f);              // odd row, odd column: black 600
  EXPECT_EQ(f->image.at(0, 0, 0), 88.0f / 15871.0f);  // even row and column: black 512
  EXPECT_EQ(f->image.at(0, 2, 3), 88.0f / 15871.0f);
  ASSERT_TRUE(f->pattern.has_value());
  EXPECT_EQ(f->pattern->name(), "RGGB");
  EXPECT_TRUE(f->meta.is_cfa);
  EXPECT_EQ(f->meta.channels, 1u);
  EXPECT_EQ(f->meta.bit_depth, 16);
}

TEST(RawNormalise, WhiteEqualToBlackDividesByOneAndClamps) {
  DecodedRaw r = bayer_raw(2, 2, 0);
  // White minus black is 0, so 1 is the divisor: 100 gives 0, 101 gives 1, 99 gives -1 and is
  // raised to 0, 130 gives 30 and is lowered to 1.
  std::get<0>(r.samples) = {100, 101, 99, 130};
  r.black_levels = {{100, 1}};
  r.white_levels = {100};
  const auto f = develop(r, "x.nef");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->image.data, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
}

TEST(RawNormalise, RationalBlackAndDevelopedComponents) {
  DecodedRaw r;
  r.width = 2;
  r.height = 1;
  r.components = 4;
  // Two pixels of four values each; the fourth value is left out of the three planes. With black
  // 20 / 2 = 10 and white 90 the range is 80, so the second pixel's 70 becomes 60 / 80.
  r.samples = std::vector<float>{10, 20, 30, 40, 50, 60, 70, 80};
  r.black_levels = {{20, 2}};  // 10
  r.white_levels = {90};
  const auto f = develop(r, "x.dng");
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->image.channels, 3u);
  EXPECT_FALSE(f->pattern.has_value());
  EXPECT_EQ(f->image.at(0, 0, 0), 0.0f);
  EXPECT_EQ(f->image.at(1, 0, 0), 10.0f / 80.0f);
  EXPECT_EQ(f->image.at(2, 1, 0), 60.0f / 80.0f);
  EXPECT_EQ(f->meta.channels, 3u);
}

TEST(RawNormalise, MissingPixelsAndZeroSize) {
  DecodedRaw r = bayer_raw(4, 4, 1);
  std::get<0>(r.samples).resize(15);
  EXPECT_EQ(develop(r, "x.cr2").error().message(),
            "the file is a raw image but holds no pixel data");
  // With no width, 15 samples are more than enough, yet a picture without pixels is refused all
  // the same.
  r.width = 0;
  EXPECT_EQ(develop(r, "x.cr2").error().kind, RawError::Kind::NoPixels);
}

TEST(RawNormalise, UnknownFilterIsRefusedWithTheSentence) {
  DecodedRaw r = bayer_raw(4, 4, 1);
  r.make = "Acme";
  r.model = "Quad";
  r.cfa = ColourFilter{"CYGM", 2, 2, {3, 5, 1, 4}};
  EXPECT_EQ(develop(r, "x.crw").error().message(),
            "Acme Quad raw files use a CYGM colour filter that Nightloom cannot demosaic yet. "
            "Convert them "
            "to DNG with Adobe's free DNG Converter, or export TIFFs, and drop those instead.");
}

TEST(RawCrop, OddOriginRoundsUpAndSizeRoundsDown) {
  ImageBuf img(6048, 4024, 1);
  img.at(0, 12, 8) = 7.0f;
  // Marks the corner that would come first if the origin were not rounded.
  img.at(0, 11, 7) = 3.0f;
  DecodedRaw r;
  // The origin moves from (11, 7) to (12, 8), an even step that keeps the 2 x 2 colour filter in
  // phase. The right edge at 6011 leaves 5999 columns, cut to 5998; the lower edge at 4007 leaves
  // 3999 rows, cut to 3998.
  r.crop_area = Rect{11, 7, 6000, 4000};
  const ImageBuf out = crop_to_active_area(img, r);
  EXPECT_EQ(out.width, 5998u);
  EXPECT_EQ(out.height, 3998u);
  EXPECT_EQ(out.at(0, 0, 0), 7.0f);
}

TEST(RawCrop, CasesThatKeepTheImage) {
  ImageBuf img(40, 30, 1);
  img.at(0, 3, 2) = 1.0f;
  struct Case {
    std::optional<Rect> crop, active;
    std::size_t w, h;
  };
  // The first three rows give back the full 40 x 30. In the last one the crop runs past the
  // picture, so from (4, 4) it keeps 40 - 4 = 36 columns and 30 - 4 = 26 rows.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 40, 30},
      {Rect{2, 2, 16, 20}, std::nullopt, 40, 30},  // 16 columns: too narrow
      {Rect{0, 0, 40, 30}, std::nullopt, 40, 30},
      {std::nullopt, Rect{2, 2, 30, 20}, 30, 20},          // active area when there is no crop
      {Rect{4, 4, 100, 100}, Rect{2, 2, 30, 20}, 36, 26},  // crop wins, limited by the image
  };
  for (const Case& c : cases) {
    DecodedRaw r;
    r.crop_area = c.crop;
    r.active_area = c.active;
    const ImageBuf out = crop_to_active_area(img, r);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
  }
}

TEST(RawMeta, CameraNamesLensAndEmptyMetadata) {
  DecodedRaw r = bayer_raw(2, 2, 0);
  r.normalised_make = "Canon";
  // Outer blanks are dropped, and the make is put in front only when the model does not already
  // begin with it, whatever the case of the letters.
  r.normalised_model = " canon EOS 6D ";
  EXPECT_EQ(meta_from_raw("a.cr2", r, std::nullopt).camera, "canon EOS 6D");
  r.normalised_model = "EOS 6D";
  EXPECT_EQ(meta_from_raw("a.cr2", r, std::nullopt).camera, "Canon EOS 6D");
  r.normalised_make = "";
  EXPECT_EQ(meta_from_raw("a.cr2", r, std::nullopt).camera, "EOS 6D");
  r.normalised_model = "";
  EXPECT_FALSE(meta_from_raw("a.cr2", r, std::nullopt).camera.has_value());

  DecodedRawMetadata md;
  // A zoom range of 24 to 70 does not tell the length in use, so none is reported; equal ends mean
  // a fixed lens, and 50 is taken.
  md.lens_min_focal_mm = 24;
  md.lens_max_focal_mm = 70;
  r.metadata = md;
  EXPECT_FALSE(meta_from_raw("a.cr2", r, std::nullopt).lens_focal_mm.has_value());
  r.metadata->lens_max_focal_mm = 50;
  r.metadata->lens_min_focal_mm = 50;
  EXPECT_EQ(meta_from_raw("a.cr2", r, std::nullopt).lens_focal_mm, 50.0);
  r.metadata->focal_length_mm = 35;
  r.metadata->iso_rating = 0;
  r.metadata->iso_speed = 3200;
  const FrameMeta m = meta_from_raw("a.cr2", r, std::nullopt);
  EXPECT_EQ(m.lens_focal_mm, 35.0);
  EXPECT_FALSE(m.iso.has_value());  // a rating of 0 is absent and the 32-bit value is not consulted
  // Now the rating is absent rather than 0, and iso_speed is used in its place.
  r.metadata->iso_rating.reset();
  EXPECT_EQ(meta_from_raw("a.cr2", r, std::nullopt).iso, 3200.0);
  r.metadata.reset();
  EXPECT_FALSE(meta_from_raw("a.cr2", r, std::nullopt).exposure_s.has_value());
}

TEST(RawMeta, FrameTypeFromFolderThenFileName) {
  // The folder is asked first, without regard to case, and the file name only if the folder says
  // nothing. A file name that merely ends in the word, such as masterdark, does not count and
  // falls to Light.
  const std::pair<const char*, FrameType> cases[] = {
      {"/data/Darks/flat_0001.cr2", FrameType::Dark},
      {"/data/session/flat_0001.cr2", FrameType::Flat},
      {"/data/lights/dark_0001.cr2", FrameType::Light},
      {"/data/OFFSET/x.cr2", FrameType::Bias},
      {"bias_3.nef", FrameType::Bias},
      {"/data/darkframes/x.nef", FrameType::Dark},
      {"/data/session/masterdark.nef", FrameType::Light},
      {"/data/session/IMG_0001.CR2", FrameType::Light},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(frame_type_from_path(path), type) << path;
}

/// A 64 x 48 RGGB mosaic whose colours hold known levels above their
/// per-cell black (cells counted from the active area's odd origin).
testsupport::dng::DngImage test_dng() {
  testsupport::dng::DngImage im;
  im.width = 64;
  im.height = 48;
  im.black = {512, 512, 512, 600};
  im.white = 16383;
  // Top, left, bottom and right: rows 3 to 44 and columns 5 to 60. Rounding the origin up to row
  // 4, column 6 leaves 55 x 41, cut to the 54 x 40 that the loading test expects.
  im.active_area = std::array<std::uint32_t, 4>{3, 5, 45, 61};
  im.make = "PENTAX";
  im.model = "PENTAX K-TEST";
  im.orientation = 6;
  im.exposure_s = 30;
  im.iso = 800;
  im.focal_mm = 135;
  im.samples.resize(64 * 48);
  // Active-area cell (r, c): R = black + 1000, G = black + 2000, B = black + 4000.
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Adding 1 has the same parity as subtracting 3 or 5 and does not go below zero outside the
      // active area.
      const std::uint32_t ar = (y + 1) % 2;  // (y - 3) mod 2
      const std::uint32_t ac = (x + 1) % 2;  // (x - 5) mod 2
      const std::uint32_t cell = ar * 2 + ac;
      const std::uint32_t colour = im.cfa[cell];
      const std::uint32_t above = colour == 0 ? 1000 : colour == 1 ? 2000 : 4000;
      // The highest sample is 600 + 4000 = 4600, far below white, so nothing is clipped.
      im.samples[y * 64 + x] = static_cast<std::uint16_t>(im.black[cell] + above);
    }
  }
  return im;
}

TEST(RawDng, LoadsCroppedDemosaicedWithMetadata) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "IMG_0001.DNG";
  ASSERT_TRUE(testsupport::dng::write_dng(path, test_dng()).has_value());
  const auto frame = load_frame(path.string(), WhitePointHint::automatic());
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->format, FrameFormat::CameraRaw);
  ASSERT_EQ(frame->image.channels, 3u);
  EXPECT_EQ(frame->image.width, 54u);
  EXPECT_EQ(frame->image.height, 40u);
  // Blue really has black 600, giving 4000 / 15783 = 0.2534 against 0.2520 here; the difference of
  // 0.0014 stays within the tolerance of 0.002.
  const float expect[3] = {1000.0f / (16383.0f - 512.0f), 2000.0f / (16383.0f - 512.0f),
                           4000.0f / (16383.0f - 512.0f)};
  for (std::size_t c = 0; c < 3; ++c) {
    for (const float v : frame->image.plane(c)) ASSERT_NEAR(v, expect[c], 2e-3f) << "plane " << c;
  }
  const FrameMeta& m = frame->meta;
  EXPECT_EQ(m.width, 54u);
  EXPECT_EQ(m.height, 40u);
  // Describes the mosaic as stored, one value per pixel, although the loaded image has three
  // planes.
  EXPECT_EQ(m.channels, 1u);
  EXPECT_TRUE(m.is_cfa);
  // The crop starts at row 4, column 6: active-area cell (1, 1), blue.
  EXPECT_EQ(m.bayer_pattern, "BGGR");
  EXPECT_EQ(m.camera, "Pentax K-TEST");
  EXPECT_EQ(m.exposure_s, 30.0);
  EXPECT_EQ(m.iso, 800.0);
  EXPECT_EQ(m.lens_focal_mm, 135.0);
  EXPECT_EQ(m.orientation, 6);
  EXPECT_EQ(m.bit_depth, 16);
  EXPECT_EQ(m.frame_type, FrameType::Light);
  EXPECT_EQ(m.file_name, "IMG_0001.DNG");

  const auto info = read_frame_info(path.string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 54u);
  EXPECT_EQ(info->height, 40u);
}

TEST(RawDng, NormalisesEveryCellWithItsOwnBlack) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "a.dng";
  ASSERT_TRUE(testsupport::dng::write_dng(path, test_dng()).has_value());
  // decode_raw() stops before the demosaic, so single cells can be compared exactly.
  const auto raw = decode_raw(path.string());
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  ASSERT_EQ(raw->image.channels, 1u);
  const float range = 16383.0f - 512.0f;
  // Cropped (0,0) is active cell (1,1): blue with black 600; (0,1) green; (1,1) red.
  EXPECT_EQ(raw->image.at(0, 0, 0), 4000.0f / (16383.0f - 600.0f));
  EXPECT_EQ(raw->image.at(0, 1, 0), 2000.0f / range);
  EXPECT_EQ(raw->image.at(0, 1, 1), 1000.0f / range);
}

TEST(RawDng, DarksFolderMakesADark) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Darks");
  // The file name says flat, so the dark can come only from the folder.
  const auto path = dir.path() / "Darks" / "flat_0001.dng";
  ASSERT_TRUE(testsupport::dng::write_dng(path, test_dng()).has_value());
  const auto info = read_frame_info(path.string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->frame_type, FrameType::Dark);
}

TEST(RawDng, DamagedFilesGiveTheSentenceAndTheProcessGoesOn) {
  testsupport::TempDir dir;
  const auto good = dir.path() / "good.dng";
  ASSERT_TRUE(testsupport::dng::write_dng(good, test_dng()).has_value());
  const std::string bytes = testsupport::read_whole_file(good);
  // The 7-byte piece ends inside the 8-byte TIFF header that a DNG begins with; the longer ones
  // keep it and lose what follows.
  const std::size_t cuts[] = {0, 7, 100, 400};
  for (const std::size_t cut : cuts) {
    const auto bad = dir.path() / ("cut" + std::to_string(cut) + ".dng");
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the file is loaded.
    std::ofstream(bad, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
    const auto r = load_frame(bad.string(), WhitePointHint::automatic());
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_TRUE(r.error().starts_with("this camera raw file could not be decoded: ")) << r.error();
  }
  const auto missing = load_frame((dir.path() / "none.cr2").string(), WhitePointHint::automatic());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "this camera raw file could not be decoded: No such file or directory");
  std::filesystem::create_directory(dir.path() / "folder.nef");
  EXPECT_EQ(read_frame_info((dir.path() / "folder.nef").string()).error(),
            "this camera raw file could not be decoded: Is a directory");
  // A FIFO would block an ordinary open for good: refused by name at once.
  const auto fifo = dir.path() / "pipe.cr2";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_frame(fifo.string(), WhitePointHint::automatic()).error(),
            "pipe.cr2 is a named pipe (FIFO), not a regular file; only regular files can be read");
  std::ofstream(dir.path() / "empty.arw").close();
  EXPECT_EQ(read_frame_info((dir.path() / "empty.arw").string()).error(),
            "this camera raw file could not be decoded: the file is empty");
}

TEST(RawRealFile, CanonCr2LoadsWithPlausibleSizeAndMetadata) {
  const std::string path = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no sample camera raw file installed";
  const auto frame = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->image.channels, 3u);
  EXPECT_EQ(frame->image.width % 2, 0u);
  EXPECT_EQ(frame->image.height % 2, 0u);
  EXPECT_GT(frame->image.width, 3000u);
  EXPECT_GT(frame->image.height, 2000u);
  EXPECT_EQ(frame->meta.camera, "Canon EOS 30D");
  EXPECT_EQ(frame->meta.bayer_pattern, "RGGB");
  ASSERT_TRUE(frame->meta.exposure_s.has_value());
  EXPECT_GT(*frame->meta.exposure_s, 0.0);
  EXPECT_TRUE(frame->meta.iso.has_value());
  // Summed in double, as a float would lose precision over more than 6 million values.
  double sum = 0;
  for (const float v : frame->image.plane(1)) sum += v;
  const double mean = sum / static_cast<double>(frame->image.plane_size());
  EXPECT_GT(mean, 0.0);
  EXPECT_LT(mean, 1.0);
}

}  // namespace
}  // namespace nightloom::raw

namespace nightloom::raw {
namespace {

TEST(RawDiagnostic, OneLineForBayerMosaicsNoneForXTrans) {
  DecodedRaw r = bayer_raw(20, 20, 100);
  r.make = "Acme";
  r.model = "One";
  r.photometric = "colour filter array";
  ::unsetenv("NIGHTLOOM_DIAG_RAW");
  // Each capture must be fetched before the next one starts, as gtest holds only one at a time for
  // stderr.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(develop(r, "a.cr2").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ::setenv("NIGHTLOOM_DIAG_RAW", "", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(develop(r, "a.cr2").has_value());
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("raw diag: Acme One decoded 20x20 cpp 1 crop ")) << line;
  EXPECT_TRUE(line.ends_with(" photometric colour filter array\n")) << line;

  // Each cell is green here, so this is no real X-Trans layout; the 6 x 6 pattern is enough to
  // leave out the line, and develop() still succeeds.
  r.cfa = ColourFilter{std::string(36, 'G'), 6, 6, std::vector<std::uint8_t>(36, 1)};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(develop(r, "a.raf").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  DecodedRaw developed;  // several components per pixel: no line either
  developed.width = developed.height = 20;
  developed.components = 3;
  developed.samples = std::vector<std::uint16_t>(20 * 20 * 3, 100);
  developed.black_levels = {{0, 1}};
  developed.white_levels = {1000};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(develop(developed, "a.dng").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  r.cfa.reset();  // a filterless mosaic gets its line
  testing::internal::CaptureStderr();
  ASSERT_TRUE(develop(r, "a.dng").has_value());
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("raw diag: Acme One decoded 20x20"));
  ::unsetenv("NIGHTLOOM_DIAG_RAW");
}

}  // namespace
}  // namespace nightloom::raw

namespace nightloom::raw {
namespace {

TEST(RawDng, ConcurrentLoadsAgreeWithASerialOne) {
  testsupport::TempDir dir;
  const auto path = dir.file("c.dng").string();
  ASSERT_TRUE(testsupport::dng::write_dng(path, test_dng()).has_value());
  const auto serial = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(serial.has_value());
  // Sized before the threads start and not resized later, so each thread can write its own slot
  // without a lock.
  std::vector<std::vector<float>> results(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      const auto f = load_frame(path, WhitePointHint::automatic());
      // A failed load leaves the slot empty, which then differs from the serial result below.
      if (f) results[i] = f->image.data;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, serial->image.data);
}

}  // namespace
}  // namespace nightloom::raw
