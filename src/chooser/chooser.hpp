// Native file dialogs for the page: `choose_open` (one or more files or
// folders), `choose_save` (a file name to write) and `pick_session_folder`
// (one folder, with a title). The dialog is shown on the main thread,
// attached to the main window; the command waits for the user's answer and
// replies with the chosen path or paths, or null when the user cancelled.
//
// Only one dialog is shown at a time: a request that finds one open answers
// null at once, as if cancelled. The open-dialog flag is an atomic
// compare-and-set, so two racing requests cannot both show one.
//
// The window supplies the presenter that builds and shows the real dialog;
// tests supply scripted ones.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace nightloom::chooser {

inline constexpr std::string_view kChooserFailure =
    "The file chooser could not open. Try again, or drop the folder onto the window.";

struct ChooserFilter {
  std::string name;
  std::vector<std::string> extensions;  ///< without the dot
};

struct ChooserOptions {
  std::optional<std::string> title;
  std::vector<ChooserFilter> filters;
  bool directory = false;  ///< open dialogs only
  bool multiple = false;   ///< open dialogs only
  std::optional<std::string> default_path;
};

/// Reads `ChooserOptions` (object or array in field order title, filters,
/// directory, multiple, defaultPath). Filters need both name and extensions
/// ("missing field `extensions`"). Fails with the JSON reader's description.
[[nodiscard]] std::expected<ChooserOptions, std::string> read_chooser_options(const Json& value);

enum class DialogKind : std::uint8_t { open, save };

enum class DialogAction : std::uint8_t { open_file, open_files, open_folder, open_folders, save };

/// What the dialog shows, decided before any widget exists.
struct DialogPlan {
  DialogAction action = DialogAction::open_file;
  std::optional<std::string> title;
  std::vector<ChooserFilter> filters;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> proposed_name;
};

/// `show_file_dialog`'s decisions: the dialog type from kind, directory and
/// multiple (save ignores both); defaultPath naming an existing folder starts
/// there with no name; any other defaultPath proposes its last component and
/// starts in its parent when that folder exists.
[[nodiscard]] DialogPlan plan_file_dialog(const ChooserOptions& options, DialogKind kind);

/// The user's answer: the chosen paths, or none when cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;
/// One-shot reply channel; dropping every copy unanswered closes it.
using DialogReply = std::function<void(DialogAnswer)>;
/// Hands the plan to the main thread, which shows the dialog and answers
/// through the reply. Answers false when the hand-over failed.
using DialogPresenter = std::function<bool(DialogPlan, DialogReply)>;

/// `await_dialog`'s outcome: the answer (none: cancelled or another dialog
/// was open), or the failure sentence.
using AwaitResult = std::expected<DialogAnswer, std::string>;

class ChooserGate {
 public:
  /// Enforces the one-dialog rule, hands the plan over and waits, without a
  /// time limit, for the answer. A failed hand-over or a channel closed
  /// without an answer fails with `kChooserFailure`.
  [[nodiscard]] AwaitResult await_dialog(DialogPlan plan, const DialogPresenter& presenter);

  [[nodiscard]] bool is_open() const { return open_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{false};
};

/// The reply of `choose_open`: an array of paths, or null.
[[nodiscard]] Json open_reply(const DialogAnswer& answer);
/// The reply of `choose_save` and `pick_session_folder`: the first path, or null.
[[nodiscard]] Json single_reply(const DialogAnswer& answer);

}  // namespace nightloom::chooser
