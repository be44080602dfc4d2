// The `--serve` test hooks: scripted chooser answers, their log, and the
// injected drop. They act only with NIGHTLOOM_TEST_COMMANDS=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/blocking_pool.hpp"
#include "lib/job_watcher.hpp"
#include "lib/menu.hpp"
#include "shell/test_commands.hpp"
#include "shell/window.hpp"

namespace nightloom::shell {
namespace {

// Keeps events in the order they arrive. Emitting and reading both take the mutex, since an event
// may come from another thread, and the name is copied because a string_view does not own its
// text.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(name), payload);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events;
};

// Turns the hooks on for each test and puts the environment back afterwards, so that the setting
// does not leak into other tests in the process.
class TestHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* was = std::getenv("NIGHTLOOM_TEST_COMMANDS");
    // Copied before the setenv call, which may invalidate the pointer from getenv.
    if (was != nullptr) saved_ = was;
    ::setenv("NIGHTLOOM_TEST_COMMANDS", "1", 1);
    services_.events = sink_;
    // Whatever an earlier test left queued is used up first.
    chooser::DialogPlan drain;
    // The queue outlives a single test. Draining works only while the setting is on, because with
    // it off nothing is taken and the queue stays as it was.
    while (take_scripted_dialog(drain)) {
    }
  }
  void TearDown() override {
    // An empty saved_ means the variable was not set, which is different from being set to an
    // empty value, so it is removed again.
    if (saved_) ::setenv("NIGHTLOOM_TEST_COMMANDS", saved_->c_str(), 1);
    else ::unsetenv("NIGHTLOOM_TEST_COMMANDS");
  }

  // Runs a hook and answers its reply (every hook answers at once).
  Reply call(std::string command, Json args) {
    std::optional<Reply> got;
    // The callback writes to a local by reference. That holds because the reply arrives before
    // this function returns; a hook that answered later would write to a variable that is gone.
    Invoke invoke{std::move(command), std::move(args), [&](Reply r) { got = std::move(r); }};
    EXPECT_TRUE(invoke_test_command(invoke, services_, pool_));
    EXPECT_TRUE(got.has_value());
    return got.value_or(Reply{});
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  CommandServices services_;
  BlockingPool pool_{2};
  std::optional<std::string> saved_;
};

TEST_F(TestHooks, ScriptedAnswersAreTakenInOrderAndLogged) {
  // The log also keeps entries from earlier tests, so positions are counted from its present
  // length.
  const std::size_t logged_before = call("test_dialog_log", Json::object()).value.size();
  Reply queued = call("test_script_dialogs", Json::parse(R"({"answers": [["/a/one", "/a/two"], null]})"));
  EXPECT_TRUE(queued.resolved);
  EXPECT_TRUE(queued.value.is_null());

  chooser::DialogPlan folder;
  folder.action = chooser::DialogAction::open_folder;
  folder.title = "Select Folder";
  chooser::DialogPlan files;
  files.action = chooser::DialogAction::open_files;
  files.filters.push_back({"FITS", {"fit", "fits"}});

  // The outer optional says whether the script had an answer, the inner one whether that answer
  // holds paths or is a cancelled dialog. The double dereference reaches the paths.
  auto first = take_scripted_dialog(folder);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, (std::vector<std::string>{"/a/one", "/a/two"}));
  auto second = take_scripted_dialog(files);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "null is a cancelled dialog";
  EXPECT_FALSE(take_scripted_dialog(folder).has_value()) << "an empty script shows no dialog";

  Json log = call("test_dialog_log", Json::object()).value;
  // Three dialogs were asked for but only two entries were added: a request that finds the script
  // empty is not logged.
  ASSERT_EQ(log.size(), logged_before + 2);
  EXPECT_EQ(log[logged_before]["title"], "Select Folder");
  EXPECT_EQ(log[logged_before]["action"], "openFolder");
  // The second plan set no title, which the log shows as null and not as an empty string.
  EXPECT_TRUE(log[logged_before + 1]["title"].is_null());
  EXPECT_EQ(log[logged_before + 1]["action"], "openFiles");
  EXPECT_EQ(log[logged_before + 1]["filters"][0]["name"], "FITS");
  EXPECT_EQ(log[logged_before + 1]["filters"][0]["extensions"], Json::parse(R"(["fit", "fits"])"));
}

TEST_F(TestHooks, WithoutTheSettingNothingIsAnsweredFromTheScript) {
  // Queued while the setting is on. With it off the answer must be neither given nor used up, so
  // the same plan receives it once the setting returns.
  call("test_script_dialogs", Json::parse(R"({"answers": [["/queued"]]})"));
  ::unsetenv("NIGHTLOOM_TEST_COMMANDS");
  chooser::DialogPlan plan;
  EXPECT_FALSE(take_scripted_dialog(plan).has_value());
  ::setenv("NIGHTLOOM_TEST_COMMANDS", "1", 1);
  auto answer = take_scripted_dialog(plan);
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(**answer, std::vector<std::string>{"/queued"});
}

TEST_F(TestHooks, DropEmitsTheWindowsDropEvent) {
  // The 7 is not a string and is left out, while the markup in the file name passes through
  // unchanged.
  call("test_drop", Json::parse(R"({"paths": ["/x/<img src=x>.fits", 7], "x": 12, "y": 30})"));
  // A paths value that is not a list still produces an event, with no paths and with the missing
  // coordinates as 0.
  call("test_drop", Json::parse(R"({"paths": "not a list"})"));
  std::lock_guard lock(sink_->mutex_);
  ASSERT_EQ(sink_->events.size(), 2u);
  EXPECT_EQ(sink_->events[0].first, kDragDropEvent);
  EXPECT_EQ(sink_->events[0].second,
            Json::parse(R"({"kind": "drop", "position": {"x": 12, "y": 30}, "paths": ["/x/<img src=x>.fits"]})"));
  EXPECT_EQ(sink_->events[1].second,
            Json::parse(R"({"kind": "drop", "position": {"x": 0, "y": 0}, "paths": []})"));
}

TEST_F(TestHooks, MenuEmitsTheChosenItemOnly) {
  // Of the four, only "diagnostics" may reach the page. The quit item, the numeric id and the
  // missing id still get a reply, which call() checks, but emit nothing.
  for (const char* args : {R"({"id": "diagnostics"})", R"({"id": "std.quit"})", R"({"id": 3})", "{}"}) {
    call("test_menu", Json::parse(args));
  }
  std::lock_guard lock(sink_->mutex_);
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].first, kMenuEvent);
  EXPECT_EQ(sink_->events[0].second, Json("diagnostics"));
}

}  // namespace
}  // namespace nightloom::shell
