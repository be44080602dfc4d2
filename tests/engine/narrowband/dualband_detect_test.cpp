/*
 * Checks how a picture is judged to be shot through a dual-band filter, by two separate routes:
 * the verdict from filter and equipment names, and the measurement on the pixels. The small steps
 * of the measurement come first (block median, thresholds, wording), then detect_dual_band runs on
 * synthetic frames that are built so that one rule at a time decides. The frames come from
 * nebula_frame and counted_nebula or are filled in the test itself, and both the flag and the
 * exact text are compared.
 */
#include "engine/narrowband/dualband_detect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/with_threads.hpp"
#include "support/synth.hpp"

namespace nightloom::dualband {
namespace {

namespace ts = testsupport;

using Equipment = std::vector<std::optional<std::string>>;

TEST(DualBandFilter, VerdictOfFilterNames) {
  const Equipment none{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const Equipment seestar{std::string("Seestar S50"), std::nullopt, std::nullopt, std::nullopt};
  const Equipment other{std::string("Canon EOS R6"), std::string("Redcat 51"), std::nullopt,
                        std::nullopt};
  struct Case {
    const char* name;
    // Held by reference, so the three equipment lists above must outlive the table.
    const Equipment& equipment;
    FilterVerdict want;
  };
  const Case cases[] = {
      {" l-eXtreme ", none, FilterVerdict::dual_band},
      {"\xE3\x80\x80L-eNhance\xC2\xA0\t", none,
       FilterVerdict::dual_band},  // Unicode spaces trimmed
      {"Dual Narrowband", none, FilterVerdict::dual_band},
      {"Ha/OIII 7nm", none, FilterVerdict::dual_band},
      {"ALP-T 5nm", other, FilterVerdict::dual_band},
      {"LP", seestar, FilterVerdict::dual_band},
      {"lp", seestar, FilterVerdict::dual_band},
      {"LP", none, FilterVerdict::unknown},
      {"LP", other, FilterVerdict::unknown},
      {"UV/IR Cut", none, FilterVerdict::broadband},
      {"IR CUT", seestar, FilterVerdict::broadband},
      {"Astronomik L2", none, FilterVerdict::broadband},
      {"Visual", none, FilterVerdict::broadband},
      {"None", none, FilterVerdict::broadband},
      {"H-alpha 7nm", none, FilterVerdict::unknown},
      {"", none, FilterVerdict::unknown},
      {" \t ", seestar, FilterVerdict::unknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filter_says_dual_band(c.name, c.equipment), c.want) << c.name;
}

TEST(DualBandDetect, BlockMedianTakesTheUpperMiddleInTotalOrder) {
  // A 4 x 2 plane binned 2 x 2 into two pixels.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN sorts after every number, so two NaN among the four samples of a block are enough to make
  // its median NaN.
  const std::vector<float> plane{4, 1, nan, 7,  //
                                 2, 3, 5,   nan};
  EXPECT_EQ(bin_block_median(0, plane, 4, 2, 2), 3.0f);          // {1, 2, 3, 4}: element 2
  EXPECT_TRUE(std::isnan(bin_block_median(1, plane, 4, 2, 2)));  // {5, 7, NaN, NaN}: element 2
}

TEST(DualBandDetect, SentenceAndVerdict) {
  EXPECT_TRUE(dual_band_verdict(0.62, 0.9954, 0.18f));
  // The correlation is printed with two decimals, so 0.9954 reads as 1.00.
  EXPECT_EQ(
      measured_sentence(0.18f, 0.62, 0.9954, true),
      "Measured on the nebula (18% of the frame): red carries 62% of the signal, green and blue "
      "track each other at 1.00, which is a dual-band filter.");
  // Under 1 % of the frame: broadband even though red share and correlation pass.
  EXPECT_FALSE(dual_band_verdict(0.62, 0.9954, 0.009f));
  // Each failing case misses one limit by a hair while the other two values pass, so a failure
  // here points at a single comparison.
  EXPECT_FALSE(dual_band_verdict(0.3299999, 0.9954, 0.5f));
  // The limits are inclusive: values exactly at all three still count as dual-band.
  EXPECT_TRUE(dual_band_verdict(min_red_share, min_green_blue_correlation, 0.01f));
  EXPECT_FALSE(dual_band_verdict(0.62, 0.9929, 0.5f));
  // A share of 0.009 is rounded to 1% in the text although it lies under the 1% limit, so the
  // sentence alone does not show why the verdict is broadband.
  EXPECT_EQ(
      measured_sentence(0.009f, 0.62, 0.9954, false),
      "Measured on the nebula (1% of the frame): red carries 62% of the signal, green and blue "
      "track each other at 1.00, which is broadband.");
}

TEST(DualBandDetect, NotAColourImage) {
  // One side of 63 is enough to be refused, in either orientation and however long the other side
  // is. Such colour images get the same text as a one-channel image.
  for (const ImageBuf& img :
       {ImageBuf(63, 4000, 3), ImageBuf(4000, 63, 3), ImageBuf(200, 200, 1)}) {
    const DualBandEvidence e = detect_dual_band(img);
    EXPECT_FALSE(e.dual_band);
    EXPECT_EQ(e.source, "none");
    EXPECT_EQ(e.text, "Not a colour image.");
    EXPECT_FALSE(e.red_share.has_value());
    EXPECT_FALSE(e.green_blue_correlation.has_value());
  }
}

// A one-shot-colour frame: a sky of 0.05 with noise, and a Gaussian nebula
// whose excess per plane is gain[k] times the profile of the blob at
// (cx[k], cy[k]).
ImageBuf nebula_frame(std::array<double, 3> gain, std::array<double, 3> cx,
                      std::array<double, 3> cy) {
  const std::size_t w = 512, h = 512;
  ImageBuf img(w, h, 3);
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        // Dividing by 40 gives the blob a standard deviation of 40 pixels.
        const double dx = (static_cast<double>(x) - cx[k]) / 40.0;
        const double dy = (static_cast<double>(y) - cy[k]) / 40.0;
        img.at(k, x, y) = static_cast<float>(0.05 + gain[k] * std::exp(-0.5 * (dx * dx + dy * dy)));
      }
  // Added after the blobs are drawn, so the gain does not scale it. Without noise, equal gains and
  // centres would make green and blue identical.
  ts::add_gaussian_noise(img, 0.001, 7);
  return img;
}

TEST(DualBandDetect, HydrogenInRedAndOxygenEqualInGreenAndBlueIsDualBand) {
  const ImageBuf img = nebula_frame({0.2, 0.05, 0.05}, {256, 256, 256}, {256, 256, 256});
  const DualBandEvidence e = detect_dual_band(img);
  EXPECT_TRUE(e.dual_band) << e.text;
  EXPECT_EQ(e.source, "measured");
  ASSERT_TRUE(e.red_share && e.green_blue_correlation);
  // The blobs coincide, so the profile cancels out of the share: 0.2 / (0.2 + 0.05 + 0.05) =
  // 0.667.
  EXPECT_NEAR(*e.red_share, 0.2 / 0.3, 0.03);
  EXPECT_GE(*e.green_blue_correlation, 0.993f);
  EXPECT_TRUE(e.text.starts_with("Measured on the nebula (")) << e.text;
  EXPECT_TRUE(e.text.ends_with(", which is a dual-band filter.")) << e.text;
  EXPECT_NE(e.text.find("red carries 6"), std::string::npos) << e.text;

  // A run on one thread must give exactly the same numbers, not just close ones.
  const DualBandEvidence one = with_threads(1, [&] { return detect_dual_band(img); });
  EXPECT_EQ(one.text, e.text);
  EXPECT_EQ(one.red_share, e.red_share);
  EXPECT_EQ(one.green_blue_correlation, e.green_blue_correlation);
}

TEST(DualBandDetect, BroadbandNebulaIsNotDualBand) {
  // Red-rich, but green and blue come from different structures.
  const ImageBuf img = nebula_frame({0.2, 0.08, 0.04}, {256, 200, 330}, {256, 230, 300});
  // The green and blue centres lie about 148 pixels apart, or 3.7 standard deviations, which
  // breaks their correlation. The red share still passes, so the correlation alone decides.
  const DualBandEvidence e = detect_dual_band(img);
  EXPECT_FALSE(e.dual_band) << e.text;
  EXPECT_EQ(e.source, "measured");
  ASSERT_TRUE(e.red_share && e.green_blue_correlation);
  EXPECT_GE(*e.red_share, 0.33f);
  EXPECT_LT(*e.green_blue_correlation, 0.993f);
  EXPECT_TRUE(e.text.ends_with(", which is broadband.")) << e.text;
}

// A 128 x 128 frame (bins of 2, a 64 x 64 binned plane) of constant sky with
// `count` binned pixels of bright red.
ImageBuf counted_nebula(std::size_t count) {
  ImageBuf img(128, 128, 3);
  for (float& v : img.data) v = 0.1f;
  for (std::size_t i = 0; i < count; ++i) {
    // Steps of 20 never repeat a binned pixel: i = 4 gives a = 80, which is column 16 of row 1.
    // The count must not exceed 205, since i = 205 would give 4100, past the 4096 binned pixels.
    const std::size_t a = i * 20;  // spread over the binned plane
    const std::size_t bx = a % 64, by = a / 64;
    // The whole 2 x 2 block is painted, so its median is the bright value and not the sky.
    for (std::size_t y = 2 * by; y < 2 * by + 2; ++y)
      for (std::size_t x = 2 * bx; x < 2 * bx + 2; ++x) img.at(0, x, y) = 0.5f;
  }
  return img;
}

TEST(DualBandDetect, TwoHundredNebulaPixelsAreNeeded) {
  const DualBandEvidence few = detect_dual_band(counted_nebula(199));
  EXPECT_FALSE(few.dual_band);
  // Too little nebula still counts as a measurement; "none" is for images that are not measured at
  // all.
  EXPECT_EQ(few.source, "measured");
  EXPECT_EQ(few.text, "Too little nebula to tell whether a dual-band filter was used.");
  EXPECT_FALSE(few.red_share.has_value());
  EXPECT_FALSE(few.green_blue_correlation.has_value());

  // 200 of 4096 binned pixels is 4.9%, printed as 5%.
  const DualBandEvidence enough = detect_dual_band(counted_nebula(200));
  EXPECT_FALSE(enough.dual_band);
  EXPECT_EQ(
      enough.text,
      "Measured on the nebula (5% of the frame): red carries 100% of the signal, green and blue "
      "track each other at 0.00, which is broadband.");
  EXPECT_EQ(enough.red_share, 1.0f);
  // Green and blue are constant here, so they have no variance to correlate; the result must be 0
  // and not NaN.
  EXPECT_EQ(enough.green_blue_correlation, 0.0f);
}

// 2048 x 1024 bins by 8 into 256 x 128 = 32768 pixels: a nebula of 250 of
// them (0.76 %) with red share and correlation passing is still broadband.
TEST(DualBandDetect, NebulaUnderOnePercentOfTheFrameIsBroadband) {
  ImageBuf img(2048, 1024, 3);
  for (float& v : img.data) v = 0.1f;
  for (std::size_t i = 0; i < 250; ++i) {
    // A block 10 wide and 25 high on the binned plane. Its 250 pixels clear the minimum of 200,
    // which leaves the share of the frame as the only reason to refuse.
    const std::size_t bx = 100 + i % 10, by = 50 + i / 10;
    // Runs from 0.11 to 0.17, because a constant level would leave the correlation without
    // variance. Green and blue get the same value, so they track each other perfectly.
    const float oxygen = 0.1f + 0.01f * static_cast<float>(1 + i % 7);
    for (std::size_t y = 8 * by; y < 8 * by + 8; ++y)
      for (std::size_t x = 8 * bx; x < 8 * bx + 8; ++x) {
        img.at(0, x, y) = 0.4f;
        img.at(1, x, y) = oxygen;
        img.at(2, x, y) = oxygen;
      }
  }
  const DualBandEvidence e = detect_dual_band(img);
  EXPECT_FALSE(e.dual_band);
  ASSERT_TRUE(e.red_share && e.green_blue_correlation);
  EXPECT_GE(*e.red_share, 0.33f);
  EXPECT_GE(*e.green_blue_correlation, 0.993f);
  EXPECT_TRUE(e.text.starts_with("Measured on the nebula (1% of the frame)")) << e.text;
  EXPECT_TRUE(e.text.ends_with(", which is broadband.")) << e.text;
}

}  // namespace
}  // namespace nightloom::dualband
