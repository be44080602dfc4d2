// Opening single pictures through the real program under `--serve`: the
// job's progress events, the answer {analysis, result}, the EXIF turn of
// `open_as_is`, the subject from the page, cancellation and a worker that
// throws. The test hook `test_open_hook` holds the worker once the picture
// is open, so that a test sees the job's events before it lets it go on.
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include "shell/event_reader.hpp"
#include "shell/serve_process.hpp"
#include "support/fits_writer.hpp"
#include "support/picture_files.hpp"
#include "support/png_data_url.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {

using namespace testing;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Anything that is not a readable PNG data URL gives 0 by 0, so a comparison with the expected
// size fails plainly instead of throwing.
Size size_of(const Json& url) {
  if (!url.is_string()) return {0, 0};
  return testsupport::png_data_url_size(url.get<std::string>()).value_or(Size{0, 0});
}

// Builds a sky with a slight slope from left to right, the same in the three channels: with w =
// 640 and sky = 0.15, the column x = 320 starts at 0.16. Stars and noise come on top with fixed
// seeds, so equal arguments should give the same picture again.
ImageBuf night_picture(std::size_t w, std::size_t h, float sky) {
  ImageBuf m(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) m.at(c, x, y) = sky + 0.02f * static_cast<float>(x) / static_cast<float>(w);
  testsupport::RandomStarOptions o;
  o.width = w;
  o.height = h;
  o.count = 150;
  o.margin_px = 6;
  o.flux_min = 0.5;
  o.flux_max = 10.0;
  testsupport::add_stars(m, testsupport::random_stars(o, 9));
  testsupport::add_gaussian_noise(m, 0.003, 10);
  // Stars and noise can push values outside 0 to 1, so they are brought back before the picture is
  // written.
  clamp01_par(m.data);
  return m;
}

// Starts the real program for a test and writes two pictures for it to open. A failed check in
// SetUp keeps the test body from running, so the tests can rely on the server and on both files.
class ServeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    jpeg_ = dir_.path() / "turned.jpg";
    // The pixels are stored 640 wide and 400 high. Opened as it is, the picture must come out as
    // 400 by 640; opened as a master, it keeps the stored shape.
    testsupport::write_jpeg(jpeg_, night_picture(640, 400, 0.15f), 6);
    master_ = dir_.path() / "master.fits";
    // A BITPIX of -32 means 32-bit floating point samples in FITS, so the sky values are not
    // rounded to whole numbers.
    testsupport::fits::FitsFile file{testsupport::fits::image_hdu(night_picture(640, 400, 0.05f), {.bitpix = -32}), {}};
    ASSERT_TRUE(testsupport::fits::write_file(master_, file).has_value());
  }

  Json invoke(std::string_view command, const Json& args) {
    return serve_invoke(server_.port(), server_.token(), command, args);
  }

  // Runs one open command held at the gate: answers its job id (from its
  // first event) and, once released, its reply.
  std::pair<std::string, Json> open_gated(EventReader& events, std::string_view command, const Json& args,
                                          const char* mode = "gate", bool cancel = false) {
    // The hook must be set before the command starts, or the worker could run past the gate before
    // the test sees its job.
    EXPECT_EQ(invoke("test_open_hook", Json{{"mode", mode}})["ok"], true);
    // The call returns only when the job is over, and the job is held, so it runs on a second
    // thread. The command is copied into the lambda; `args` is taken by reference and stays valid
    // because the reply is awaited before this function returns.
    auto reply = std::async(std::launch::async, [&, command = std::string(command)] { return invoke(command, args); });
    // Events of earlier jobs may still be in the reader, so ids already seen are skipped and the
    // first new one is taken as this job's.
    const auto first = events.wait_for([&](const Json& p) { return p.contains("jobId") && !seen_.contains(p["jobId"].get<std::string>()); });
    std::string job_id = first ? (*first)["jobId"].get<std::string>() : std::string();
    seen_.insert(job_id);
    // A job to be cancelled is never released: the cancellation alone has to end the wait.
    if (cancel) EXPECT_EQ(invoke("cancel_job", Json{{"jobId", job_id}})["value"], true);
    else EXPECT_EQ(invoke("test_open_hook", Json{{"mode", "release"}})["ok"], true);
    // The reply is collected before the hook is switched off, so the mode does not change under a
    // running job.
    Json answer = reply.get();
    (void)invoke("test_open_hook", Json{{"mode", "off"}});
    return {job_id, answer};
  }

  ServeProcess server_{true};
  testsupport::TempDir dir_;
  std::filesystem::path jpeg_;
  std::filesystem::path master_;
  // Ids of jobs already handled by open_gated, kept for the length of one test.
  std::set<std::string> seen_;
};

TEST_F(ServeOpenTest, AsIsTurnsAJpegAndMasterDoesNot) {
  EventReader events(server_.port(), server_.token());
  const auto [job_id, as_is] = open_gated(events, "open_as_is", Json{{"path", jpeg_.string()}, {"page", "moon"}});
  // The id is empty when no event with a new job arrived in time.
  ASSERT_FALSE(job_id.empty());
  // The answer holds whole pictures as data URLs, so a failure message shows only its first 400
  // characters.
  ASSERT_EQ(as_is["ok"], true) << as_is.dump().substr(0, 400);
  const Json& v = as_is["value"];
  EXPECT_EQ(v.size(), 2u);  // analysis and result, no job id
  EXPECT_EQ(v["analysis"]["width"], 400);
  EXPECT_EQ(v["analysis"]["height"], 640);
  EXPECT_EQ(v["result"]["width"], 400);
  EXPECT_EQ(v["result"]["height"], 640);
  EXPECT_EQ(v["analysis"]["qualityLabel"], "Finished image");
  EXPECT_TRUE(v["analysis"]["target"].is_null());
  ASSERT_EQ(v["result"]["previews"].size(), 3u);
  // The size is read from the PNG itself, so it proves that the pixels were turned and not just
  // the reported width and height.
  EXPECT_EQ(size_of(v["result"]["previews"][1]["dataUrl"]), (Size{400, 640}));
  // The job has left the table.
  EXPECT_EQ(invoke("job_status", Json{{"jobId", job_id}}), (Json{{"ok", true}, {"value", nullptr}}));

  // The hook is off again after open_gated, so this call can run straight through without a second
  // thread.
  const Json master = invoke("open_master", Json{{"path", jpeg_.string()}});
  ASSERT_EQ(master["ok"], true) << master.dump().substr(0, 400);
  EXPECT_EQ(master["value"]["analysis"]["width"], 640);
  EXPECT_EQ(master["value"]["result"]["width"], 640);
  EXPECT_EQ(master["value"]["result"]["height"], 400);
  // Shown as it is, the picture keeps its tones (the fixed as-is record);
  // finished as a master, it gets a stretch fitted to it.
  EXPECT_EQ(v["result"]["stretch"]["shadowClip"], 0);
  EXPECT_EQ(v["result"]["stretch"]["arcsinh"], 0);
  EXPECT_NE(master["value"]["result"]["stretch"], v["result"]["stretch"]) << master["value"]["result"]["stretch"].dump();
}

TEST_F(ServeOpenTest, FitsMasterAsIsAndTheSubjectFromThePage) {
  EventReader events(server_.port(), server_.token());
  // The nightscape flag outranks the page: with "sun" given as well, the subject is still the
  // Milky Way.
  const Json milky = invoke("open_as_is", Json{{"path", master_.string()}, {"nightscape", true}, {"page", "sun"}});
  ASSERT_EQ(milky["ok"], true) << milky.dump().substr(0, 400);
  EXPECT_EQ(milky["value"]["analysis"]["target"]["id"], "milkyway");
  EXPECT_EQ(milky["value"]["analysis"]["target"]["name"], "Milky Way");
  EXPECT_EQ(milky["value"]["analysis"]["qualityLabel"], "Reopened stack");
  EXPECT_EQ(milky["value"]["result"]["previews"].size(), 3u);
  // Without the flag, the same file opened from the moon page has no target at all.
  const Json moon = invoke("open_as_is", Json{{"path", master_.string()}, {"page", "moon"}});
  ASSERT_EQ(moon["ok"], true);
  EXPECT_TRUE(moon["value"]["analysis"]["target"].is_null());
}

TEST_F(ServeOpenTest, CancelAndThrowingWorker) {
  EventReader events(server_.port(), server_.token());
  const auto [cancelled_id, cancelled] =
      open_gated(events, "open_master", Json{{"path", master_.string()}}, "hold", true);
  // The whole reply is compared, so a cancelled job must not hand over a partial result.
  EXPECT_EQ(cancelled, Json::parse(R"({"ok":false,"value":"Cancelled."})"));
  EXPECT_EQ(invoke("job_status", Json{{"jobId", cancelled_id}})["value"], nullptr);

  const auto [thrown_id, thrown] = open_gated(events, "open_as_is", Json{{"path", jpeg_.string()}}, "throw");
  ASSERT_EQ(thrown["ok"], false);
  // Only the start of the sentence is checked; what follows it is left open.
  EXPECT_THAT(thrown["value"].get<std::string>(),
              ::testing::StartsWith("Reopening the stack stopped unexpectedly and this session was abandoned."));
  EXPECT_EQ(invoke("job_status", Json{{"jobId", thrown_id}})["value"], nullptr);

  // A missing file is an ordinary failed answer. It also shows that the server still answers after
  // a worker has thrown.
  const Json missing = invoke("open_master", Json{{"path", (dir_.path() / "none.fits").string()}});
  EXPECT_EQ(missing["ok"], false);
}

}  // namespace
}  // namespace nightloom::shell
