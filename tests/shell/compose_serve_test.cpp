// Channel composition through the real program under `--serve`: the page's
// two calls, inspect_channels on a dropped folder and compose_channels with
// the proposed inputs sent back unchanged.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include "shell/serve_process.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {

using namespace testing;
namespace fs = std::filesystem;
// Read timeout for one request, ten minutes, because a call is answered only when its work is
// done.
constexpr auto kGenerous = std::chrono::seconds(600);

// Each test gets its own server process and its own folder of four images. A fatal failure in
// SetUp keeps the test body from running.
class ServeComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    // The folder name matters: the composed analysis is expected to be called M51.
    folder_ = dir_.path() / "M51";
    fs::create_directories(folder_);
    testsupport::RandomStarOptions options;
    options.width = 320;
    options.height = 240;
    options.count = 80;
    options.flux_min = 0.5;
    options.flux_max = 10.0;
    options.margin_px = 8;
    const auto stars = testsupport::random_stars(options, 5);
    const char* filters[] = {"L", "R", "G", "B"};
    // The four frames share one star field but differ in background and noise seed. The background
    // rises by 0.02 per filter, from 0.05 for L to 0.11 for B.
    for (std::size_t k = 0; k < 4; ++k) {
      ImageBuf m(320, 240, 1);
      for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = 0.05f + 0.02f * static_cast<float>(k);
      testsupport::add_stars(m, stars);
      testsupport::add_gaussian_noise(m, 0.002, 10 + k);
      testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
      file.primary.cards.push_back({"FILTER", std::string(filters[k]), ""});
      ASSERT_TRUE(testsupport::fits::write_file(folder_ / fmt::format("{}.fits", filters[k]), file).has_value());
    }
  }

  // Returns the raw body whatever the HTTP status, or an empty string when no response came.
  std::string post(std::string_view command, const std::string& body) {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(kGenerous);
    auto res = c.Post(fmt::format("/{}/invoke/{}", server_.token(), command).c_str(), body, "application/json");
    return res ? res->body : std::string();
  }
  // A body that does not parse strictly becomes a null value instead of stopping the test here.
  Json invoke(std::string_view command, const Json& args) {
    return json::parse_strict(post(command, args.dump())).value_or(Json());
  }

  ServeProcess server_{false};
  testsupport::TempDir dir_;
  fs::path folder_;
};

TEST_F(ServeComposeTest, InspectThenComposeAFolderOfFourFilters) {
  const Json proposed = invoke("inspect_channels", Json{{"paths", Json::array({folder_.string()})}, {"palette", "lrgb"}});
  ASSERT_EQ(proposed["ok"], true) << proposed.dump();
  const Json& inputs = proposed["value"];
  ASSERT_EQ(inputs.size(), 4u);
  // The inputs come back in file name order, B, G, L, R, which puts blue at index 0 and luminance
  // at index 2.
  EXPECT_EQ(inputs[0]["fileName"], "B.fits");
  EXPECT_EQ(inputs[0]["slot"], "blue");
  EXPECT_EQ(inputs[2]["slot"], "luminance");

  const Json composed = invoke("compose_channels", Json{{"inputs", inputs}});
  // A composed answer carries previews, so only the first 2000 characters go into a failure
  // message.
  ASSERT_EQ(composed["ok"], true) << composed.dump().substr(0, 2000);
  const Json& v = composed["value"];
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis", "report", "result"}));
  EXPECT_EQ(v["analysis"]["name"], "M51");
  EXPECT_EQ(v["analysis"]["calibration"], "Composed from 4 channel(s).");
  EXPECT_EQ(v["report"]["reference"], "L.fits");
  // Four files went in: L is the reference, three channels are measured and none is dropped.
  EXPECT_EQ(v["report"]["measuredChannels"], 3);
  EXPECT_EQ(v["report"]["dropped"], Json::array());
  EXPECT_EQ(v["result"]["sessionId"], v["analysis"]["sessionId"]);
  EXPECT_FALSE(v["result"]["previews"].empty());
}

TEST_F(ServeComposeTest, MalformedInputsAreRefusedBeforeAnyJob) {
  // Sent as raw text because a Json object cannot hold the same key twice, so invoke could not
  // build this request.
  const std::string duplicate =
      R"({"inputs":[{"path":"a","path":"b","fileName":"a","slot":"red","width":1,"height":1,"weight":1,)"
      R"("assignedByWavelength":false}]})";
  const std::string answer = post("compose_channels", duplicate);
  EXPECT_NE(answer.find("duplicate field `path`"), std::string::npos) << answer;
  // Variant names are case-sensitive. The inputs are empty too, yet the align error is the one
  // reported, so arguments are checked before the empty list is.
  const Json none = invoke("compose_channels", Json{{"inputs", Json::array()}, {"align", "None"}});
  EXPECT_EQ(none, Json::parse(R"({"ok":false,"value":"invalid args `align` for command `compose_channels`: unknown variant `None`, expected `stars` or `none`"})"));
  const Json empty = invoke("compose_channels", Json{{"inputs", Json::array()}});
  EXPECT_EQ(empty, Json::parse(R"({"ok":false,"value":"Assign at least one file to a colour channel."})"));
}

}  // namespace
}  // namespace nightloom::shell
