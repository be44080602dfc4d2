// stitch_mosaic through the real program under `--serve`: a folder of three
// FITS panels (two with world-coordinate solutions, one without) and a SER
// file stitches the three panels and answers analysis, report and result;
// bad options are refused with the reader's sentence before any job runs.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
namespace ts = testsupport;
// The reply to a stitch carries its result, so the client has to wait for the whole job.
constexpr auto kGenerous = std::chrono::seconds(600);

// Each test gets a fresh fixture, and with it its own server process and its own folder of panels.
class ServeMosaicTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up and keeps the test body from running against a server
  // that is not ready.
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    folder_ = dir_.path() / "M42";
    std::filesystem::create_directories(folder_);
    constexpr std::size_t w = 400, h = 300;
    // Each panel starts 280 pixels after the previous one and is 400 wide, so neighbours share 120
    // columns. Three panels cover 2 * 280 + 400 = 960 columns, the width of the star field below.
    constexpr double step = 280;  // 30 % overlap
    ts::RandomStarOptions o;
    o.count = 300;
    o.width = static_cast<std::size_t>(2 * step) + w;
    o.height = h;
    o.margin_px = 4;
    o.flux_min = 0.6;
    o.flux_max = 8.0;
    o.min_separation_px = 10;
    // The fixed seed gives the same stars on each run, so the expected sizes hold.
    const auto sky = ts::random_stars(o, 42);
    for (std::size_t k = 0; k < 3; ++k) {
      ImageBuf image(w, h, 1);
      // Panel k sees the sky moved left by 280 * k. A star at x = 300 sits at 300 in panel 0 and
      // at 20 in panel 1, which gives the two a star in common.
      ts::add_stars(image, ts::transform_stars(sky, ts::Affine::translation(-step * static_cast<double>(k), 0)));
      ts::add_sky(image, ts::Sky{0.1, 0, 0, 0});
      // Each panel has its own noise seed, so the shared columns match in their stars and not in
      // their noise.
      ts::add_gaussian_noise(image, 0.003, 50 + k);
      clamp01_par(image.data);
      ts::fits::FitsFile file{ts::fits::image_hdu(image, {.bitpix = -32}), {}};
      // The last panel gets no coordinates and has to be joined by its image content.
      if (k < 2) {
        // One arcsecond per pixel, written in degrees.
        const double d = 1.0 / 3600.0;
        // The reference pixel moves with the panel so that both headers describe one sky. FITS
        // counts pixels from 1: for k = 1 the value is 1 - 280 = -279, which puts the same sky
        // point 280 pixels left of that panel's first column.
        file.primary.cards = {{"CRPIX1", 1.0 - step * static_cast<double>(k), ""},
                              {"CRPIX2", 1.0, ""},
                              {"CRVAL1", 83.8, ""},
                              {"CRVAL2", 0.0, ""},
                              {"CD1_1", d, ""},
                              {"CD1_2", 0.0, ""},
                              {"CD2_1", 0.0, ""},
                              {"CD2_2", d, ""}};
      }
      ASSERT_TRUE(ts::fits::write_file(folder_ / fmt::format("p{}.fits", k), file).has_value());
    }
    // Just the signature, with no header fields or frames after it. It must not be counted as a
    // panel. The temporary stream closes at the end of this statement, before the server looks at
    // the folder.
    std::ofstream(folder_ / "planet.ser") << "LUCAM-RECORDER";
  }

  // Takes the body as text so that a test can send JSON which a Json object cannot hold. A failed
  // request and an unreadable reply both come back as a null Json.
  Json invoke_raw(std::string_view command, const std::string& body) {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(kGenerous);
    auto res = c.Post(fmt::format("/{}/invoke/{}", server_.token(), command).c_str(), body, "application/json");
    return res ? json::parse_strict(res->body).value_or(Json()) : Json();
  }
  Json invoke(std::string_view command, const Json& args) { return invoke_raw(command, args.dump()); }

  ServeProcess server_{false};
  ts::TempDir dir_;
  std::filesystem::path folder_;
};

TEST_F(ServeMosaicTest, AFolderOfPanelsStitchesIntoANewSession) {
  // Null options stand for the defaults, and the single folder path has to be expanded into its
  // panels.
  const Json answer = invoke("stitch_mosaic", Json{{"paths", Json::array({folder_.string()})}, {"options", nullptr}});
  ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 600);
  const Json& value = answer["value"];
  // The keys are compared as a sequence, which fixes their order as well as their names.
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis", "report", "result"}));
  const Json& report = value["report"];
  EXPECT_EQ(report["panelsTotal"], 3);
  EXPECT_EQ(report["panelsPlaced"], 3);
  // No panel may be left in a group of its own, including the one without coordinates.
  EXPECT_EQ(report["orphanGroups"], 0);
  // 960 x 300 by the truth; the refined joins may reach a hair further.
  EXPECT_NEAR(report["width"].get<double>(), 960.0, 1.0);
  EXPECT_NEAR(report["height"].get<double>(), 300.0, 1.0);
  EXPECT_EQ(report["log"][0], "3 of 3 panels linked from p0.fits.");
  EXPECT_EQ(report["warnings"], Json::array());
  ASSERT_EQ(report["placements"].size(), 3u);
  std::vector<std::string> placement_keys;
  for (auto it = report["placements"][0].begin(); it != report["placements"][0].end(); ++it) {
    placement_keys.push_back(it.key());
  }
  EXPECT_EQ(placement_keys,
            (std::vector<std::string>{"index", "name", "x", "y", "rotationDeg", "transform", "neighbours", "placed"}));
  // The session takes its name from the folder, not from a panel.
  EXPECT_EQ(value["analysis"]["name"], "M42");
  EXPECT_EQ(value["analysis"]["calibration"], "3 of 3 panels stitched.");
  EXPECT_EQ(value["result"]["width"], report["width"]);
  EXPECT_EQ(value["result"]["previews"].size(), 3u);
}

TEST_F(ServeMosaicTest, BadOptionsAreRefusedBeforeAnyJob) {
  // Dumping through Json escapes the path for use inside the hand-written bodies below.
  const std::string paths = Json::array({folder_.string()}).dump();
  struct Case {
    std::string options;
    std::string answer;
  };
  const std::string lead = "invalid args `options` for command `stitch_mosaic`: ";
  // The array is refused for its length. Zero megapixels is a valid integer but not a positive
  // one, and a negative star count does not fit an unsigned number.
  const Case cases[] = {
      {"[10, 0.1, true, 100, 5]", lead + "invalid length 5, expected fewer elements in array"},
      {R"({"maxMegapixels": 0})", lead + "invalid value: integer `0`, expected a positive number of megapixels"},
      {R"({"minOverlapStars": -3})", lead + "invalid value: integer `-3`, expected u64"},
  };
  for (const Case& c : cases) {
    // Doubled braces print as single ones, so the first case sends {"paths": [...], "options":
    // [10, 0.1, true, 100, 5]}.
    const Json answer = invoke_raw("stitch_mosaic", fmt::format(R"({{"paths": {}, "options": {}}})", paths, c.options));
    EXPECT_EQ(answer, (Json{{"ok", false}, {"value", c.answer}})) << c.options;
  }
  // Needs raw text, since a Json object keeps one value for each key and would lose the repeated
  // one before sending.
  const Json twice = invoke_raw("stitch_mosaic",
                                fmt::format(R"({{"paths": {}, "options": {{"feather": 1, "feather": 2}}}})", paths));
  EXPECT_EQ(twice["ok"], false);
  EXPECT_NE(twice["value"].get<std::string>().find("duplicate field `feather`"), std::string::npos) << twice.dump();
  // Nothing was stitched: one folder of a single panel is refused by the job itself.
  const Json one = invoke("stitch_mosaic", Json{{"paths", Json::array({(folder_ / "p0.fits").string()})}});
  EXPECT_EQ(one, (Json{{"ok", false},
                       {"value", "A mosaic needs at least two panels. Point Nightloom at the finished panels, not the "
                                 "raw frames."}}));
}

}  // namespace
}  // namespace nightloom::shell
