// Derotated stacking and the two video exports as the page drives them,
// through the real program under `--serve`, on rendered planet captures
// (small, so the run takes seconds): two Jupiter videos twenty minutes
// apart are combined; one path, an undated video, an unnamed Mars and an
// unnamed (ringed) Saturn give their answers; a turning, jittering Jupiter
// is exported as rotation and aligned-frame videos, GIF and AVI. The whole
// run at 1 and at 8 threads writes the same files. The captures are written
// and each run is served once per process, and the tests read the outcome;
// CTest runs the suite as one entry (tests/CMakeLists.txt), so that holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "engine/derotate/globe.hpp"
#include "shell/event_reader.hpp"
#include "shell/serve_process.hpp"
#include "support/globe_video.hpp"
#include "support/planet_scene.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;
using testing::ServeProcess;

constexpr double kPi = std::numbers::pi;
constexpr std::int64_t kStart = 1629423000000;  // 2021-08-20T01:30:00Z
constexpr double kJupiterPeriod = 35740.632;

// The turning capture of the exports: frame k at k * kTurnStep seconds, so
// that the planet turns 10 degrees from the first frame to the last.
constexpr std::size_t kTurnFrames = 40;
constexpr double kTurnStep = kJupiterPeriod * (10.0 / 360.0) / (kTurnFrames - 1);
constexpr double kTurnRadius = 45;
const ts::GlobeSpot kSpot{0.5, -0.12, 0.09, -0.55};

ts::GlobeVideoOptions stamped(double start_s, std::uint64_t seed) {
  return ts::GlobeVideoOptions::stamped(start_s, seed, kStart);
}

ts::GlobeScene turning_scene() {
  ts::GlobeScene s;
  s.cx = 100.3;
  s.cy = 99.6;
  s.radius_px = kTurnRadius;
  s.axis_angle = -kPi;
  s.spots = {kSpot};
  return s;
}

struct Videos {
  ts::TempDir dir;
  std::vector<std::string> jupiter, undated, mars, saturn;
  std::string turning;
};

const Videos& videos() {
  static const std::unique_ptr<Videos> made = [] {
    auto v = std::make_unique<Videos>();
    const ts::GlobeScene jupiter = ts::banded_jupiter(80.3, 79.8, 50, -kPi - 10.0 * kPi / 180.0, 90, 5);
    for (int k = 0; k < 2; ++k) {
      const fs::path p = v->dir.file(fmt::format("Jupiter_{}.ser", k == 0 ? "a" : "b"));
      (void)ts::write_globe_video(p, jupiter, stamped(1200.0 * k, 20 + static_cast<std::uint64_t>(k)));
      v->jupiter.push_back(p.string());
    }
    ts::GlobeVideoOptions undated = stamped(0, 30);
    undated.stamp_start_ms.reset();
    const fs::path u = v->dir.file("JupiterUndated.ser");
    (void)ts::write_globe_video(u, jupiter, undated);
    v->undated = {u.string(), v->jupiter[1]};
    ts::GlobeScene mars = ts::banded_jupiter(80.3, 79.8, 50, -kPi, 40, 8);
    mars.flattening = 0.00589;
    mars.period_s = 88642.663;
    mars.fast_period_s = 0;
    for (int k = 0; k < 2; ++k) {
      const fs::path p = v->dir.file(fmt::format("capture_m{}.ser", k));
      (void)ts::write_globe_video(p, mars, stamped(1200.0 * k, 40 + static_cast<std::uint64_t>(k)));
      v->mars.push_back(p.string());
    }
    // A ringed planet without a name: a banded disc and a faint ring.
    ts::PlanetScene saturn = ts::disc_scene(100, 80, 36);
    saturn.planet.band_count = 6;
    saturn.planet.band_contrast = 0.3;
    saturn.ring = ts::PlanetRing{48, 76, 22, 0, 0.45};
    saturn.noise_sigma = 0.01;
    ts::PlanetVideoOptions seeing;
    seeing.frame_count = 16;
    seeing.jitter_px = 1.0;
    for (int k = 0; k < 2; ++k) {
      seeing.seed = 50 + static_cast<std::uint64_t>(k);
      const fs::path p = v->dir.file(fmt::format("ringed_{}.ser", k));
      ts::write_mono_ser(p, ts::render_planet_video(200, 160, 1, saturn, seeing).frames, kStart + 1200000 * k, 0.02);
      v->saturn.push_back(p.string());
    }
    ts::GlobeVideoOptions turning;
    turning.width = turning.height = 200;
    turning.frame_count = kTurnFrames;
    turning.frame_s = kTurnStep;
    turning.jitter_px = 10;
    turning.noise = 0.01;
    turning.seed = 60;
    turning.stamp_start_ms = kStart;
    const fs::path t = v->dir.file("Jupiter_turning.ser");
    (void)ts::write_globe_video(t, turning_scene(), turning);
    v->turning = t.string();
    return v;
  }();
  return *made;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct DerotateOutcome {
  Json combined, one_path, undated, mars, saturn, gone;
  std::map<std::string, Json> exports;       ///< by file name
  std::map<std::string, std::string> files;  ///< by file name: the bytes
  std::map<std::string, std::vector<Json>> events;  ///< by job id
  std::set<std::string> answered_jobs;
};

DerotateOutcome run_derotate_session(int threads) {
  DerotateOutcome out;
  ::setenv("NIGHTLOOM_THREADS", std::to_string(threads).c_str(), 1);
  auto server = std::make_unique<ServeProcess>(false);
  ::unsetenv("NIGHTLOOM_THREADS");
  if (!server->ready()) return out;
  EventReader events(server->port(), server->token());
  const auto invoke = [&](std::string_view command, const Json& args) {
    Json answer = serve_invoke(server->port(), server->token(), command, args);
    if (answer["ok"] == true && answer["value"].is_object() && answer["value"].contains("jobId")) {
      out.answered_jobs.insert(answer["value"]["jobId"].get<std::string>());
    }
    return answer;
  };
  const auto session_of = [&](const std::string& path) {
    const Json a = invoke("analyze_video", Json{{"path", path}});
    return a["ok"] == true ? a["value"]["analysis"]["sessionId"] : Json();
  };
  const Json options = Json{{"keepFraction", 1}, {"autoCrop", false}, {"upscale", 1}};
  const auto derotate = [&](const std::vector<std::string>& paths) {
    return invoke("stack_videos_derotated", Json{{"sessionId", session_of(paths[0])}, {"paths", paths}, {"options", options}});
  };
  const Videos& v = videos();
  out.gone = invoke("stack_videos_derotated", Json{{"sessionId", "nope"}, {"paths", v.jupiter}, {"options", options}});
  out.combined = derotate(v.jupiter);
  out.one_path = derotate({v.jupiter[0]});
  out.undated = derotate(v.undated);
  out.mars = derotate(v.mars);
  out.saturn = derotate(v.saturn);

  // Whole-frame alignment only: alignment points would follow the turning
  // surface and hold its features back.
  const Json export_options = Json{{"keepFraction", 1}, {"autoCrop", false}, {"upscale", 1}, {"multipoint", false}};
  const Json turning = session_of(v.turning);
  ts::TempDir exported;
  for (const std::string kind : {"rotation", "aligned"}) {
    for (const std::string format : {"gif", "avi"}) {
      const std::string name = kind + "." + format;
      Json request = Json{{"sessionId", turning}, {"path", exported.file(name).string()}, {"format", format},
                          {"fps", 10}, {"options", export_options}};
      if (kind == "rotation") request["chunks"] = 5;
      out.exports[name] = invoke(kind == "rotation" ? "export_rotation_video" : "export_aligned_video",
                                 Json{{"request", request}});
      out.files[name] = bytes_of(exported.file(name));
    }
  }
  server.reset();  // ends the event stream
  const std::vector<Json> payloads = events.drained();

  for (const Json& p : payloads) {
    if (p.contains("jobId") && p["jobId"].is_string()) out.events[p["jobId"].get<std::string>()].push_back(p);
  }
  return out;
}

const DerotateOutcome& derotate_at_threads(int threads) {
  static std::map<int, std::unique_ptr<DerotateOutcome>> runs;
  auto& slot = runs[threads];
  if (!slot) slot = std::make_unique<DerotateOutcome>(run_derotate_session(threads));
  return *slot;
}

TEST(PlanetaryDerotateServe, TwoJupiterVideosAreCombinedAtTheirMiddleMoment) {
  const DerotateOutcome& run = derotate_at_threads(8);
  EXPECT_EQ(run.gone, (Json{{"ok", false}, {"value", "That session is no longer available."}}));
  ASSERT_EQ(run.combined["ok"], true) << run.combined.dump().substr(0, 2000);
  const Json& p = run.combined["value"]["planetary"];
  // Every frame of both videos is kept; each stack's moment is the mean of
  // its stamps (16 frames 20 ms apart), so the middle lies 10 minutes on.
  EXPECT_EQ(p["framesStacked"], 32);
  EXPECT_EQ(p["captureMidUtcMs"], kStart + 150 + 600000);
  const std::string note = p["log"][0].get<std::string>();
  EXPECT_TRUE(note.starts_with(
      "Derotated 2 captures over 20.0 min to their middle moment (the planet turned 12.1 degrees"))
      << note;
  EXPECT_EQ(run.combined["value"]["result"]["stackMethod"], "Lucky imaging");
}

TEST(PlanetaryDerotateServe, RefusalsAreThePagesSentences) {
  const DerotateOutcome& run = derotate_at_threads(8);
  EXPECT_EQ(run.one_path,
            (Json{{"ok", false}, {"value", "Choose two or more videos of the same planet from one night."}}));
  EXPECT_EQ(run.undated,
            (Json{{"ok", false},
                  {"value", "JupiterUndated.ser does not say when it was recorded (no SER timestamps, capture notes "
                            "or time in its name), so it cannot be derotated."}}));
  EXPECT_EQ(run.mars,
            (Json{{"ok", false},
                  {"value", "Which planet is this? Derotation works for Jupiter, Saturn and Mars. Include the "
                            "planet's name in the video file names (for example Jupiter_02_08_23.ser) and try "
                            "again."}}));
}

TEST(PlanetaryDerotateServe, AnUnnamedRingedPlanetIsTakenForSaturn) {
  const DerotateOutcome& run = derotate_at_threads(8);
  // The rings settle the planet (no "Which planet is this?" after the first
  // video), and the globe is measured between its rings: both stacks are
  // derotated with Saturn's period.
  ASSERT_EQ(run.saturn["ok"], true) << run.saturn.dump().substr(0, 2000);
  const Json& p = run.saturn["value"]["planetary"];
  EXPECT_EQ(p["framesStacked"], 32);
  const std::string note = p["log"][0].get<std::string>();
  EXPECT_TRUE(note.starts_with(
      "Derotated 2 captures over 20.0 min to their middle moment (the planet turned 11.3 degrees"))
      << note;
}

// The frames of an uncompressed AVI: rows bottom-up, B G R, rows padded.
std::vector<ImageBuf> avi_frames(const std::string& bytes, std::size_t w, std::size_t h) {
  std::vector<ImageBuf> frames;
  std::size_t pos = bytes.find("movi");
  if (pos == std::string::npos) return frames;
  pos += 4;
  const std::size_t stride = (3 * w + 3) / 4 * 4;
  while (pos + 8 <= bytes.size() && bytes.compare(pos, 4, "00db") == 0) {
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[pos + 4 + i]);
    if (size != stride * h || pos + 8 + size > bytes.size()) break;
    ImageBuf f(w, h, 3);
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t row = pos + 8 + (h - 1 - y) * stride;
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          f.plane_mut(c)[y * w + x] = static_cast<unsigned char>(bytes[row + 3 * x + (2 - c)]) / 255.0f;
        }
      }
    }
    frames.push_back(std::move(f));
    pos += 8 + size;
  }
  return frames;
}

// The centroid of the pixels at least half as bright as the brightest.
std::array<double, 2> disc_centre(const ImageBuf& f) {
  const std::span<const float> g = f.plane(1);
  const float top = *std::max_element(g.begin(), g.end());
  double n = 0, sx = 0, sy = 0;
  for (std::size_t y = 0; y < f.height; ++y) {
    for (std::size_t x = 0; x < f.width; ++x) {
      if (g[y * f.width + x] < 0.5f * top) continue;
      n += 1;
      sx += static_cast<double>(x) + 0.5;
      sy += static_cast<double>(y) + 0.5;
    }
  }
  return {sx / n, sy / n};
}

// The darkness-weighted centroid of the spot within 14 px of `guess`: the
// darkness below 70% of the disc's median level, which the bands never reach.
std::array<double, 2> spot_centre(const ImageBuf& f, std::array<double, 2> guess) {
  const std::span<const float> g = f.plane(1);
  std::vector<float> disc;
  const auto [cx, cy] = disc_centre(f);
  for (std::size_t y = 0; y < f.height; ++y) {
    for (std::size_t x = 0; x < f.width; ++x) {
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) < 0.6 * kTurnRadius) disc.push_back(g[y * f.width + x]);
    }
  }
  std::nth_element(disc.begin(), disc.begin() + disc.size() / 2, disc.end());
  const double level = disc[disc.size() / 2];
  double n = 0, sx = 0, sy = 0;
  for (std::size_t y = 0; y < f.height; ++y) {
    for (std::size_t x = 0; x < f.width; ++x) {
      if (std::hypot(x + 0.5 - guess[0], y + 0.5 - guess[1]) > 14.0) continue;
      const double d = std::max(0.0, 0.7 * level - g[y * f.width + x]);
      n += d;
      sx += d * (x + 0.5);
      sy += d * (y + 0.5);
    }
  }
  return {sx / n, sy / n};
}

// Where the spot lies, relative to the disc centre, at scene time t.
std::array<double, 2> spot_offset_at(double t) {
  derotate::PlanetDisc disc{0, 0, kTurnRadius, -kPi, 0};
  const auto [x, y] =
      derotate::globe_to_picture(kSpot.latitude, kSpot.longitude + 2.0 * kPi * t / kJupiterPeriod, disc, 0.06487);
  return {x, y};
}

// The jobs of the exports: not named in any answer, and never stacking a
// video of several ("Video 2 of 2: ...").
std::vector<std::string> export_jobs(const DerotateOutcome& run) {
  std::vector<std::string> jobs;
  for (const auto& [id, events] : run.events) {
    const bool several = std::any_of(events.begin(), events.end(), [](const Json& e) {
      return e["message"].is_string() && e["message"].get<std::string>().starts_with("Video ");
    });
    if (!run.answered_jobs.contains(id) && !several) jobs.push_back(id);
  }
  return jobs;
}

TEST(PlanetaryDerotateServe, ExportsAnswerWithTheirFilesAndProgress) {
  const DerotateOutcome& run = derotate_at_threads(8);
  for (const auto& [name, answer] : run.exports) {
    ASSERT_EQ(answer["ok"], true) << name << " " << answer.dump().substr(0, 1000);
    const Json& r = answer["value"];
    EXPECT_EQ(r["bytes"], run.files.at(name).size()) << name;
    EXPECT_TRUE(r["path"].get<std::string>().ends_with(name));
    EXPECT_EQ(r["frames"], name.starts_with("rotation") ? 5 : kTurnFrames) << name;
    if (name.ends_with(".gif")) EXPECT_TRUE(run.files.at(name).starts_with("GIF89a")) << name;
    if (name.ends_with(".avi")) EXPECT_EQ(run.files.at(name).size(), 232 + r["frames"].get<std::size_t>() *
                                                                           (24 + (3 * r["width"].get<std::size_t>() + 3) / 4 * 4 *
                                                                                     r["height"].get<std::size_t>()));
  }
  EXPECT_EQ(run.exports.at("aligned.avi")["value"]["log"],
            (Json::array({fmt::format("Wrote {} registered frames at {}x{}.", kTurnFrames,
                                      run.exports.at("aligned.avi")["value"]["width"].get<int>(),
                                      run.exports.at("aligned.avi")["value"]["height"].get<int>())})));
  // Progress of the export jobs: at most 80 while stacking, 85 and more once
  // finishing, never stacking again after that.
  const std::vector<std::string> jobs = export_jobs(run);
  EXPECT_FALSE(jobs.empty());
  for (const std::string& id : jobs) {
    bool finishing = false;
    for (const Json& e : run.events.at(id)) {
      if (e["status"] != "processing") continue;
      if (e["stage"] == "stacking") {
        EXPECT_FALSE(finishing) << e.dump();
        EXPECT_LE(e["progress"].get<double>(), 80.0) << e.dump();
      }
      if (e["stage"] == "finishing") {
        finishing = true;
        EXPECT_GE(e["progress"].get<double>(), 85.0) << e.dump();
      }
    }
  }
}

TEST(PlanetaryDerotateServe, RotationVideoTurnsTheSpotAsRendered) {
  const DerotateOutcome& run = derotate_at_threads(8);
  const Json& r = run.exports.at("rotation.avi")["value"];
  const std::vector<ImageBuf> frames =
      avi_frames(run.files.at("rotation.avi"), r["width"].get<std::size_t>(), r["height"].get<std::size_t>());
  ASSERT_EQ(frames.size(), 5u);
  // Slice k holds frames [8k, 8k + 8): its moment is the mean of their times.
  const auto slice_time = [](std::size_t k) { return (8.0 * k + 3.5) * kTurnStep; };
  const auto spot_in = [&](std::size_t k) {
    const auto [cx, cy] = disc_centre(frames[k]);
    const auto [ox, oy] = spot_offset_at(slice_time(k));
    return spot_centre(frames[k], {cx + ox, cy + oy});
  };
  const auto first = spot_in(0), last = spot_in(4);
  const auto from = spot_offset_at(slice_time(0)), to = spot_offset_at(slice_time(4));
  EXPECT_GT(std::hypot(to[0] - from[0], to[1] - from[1]), 4.0);  // it does move
  EXPECT_NEAR(last[0] - first[0], to[0] - from[0], 2.0);
  EXPECT_NEAR(last[1] - first[1], to[1] - from[1], 2.0);
}

TEST(PlanetaryDerotateServe, AlignedFramesHoldTheDiscStill) {
  const DerotateOutcome& run = derotate_at_threads(8);
  const Json& r = run.exports.at("aligned.avi")["value"];
  const std::vector<ImageBuf> frames =
      avi_frames(run.files.at("aligned.avi"), r["width"].get<std::size_t>(), r["height"].get<std::size_t>());
  ASSERT_EQ(frames.size(), kTurnFrames);
  std::vector<std::array<double, 2>> centres;
  for (const ImageBuf& f : frames) centres.push_back(disc_centre(f));
  double mx = 0, my = 0;
  for (const auto& c : centres) {
    mx += c[0] / centres.size();
    my += c[1] / centres.size();
  }
  for (const auto& c : centres) EXPECT_LE(std::hypot(c[0] - mx, c[1] - my), 0.5);
}

TEST(PlanetaryDerotateServe, SameFilesAtOneAndEightThreads) {
  const DerotateOutcome& one = derotate_at_threads(1);
  const DerotateOutcome& eight = derotate_at_threads(8);
  ASSERT_EQ(one.files.size(), 4u);
  for (const auto& [name, bytes] : eight.files) {
    EXPECT_FALSE(bytes.empty()) << name;
    EXPECT_TRUE(one.files.at(name) == bytes) << name;
  }
  ASSERT_EQ(one.combined["ok"], true);
  EXPECT_EQ(one.combined["value"]["planetary"], eight.combined["value"]["planetary"]);
}

}  // namespace
}  // namespace nightloom::shell
