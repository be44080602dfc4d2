/*
 * Checks how the app's menu bar is built from translated labels and how it reaches the platform.
 * Labels are read from JSON, missing ones fall back to English defaults, and build_app_menu puts
 * the entries into an existing Help menu or appends a new menu. Further tests follow a click on an
 * entry to the event it sends, and the set_menu_labels command from the dispatcher to a fake
 * platform that records installed bars or refuses them.
 */
#include "lib/menu.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lib/dispatcher.hpp"
#include "shell/shell_commands.hpp"

namespace nightloom {
namespace {

// No lock is needed here: on_menu_event is called directly, and its events are read on the same
// thread.
struct RecordingSink final : EventSink {
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view name, const Json& payload) override {
    events.emplace_back(std::string(name), payload);
  }
};

// Returns a reference into `bar`, so the bar must live as long as the result is used. A prefix is
// enough because the text may carry trailing marks.
const MenuEntry& help_menu(const MenuBar& bar) {
  for (const MenuEntry& m : bar.menus) {
    if (m.text.starts_with("Help")) return m;
  }
  // Throwing fails the test with a clear reason, where a reference to nothing could not be
  // returned.
  throw std::logic_error("no Help menu");
}

std::vector<std::string> ids_and_texts(const MenuEntry& menu) {
  std::vector<std::string> out;
  for (const MenuEntry& e : menu.children) {
    // Separators appear as "---", so a comparison also checks where the groups are divided.
    out.push_back(e.kind == MenuEntry::Kind::separator ? "---" : e.id + "=" + e.text);
  }
  return out;
}

TEST(MenuLabels, MissingKeysKeepDefaultsAndUnknownKeysAreIgnored) {
  auto empty = read_menu_labels(Json::object());
  ASSERT_TRUE(empty);
  const MenuBar defaults = build_app_menu(*empty).value();
  EXPECT_EQ(ids_and_texts(help_menu(defaults)),
            (std::vector<std::string>{"help=Nightloom Help", "help-terms=What the words mean",
                                      "help-shortcuts=Keyboard shortcuts", "---",
                                      "updates=Check for updates…", "diagnostics=Diagnostic report…",
                                      "---", "uninstall=Uninstall Nightloom…"}));

  auto only_help = read_menu_labels(Json::parse(R"({"help":"X","colour":"ignored"})"));
  ASSERT_TRUE(only_help);
  // The temporary bar lives to the end of this statement, and the strings are copied out before it
  // goes.
  auto items = ids_and_texts(help_menu(build_app_menu(*only_help).value()));
  EXPECT_EQ(items[0], "help=X");
  EXPECT_EQ(items[1], "help-terms=What the words mean");
  EXPECT_EQ(items.back(), "uninstall=Uninstall Nightloom…");
}

TEST(MenuLabels, ArrayFormAndTypeErrors) {
  // An array fills the labels by position: the first is the title of the menu, the second its
  // first entry. Positions not given keep their defaults, as the uninstall text shows.
  auto arr = read_menu_labels(Json::parse(R"(["Aide","Aide de Nightloom"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->help_menu, "Aide");
  EXPECT_EQ(arr->help, "Aide de Nightloom");
  EXPECT_EQ(arr->uninstall, "Uninstall Nightloom…");

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"3", "invalid type: integer `3`, expected struct MenuLabels"},
      {R"("help")", "invalid type: string \"help\", expected struct MenuLabels"},
      {R"({"help":1})", "invalid type: integer `1`, expected a string"},
      {R"({"updates":null})", "invalid type: null, expected a string"},
      {R"(["a","b","c","d","e","f","g","h"])",
       "invalid length 8, expected struct MenuLabels with 7 elements"},
  };
  for (const Case& c : cases) {
    auto r = read_menu_labels(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(BuildAppMenu, HelpMenuFoundDespiteTrailingMarksElseAppended) {
  const MenuLabels labels{.help_menu = "Hilfe"};
  MenuBar marked;
  marked.menus.push_back(MenuEntry::submenu("File", {}));
  // Two invisible left-to-right marks follow the word. The menu must still be recognised, or a
  // second Help menu would be added.
  marked.menus.push_back(MenuEntry::submenu("Help\u200E\u200E", {MenuEntry::item("std.about", "About")}));
  const MenuBar a = build_app_menu(labels, marked).value();
  ASSERT_EQ(a.menus.size(), 2u);  // helpMenu text has no effect
  // The entry already there stays first, followed by eight new children: six items and two
  // separators.
  EXPECT_EQ(a.menus[1].children.size(), 1u + 8u);
  EXPECT_EQ(a.menus[1].children[0].id, "std.about");
  EXPECT_EQ(a.menus[1].children[1].id, "help");
  EXPECT_EQ(a.menus[1].children[1].accelerator, "F1");

  MenuBar no_help;
  // "Helpful" only begins like the word, so it does not count as the Help menu. A new one is
  // appended under the label "Hilfe", and this one stays empty.
  no_help.menus.push_back(MenuEntry::submenu("Helpful", {}));
  const MenuBar b = build_app_menu(labels, no_help).value();
  ASSERT_EQ(b.menus.size(), 2u);
  EXPECT_EQ(b.menus[1].text, "Hilfe");
  EXPECT_EQ(b.menus[1].children.front().id, "help");
  EXPECT_TRUE(b.menus[0].children.empty());

  // The platform's own bar has a Help menu: the items go there, nothing is added.
  const MenuBar standard = standard_menu_bar();
  const MenuBar c = build_app_menu(labels, standard).value();
  EXPECT_EQ(c.menus.size(), standard.menus.size());
  // F1 is a real accelerator; editing keys stay with the web view.
  EXPECT_FALSE(help_menu(c).children[0].accelerator_label_only);
  for (const MenuEntry& e : c.menus[1].children) {
    // Other kinds of entry, such as separators, are passed over, since only items are expected to
    // show a key.
    if (e.kind == MenuEntry::Kind::item) {
      EXPECT_TRUE(e.accelerator_label_only) << e.id;
    }
  }
}

// The id decides: "std.copy" is not forwarded, while the program's own ids are sent on in the
// order of the clicks.
TEST(MenuEvent, ForwardsProgramItemsOnly) {
  RecordingSink sink;
  on_menu_event(sink, "help");
  on_menu_event(sink, "std.copy");
  on_menu_event(sink, "diagnostics");
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "nightloom://menu");
  EXPECT_EQ(sink.events[0].second, Json("help"));
  EXPECT_EQ(sink.events[1].second, Json("diagnostics"));
}

// The command replaces the menu through the platform, or leaves it.
struct MenuPlatform final : shell::ShellPlatform {
  std::vector<MenuBar> installed;
  // Makes set_menu fail before it records anything, so `installed` holds only bars that were
  // accepted.
  bool refuse = false;
  std::expected<void, std::string> set_menu(const MenuBar& bar) override {
    if (refuse) return std::unexpected(std::string("the menu bar is busy"));
    installed.push_back(bar);
    return {};
  }
  // This and open_url only complete the interface; the menu command is judged by set_menu alone.
  bool present_dialog(chooser::DialogPlan, chooser::DialogReply) override { return false; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

TEST(SetMenuLabels, InstallsTheRebuiltMenuOrReportsTheError) {
  auto platform = std::make_shared<MenuPlatform>();
  BlockingPool pool;
  Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool,
               shell::shell_command_handlers(platform));
  Reply ok = d.call("set_menu_labels", Json::parse(R"({"labels":{"help":"X"}})")).get();
  EXPECT_TRUE(ok.resolved);
  EXPECT_EQ(ok.value, Json(nullptr));
  ASSERT_EQ(platform->installed.size(), 1u);
  EXPECT_EQ(ids_and_texts(help_menu(platform->installed[0]))[0], "help=X");

  Reply bad = d.call("set_menu_labels", Json::parse(R"({"labels":{"help":5}})")).get();
  EXPECT_FALSE(bad.resolved);
  // The reader's own message comes last, after the names of the argument and the command.
  EXPECT_EQ(bad.value,
            "invalid args `labels` for command `set_menu_labels`: invalid type: integer `5`, "
            "expected a string");

  platform->refuse = true;
  Reply refused = d.call("set_menu_labels", Json::parse(R"({"labels":{}})")).get();
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, "the menu bar is busy");
  // Still the one bar from the first call: neither the bad label nor the refusal left another
  // behind.
  EXPECT_EQ(platform->installed.size(), 1u);
}

}  // namespace
}  // namespace nightloom
