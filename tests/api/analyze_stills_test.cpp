/*
 * Checks how still pictures are recognised by name, gathered from files and folders, and turned
 * into one session by `analyze_stills_job`. The tests generate their pictures in a temporary
 * folder, run the job and compare the session fields or the error sentence. `jupiter` and
 * `star_field` supply the two kinds of scene that the star-field verdict has to tell apart, while
 * `grey` fills files whose content does not matter.
 */
#include "api/analyze_stills.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/jobs.hpp"
#include "support/fits_writer.hpp"
#include "support/picture_files.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

ImageBuf grey(std::size_t w, std::size_t h, float level) {
  ImageBuf m(w, h, 3);
  for (float& v : m.data) v = level;
  return m;
}

void write_fits(const fs::path& path, const ImageBuf& image) {
  // -32 means 32-bit float samples in FITS, so the faint noise of the synthetic scenes is stored
  // without rounding to integer steps.
  testsupport::fits::FitsFile file{testsupport::fits::image_hdu(image, {.bitpix = -32}), {}};
  // A fatal assertion needs a void function and leaves only this helper: the calling test records
  // the failure but runs on.
  ASSERT_TRUE(testsupport::fits::write_file(path, file).has_value());
}

ImageBuf star_field(std::uint64_t seed) {
  testsupport::RandomStarOptions o;
  o.count = 300;
  o.width = 400;
  o.height = 300;
  o.margin_px = 6;
  o.flux_min = 1.0;
  o.flux_max = 30.0;
  o.fwhm_px = 2.5;
  testsupport::StarField f = testsupport::random_star_field(o, {}, seed);
  // The background of 0.05 is 25 times the noise sigma of 0.002, so the noise hardly ever takes it
  // below zero.
  for (float& v : f.image.data) v += 0.05f;
  // A different seed than the one given to the star generator, so that noise and star field do not
  // start from the same number.
  testsupport::add_gaussian_noise(f.image, 0.002, seed + 1);
  // The picture is a member of `f`, so a plain return would copy it.
  return std::move(f.image);
}

ImageBuf jupiter(std::uint64_t seed) {
  testsupport::Planet p;
  // Seeds 0, 1 and 2 put the centre at x = 200, 201 and 202 with a blur of 1.0, 1.2 and 1.4, so
  // the frames of a set differ in position and sharpness. Seed 3 repeats the shape of seed 0 with
  // another noise seed.
  p.centre_x = 200 + static_cast<double>(seed % 3);
  p.centre_y = 150;
  p.radius_px = 60;
  p.band_count = 4;
  p.blur_sigma_px = 1.0 + 0.2 * static_cast<double>(seed % 3);
  ImageBuf image = testsupport::render_planet(400, 300, 1, p);
  for (float& v : image.data) v += 0.01f;
  testsupport::add_gaussian_noise(image, 0.002, seed);
  return image;
}

// The refused names include edge cases: ".png" is a name with a leading dot and no extension,
// "png" has no dot, and "x." has an empty extension. Letter case does not matter, and a "._"
// prefix does not exclude a picture.
TEST(StillKinds, ByNameOnly) {
  const struct {
    const char* path;
    bool still;
  } cases[] = {{"/a/x.png", true},   {"/a/capture.PNG", true}, {"/a/x.Fz", true},  {"/a/x.nef", true},
               {"/a/x.sun", true},   {"/a/._capture.png", true}, {"/a/x.ser", false}, {"/a/x.avi", false},
               {"/a/.png", false},   {"/a/png", false},        {"/a/x.txt", false}, {"/a/x.", false}};
  for (const auto& c : cases) EXPECT_EQ(supported_extensions(c.path), c.still) << c.path;
  // The label takes its format name from the extension in capitals, even where the file name has
  // it in small letters.
  EXPECT_EQ(stills_codec("/a/capture.PNG", 240), "PNG image sequence, 240 files");
  EXPECT_EQ(stills_codec("/a/frame.tif", 3), "TIF image sequence, 3 files");
}

TEST(GatherStills, OneLevelInPathOrder) {
  TempDir dir;
  const fs::path folder = dir.path() / "set";
  fs::create_directories(folder / "sub");
  // The names pin plain character order: "img10" comes before "img2" because "1" sorts before "2",
  // and "._img0" precedes both.
  for (const char* n : {"img10.png", "img2.png", "img1.png", "._img0.png"}) testsupport::write_png8(folder / n, grey(8, 8, 0.5f));
  std::ofstream(folder / "notes.txt") << "x";
  // A picture by its name, but one folder further down, so it must not appear in the result.
  testsupport::write_jpeg(folder / "sub" / "deeper.jpg", grey(8, 8, 0.5f));
  const fs::path loose = dir.path() / "capture.PNG";
  testsupport::write_png8(loose, grey(8, 8, 0.5f));
  // "gone.png" is never created, yet it is expected back: a path named directly is kept without
  // having to exist, which leaves the failure to whoever reads it.
  const Strings got = gather_stills({folder.string(), loose.string(), (dir.path() / "gone.png").string()});
  const Strings expected = {(folder / "._img0.png").string(), (folder / "img1.png").string(),
                            (folder / "img10.png").string(), (folder / "img2.png").string(),
                            loose.string(), (dir.path() / "gone.png").string()};
  // Path order: component by component, so the folder's entries come first.
  Strings sorted = expected;
  // With these names `capture.PNG` sorts first, then `gone.png`, then the entries of `set`, since
  // the first differing components begin with "c", "g" and "s".
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  EXPECT_EQ(got, sorted);
}

TEST(AnalyzeStills, ThreePngsMakeASequence) {
  TempDir dir;
  const fs::path folder = dir.path() / "set";
  fs::create_directories(folder / "sub");
  for (int i = 0; i < 3; ++i) testsupport::write_png8(folder / ("f" + std::to_string(i) + ".png"), jupiter(static_cast<std::uint64_t>(i)));
  std::ofstream(folder / "notes.txt") << "x";
  // Two more pictures in a subfolder: if the job went into it, the counts below would be 5 instead
  // of 3.
  for (int i = 0; i < 2; ++i) testsupport::write_jpeg(folder / "sub" / ("j" + std::to_string(i) + ".jpg"), grey(40, 40, 0.5f));
  Job job("job");
  auto session = analyze_stills_job({folder.string()}, job);
  // The fatal checks have to come before the dereferences below, which are undefined on an empty
  // value.
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->planetary.has_value());
  ASSERT_TRUE(session->video.has_value());
  const VideoInfo& info = session->planetary->info;
  EXPECT_EQ(info.frame_count, 3u);
  EXPECT_EQ(info.codec, "PNG image sequence, 3 files");
  EXPECT_EQ(info.format, SourceFormat::stills);
  // The sequence carries the name of its first file in path order.
  EXPECT_EQ(info.file_name, "f0.png");
  EXPECT_EQ(info.width, 400u);
  EXPECT_EQ(info.bit_depth, 16u);
  EXPECT_EQ(session->video->stills.size(), 3u);
  EXPECT_EQ(session->analysis.total_files, 3u);
  EXPECT_EQ(session->analysis.quality_label, "Planetary");
  EXPECT_EQ(session->analysis.calibration, "PNG image sequence, 3 files · 3 frames");
  // Both parts of the session have to carry the same identifier, whatever its value is.
  EXPECT_EQ(session->planetary->session_id, session->analysis.session_id);
  EXPECT_FALSE(session->planetary->star_field);
}

TEST(AnalyzeStills, NoStillsAmongThePaths) {
  TempDir dir;
  const fs::path ser = dir.path() / "capture.ser";
  std::ofstream(ser) << "LUCAM-RECORDER";
  const fs::path empty = dir.path() / "empty";
  fs::create_directories(empty);
  Job job("job");
  // A file of another kind, an empty folder and an empty list must all end in the same sentence.
  for (const Strings& paths : {Strings{ser.string()}, Strings{empty.string()}, Strings{}}) {
    auto session = analyze_stills_job(paths, job);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), kNoStillsFound);
  }
  // An unreadable first file: the reader's sentence, which names it.
  const fs::path bad = dir.path() / "bad.png";
  // The extension passes the name filter, so the failure can only come from reading the content.
  std::ofstream(bad) << "not a png";
  auto session = analyze_stills_job({bad.string()}, job);
  ASSERT_FALSE(session.has_value());
  EXPECT_NE(session.error().find("bad.png"), std::string::npos) << session.error();
}

TEST(AnalyzeStills, StarFieldVerdictOfTheMiddlePicture) {
  TempDir dir;
  const fs::path stars = dir.path() / "stars";
  const fs::path planet = dir.path() / "planet";
  fs::create_directories(stars);
  fs::create_directories(planet);
  for (int i = 0; i < 3; ++i) {
    // Each folder holds one kind of scene only, so the expected verdict does not depend on which
    // of its pictures is judged.
    write_fits(stars / ("s" + std::to_string(i) + ".fits"), star_field(static_cast<std::uint64_t>(10 + i)));
    write_fits(planet / ("p" + std::to_string(i) + ".fits"), jupiter(static_cast<std::uint64_t>(i)));
  }
  Job a("a");
  auto field = analyze_stills_job({stars.string()}, a);
  ASSERT_TRUE(field.has_value()) << field.error();
  EXPECT_TRUE(field->planetary->star_field);
  Job b("b");
  auto disc = analyze_stills_job({planet.string()}, b);
  ASSERT_TRUE(disc.has_value()) << disc.error();
  EXPECT_FALSE(disc->planetary->star_field);
}

TEST(AnalyzeStills, CancelledJob) {
  TempDir dir;
  // The pictures are readable, so cancelling is the only reason for the job to fail.
  for (int i = 0; i < 3; ++i) testsupport::write_png8(dir.path() / ("f" + std::to_string(i) + ".png"), jupiter(static_cast<std::uint64_t>(i)));
  Job job("job");
  // Set before the call, so the outcome does not depend on timing.
  job.cancel_flag.store(true);
  auto session = analyze_stills_job({dir.path().string()}, job);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), "cancelled");
  // The job returns the bare word "cancelled"; `job_failure_answer` turns it into the sentence
  // that is shown.
  EXPECT_EQ(job_failure_answer(job, session.error()), "Cancelled.");
}

}  // namespace
}  // namespace nightloom::api
