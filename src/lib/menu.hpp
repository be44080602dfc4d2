// The application menu: the platform's standard menu bar with the program's
// own items added to its Help menu. Built at start-up with English texts and
// rebuilt whenever the page sends the texts of the user's language
// (`set_menu_labels`). A click on one of the program's items reaches the
// page as the event "nightloom://menu" carrying the item's id.
//
// The menu is a plain description here; the window turns it into widgets
// (shell/window) and reports clicks back through `on_menu_event`. Items of
// the standard menus carry ids starting with "std." and are handled by the
// window itself, never forwarded.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/job_watcher.hpp"
#include "util/json.hpp"

namespace nightloom {

inline constexpr std::string_view kMenuEvent = "nightloom://menu";

/// The texts of the program's items.
struct MenuLabels {
  std::string help_menu = "Help";
  std::string help = "Nightloom Help";
  std::string help_terms = "What the words mean";
  std::string help_shortcuts = "Keyboard shortcuts";
  std::string updates = "Check for updates…";
  std::string diagnostics = "Diagnostic report…";
  std::string uninstall = "Uninstall Nightloom…";
};

[[nodiscard]] MenuLabels default_menu_labels();

/// Reads the `labels` argument: an object whose keys (helpMenu, help,
/// helpTerms, helpShortcuts, updates, diagnostics, uninstall) each replace
/// the default text, unknown keys ignored; or an array of those texts in that
/// order. Fails with the JSON reader's description.
[[nodiscard]] std::expected<MenuLabels, std::string> read_menu_labels(const Json& value);

struct MenuEntry {
  enum class Kind : std::uint8_t { item, separator, submenu };
  Kind kind = Kind::item;
  std::string id;           ///< items only
  std::string text;         ///< items and submenus
  std::string accelerator;  ///< GTK accelerator text ("F1", "<Control>q"), may be empty
  std::vector<MenuEntry> children;  ///< submenus only
  /// The key reaches the web view as usual (editing keys, which the page and
  /// its text fields handle themselves); the menu only shows it.
  bool accelerator_label_only = false;

  [[nodiscard]] static MenuEntry item(std::string id, std::string text, std::string accel = {});
  [[nodiscard]] static MenuEntry separator();
  [[nodiscard]] static MenuEntry submenu(std::string text, std::vector<MenuEntry> children);
};

/// The top-level submenus, left to right.
struct MenuBar {
  std::vector<MenuEntry> menus;
};

/// The standard menu bar of this platform: File, Edit, View, Window and an
/// empty Help menu, with "std." items (the Edit items' keys are shown only).
[[nodiscard]] MenuBar standard_menu_bar();

/// The program's items in order: help (F1), help-terms, help-shortcuts,
/// separator, updates, diagnostics, separator, uninstall.
[[nodiscard]] std::vector<MenuEntry> app_menu_items(const MenuLabels& labels);

/// `standard` with the program's items appended to the first top-level
/// submenu titled exactly "Help" once trailing U+200E marks are removed; when
/// there is none, a new submenu titled `labels.help_menu` holding the items
/// is appended to the bar. Fails with the first item that cannot be made (an
/// item needs an id).
[[nodiscard]] std::expected<MenuBar, std::string> build_app_menu(const MenuLabels& labels,
                                                                 MenuBar standard = standard_menu_bar());

/// Emits "nightloom://menu" with the item's id as a JSON string. Ids of the
/// standard menus ("std.") are not forwarded.
void on_menu_event(EventSink& sink, std::string_view item_id);

/// Whether an id belongs to the standard menus.
[[nodiscard]] bool is_standard_menu_id(std::string_view id);

}  // namespace nightloom
