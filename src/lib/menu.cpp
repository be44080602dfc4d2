/*
 * Builds the program's menu bar as plain data and reports clicks on it. Labels start from defaults
 * and are overridden by a JSON record; they become a fixed list of items, which is merged into the
 * Help menu of a given bar or put in a new menu at its end. Item ids tie the two halves together:
 * those starting with "std." are dropped when clicked, while the others are emitted as events.
 */
#include "lib/menu.hpp"

#include <array>

#include "lib/record_reader.hpp"

namespace nightloom {

namespace {

// The order must match `slots` in `read_menu_labels`, which pairs the two by index: key 3,
// "helpShortcuts", fills `help_shortcuts`.
constexpr std::array<std::string_view, 7> kLabelKeys = {
    "helpMenu", "help", "helpTerms", "helpShortcuts", "updates", "diagnostics", "uninstall"};

// Drops every left-to-right mark at the end, so "Help" followed by two marks still compares equal
// to "Help"; marks elsewhere stay.
std::string_view without_trailing_lrm(std::string_view title) {
  constexpr std::string_view kLrm = "\u200E";
  while (title.ends_with(kLrm)) title.remove_suffix(kLrm.size());
  return title;
}

}  // namespace

MenuLabels default_menu_labels() { return MenuLabels{}; }

std::expected<MenuLabels, std::string> read_menu_labels(const Json& value) {
  auto fields = record::Fields::open(value, "MenuLabels", kLabelKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  MenuLabels labels = default_menu_labels();
  const std::array<std::string*, 7> slots = {&labels.help_menu,   &labels.help,
                                             &labels.help_terms,  &labels.help_shortcuts,
                                             &labels.updates,     &labels.diagnostics,
                                             &labels.uninstall};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Json* v = fields->get(i);
    // An absent key keeps its default label, so a partial record is enough.
    if (v == nullptr) continue;
    // One value of the wrong type rejects the whole record; labels already copied are discarded
    // with it.
    if (!v->is_string()) return std::unexpected(record::invalid_type(*v, "a string"));
    *slots[i] = v->get<std::string>();
  }
  return labels;
}

MenuEntry MenuEntry::item(std::string id, std::string text, std::string accel) {
  return {Kind::item, std::move(id), std::move(text), std::move(accel), {}, false};
}
MenuEntry MenuEntry::separator() { return {Kind::separator, {}, {}, {}, {}, false}; }
MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> children) {
  return {Kind::submenu, {}, std::move(text), {}, std::move(children), false};
}

bool is_standard_menu_id(std::string_view id) { return id.starts_with("std."); }

MenuBar standard_menu_bar() {
  using E = MenuEntry;
  auto editing = [](std::string id, std::string text, std::string accel) {
    E e = E::item(std::move(id), std::move(text), std::move(accel));
    e.accelerator_label_only = true;
    return e;
  };
  MenuBar bar;
  bar.menus.push_back(E::submenu("File", {E::item("std.close", "Close Window", "<Control>w"),
                                          E::separator(), E::item("std.quit", "Quit", "<Control>q")}));
  bar.menus.push_back(E::submenu(
      "Edit", {editing("std.undo", "Undo", "<Control>z"),
               editing("std.redo", "Redo", "<Control><Shift>z"), E::separator(),
               editing("std.cut", "Cut", "<Control>x"), editing("std.copy", "Copy", "<Control>c"),
               editing("std.paste", "Paste", "<Control>v"),
               editing("std.select-all", "Select All", "<Control>a")}));
  bar.menus.push_back(E::submenu("View", {E::item("std.fullscreen", "Toggle Full Screen", "F11")}));
  bar.menus.push_back(E::submenu("Window", {E::item("std.minimize", "Minimize", "<Control>m")}));
  // Left empty on purpose: `build_app_menu` finds this menu by its title and fills it.
  bar.menus.push_back(E::submenu("Help", {}));
  return bar;
}

std::vector<MenuEntry> app_menu_items(const MenuLabels& labels) {
  using E = MenuEntry;
  return {E::item("help", labels.help, "F1"),
          E::item("help-terms", labels.help_terms),
          E::item("help-shortcuts", labels.help_shortcuts),
          E::separator(),
          E::item("updates", labels.updates),
          E::item("diagnostics", labels.diagnostics),
          E::separator(),
          E::item("uninstall", labels.uninstall)};
}

std::expected<MenuBar, std::string> build_app_menu(const MenuLabels& labels, MenuBar standard) {
  std::vector<MenuEntry> items = app_menu_items(labels);
  // Checked before anything is moved into the bar; separators carry no id and are exempt.
  for (const MenuEntry& e : items) {
    if (e.kind == MenuEntry::Kind::item && e.id.empty()) {
      return std::unexpected("the menu item \"" + e.text + "\" has no id");
    }
  }
  for (MenuEntry& menu : standard.menus) {
    // The match is on the English title, not on `labels.help_menu`, which serves only as the title
    // of the fallback menu below.
    if (menu.kind == MenuEntry::Kind::submenu && without_trailing_lrm(menu.text) == "Help") {
      // The entries are moved out of `items`, so the function must return after the first match.
      for (MenuEntry& e : items) menu.children.push_back(std::move(e));
      return standard;
    }
  }
  standard.menus.push_back(MenuEntry::submenu(labels.help_menu, std::move(items)));
  return standard;
}

void on_menu_event(EventSink& sink, std::string_view item_id) {
  if (is_standard_menu_id(item_id)) return;
  // The try also covers building the string and the JSON value, so no exception reaches the
  // caller.
  try {
    sink.emit(kMenuEvent, Json(std::string(item_id)));
  } catch (...) {
    // An event that cannot be emitted is dropped.
  }
}

}  // namespace nightloom
