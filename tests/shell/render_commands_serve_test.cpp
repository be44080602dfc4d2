// A master opened and re-rendered through the real program under
// `--serve`: `open_master` finishes a synthetic 2880 x 960 colour FITS
// master (learned restoration off), then the render commands answer
// pictures whose PNG sizes are checked.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include "shell/event_reader.hpp"
#include "shell/serve_process.hpp"
#include "support/fits_writer.hpp"
#include "support/png_data_url.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {

using namespace testing;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Opens a synthetic master through the served program and checks the commands mainly by the pixel
// sizes of the PNGs they return; a value that is no string or no readable PNG counts as 0 x 0 here
// and so fails the comparison. The fixture gives each test its own server and master file. The
// first test is one long session whose order matters, since later requests depend on the looks
// rendered and the frame set before them. The second holds an opening, learns its job id from the
// event stream and cancels it while the request is still waiting.
Size render_size_of(const Json& url) {
  if (!url.is_string()) return {0, 0};
  return testsupport::png_data_url_size(url.get<std::string>()).value_or(Size{0, 0});
}

// The test framework builds a new fixture for every test, so sessions, events and jobs don't carry
// over. A fatal failure in SetUp keeps the test body from running.
class ServeRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    // A linear colour master: sky, a tilt, stars and a little noise.
    ImageBuf m(2880, 960, 3);
    // The sky starts at 0.05, 0.06 and 0.07 in the three channels and rises by almost 0.02 from
    // left to right. In the middle of channel 1, at x = 1440, it is 0.05 + 0.01 + 0.01 = 0.07.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < 960; ++y)
        for (std::size_t x = 0; x < 2880; ++x)
          m.at(c, x, y) = 0.05f + 0.01f * static_cast<float>(c) + 0.02f * static_cast<float>(x) / 2880.0f;
    testsupport::RandomStarOptions options;
    options.width = 2880;
    options.height = 960;
    options.count = 300;
    options.flux_min = 0.5;
    options.flux_max = 20.0;
    options.margin_px = 8;
    testsupport::add_stars(m, testsupport::random_stars(options, 7));
    testsupport::add_gaussian_noise(m, 0.003, 8);
    // Comes after the stars and the noise, so that whatever they add, the samples written to the
    // file lie within 0..1.
    clamp01_par(m.data);
    master_ = dir_.path() / "master.fits";
    testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m), {}};
    ASSERT_TRUE(testsupport::fits::write_file(master_, file).has_value());
  }

  Json invoke(std::string_view command, const Json& args) {
    return serve_invoke(server_.port(), server_.token(), command, args);
  }

  // The server is started while the fixture is built, ahead of the master file; SetUp just checks
  // that it is ready.
  ServeProcess server_{true};
  testsupport::TempDir dir_;
  std::filesystem::path master_;
};

TEST_F(ServeRenderTest, OpenRenderFetchAndReframe) {
  // Listening starts before the opening, because the job id is found nowhere but in the events.
  EventReader events(server_.port(), server_.token());
  const Json opened = invoke("open_master", Json{{"path", master_.string()}});
  ASSERT_EQ(opened["ok"], true) << opened.dump().substr(0, 400);
  const Json& result = opened["value"]["result"];
  const std::string id = result["sessionId"];
  // The answer carries no job id: the page learns it from the events.
  EXPECT_FALSE(opened["value"].contains("jobId"));
  // The only job of this run: its id comes with its first event.
  const auto first = events.wait_for([](const Json& p) { return p.contains("jobId"); });
  ASSERT_TRUE(first.has_value());
  const std::string job_id = (*first)["jobId"];

  // Its job went through the looks, then finished.
  std::vector<std::string> labels;
  for (const Json& p : events.payloads()) {
    if (p["jobId"] != job_id) continue;
    const std::string label = p["stageLabel"];
    // Many events in a row can carry the same label; keeping one for each run of them leaves the
    // sequence of stages.
    if (labels.empty() || labels.back() != label) labels.push_back(label);
  }
  // Gives the position of a label's first appearance, or labels.size() when it never appeared.
  // That is why the next check compares with the size before the order is looked at.
  const auto at = [&](std::string_view l) { return std::find(labels.begin(), labels.end(), l) - labels.begin(); };
  ASSERT_LT(at("Bringing out the faint detail"), static_cast<std::ptrdiff_t>(labels.size())) << json::dump(Json(labels));
  EXPECT_LT(at("Bringing out the faint detail"), at("Finishing")) << json::dump(Json(labels));

  ASSERT_EQ(result["previews"].size(), 3u);
  EXPECT_EQ(result["activeStyle"], "enhanced");
  // Just the second preview is expected at the full 2880 x 960; the first is checked below at
  // thumbnail size.
  EXPECT_EQ(render_size_of(result["previews"][1]["dataUrl"]), (Size{2880, 960}));
  // Thumbnails are 800 wide: 960 x 800 / 2880 = 266.7, rounded to 267.
  for (const Json& p : result["previews"])
    EXPECT_EQ(render_size_of(p["thumbDataUrl"]), (Size{800, 267}));
  EXPECT_EQ(render_size_of(result["previews"][0]["dataUrl"]), (Size{800, 267}));
  EXPECT_EQ(render_size_of(result["beforeDataUrl"]), (Size{2880, 960}));

  // A normal update answers at half size, 1440 x 480, and the quick one below at a third, 960 x
  // 320.
  const Json full = invoke("update_render", Json{{"sessionId", id}, {"style", "enhanced"}, {"adjustments", Json{{"saturation", 0.2}}}});
  ASSERT_EQ(full["ok"], true) << full.dump().substr(0, 300);
  EXPECT_EQ(render_size_of(full["value"]["dataUrl"]), (Size{1440, 480}));
  const Json quick = invoke("update_render", Json{{"sessionId", id}, {"style", "natural"}, {"quick", true}});
  ASSERT_EQ(quick["ok"], true) << quick.dump().substr(0, 300);
  EXPECT_EQ(render_size_of(quick["value"]["dataUrl"]), (Size{960, 320}));
  EXPECT_EQ(render_size_of(quick["value"]["thumbDataUrl"]), (Size{800, 267}));

  // The evicted look is rendered again at full size.
  const Json whole = invoke("get_render", Json{{"sessionId", id}, {"style", "enhanced"}, {"maxEdge", 16384}});
  ASSERT_EQ(whole["ok"], true) << whole.dump().substr(0, 300);
  EXPECT_EQ(render_size_of(whole["value"]), (Size{2880, 960}));
  // A limit of 0 is raised to 256, and 960 x 256 / 2880 = 85.3 gives a height of 85.
  const Json before = invoke("get_before", Json{{"sessionId", id}, {"maxEdge", 0}});
  EXPECT_EQ(render_size_of(before["value"]), (Size{256, 85}));

  // One step of rotation is a quarter turn, so width and height change places: 2880 x 960 becomes
  // 960 x 2880, and the preview, with its longer side at 960, is 320 x 960.
  const Json framed = invoke("set_frame", Json{{"sessionId", id}, {"style", "natural"}, {"frame", Json{{"rotate", 1}}}});
  ASSERT_EQ(framed["ok"], true) << framed.dump().substr(0, 300);
  EXPECT_EQ(framed["value"]["width"], 960);
  EXPECT_EQ(framed["value"]["height"], 2880);
  EXPECT_EQ(render_size_of(framed["value"]["preview"]["dataUrl"]), (Size{320, 960}));
  // The frame was set through "natural", but another look comes out turned too: the frame belongs
  // to the session, not to one look.
  const Json turned = invoke("get_render", Json{{"sessionId", id}, {"style", "dramatic"}, {"maxEdge", 16384}});
  EXPECT_EQ(render_size_of(turned["value"]), (Size{960, 2880}));

  struct Case {
    const char* command;
    Json args;
    const char* answer;
  };
  // The commands that change a render or a frame refuse with one sentence, the others here with
  // another. The texts are compared exactly, so both wordings are pinned.
  const Case unknown[] = {
      {"update_render", Json{{"sessionId", "nope"}, {"style", "natural"}}, "That session is no longer available."},
      {"set_frame", Json{{"sessionId", "nope"}, {"style", "natural"}, {"frame", Json::object()}},
       "That session is no longer available."},
      {"get_render", Json{{"sessionId", "nope"}, {"style", "natural"}, {"maxEdge", 100}}, "Unknown session."},
      {"get_before", Json{{"sessionId", "nope"}, {"maxEdge", 100}}, "Unknown session."},
      {"suggest_subject_frame", Json{{"sessionId", "nope"}}, "Unknown session."},
  };
  for (const Case& c : unknown) {
    EXPECT_EQ(invoke(c.command, c.args), (Json{{"ok", false}, {"value", c.answer}})) << c.command;
  }
}

TEST_F(ServeRenderTest, ACancelledOpeningAnswersCancelled) {
  EventReader events(server_.port(), server_.token());
  // The hold must be in place before the opening starts, or the job could finish before it is
  // cancelled.
  ASSERT_EQ(invoke("test_open_hook", Json{{"mode", "hold"}})["ok"], true);
  // Runs on its own thread because the request is not answered until the job ends, while this
  // thread has to go on to cancel it.
  auto reply = std::async(std::launch::async, [&] { return invoke("open_master", Json{{"path", master_.string()}}); });
  const auto first = events.wait_for([](const Json& p) { return p.contains("jobId"); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(invoke("cancel_job", Json{{"jobId", (*first)["jobId"]}})["value"], true);
  // Waits for the held request to return; a cancelled opening is answered as a refusal with this
  // exact text.
  EXPECT_EQ(reply.get(), Json::parse(R"({"ok":false,"value":"Cancelled."})"));
}

}  // namespace
}  // namespace nightloom::shell
