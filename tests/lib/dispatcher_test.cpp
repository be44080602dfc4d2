/*
 * Runs commands through a Dispatcher and checks the Reply: the exact refusal texts, the values
 * from handlers, and what is left behind when a handler throws. The command table fixes a
 * command's mode and argument types, so a test can swap in its own handler and still go through
 * the real argument checks. Sync commands answer on the calling thread, the others on the
 * BlockingPool. The fixture gives each of its tests a new state, sink and pool, and the pool has
 * to end before the data folder variable is restored.
 */
#include "lib/dispatcher.hpp"

#include <gmock/gmock.h>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <set>
#include <source_location>
#include <thread>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "crash/panic.hpp"
#include "lib/jobs.hpp"
#include "support/file_text.hpp"
#include "util/parallel.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps a copy of each emitted event in order. The lock is needed since a job's watcher can emit
// while the test thread reads.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Waits for a condition that another thread makes true; the bound (a
// minute) only keeps a broken build from hanging, however busy the machine.
template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check after the final sleep, so a condition that came true during it still counts.
  return f();
}

// A dispatcher over a fresh state, with the application-data folder pointed
// at a scratch folder so panic notes and breadcrumbs stay inside the test.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NIGHTLOOM_DATA_DIR");
    // Left without a value when the variable was not set, so TearDown can tell unset from set to
    // an empty text and restore either.
    if (old != nullptr) saved_env_ = old;
    ::setenv("NIGHTLOOM_DATA_DIR", data_.path().c_str(), 1);
  }
  void TearDown() override {
    // The pool ends first, while the variable still names the scratch folder, so that work
    // finishing at the end cannot write to the restored one.
    pool_.reset();
    if (saved_env_) {
      ::setenv("NIGHTLOOM_DATA_DIR", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("NIGHTLOOM_DATA_DIR");
    }
  }

  // Dispatchers made here share the fixture's state, sink and pool. The pool is bound at this
  // point, so a test that wants a different one has to replace pool_ before calling make().
  Dispatcher make(CommandHandlers handlers = builtin_command_handlers()) {
    return Dispatcher(CommandServices{state_, sink_}, *pool_, std::move(handlers));
  }

  // Blocks until the reply is there. A test that has to act while a command runs keeps the future
  // from d.call() instead.
  Reply call(Dispatcher& d, std::string command, Json args) {
    return d.call(std::move(command), std::move(args)).get();
  }

  // Declared first, so destroyed last: the folder outlives the state and the pool, whose tasks may
  // still use it.
  testsupport::TempDir data_;
  std::optional<std::string> saved_env_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<BlockingPool> pool_ = std::make_unique<BlockingPool>(8);
};

// Uses EXPECT, so a resolved reply is recorded as a failure and its value is still returned for
// the caller's comparison. The value can be a text or, as for install_downloaded_update, an
// object.
Json rejected_text(const Reply& r) {
  EXPECT_FALSE(r.resolved) << json::dump(r.value);
  return r.value;
}

// Checks the table against itself: names are unique, lookups return the entry itself, and the
// three mode counts add up to its size, 19 + 48 + 13 = 80. Adding a command means changing the
// size and one of the counts.
TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 80u);
  std::set<std::string_view> names;
  std::size_t sync = 0, task = 0, job = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
    sync += c.mode == CommandMode::sync;
    task += c.mode == CommandMode::task;
    job += c.mode == CommandMode::job;
    // Only commands that do real work on the pool carry a kind word.
    if (!c.kind.empty()) {
      EXPECT_NE(c.mode, CommandMode::sync) << c.name;
    }
    std::set<std::string_view> keys;
    for (const auto& a : c.args()) EXPECT_TRUE(keys.insert(a.key).second) << c.name << " " << a.key;
  }
  // Commands that wait for a session lock or walk folders run on the pool
  // (winjupos_name, solar_caption_facts, donation_preview, the selection and
  // calibration edits, disk_estimate, discover_sessions, unsupported_types);
  // of the development server's own, listing and removing a drop do too.
  EXPECT_EQ(sync, 19u);
  EXPECT_EQ(task, 48u);
  EXPECT_EQ(job, 13u);
  const CommandInfo* get_render = find_command("get_render");
  ASSERT_NE(get_render, nullptr);
  EXPECT_EQ(get_render->mode, CommandMode::task);
  EXPECT_EQ(get_render->kind, "Render");
  ASSERT_EQ(get_render->args().size(), 3u);
  EXPECT_EQ(get_render->args()[2].key, "maxEdge");
  EXPECT_EQ(get_render->args()[2].type, ArgType::u32);
  EXPECT_EQ(find_command("Get_render"), nullptr);
  EXPECT_EQ(find_command("get_render "), nullptr);
}

TEST_F(DispatcherTest, UnknownAndWrongCaseNamesAreNotFound) {
  auto d = make();
  for (const char* name : {"Foo", "Cancel_job", "CANCEL_JOB", "cancel_job ", ""}) {
    Invoke inv{name, Json::object(), nullptr};
    // The reply callback is null, so an unknown name has to be turned down through the return
    // value without calling it.
    EXPECT_FALSE(d.invoke_handler(inv)) << name;
    EXPECT_EQ(inv.command, name);  // left untouched
    EXPECT_EQ(rejected_text(call(d, name, Json::object())),
              Json(std::string("Command ") + name + " not found"));
  }
}

TEST_F(DispatcherTest, ArgumentRefusalsUseTheTableSentences) {
  auto d = make();
  // The arguments are kept as JSON text, because how a number is written matters: 2, 2.0 and 1e2
  // reach the checks as different kinds of number.
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // An integer out of range is refused with "invalid value", a value of the wrong kind with
  // "invalid type". 5000000000 is above the u32 limit of 4294967295. 18446744073709551616 is one
  // above the u64 limit, so the parser yields a floating point number and the refusal speaks of a
  // type. A null for a required key is a wrong type, not a missing key. The array [1,2] has no
  // keys, so the first one is reported missing.
  const Case cases[] = {
      {"set_frame_selection", R"({"sessionId":"s","index":0})",
       "command set_frame_selection missing required key selected"},
      {"frame_preview", R"({"sessionId":"s","index":-1,"maxEdge":10})",
       "invalid args `index` for command `frame_preview`: invalid value: integer `-1`, expected u64"},
      {"frame_preview", R"({"sessionId":"s","index":1.5,"maxEdge":10})",
       "invalid args `index` for command `frame_preview`: invalid type: floating point `1.5`, expected u64"},
      {"frame_preview", R"({"sessionId":"s","index":1e2,"maxEdge":10})",
       "invalid args `index` for command `frame_preview`: invalid type: floating point `100.0`, expected u64"},
      {"frame_preview", R"({"sessionId":"s","index":2.0,"maxEdge":10})",
       "invalid args `index` for command `frame_preview`: invalid type: floating point `2.0`, expected u64"},
      {"frame_preview", R"({"sessionId":"s","index":1,"maxEdge":5000000000})",
       "invalid args `maxEdge` for command `frame_preview`: invalid value: integer `5000000000`, expected u32"},
      {"frame_preview", R"({"sessionId":"s","index":18446744073709551616,"maxEdge":1})",
       "invalid args `index` for command `frame_preview`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"frame_preview", R"({"sessionId":"s","index":"3","maxEdge":1})",
       "invalid args `index` for command `frame_preview`: invalid type: string \"3\", expected u64"},
      // The first failing key in table order decides.
      {"frame_preview", R"({"index":-1})", "command frame_preview missing required key sessionId"},
      {"frame_preview", R"({"sessionId":7,"index":-1})",
       "invalid args `sessionId` for command `frame_preview`: invalid type: integer `7`, expected a string"},
      {"open_feedback_page", R"({"rating":300})",
       "invalid args `rating` for command `open_feedback_page`: invalid value: integer `300`, expected u8"},
      {"open_feedback_page", R"({"rating":-1})",
       "invalid args `rating` for command `open_feedback_page`: invalid value: integer `-1`, expected u8"},
      {"add_calibration_frames", R"({"sessionId":"s","role":"darks","paths":[],"replace":"yes"})",
       "invalid args `replace` for command `add_calibration_frames`: invalid type: string \"yes\", expected a boolean"},
      {"add_calibration_frames", R"({"sessionId":"s","role":"darks","paths":["a",2]})",
       "invalid args `paths` for command `add_calibration_frames`: invalid type: integer `2`, expected path string"},
      {"analyze_paths", R"({"paths":"a"})",
       "invalid args `paths` for command `analyze_paths`: invalid type: string \"a\", expected a sequence"},
      {"get_render", R"({"sessionId":"s","style":"Natural","maxEdge":1})",
       "invalid args `style` for command `get_render`: unknown variant `Natural`, expected one of `natural`, `enhanced`, `dramatic`"},
      {"get_render", R"({"sessionId":"s","style":null,"maxEdge":1})",
       "invalid args `style` for command `get_render`: invalid type: null, expected enum Style"},
      {"set_frame_selection", R"({"sessionId":null,"index":0,"selected":true})",
       "invalid args `sessionId` for command `set_frame_selection`: invalid type: null, expected a string"},
      {"set_frame", R"({"sessionId":"s","style":"natural","frame":null})",
       "invalid args `frame` for command `set_frame`: invalid type: null, expected struct Frame"},
      {"set_menu_labels", R"({"labels":null})",
       "invalid args `labels` for command `set_menu_labels`: invalid type: null, expected struct MenuLabels"},
      {"choose_open", R"({"options":null})",
       "invalid args `options` for command `choose_open`: invalid type: null, expected struct ChooserOptions"},
      {"remove_calibration_frames", R"({"sessionId":"s","role":null})",
       "invalid args `role` for command `remove_calibration_frames`: invalid type: null, expected string or map"},
      {"cancel_job", R"({"jobId":{"a":1}})",
       "invalid args `jobId` for command `cancel_job`: invalid type: map, expected a string"},
      {"cancel_job", R"([1,2])", "command cancel_job missing required key jobId"},
  };
  for (const auto& c : cases) {
    auto args = json::parse_strict(c.args);
    ASSERT_TRUE(args) << c.args;
    EXPECT_EQ(rejected_text(call(d, c.command, *args)), Json(c.expected)) << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTest, OptionalKeysAndExtraKeysAreAccepted) {
  // The handler reports what it read, so the test sees the parsed values.
  CommandHandlers h;
  h["add_calibration_frames"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    Json out = Json::object();
    out["role"] = a.value("role");
    out["paths"] = a.paths("paths");
    // Whether the key was given is asked first: the loop below expects an absent key and an
    // explicit null to read alike, as not given.
    out["replace"] = a.has("replace") ? Json(a.boolean("replace")) : Json("not given");
    return out;
  };
  h["frame_preview"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    return Json{a.integer("index"), a.integer("maxEdge")};
  };
  auto d = make(std::move(h));
  for (const char* args : {R"({"sessionId":"s","role":"darks","paths":["/a"]})",
                           R"({"sessionId":"s","role":"darks","paths":["/a"],"replace":null})"}) {
    Reply r = call(d, "add_calibration_frames", *json::parse_strict(args));
    ASSERT_TRUE(r.resolved) << json::dump(r.value);
    EXPECT_EQ(r.value["replace"], "not given");
    EXPECT_EQ(r.value["paths"], Json::array({"/a"}));
  }
  Reply given = call(d, "add_calibration_frames",
                     *json::parse_strict(
                         R"({"sessionId":"s","role":"flats","paths":[],"replace":true,"extra":1})"));
  ASSERT_TRUE(given.resolved);
  EXPECT_EQ(given.value["replace"], true);
  EXPECT_EQ(given.value["role"], "flats");
  // Boundaries of the integer types are accepted; a positive signed value too.
  Reply edge = call(d, "frame_preview",
                    Json{{"sessionId", "s"}, {"index", 18446744073709551615ull}, {"maxEdge", 4294967295u}});
  ASSERT_TRUE(edge.resolved) << json::dump(edge.value);
  // These are 2^64 - 1 and 2^32 - 1, the largest values of the two types, and must come back
  // unchanged.
  EXPECT_EQ(edge.value, (Json{18446744073709551615ull, 4294967295u}));
  // The literals 3 and 0 are stored as signed integers, unlike the unsigned ones above, and still
  // have to pass as u64 and u32.
  Reply signed_positive = call(d, "frame_preview", Json{{"sessionId", "s"}, {"index", 3}, {"maxEdge", 0}});
  ASSERT_TRUE(signed_positive.resolved);
  EXPECT_EQ(signed_positive.value, (Json{3, 0}));
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedAtTheFirstKey) {
  auto d = make();
  Reply r = d.call("cancel_job", RawBytes{{1, 2, 3}}).get();
  EXPECT_EQ(rejected_text(r),
            "command cancel_job expected a value for key jobId but the IPC call used a bytes payload");
  // Argument refusals stay texts even for commands whose own errors are objects.
  EXPECT_EQ(rejected_text(d.call("download_update", Json::object()).get()),
            "command download_update missing required key onEvent");
  // A command without arguments never looks at the payload.
  Reply info = d.call("system_info", RawBytes{{1}}).get();
  EXPECT_TRUE(info.resolved);
}

TEST_F(DispatcherTest, CommandsNotInThisBuildSayIt) {
  auto d = make();
  // A command of the table whose handler is missing says so.
  CommandHandlers without_stack = builtin_command_handlers();
  // Taking out the handler leaves the command in the table, so the name is known and the arguments
  // are checked before the reply says it is not available.
  without_stack.erase("stack_video");
  auto unbuilt = make(std::move(without_stack));
  EXPECT_EQ(rejected_text(call(unbuilt, "stack_video", Json{{"sessionId", "s"}, {"options", nullptr}})),
            "The stack_video command is not available in this build.");
  // The update commands reject with an object, also when missing.
  CommandHandlers without_update = builtin_command_handlers();
  without_update.erase("install_downloaded_update");
  auto partial = make(std::move(without_update));
  Json e = rejected_text(call(partial, "install_downloaded_update", Json::object()));
  EXPECT_EQ(e, (Json{{"code", "other"}, {"message", "The install_downloaded_update command is not available in this build."}}));
  // With good arguments, every command of the table without a handler in
  // this build says so, and none of them pretends to succeed.
  const auto builtins = builtin_command_handlers();
  // Builds arguments that pass the checks for each type, so that the missing handler is the reason
  // for the rejection and not a missing or wrong argument.
  for (const auto& c : command_table()) {
    Json args = Json::object();
    for (const auto& a : c.args()) {
      switch (a.type) {
        case ArgType::text: args[std::string(a.key)] = "x"; break;
        case ArgType::paths: args[std::string(a.key)] = Json::array({"/p"}); break;
        case ArgType::u64:
        case ArgType::u32:
        case ArgType::u8: args[std::string(a.key)] = 1; break;
        case ArgType::boolean: args[std::string(a.key)] = true; break;
        case ArgType::style: args[std::string(a.key)] = "enhanced"; break;
        case ArgType::record: args[std::string(a.key)] = Json::object(); break;
        case ArgType::record_list: args[std::string(a.key)] = Json::array(); break;
        case ArgType::channel: args[std::string(a.key)] = "channel"; break;
      }
    }
    // Commands with a handler are skipped: they would run for real with these made-up values.
    if (builtins.contains(c.name)) continue;
    Reply r = call(d, std::string(c.name), args);
    ASSERT_FALSE(r.resolved) << c.name;
    const std::string expected = not_available_message(c.name);
    if (r.value.is_object()) {
      EXPECT_EQ(r.value["message"], expected) << c.name;
    } else {
      EXPECT_EQ(r.value, expected) << c.name;
    }
  }
}

// Record arguments are referred to, never copied: a copy of a value nested
// 100,000 deep recurses once per level and runs a thread out of stack.
TEST_F(DispatcherTest, DeeplyNestedRecordsAreReadWithoutCopying) {
  auto d = make();
  // Builds the nesting in a loop, without recursion. The pointer inner stays valid because each
  // array gets just one element, so nothing moves after back() is taken. The loop starts at 1
  // because root is the first of the 100000 levels.
  auto deep = [] {
    Json root = Json::array();
    Json* inner = &root;
    for (int i = 1; i < 100000; ++i) {
      inner->push_back(Json::array());
      inner = &inner->back();
    }
    return root;
  };
  Json sync_args = Json::object();
  sync_args["sessionId"] = "s";
  // The temporary is moved into place and the whole object is later moved into the call, so the
  // test makes no deep copy of its own.
  sync_args["role"] = deep();
  EXPECT_EQ(rejected_text(call(d, "remove_calibration_frames", std::move(sync_args))),
            "invalid args `role` for command `remove_calibration_frames`: invalid type: sequence, "
            "expected enum CalibrationRole");
  Json task_args = Json::object();
  task_args["sessionId"] = "s";
  task_args["style"] = "natural";
  task_args["frame"] = deep();
  EXPECT_EQ(rejected_text(call(d, "set_frame", std::move(task_args))),
            "invalid args `frame` for command `set_frame`: invalid type: sequence, expected u8");
}

TEST_F(DispatcherTest, BuiltInCommands) {
  auto d = make();
  // An unknown job is an answer and not an error: cancelling gives false and the status is null.
  Reply none = call(d, "cancel_job", Json{{"jobId", "nope"}});
  ASSERT_TRUE(none.resolved);
  EXPECT_EQ(none.value, false);
  EXPECT_EQ(call(d, "job_status", Json{{"jobId", "nope"}}).value, nullptr);

  auto job = create_job(*state_, 4);
  Reply status = call(d, "job_status", Json{{"jobId", job->id}});
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value["jobId"], job->id);
  EXPECT_EQ(status.value["status"], "queued");
  EXPECT_EQ(status.value["totalFiles"], 4);

  Reply cancelled = call(d, "cancel_job", Json{{"jobId", job->id}});
  EXPECT_EQ(cancelled.value, true);
  // The test's pointer and the table share one job, so the cancel through the command shows here
  // and in the next status.
  EXPECT_TRUE(job->is_cancelled());
  EXPECT_EQ(call(d, "job_status", Json{{"jobId", job->id}}).value["status"], "cancelled");

  Reply closed = call(d, "close_session", Json{{"sessionId", "unknown"}});
  ASSERT_TRUE(closed.resolved);
  EXPECT_EQ(closed.value, nullptr);

  Reply info = call(d, "system_info", Json::object());
  ASSERT_TRUE(info.resolved);
  ASSERT_TRUE(info.value.is_object());
  std::vector<std::string> keys;
  // The keys are collected in the order the object holds them, so the order is checked as well as
  // the names.
  for (auto& [k, v] : info.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "threads", "platform", "arch", "enhanceService"}));
  EXPECT_TRUE(info.value["enhanceService"].is_boolean());
  EXPECT_EQ(info.value["version"], NIGHTLOOM_VERSION);
  EXPECT_GE(info.value["threads"].get<unsigned>(), 1u);
  // A cap from the environment would change the number, so the exact comparison is made just
  // without one.
  if (!par::environment_thread_cap()) {
    // Without the user's cap, the processors the system is configured with,
    // however narrow the pool or this process's affinity.
    EXPECT_EQ(info.value["threads"], ::sysconf(_SC_NPROCESSORS_CONF));
    par::ThreadLimit one(1);
    EXPECT_EQ(call(d, "system_info", Json::object()).value["threads"], ::sysconf(_SC_NPROCESSORS_CONF));
  }
  EXPECT_EQ(info.value["platform"], "linux");
}

// A command runs with the page that sent it as its thread's caller, on the
// answering lane and on the pool alike, and a job it makes records it.
TEST(DispatcherCaller, ACommandRunsAsItsSendersAndItsJobRecordsIt) {
  auto state = std::make_shared<AppState>();
  BlockingPool pool(2);
  CommandHandlers handlers = builtin_command_handlers();
  // The mode comes from the table, so this replaced handler still runs as a sync command on the
  // calling thread, while frame_preview below runs on the pool.
  handlers["system_info"] = [](const CommandServices&, const CommandArgs&) -> CommandResult {
    return Json(current_caller());
  };
  handlers["frame_preview"] = [](const CommandServices& s, const CommandArgs&) -> CommandResult {
    const auto job = create_job(*s.state, 0);
    return Json(job->caller);
  };
  Dispatcher d(CommandServices{state, nullptr}, pool, std::move(handlers));
  // The empty page comes second, so a pool thread that kept page-7 from the round before could
  // show up.
  for (const std::string page : {"page-7", ""}) {
    // Each page gets new promises, as a promise can be set just once. The get() calls below wait
    // for both replies, so these arrive while the captured promises are still alive.
    std::promise<Reply> sync, task;
    d.dispatch(Invoke{"system_info", Json::object(), [&sync](Reply r) { sync.set_value(std::move(r)); }, page});
    d.dispatch(Invoke{"frame_preview", Json{{"sessionId", "s"}, {"index", 0}, {"maxEdge", 0}},
                      [&task](Reply r) { task.set_value(std::move(r)); }, page});
    EXPECT_EQ(sync.get_future().get().value, page);
    EXPECT_EQ(task.get_future().get().value, page);
  }
  EXPECT_EQ(current_caller(), "") << "nothing is left on the calling thread";
}

TEST_F(DispatcherTest, TakeCrashReportCommandConsumesTheNote) {
  {
    // The stream is a temporary and closes at the end of the statement, so the note is complete
    // before the command reads it. The spaces in front and the line end are gone from the expected
    // text.
    std::ofstream(data_.path() / "last-crash.txt") << "  Nightloom 0.1.0 panicked at a.cpp:1: x\n";
  }
  auto d = make();
  Reply r = call(d, "take_crash_report", Json::object());
  ASSERT_TRUE(r.resolved);
  EXPECT_EQ(r.value, "Nightloom 0.1.0 panicked at a.cpp:1: x");
  EXPECT_FALSE(fs::exists(data_.path() / "last-crash.txt"));
  EXPECT_EQ(call(d, "take_crash_report", Json::object()).value, nullptr);
}

TEST(CommandFailedMessage, PanicAndOtherFailures) {
  // The description decides the wording: one that tells of a panic gives the long sentence with
  // the description in brackets, a cancellation the short one.
  EXPECT_EQ(command_failed_message("Render", "task 7 panicked with message \"boom\""),
            "Render stopped unexpectedly and this session was abandoned. Everything else is "
            "unaffected. Please send us the file that caused it, and the diagnostic report. "
            "(task 7 panicked with message \"boom\")");
  EXPECT_EQ(command_failed_message("Export", "task 3 was cancelled"),
            "Export could not be completed: task 3 was cancelled");
  EXPECT_EQ(task_panic_description(12, std::nullopt), "task 12 panicked");
  // Quotes and the line end inside the message are escaped, so the description stays on one line.
  EXPECT_EQ(task_panic_description(2, std::string("say \"hi\"\n")),
            "task 2 panicked with message \"say \\\"hi\\\"\\n\"");
}

TEST_F(DispatcherTest, ThrowingRenderWorkerRunsTheHooksAndRejectsWithThePanicText) {
  // Puts the previous hook back when the test ends; the hook is shared by the whole process.
  crash::ScopedPanicHook restore;
  std::vector<std::string> order;
  // The chain as start-up and setup build it, with the default report
  // replaced by a recorder.
  crash::set_panic_hook(crash::make_report_task_panic(crash::make_panic_hook(
      NIGHTLOOM_VERSION, [&](const crash::PanicInfo&) { order.push_back("default"); })));

  // Set by the handler on the same source line as the panic, so its file and line equal those in
  // the report. The captures by reference hold because call() waits for the reply.
  std::source_location where;
  CommandHandlers h;
  h["get_render"] = [&](const CommandServices&, const CommandArgs&) -> CommandResult {
    where = std::source_location::current(); crash::panic("the render broke");
  };
  auto d = make(std::move(h));
  ::testing::internal::CaptureStderr();
  Reply r = call(d, "get_render", Json{{"sessionId", "s"}, {"style", "natural"}, {"maxEdge", 640}});
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string text = rejected_text(r).get<std::string>();
  EXPECT_THAT(text, StartsWith("Render stopped unexpectedly and this session was abandoned. "
                               "Everything else is unaffected. Please send us the file that "
                               "caused it, and the diagnostic report. (task "));
  EXPECT_THAT(text, testing::EndsWith(" panicked with message \"the render broke\")"));

  const std::string loc = fmt::format("{}:{}", where.file_name(), where.line());
  EXPECT_THAT(err, HasSubstr("Nightloom: a task failed at " + loc + ": panicked at " + loc + ":"));
  EXPECT_THAT(err, HasSubstr(":\nthe render broke\n"));
  EXPECT_EQ(order, std::vector<std::string>{"default"});

  const std::string note = testsupport::read_whole_file(data_.path() / "last-crash.txt");
  EXPECT_EQ(note, fmt::format("Nightloom {} panicked at {}: the render broke", NIGHTLOOM_VERSION, loc));
}

TEST_F(DispatcherTest, NonTextPayloadAndCommandsWithoutKind) {
  crash::ScopedPanicHook restore;
  // A hook that does nothing keeps the expected panics from printing or leaving a note.
  crash::set_panic_hook([](const crash::PanicInfo&) {});
  CommandHandlers h;
  // An int is no std::exception and no text, so there is no message to quote and the description
  // ends after "panicked".
  h["generate_starless"] = [](const CommandServices&, const CommandArgs&) -> CommandResult { throw 42; };
  h["check_update"] = [](const CommandServices&, const CommandArgs&) -> CommandResult {
    throw std::runtime_error("offline");
  };
  // The command cancel_job is sync and has no task number, so the text names the command instead.
  h["cancel_job"] = [](const CommandServices&, const CommandArgs&) -> CommandResult {
    throw std::runtime_error("sync");
  };
  auto d = make(std::move(h));
  const std::string a =
      rejected_text(call(d, "generate_starless", Json{{"sessionId", "s"}, {"style", "dramatic"}}));
  EXPECT_THAT(a, StartsWith("Render stopped unexpectedly"));
  EXPECT_THAT(a, testing::MatchesRegex(".*\\(task [0-9]+ panicked\\)$"));
  // Without a kind word the runtime's description is the answer.
  EXPECT_THAT(rejected_text(call(d, "check_update", Json::object())).get<std::string>(),
              testing::MatchesRegex("^task [0-9]+ panicked with message \"offline\"$"));
  EXPECT_EQ(rejected_text(call(d, "cancel_job", Json{{"jobId", "x"}})),
            "command cancel_job panicked with message \"sync\"");
}

TEST_F(DispatcherTest, ThrowingJobWorkerLeavesNoJobBehind) {
  crash::ScopedPanicHook restore;
  crash::set_panic_hook(crash::make_panic_hook(NIGHTLOOM_VERSION, nullptr));
  std::promise<std::string> job_id;
  CommandHandlers h;
  h["create_image"] = [&](const CommandServices& s, const CommandArgs&) -> CommandResult {
    // The job's place in the table is tied to run. The throw below unwinds it without finish(),
    // and that must be enough to take the job out.
    JobRun run(s, 10);
    set_job_stage(run.job(), JobStage::stacking);
    // The watcher's breadcrumb as it would stand after a few seconds.
    std::ofstream(breadcrumb_file_name(data_.path(), run.id())) << "Nightloom was at: Stacking";
    // The id is handed out through a promise, because the rejection carries no job id.
    job_id.set_value(run.id());
    throw std::runtime_error("out of frames");
  };
  auto d = make(std::move(h));
  Reply r = call(d, "create_image", Json{{"sessionId", "s"}, {"options", nullptr}});
  EXPECT_THAT(rejected_text(r).get<std::string>(),
              StartsWith("Processing stopped unexpectedly and this session was abandoned."));
  const std::string id = job_id.get_future().get();
  // The reply has arrived, so the job must be gone already; the breadcrumb is removed by the
  // watcher in its own time and is waited for below.
  EXPECT_EQ(state_->jobs.size(), 0u);
  EXPECT_EQ(find_job(*state_, id), nullptr);
  EXPECT_THAT(testsupport::read_whole_file(data_.path() / "last-crash.txt"), HasSubstr(": out of frames"));
  // Its watcher ends and takes the breadcrumb with it, so the next start
  // reports no crash for it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(breadcrumb_file_name(data_.path(), id)); }));
}

// A watcher that cannot start (no thread to be had) ends the job as failed
// and takes it out of the table; the command reports the failure.
TEST_F(DispatcherTest, JobWhoseWatcherCannotStartLeavesTheTable) {
  crash::ScopedPanicHook restore;
  crash::set_panic_hook(crash::make_panic_hook(NIGHTLOOM_VERSION, nullptr));
  std::shared_ptr<Job> seen;
  const WatchStarter no_thread = [&](std::shared_ptr<EventSink>, std::shared_ptr<const AppState> state,
                                     std::string id) {
    // Finding the job here shows that it enters the table before its watcher is started. The
    // pointer also keeps the job readable after its removal.
    seen = find_job(*state, id);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread");
  };
  CommandHandlers h;
  h["analyze_video"] = [&](const CommandServices& s, const CommandArgs&) -> CommandResult {
    // The exception from the starter leaves the constructor, so the return isn't reached and the
    // failure becomes the command's rejection.
    JobRun run(s, 1, no_thread);
    return Json(run.id());
  };
  auto d = make(std::move(h));
  Reply r = call(d, "analyze_video", Json{{"path", "/v.ser"}});
  EXPECT_THAT(rejected_text(r).get<std::string>(),
              StartsWith("Analysis stopped unexpectedly and this session was abandoned."));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(snapshot_job_status(*seen).status, JobState::failed);
  EXPECT_EQ(state_->jobs.size(), 0u);
  EXPECT_EQ(find_job(*state_, seen->id), nullptr);
}

TEST_F(DispatcherTest, FinishedJobReportsProgressAndLeavesTheTable) {
  CommandHandlers h;
  auto sink = sink_;
  h["analyze_video"] = [sink](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    JobRun run(s, 1);
    set_job_stage(run.job(), JobStage::analyzing);
    // The watcher reports the job at work before it ends.
    EXPECT_TRUE(eventually([&] { return !sink->events().empty(); }));
    run.finish(true);
    return Json{{"jobId", run.id()}, {"path", a.text("path")}};
  };
  auto d = make(std::move(h));
  Reply r = call(d, "analyze_video", Json{{"path", "/v.ser"}});
  ASSERT_TRUE(r.resolved);
  const std::string id = r.value["jobId"];
  EXPECT_EQ(state_->jobs.size(), 0u);
  auto events = sink_->events();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(events.empty());
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "nightloom://job-progress");
    EXPECT_EQ(payload["jobId"], id);
  }
}

TEST_F(DispatcherTest, TasksSettleInTheOrderTheyFinish) {
  // Holds the first command on its pool thread until the second has been recorded, which fixes the
  // order without sleeping. It takes two pool threads, or the second command would never start.
  std::latch second_done(1);
  std::mutex m;
  std::vector<std::string> settled;
  CommandHandlers h;
  h["get_before"] = [&](const CommandServices&, const CommandArgs& a) -> CommandResult {
    if (a.text("sessionId") == "first") second_done.wait();
    return Json(a.text("sessionId"));
  };
  auto d = make(std::move(h));
  std::latch both(2);
  // Adds to the list before counting down, so both entries are there once both.wait() returns. The
  // lock covers replies that arrive on different threads.
  auto record = [&](Reply r) {
    std::lock_guard lock(m);
    settled.push_back(r.value.get<std::string>());
    both.count_down();
  };
  d.dispatch(Invoke{"get_before", Json{{"sessionId", "first"}, {"maxEdge", 1}}, record});
  d.dispatch(Invoke{"get_before", Json{{"sessionId", "second"}, {"maxEdge", 1}}, [&](Reply r) {
                      // Recording comes before the latch opens; the other way round the first
                      // command could be recorded ahead of it.
                      record(std::move(r));
                      second_done.count_down();
                    }});
  both.wait();
  EXPECT_EQ(settled, (std::vector<std::string>{"second", "first"}));
}

TEST_F(DispatcherTest, SyncCommandsSettleBeforeTheCallReturns) {
  auto d = make();
  bool settled = false;
  // A plain bool is enough, as the reply runs on this thread before dispatch() returns.
  d.dispatch(Invoke{"job_status", Json{{"jobId", "x"}}, [&](Reply) { settled = true; }});
  EXPECT_TRUE(settled);
}

TEST_F(DispatcherTest, TasksNotStartedWhenThePoolEndsAreCancelled) {
  // One thread, blocked: the next task is still queued when the pool ends.
  pool_ = std::make_unique<BlockingPool>(1);
  std::latch release(1);
  std::latch started(1);
  // The handler may run for more than one task, but the latch may be counted down just once from
  // 1; exchange() lets the first run through alone.
  std::atomic<bool> any_started{false};
  CommandHandlers h;
  h["assess_dither"] = [&](const CommandServices&, const CommandArgs&) -> CommandResult {
    if (!any_started.exchange(true)) started.count_down();
    release.wait();
    return Json(nullptr);
  };
  h["check_update"] = [](const CommandServices&, const CommandArgs&) -> CommandResult { return Json(1); };
  auto d = make(std::move(h));
  auto first = d.call("assess_dither", Json{{"sessionId", "s"}});
  // Waits until the first task holds the only thread, so the next two surely stay queued.
  started.wait();
  auto queued = d.call("assess_dither", Json{{"sessionId", "s"}});
  auto queued_plain = d.call("check_update", Json::object());
  // Ending the pool waits for the running task, so it happens on another thread while this one
  // reads the cancelled replies.
  std::thread ender([&] { pool_.reset(); });
  // The only worker is held by the first task, so only the ending pool can
  // settle the queued ones.
  const Reply q = queued.get();
  const Reply p = queued_plain.get();
  // Opened after both replies are in: earlier, the freed thread could have taken a queued task.
  release.count_down();
  ender.join();
  EXPECT_TRUE(first.get().resolved);
  ASSERT_FALSE(q.resolved);
  // Assessment is the kind word of assess_dither and 2 its place in the order of posting;
  // check_update has no kind word, so its bare description is the answer.
  EXPECT_THAT(q.value.get<std::string>(),
              testing::MatchesRegex("^Assessment could not be completed: task 2 was cancelled$"));
  ASSERT_FALSE(p.resolved);
  EXPECT_EQ(p.value, "task 3 was cancelled");
}

}  // namespace
}  // namespace nightloom
