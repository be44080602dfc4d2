// The shell's own commands, registered beside the dispatcher's built-in
// ones: `set_menu_labels`, `choose_open`, `choose_save`,
// `pick_session_folder`, `open_feedback_page`, `open_uninstall_page`,
// `open_channel`, `uninstall_key_hash` and `page_settings` (the addresses the
// page posts its reports to, {reportsUrl}, empty when none is usable).
//
// What they need from the front door (menu bar, native dialogs, the URL
// opener) comes through `ShellPlatform`: the window implements it with GTK,
// the development server with `headless_platform`, tests with fakes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "chooser/chooser.hpp"
#include "lib/dispatcher.hpp"
#include "lib/menu.hpp"
#include "lib/outside_pages.hpp"

namespace nightloom::shell {

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  /// Replaces the application's menu bar (done on the main thread); fails
  /// with the error's text and leaves the previous menu.
  virtual std::expected<void, std::string> set_menu(const MenuBar& bar) = 0;
  /// Hands a dialog to the main thread (see chooser::DialogPresenter).
  virtual bool present_dialog(chooser::DialogPlan plan, chooser::DialogReply reply) = 0;
  /// Opens an address in the user's browser.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

/// The development server's platform: the menu is kept but shown nowhere,
/// a dialog goes to `page_dialogs` (the page's own folder browser; without
/// one the chooser answers its failure sentence), and addresses go to the
/// desktop's default handler. Answers the tests scripted come first.
[[nodiscard]] std::shared_ptr<ShellPlatform> headless_platform(
    chooser::DialogPresenter page_dialogs = {});

/// Opens `uri` with the desktop's default handler for its scheme (GIO; no
/// shell is involved). Fails with GIO's description.
[[nodiscard]] std::expected<void, std::string> launch_default_for_uri(const std::string& uri);

/// What the commands read besides their arguments.
struct ShellCommandContext {
  std::shared_ptr<ShellPlatform> platform;
  SiteSettings site;
  /// The application-data folder (the install key lives there).
  std::optional<std::filesystem::path> data_dir;
};

/// `builtin_command_handlers()` plus the shell's commands, all bound to
/// `context` (read from the process environment by the overload).
[[nodiscard]] CommandHandlers shell_command_handlers(ShellCommandContext context);
[[nodiscard]] CommandHandlers shell_command_handlers(std::shared_ptr<ShellPlatform> platform);

/// The handlers of `nightloom --invoke`: the shell's commands as the
/// development server has them (the menu kept but shown nowhere, addresses
/// handed to the desktop, the page settings and the install key read as
/// usual), except the three file dialogs, which no command line can show:
/// `choose_open`, `choose_save` and `pick_session_folder` answer
/// `needs_window_message`.
[[nodiscard]] CommandHandlers invoke_command_handlers();

/// "The {} command shows a file dialog, so it needs the window or --serve."
[[nodiscard]] std::string needs_window_message(std::string_view command);

/// "The {} command belongs to the page in a browser, so it needs --serve."
[[nodiscard]] std::string needs_serve_message(std::string_view command);

}  // namespace nightloom::shell
