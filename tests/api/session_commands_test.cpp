/*
 * Tests how dropped paths become a stored session and how its frames are then selected and
 * calibrated. The routing tests build small folder trees and check when a folder is handed over
 * whole and when it is replaced by its sorted pictures. The command tests send calls through a
 * dispatcher and then look into the shared state, where a finished, cancelled or failed job must
 * be gone from the job table. A session is read under the mutex of its entry, and that lock is
 * released before the next command is sent. The last tests call the calibration job directly, to
 * set its walk limit or the recorded light size.
 */
#include "api/session_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/calibrate.hpp"
#include "pipeline/session_fixture.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testsupport::TempDir;
using ::testing::StartsWith;

// The single byte is no valid picture in any format. That is enough for the routing tests, where
// names and folder levels decide and the content plays no part.
void touch_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

Strings one(const fs::path& p) { return {p.string()}; }

// ---------------------------------------------------------------------------
// Routing of a drop.

TEST(DropRouting, FilesAndMixedDropsGoAsTheyAre) {
  TempDir dir;
  touch_file(dir.file("a.fits"));
  touch_file(dir.path() / "f" / "x.jpg");
  const Strings file = one(dir.file("a.fits"));
  EXPECT_EQ(choose_analysis_paths(file), file);
  // One plain file among the paths is enough to leave the whole drop alone: the folder is not
  // opened, although it holds a picture.
  const Strings mixed = {(dir.path() / "f").string(), dir.file("a.fits").string()};
  EXPECT_EQ(choose_analysis_paths(mixed), mixed);
  // A path that does not exist is no folder either, so this drop is passed on unchanged and the
  // missing file is left to the analysis.
  const Strings missing = {(dir.path() / "f").string(), dir.file("gone").string()};
  EXPECT_EQ(choose_analysis_paths(missing), missing);
  EXPECT_EQ(choose_analysis_paths({}), Strings{});
}

TEST(DropRouting, ThreeHundredJpegsAreHandedOverSortedWithoutTheText) {
  TempDir dir;
  const fs::path root = dir.path() / "trip";
  // Created in reverse so that the listing order is not already sorted.
  for (int i = 300; i >= 1; --i) touch_file(root / fmt::format("IMG_{:04}.jpg", i));
  touch_file(root / "notes.txt");
  const Strings got = choose_analysis_paths(one(root));
  ASSERT_EQ(got.size(), 300u);
  for (int i = 1; i <= 300; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i - 1)], (root / fmt::format("IMG_{:04}.jpg", i)).string());
  }
  // The same folder twice: gathered twice, handed over once.
  EXPECT_EQ(choose_analysis_paths({root.string(), root.string()}), got);
}

TEST(DropRouting, CapturesAnywhereHandTheFolderOver) {
  struct Case {
    const char* what;
    std::vector<const char*> files;
  };
  // The same answer is reached for two reasons. In the first two rows a capture was found, however
  // deep and with its extension in capitals. In the last two there is none, but nothing was
  // collected either: x.jpg lies in a folder at level 3, and the text file is no picture.
  const std::vector<Case> cases = {
      {"raw files in a subfolder", {"sub/a.cr2", "sub/b.cr2"}},
      {"a tif deep among jpegs", {"a.jpg", "b.jpg", "x/y/z/w/scan.TIF"}},
      {"jpegs three levels down only", {"a/b/c/x.jpg"}},
      {"nothing at all", {"readme.txt"}},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so files of an earlier row cannot decide a later one.
    TempDir dir;
    const fs::path root = dir.path() / "drop";
    fs::create_directories(root);
    for (const char* f : c.files) touch_file(root / f);
    EXPECT_EQ(choose_analysis_paths(one(root)), one(root)) << c.what;
  }
}

TEST(DropRouting, TheTopMostLevelWithPicturesWins) {
  TempDir dir;
  const fs::path root = dir.path() / "drop";
  touch_file(root / "b.png");
  touch_file(root / "a.png");
  for (int i = 0; i < 50; ++i) touch_file(root / "more" / fmt::format("{}.jpg", i));
  // The 50 pictures one level down are left out, although they outnumber the two above: the levels
  // are not mixed, and the first one with a picture ends the collection.
  EXPECT_EQ(choose_analysis_paths(one(root)), (Strings{(root / "a.png").string(), (root / "b.png").string()}));
  // Level 2 is still read when the upper levels have none.
  TempDir dir2;
  const fs::path deep = dir2.path() / "drop";
  // The dropped folder is level 0, so b is level 2, the deepest that is still collected.
  touch_file(deep / "a" / "b" / "x.jpeg");
  EXPECT_EQ(choose_analysis_paths(one(deep)), one(deep / "a" / "b" / "x.jpeg"));
}

TEST(DropRouting, HiddenEntriesAreNeverLookedAt) {
  TempDir dir;
  const fs::path root = dir.path() / "drop";
  // If the search went into .cache, these files would count as captures and the whole folder would
  // be handed over in place of the one visible picture.
  for (int i = 0; i < 5; ++i) touch_file(root / ".cache" / fmt::format("l{}.fits", i));
  touch_file(root / "IMG_1.JPG");
  touch_file(root / ".jpg");
  touch_file(root / ".hidden.png");
  EXPECT_EQ(choose_analysis_paths(one(root)), one(root / "IMG_1.JPG"));
  // A dropped folder whose own name begins with a dot is still searched.
  const fs::path dotted = dir.path() / ".night";
  touch_file(dotted / "l.fits");
  touch_file(dotted / "x.jpg");
  // The capture l.fits decides here, which also proves that the folder was entered: unsearched, it
  // would give no reason to keep x.jpg out of the list.
  EXPECT_EQ(choose_analysis_paths(one(dotted)), one(dotted));
  EXPECT_TRUE(is_hidden_name(".jpg"));
  EXPECT_FALSE(is_hidden_name(std::string(".\xff")));  // not UTF-8: never hidden
  EXPECT_TRUE(is_still_picture_name("IMG_1.JPG"));
  EXPECT_FALSE(is_still_picture_name("scan.tiff"));
  EXPECT_TRUE(is_capture_name("scan.tiff"));
  // A .ser name is not a capture, so on its own it does not make the search hand a folder over.
  EXPECT_FALSE(is_capture_name("clip.ser"));
}

// The search stops at the 20001st entry of a dropped folder, folders and
// hidden entries counted.
TEST(DropRouting, SearchGivesUpAfterTwentyThousandEntries) {
  TempDir dir;
  const fs::path root = dir.path() / "drop";
  fs::create_directories(root / "sub");
  touch_file(root / ".hidden");
  // Starts at 2 because "sub" and ".hidden" already use two entries. The loop then makes 19,998
  // files.
  for (std::uint64_t i = 2; i < kCaptureSearchEntryLimit; ++i) {
    std::ofstream(root / "sub" / fmt::format("{:05}.jpg", i));
  }
  // "sub", ".hidden" and 19998 pictures: exactly 20000 entries, searched to the end.
  EXPECT_FALSE(search_folders_for_captures(one(root)));
  EXPECT_EQ(choose_analysis_paths(one(root)).size(), 19998u);
  std::ofstream(root / "sub" / "extra.jpg");
  // Still no capture in the folder, but a search that gives up answers true. The effect is the
  // careful one: the folder goes on whole, and no partial list of pictures is made.
  EXPECT_TRUE(search_folders_for_captures(one(root)));
  EXPECT_EQ(choose_analysis_paths(one(root)), one(root));
  // The count starts again for each dropped folder.
  TempDir small;
  touch_file(small.path() / "a" / "x.jpg");
  EXPECT_FALSE(search_folders_for_captures({(small.path() / "a").string(), (small.path() / "a").string()}));
}

// Neither walk lists a folder on a pseudo file system: a link to /proc in a
// folder of pictures would otherwise lead the search through /proc (and from
// its processes' root links over the whole disk) until its bound answers
// "found", and the pictures would never be collected.
TEST(DropRouting, PseudoFileSystemsAreNotWalked) {
  TempDir dir;
  const fs::path root = dir.path() / "drop";
  touch_file(root / "a.jpg");
  fs::create_directory_symlink("/proc", root / "proc");
  // The guard is passed in so that its flag can be read after the walk. The false result alone
  // would not show whether /proc was skipped or was walked without a find.
  WalkGuard search_guard;
  EXPECT_FALSE(search_folders_for_captures(one(root), search_guard));
  EXPECT_TRUE(search_guard.skipped_pseudo());
  EXPECT_EQ(choose_analysis_paths(one(root)), one(root / "a.jpg"));

  // The collection goes past /proc at level 0 to the pictures one level down.
  const fs::path nested = dir.path() / "nested";
  touch_file(nested / "sub" / "x.png");
  fs::create_directory_symlink("/proc", nested / "proc");
  WalkGuard collect_guard;
  EXPECT_EQ(collect_dropped_files(one(nested), collect_guard), one(nested / "sub" / "x.png"));
  EXPECT_TRUE(collect_guard.skipped_pseudo());
  // A dropped /proc itself is not listed either.
  WalkGuard direct;
  EXPECT_FALSE(search_folders_for_captures({"/proc"}, direct));
  EXPECT_TRUE(collect_dropped_files({"/proc"}, direct).empty());
  EXPECT_TRUE(direct.skipped_pseudo());
}

// A cancelled job ends the routing walks: nothing more is listed.
TEST(DropRouting, ACancelledGuardListsNothing) {
  TempDir dir;
  const fs::path root = dir.path() / "drop";
  touch_file(root / "a.fits");
  touch_file(root / "b.jpg");
  // The callback reports a cancel from the first question on. The folder holds a capture and a
  // picture, so without the cancel both walks would find something. A cancelled search answers
  // false, unlike one that runs into its entry limit.
  WalkGuard cancelled(kWalkEntryLimit, [] { return true; });
  EXPECT_FALSE(search_folders_for_captures(one(root), cancelled));
  EXPECT_TRUE(collect_dropped_files(one(root), cancelled).empty());
  EXPECT_TRUE(cancelled.cancelled());
}

// ---------------------------------------------------------------------------
// The analyze_paths command.

class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NIGHTLOOM_DATA_DIR");
    // Copied at once, because the pointer from getenv may no longer be good after the setenv
    // below.
    if (old != nullptr) saved_env_ = old;
    ::setenv("NIGHTLOOM_DATA_DIR", data_.path().c_str(), 1);
  }
  void TearDown() override {
    // The pool goes first, so that none of its threads is still at work while the environment
    // changes. This is why it is held by a pointer and not as a plain member.
    pool_.reset();
    if (saved_env_) ::setenv("NIGHTLOOM_DATA_DIR", saved_env_->c_str(), 1);
    else ::unsetenv("NIGHTLOOM_DATA_DIR");
  }
  Reply call(CommandHandlers handlers, std::string command, Json args) {
    // The dispatcher lives only for this call. Waiting on get() before returning keeps it alive
    // until the reply has arrived.
    Dispatcher d(CommandServices{state_, nullptr}, *pool_, std::move(handlers));
    return d.call(std::move(command), std::move(args)).get();
  }
  Reply call(std::string command, Json args) {
    return call(builtin_command_handlers(), std::move(command), std::move(args));
  }

  TempDir data_;
  std::optional<std::string> saved_env_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<BlockingPool> pool_ = std::make_unique<BlockingPool>(4);
};

TEST_F(SessionCommandsTest, AnalyzePathsStoresTheSessionAndAnswersIt) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) {
    testsupport::LightSpec spec;
    // Each light gets a seed of its own, so the four files are different exposures and not copies
    // of one.
    spec.seed = static_cast<std::uint64_t>(i + 1);
    testsupport::write_light(dir.path() / "M31" / fmt::format("l{}.fits", i), spec);
  }
  Reply r = call("analyze_paths", Json{{"paths", Json::array({(dir.path() / "M31").string()})}});
  ASSERT_TRUE(r.resolved) << json::dump(r.value);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"jobId", "analysis"}));
  EXPECT_EQ(r.value["analysis"]["frames"].size(), 4u);
  EXPECT_EQ(r.value["analysis"]["name"], "M31");
  const std::string id = r.value["analysis"]["sessionId"];
  EXPECT_NE(find_session(*state_, id), nullptr);
  // A finished job is taken out of the table, so the id in the reply no longer leads to one. The
  // session is what remains.
  EXPECT_EQ(state_->jobs.size(), 0u);
  EXPECT_EQ(find_job(*state_, r.value["jobId"].get<std::string>()), nullptr);
}

// A frame whose file name is not UTF-8 is a frame like the others: the
// session keeps the real bytes of its path, so stacking can read it again.
TEST_F(SessionCommandsTest, AFrameWhoseNameIsNotUtf8IsAnalysed) {
  TempDir dir;
  // "bad" sorts before both "ok" names, which is why the checks below look at frame 0.
  const char* names[] = {"bad\xff.fit", "ok1.fit", "ok2.fit"};
  for (int i = 0; i < 3; ++i) {
    testsupport::LightSpec spec;
    spec.seed = static_cast<std::uint64_t>(i + 1);
    testsupport::write_light(dir.path() / "M31" / names[i], spec);
  }
  Reply r = call("analyze_paths", Json{{"paths", Json::array({(dir.path() / "M31").string()})}});
  ASSERT_TRUE(r.resolved) << json::dump(r.value);
  const Json& frames = r.value["analysis"]["frames"];
  ASSERT_EQ(frames.size(), 3u) << json::dump(r.value);
  EXPECT_EQ(frames[0]["fileName"], "bad\uFFFD.fit");
  EXPECT_EQ(frames[0]["error"], nullptr);
  auto entry = find_session(*state_, r.value["analysis"]["sessionId"].get<std::string>());
  ASSERT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  // The page gets U+FFFD in place of the bad byte, but the stored path must still hold 0xFF. A
  // path rebuilt from the shown name would lead to no file.
  EXPECT_EQ(entry->session.analysis.frames[0].path, (dir.path() / "M31" / names[0]).string());
}

TEST_F(SessionCommandsTest, CancelledAnalysisAnswersCancelledAndStoresNothing) {
  std::shared_ptr<Job> seen;
  CommandHandlers h = builtin_command_handlers();
  // The page cancels while the analysis runs; the real analysis notices.
  h["analyze_paths"] = analyze_paths_command([&](const Strings& paths, Job& job) {
    // The shared pointer is taken while the job runs. The command removes the job from the table
    // before it answers, so the final status could not be looked up afterwards.
    seen = find_job(*state_, job.id);
    EXPECT_TRUE(cancel_job(*state_, job.id));
    // The cancel is set before the real analysis starts. Its answer therefore shows that the
    // analysis itself checks the job, and not just that the command does.
    return pipeline::analyze_session(paths, job);
  });
  TempDir dir;
  testsupport::write_light(dir.file("a.fits"), {});
  Reply r = call(std::move(h), "analyze_paths", Json{{"paths", Json::array({dir.file("a.fits").string()})}});
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.value, "Cancelled.");
  EXPECT_EQ(state_->jobs.size(), 0u);
  EXPECT_EQ(state_->sessions.size(), 0u);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(snapshot_job_status(*seen).status, JobState::cancelled);
}

TEST_F(SessionCommandsTest, AWorkerThatThrowsIsAnAnalysisFailureAndItsJobLeaves) {
  CommandHandlers h = builtin_command_handlers();
  std::shared_ptr<Job> seen;
  // The return type has to be written out: the body only throws, so the compiler would deduce
  // void, which does not fit an analyzer.
  h["analyze_paths"] = analyze_paths_command([&](const Strings&, Job& job) -> std::expected<Session, pipeline::AnalysisCancelled> {
    seen = find_job(*state_, job.id);
    throw std::runtime_error("boom");
  });
  Reply r = call(std::move(h), "analyze_paths", Json{{"paths", Json::array()}});
  EXPECT_FALSE(r.resolved);
  EXPECT_THAT(r.value.get<std::string>(), StartsWith("Analysis stopped unexpectedly"));
  EXPECT_EQ(state_->jobs.size(), 0u);
  ASSERT_NE(seen, nullptr);
  // The exception must end as a refusal with the job marked failed. Were it lost on the worker
  // thread, the job would stay in the table as if still running.
  EXPECT_EQ(snapshot_job_status(*seen).status, JobState::failed);
}

TEST_F(SessionCommandsTest, TheAnalyzerGetsTheRoutedList) {
  TempDir dir;
  touch_file(dir.path() / "p" / "b.jpg");
  touch_file(dir.path() / "p" / "a.jpg");
  Strings got;
  CommandHandlers h = builtin_command_handlers();
  h["analyze_paths"] = analyze_paths_command([&](const Strings& paths, Job& job) {
    got = paths;
    // The real analysis gets an empty list, because the two files are single bytes and only the
    // list that was passed in matters.
    return pipeline::analyze_session({}, job);
  });
  Reply r = call(std::move(h), "analyze_paths", Json{{"paths", Json::array({(dir.path() / "p").string()})}});
  ASSERT_TRUE(r.resolved);
  EXPECT_EQ(got, (Strings{(dir.path() / "p" / "a.jpg").string(), (dir.path() / "p" / "b.jpg").string()}));
}

// ---------------------------------------------------------------------------
// Selection and calibration.

// 40 frames of 120 s, 5 without an exposure, one unreadable, one rejected.
Session selection_session() {
  Session s;
  s.analysis.session_id = "sel";
  s.analysis.width = 6248;
  s.analysis.height = 4176;
  // Frames 0 to 39 have 120 s, 40 to 44 are selected without an exposure, 45 has an error and 46
  // is rejected. That leaves 45 selected frames and 40 * 120 = 4800 s.
  for (std::uint64_t i = 0; i < 47; ++i) {
    SessionFrame f;
    f.index = i;
    f.path = fmt::format("/lights/l{:02}.fits", i);
    f.file_name = fmt::format("l{:02}.fits", i);
    f.meta.width = 6248;
    f.meta.height = 4176;
    if (i < 40) f.meta.exposure_s = 120.0;
    f.selected = true;
    if (i == 45) {
      f.error = "broken";
      f.selected = false;
    }
    if (i == 46) {
      f.quality.auto_rejected = true;
      f.selected = false;
    }
    s.analysis.frames.push_back(std::move(f));
  }
  // One entry per frame, so that this list and the frames can be read with the same index.
  s.frame_stars.resize(47);
  return s;
}

TEST_F(SessionCommandsTest, SelectionCountsFramesAndExposure) {
  store_session(*state_, selection_session());
  auto set = [&](std::uint64_t index, bool selected) {
    return call("set_frame_selection", Json{{"sessionId", "sel"}, {"index", index}, {"selected", selected}});
  };
  Reply r = call("reset_frame_selection", Json{{"sessionId", "sel"}});
  ASSERT_TRUE(r.resolved);
  // The frames without an exposure count as frames but add no seconds. The text is compared as a
  // whole, which also fixes the key order and the ".0" of the sum.
  EXPECT_EQ(json::dump(r.value), R"({"selectedFrames":45,"selectedExposureSec":4800.0})");

  EXPECT_EQ(set(3, false).value["selectedFrames"], 44);
  Reply again = set(3, true);
  EXPECT_EQ(again.value["selectedFrames"], 45);
  EXPECT_EQ(again.value["selectedExposureSec"], 4800.0);
  {
    // The block ends the lock before the next command, which needs the same entry and would
    // otherwise wait for this thread.
    auto entry = find_session(*state_, "sel");
    std::lock_guard lock(entry->mutex);
    EXPECT_TRUE(entry->session.analysis.frames[3].user_override);
    // Frame 3 is selected again as at the start, yet the choice stays recorded: an override means
    // that the user decided, not that the value differs.
    EXPECT_EQ(entry->session.selection_overrides, (std::map<std::uint64_t, bool>{{3, true}}));
  }
  Reply unreadable = set(45, true);
  EXPECT_FALSE(unreadable.resolved);
  EXPECT_EQ(unreadable.value, "That frame could not be read, so it cannot be included.");
  // Only taking the unreadable frame in is refused. Leaving it out is allowed, although it changes
  // nothing.
  EXPECT_TRUE(set(45, false).resolved);
  // There are 47 frames, so 47 is the first index past the end.
  EXPECT_EQ(set(47, true).value, "Unknown frame.");
  EXPECT_EQ(call("set_frame_selection", Json{{"sessionId", "none"}, {"index", 0}, {"selected", true}}).value,
            "Unknown session.");

  // The user takes the rejected frame in; a reset puts it out again.
  EXPECT_EQ(set(46, true).value["selectedFrames"], 46);
  Reply reset = call("reset_frame_selection", Json{{"sessionId", "sel"}});
  EXPECT_EQ(reset.value["selectedFrames"], 45);
  auto entry = find_session(*state_, "sel");
  std::lock_guard lock(entry->mutex);
  EXPECT_TRUE(entry->session.selection_overrides.empty());
  // The reset clears the marks on the frames as well as the map of overrides. If one of the two
  // were left, the frame list and the record of choices would disagree.
  for (const auto& f : entry->session.analysis.frames) EXPECT_FALSE(f.user_override);
  EXPECT_FALSE(entry->session.analysis.frames[46].selected);
}

// Writes a frame without stars whose IMAGETYP says what it is. Type and size are the two things
// for which the calibration tests expect a refusal.
void write_calibration(const fs::path& path, std::size_t w, std::size_t h, const char* type) {
  testsupport::LightSpec spec;
  spec.width = w;
  spec.height = h;
  spec.stars = 0;
  spec.imagetyp = type;
  testsupport::write_light(path, spec);
}

// A stored session analysed from two real lights of 160 x 120.
std::string analysed_session(AppState& state, const fs::path& dir) {
  testsupport::write_light(dir / "lights" / "l1.fits", {});
  testsupport::LightSpec second;
  second.seed = 2;
  testsupport::write_light(dir / "lights" / "l2.fits", second);
  Job job("j");
  auto session = pipeline::analyze_session({(dir / "lights").string()}, job);
  EXPECT_TRUE(session.has_value());
  return store_session(state, std::move(*session));
}

TEST_F(SessionCommandsTest, CalibrationAddReAddReplaceAndRefusals) {
  TempDir dir;
  const std::string id = analysed_session(*state_, dir.path());
  for (int i = 0; i < 3; ++i) write_calibration(dir.path() / "darks" / fmt::format("d{}.fits", i), 160, 120, "Dark Frame");
  write_calibration(dir.path() / "odd" / "small.fits", 144, 96, "Dark Frame");
  write_calibration(dir.path() / "odd" / "light.fits", 160, 120, "Light Frame");
  const std::string darks = (dir.path() / "darks").string();
  auto add = [&](const std::string& path, bool replace) {
    return call("add_calibration_frames",
                Json{{"sessionId", id}, {"role", "darks"}, {"paths", Json::array({path})}, {"replace", replace}});
  };
  Reply first = add(darks, false);
  ASSERT_TRUE(first.resolved) << json::dump(first.value);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis", "found", "added", "alreadyInSession", "refused", "total"}));
  EXPECT_EQ(first.value["found"], 3);
  EXPECT_EQ(first.value["added"], 3);
  EXPECT_EQ(first.value["total"], 3);
  EXPECT_EQ(first.value["analysis"]["darkCount"], 3);

  Reply again = add(darks, false);
  // Files already in the list are counted apart and not added twice, so found is 3 in both replies
  // and total does not grow.
  EXPECT_EQ(again.value["added"], 0);
  EXPECT_EQ(again.value["alreadyInSession"], 3);
  EXPECT_EQ(again.value["total"], 3);

  Reply replaced = add(darks, true);
  // With replace the old list does not count as present: the same three files are added anew, and
  // total stays 3 instead of rising to 6.
  EXPECT_EQ(replaced.value["added"], 3);
  EXPECT_EQ(replaced.value["alreadyInSession"], 0);
  EXPECT_EQ(replaced.value["total"], 3);

  // A replace whose files are all refused keeps the old list.
  Reply refused = add((dir.path() / "odd").string(), true);
  ASSERT_TRUE(refused.resolved);
  EXPECT_EQ(refused.value["added"], 0);
  EXPECT_EQ(refused.value["total"], 3);
  // The refusals come sorted by file name. The light is refused for its type, so it has no sizes
  // to show, while the small dark carries both.
  EXPECT_EQ(json::dump(refused.value["refused"]),
            R"([{"fileName":"light.fits","reason":"light","found":null,"expected":null},)"
            R"({"fileName":"small.fits","reason":"size","found":"144 × 96","expected":"160 × 120"}])");
  {
    auto entry = find_session(*state_, id);
    std::lock_guard lock(entry->mutex);
    // Looks into the session as well, since the total in the reply could be right while the stored
    // list had been emptied.
    EXPECT_EQ(entry->session.calibration_sets.darks.size(), 3u);
  }

  // "replace" is left out here, and the call is still accepted. An empty list of paths is no error
  // either: it answers with zeros and the current analysis.
  Reply empty = call("add_calibration_frames",
                     Json{{"sessionId", id}, {"role", "flats"}, {"paths", Json::array()}});
  EXPECT_EQ(empty.value["found"], 0);
  EXPECT_EQ(empty.value["total"], 0);
  EXPECT_TRUE(empty.value.contains("analysis"));

  Reply removed = call("remove_calibration_frames", Json{{"sessionId", id}, {"role", "darks"}});
  ASSERT_TRUE(removed.resolved);
  EXPECT_EQ(removed.value["removed"], 3);
  EXPECT_EQ(removed.value["analysis"]["darkCount"], 0);
  // Removing from an empty role is no refusal but a count of 0.
  EXPECT_EQ(call("remove_calibration_frames", Json{{"sessionId", id}, {"role", "flats"}}).value["removed"], 0);
  EXPECT_EQ(call("remove_calibration_frames", Json{{"sessionId", "x"}, {"role", "bias"}}).value,
            "Unknown session.");
  // After the removal the same files are new again. Had their paths been remembered, this would
  // report them as already in the session and the total would be 0.
  EXPECT_EQ(add(darks, false).value["total"], 3);
}

TEST_F(SessionCommandsTest, RoleWordsAreReadExactly) {
  // The session "x" does not exist, yet the answer is about the role: arguments are read before
  // the session is looked up. The words are case-sensitive.
  EXPECT_EQ(call("remove_calibration_frames", Json{{"sessionId", "x"}, {"role", "Darks"}}).value,
            "invalid args `role` for command `remove_calibration_frames`: unknown variant `Darks`, "
            "expected one of `darks`, `flats`, `bias`");
  EXPECT_EQ(call("add_calibration_frames",
                 Json{{"sessionId", "x"}, {"role", 2}, {"paths", Json::array()}}).value,
            "invalid args `role` for command `add_calibration_frames`: invalid type: integer `2`, "
            "expected enum CalibrationRole");
  // A role may also come as an object with the role as its one key and null as the value.
  EXPECT_EQ(read_calibration_role(Json{{"bias", nullptr}}, "c"), calibrate::CalibrationRole::bias);
}

// A walk the bound cut is said in the answer, in the walk guard's own words;
// an uncut walk adds nothing to the answer.
TEST(CalibrationWalkBound, ACutWalkIsSaidInTheAnswer) {
  TempDir dir;
  const fs::path darks = dir.path() / "darks";
  for (int i = 0; i < 8; ++i) touch_file(darks / fmt::format("d{}.fits", i));
  struct Case {
    std::uint64_t limit;
    bool replace;
    std::uint64_t found;
    bool cut;
  };
  // With 8 files a limit of 5 cuts the walk and a limit of 8 does not: reaching the limit exactly
  // is no cut. Replace is tried as well, to show that the warning does not depend on it.
  for (const Case c : {Case{5, false, 5, true}, Case{5, true, 5, true}, Case{8, false, 8, false}}) {
    SCOPED_TRACE(fmt::format("limit {} replace {}", c.limit, c.replace));
    SessionEntry entry(selection_session());
    WalkGuard guard(c.limit);
    const CalibrationAddReply reply =
        add_calibration_frames_job(one(darks), entry, calibrate::CalibrationRole::darks, c.replace, guard);
    // The files are single bytes and no usable darks. Found counts what the walk listed, before
    // any file is judged.
    EXPECT_EQ(reply.record.found, c.found);
    const Json out = calibration_add_json(reply);
    std::vector<std::string> keys;
    for (auto& [k, v] : out.items()) keys.push_back(k);
    std::vector<std::string> expected_keys{"analysis", "found", "added", "alreadyInSession", "refused", "total"};
    // The key is there only after a cut, and as the last one. A caller tests for its presence and
    // does not look for a null.
    if (c.cut) expected_keys.push_back("warning");
    EXPECT_EQ(keys, expected_keys);
    if (c.cut) {
      EXPECT_EQ(out["warning"], "Nightloom stopped looking through " + darks.string() +
                                    " after 5 entries. Choose the folder that holds the frames rather than a "
                                    "whole disk.");
      EXPECT_EQ(out["warning"], walk_bound_sentence(darks.string(), 5));
    }
  }
}

// A 4144 x 2822 dark for lights of 6248 x 4176 is refused with both sizes.
TEST(CalibrationRefusals, SizesAreWrittenWithTheMultiplicationSign) {
  TempDir dir;
  write_calibration(dir.file("dark.fits"), 4144, 2822, "Dark Frame");
  Session s = selection_session();
  s.analysis.frames.resize(1);
  // No file is written at this path, so the expected size can only come from what the session has
  // recorded about its lights.
  s.analysis.frames[0].path = dir.file("light.fits").string();
  SessionEntry entry(std::move(s));
  const auto reply = add_calibration_frames_job({dir.file("dark.fits").string()}, entry,
                                                calibrate::CalibrationRole::darks, false);
  EXPECT_EQ(json::dump(refusals_json(reply.record.refused)),
            R"([{"fileName":"dark.fits","reason":"size","found":"4144 × 2822","expected":"6248 × 4176"}])");
}

}  // namespace
}  // namespace nightloom::api
