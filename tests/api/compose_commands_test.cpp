/*
 * Tests the commands that inspect channel files and compose them into a colour picture. The
 * fixture writes four small FITS files into a temporary folder, and most tests send JSON through a
 * dispatcher and look both at the reply and at the jobs and sessions left in the shared state.
 * Cancellation is made repeatable by replacing a handler with one that passes its own hook and
 * cancels the job from inside it. Paths, slots and filters must agree between the files written
 * and the JSON sent, since the expected texts are built from them.
 */
#include "api/compose_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/compose/compose.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;

// Fills an image with a base level, a small repeating pattern and a slope across the width, so
// that no channel is flat. With level 0.1 and w = 64, the pixel (3, 2) gets 0.1 + 0.002 * (47 %
// 17) + 0.05 * 3 / 64, about 0.128.
ImageBuf sky(std::size_t w, std::size_t h, float level) {
  ImageBuf im(w, h, 1);
  for (std::size_t i = 0; i < im.data.size(); ++i) {
    const std::size_t x = i % w;
    const std::size_t y = i / w;
    im.data[i] = level + 0.002f * static_cast<float>((x * 7 + y * 13) % 17) + 0.05f * static_cast<float>(x) / static_cast<float>(w);
  }
  return im;
}

// Writes the image as 32-bit float FITS and returns its path. Each file carries 300 seconds of
// exposure, which is where the total of 1200 for four channels comes from. The result is checked
// with EXPECT because a fatal assertion is not allowed in a function that returns a value.
std::string write(const fs::path& path, const ImageBuf& im, const char* filter) {
  namespace tf = testsupport::fits;
  fs::create_directories(path.parent_path());
  tf::FitsFile f;
  f.primary = tf::image_hdu(im, tf::EncodeOptions{.bitpix = -32});
  f.primary.cards.push_back({"FILTER", std::string(filter), ""});
  f.primary.cards.push_back({"EXPTIME", 300.0, ""});
  EXPECT_TRUE(tf::write_file(path, f).has_value());
  return path.string();
}

// Builds one input row with its ten fields. The size is fixed at 64 x 48, so it fits only files
// made from images of that size.
Json channel(const std::string& path, const char* slot, const char* filter) {
  return Json{{"path", path}, {"fileName", fs::path(path).filename().string()}, {"slot", slot}, {"filter", filter},
              {"width", 64}, {"height", 48}, {"weight", 1.0}, {"wavelengthNm", nullptr},
              {"assignedByWavelength", false}, {"plane", nullptr}};
}

class ComposeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's name matters: the composed session is expected to be called M42 after it.
    folder_ = dir_.path() / "M42";
    r_ = write(folder_ / "R.fits", sky(64, 48, 0.1f), "R");
    g_ = write(folder_ / "G.fits", sky(64, 48, 0.2f), "G");
    b_ = write(folder_ / "B.fits", sky(64, 48, 0.3f), "B");
    l_ = write(folder_ / "L.fits", sky(64, 48, 0.4f), "L");
  }
  Reply call(const char* command, Json args) { return dispatcher_.call(command, std::move(args)).get(); }
  // Luminance comes first and red second. The tests that spoil one row rely on these positions,
  // and the joined filter text follows the same order.
  Json four() const {
    return Json::array({channel(l_, "luminance", "L"), channel(r_, "red", "R"), channel(g_, "green", "G"),
                        channel(b_, "blue", "B")});
  }

  testsupport::TempDir dir_;
  fs::path folder_;
  std::string r_, g_, b_, l_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  BlockingPool pool_{2};
  // Declared after the state and the pool it is built from. Members are destroyed in reverse
  // order, so the dispatcher goes before the pool it uses.
  Dispatcher dispatcher_{CommandServices{state_, nullptr}, pool_};
};

TEST_F(ComposeCommands, RefusesMalformedArgumentsWithoutAJob) {
  // Slot names are matched with their case, so "Red" is unknown although "red" is valid.
  Json red_word = four();
  red_word[1]["slot"] = "Red";
  Json red_one = four();
  // A variant may also be written as an object with one key, but then its value has to be null.
  // The next test sends the align mode in that form and is accepted.
  red_one[1]["slot"] = Json{{"red", 1}};
  Json fraction = four();
  fraction[0]["width"] = 64.5;
  // A row may be given as a positional array as well. This one has one element more than the ten
  // fields.
  Json eleven = Json::array({Json::array({l_, "L.fits", "luminance", "L", 64, 48, 1.0, nullptr, false, nullptr, 0})});
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"inputs", red_word}},
       "invalid args `inputs` for command `compose_channels`: unknown variant `Red`, expected one of `red`, "
       "`green`, `blue`, `luminance`, `unused`"},
      {Json{{"inputs", red_one}},
       "invalid args `inputs` for command `compose_channels`: invalid type: integer `1`, expected unit variant"},
      {Json{{"inputs", fraction}},
       "invalid args `inputs` for command `compose_channels`: invalid type: floating point `64.5`, expected u64"},
      {Json{{"inputs", eleven}},
       "invalid args `inputs` for command `compose_channels`: invalid length 11, expected struct ChannelInput with "
       "10 elements"},
      {Json{{"inputs", four()}, {"align", "None"}},
       "invalid args `align` for command `compose_channels`: unknown variant `None`, expected `stars` or `none`"},
  };
  for (const auto& c : cases) {
    const Reply r = call("compose_channels", c.args);
    EXPECT_FALSE(r.resolved) << c.error;
    EXPECT_EQ(r.value, Json(c.error));
  }
  // Arguments are refused before any work starts, so neither a job nor a session may be left
  // behind.
  EXPECT_EQ(state_->jobs.size(), 0u);
  EXPECT_EQ(state_->sessions.size(), 0u);
}

TEST_F(ComposeCommands, ComposesFinishesAndStoresTheSession) {
  // The test images hold a pattern but no stars, so the composition is run without star alignment.
  const Reply r = call("compose_channels", Json{{"inputs", four()}, {"align", Json{{"none", nullptr}}}});
  ASSERT_TRUE(r.resolved) << r.value.dump();
  const Json& v = r.value;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis", "report", "result"}));
  const Json& a = v["analysis"];
  EXPECT_EQ(a["name"], "M42");
  EXPECT_EQ(a["calibration"], "Composed from 4 channel(s).");
  EXPECT_EQ(a["totalFiles"], 4);
  EXPECT_EQ(a["usableFiles"], 4);
  EXPECT_EQ(a["qualityLabel"], "Composed");
  EXPECT_EQ(a["filter"], "L, R, G, B");
  EXPECT_EQ(a["totalExposureSec"], 1200.0);
  EXPECT_EQ(a["isColor"], true);
  EXPECT_EQ(a["warnings"].back(), "A luminance layer was applied: detail comes from it, colour from the RGB channels.");
  const Json& rep = v["report"];
  std::vector<std::string> rkeys;
  for (auto it = rep.begin(); it != rep.end(); ++it) rkeys.push_back(it.key());
  // The order of the keys is compared too, because the vector is filled in the order of the reply.
  EXPECT_EQ(rkeys, (std::vector<std::string>{"width", "height", "reference", "channels", "warnings", "usedLuminance",
                                             "measuredChannels", "worstRegisterRmsPx", "twoLinePalette", "cropOrigin",
                                             "dropped"}));
  EXPECT_EQ(rep["reference"], "L.fits");
  // Without alignment nothing is shifted or cut, so the crop starts at the picture's own corner.
  EXPECT_EQ(rep["cropOrigin"], Json::array({0, 0}));
  EXPECT_EQ(rep["channels"].back(), "Luminance layer applied over the colour.");
  EXPECT_EQ(v["result"]["stackMethod"], "Channels composed");
  EXPECT_EQ(state_->sessions.size(), 1u);
  EXPECT_EQ(state_->jobs.size(), 0u);
  // The session is looked up under the id from the reply, which proves that the answer names the
  // session that was stored.
  const auto entry = find_session(*state_, a["sessionId"].get<std::string>());
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->session.composition.has_value());
  EXPECT_EQ(entry->session.colour_source[0] % 2, 1u);

  // One colour channel is too few. The failure must leave the session from the first call as the
  // only one.
  const Reply failed = call("compose_channels", Json{{"inputs", Json::array({channel(r_, "red", "R")})}});
  EXPECT_FALSE(failed.resolved);
  EXPECT_TRUE(failed.value.get<std::string>().starts_with("Assign at least two colour channels."));
  EXPECT_EQ(state_->sessions.size(), 1u);
}

TEST_F(ComposeCommands, ACancelledCompositionAnswersCancelledAndStoresNothing) {
  CommandHandlers handlers;
  auto state = state_;
  handlers["compose_channels"] = [state](const CommandServices& services, const CommandArgs& args) {
    // The job is cancelled as soon as it exists: before the engine runs.
    const WatchStarter cancel_at_once = [state](std::shared_ptr<EventSink>, std::shared_ptr<const AppState>,
                                                std::string id) { cancel_job(*state, id); };
    // The hook is handed the id of the new job, which the test cannot learn from the reply in
    // time. Cancelling right there needs no sleep and no race with the engine.
    return compose_channels(services, args, cancel_at_once);
  };
  Dispatcher d(CommandServices{state_, nullptr}, pool_, std::move(handlers));
  const Reply r = d.call("compose_channels", Json{{"inputs", four()}, {"align", "none"}}).get();
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.value, Json("Cancelled."));
  EXPECT_EQ(state_->sessions.size(), 0u);
  // A cancelled job has to leave the table as well. Otherwise each cancelled run would leave an
  // entry behind.
  EXPECT_EQ(state_->jobs.size(), 0u);
}

TEST_F(ComposeCommands, InspectProposesInputsForAFolder) {
  // R.fits is named twice, once through its folder and once directly, and must yield a single row.
  const Reply r = call("inspect_channels", Json{{"paths", Json::array({folder_.string(), r_})}, {"palette", "lrgb"}});
  ASSERT_TRUE(r.resolved) << r.value.dump();
  ASSERT_EQ(r.value.size(), 4u);  // de-duplicated and sorted: B, G, L, R
  EXPECT_EQ(r.value[0]["fileName"], "B.fits");
  EXPECT_EQ(r.value[0]["slot"], "blue");
  EXPECT_EQ(r.value[2]["slot"], "luminance");
  // The files carry only a filter name, so this wavelength is derived from the filter or slot and
  // not read from the header.
  EXPECT_EQ(r.value[2]["wavelengthNm"], 550.0);
  EXPECT_EQ(r.value[3]["filter"], "R");
  EXPECT_EQ(r.value[3]["width"], 64);
  // The path list is empty here, yet the palette is still refused, so it is checked even when
  // there is nothing to inspect.
  const Reply bad = call("inspect_channels", Json{{"paths", Json::array()}, {"palette", "SHO"}});
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.value, Json("invalid args `palette` for command `inspect_channels`: unknown variant `SHO`, expected "
                            "one of `lrgb`, `sho`, `hoo`, `hso`, `haRgb`, `manual`"));
  const Reply empty = call("inspect_channels", Json{{"paths", Json::array()}, {"palette", "sho"}});
  ASSERT_TRUE(empty.resolved);
  EXPECT_EQ(empty.value, Json::array());
}

// The page stops an inspection with `cancel_job` under the id it gave: the
// reads stop and the command answers "Cancelled."; the id leaves the job
// table either way, and an id that names a running job is refused.
TEST_F(ComposeCommands, InspectStopsWhenItsIdIsCancelled) {
  std::vector<std::string> read;
  std::string cancel_id = "inspect-1";
  const std::shared_ptr<AppState> state = state_;
  // Starts from the built-in handlers and replaces only one, so the other commands stay available
  // to this dispatcher.
  CommandHandlers handlers = builtin_command_handlers();
  handlers["inspect_channels"] = [&read, &cancel_id, state](const CommandServices& services,
                                                            const CommandArgs& args) {
    // The hook runs on a pool thread and holds references to locals of the test. That works
    // because each call waits for its reply before the test reads or changes them.
    return inspect_channels(services, args, [&read, &cancel_id, state](const std::string& path) {
      read.push_back(path);
      // The page's cancel arrives while the first file is being read.
      if (read.size() == 1 && !cancel_id.empty()) {
        // The job must already be in the table under the page's id when the first file is read, or
        // a cancel from the page would find nothing.
        EXPECT_NE(find_job(*state, cancel_id), nullptr);
        EXPECT_TRUE(cancel_job(*state, cancel_id));
      }
    });
  };
  Dispatcher d(CommandServices{state_, nullptr}, pool_, std::move(handlers));
  auto inspect = [&](const std::string& id) {
    return d.call("inspect_channels",
                  Json{{"paths", Json::array({folder_.string()})}, {"palette", "lrgb"}, {"jobId", id}})
        .get();
  };
  const Reply cancelled = inspect("inspect-1");
  EXPECT_FALSE(cancelled.resolved);
  EXPECT_EQ(cancelled.value, Json("Cancelled."));
  EXPECT_EQ(read.size(), 1u);  // the other three files were never read
  EXPECT_EQ(state_->jobs.size(), 0u);

  // Not cancelled: the list as without an id, and the id is gone afterwards.
  read.clear();
  // An empty id switches the cancelling part of the hook off, so from here on it only records the
  // paths read.
  cancel_id.clear();
  const Reply whole = inspect("inspect-2");
  ASSERT_TRUE(whole.resolved) << whole.value.dump();
  EXPECT_EQ(read.size(), 4u);
  // The comparison call goes through the fixture's own dispatcher and sends no job id. Giving an
  // id must not change the answer.
  EXPECT_EQ(whole.value, call("inspect_channels", Json{{"paths", Json::array({folder_.string()})}, {"palette", "lrgb"}}).value);
  EXPECT_EQ(state_->jobs.size(), 0u);

  // An id that names a running job is refused; that job is left alone.
  const std::shared_ptr<Job> running = create_job(*state_, 0);
  read.clear();
  const Reply taken = inspect(running->id);
  EXPECT_FALSE(taken.resolved);
  EXPECT_EQ(taken.value, Json("The job id " + running->id + " is already in use."));
  // The clash is found before the first file is read.
  EXPECT_TRUE(read.empty());
  // Compares the pointers, so replacing the job with a new one under the same id would fail too.
  EXPECT_EQ(find_job(*state_, running->id), running);
  EXPECT_FALSE(running->is_cancelled());
}

// The walk asks too: an inspection cancelled before it starts lists no
// folder and reads no file.
TEST_F(ComposeCommands, ACancelledInspectionReadsNothing) {
  std::vector<std::string> read;
  // The cancel question is answered with yes from the first time it is asked, so reaching the read
  // hook at all would be a failure.
  const auto answer = inspect_channel_files(
      {folder_.string(), r_}, Palette::lrgb, [] { return true; },
      [&](const std::string& path) { read.push_back(path); });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Cancelled.");
  EXPECT_TRUE(read.empty());
}

// A file that cannot be read is no error of the inspection: it gets a 0 x 0
// row that carries its reader's sentence, and the readable files keep their
// rows. A pipe or a device is refused without being opened; a file whose
// name is not UTF-8 is named rather than listed under a path naming no file.
TEST_F(ComposeCommands, InspectGivesFilesThatCannotBeReadAnEmptyRowWithTheReason) {
  std::ofstream(dir_.path() / "empty.fits").flush();
  // The two links point at each other, so resolving either one never ends and the system reports
  // too many levels. The first is created before its target exists, which a symbolic link allows.
  fs::create_symlink(dir_.path() / "loop_b.fits", dir_.path() / "loop_a.fits");
  fs::create_symlink(dir_.path() / "loop_a.fits", dir_.path() / "loop_b.fits");
  // Opening a pipe for reading waits until someone writes to it. Nobody does here, so an
  // inspection that opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe.fits").c_str(), 0600), 0);
  // The byte 0xff never occurs in valid UTF-8. The file itself is written as a proper image, so
  // only its name can be the reason for the refusal, and the reply shows the byte as the
  // replacement character U+FFFD.
  const std::string bad_name = (dir_.path() / "bad\xff.fits").string();
  write(bad_name, sky(64, 48, 0.1f), "Ha");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir_.path() / "missing.fits").string(), "missing.fits could not be read: No such file or directory."},
      {(dir_.path() / "loop_a.fits").string(), "loop_a.fits could not be read: Too many levels of symbolic links."},
      {(dir_.path() / "pipe.fits").string(), "pipe.fits could not be read: not a regular file."},
      {(dir_.path() / "empty.fits").string(), "empty.fits could not be read: no 2-D image found in this file."},
      {bad_name, "bad\uFFFD.fits could not be read: its name is not valid UTF-8, so it cannot be passed on to "
                 "the composition; rename the file."},
  };
  for (const Case& c : cases) {
    // Every failing file is sent together with a readable one, so each case also shows that one
    // bad file does not spoil the whole answer.
    const Reply r = call("inspect_channels", Json{{"paths", Json::array({r_, c.path})}, {"palette", "lrgb"}});
    ASSERT_TRUE(r.resolved) << c.path << " " << r.value.dump();
    ASSERT_EQ(r.value.size(), 2u) << r.value.dump();
    // The expansion sorts by path: the failing file is under dir_, R under dir_/M42.
    const Json& bad = r.value[0]["fileName"] == "R.fits" ? r.value[1] : r.value[0];
    // The rows are told apart by file name, so the checks do not depend on which of the two sorts
    // first.
    const Json& good = r.value[0]["fileName"] == "R.fits" ? r.value[0] : r.value[1];
    EXPECT_EQ(bad["width"], 0) << c.path;
    EXPECT_EQ(bad["height"], 0) << c.path;
    EXPECT_EQ(bad["readError"], c.error) << c.path;
    EXPECT_EQ(good["width"], 64);
    // The key is absent from a readable row, not present with null, so its presence alone marks a
    // failed read.
    EXPECT_FALSE(good.contains("readError"));
  }
  // The composition refuses the empty row by name.
  Json inputs = four();
  // Only the red row is spoiled, which still leaves green and blue as two colour channels.
  inputs[1]["path"] = cases[0].path;
  inputs[1]["fileName"] = "missing.fits";
  inputs[1]["width"] = 0;
  inputs[1]["height"] = 0;
  inputs[1]["readError"] = cases[0].error;  // handed back as the page has it
  const Reply composed = call("compose_channels", Json{{"inputs", inputs}});
  // Both outcomes are accepted, a refusal or a composition without the row, as long as the answer
  // names the file that was missing.
  if (!composed.resolved) {
    EXPECT_TRUE(composed.value.get<std::string>().contains("missing.fits")) << composed.value.dump();
  } else {
    EXPECT_TRUE(composed.value["report"].dump().contains("missing.fits")) << composed.value.dump();
  }
}

}  // namespace
}  // namespace nightloom::api
