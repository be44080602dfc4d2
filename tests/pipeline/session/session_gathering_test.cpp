/*
 * Checks how dropped files and folders are turned into lists of lights, darks, flats and bias
 * frames, and what the user is told about the rest. Most tests write small frames into a temporary
 * folder, call gather_files and compare the exact lists, so the order of paths counts too. Folder
 * names decide first; sort_gathered_by_header then moves frames between the same lists by their
 * IMAGETYP card. The warning tests need no disk: they pass lists or counts straight to the
 * functions that build the text.
 */
#include "pipeline/session/session_gathering.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pipeline/session_fixture.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;
namespace tf = testsupport::fits;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

/// A header-only FITS frame (the gathering never reads pixels).
void write_header(const fs::path& path, std::optional<std::string> imagetyp = std::nullopt) {
  tf::FitsFile file;
  file.primary.bitpix = 16;
  file.primary.axes = {64, 48};
  // The 64 by 48 image gets 3072 zeros, so the stored samples agree with the declared axes.
  file.primary.stored.assign(64 * 48, 0.0);
  // Without a type the card is left out altogether, so only the folder can tell what the frame is.
  if (imagetyp) file.primary.cards.push_back({"IMAGETYP", *imagetyp, ""});
  fs::create_directories(path.parent_path());
  // A fatal assertion leaves only this function, not the test that called it, and works only
  // because the function returns void.
  ASSERT_TRUE(tf::write_file(path, file).has_value());
}

TEST(SessionGathering, WorkingFilePrefixesKeepTheirCase) {
  struct Case {
    const char* path;
    bool working;
  };
  // The last path ends in a slash and so has no file name to match; it must give false.
  for (const Case c : {Case{"/s/pp_light_0001.fits", true}, Case{"/s/r_0001.fits", true},
                       Case{"/s/bkg_pp_0001.fits", true}, Case{"/s/R_0001.fits", false},
                       Case{"/s/PP_0001.fits", false}, Case{"/s/img_0001.fits", false},
                       Case{"/s/", false}}) {
    EXPECT_EQ(is_siril_working_file(c.path), c.working) << c.path;
  }
}

// A working file goes only if the list also holds a frame that is not one. With img_0001 present
// r_0001 is removed, but a list of nothing except pp_ files stays whole, since removing them would
// leave no lights.
TEST(SessionGathering, WorkingFilesRemovedOnlyBesideRealFrames) {
  struct Case {
    Strings lights;
    Strings kept;
    std::uint64_t removed;
  };
  const Case cases[] = {
      {{"/s/img_0001.fits", "/s/r_0001.fits"}, {"/s/img_0001.fits"}, 1},
      {{"/s/pp_0001.fits", "/s/pp_0002.fits"}, {"/s/pp_0001.fits", "/s/pp_0002.fits"}, 0},
      {{"/s/R_0001.fits", "/s/G_0001.fits", "/s/B_0001.fits"},
       {"/s/R_0001.fits", "/s/G_0001.fits", "/s/B_0001.fits"},
       0},
  };
  // Each case is copied, because remove_working_files shortens the list it is given and the table
  // is const.
  for (auto c : cases) {
    EXPECT_EQ(remove_working_files(c.lights), c.removed);
    EXPECT_EQ(c.lights, c.kept);
  }
  EXPECT_EQ(*working_files_warning(1),
            "1 Siril working file (pp_, r_, bkg_) was left out: they are copies of the frames in "
            "this folder, and stacking both would count each frame twice.");
  EXPECT_FALSE(working_files_warning(0).has_value());
}

// Role names match whatever their case and despite a trailing space, as "FLATS" and "Bias " show.
// Once a lights folder exists, a frame lying beside it is set aside and not taken as a light.
TEST(SessionGathering, RoleFoldersAndALooseStack) {
  TempDir dir;
  const fs::path root = dir.path() / "M42 night";
  write_header(root / "Lights" / "l1.fits");
  write_header(root / "Lights" / "l2.fits");
  write_header(root / "Darks" / "d1.fits");
  write_header(root / "FLATS" / "f1.fits");
  write_header(root / "Bias " / "b1.fits");
  write_header(root / "stack.fits");
  // The text file must turn up in no list: ignored holds the loose stack alone, so the warning
  // counts one file.
  testsupport::write_text_file(root / "notes.txt", "x");
  GatheredFiles g = gather_files({root.string()});
  EXPECT_TRUE(g.role_folder_found);
  EXPECT_EQ(g.lights, (Strings{(root / "Lights" / "l1.fits").string(),
                               (root / "Lights" / "l2.fits").string()}));
  EXPECT_EQ(g.darks, Strings{(root / "Darks" / "d1.fits").string()});
  EXPECT_EQ(g.flats, Strings{(root / "FLATS" / "f1.fits").string()});
  EXPECT_EQ(g.bias, Strings{(root / "Bias " / "b1.fits").string()});
  EXPECT_EQ(g.ignored, Strings{(root / "stack.fits").string()});
  EXPECT_EQ(*ignored_files_warning(g.ignored),
            "1 file beside the lights folder was ignored: stack.fits. Previously stacked "
            "results, most likely. If any is a light, move it into the lights folder.");
}

// With darks and flats but no lights folder, a subfolder of any other name supplies the lights,
// and nothing counts as ignored.
TEST(SessionGathering, NoLightsFolderTakesLightsFromOtherSubfolders) {
  TempDir dir;
  write_header(dir.path() / "darks" / "d.fits");
  write_header(dir.path() / "flats" / "f.fits");
  write_header(dir.path() / "night1" / "a.fits");
  const GatheredFiles g = gather_files({dir.path().string()});
  EXPECT_EQ(g.lights, Strings{(dir.path() / "night1" / "a.fits").string()});
  EXPECT_TRUE(g.ignored.empty());
}

TEST(SessionGathering, WithoutRoleFoldersTheHeadersSortTheFrames) {
  TempDir dir;
  write_header(dir.path() / "x" / "a.fits", "Light Frame");
  write_header(dir.path() / "x" / "b.fits", "Dark Frame");
  write_header(dir.path() / "x" / "c.fits", "Flat Field");
  write_header(dir.path() / "x" / "d.fits", "Bias Frame");
  GatheredFiles g = gather_files({dir.path().string()});
  EXPECT_FALSE(g.role_folder_found);
  // All four frames start out as lights, whatever their headers say. The types take effect only in
  // the separate sorting call that follows.
  ASSERT_EQ(g.lights.size(), 4u);
  sort_gathered_by_header(g);
  EXPECT_EQ(g.lights, Strings{(dir.path() / "x" / "a.fits").string()});
  EXPECT_EQ(g.darks, Strings{(dir.path() / "x" / "b.fits").string()});
  EXPECT_EQ(g.flats, Strings{(dir.path() / "x" / "c.fits").string()});
  EXPECT_EQ(g.bias, Strings{(dir.path() / "x" / "d.fits").string()});
}

// The header overrules the folder: b.fits lies in lights but says dark, so it moves. The dark that
// was already in place stays first in the list.
TEST(SessionGathering, HeaderDarkInALightsFolderBecomesADark) {
  TempDir dir;
  write_header(dir.path() / "lights" / "a.fits", "Light Frame");
  write_header(dir.path() / "lights" / "b.fits", "Dark Frame");
  write_header(dir.path() / "darks" / "d.fits", "Dark Frame");
  GatheredFiles g = gather_files({dir.path().string()});
  sort_gathered_by_header(g);
  EXPECT_EQ(g.lights, Strings{(dir.path() / "lights" / "a.fits").string()});
  EXPECT_EQ(g.darks, (Strings{(dir.path() / "darks" / "d.fits").string(),
                              (dir.path() / "lights" / "b.fits").string()}));
}

TEST(SessionGathering, RawFramesAreSortedWithoutDecoding) {
  TempDir dir;
  // Not a decodable raw file: a probe that decoded it would fail and keep it a light.
  testsupport::write_text_file(dir.path() / "darks" / "IMG_0001.CR2", "not raw data");
  // Only the folder name hints at a dark here, as neither the file name nor the content does.
  EXPECT_EQ(probe_frame_type((dir.path() / "darks" / "IMG_0001.CR2").string()), FrameType::Dark);
  // A file that does not exist has no type at all, and is not taken for a light by default.
  EXPECT_EQ(probe_frame_type((dir.path() / "missing.cr2").string()), std::nullopt);
}

TEST(SessionGathering, CalibrationFoldersBesideTheLights) {
  TempDir dir;
  write_header(dir.path() / "a.fits");
  write_header(dir.path() / "darks" / "d.fits");
  write_header(dir.path() / "offset" / "o.fits");
  write_header(dir.path() / "Flats" / "f.fits");  // not one of the exact names
  // The list starts with one light and gather_files is not called, so the darks and bias frames
  // can come only from looking in the folder that holds that light.
  GatheredFiles g;
  g.lights = {(dir.path() / "a.fits").string()};
  add_calibration_folders(g);
  EXPECT_EQ(g.darks, Strings{(dir.path() / "darks" / "d.fits").string()});
  EXPECT_EQ(g.bias, Strings{(dir.path() / "offset" / "o.fits").string()});
  EXPECT_TRUE(g.flats.empty());
}

// Six names give the first four and "2 more". The input runs from f to a, so the expected text
// also shows that names are sorted before the list is cut.
TEST(SessionGathering, IgnoredListShortensFromFiveNames) {
  const Strings six = {"/s/f.fits", "/s/e.fits", "/s/d.fits", "/s/c.fits", "/s/b.fits", "/s/a.fits"};
  EXPECT_EQ(*ignored_files_warning(six),
            "6 files beside the lights folder were ignored: a.fits, b.fits, c.fits, d.fits and 2 "
            "more. Previously stacked results, most likely. If any is a light, move it into the "
            "lights folder.");
  EXPECT_FALSE(ignored_files_warning({}).has_value());
}

// Each kind of dropped path that gives the analysis nothing, with its reason;
// paths that gave a file are not named.
TEST(SessionGathering, PathsThatGaveNothingAreNamedWithTheReason) {
  TempDir dir;
  write_header(dir.file("night") / "l1.fits");
  fs::create_directories(dir.file("empty"));
  fs::create_directories(dir.file("texts"));
  std::ofstream(dir.file("texts") / "notes.txt") << "x";
  std::ofstream(dir.file("readme")) << "x";
  // A plain open of a pipe for reading waits for a writer, and none comes here, so a gathering
  // that opened it would hang instead of giving a reason.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  // The first link points at a name that does not exist yet, which is allowed; the second closes
  // the circle, so neither ever resolves to a file.
  fs::create_symlink(dir.file("loop_b"), dir.file("loop_a"));
  fs::create_symlink(dir.file("loop_a"), dir.file("loop_b"));
  struct Case {
    std::string path;
    std::optional<std::string> why;  ///< none: the path gave files
  };
  // The order matters: the report is expected to list the failing paths in the order they were
  // dropped.
  const std::vector<Case> cases = {
      {dir.file("night").string(), std::nullopt},
      {(dir.file("night") / "l1.fits").string(), std::nullopt},
      {"", "an empty path"},
      {"/dev/null", "a device, not a file"},
      {dir.file("pipe").string(), "a named pipe, not a file"},
      {dir.file("loop_a").string(), "a loop of links"},
      {dir.file("empty").string(), "an empty folder"},
      {dir.file("texts").string(), "a folder without frames"},
      {dir.file("readme").string(), "not a kind of picture Nightloom reads"},
      {dir.file("absent").string(), "not found"},
      {"/proc", "a system folder without pictures"},
  };
  Strings dropped;
  for (const Case& c : cases) dropped.push_back(c.path);
  dropped.push_back("");  // named once
  // One guard serves both calls, and the gathering has to run first because the report takes its
  // result.
  WalkGuard guard;
  const GatheredFiles files = gather_files(dropped, guard);
  const auto empty = paths_without_frames(dropped, files, guard);
  std::vector<PathWithoutFrames> expected;
  for (const Case& c : cases) {
    if (c.why) expected.push_back({c.path, *c.why});
  }
  // Fatal on purpose: the loop below uses the same index for both lists and would run past the
  // shorter one.
  ASSERT_EQ(empty.size(), expected.size());
  for (std::size_t i = 0; i < empty.size(); ++i) {
    EXPECT_EQ(empty[i].path, expected[i].path);
    EXPECT_EQ(empty[i].why, expected[i].why) << expected[i].path;
  }
}

// The flag matters when the list is empty: false gives no warning, true says that nothing was
// dropped. Seven paths give five names and "2 more", and an empty path is shown as a pair of
// quotes so that it stays visible.
TEST(SessionGathering, TheWarningListsFivePathsAndCountsTheRest) {
  EXPECT_FALSE(paths_without_frames_warning({}, false).has_value());
  EXPECT_EQ(paths_without_frames_warning({}, true), "Nothing was dropped, so there is nothing to analyse.");
  const std::vector<PathWithoutFrames> two = {{"", "an empty path"}, {"/dev/zero", "a device, not a file"}};
  EXPECT_EQ(paths_without_frames_warning(two, false),
            "Nothing to analyse came from \"\" (an empty path), /dev/zero (a device, not a file).");
  std::vector<PathWithoutFrames> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({"/d/" + std::to_string(i), "an empty folder"});
  EXPECT_EQ(paths_without_frames_warning(seven, false),
            "Nothing to analyse came from /d/0 (an empty folder), /d/1 (an empty folder), /d/2 (an empty folder), "
            "/d/3 (an empty folder), /d/4 (an empty folder) and 2 more.");
}

}  // namespace
}  // namespace nightloom::pipeline
