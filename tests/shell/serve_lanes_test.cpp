// Commands that wait for a session's lock, or walk folders, never hold up
// the commands that answer at once: while a latch holds a session's lock,
// `system_info`, `job_status` and `cancel_job` still answer through the
// development server, and the waiting commands answer once it lets go.
#include <csignal>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include "lib/commands.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"
#include "shell/backend.hpp"
#include "shell/serve.hpp"
#include "shell/shell_commands.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Session held_session() {
  Session s;
  s.analysis.session_id = "held";
  s.analysis.width = 64;
  s.analysis.height = 48;
  for (std::uint64_t i = 0; i < 3; ++i) {
    SessionFrame f;
    f.index = i;
    f.path = fmt::format("/lights/l{}.fits", i);
    f.file_name = fmt::format("l{}.fits", i);
    f.meta.width = 64;
    f.meta.height = 48;
    f.meta.exposure_s = 30.0;
    f.selected = true;
    s.analysis.frames.push_back(std::move(f));
  }
  s.frame_stars.resize(3);
  return s;
}

class ServeLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    state_ = std::make_shared<AppState>();
    store_session(*state_, held_session());
    entry_ = find_session(*state_, "held");
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    backend_.reset();
  }

  // Starts the server over `handlers`.
  void start(CommandHandlers handlers) {
    auto hub = std::make_shared<EventHub>();
    backend_ = std::make_unique<Backend>(state_, hub, std::move(handlers), false);
    server_ = std::make_unique<DevServer>([this](Invoke i) { backend_->invoke(std::move(i)); }, hub);
    ASSERT_TRUE(server_->start(0, std::string(kToken)).has_value());
  }

  Json invoke(std::string_view command, const Json& args) const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(std::chrono::seconds(600));
    auto res = c.Post(fmt::format("/{}/invoke/{}", kToken, command).c_str(), args.dump(), "application/json");
    return res && res->status == 200 ? json::parse_strict(res->body).value_or(Json()) : Json();
  }

  std::shared_ptr<AppState> state_;
  std::shared_ptr<SessionEntry> entry_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(ServeLanesTest, CommandsThatCanWaitOrWalkAreNotAnsweredInline) {
  // Inline commands run one at a time: one that waits would hold up all.
  for (std::string_view name : {"set_frame_selection", "reset_frame_selection", "remove_calibration_frames",
                                "disk_estimate", "discover_sessions"}) {
    const CommandInfo* c = find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, CommandMode::task) << name;
  }
}

TEST_F(ServeLanesTest, StatusAndCancelAnswerWhileALatchHoldsTheSessionLock) {
  // Checked first so that a regression fails here instead of hanging below.
  for (std::string_view name : {"set_frame_selection", "disk_estimate", "discover_sessions"}) {
    ASSERT_NE(find_command(name)->mode, CommandMode::sync) << name;
  }
  testsupport::TempDir root;
  const std::shared_ptr<Job> job = create_job(*state_, 0);

  // Each of the three tells the latch it has arrived before it does its
  // work; the walk also waits for the session lock, standing in for a
  // walk that takes long.
  std::latch arrived(3);
  CommandHandlers handlers = shell_command_handlers(headless_platform());
  const auto arrive_first = [&](std::string_view name, bool wait_for_lock) {
    CommandHandler real = handlers.at(std::string(name));
    handlers[std::string(name)] = [&arrived, real, wait_for_lock, entry = entry_](
                                      const CommandServices& s, const CommandArgs& a) -> CommandResult {
      arrived.count_down();
      if (wait_for_lock) std::lock_guard wait(entry->mutex);
      return real(s, a);
    };
  };
  arrive_first("set_frame_selection", false);
  arrive_first("disk_estimate", false);
  arrive_first("discover_sessions", true);
  start(std::move(handlers));

  std::unique_lock latch(entry_->mutex);
  auto selection = std::async(std::launch::async, [&] {
    // Selects a frame that is selected already, so that the estimate's
    // answer is the same whichever of the two gets the lock first.
    return invoke("set_frame_selection", Json{{"sessionId", "held"}, {"index", 1}, {"selected", true}});
  });
  auto estimate = std::async(std::launch::async, [&] { return invoke("disk_estimate", Json{{"sessionId", "held"}}); });
  auto discovered =
      std::async(std::launch::async, [&] { return invoke("discover_sessions", Json{{"root", root.path().string()}}); });
  arrived.wait();

  const Json info = invoke("system_info", Json::object());
  EXPECT_EQ(info["ok"], true) << json::dump(info);
  EXPECT_EQ(info["value"]["platform"], "linux");
  const Json status = invoke("job_status", Json{{"jobId", job->id}});
  EXPECT_EQ(status["ok"], true) << json::dump(status);
  EXPECT_EQ(status["value"]["status"], "queued") << json::dump(status);
  const Json cancel = invoke("cancel_job", Json{{"jobId", job->id}});
  EXPECT_EQ(cancel["ok"], true) << json::dump(cancel);
  EXPECT_EQ(cancel["value"], true);
  EXPECT_TRUE(job->is_cancelled());
  EXPECT_EQ(invoke("job_status", Json{{"jobId", job->id}})["value"]["status"], "cancelled");

  // The latch still holds: the three have not answered (they cannot).
  ASSERT_TRUE(latch.owns_lock());
  EXPECT_EQ(selection.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(estimate.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(discovered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  latch.unlock();

  // Their answers are what they always were.
  const Json sel = selection.get();
  EXPECT_EQ(sel["ok"], true) << json::dump(sel);
  EXPECT_EQ(json::dump(sel["value"]), R"({"selectedFrames":3,"selectedExposureSec":90.0})");
  const Json est = estimate.get();
  EXPECT_EQ(est["ok"], true) << json::dump(est);
  EXPECT_EQ(est["value"]["requiredBytes"], 3u * 2 * 64 * 48) << json::dump(est);
  const Json disc = discovered.get();
  EXPECT_EQ(disc["ok"], true) << json::dump(disc);
  EXPECT_EQ(disc["value"], Json::array());  // an empty folder holds no session
}

}  // namespace
}  // namespace nightloom::shell
