// A deep-sky picture made as a user makes it, through the real program
// under `--serve`: a folder of 16 mono lights (two badly trailed, one
// unreadable, so 13 to stack) with darks, flats and bias is analysed with `analyze_paths`,
// then processed with `create_image` and the page's options. The progress
// events follow the stacking stages without going back within a stage, the
// answer holds the three looks, and the linear master the run keeps
// (NIGHTLOOM_SAVE_PREBG) has the stars where and as sharp as they are, with
// the noise of 13 frames. The same run at 1 and at 8 threads gives the same
// master and the same look on screen.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "engine/stars/stars.hpp"
#include "fits/reader.hpp"
#include "shell/event_reader.hpp"
#include "shell/serve_process.hpp"
#include "support/deep_sky_folder.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;
using testing::ServeProcess;


const std::vector<std::string> kStageOrder = {"calibrating", "registering", "stacking", "background", "color",
                                              "finishing",   "stretching",  "denoising", "finishing"};

struct Folder {
  ts::TempDir dir;
  ts::DeepSkyFolder truth;
};

const Folder& folder() {
  static const std::unique_ptr<Folder> made = [] {
    auto f = std::make_unique<Folder>();
    ts::DeepSkyFolderPlan plan;
    plan.lights = 15;  // and the unreadable sixteenth
    plan.trailed = {5, 11};
    f->truth = ts::write_deep_sky_folder(f->dir.path() / "NGC 7000", plan);
    return f;
  }();
  return *made;
}

/// One session through a fresh server: the answers, the events and the kept
/// linear master.
struct Outcome {
  Json analysis;
  Json created;
  std::vector<Json> events;  ///< job-progress payloads of the create_image job
  std::string prebg;         ///< the bytes of prebg.fits
  std::size_t tmp_entries = 0;
};

Outcome run_session(int threads) {
  Outcome out;
  ts::TempDir keep;
  ::setenv("NIGHTLOOM_SAVE_PREBG", keep.path().c_str(), 1);
  ::setenv("NIGHTLOOM_THREADS", std::to_string(threads).c_str(), 1);
  auto server = std::make_unique<ServeProcess>(false);
  ::unsetenv("NIGHTLOOM_SAVE_PREBG");
  ::unsetenv("NIGHTLOOM_THREADS");
  if (!server->ready()) return out;
  EventReader events(server->port(), server->token());
  const auto invoke = [&](std::string_view command, const Json& args) {
    return serve_invoke(server->port(), server->token(), command, args);
  };
  out.analysis = invoke("analyze_paths", Json{{"paths", Json::array({(folder().dir.path() / "NGC 7000").string()})}});
  if (out.analysis["ok"] == true) {
    // The options exactly as the page sends them.
    const Json options = Json::parse(
        R"({"style":"enhanced","drizzle":null,"photometric":true,"solarPalette":null,"protectForeground":null,)"
        R"("targetKind":null,"palette":null,"dualBandPalette":null})");
    out.created = invoke("create_image",
                         Json{{"sessionId", out.analysis["value"]["analysis"]["sessionId"]}, {"options", options}});
  }
  for (const auto& e : fs::directory_iterator(server->data_dir().parent_path() / "tmp")) {
    if (e.path().filename().string().starts_with("session_")) ++out.tmp_entries;
  }
  server.reset();  // ends the event stream
  const std::vector<Json> payloads = events.drained();

  const std::string job = out.created["ok"] == true ? out.created["value"]["jobId"].get<std::string>() : "";
  for (const Json& p : payloads) {
    if (p.contains("jobId") && p["jobId"] == job) out.events.push_back(p);
  }
  std::ifstream in(keep.path() / "prebg.fits", std::ios::binary);
  out.prebg.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

const Outcome& at_threads(int threads) {
  static std::map<int, std::unique_ptr<Outcome>> runs;
  auto& slot = runs[threads];
  if (!slot) slot = std::make_unique<Outcome>(run_session(threads));
  return *slot;
}

double mad_sigma(std::vector<float> v) {
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  const float median = *mid;
  for (float& x : v) x = std::fabs(x - median);
  std::nth_element(v.begin(), mid, v.end());
  return 1.4826 * *mid;
}

TEST(CreateImageServe, AFolderBecomesThreeLooksWithTheFramesAccountedFor) {
  const Outcome& run = at_threads(8);
  ASSERT_EQ(run.analysis["ok"], true) << run.analysis.dump().substr(0, 2000);
  ASSERT_EQ(run.created["ok"], true) << run.created.dump().substr(0, 2000);
  const Json& value = run.created["value"];
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "jobId");
  const Json& result = value["result"];
  EXPECT_EQ(result["framesStacked"], 13);
  ASSERT_EQ(result["previews"].size(), 3u);
  for (const Json& p : result["previews"]) {
    EXPECT_TRUE(p["dataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_TRUE(p["thumbDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  }
  EXPECT_EQ(result["previews"][1]["style"], "enhanced");
  EXPECT_EQ(result["activeStyle"], "enhanced");
  EXPECT_TRUE(result["beforeDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));

  // The left-out frames: the two trailed lights and the unreadable file.
  std::map<std::string, std::string> left_out;
  for (const Json& f : result["leftOut"]) left_out[f["fileName"]] = f["group"];
  EXPECT_EQ(left_out, (std::map<std::string, std::string>{{"light_005.fits", "trailed"},
                                                          {"light_011.fits", "trailed"},
                                                          {"light_015.fits", "unreadable"}}))
      << result["leftOut"].dump();

  // The log in its order: reference, integration, background, scene,
  // stacked frames, timing.
  std::vector<std::string> log;
  for (const Json& l : result["log"]) log.push_back(l);
  const auto pos = [&](std::string_view start) {
    return std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); }) -
           log.begin();
  };
  const std::vector<std::ptrdiff_t> order{pos("Reference frame: "), pos("Integration: "), pos("Scene: "),
                                          pos("Stacked 13 of 13 selected frames; "), pos("Timing: ")};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_LT(order[i], static_cast<std::ptrdiff_t>(log.size())) << i;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << i;
    }
  }

  // Events: the stages in the run's order, progress never falling within one.
  ASSERT_FALSE(run.events.empty());
  std::size_t next = 0;
  std::string stage;
  double progress = -1.0;
  for (const Json& e : run.events) {
    if (e["status"] != "processing") continue;
    if (e["stage"] != stage) {
      stage = e["stage"].get<std::string>();
      while (next < kStageOrder.size() && kStageOrder[next] != stage) ++next;
      ASSERT_LT(next, kStageOrder.size()) << "stage out of order: " << stage;
      ++next;
      progress = -1.0;
    }
    const double p = e["progress"].get<double>();
    EXPECT_GE(p, progress) << "progress fell within " << stage;
    progress = p;
  }
}

TEST(CreateImageServe, TheLinearMasterHoldsTheStarsAndTheNoiseOfThirteenFrames) {
  const Outcome& run = at_threads(8);
  ASSERT_EQ(run.created["ok"], true);
  ASSERT_FALSE(run.prebg.empty()) << "NIGHTLOOM_SAVE_PREBG keeps the linear master";
  auto master = fits::read_fits_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(run.prebg.data()), run.prebg.size()), 1.0f);
  ASSERT_TRUE(master.has_value());
  const ImageBuf& image = master->image;
  ASSERT_EQ(image.channels, 1u);

  // The reference frame and the trim of the edges move the truth.
  std::string reference;
  long left = 0, top = 0;
  for (const Json& l : run.created["value"]["result"]["log"]) {
    const std::string line = l;
    if (line.starts_with("Reference frame: ")) reference = line.substr(17, line.find(' ', 17) - 17);
    if (line.starts_with("Trimmed the frame edge")) {
      long right = 0, bottom = 0;
      (void)std::sscanf(line.substr(line.find(": ") + 2).c_str(), "%ld px left, %ld right, %ld top, %ld bottom",
                        &left, &right, &top, &bottom);
    }
  }
  const auto& names = folder().truth.light_names;
  const auto it = std::find(names.begin(), names.end(), reference);
  ASSERT_NE(it, names.end()) << reference;
  const auto map = folder().truth.maps[static_cast<std::size_t>(it - names.begin())];

  const std::vector<float> plane(image.data.begin(), image.data.end());
  const auto found = stars::detect_stars(plane, image.width, image.height, stars::standard_options());
  std::vector<float> fwhm, offsets;
  for (const auto& s : found.stars) {
    if (s.saturated || s.peak < 0.05f) continue;
    double best = 1e9;
    for (const auto& t : folder().truth.sky) {
      const auto p = map.apply(t.x, t.y);
      best = std::min(best, std::hypot(p[0] - left - s.x, p[1] - top - s.y));
    }
    if (best > 2.0) continue;
    fwhm.push_back(s.fwhm);
    offsets.push_back(static_cast<float>(best));
  }
  ASSERT_GT(fwhm.size(), 50u);
  const auto median = [](std::vector<float> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  EXPECT_NEAR(median(fwhm), 3.0, 0.3) << "star FWHM within 10 % of the truth";
  EXPECT_LT(median(offsets), 0.1) << "star positions within 0.1 px";

  // Sky noise in the middle, away from the stars.
  std::vector<float> sky;
  for (std::size_t y = image.height / 4; y < 3 * image.height / 4; ++y) {
    for (std::size_t x = image.width / 4; x < 3 * image.width / 4; ++x) {
      bool near_star = false;
      for (const auto& s : found.stars) {
        if (std::fabs(s.x - x) < 8 && std::fabs(s.y - y) < 8) {
          near_star = true;
          break;
        }
      }
      if (!near_star) sky.push_back(image.data[y * image.width + x]);
    }
  }
  ASSERT_GT(sky.size(), 10000u);
  EXPECT_LE(mad_sigma(sky), 1.1 * folder().truth.light_noise / std::sqrt(13.0));
  EXPECT_EQ(run.tmp_entries, 0u);
}

TEST(CreateImageServe, SameMasterAndLookAtOneAndEightThreads) {
  const Outcome& one = at_threads(1);
  const Outcome& eight = at_threads(8);
  ASSERT_EQ(one.created["ok"], true);
  ASSERT_EQ(eight.created["ok"], true);
  ASSERT_FALSE(one.prebg.empty());
  EXPECT_TRUE(one.prebg == eight.prebg) << "the linear master is bit-identical";
  EXPECT_EQ(one.created["value"]["result"]["previews"][1]["dataUrl"],
            eight.created["value"]["result"]["previews"][1]["dataUrl"])
      << "the look on screen is bit-identical";
}

}  // namespace
}  // namespace nightloom::shell
