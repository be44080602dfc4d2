#include "engine/stacking/master_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/with_threads.hpp"
#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::calibrate {
namespace {

namespace fits = testsupport::fits;

/// A dark-like frame: a level, a fixed column pattern and noise.
ImageBuf synthetic_dark(std::size_t w, std::size_t h, std::size_t c, std::uint64_t seed) {
  ImageBuf img(w, h, c);
  for (std::size_t i = 0; i < img.data.size(); ++i)
    img.data[i] = 0.02f + 0.001f * static_cast<float>(i % w % 7);
  testsupport::add_gaussian_noise(img, 0.003, seed);
  return img;
}

/// Writes the frame as a 32-bit float FITS file, read back exactly with a
/// fixed white point of 1.
std::string write_frame(const testsupport::TempDir& dir, const std::string& name,
                        const ImageBuf& img) {
  const auto path = dir.file(name);
  fits::FitsFile file;
  file.primary = fits::image_hdu(img, {.bitpix = -32, .white = 1.0});
  EXPECT_TRUE(fits::write_file(path, file).has_value());
  return path.string();
}

const WhitePointHint exact = WhitePointHint::fixed(1.0f);

/// Element floor(m/2) of the frames' samples at every position.
ImageBuf upper_median(const std::vector<ImageBuf>& frames) {
  ImageBuf out = frames.front().clone();
  std::vector<float> column(frames.size());
  for (std::size_t k = 0; k < out.data.size(); ++k) {
    for (std::size_t f = 0; f < frames.size(); ++f) column[f] = frames[f].data[k];
    std::sort(column.begin(), column.end());
    out.data[k] = column[column.size() / 2];
  }
  return out;
}

bool same_bits(const ImageBuf& a, const ImageBuf& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         a.data.size() == b.data.size() &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

TEST(MasterFrame, FiveDarksGiveTheUpperMedianInBothModes) {
  testsupport::TempDir dir;
  for (const std::size_t channels : {std::size_t{1}, std::size_t{3}}) {
    const std::size_t w = 37, h = 23;
    std::vector<ImageBuf> darks;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < 5; ++i) {
      darks.push_back(synthetic_dark(w, h, channels, 100 + i));
      paths.push_back(
          write_frame(dir, "dark" + std::to_string(channels) + "_" + std::to_string(i) + ".fits",
                      darks.back()));
    }
    const ImageBuf truth = upper_median(darks);

    const MasterFrame whole = build_master(paths, exact);
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(same_bits(*whole, truth)) << channels << " channels";

    // Budgets that force band mode: three rows' worth (fewer than the files,
    // so one row per band) and ten rows' worth (two rows per band, the last
    // band one row short of that).
    const std::uint64_t row_bytes = 4 * w * channels;
    for (const std::uint64_t rows_of_budget : {std::uint64_t{3}, std::uint64_t{10}}) {
      ASSERT_LT(rows_of_budget * row_bytes, 4 * w * h * channels * 5);
      const MasterFrame banded = with_threads(rows_of_budget == 3 ? 1 : 8, [&] {
        return build_master(paths, exact, rows_of_budget * row_bytes);
      });
      ASSERT_TRUE(banded.has_value());
      EXPECT_TRUE(same_bits(*banded, *whole))
          << channels << " channels, budget rows " << rows_of_budget;
    }
    // A caller short of memory decodes fewer files side by side: the master
    // is the same at any batch, whole or in bands.
    for (const std::size_t batch : {std::size_t{1}, std::size_t{3}}) {
      for (const std::uint64_t budget : {master_budget_bytes, 3 * row_bytes}) {
        const MasterFrame narrowed = build_master(paths, exact, budget, batch);
        ASSERT_TRUE(narrowed.has_value());
        EXPECT_TRUE(same_bits(*narrowed, *whole)) << channels << " channels, batch " << batch << ", budget " << budget;
      }
    }
  }
}

TEST(MasterFrame, FilesOfAnotherSizeAreSkippedAndTheFirstReadableFileSetsTheGeometry) {
  testsupport::TempDir dir;
  const ImageBuf a = synthetic_dark(30, 20, 1, 1), c = synthetic_dark(30, 20, 1, 3);
  // Most files share another geometry, and the first path does not load.
  const std::vector<std::string> paths = {
      dir.file("missing.fits").string(),
      write_frame(dir, "a.fits", a),
      write_frame(dir, "b.fits", synthetic_dark(31, 20, 1, 2)),
      write_frame(dir, "c.fits", c),
      write_frame(dir, "d.fits", synthetic_dark(31, 20, 1, 4)),
      write_frame(dir, "e.fits", synthetic_dark(30, 20, 3, 5)),
      write_frame(dir, "f.fits", synthetic_dark(31, 20, 1, 6)),
  };
  ImageBuf larger = a.clone();
  for (std::size_t i = 0; i < larger.data.size(); ++i)
    larger.data[i] = std::max(a.data[i], c.data[i]);
  for (const std::uint64_t budget : {master_budget_bytes, std::uint64_t{4 * 30 * 5}}) {
    const MasterFrame master = build_master(paths, exact, budget);
    ASSERT_TRUE(master.has_value());
    EXPECT_TRUE(same_bits(*master, larger)) << "budget " << budget;  // median of two: the larger
  }
}

TEST(MasterFrame, OneReadableFileIsTheMasterAndNoneGivesNoMaster) {
  testsupport::TempDir dir;
  const ImageBuf only = synthetic_dark(12, 9, 3, 8);
  const std::vector<std::string> one = {dir.file("gone.fits").string(),
                                        write_frame(dir, "only.fits", only)};
  const MasterFrame master = build_master(one, exact);
  ASSERT_TRUE(master.has_value());
  EXPECT_TRUE(same_bits(*master, only));

  const std::vector<std::string> none = {dir.file("x.fits").string(), dir.file("y.fits").string()};
  EXPECT_FALSE(build_master(none, exact).has_value());
  EXPECT_FALSE(build_master(std::vector<std::string>{}, exact).has_value());
}

TEST(MasterFrame, BandRowsFollowTheBudget) {
  // 40 darks of 6000 x 4000, one channel: 2236 rows per band, two bands.
  EXPECT_EQ(band_rows(24000, 4000, 40, master_budget_bytes), 2236u);
  EXPECT_EQ(band_rows(24000, 1000, 40, master_budget_bytes), 1000u);  // at most the height
  EXPECT_EQ(band_rows(24000, 4000, 89479, master_budget_bytes), 1u);  // more files than budget rows
  EXPECT_EQ(band_rows(std::uint64_t{1} << 32, 10, 1, master_budget_bytes), 1u);  // a row beyond it
  EXPECT_EQ(band_rows(0, 10, 2, 100), 10u);  // row bytes count as at least 1
}

TEST(MasterFrame, LoadBatchIsBetweenTwoAndEight) {
  EXPECT_GE(load_batch_size(), 2u);
  EXPECT_LE(load_batch_size(), 8u);
}

TEST(MasterFrame, SetupMismatchDiscardsTheMasterWithTheWarning) {
  struct Case {
    std::size_t w, h, c;
    std::string_view role;
    std::string warning;  // empty: the master is kept
  };
  const Case cases[] = {
      {100, 80, 3, "flats",
       "The flats are 100x80 with 3 channels, the lights 100x80 with 1: not the same sensor setup, "
       "so "
       "they were not applied. Reshoot them at the lights' resolution and mode."},
      {90, 80, 1, "bias frames",
       "The bias frames are 90x80 with 1 channel, the lights 100x80 with 1: not the same sensor "
       "setup, "
       "so they were not applied. Reshoot them at the lights' resolution and mode."},
      {100, 81, 1, "darks",
       "The darks are 100x81 with 1 channel, the lights 100x80 with 1: not the same sensor setup, "
       "so "
       "they were not applied. Reshoot them at the lights' resolution and mode."},
      {100, 80, 1, "darks", ""},
  };
  for (const Case& k : cases) {
    std::vector<std::string> warnings = {"earlier"};
    MasterFrame master = ImageBuf(k.w, k.h, k.c);
    describe_setup_mismatch(100, 80, 1, warnings, master, k.role);
    if (k.warning.empty()) {
      EXPECT_TRUE(master.has_value());
      EXPECT_EQ(warnings, std::vector<std::string>{"earlier"});
    } else {
      EXPECT_FALSE(master.has_value());
      EXPECT_EQ(warnings, (std::vector<std::string>{"earlier", k.warning}));
    }
  }
  std::vector<std::string> warnings;
  MasterFrame absent;
  describe_setup_mismatch(100, 80, 1, warnings, absent, "flats");
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(absent.has_value());
}

}  // namespace
}  // namespace nightloom::calibrate
