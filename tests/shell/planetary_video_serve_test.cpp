// A planetary video session as the page drives it, through the real program
// under `--serve`: a rendered "Jupiter.ser" (a banded disc with seeing and
// jitter, 40 frames of 200 x 150, a SER trailer at 50 fps from 2021-08-20
// 01:30:00 UTC; smaller than a real capture so that the run takes seconds)
// is analysed, browsed, stacked, re-sharpened and named; a "Sun.ser" stacked
// in white light has caption facts. The whole run at 1 and at 8 threads
// gives the same answers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/event_reader.hpp"
#include "shell/serve_process.hpp"
#include "support/planet_scene.hpp"
#include "support/png_data_url.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;
using testing::ServeProcess;

// Drives one scripted session per thread count against a served program, keeps the answers in a
// VideoOutcome, and lets the tests check that record instead of talking to a server themselves.
// The script's order matters: Jupiter is analysed, asked for a name and facts while it has no
// stack, then stacked, re-sharpened and asked again; the Sun follows, then three stacks at once.
// Ending the server closes the event stream, after which the events are sorted by job id.
// video_at_threads keeps each record, so the tests share the 8-thread run and the last one adds a
// 1-thread run.
constexpr std::int64_t kVideoStart = 1629423000000;  // 2021-08-20T01:30:00Z
constexpr std::uint32_t kFrames = 40;
// 1000 ms / 50 fps = 20 ms, so the last of the 40 frames (index 39) lies 780 ms after the start
// and the whole video fits within one second.
constexpr std::int64_t kFrameMs = 20;  // 50 fps

std::vector<std::int64_t> stamps() {
  std::vector<std::int64_t> t(kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) t[i] = kVideoStart + i * kFrameMs;
  return t;
}

// An 8-bit mono SER of the frames with a trailer of the stamps.
void write_video(const fs::path& path, const std::vector<ImageBuf>& frames, const std::vector<std::int64_t>& times) {
  // Size and count come from the frames, so there must be at least one and all must have the size
  // of the first. Fields not set here keep the defaults of SerHeader.
  ts::SerHeader h;
  h.width = static_cast<std::uint32_t>(frames[0].width);
  h.height = static_cast<std::uint32_t>(frames[0].height);
  h.frame_count = static_cast<std::uint32_t>(frames.size());
  std::vector<ts::Bytes> stored;
  for (const ImageBuf& f : frames) {
    ts::Bytes b;
    // Noise can carry a sample outside 0..1, so it is clamped before it is scaled; otherwise the
    // cast to 8 bits could wrap a bright pixel to a dark one. For example 0.5 gives 127.5, which
    // rounds to 128.
    for (float v : f.plane(0)) b.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
    stored.push_back(std::move(b));
  }
  ts::Bytes trailer;
  // SER stamps count 100 ns ticks from year 1, so milliseconds are multiplied by 10000 and the
  // ticks up to 1970 are added. The first stamp, 1629423000000, becomes 637650198000000000.
  for (std::int64_t t : times) ts::put_le64(trailer, static_cast<std::uint64_t>(t) * 10000 + 621355968000000000ULL);
  ts::write_file_bytes(path, ts::ser_bytes(h, stored, trailer));
}

// The directory and the paths into it are kept together, so the files last as long as the object
// that names them.
struct PlanetVideos {
  ts::TempDir dir;
  fs::path jupiter, sun;
};

// The videos are rendered at the first call and kept until the program ends. Runs at different
// thread counts therefore read the very same files, and a difference in their answers can't come
// from the input.
const PlanetVideos& planet_videos() {
  static const std::unique_ptr<PlanetVideos> made = [] {
    auto v = std::make_unique<PlanetVideos>();
    // 100 and 75 are half of the 200 x 150 frame rendered below; the Sun's 80 and 60 are likewise
    // half of 160 x 120.
    ts::PlanetScene jupiter = ts::disc_scene(100, 75, 30);
    jupiter.planet.band_count = 6;
    jupiter.planet.band_contrast = 0.3;
    jupiter.noise_sigma = 0.01;
    ts::PlanetVideoOptions seeing;
    seeing.frame_count = kFrames;
    seeing.jitter_px = 1.5;
    v->jupiter = v->dir.file("Jupiter.ser");
    write_video(v->jupiter, ts::render_planet_video(200, 150, 1, jupiter, seeing).frames, stamps());
    ts::PlanetScene sun = ts::disc_scene(80, 60, 48);
    sun.planet.limb_darkening = 0.6;
    sun.noise_sigma = 0.01;
    // Copied from the Jupiter options so that the Sun has the same jitter; just the frame count
    // changes. The 12 must match the number of stamps made below.
    ts::PlanetVideoOptions sun_seeing = seeing;
    sun_seeing.frame_count = 12;
    v->sun = v->dir.file("Sun.ser");
    // The Sun's stamps start one hour after Jupiter's and are 100 ms apart, from 02:30:00.0 to
    // 02:30:01.1. Any choice of kept frames thus has its mean in the minute 02:30, which the
    // caption test relies on.
    std::vector<std::int64_t> sun_times(12);
    for (std::size_t i = 0; i < 12; ++i)
      sun_times[i] = kVideoStart + 3600000 + static_cast<std::int64_t>(i) * 100;
    write_video(v->sun, ts::render_planet_video(160, 120, 1, sun, sun_seeing).frames, sun_times);
    return v;
  }();
  return *made;
}

// Each Json holds a whole answer, with "ok" and "value", where a refusal has its message text as
// the value. Answers of steps that were not reached stay at their default, so a test checks "ok"
// before it reads deeper.
struct VideoOutcome {
  Json analysis, out_of_range, small_frame, unknown_frame, name_before, facts_before;
  Json gone, stacked, resharpened_1, resharpened_2, name, facts_jupiter;
  Json sun_analysis, sun_stacked, facts_sun;
  std::vector<Json> together;  ///< two Sun stacks and a Jupiter stack run at the same time
  std::vector<Json> analysis_events, stack_events;
  std::size_t gone_events = 0;
};

VideoOutcome run_video_session(int threads) {
  VideoOutcome out;
  ::setenv("NIGHTLOOM_THREADS", std::to_string(threads).c_str(), 1);
  // The thread count is in the environment just while this constructor runs, so it reaches this
  // server and is not left behind for the next one.
  auto server = std::make_unique<ServeProcess>(false);
  ::unsetenv("NIGHTLOOM_THREADS");
  if (!server->ready()) return out;
  // Connected before the first command, so that the events of the first job find a listener.
  EventReader events(server->port(), server->token());
  const auto invoke = [&](std::string_view command, const Json& args) {
    return serve_invoke(server->port(), server->token(), command, args);
  };

  out.analysis = invoke("analyze_video", Json{{"path", planet_videos().jupiter.string()}});
  if (out.analysis["ok"] == true) {
    const Json id = out.analysis["value"]["analysis"]["sessionId"];
    // Valid indices are 0 to 39, so kFrames itself is the first one past the end.
    out.out_of_range = invoke("video_frame", Json{{"sessionId", id}, {"index", kFrames}, {"maxEdge", 1400}});
    out.small_frame = invoke("video_frame", Json{{"sessionId", id}, {"index", 0}, {"maxEdge", 0}});
    out.unknown_frame = invoke("video_frame", Json{{"sessionId", "nope"}, {"index", 0}, {"maxEdge", 0}});
    // This and the facts query must stay ahead of stack_video: they record what a session answers
    // while it has no stack, and the same two queries are repeated after it.
    out.name_before = invoke("winjupos_name", Json{{"sessionId", id}, {"initials", "AB"}});
    out.facts_before = invoke("solar_caption_facts", Json{{"sessionId", id}});
    out.gone = invoke("stack_video", Json{{"sessionId", "no-such-session"}, {"options", nullptr}});
    // The same options serve the stack and both re-sharpenings, and the concurrent Jupiter stack
    // further down repeats them. They have to stay equal there, because its result is compared
    // with this one.
    const Json options = Json{{"keepFraction", 1}, {"autoCrop", false}};
    out.stacked = invoke("stack_video", Json{{"sessionId", id}, {"options", options}});
    out.resharpened_1 = invoke("resharpen_video", Json{{"sessionId", id}, {"options", options}});
    // Repeats the call before it unchanged. If sharpening were applied on top of the last
    // sharpened picture and not to the stack, this second answer would differ from the first.
    out.resharpened_2 = invoke("resharpen_video", Json{{"sessionId", id}, {"options", options}});
    out.name = invoke("winjupos_name", Json{{"sessionId", id}, {"initials", "AB"}});
    out.facts_jupiter = invoke("solar_caption_facts", Json{{"sessionId", id}});
  }
  out.sun_analysis = invoke("analyze_video", Json{{"path", planet_videos().sun.string()}});
  if (out.sun_analysis["ok"] == true) {
    const Json id = out.sun_analysis["value"]["analysis"]["sessionId"];
    out.sun_stacked = invoke("stack_video", Json{{"sessionId", id}, {"options", Json{{"solarPalette", "whiteLight"}}}});
    out.facts_sun = invoke("solar_caption_facts", Json{{"sessionId", id}});
  }
  // Two solar stacks beside a planet stack, all at once: each must give
  // what it gives alone (the solar disc mode travels with each stack).
  if (out.analysis["ok"] == true && out.sun_analysis["ok"] == true) {
    // Every concurrent stack gets a session of its own from a new analysis, even the two that read
    // the same Sun file, so the sessions stacked before are left alone.
    std::vector<Json> ids;
    for (const fs::path& p : {planet_videos().sun, planet_videos().sun, planet_videos().jupiter}) {
      const Json a = invoke("analyze_video", Json{{"path", p.string()}});
      // A failed analysis adds no id, which makes the list shorter than three; the test checks the
      // size before it pairs entries with their solo runs.
      if (a["ok"] == true) ids.push_back(a["value"]["analysis"]["sessionId"]);
    }
    // Sized before any thread starts, so that each worker writes to its own element and the vector
    // never reallocates under them.
    out.together.resize(ids.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Indices 0 and 1 are the Sun sessions and 2 is Jupiter, following the order of the list
      // above.
      const Json options = i < 2 ? Json{{"solarPalette", "whiteLight"}} : Json{{"keepFraction", 1}, {"autoCrop", false}};
      // The index and the options are copied because they change or end with each turn of the
      // loop; what is captured by reference outlives the join below.
      workers.emplace_back([&, i, options] { out.together[i] = invoke("stack_video", Json{{"sessionId", ids[i]}, {"options", options}}); });
    }
    for (std::thread& w : workers) w.join();
  }
  server.reset();  // ends the event stream
  const std::vector<Json> payloads = events.drained();

  // A refused answer has plain text as its value, so the job id is read just when "ok" is true.
  const auto job_of = [](const Json& answer) {
    return answer["ok"] == true ? answer["value"]["jobId"].get<std::string>() : std::string();
  };
  const std::string analysis_job = job_of(out.analysis);
  const std::string stack_job = job_of(out.stacked);
  // The stream carries the events of the whole run. Those of the Sun's jobs and of the concurrent
  // stacks match neither id and are dropped.
  for (const Json& p : payloads) {
    if (!p.contains("jobId")) continue;
    if (p["jobId"] == analysis_job) out.analysis_events.push_back(p);
    if (p["jobId"] == stack_job) out.stack_events.push_back(p);
  }
  return out;
}

// The first test to ask for a thread count pays for the whole session and later ones get the
// stored record, failed runs included. The returned reference stays valid because each record has
// its own heap allocation.
const VideoOutcome& video_at_threads(int threads) {
  static std::map<int, std::unique_ptr<VideoOutcome>> runs;
  auto& slot = runs[threads];
  if (!slot) slot = std::make_unique<VideoOutcome>(run_video_session(threads));
  return *slot;
}

// Keys come in the order the object iterates them. The expected lists in the tests are not
// alphabetical, so comparing with them pins the order of the fields as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> k;
  for (auto it = object.begin(); it != object.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(PlanetaryVideoServe, AnalysisAnswersAndReportsProgress) {
  const VideoOutcome& run = video_at_threads(8);
  ASSERT_EQ(run.analysis["ok"], true) << run.analysis.dump().substr(0, 2000);
  const Json& value = run.analysis["value"];
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"jobId", "analysis", "planetary"}));
  const Json& info = value["planetary"]["info"];
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"path", "fileName", "format", "width", "height", "frameCount",
                                                      "channels", "bitDepth", "codec", "observer", "instrument",
                                                      "telescope", "bayerPattern", "fps", "lossy", "bitsPerPixel"}));
  EXPECT_EQ(info["fileName"], "Jupiter.ser");
  EXPECT_EQ(info["frameCount"], kFrames);
  EXPECT_EQ(info["lossy"], false);
  EXPECT_FALSE(run.analysis_events.empty());
}

TEST(PlanetaryVideoServe, FramesAreBrowsedWithinTheVideo) {
  const VideoOutcome& run = video_at_threads(8);
  ASSERT_EQ(run.analysis["ok"], true);
  EXPECT_EQ(run.out_of_range["ok"], false);
  EXPECT_EQ(run.out_of_range["value"], fmt::format("frame {} is out of range (the video has {} frames)", kFrames, kFrames));
  ASSERT_EQ(run.small_frame["ok"], true) << run.small_frame.dump().substr(0, 500);
  const auto size = ts::png_data_url_size(run.small_frame["value"].get<std::string>());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(std::max(size->first, size->second), 128u);  // maxEdge 0 is raised to 128
  EXPECT_EQ(run.unknown_frame["value"], "Unknown session.");
}

// Having no stack yet is not an error: both queries succeed with a null value.
TEST(PlanetaryVideoServe, NoNameOrFactsBeforeAStack) {
  const VideoOutcome& run = video_at_threads(8);
  EXPECT_EQ(run.name_before, (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(run.facts_before, (Json{{"ok", true}, {"value", nullptr}}));
}

// Comparing the whole answer also shows that a refusal carries its message alone, with no job id.
TEST(PlanetaryVideoServe, UnknownSessionIsRefusedBeforeAnyJob) {
  const VideoOutcome& run = video_at_threads(8);
  EXPECT_EQ(run.gone, (Json{{"ok", false}, {"value", "That session is no longer available."}}));
}

TEST(PlanetaryVideoServe, StackIsLuckyImagingDatedByItsFrames) {
  const VideoOutcome& run = video_at_threads(8);
  ASSERT_EQ(run.stacked["ok"], true) << run.stacked.dump().substr(0, 2000);
  const Json& value = run.stacked["value"];
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"jobId", "result", "planetary"}));
  EXPECT_EQ(value["result"]["stackMethod"], "Lucky imaging");
  const Json& p = value["planetary"];
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"framesTotal", "framesGraded", "framesStacked", "width", "height",
                                                   "referenceFrame", "bestScore", "worstKeptScore", "rgbOffsets",
                                                   "alignPoints", "upscale", "log", "warnings", "clippedShare",
                                                   "phoneModelRefused", "captureMidUtcMs", "coverageCrop"}));
  EXPECT_EQ(p["framesTotal"], kFrames);
  EXPECT_EQ(p["framesGraded"], kFrames);
  // Kept with keepFraction 1: every graded frame with a sharpness above 0;
  // the time is the mean of their trailer stamps.
  const Json& grades = run.analysis["value"]["planetary"]["grades"];
  __int128 sum = 0;
  std::int64_t kept = 0;
  for (const Json& g : grades) {
    if (g["sharpness"].get<double>() > 0.0) {
      sum += kVideoStart + g["index"].get<std::int64_t>() * kFrameMs;
      ++kept;
    }
  }
  ASSERT_GT(kept, 0);
  // The division drops any fraction of a millisecond. If all 40 frames are kept, the mean offset
  // is 19.5 x 20 = 390 ms, giving 1629423000390.
  EXPECT_EQ(p["captureMidUtcMs"], static_cast<std::int64_t>(sum / kept));
  EXPECT_EQ(value["result"]["stackReason"], fmt::format("Kept the sharpest 100% of {} frames and averaged them.",
                                                        p["framesGraded"].get<std::uint64_t>()));
  // Progress events of the stack's job: whichever the watcher saw, the
  // stacking stage never comes after the finishing one.
  ASSERT_FALSE(run.stack_events.empty());
  bool finishing = false;
  for (const Json& e : run.stack_events) {
    if (e["status"] != "processing") continue;
    if (e["stage"] == "finishing") finishing = true;
    if (e["stage"] == "stacking") EXPECT_FALSE(finishing) << e.dump();
  }

  // The WinJUPOS name from the stack's time.
  const std::int64_t t = p["captureMidUtcMs"].get<std::int64_t>();
  // The name counts tenths of a minute, 6000 ms each, and adding 3000 rounds to the nearest. The
  // offset is at most 780 ms, so (780 + 3000) / 6000 is 0 and the name reads
  // 2021-08-20-0130_0-AB-Jup.
  const std::int64_t tenths = (t - kVideoStart + 3000) / 6000;  // within the same minute here
  EXPECT_EQ(run.name["value"], fmt::format("2021-08-20-0130_{}-AB-Jup", tenths));
  // Jupiter has a stack by now, yet the solar facts are still null without an error.
  EXPECT_EQ(run.facts_jupiter, (Json{{"ok", true}, {"value", nullptr}}));
}

TEST(PlanetaryVideoServe, ResharpeningTwiceGivesTheSamePicture) {
  const VideoOutcome& run = video_at_threads(8);
  ASSERT_EQ(run.resharpened_1["ok"], true) << run.resharpened_1.dump().substr(0, 1000);
  ASSERT_EQ(run.resharpened_2["ok"], true);
  const Json& a = run.resharpened_1["value"];
  // Unlike a stack's answer, this one has no job id or "result" wrapper: the result itself is the
  // value.
  EXPECT_FALSE(a.contains("jobId"));
  EXPECT_EQ(a["stackMethod"], "Lucky imaging");
  EXPECT_EQ(a["previews"], run.resharpened_2["value"]["previews"]);
}

TEST(PlanetaryVideoServe, SunStackHasCaptionFacts) {
  const VideoOutcome& run = video_at_threads(8);
  ASSERT_EQ(run.sun_analysis["ok"], true) << run.sun_analysis.dump().substr(0, 1000);
  ASSERT_EQ(run.sun_stacked["ok"], true) << run.sun_stacked.dump().substr(0, 1000);
  ASSERT_EQ(run.facts_sun["ok"], true);
  const Json& f = run.facts_sun["value"];
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"timeUt", "telescope", "camera", "filter", "framesStacked"}));
  EXPECT_EQ(f["filter"], "whiteLight");
  EXPECT_EQ(f["timeUt"], "2021-08-20 02:30 UT");
  EXPECT_EQ(f["framesStacked"], run.sun_stacked["value"]["planetary"]["framesStacked"]);
}

TEST(PlanetaryVideoServe, ConcurrentSolarAndPlanetStacksEachGiveTheirSoloPicture) {
  const VideoOutcome& run = video_at_threads(8);
  ASSERT_EQ(run.together.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(run.together[i]["ok"], true) << i << " " << run.together[i].dump().substr(0, 500);
    // Compared are the planetary details and the previews, not the whole answer, since each stack
    // ran in its own session and job.
    const Json& solo = i < 2 ? run.sun_stacked : run.stacked;
    EXPECT_EQ(run.together[i]["value"]["planetary"], solo["value"]["planetary"]) << i;
    EXPECT_EQ(run.together[i]["value"]["result"]["previews"], solo["value"]["result"]["previews"]) << i;
  }
}

TEST(PlanetaryVideoServe, SameAnswersAtOneAndEightThreads) {
  const VideoOutcome& one = video_at_threads(1);
  const VideoOutcome& eight = video_at_threads(8);
  ASSERT_EQ(one.stacked["ok"], true);
  ASSERT_EQ(eight.stacked["ok"], true);
  // Copies, because the stored records are shared between tests and the fields that differ from
  // run to run are erased before comparing.
  Json a = one.stacked["value"];
  Json b = eight.stacked["value"];
  a.erase("jobId");
  b.erase("jobId");
  a["result"].erase("sessionId");
  b["result"].erase("sessionId");
  a["result"].erase("log");  // the timing line differs
  b["result"].erase("log");
  EXPECT_EQ(a, b);
  EXPECT_EQ(one.sun_stacked["value"]["planetary"], eight.sun_stacked["value"]["planetary"]);
  EXPECT_EQ(one.sun_stacked["value"]["result"]["previews"], eight.sun_stacked["value"]["result"]["previews"]);
}

}  // namespace
}  // namespace nightloom::shell
