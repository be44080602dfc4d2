// The create_image command through the dispatcher: its refusals before any
// job is made, a run to the looks answered as {jobId, result}, and a
// cancelled run answered "Cancelled." with the session as it was. The job
// leaves the job table before every answer.
#include "api/create_image.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "lib/blocking_pool.hpp"
#include "pipeline/session/session_analysis.hpp"
#include "support/deep_sky_folder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;

class CreateImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("NIGHTLOOM_DATA_DIR")) saved_env_ = old;
    ::setenv("NIGHTLOOM_DATA_DIR", data_.path().c_str(), 1);
  }
  void TearDown() override {
    pool_.reset();
    if (saved_env_) ::setenv("NIGHTLOOM_DATA_DIR", saved_env_->c_str(), 1);
    else ::unsetenv("NIGHTLOOM_DATA_DIR");
  }

  /// Handlers whose create_image runs on a machine of the test's own, with
  /// `on_lookup` called for every variable the run reads.
  Reply call(Json args) {
    CommandHandlers h;
    const fs::path tmp = tmp_.path();
    auto hook = on_lookup;
    h["create_image"] = create_image_command([tmp, hook, state = state_](Job& job) {
      pipeline::StackMachine m;
      m.env = [tmp, hook, state, &job](std::string_view name) -> std::optional<std::string> {
        if (hook) hook(*state, job, name);
        if (name == "NIGHTLOOM_TMP_DIR") return tmp.string();
        if (name == "NIGHTLOOM_DEFER_STYLES") return std::string("1");
        return std::nullopt;
      };
      m.memory.total_bytes = 16ull << 30;
      m.processors = 8;
      m.pool_threads = 8;
      m.free_space = [](const std::string&) { return std::optional<std::uint64_t>(500ull << 30); };
      return m;
    });
    Dispatcher d(CommandServices{state_, nullptr}, *pool_, std::move(h));
    return d.call("create_image", std::move(args)).get();
  }

  /// A small analysed folder stored in the session table; answers its id.
  std::string stored_session() {
    ts::DeepSkyFolderPlan plan;
    plan.width = 400;
    plan.height = 280;
    plan.lights = 6;
    plan.stars = 110;
    plan.darks = plan.flats = plan.bias = 1;
    (void)ts::write_deep_sky_folder(frames_.path(), plan);
    Job job("analysis");
    auto session = pipeline::analyze_session({frames_.path().string()}, job);
    EXPECT_TRUE(session.has_value());
    return store_session(*state_, std::move(*session));
  }

  ts::TempDir data_;
  ts::TempDir frames_;
  ts::TempDir tmp_;
  std::optional<std::string> saved_env_;
  std::function<void(AppState&, Job&, std::string_view)> on_lookup;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<BlockingPool> pool_ = std::make_unique<BlockingPool>(2);
};

/// The median of `v` (reordered).
float median_of(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

/// The background-subtracted centroid of plane `c` within 3 px of (x, y).
std::array<double, 2> centroid(const ImageBuf& im, std::size_t c, double x, double y) {
  const auto cx = static_cast<std::ptrdiff_t>(std::lround(x)), cy = static_cast<std::ptrdiff_t>(std::lround(y));
  const auto at = [&](std::ptrdiff_t i, std::ptrdiff_t j) {
    return im.at(c, static_cast<std::size_t>(i), static_cast<std::size_t>(j));
  };
  std::vector<float> ring;
  for (std::ptrdiff_t j = cy - 6; j <= cy + 6; ++j) {
    for (std::ptrdiff_t i = cx - 6; i <= cx + 6; ++i) {
      if (std::max(std::abs(i - cx), std::abs(j - cy)) >= 5) ring.push_back(at(i, j));
    }
  }
  const float bg = median_of(ring);
  double sx = 0, sy = 0, sw = 0;
  for (std::ptrdiff_t j = cy - 3; j <= cy + 3; ++j) {
    for (std::ptrdiff_t i = cx - 3; i <= cx + 3; ++i) {
      const double w = std::max(0.0f, at(i, j) - bg);
      sx += w * static_cast<double>(i);
      sy += w * static_cast<double>(j);
      sw += w;
    }
  }
  return {sx / sw, sy / sw};
}

/// How many sky sigmas plane `c` rises within 6 px of (x, y) over the sky
/// of a square at (sx, sy), its noise from the MAD.
float rise(const ImageBuf& im, std::size_t c, double x, double y, std::size_t sx, std::size_t sy) {
  std::vector<float> sky, spot;
  for (std::size_t j = sy; j < sy + 30; ++j) {
    for (std::size_t i = sx; i < sx + 30; ++i) sky.push_back(im.at(c, i, j));
  }
  for (std::size_t j = 0; j < im.height; ++j) {
    for (std::size_t i = 0; i < im.width; ++i) {
      const double dx = static_cast<double>(i) - x, dy = static_cast<double>(j) - y;
      if (dx * dx + dy * dy <= 36.0) spot.push_back(im.at(c, i, j));
    }
  }
  const float level = median_of(sky);
  for (float& v : sky) v = std::abs(v - level);
  const float sigma = 1.4826f * median_of(sky);
  return (median_of(spot) - level) / sigma;
}

TEST_F(CreateImageTest, RefusalsComeBeforeAnyJob) {
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"unknown session", Json{{"sessionId", "nope"}, {"options", nullptr}},
       "That session is no longer available. Import the frames again."},
      {"options left out", Json{{"sessionId", "nope"}},
       "That session is no longer available. Import the frames again."},
      {"a bad option", Json{{"sessionId", "nope"}, {"options", Json{{"style", "loud"}}}}, ""},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.args);
    ASSERT_FALSE(r.resolved) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.value, c.answer) << c.name;
    } else {
      EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `options` for command `create_image`: "))
          << c.name << ": " << r.value.dump();
    }
    EXPECT_EQ(state_->jobs.size(), 0u) << c.name;
  }
}

// The master the stack would make is weighed before any frame is read: one
// larger than the memory a picture may take is refused with the rule's
// sentence, and no job is left behind.
TEST_F(CreateImageTest, AMasterLargerThanTheMemoryRuleAllowsIsRefusedFirst) {
  const std::string id = stored_session();
  testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "1");
  const Reply r = call(Json{{"sessionId", id}, {"options", Json{{"drizzle", Json{{"scale", 2.0}, {"pixfrac", 0.7}}}}}});
  ASSERT_FALSE(r.resolved);
  const std::string text = r.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("the picture is 800x560 pixels: working on it would take about ")) << text;
  EXPECT_TRUE(text.ends_with(", more than the 1 MB one picture may take on this machine")) << text;
  EXPECT_EQ(state_->jobs.size(), 0u);
  const auto entry = find_session(*state_, id);
  ASSERT_TRUE(entry);
  std::lock_guard lock(entry->mutex);
  EXPECT_FALSE(entry->session.result.has_value());
  EXPECT_EQ(stacked_master_shape(6224, 4168, true, 2.0f).width, 12448u);
  EXPECT_EQ(stacked_master_shape(100, 50, false, 9.0f).height, 150u) << "the drizzle's own clamp to 3";
  EXPECT_EQ(stacked_master_shape(100, 50, true, std::nanf("")).planes, 3u);
}

// The estimate's road is the stack's own on the machine given: the looks
// the deferral switch defers, and the lights the working-set batch holds
// in flight (the batch being cached beside the next, no more than the
// lights besides the reference).
TEST(CreateImageRoad, FollowsTheStacksDeferralAndBatch) {
  struct Case {
    const char* what;
    std::uint64_t width, height;
    bool colour;
    std::uint64_t frames;
    std::uint64_t memory;
    const char* defer;
    std::uint64_t full_looks, in_flight;
  } const cases[] = {
      // 24 MP colour: 72 M samples, 1.44 GB a frame against 2/5 of 16 GiB: batch 4.
      {"24 MP colour, 16 GiB, six lights", 6000, 4000, true, 6, 16ull << 30, "0", 3, 5},
      {"24 MP colour, 16 GiB, deferred", 6000, 4000, true, 6, 16ull << 30, "1", 1, 5},
      {"24 MP colour, 16 GiB, twenty lights", 6000, 4000, true, 20, 16ull << 30, "1", 1, 8},
      // 4 GiB: a budget of 1.7 GB, batch 1: one light at a time.
      {"24 MP colour, 4 GiB", 6000, 4000, true, 20, 4ull << 30, "1", 1, 1},
      {"one light", 6000, 4000, false, 1, 16ull << 30, "0", 3, 1},
  };
  for (const Case& c : cases) {
    pipeline::StackMachine m;
    const std::string defer = c.defer;
    m.env = [defer](std::string_view name) -> std::optional<std::string> {
      if (name == "NIGHTLOOM_DEFER_STYLES") return defer;
      return std::nullopt;
    };
    m.memory.total_bytes = c.memory;
    m.processors = 8;
    m.pool_threads = 8;
    const CreateImageRoad road = create_image_road(c.width, c.height, c.colour, 1.0f, c.frames, 0, m);
    EXPECT_EQ(road.full_looks, c.full_looks) << c.what;
    EXPECT_EQ(road.frames_in_flight, c.in_flight) << c.what;
    EXPECT_EQ(road.master.planes, c.colour ? 3u : 1u) << c.what;
  }
  // The looks rendered in full and the lights in flight each add to the estimate.
  CreateImageRoad road{.master = stacked_master_shape(6000, 4000, true, 1.0f),
                       .frame_width = 6000,
                       .frame_height = 4000,
                       .full_looks = 1};
  const std::uint64_t deferred = create_image_cost_bytes(road);
  road.full_looks = 3;
  EXPECT_GT(create_image_cost_bytes(road), deferred);
  road.frames_in_flight = 16;
  road.frames_read = 8;
  const std::uint64_t many = create_image_cost_bytes(road);
  road.frames_in_flight = 1;
  road.frames_read = 1;
  EXPECT_GT(many, create_image_cost_bytes(road));
}

// A session with no frame selected makes no master: however little memory
// a picture may take, the answer is why there is nothing to stack, not the
// memory rule's.
TEST_F(CreateImageTest, NoFrameSelectedIsTheAnswerWhateverTheMemory) {
  const std::string id = stored_session();
  {
    const auto entry = find_session(*state_, id);
    ASSERT_TRUE(entry);
    std::lock_guard lock(entry->mutex);
    for (SessionFrame& f : entry->session.analysis.frames) f.selected = false;
  }
  testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "1");
  const Reply r = call(Json{{"sessionId", id}});
  ASSERT_FALSE(r.resolved);
  EXPECT_EQ(r.value, "No frames are selected. Pick at least one frame to process.");
}

TEST_F(CreateImageTest, AnswersTheJobIdAndTheResult) {
  const std::string id = stored_session();
  const Reply r = call(Json{{"sessionId", id}, {"options", Json{{"style", "dramatic"}}}});
  ASSERT_TRUE(r.resolved) << r.value.dump().substr(0, 500);
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value.begin().key(), "jobId");
  EXPECT_EQ(r.value["jobId"].get<std::string>().size(), 36u);
  const Json& result = r.value["result"];
  EXPECT_EQ(result["sessionId"], id);
  EXPECT_EQ(result["activeStyle"], "dramatic");
  EXPECT_EQ(result["previews"].size(), 3u);
  EXPECT_EQ(state_->jobs.size(), 0u);
  const auto entry = find_session(*state_, id);
  ASSERT_TRUE(entry);
  std::lock_guard lock(entry->mutex);
  ASSERT_TRUE(entry->session.result.has_value());
  // Deferred (the variable says so): only the look on screen is finished.
  EXPECT_EQ(entry->session.render_table.size(), 1u);
  EXPECT_EQ(entry->session.deferred_looks, (std::set<Style>{Style::natural, Style::enhanced}));
}

TEST_F(CreateImageTest, ACancelAnswersCancelledAndStoresNothing) {
  const std::string id = stored_session();
  // The cancel comes through cancel_job, as the page sends it, when the run
  // reaches its per-frame pass (the pass reads its stop variable first).
  on_lookup = [](AppState& state, Job& job, std::string_view name) {
    if (name == "NIGHTLOOM_CACHE_STOP_AFTER") {
      EXPECT_TRUE(cancel_job(state, job.id));
    }
  };
  const Reply r = call(Json{{"sessionId", id}});
  ASSERT_FALSE(r.resolved);
  EXPECT_EQ(r.value, "Cancelled.");
  EXPECT_EQ(state_->jobs.size(), 0u);
  const auto entry = find_session(*state_, id);
  std::lock_guard lock(entry->mutex);
  EXPECT_FALSE(entry->session.result.has_value());
  EXPECT_FALSE(entry->session.master.has_value());
  EXPECT_TRUE(entry->session.selection_overrides.empty());
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path())) left += e.path().filename().string().starts_with("session_");
  EXPECT_EQ(left, 0u) << "no processing cache is left";
}

TEST_F(CreateImageTest, FilteredFitsLightsAreComposedIntoOneColourMaster) {
  // 24 mono FITS lights that say their filter, six each through R, G, B and
  // Ha, the Ha ones showing a nebula in the middle: analysed from the
  // folder and processed by the real driver.
  ts::DeepSkyFolderPlan plan;
  plan.width = 400;
  plan.height = 280;
  plan.lights = 24;
  plan.stars = 110;
  plan.unreadable = false;
  plan.darks = plan.flats = plan.bias = 2;
  plan.filters = {"R", "G", "B", "Ha"};
  plan.glow_filter = "Ha";
  plan.glow_sigma_px = 30;
  const ts::DeepSkyFolder truth = ts::write_deep_sky_folder(frames_.path(), plan);
  Job analysis("analysis");
  auto session = pipeline::analyze_session({frames_.path().string()}, analysis);
  ASSERT_TRUE(session.has_value());
  session->analysis.target = Target{"M42", "Orion Nebula", TargetKind::nebula, 1.0f, "the user's choice", std::nullopt};
  const std::string name = session->analysis.name;
  const auto selected = std::count_if(session->analysis.frames.begin(), session->analysis.frames.end(),
                                      [](const auto& f) { return f.selected; });
  EXPECT_GE(selected, 20) << "the analysis keeps most of the lights";
  const std::string id = store_session(*state_, std::move(*session));

  const Reply r = call(Json{{"sessionId", id}});
  ASSERT_TRUE(r.resolved) << r.value.dump().substr(0, 500);
  const Json& result = r.value["result"];
  EXPECT_EQ(result["sessionId"], id);
  const Json& log = result["log"];
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "This session was shot through 4 filters (B, G, Ha, R). Combining B, G, Ha, R as Natural colour + "
                    "H\xce\xb1.");
  EXPECT_TRUE(log[1].get<std::string>().starts_with("All channels registered against ")) << log[1];
  EXPECT_EQ(result["framesStacked"], selected) << "every selected light of every filter";

  const auto entry = find_session(*state_, id);
  ASSERT_TRUE(entry);
  std::lock_guard lock(entry->mutex);
  EXPECT_EQ(entry->session.analysis.name, name);
  ASSERT_TRUE(entry->session.analysis.target.has_value());
  EXPECT_EQ(entry->session.analysis.target->id, "M42");
  ASSERT_TRUE(entry->session.composition.has_value());
  ASSERT_TRUE(entry->session.master.has_value());
  const ImageBuf& m = *entry->session.master;
  ASSERT_EQ(m.channels, 3u);
  // Red rises in the nebula, green and blue do not. The master is on the
  // reference light's grid; the nebula sits near its middle, the sky square
  // in a corner well away from it.
  const double cx = static_cast<double>(m.width) / 2.0, cy = static_cast<double>(m.height) / 2.0;
  EXPECT_GT(rise(m, 0, cx, cy, 20, 20), 5.0f);
  EXPECT_LT(std::abs(rise(m, 1, cx, cy, 20, 20)), 2.0f);
  EXPECT_LT(std::abs(rise(m, 2, cx, cy, 20, 20)), 2.0f);

  // The planes' stars sit on one another: the brightest stars clear of the
  // nebula and the edges, on the reference light's grid less the rows and
  // columns the composition cropped to the area every channel covers.
  const std::string reference = log[1].get<std::string>().substr(std::string("All channels registered against ").size(), 14);
  const auto ref = static_cast<std::size_t>(std::stoul(reference.substr(6, 3)));
  ASSERT_LT(ref, truth.maps.size()) << reference;
  const auto origin = entry->session.composition->crop_origin;
  std::size_t measured = 0;
  for (const ts::Star& star : truth.sky) {  // brightest first
    if (measured == 8) break;
    const auto [ref_x, ref_y] = truth.maps[ref].apply(star.x, star.y);
    const double x = ref_x - static_cast<double>(origin[0]),
                 y = ref_y - static_cast<double>(origin[1]);
    const double gx = x - cx, gy = y - cy;
    if (gx * gx + gy * gy < 70.0 * 70.0 || x < 12 || y < 12 || x > static_cast<double>(m.width) - 13 ||
        y > static_cast<double>(m.height) - 13) {
      continue;
    }
    const auto r = centroid(m, 0, x, y);
    EXPECT_LT(std::hypot(r[0] - x, r[1] - y), 1.0) << "the red plane's star at " << x << ", " << y;
    for (std::size_t c = 1; c < 3; ++c) {
      const auto p = centroid(m, c, x, y);
      EXPECT_LT(std::abs(p[0] - r[0]), 0.1) << "plane " << c << " star at " << x << ", " << y;
      EXPECT_LT(std::abs(p[1] - r[1]), 0.1) << "plane " << c << " star at " << x << ", " << y;
    }
    ++measured;
  }
  EXPECT_EQ(measured, 8u);
}

}  // namespace
}  // namespace nightloom::api
