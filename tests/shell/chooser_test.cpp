/*
 * Tests the file chooser from its JSON options to the reply a command returns.
 * read_chooser_options turns JSON into ChooserOptions, plan_file_dialog turns those and a dialog
 * kind into a DialogPlan, and ChooserGate hands the plan to a presenter and waits for its
 * DialogReply. The last test runs the shell commands through a Dispatcher with a scripted platform
 * in place of real dialogs. Results have three outcomes: chosen paths, an empty answer for a
 * cancelled dialog, and an error.
 */
#include "chooser/chooser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "shell/shell_commands.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::chooser {
namespace {

TEST(ChooserOptions, ReadsFieldsAndRefusesBadOnes) {
  auto all = read_chooser_options(Json::parse(
      R"({"title":"Pick","filters":[{"name":"FITS","extensions":["fit","fits"]}],"directory":true,"multiple":true,"defaultPath":"/tmp/x"})"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->title, "Pick");
  ASSERT_EQ(all->filters.size(), 1u);
  EXPECT_EQ(all->filters[0].extensions, (std::vector<std::string>{"fit", "fits"}));
  EXPECT_TRUE(all->directory && all->multiple);
  EXPECT_EQ(all->default_path, "/tmp/x");

  // Options and filters may also come as arrays, read by position: title, filters, directory,
  // multiple. The default path is left off the end here, and that is accepted.
  auto arr = read_chooser_options(Json::parse(R"(["T", [["PNG", ["png"]]], false, true])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->filters[0].name, "PNG");
  EXPECT_TRUE(arr->multiple);

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"filters":[{"name":"FITS"}]})", "missing field `extensions`"},
      {R"({"filters":[{"extensions":["a"]}]})", "missing field `name`"},
      {R"({"filters":[3]})", "invalid type: integer `3`, expected struct ChooserFilter"},
      {R"({"filters":{}})", "invalid type: map, expected a sequence"},
      {R"({"directory":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"title":7})", "invalid type: integer `7`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct ChooserOptions"},
  };
  // Messages are compared whole, so their wording is part of the contract.
  for (const Case& c : cases) {
    auto r = read_chooser_options(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PlanFileDialog, DialogTypeFromKindDirectoryAndMultiple) {
  struct Case {
    DialogKind kind;
    bool directory, multiple;
    DialogAction action;
  } cases[] = {
      {DialogKind::open, false, false, DialogAction::open_file},
      {DialogKind::open, false, true, DialogAction::open_files},
      {DialogKind::open, true, false, DialogAction::open_folder},
      {DialogKind::open, true, true, DialogAction::open_folders},
      {DialogKind::save, true, true, DialogAction::save},
  };
  // The two flags select among the four open actions, but a save stays a save even with both set.
  for (const Case& c : cases) {
    ChooserOptions o;
    o.directory = c.directory;
    o.multiple = c.multiple;
    EXPECT_EQ(plan_file_dialog(o, c.kind).action, c.action);
  }
}

TEST(PlanFileDialog, DefaultPathDecidesFolderAndName) {
  testsupport::TempDir dir;
  ChooserOptions o;
  // The file itself is never created: an existing parent is enough to set the start folder.
  o.default_path = (dir.path() / "stack.tif").string();
  DialogPlan in_folder = plan_file_dialog(o, DialogKind::save);
  EXPECT_EQ(in_folder.start_folder, dir.path());
  EXPECT_EQ(in_folder.proposed_name, "stack.tif");

  // A missing parent loses only the start folder; the name is still proposed.
  o.default_path = (dir.path() / "missing" / "stack.tif").string();
  DialogPlan no_folder = plan_file_dialog(o, DialogKind::save);
  EXPECT_FALSE(no_folder.start_folder);
  EXPECT_EQ(no_folder.proposed_name, "stack.tif");

  // An existing folder is where the dialog starts, not a name to propose.
  o.default_path = dir.path().string();
  DialogPlan folder = plan_file_dialog(o, DialogKind::open);
  EXPECT_EQ(folder.start_folder, dir.path());
  EXPECT_FALSE(folder.proposed_name);
}

TEST(PlanFileDialog, LastComponentIgnoresTrailingSeparatorsAndDotComponents) {
  testsupport::TempDir dir;
  ChooserOptions o;
  // A folder still to be made, written with a trailing separator: its name
  // is proposed and the dialog starts in the existing parent.
  o.default_path = (dir.path() / "new-stack").string() + "/";
  DialogPlan trailing = plan_file_dialog(o, DialogKind::save);
  EXPECT_EQ(trailing.start_folder, dir.path());
  EXPECT_EQ(trailing.proposed_name, "new-stack");

  o.default_path = (dir.path() / "missing").string() + "/./out.tif";
  DialogPlan dotted = plan_file_dialog(o, DialogKind::save);
  EXPECT_FALSE(dotted.start_folder);
  EXPECT_EQ(dotted.proposed_name, "out.tif");

  // ".." names no file, so no name is proposed.
  o.default_path = (dir.path() / "missing" / "..").string();
  DialogPlan up = plan_file_dialog(o, DialogKind::save);
  EXPECT_FALSE(up.proposed_name);
}

TEST(ChooserGate, OneDialogAtATimeAndFailures) {
  ChooserGate gate;
  std::promise<DialogReply> shown;
  // await_dialog blocks until its reply is used, so the first dialog needs its own thread. The
  // presenter passes the reply out through the promise, which leaves this thread to decide when to
  // answer.
  auto first = std::async(std::launch::async, [&] {
    return gate.await_dialog(DialogPlan{}, [&](DialogPlan, DialogReply r) {
      shown.set_value(std::move(r));
      return true;
    });
  });
  // Waiting for the promise guarantees that the first dialog has been presented before the gate is
  // checked.
  DialogReply reply = shown.get_future().get();
  ASSERT_TRUE(gate.is_open());
  bool second_presented = false;
  // A second request while one is open returns at once and its presenter is not called, so it can
  // run on this thread without blocking.
  AwaitResult second = gate.await_dialog(DialogPlan{}, [&](DialogPlan, DialogReply) {
    second_presented = true;
    return true;
  });
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // null, as if cancelled
  EXPECT_FALSE(second_presented);
  reply(std::vector<std::string>{"/a", "/b"});
  reply(std::vector<std::string>{"/ignored"});  // one-shot
  AwaitResult got = first.get();
  ASSERT_TRUE(got && *got);
  // The first star unwraps the success value, the second the optional inside it.
  EXPECT_EQ(**got, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(gate.is_open());

  AwaitResult refused = gate.await_dialog(DialogPlan{}, [](DialogPlan, DialogReply) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kChooserFailure);
  EXPECT_FALSE(gate.is_open());

  // The main thread dropped the reply without answering.
  AwaitResult dropped = gate.await_dialog(DialogPlan{}, [](DialogPlan, DialogReply) { return true; });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), kChooserFailure);
  EXPECT_FALSE(gate.is_open());
}

// A scripted platform: answers each dialog from a queue and records its plan.
struct ScriptedPlatform final : shell::ShellPlatform {
  // One answer must be queued for each expected dialog, since present_dialog takes the front
  // without checking for an empty queue.
  std::vector<DialogAnswer> answers;
  std::vector<DialogPlan> plans;
  std::expected<void, std::string> set_menu(const MenuBar&) override { return {}; }
  bool present_dialog(DialogPlan plan, DialogReply reply) override {
    plans.push_back(plan);
    DialogAnswer a = answers.front();
    answers.erase(answers.begin());
    // The reply is given before present_dialog returns, so the waiting side must accept an answer
    // that arrives that early.
    reply(std::move(a));
    return true;
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

TEST(ChooserCommands, RepliesByCommand) {
  auto platform = std::make_shared<ScriptedPlatform>();
  // Used in call order: an open, a cancelled open, a save and a folder pick. An open returns an
  // array even for one path, a save or folder pick returns a bare string, and a cancel returns
  // null.
  platform->answers = {std::vector<std::string>{"/x/a.fit"}, std::nullopt,
                       std::vector<std::string>{"/x/out.tif"}, std::vector<std::string>{"/x/s"}};
  BlockingPool pool;
  Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool,
               shell::shell_command_handlers(platform));
  EXPECT_EQ(d.call("choose_open", Json::parse(R"({"options":{}})")).get().value,
            Json::parse(R"(["/x/a.fit"])"));
  EXPECT_EQ(d.call("choose_open", Json::parse(R"({"options":{}})")).get().value, Json(nullptr));
  EXPECT_EQ(d.call("choose_save", Json::parse(R"({"options":{"directory":true}})")).get().value,
            "/x/out.tif");
  EXPECT_EQ(platform->plans[2].action, DialogAction::save);
  // This command takes its title at the top level, not inside an options object.
  Reply folder = d.call("pick_session_folder", Json::parse(R"({"title":"Session"})")).get();
  EXPECT_EQ(folder.value, "/x/s");
  EXPECT_EQ(platform->plans[3].action, DialogAction::open_folder);
  EXPECT_EQ(platform->plans[3].title, "Session");

  Reply bad = d.call("choose_open", Json::parse(R"({"options":{"filters":[{"name":"x"}]}})")).get();
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.value, "invalid args `options` for command `choose_open`: missing field `extensions`");
  // Still four plans, so the bad options were refused before any dialog was asked for.
  EXPECT_EQ(platform->plans.size(), 4u);

  // Without a window no dialog can be shown.
  Dispatcher headless(CommandServices{std::make_shared<AppState>(), nullptr}, pool,
                      shell::shell_command_handlers(shell::headless_platform()));
  Reply none = headless.call("choose_open", Json::parse(R"({"options":{}})")).get();
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.value, kChooserFailure);
}

}  // namespace
}  // namespace nightloom::chooser
