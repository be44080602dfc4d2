/*
 * Exercises adding calibration frames to a session and judging them against its lights, using
 * small image files written into a temporary directory for each test. The helpers at the top build
 * those files and an in-memory session, whose light metadata is set by hand and not read from
 * disk. The first tests drive the whole path: folders are expanded, files already held are
 * counted, the rest are judged, and the session's lists, counts, summary and warnings are updated.
 * Later tests take single steps alone: the light, camera and size rules, camera name normalising,
 * and the exact wording of the texts. Many checks compare whole strings, so a wording change in
 * the calibration code has to be repeated here.
 */
#include "pipeline/session/calibrate.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fits_writer.hpp"
#include "util/parallel.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::calibrate {
namespace {

namespace fs = std::filesystem;
namespace tf = testsupport::fits;

using Strings = std::vector<std::string>;

// ---- Fixtures ---------------------------------------------------------------

struct Header {
  // The default size and camera equal those of light_meta(), so a plain Header passes the camera
  // and size checks and a test spells out only what deviates.
  std::uint64_t w = 6248;
  std::uint64_t h = 4176;
  std::optional<std::string> imagetyp;
  std::optional<std::string> instrume = "Cam200";
  std::optional<double> exptime;
  std::optional<double> gain_value;

  // The setters chain by returning *this through the comma operator. On a temporary Header the
  // returned reference is good only until the end of the full expression, so the result must be
  // copied or used there, never bound to a reference.
  Header& size(std::uint64_t width, std::uint64_t height) { return w = width, h = height, *this; }
  Header& type(std::optional<std::string> t) { return imagetyp = std::move(t), *this; }
  Header& camera(std::optional<std::string> c) { return instrume = std::move(c), *this; }
  Header& exposure(double s) { return exptime = s, *this; }
  Header& gain(double g) { return gain_value = g, *this; }
};

/// A FITS file holding only its header: the probes never read the pixels,
/// so a full-size frame costs one 2880-byte block.
void write_fits(const fs::path& path, const Header& h) {
  // An empty optional leaves its card out altogether, which is how a test makes a frame without a
  // type, camera, exposure or gain. A failed ASSERT leaves only this helper, so the calling test
  // runs on with the file absent.
  tf::FitsFile file;
  file.primary.bitpix = 16;
  // FITS lists the fastest varying axis first, so the width comes before the height.
  file.primary.axes = {static_cast<std::int64_t>(h.w), static_cast<std::int64_t>(h.h)};
  if (h.imagetyp) file.primary.cards.push_back({"IMAGETYP", *h.imagetyp, ""});
  if (h.instrume) file.primary.cards.push_back({"INSTRUME", *h.instrume, ""});
  if (h.exptime) file.primary.cards.push_back({"EXPTIME", *h.exptime, ""});
  if (h.gain_value) file.primary.cards.push_back({"GAIN", *h.gain_value, ""});
  fs::create_directories(path.parent_path());
  const auto written = tf::write_file(path, file);
  ASSERT_TRUE(written.has_value()) << written.error();
}

void write_text(const fs::path& path, std::string_view bytes) {
  // Parent folders are made on demand, so tests can name nested paths directly; an existing folder
  // is no error.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before anything tries to read it.
  std::ofstream(path, std::ios::binary) << bytes;
}

/// An 8 x 6 grey TIFF (ordinary images carry no frame-type keyword).
void write_tiff(const fs::path& path) {
  fs::create_directories(path.parent_path());
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  // The layout tags have to be set before the first scanline is written, because libtiff works out
  // the row size from them: 8 pixels x 1 sample x 8 bits gives the 8 bytes of row.
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 6);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  for (std::uint32_t y = 0; y < 6; ++y) {
    unsigned char row[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    TIFFWriteScanline(t, row, y, 0);
  }
  // Closing writes out the TIFF directory; without it the file could not be read back.
  TIFFClose(t);
}

// Metadata of the usual reference light: 180 s at gain 100. Darks written with 300 s therefore
// differ by 120 s, far over 5% of either exposure, and set off the mismatch warning.
FrameMeta light_meta(std::uint64_t w = 6248, std::uint64_t h = 4176) {
  FrameMeta m;
  m.width = w;
  m.height = h;
  m.channels = 1;
  m.camera = "Cam200";
  m.exposure_s = 180.0;
  m.gain = 100.0;
  return m;
}

// Builds a session whose lights exist only as entries: no file is opened, and each frame gets the
// same metadata whatever its path holds. The index matches the position in the list.
Session session_with_lights(const Strings& paths) {
  Session s;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SessionFrame f;
    f.index = i;
    f.path = paths[i];
    f.meta = light_meta();
    s.analysis.frames.push_back(f);
  }
  return s;
}

// std::get throws if the verdict is not a refusal, so the loops below assert the held alternative
// first to get a readable failure.
const CalibrationRefusal& refusal_of(const Judgement& j) { return std::get<CalibrationRefusal>(j); }

// Counts by prefix, so that a result of 1 shows an earlier warning was replaced and not joined by
// a second one, whatever values its text names.
std::size_t mismatch_warnings(const Session& s) {
  return static_cast<std::size_t>(std::count_if(s.analysis.warnings.begin(), s.analysis.warnings.end(),
                                                [](const std::string& w) { return w.starts_with(dark_mismatch_prefix); }));
}

// ---- Adding files -----------------------------------------------------------

TEST(AddCalibration, AFolderOfMixedFilesAddedAsDarks) {
  // Nine files end up in the folder, and each must land in exactly one group: 3 already in the
  // session (two lights and dark_001), 2 added and 4 refused, 3 + 2 + 4 = 9.
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path() / "night";
  write_fits(dir / "light_001.fits", Header().type("Light Frame").exposure(180.0));
  write_fits(dir / "light_002.fits", Header().type("Light Frame").exposure(180.0));
  for (const char* name : {"dark_001.fits", "dark_002.fits", "dark_003.fits"})
    write_fits(dir / name, Header().type("Dark Frame").exposure(300.0).gain(100.0));
  // Half the reference in both directions, 6248 / 2 = 3124 and 4176 / 2 = 2088. It is refused for
  // its size; being a flat offered as a dark is not the reason given.
  write_fits(dir / "flat_half.fits", Header().size(3124, 2088).type("Flat Field"));
  // A light the session does not hold. Unlike light_001 and light_002, which count as already in
  // the session, this one has to come back as a refusal.
  write_fits(dir / "stray.fits", Header().type("Light Frame"));
  // The padding around the camera name must be gone when the refusal quotes it.
  write_fits(dir / "other_cam.fits", Header().type("Dark").camera("  Other X1 "));
  write_text(dir / "broken.fits", "this is not a FITS file");

  // The session names its lights and one dark with other spellings of the
  // same paths: repeated separators and inner "." parts make no difference.
  Session s = session_with_lights({dir.string() + "//light_001.fits", dir.string() + "/./light_002.fits"});
  s.calibration_sets.darks = {dir.string() + "/dark_001.fits"};
  // An unrelated warning, placed first to show that refreshing the dark warning leaves other
  // entries and their order alone.
  s.analysis.warnings = {"Some other warning."};

  const CalibrationAddResult r = add_calibration_paths(s, CalibrationRole::darks, {dir.string()});
  EXPECT_EQ(r.found, 9u);
  EXPECT_EQ(r.already_in_session, 3u);
  EXPECT_EQ(r.added, 2u);
  EXPECT_EQ(r.total, 3u);
  // Refusals carry the bare file name, then the found and expected values where a comparison was
  // made, and the reason. They are expected in name order, not in the order the files were
  // written.
  const std::vector<CalibrationRefusal> refused{
      {"broken.fits", std::nullopt, std::nullopt, RefusalReason::unreadable},
      {"flat_half.fits", "3124 \u00D7 2088", "6248 \u00D7 4176", RefusalReason::size},
      {"other_cam.fits", "Other X1", "Cam200", RefusalReason::camera},
      {"stray.fits", std::nullopt, std::nullopt, RefusalReason::light},
  };
  EXPECT_EQ(r.refused, refused);
  EXPECT_EQ(s.calibration_sets.darks,
            (Strings{dir.string() + "/dark_001.fits", dir.string() + "/dark_002.fits",
                     dir.string() + "/dark_003.fits"}));
  EXPECT_EQ(s.analysis.dark_count, 3u);
  EXPECT_EQ(s.analysis.calibration,
            "Every light is calibrated before it is stacked: 3 darks subtract the sensor's own signal "
            "and read offset.");
  // Only the exposure is named, since these darks and the lights share gain 100. The new warning
  // goes after the existing one.
  EXPECT_EQ(s.analysis.warnings,
            (Strings{"Some other warning.",
                     "The darks do not match the lights: the darks were exposed for 300s and the lights "
                     "for 180s. They were applied anyway, but a dark taken at a different setting leaves "
                     "some of the sensor's pattern behind. Reshoot them at the lights' exposure and gain "
                     "for a cleaner result."}));

  // The same folder again: nothing new is added, so the darks are not
  // checked again (the cleared warning list stays clear), while the
  // counts and the summary are refreshed.
  const Strings warnings = s.analysis.warnings;
  // Wipes the three derived fields to values the code would not produce, so the checks below can
  // tell a refreshed field from one that was left alone.
  s.analysis.warnings.clear();
  s.analysis.calibration = "stale";
  s.analysis.dark_count = 0;
  const CalibrationAddResult again = add_calibration_paths(s, CalibrationRole::darks, {dir.string()});
  EXPECT_EQ(again.found, 9u);
  // The two darks added above now count as held: 2 lights + 3 darks = 5, and with the 4 refusals
  // that again makes 9. Refused files are not remembered, so they are judged and reported again.
  EXPECT_EQ(again.already_in_session, 5u);
  EXPECT_EQ(again.added, 0u);
  EXPECT_EQ(again.refused.size(), 4u);
  EXPECT_TRUE(s.analysis.warnings.empty());
  EXPECT_EQ(s.analysis.dark_count, 3u);
  EXPECT_EQ(s.analysis.calibration,
            "Every light is calibrated before it is stacked: 3 darks subtract the sensor's own signal "
            "and read offset.");
  s.analysis.warnings = warnings;

  // One more dark: the old warning goes before the check runs again.
  write_fits(tmp.path() / "more" / "dark_004.fits", Header().type("Dark Frame").exposure(300.0));
  const auto more = add_calibration_paths(s, CalibrationRole::darks, {(tmp.path() / "more").string()});
  EXPECT_EQ(more.added, 1u);
  EXPECT_EQ(more.total, 4u);
  EXPECT_EQ(mismatch_warnings(s), 1u);
  EXPECT_EQ(s.analysis.warnings.front(), "Some other warning.");

  // Flats leave the darks' warning where it is.
  write_fits(tmp.path() / "flats" / "f1.fits", Header().type("Flat Field"));
  const auto flats = add_calibration_paths(s, CalibrationRole::flats, {(tmp.path() / "flats").string()});
  EXPECT_EQ(flats.added, 1u);
  // The count must stay at 1: adding flats neither removes the dark warning nor repeats it.
  EXPECT_EQ(mismatch_warnings(s), 1u);
  EXPECT_EQ(s.analysis.flat_count, 1u);
  EXPECT_EQ(s.analysis.calibration,
            "Every light is calibrated before it is stacked: 4 darks subtract the sensor's own signal "
            "and read offset and 1 flat divide out vignetting and dust.");
}

TEST(AddCalibration, FilesAlreadyHeldAreCountedNotAdded) {
  testsupport::TempDir tmp;
  Strings files;
  for (int i = 0; i < 10; ++i) {
    files.push_back((tmp.path() / "darks" / ("d" + std::to_string(i) + ".fits")).string());
    // Any size and camera: the session has no readable light to compare with.
    write_fits(files.back(), Header().size(100u + static_cast<std::uint64_t>(i), 4176).type("Dark"));
  }
  Session s = session_with_lights({(tmp.path() / "l.fits").string()});
  // The frame still carries full metadata from session_with_lights(). Only the error keeps it from
  // serving as the reference; if it did serve, the widths 100 to 109 would all be refused against
  // 6248.
  s.analysis.frames[0].error = "unreadable";
  // Held out of order on purpose, so the final comparison shows that the whole list is sorted and
  // not just the new part.
  s.calibration_sets.darks = {files[7], files[2], files[5]};
  // The folder and one of its files, dropped together: the file counts once.
  const auto r = add_calibration_paths(s, CalibrationRole::darks, {(tmp.path() / "darks").string(), files[4]});
  // The folder yields ten files and files[4] is one of them, so found stays 10: 3 held + 7 added.
  EXPECT_EQ(r.found, 10u);
  EXPECT_EQ(r.already_in_session, 3u);
  EXPECT_EQ(r.added, 7u);
  EXPECT_EQ(r.total, 10u);
  EXPECT_TRUE(r.refused.empty());
  // One-digit numbers keep path order equal to creation order; with an eleventh file, "d10.fits"
  // would sort before "d2.fits" and this comparison would fail.
  EXPECT_EQ(s.calibration_sets.darks, files);  // sorted by path
  // No light has an exposure: no mismatch warning.
  EXPECT_TRUE(s.analysis.warnings.empty());
}

TEST(AddCalibration, NothingToAddChangesNothing) {
  testsupport::TempDir tmp;
  Session s;
  // These paths are only entries in the list, yet they still count towards the total of 2 in the
  // result.
  s.calibration_sets.bias = {"/b/1.fits", "/b/2.fits"};
  s.analysis.calibration = "as it was";
  const auto r = add_calibration_paths(s, CalibrationRole::bias, {(tmp.path() / "missing").string()});
  EXPECT_EQ(r, (CalibrationAddResult{{}, 0, 0, 0, 2}));
  // In the first test a run that added nothing still refreshed the summary. Here no file was found
  // at all, and the summary must stay untouched.
  EXPECT_EQ(s.analysis.calibration, "as it was");
}

// ---- Judging files ----------------------------------------------------------

TEST(ClassifyCalibration, NameAndHeaderRules) {
  testsupport::TempDir tmp;
  const fs::path d = tmp.path();
  struct Case {
    fs::path path;
    Header header;  // ignored for .tif
    bool light;
  };
  // Matches both the TIFF from write_tiff() and the reference below, so size and camera cannot
  // refuse a file and the light rule alone decides.
  const Header small = Header().size(8, 6);
  auto typed = [&](std::optional<std::string> type) { return Header(small).type(std::move(type)); };
  // An IMAGETYP value settles the matter alone: "Test" is accepted although the name says light.
  // Without one, words in the folder and file names decide regardless of case, with calibration
  // words ahead of light words, so Lights/offset_12 passes. With no known word, as in frame_13,
  // the file is not taken for a light.
  const std::vector<Case> cases{
      {d / "a" / "frame_01.fits", typed("Light Frame"), true},
      {d / "darks" / "frame_02.fits", typed("LIGHT"), true},          // the keyword wins over the folder
      {d / "a" / "frame_03.fits", typed("Master Dark"), false},
      {d / "a" / "frame_04.fits", typed("Dark Flat"), false},         // calibration words first
      {d / "a" / "m31_light_05.fits", typed("Test"), false},          // a value ends the judgement
      {d / "a" / "frame_06.fits", typed("Object"), true},
      {d / "a" / "frame_07.fits", typed("science"), true},
      {d / "a" / "frame_08.fits", typed("Zero"), false},
      {d / "Lights" / "dark_300s.fits", typed(std::nullopt), false},  // the dark word wins
      {d / "Lights" / "frame_10.fits", typed(std::nullopt), true},
      {d / "a" / "m31_Light_11.fits", typed(std::nullopt), true},
      {d / "Lights" / "offset_12.fits", typed(std::nullopt), false},
      {d / "a" / "frame_13.fits", typed(std::nullopt), false},
      {d / "raw" / "m31_light_001.tif", {}, true},
      {d / "darks" / "m31_light_001.tif", {}, false},
  };
  Strings paths;
  for (const Case& c : cases) {
    if (c.path.extension() == ".tif") {
      write_tiff(c.path);
    } else {
      write_fits(c.path, c.header);
    }
    paths.push_back(c.path.string());
  }
  FrameMeta reference = light_meta(8, 6);
  const auto verdicts = classify_calibration_frames(paths, reference);
  // Has to be an ASSERT, as the loop below indexes verdicts by case.
  ASSERT_EQ(verdicts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].light) {
      ASSERT_TRUE(std::holds_alternative<CalibrationRefusal>(verdicts[i])) << paths[i];
      EXPECT_EQ(refusal_of(verdicts[i]),
                (CalibrationRefusal{cases[i].path.filename().string(), std::nullopt, std::nullopt,
                                    RefusalReason::light}));
    } else {
      // std::monostate is the verdict for a file that may be used.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(verdicts[i])) << paths[i];
    }
  }
}

TEST(ClassifyCalibration, CameraAndSizeAgainstTheReferenceLight) {
  testsupport::TempDir tmp;
  struct Case {
    std::string name;
    Header header;
    std::optional<CalibrationRefusal> refusal;
  };
  // Cameras are compared by normalised name, and a longer name holding the reference passes:
  // "makercam200pro" contains "cam200", while "otherx1" does not. A missing or empty name cannot
  // be compared and passes. The refusal quotes the names as written. Sizes must match exactly, so
  // one row less, 4175 against 4176, is enough to refuse.
  const std::vector<Case> cases{
      {"a.fits", Header().type("Dark").camera("Maker Cam200 Pro"), std::nullopt},
      {"b.fits", Header().type("Dark").camera("cam-200"), std::nullopt},
      {"c.fits", Header().type("Dark").camera(std::nullopt), std::nullopt},
      {"d.fits", Header().type("Dark").camera("---"), std::nullopt},  // normalises to nothing
      {"e.fits", Header().type("Dark").camera("Other X1"),
       CalibrationRefusal{"e.fits", "Other X1", "Cam200", RefusalReason::camera}},
      // The camera is judged before the size.
      {"f.fits", Header().size(10, 4176).type("Dark").camera("Other X1"),
       CalibrationRefusal{"f.fits", "Other X1", "Cam200", RefusalReason::camera}},
      {"g.fits", Header().size(3124, 2088).type("Flat"),
       CalibrationRefusal{"g.fits", "3124 \u00D7 2088", "6248 \u00D7 4176", RefusalReason::size}},
      {"h.fits", Header().size(6248, 4175).type("Bias"),
       CalibrationRefusal{"h.fits", "6248 \u00D7 4175", "6248 \u00D7 4176", RefusalReason::size}},
  };
  Strings paths;
  for (const Case& c : cases) {
    paths.push_back((tmp.path() / c.name).string());
    write_fits(paths.back(), c.header);
  }
  // Never written to disk, and added after the cases, so it is the last verdict and the loop over
  // cases does not reach it.
  paths.push_back((tmp.path() / "missing.fits").string());

  const auto verdicts = classify_calibration_frames(paths, light_meta());
  ASSERT_EQ(verdicts.size(), paths.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].refusal) {
      ASSERT_TRUE(std::holds_alternative<CalibrationRefusal>(verdicts[i])) << paths[i];
      EXPECT_EQ(refusal_of(verdicts[i]), *cases[i].refusal);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(verdicts[i])) << paths[i];
    }
  }
  EXPECT_EQ(refusal_of(verdicts.back()),
            (CalibrationRefusal{"missing.fits", std::nullopt, std::nullopt, RefusalReason::unreadable}));

  // One file per task, verdicts in input order whatever the thread count.
  {
    // The inner scope ends the limit before the next classification. Comparing the full vectors
    // checks both the order and the contents of the verdicts.
    const par::ThreadLimit one(1);
    EXPECT_EQ(classify_calibration_frames(paths, light_meta()), verdicts);
  }

  // Without a reference light only unreadable files and lights are refused.
  const auto free = classify_calibration_frames(paths, std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(std::holds_alternative<std::monostate>(free[i]));
}

TEST(ClassifyCalibration, CameraNamesKeepOnlyLettersAndDigits) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Only ASCII letters are lowered: "Caméra Ü" loses its space and capital C but keeps the capital
  // Ü. The invalid input covers two kinds of bad UTF-8: 0xFF, which can never occur, and 0xC3, a
  // lead byte with nothing after it.
  for (const Case c : {
           Case{"ZWO ASI2600MM Pro", "zwoasi2600mmpro"},
           Case{"  Cam-200_v2.1 ", "cam200v21"},
           Case{"Caméra Ü", "caméraÜ"},                  // non-ASCII letters kept, case untouched
           Case{"ZWO\u00AE ASI \u2122", "zwoasi"},        // symbols dropped
           Case{"\u0663\u2166\u00BD", "\u0663\u2166\u00BD"},  // digits, letter numbers, fractions
           Case{"e\u0301", "e"},                          // a combining accent is no letter
           Case{"\u03B1\u0345", "\u03B1\u0345"},          // ...but this mark is alphabetic
           Case{"ab\xFF\xC3", "ab"},                      // invalid bytes dropped
           Case{"", ""},
       }) {
    EXPECT_EQ(normalise_camera_name(c.in), c.out) << c.in;
  }
}

// ---- Texts ------------------------------------------------------------------

TEST(CalibrationTexts, Summary) {
  struct Case {
    std::uint64_t darks, flats, bias;
    std::string_view text;
  };
  // What the bias part says depends on its company: alone it corrects the lights, with flats only
  // it corrects lights and flats, with darks and flats it serves just the flats, and with darks
  // only it is not needed. The parts run bias, darks, flats, although the arguments run darks,
  // flats, bias.
  const Case cases[] = {
      {0, 0, 0, "No calibration frames detected. Continuing with light-frame optimization."},
      {1, 0, 0, "Every light is calibrated before it is stacked: 1 dark subtract the sensor's own signal and read offset."},
      {0, 1, 0, "Every light is calibrated before it is stacked: 1 flat divide out vignetting and dust."},
      {0, 0, 1, "Every light is calibrated before it is stacked: 1 bias frame subtract the read offset."},
      {5, 20, 2,
       "Every light is calibrated before it is stacked: 2 bias frames take the read offset out of the flats, "
       "5 darks subtract the sensor's own signal and read offset and 20 flats divide out vignetting and dust."},
      {3, 0, 4,
       "Every light is calibrated before it is stacked: 4 bias frames are not needed, because the darks already "
       "carry the read offset and 3 darks subtract the sensor's own signal and read offset."},
      {0, 2, 1,
       "Every light is calibrated before it is stacked: 1 bias frame subtract the read offset from every light "
       "and from the flats and 2 flats divide out vignetting and dust."},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_calibration(c.darks, c.flats, c.bias), c.text);
}

TEST(CalibrationTexts, DarkMismatch) {
  // Leaves all other fields at their defaults, as these texts depend only on exposure and gain.
  const auto meta = [](std::optional<double> exposure, std::optional<double> gain) {
    FrameMeta m;
    m.exposure_s = exposure;
    m.gain = gain;
    return m;
  };
  const std::string tail =
      ". They were applied anyway, but a dark taken at a different setting leaves some of the sensor's pattern "
      "behind. Reshoot them at the lights' exposure and gain for a cleaner result.";
  const std::string head = "The darks do not match the lights: ";
  struct Case {
    std::vector<FrameMeta> lights, darks;
    std::optional<std::string> text;
  };
  // Stands for a header value that is present but not a usable number; the case using it expects
  // no warning.
  const double nan = std::nan("");
  // Exposure and gain are picked separately, so they may come from different frames: in the third
  // case the lights give 180 s from the second frame and gain 100 from the first. The dark's 299.6
  // s is shown rounded as 300s, and of the gains 200 and 100 the text names the first. Both limits
  // are strict, and 100.5 is exact in binary, so that case sits right on the gain limit. Without a
  // light exposure, even gains of 100 and 300 give no text.
  const Case cases[] = {
      {{meta(310, 100)}, {meta(300, 100)}, std::nullopt},  // 10 is not over 0.05 x 310
      {{meta(180, 100)}, {meta(300, 100)}, head + "the darks were exposed for 300s and the lights for 180s" + tail},
      {{meta(std::nullopt, 100), meta(180, std::nullopt)}, {meta(std::nullopt, 200), meta(299.6, 100)},
       head + "the darks were exposed for 300s and the lights for 180s, and the darks were shot at gain 200 and "
              "the lights at gain 100" + tail},
      {{meta(300, 100)}, {meta(300, 100.5)}, std::nullopt},  // 0.5 is not over 0.5
      {{meta(300, 100)}, {meta(300, 139)}, head + "the darks were shot at gain 139 and the lights at gain 100" + tail},
      {{meta(std::nullopt, 100)}, {meta(60, 300)}, std::nullopt},  // no light exposure: no test at all
      {{meta(300, 100)}, {}, std::nullopt},
      {{}, {meta(300, 100)}, std::nullopt},
      {{meta(nan, nan)}, {meta(300, 100)}, std::nullopt},
      {{meta(300, std::nullopt)}, {meta(300, 100)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_dark_mismatch(c.lights, c.darks), c.text);
}

TEST(CalibrationTexts, RoleAndReasonWords) {
  EXPECT_EQ(role_text(CalibrationRole::darks), "darks");
  // Comparing an optional with a plain value fails when it is empty, so these lines check both
  // that the word is known and that it maps to the right role.
  EXPECT_EQ(role_from_text("flats"), CalibrationRole::flats);
  EXPECT_EQ(role_from_text("bias"), CalibrationRole::bias);
  // Matching is exact: a capital letter makes the word unknown, which gives an empty result and
  // not an error.
  EXPECT_FALSE(role_from_text("Darks"));
  EXPECT_EQ(refusal_reason_text(RefusalReason::unreadable), "unreadable");
  EXPECT_EQ(refusal_reason_text(RefusalReason::light), "light");
  EXPECT_EQ(refusal_reason_text(RefusalReason::size), "size");
  EXPECT_EQ(refusal_reason_text(RefusalReason::camera), "camera");
}

}  // namespace
}  // namespace nightloom::calibrate
