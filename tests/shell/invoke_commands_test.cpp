#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "shell/serve_commands.hpp"
#include "shell/shell_commands.hpp"

namespace nightloom::shell {
namespace {

// `nightloom --invoke` offers every command of the table: none of them
// answers that it is not part of this build.
TEST(InvokeCommands, EveryCommandOfTheTableHasAHandler) {
  const CommandHandlers handlers = invoke_command_handlers();
  for (const CommandInfo& c : command_table()) {
    EXPECT_TRUE(handlers.contains(c.name)) << c.name;
  }
}

// The shell's own commands answer from the command line: the ones that need
// no window work as under --serve, the file dialogs say what they need.
TEST(InvokeCommands, ShellCommandsAnswerWithoutAWindow) {
  BlockingPool pool;
  Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool, invoke_command_handlers());
  struct Case {
    const char* command;
    const char* args;
  };
  const Case dialogs[] = {
      {"choose_open", R"({"options":{}})"},
      {"choose_save", R"({"options":{"directory":true}})"},
      {"pick_session_folder", R"({"title":"Session"})"},
  };
  for (const Case& c : dialogs) {
    const Reply r = d.call(c.command, Json::parse(c.args)).get();
    EXPECT_FALSE(r.resolved) << c.command;
    EXPECT_EQ(r.value, needs_window_message(c.command));
  }
  // The browser page's own commands need the development server.
  for (const std::string_view name : kServeOnlyCommands) {
    const Reply r = d.call(std::string(name), Json::parse(R"({"path":"/","id":1,"totalBytes":1,"dropId":"x"})")).get();
    EXPECT_FALSE(r.resolved) << name;
    EXPECT_EQ(r.value, needs_serve_message(name)) << name;
  }
  // The window answers the same, rather than calling them missing.
  Dispatcher window(CommandServices{std::make_shared<AppState>(), nullptr}, pool,
                    shell_command_handlers(headless_platform()));
  for (const std::string_view name : kServeOnlyCommands) {
    const Reply r = window.call(std::string(name), Json::parse(R"({"path":"/","id":1,"totalBytes":1,"dropId":"x"})")).get();
    EXPECT_FALSE(r.resolved) << name;
    EXPECT_EQ(r.value, needs_serve_message(name)) << name;
  }
  EXPECT_EQ(needs_window_message("choose_open"),
            "The choose_open command shows a file dialog, so it needs the window or --serve.");

  const Reply settings = d.call("page_settings", Json::object()).get();
  ASSERT_TRUE(settings.resolved) << settings.value;
  EXPECT_TRUE(settings.value.contains("reportsUrl"));
  const Reply key = d.call("uninstall_key_hash", Json::object()).get();
  EXPECT_TRUE(key.resolved) << key.value;
  // The menu is kept, as under --serve, and shown nowhere.
  const Reply menu = d.call("set_menu_labels", Json::parse(R"({"labels":{"help":"X"}})")).get();
  EXPECT_TRUE(menu.resolved) << menu.value;
  EXPECT_EQ(menu.value, Json(nullptr));
}

}  // namespace
}  // namespace nightloom::shell
