/*
 * Exercises the opening of one ready-made picture as a session, from the look at its FITS header
 * through the loader to the trimmed master and its analysis record. The tests write small
 * synthetic pictures into a temporary folder, open them, and compare the outcome with fixed values
 * or with the loader's own sentence. The border tests lean on a second way to the same answer:
 * reference_border_rect and the stack:: functions give the rectangle or pixels that must be
 * matched exactly, in several tests with one thread and with eight. Random pictures come from
 * fixed seeds, so a failure repeats, and counters show that enough of them were really cut.
 */
#include "api/open_finished.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

#include "engine/stacking/coverage_crop.hpp"
#include "engine/analysis/measure_marks.hpp"
#include "imagebuf/imagebuf.hpp"
#include "imagebuf/loader.hpp"
#include "pipeline/session/session_json.hpp"
#include "support/fits_writer.hpp"
#include "support/picture_files.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/parallel.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
namespace tf = testsupport::fits;
using testsupport::TempDir;

// A linear master: sky 0.1 with a little noise and a few stars.
ImageBuf sky_master(std::size_t w, std::size_t h, std::size_t channels, std::uint64_t seed = 3) {
  ImageBuf m(w, h, channels);
  for (float& v : m.data) v = 0.1f;
  testsupport::RandomStarOptions o;
  o.width = w;
  o.height = h;
  o.count = 60;
  o.margin_px = 6;
  o.flux_min = 0.5;
  o.flux_max = 5.0;
  testsupport::add_stars(m, testsupport::random_stars(o, seed));
  // The noise runs on seed + 1 and the stars on seed, so one number fixes the whole picture while
  // the two draws do not start from the same state.
  testsupport::add_gaussian_noise(m, 0.002, seed + 1);
  return m;
}

// Zeroes a left border whose width per row is `columns` - 1, +0 or +1.
void black_left_border(ImageBuf& m, std::size_t columns) {
  for (std::size_t y = 0; y < m.height; ++y) {
    // For columns = 40 the rows repeat the widths 39, 40 and 41, so column 39 is black in two rows
    // of three and column 40 in one of three. The count is unsigned: columns must be at least 1,
    // because 0 would wrap round in the rows where y % 3 is 0.
    const std::size_t edge = columns + (y % 3) - 1;
    for (std::size_t c = 0; c < m.channels; ++c)
      for (std::size_t x = 0; x < edge; ++x) m.at(c, x, y) = 0.0f;
  }
}

// Writes 32-bit float samples, which is what BITPIX -32 means in FITS, with the given header
// cards. The ASSERT leaves only this helper when writing fails; the calling test is marked as
// failed but runs on.
void write_finished_fits(const fs::path& path, const ImageBuf& image,
                         std::vector<tf::Card> cards = {}) {
  tf::FitsFile file;
  file.primary = tf::image_hdu(image, {.bitpix = -32});
  file.primary.cards = std::move(cards);
  const auto written = tf::write_file(path, file);
  ASSERT_TRUE(written.has_value()) << written.error();
}

TEST(OpenFinishedImage, ProducingProgramTable) {
  TempDir dir;
  const ImageBuf m = sky_master(64, 48, 1);
  struct Case {
    const char* name;
    std::vector<tf::Card> cards;
    bool refused;
  };
  // The rows cover which card is read and where in its value the name may stand. A planetary
  // program in CREATOR refuses the file even when SWCREATE names another program, Nightloom in
  // PROGRAM lets it open in spite of RegiStax in SWCREATE, and the ORIGIN row has the name in the
  // middle of a sentence.
  const std::vector<Case> cases = {
      {"as.fits", {{"SOFTWARE", std::string("AutoStakkert! 4.0.11"), ""}}, true},
      {"sc.fits", {{"CREATOR", std::string("SharpCap"), ""}, {"SWCREATE", std::string("PixInsight"), ""}}, true},
      {"nl.fits", {{"PROGRAM", std::string("Nightloom"), ""}, {"SWCREATE", std::string("RegiStax 6"), ""}}, false},
      {"lk.fits", {{"ORIGIN", std::string("made with LYNKEOS 3"), ""}}, true},
      {"none.fits", {}, false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir.file(c.name);
    write_finished_fits(p, m, c.cards);
    const auto opened = open_finished_image(p.string());
    if (c.refused) {
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(opened.error(), kPlanetaryStackRefusal) << c.name;
      // The recognition is also asked directly, since the refusal sentence alone does not show
      // what was recognised. The name comes from the file, not from the header: as.fits gives
      // "as".
      const auto t = recognise_producing_program(p.string());
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->name, fs::path(c.name).stem().string());
      EXPECT_EQ(t->source, "planetary stack");
      EXPECT_EQ(t->kind, TargetKind::solarSystem);
      EXPECT_EQ(t->confidence, 1.0f);
      EXPECT_TRUE(t->id.empty());
    } else {
      ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error();
      EXPECT_EQ(opened->picture_source, kOriginLinearMaster);
    }
  }
}

TEST(OpenFinishedImage, PlanetaryStackIsRefusedBeforeItsPixelsAreRead) {
  TempDir dir;
  const fs::path p = dir.file("stack.fits");
  write_finished_fits(p, sky_master(200, 100, 1),
                      {{"SOFTWARE", std::string("AutoStakkert! 4.0.11"), ""}});
  // Cut the data short: a loader would refuse it with a sentence of its own.
  fs::resize_file(p, 2880 * 2);
  // The 200 x 100 floats need 80,000 bytes, but the file now ends after 5,760, and the header
  // takes at least one block of 2,880 of those. Getting the planetary sentence instead of a
  // complaint about missing data shows that the header decides first.
  const auto opened = open_finished_image(p.string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kPlanetaryStackRefusal);
  // The same program named in a PNG is not looked for: the PNG opens.
  const fs::path png = dir.file("AutoStakkert! stack.png");
  testsupport::write_png8(png, sky_master(64, 48, 3));
  EXPECT_FALSE(recognise_producing_program(png.string()).has_value());
  EXPECT_TRUE(open_finished_image(png.string()).has_value());
}

TEST(OpenFinishedImage, OriginOfEachKind) {
  TempDir dir;
  // Each picture has a 40-column black border: only linear data loses it.
  struct Case {
    const char* name;
    std::size_t channels;
    bool float_tiff;
    std::uint8_t origin;
  };
  const Case cases[] = {
      {"grey16.tif", 1, false, kOriginFinishedPicture},
      {"rgb16.tiff", 3, false, kOriginFinishedPicture},
      {"rgbfloat.tif", 3, true, kOriginLinearMaster},
      {"greyfloat.tif", 1, true, kOriginLinearMaster},
  };
  // The extension cannot tell the kinds apart, as .tif appears with both sample types. The sample
  // format decides: float samples make a linear master that is trimmed, 16-bit samples a finished
  // picture that keeps its border.
  for (const Case& c : cases) {
    ImageBuf m = sky_master(400, 300, c.channels);
    black_left_border(m, 40);
    const fs::path p = dir.file(c.name);
    testsupport::write_tiff(p, m, c.float_tiff);
    EXPECT_EQ(is_float_tiff(p.string()), c.float_tiff) << c.name;
    const auto s = open_finished_image(p.string());
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
    EXPECT_EQ(s->picture_source, c.origin) << c.name;
    const bool linear = c.origin == kOriginLinearMaster;
    EXPECT_EQ(s->analysis.quality_label, linear ? "Reopened stack" : "Finished image") << c.name;
    EXPECT_EQ(s->analysis.calibration.starts_with(linear ? "Opened from an integrated stack."
                                                         : "Opened as an already-finished image."),
              true)
        << c.name;
    // The ragged edge is 39 to 41 columns wide, so a trimmed width may miss 360 by one. The next
    // check ties the reported width to the real master, which would catch an analysis filled in
    // before the trim.
    EXPECT_NEAR(static_cast<double>(s->analysis.width), linear ? 360.0 : 400.0, 1.0) << c.name;
    EXPECT_EQ(s->master->width, s->analysis.width) << c.name;
    EXPECT_EQ(s->analysis.height, 300u) << c.name;
    EXPECT_EQ(s->analysis.is_color, c.channels == 3) << c.name;
  }
}

TEST(OpenFinishedImage, NamesAndContentReadFiles) {
  TempDir dir;
  const ImageBuf m = sky_master(64, 48, 1);
  // A name whose only dot leads has no extension: it is kept whole.
  EXPECT_EQ(opened_picture_name("/data/.fits"), ".fits");
  const fs::path bare = dir.file("m31");
  write_finished_fits(bare, m);
  EXPECT_EQ(opened_picture_name(bare.string()), "m31");
  // Whatever the loader makes of a file without an extension, its answer
  // stands: the loader's sentence, or a session opened as linear data.
  const auto b = open_finished_image(bare.string());
  // Both outcomes are accepted here, but each is pinned: an opened file must be linear data under
  // its bare name, and a refused one must repeat what load_frame says about the same path.
  if (b) {
    EXPECT_EQ(b->analysis.name, "m31");
    EXPECT_EQ(b->picture_source, kOriginLinearMaster);
  } else {
    EXPECT_EQ(b.error(), load_frame(bare.string(), WhitePointHint::automatic()).error());
  }
  // Only the last extension is dropped, so "m42.stack.fits" keeps its inner dot.
  EXPECT_EQ(opened_picture_name("/data/m42.stack.fits"), "m42.stack");
  // A path without a file name falls back to the label that linear masters also carry.
  EXPECT_EQ(opened_picture_name("/"), "Reopened stack");
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, written here as its three bytes EF BF
  // BD. The hex escape ends at the dot, because a dot is not a hex digit.
  EXPECT_EQ(opened_picture_name(std::string("/d/bad\xff.fits")), "bad\xEF\xBF\xBD");
}

TEST(OpenFinishedImage, JpegAnalysis) {
  TempDir dir;
  const fs::path p = dir.file("photo.jpg");
  testsupport::write_jpeg(p, sky_master(96, 64, 3));
  const auto s = open_finished_image(p.string());
  ASSERT_TRUE(s.has_value()) << s.error();
  const SessionAnalysis& a = s->analysis;
  // One opened picture counts as one usable light, yet the frame list stays empty: there are no
  // separate frames to select or to stack again.
  EXPECT_EQ(a.total_files, 1u);
  EXPECT_EQ(a.usable_files, 1u);
  EXPECT_EQ(a.light_count, 1u);
  EXPECT_TRUE(a.frames.empty());
  EXPECT_TRUE(a.is_color);
  EXPECT_EQ(a.quality_label, "Finished image");
  EXPECT_EQ(a.light_pollution, "Unknown");
  EXPECT_FALSE(a.target.has_value());
  EXPECT_EQ(a.session_id.size(), 36u);
  EXPECT_EQ(s->picture_source, kOriginFinishedPicture);
  EXPECT_EQ(s->active_style, Style::enhanced);
  EXPECT_FALSE(s->as_is);
  EXPECT_FALSE(s->lens_focal_mm.has_value());
  EXPECT_EQ(s->source_paths, std::vector<std::string>{p.string()});
}

TEST(OpenFinishedImage, UnreadableFilesGiveTheLoadersSentence) {
  TempDir dir;
  const fs::path empty = dir.file("empty.fits");
  std::ofstream(empty).close();
  const fs::path ser = dir.file("capture.ser");
  std::ofstream(ser) << "LUCAM-RECORDER";
  const fs::path missing = dir.file("missing.png");
  // Three ways to fail: a file of zero bytes, a format that is not read as a single frame, and a
  // path where nothing exists. Each must come back as an error with a text, not as an exception or
  // an empty session.
  for (const fs::path& p : {empty, ser, missing}) {
    const auto s = open_finished_image(p.string());
    ASSERT_FALSE(s.has_value()) << p;
    EXPECT_FALSE(s.error().empty());
  }
  EXPECT_EQ(open_finished_image(ser.string()).error(), "capture.ser is not a format Nightloom reads as a single frame.");
  // The float check answers false for a file it can make nothing of, so it has no error of its own
  // to handle.
  EXPECT_FALSE(is_float_tiff(empty.string()));
  EXPECT_FALSE(is_float_tiff(missing.string()));
}

TEST(DarkBorderTrim, BorderTable) {
  const std::size_t w = 400;
  const std::size_t h = 300;
  struct Case {
    std::size_t border;
    std::size_t expected_width;
    std::size_t tolerance;
  };
  // With w = 400 an eighth is 50 columns, the most that the first cut takes from a side. A border
  // of 60 needs ten further steps of one column, from 50 to 60, which fits into the 16 passes of
  // the refinement and leaves 340. A border of 80 stays at the first cut and leaves 350.
  const Case cases[] = {
      {40, w - 40, 1},
      {w / 8 + 10, w - w / 8 - 10, 1},
      // Column left + 12 is still border: the refinement does not move.
      {w / 8 + 30, w - w / 8, 0},
      {0, w, 0},
  };
  for (const Case& c : cases) {
    ImageBuf m = sky_master(w, h, 3);
    // The guard is needed because black_left_border cannot take a width of 0.
    if (c.border > 0) black_left_border(m, c.border);
    const CropRect r = dark_border_rect(m);
    EXPECT_NEAR(static_cast<double>(r.right - r.left), static_cast<double>(c.expected_width),
                static_cast<double>(c.tolerance))
        << c.border;
    EXPECT_EQ(r.right, w) << c.border;
    EXPECT_EQ(r.top, 0u) << c.border;
    EXPECT_EQ(r.bottom, h) << c.border;
  }
}

TEST(DarkBorderTrim, SmallOrBlackPicturesStayWhole) {
  ImageBuf small = sky_master(40, 40, 1);
  black_left_border(small, 10);
  // 40 x 40 is 1,600 values, and every 7th of them makes 229 samples. That is below the 257 needed
  // for a median to be used, so the border of 10 columns stays.
  EXPECT_EQ(dark_border_rect(small), (CropRect{0, 0, 40, 40}));
  const ImageBuf black(400, 300, 3);
  // A black picture has a median of 0 and therefore a threshold of 0. Nothing can be darker than
  // that, so there is no border to find.
  EXPECT_EQ(dark_border_rect(black), (CropRect{0, 0, 400, 300}));
}

TEST(DarkBorderTrim, LineMedianAndInPlaceCrop) {
  // 4 x 3 plane, values y * 10 + x, one NaN.
  std::vector<float> plane(12);
  for (std::size_t i = 0; i < 12; ++i) plane[i] = static_cast<float>((i / 4) * 10 + i % 4);
  // Index 5 is column 1 of row 1, which held 11. Column 1 is left with 1 and 21, and the rectangle
  // of that single pixel has no finite value at all, which gives 0.
  plane[5] = std::numeric_limits<float>::quiet_NaN();
  const CropRect full{0, 0, 4, 3};
  EXPECT_EQ(border_line_median(plane, 4, full, true, 1), 21.0f);   // {1, 21}: index 1
  EXPECT_EQ(border_line_median(plane, 4, full, false, 2), 22.0f);  // {20..23}: index 2
  EXPECT_EQ(border_line_median(plane, 4, CropRect{1, 1, 2, 2}, true, 1), 0.0f);

  ImageBuf m(5, 4, 2);
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<float>(i);
  // The expected copy has to be made first, since crop_in_place overwrites m. The right and bottom
  // edges are exclusive: 1 to 4 keeps three columns and 1 to 3 keeps two rows.
  const ImageBuf expected = stack::crop_to_rect(m, CropRect{1, 1, 4, 3});
  crop_in_place(m, CropRect{1, 1, 4, 3});
  EXPECT_EQ(m.width, 3u);
  EXPECT_EQ(m.height, 2u);
  EXPECT_EQ(std::vector<float>(m.data), std::vector<float>(expected.data));
}

// The trim as a plain reference: a luminance copy, every 7th finite value
// sorted for the median, a byte mask cut by stack::coverage_crop, then the
// same one-line refinement.
CropRect reference_border_rect(const ImageBuf& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const CropRect full{0, 0, w, h};
  const std::vector<float> lum = imagebuf::luminance(image);
  std::vector<float> samples;
  std::size_t finite = 0;
  for (const float v : lum) {
    if (!std::isfinite(v)) continue;
    // Counts finite values, not positions: the 1st, 8th, 15th and so on are taken, and a NaN
    // shifts the ones after it. Sampling by pixel index would give another median, and so possibly
    // another rectangle.
    if (finite++ % 7 == 0) samples.push_back(v);
  }
  // 257 samples need at least 256 * 7 + 1 = 1,793 finite values.
  if (samples.size() < 257) return full;
  std::sort(samples.begin(), samples.end());
  // For an even number of samples this is the upper of the two middle values. A sky of about 0.1
  // gives a threshold near 0.06.
  const float threshold = samples[samples.size() / 2] * 0.6f;
  if (!(threshold > 0.0f)) return full;
  std::vector<std::uint8_t> mask(w * h);
  // Missing samples count as dark, so a border filled with NaN is cut just like a black one.
  for (std::size_t i = 0; i < w * h; ++i) mask[i] = (lum[i] < threshold || !std::isfinite(lum[i])) ? 1 : 0;
  CropRect r = stack::coverage_crop(mask, w, h, 0.5f);
  for (int pass = 0; pass < 16; ++pass) {
    if (r.right - r.left < 64 || r.bottom - r.top < 64) break;
    bool moved = false;
    // A line goes when its median is below nine tenths of the median 12 lines further in. The
    // sides are tried in the order left, right, top, bottom, and each uses the rectangle already
    // narrowed by those before it, so another order could end in another rectangle.
    if (border_line_median(lum, w, r, true, r.left) < 0.9f * border_line_median(lum, w, r, true, r.left + 12)) {
      ++r.left;
      moved = true;
    }
    if (border_line_median(lum, w, r, true, r.right - 1) <
        0.9f * border_line_median(lum, w, r, true, r.right - 13)) {
      --r.right;
      moved = true;
    }
    if (border_line_median(lum, w, r, false, r.top) < 0.9f * border_line_median(lum, w, r, false, r.top + 12)) {
      ++r.top;
      moved = true;
    }
    if (border_line_median(lum, w, r, false, r.bottom - 1) <
        0.9f * border_line_median(lum, w, r, false, r.bottom - 13)) {
      --r.bottom;
      // Bottom is the last side tried, so going straight to the next pass has the same effect as
      // setting moved.
      continue;
    }
    if (!moved) break;
  }
  return r;
}

// Ragged dark borders of random depth on every side, a few missing
// samples, and now and then a dark patch inside.
ImageBuf ragged_master(std::size_t w, std::size_t h, std::size_t channels, std::uint64_t seed) {
  ImageBuf m = sky_master(w, h, channels, seed);
  std::mt19937_64 rng(seed);
  // Gives 0 to side / 5, for 400 columns 0 to 80. That reaches past the eighth of 50, so some
  // borders are deeper than the first cut may take.
  const auto depth = [&](std::size_t side) { return static_cast<std::size_t>(rng() % (side / 5 + 1)); };
  const std::size_t left = depth(w), right = depth(w), top = depth(h), bottom = depth(h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t jag = (x * 7 + y * 13 + seed) % 5;
      // The tests are written as sums because the sizes are unsigned and a difference could wrap.
      // With jag from 0 to 4, a left depth of 10 varies from 6 to 10 columns, and a right depth of
      // 10 from 8 to 12. Even a right depth of 0 darkens a few pixels in the last two columns.
      const bool dark = x + jag < left || x + right + jag >= w + 2 || y + jag < top || y + bottom + jag >= h + 2;
      if (!dark) continue;
      for (std::size_t c = 0; c < channels; ++c) m.at(c, x, y) = 0.0f;
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int k = 0; k < 40; ++k) m.data[rng() % m.data.size()] = nan;
  // The patch lies away from the edges and only in channel 0. It checks that dark pixels inside
  // the picture count the same way in both versions.
  if (seed % 3 == 0) {
    for (std::size_t y = h / 3; y < h / 2; ++y)
      for (std::size_t x = w / 4; x < w / 3; ++x) m.at(0, x, y) = -1.0f;
  }
  return m;
}

TEST(DarkBorderTrim, SameRectangleAsThePlainReference) {
  const std::array<std::array<std::size_t, 3>, 8> shapes{{{400, 300, 3},
                                                          {320, 480, 1},
                                                          {257, 190, 2},
                                                          {640, 96, 3},
                                                          {97, 130, 1},
                                                          {1000, 700, 3},
                                                          {70, 70, 3},
                                                          {33, 900, 1}}};
  int trimmed = 0;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    // Twenty-four seeds over eight shapes use each shape three times, and one of those three has
    // the dark patch. The 33 x 900 shape is narrower than 64, so there the refinement stops before
    // its first step.
    const auto& s = shapes[seed % shapes.size()];
    const ImageBuf m = ragged_master(s[0], s[1], s[2], seed);
    const CropRect expected = reference_border_rect(m);
    trimmed += expected == CropRect{0, 0, s[0], s[1]} ? 0 : 1;
    for (const int threads : {1, 8}) {
      par::ThreadLimit limit(threads);
      EXPECT_EQ(dark_border_rect(m), expected) << "seed " << seed << ", " << threads << " threads";
    }
  }
  // Most of the pictures are cut, so the comparison covers the peeling.
  EXPECT_GT(trimmed, 12);
}

TEST(DarkBorderTrim, MaskCropMatchesTheCoverageCrop) {
  std::mt19937_64 rng(7);
  int peeled = 0;
  for (int round = 0; round < 2000; ++round) {
    // Small pictures make equal shares on two sides common.
    const std::size_t side = round % 2 == 0 ? 90 : 24;
    const std::size_t w = 1 + rng() % side;
    const std::size_t h = 1 + rng() % side;
    // Dark runs of random depth from each side with a random density, so
    // that shares fall either side of a half and tie now and then.
    std::vector<float> lum(w * h, 1.0f);
    // Left, right, top and bottom, each up to a third of the side. The braces fix the order of the
    // draws, which keeps the pictures the same from run to run.
    const std::size_t depth[4] = {rng() % (w / 3 + 1), rng() % (w / 3 + 1), rng() % (h / 3 + 1),
                                  rng() % (h / 3 + 1)};
    const std::uint64_t density = 30 + rng() % 71;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const bool edge = x < depth[0] || x + depth[1] >= w || y < depth[2] || y + depth[3] >= h;
        // Drawn for every pixel, used or not, so the position in the random sequence depends only
        // on the pixel count.
        const std::uint64_t roll = rng() % 100;
        // Even rolls give a dark value and odd ones a NaN. Both must count as covered, as they do
        // in the mask built below.
        if (edge && roll < density) lum[y * w + x] = roll % 2 == 0 ? 0.1f : std::numeric_limits<float>::quiet_NaN();
        if (!edge && roll < 5) lum[y * w + x] = 0.2f;
      }
    }
    std::vector<std::uint8_t> mask(w * h);
    for (std::size_t i = 0; i < w * h; ++i) mask[i] = (lum[i] < 0.5f || !std::isfinite(lum[i])) ? 1 : 0;
    const CropRect expected = stack::coverage_crop(mask, w, h, 0.5f);
    peeled += expected == CropRect{0, 0, w, h} ? 0 : 1;
    EXPECT_EQ(dark_mask_crop(lum, w, h, 0.5f), expected) << w << " x " << h << ", round " << round;
  }
  EXPECT_GT(peeled, 1000);
}

TEST(DarkBorderTrim, MaskCropMatchesTheCoverageCropOnDeepBorders) {
  // Pictures wide and tall enough that the edge counts are taken in several
  // blocks, each after other sides have been peeled, with borders up to the
  // eighth the peeling may take.
  std::mt19937_64 rng(11);
  int deep = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t w = 260 + rng() % 400;
    const std::size_t h = 140 + rng() % 400;
    std::vector<float> lum(w * h, 1.0f);
    // A sixth of the side is more than the eighth that may be peeled: at w = 400 up to 66 columns
    // against 50. Some borders therefore run into the limit.
    const std::size_t depth[4] = {rng() % (w / 6 + 1), rng() % (w / 6 + 1), rng() % (h / 6 + 1),
                                  rng() % (h / 6 + 1)};
    // Each side's border has its own density, so that counts taken over
    // the wrong lines come out different.
    const std::uint64_t density[4] = {40 + rng() % 61, 40 + rng() % 61, 40 + rng() % 61, 40 + rng() % 61};
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const bool in[4] = {x < depth[0], x + depth[1] >= w, y < depth[2], y + depth[3] >= h};
        std::uint64_t d = 0;
        // A corner pixel belongs to two borders and takes the higher density. Outside all four
        // borders d stays 0.
        for (int side = 0; side < 4; ++side) d = in[side] ? std::max(d, density[side]) : d;
        const bool edge = in[0] || in[1] || in[2] || in[3];
        const std::uint64_t roll = rng() % 100;
        if (edge && roll < d) lum[y * w + x] = roll % 2 == 0 ? 0.1f : std::numeric_limits<float>::quiet_NaN();
        if (!edge && roll < 5) lum[y * w + x] = 0.2f;
      }
    }
    std::vector<std::uint8_t> mask(w * h);
    for (std::size_t i = 0; i < w * h; ++i) mask[i] = (lum[i] < 0.5f || !std::isfinite(lum[i])) ? 1 : 0;
    const CropRect expected = stack::coverage_crop(mask, w, h, 0.5f);
    deep += expected.left > 40 || w - expected.right > 40 || expected.top > 20 || h - expected.bottom > 20 ? 1 : 0;
    for (const int threads : {1, 8}) {
      par::ThreadLimit limit(threads);
      EXPECT_EQ(dark_mask_crop(lum, w, h, 0.5f), expected) << w << " x " << h << ", round " << round;
    }
  }
  EXPECT_GT(deep, 20);
}

TEST(DarkBorderTrim, InPlaceCropMatchesTheCopyingCrop) {
  // The list goes from losing only the last row, through a shift by one row or one column, to
  // single pixels at opposite corners. The distance between the old and new place of a pixel
  // differs in each, which is what a crop that writes over its own source can get wrong.
  const CropRect rects[] = {{0, 0, 300, 199}, {0, 1, 300, 200}, {1, 0, 300, 200}, {2, 0, 299, 200},
                            {37, 25, 262, 180}, {0, 0, 1, 1}, {299, 199, 300, 200}, {100, 0, 300, 200}};
  for (const std::size_t channels : {1u, 3u}) {
    ImageBuf m(300, 200, channels);
    // Each sample gets its own value, so a misplaced one shows. The largest is 179,999, which a
    // float still holds exactly.
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<float>(i);
    for (const CropRect& r : rects) {
      const ImageBuf expected = stack::crop_to_rect(m, r);
      for (const int threads : {1, 8}) {
        par::ThreadLimit limit(threads);
        // Every run needs a fresh copy, because the crop destroys the picture it works on.
        ImageBuf cut = m.clone();
        crop_in_place(cut, r);
        ASSERT_EQ(cut.width, expected.width);
        ASSERT_EQ(cut.height, expected.height);
        EXPECT_EQ(std::vector<float>(cut.data), std::vector<float>(expected.data))
            << r.left << "," << r.top << "," << r.right << "," << r.bottom << " channels " << channels;
      }
    }
  }
}

TEST(OpenFinishedImage, BitIdenticalForAnyThreadCount) {
  TempDir dir;
  ImageBuf m = sky_master(640, 480, 3, 11);
  // The 70 columns here and the 30 rows below stay under an eighth of 640 and 480, so both borders
  // can be cut in full.
  black_left_border(m, 70);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 450; y < 480; ++y)
      for (std::size_t x = 0; x < 640; ++x) m.at(c, x, y) = 0.0f;
  const fs::path p = dir.file("master.fits");
  write_finished_fits(p, m);
  auto run = [&](int threads) {
    par::ThreadLimit limit(threads);
    auto s = open_finished_image(p.string());
    // A lambda that returns a value cannot use ASSERT. A failed opening is recorded here, and the
    // empty picture lets the test go on.
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s->master) : ImageBuf();
  };
  const ImageBuf one = run(1);
  const ImageBuf eight = run(8);
  EXPECT_LT(one.width, 640u);
  EXPECT_LT(one.height, 480u);
  ASSERT_EQ(one.width, eight.width);
  ASSERT_EQ(one.height, eight.height);
  // Compares the bytes and not the values, so even a difference between 0 and -0 would count.
  EXPECT_EQ(std::memcmp(one.data.data(), eight.data.data(), one.data.size() * sizeof(float)), 0);
}

// An opened picture carries the marks that earlier processing left in it;
// the analysis writes them as "alreadyProcessed".
TEST(OpenFinishedImage, MarksOfEarlierProcessing) {
  TempDir dir;
  // 8 x 8 blocks of one value each: what heavy lossy compression leaves.
  ImageBuf blocky(128, 96, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 96; ++y)
      for (std::size_t x = 0; x < 128; ++x)
        blocky.at(c, x, y) = 0.2f + 0.1f * static_cast<float>((x / 8 + 3 * (y / 8) + c) % 5);
  const fs::path png = dir.file("blocky.png");
  testsupport::write_png8(png, blocky);
  const auto s = open_finished_image(png.string());
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->analysis.already_processed.has_value());
  // Measured on the master of the opened session, not on blocky, because the 8-bit PNG has rounded
  // the values. On the same pixels the results must be equal to the last bit.
  const ProcessingMarks want = marks::measure_marks(*s->master);
  EXPECT_EQ(s->analysis.already_processed->blocks, want.blocks);
  EXPECT_EQ(s->analysis.already_processed->blotch, want.blotch);
  EXPECT_EQ(s->analysis.already_processed->frame_px, want.frame_px);
  EXPECT_GT(s->analysis.already_processed->blocks, 0.25f) << "the page's level for compression blocks";

  Json enclosing = Json::object();
  serialize_session_analysis(enclosing, s->analysis);
  const Json& marks = enclosing["analysis"]["alreadyProcessed"];
  ASSERT_TRUE(marks.is_object()) << json::dump(marks);
  std::vector<std::string> keys;
  for (auto it = marks.begin(); it != marks.end(); ++it) keys.push_back(it.key());
  // The order matters: "blotch" comes before "blocks", so the record keeps the order in which it
  // was written and is not sorted by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"blotch", "blocks", "framePx"}));

  // A linear master is measured too, after its borders are trimmed.
  const fs::path fits = dir.file("master.fits");
  write_finished_fits(fits, sky_master(160, 120, 3));
  const auto m = open_finished_image(fits.string());
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_TRUE(m->analysis.already_processed.has_value());
  // Here marks is also the name of the Json reference above, but a name before :: is looked up
  // only among namespaces and types, so the call still reaches the namespace.
  EXPECT_EQ(m->analysis.already_processed->blocks, marks::measure_marks(*m->master).blocks);
  EXPECT_LT(m->analysis.already_processed->blocks, 0.25f);
}

}  // namespace
}  // namespace nightloom::api
