// The desktop window: GTK 3 with a WebKitGTK 4.1 web view showing the packed
// page from the `nightloom://` scheme.
//
// - Invokes: the page posts {"command", "args"} as JSON text to the script
//   message handler "nightloom" and receives the JSON text
//   {"ok": bool, "value": ...}; replies are delivered on the GTK main loop.
// - Events: pushed into the page with `window.__nightloomDeliver(name,
//   payload)` (a document-start script queues them until the page listens).
// - Links that open a new window (target _blank, Ctrl or Shift held) to
//   http, https, mailto or tel addresses go to the user's browser; the view
//   itself never leaves the `nightloom://` scheme.
// - `alert` and `confirm` show native message dialogs.
// - Drag-and-drop: "nightloom://drag-drop" events {kind: "over" | "leave" |
//   "drop", position: {x, y} in physical pixels, paths: [...]}, with the
//   dropped files' real paths.
// - Close: the page may veto a close request through
//   `window.__nightloomCloseRequested()` answering false (or a promise of it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/startup.hpp"

namespace nightloom::shell {

/// Name of the drag-and-drop event.
inline constexpr std::string_view kDragDropEvent = "nightloom://drag-drop";

/// What the window does with a navigation of the web view.
enum class NavigationVerdict : std::uint8_t {
  load,           ///< the page's own navigation inside nightloom://
  open_external,  ///< handed to the user's browser; the view stays
  ignore,         ///< neither loaded nor opened
};

/// `new_window`: target _blank, window.open, or Ctrl/Shift held. Outside
/// addresses (http, https, mailto, tel) open in the browser when the user
/// asked for it (a new window, or a click); nothing else ever loads in the
/// view, which keeps the command channel away from other origins.
[[nodiscard]] NavigationVerdict navigation_verdict(std::string_view uri, bool new_window,
                                                   bool user_gesture);

/// The script the window runs at the start of every document: the shell's
/// description for the page's bridge and the event queue.
[[nodiscard]] std::string window_bootstrap_script(std::string_view version);

/// Opens the window and runs the GTK main loop until it closes. Answers the
/// exit code (1 with a sentence on stderr when there is no display).
int run_window(const ShellConfig& config);

}  // namespace nightloom::shell
