// The create_image command through the dispatcher: its refusals before any
// job is made, a run to the looks answered as {jobId, result}, and a
// cancelled run answered "Cancelled." with the session as it was. The job
// leaves the job table before every answer.
#include "api/create_image.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "lib/blocking_pool.hpp"
#include "pipeline/session_analysis.hpp"
#include "support/deep_sky_folder.hpp"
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

}  // namespace
}  // namespace nightloom::api
