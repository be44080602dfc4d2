/*
 * Builds the table that maps command names to handlers for the window, the development server and
 * the command line. It starts from the dispatcher's built-in table and adds the shell's entries,
 * bound to one shared read-only context, so the table stays usable after the function that made it
 * has returned. A handler reads its arguments, works through the platform object or the site
 * settings, and gives back a JSON value or a JSON error. File dialogs take a longer way: the
 * options become a plan, the gate passes the plan to the platform, and the answer is shaped into
 * the reply.
 */
#include "shell/shell_commands.hpp"

#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "enhance_client/http_client.hpp"
#include "shell/serve_commands.hpp"
#include "shell/test_commands.hpp"

namespace nightloom::shell {

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return invalid_args_message(key, command, why);
}

// The mutex covers only the stored menu. The dialog presenter is set in the constructor and not
// replaced afterwards, so it is called without the lock, and a slow dialog does not hold up a menu
// change.
class HeadlessPlatform final : public ShellPlatform {
 public:
  explicit HeadlessPlatform(chooser::DialogPresenter page_dialogs)
      : page_dialogs_(std::move(page_dialogs)) {}

  std::expected<void, std::string> set_menu(const MenuBar& bar) override {
    std::lock_guard lock(mutex_);
    bar_ = bar;
    return {};
  }
  // No native dialog can be shown here: the page's folder browser answers,
  // unless a test scripted the answer (NIGHTLOOM_TEST_COMMANDS=1 and
  // `test_script_dialogs`).
  bool present_dialog(chooser::DialogPlan plan, chooser::DialogReply reply) override {
    // A scripted answer is delivered on the calling thread before this function returns, so the
    // reply callback has to cope with being called from inside the presenter.
    if (auto scripted = take_scripted_dialog(plan)) {
      reply(std::move(*scripted));
      return true;
    }
    // With an empty presenter the && stops before the plan and the reply are moved, and false
    // reports that nobody took the dialog.
    return page_dialogs_ && page_dialogs_(std::move(plan), std::move(reply));
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    return launch_default_for_uri(url);
  }

 private:
  chooser::DialogPresenter page_dialogs_;
  std::mutex mutex_;
  MenuBar bar_;
};

CommandResult choose(const ShellCommandContext& ctx, chooser::ChooserGate& gate,
                     const chooser::ChooserOptions& options, chooser::DialogKind kind,
                     bool many) {
  // The platform is captured as a shared pointer, so it lives as long as a copy of this presenter
  // does.
  auto presenter = [platform = ctx.platform](chooser::DialogPlan plan,
                                             chooser::DialogReply reply) {
    return platform->present_dialog(std::move(plan), std::move(reply));
  };
  auto answer = gate.await_dialog(chooser::plan_file_dialog(options, kind), presenter);
  // This branch is for a dialog that gave no answer at all. A dialog the user cancelled is an
  // answer without paths and goes on to the reply functions below.
  if (!answer) return std::unexpected(Json(std::move(answer.error())));
  return many ? chooser::open_reply(*answer) : chooser::single_reply(*answer);
}

// Maps success to JSON null and failure to its error text, for commands that have nothing to
// return.
CommandResult null_or_error(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(Json(std::move(r.error())));
  return Json(nullptr);
}

}  // namespace

std::shared_ptr<ShellPlatform> headless_platform(chooser::DialogPresenter page_dialogs) {
  return std::make_shared<HeadlessPlatform>(std::move(page_dialogs));
}

std::expected<void, std::string> launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // GLib owns the error's text, so it is copied here before g_error_free releases it.
  std::string message = error != nullptr ? error->message : "no application handles it";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(message));
}

// The environment and the data folder are read once, at this call; later changes to the
// environment do not reach the handlers.
CommandHandlers shell_command_handlers(std::shared_ptr<ShellPlatform> platform) {
  return shell_command_handlers(ShellCommandContext{
      std::move(platform), SiteSettings::from_environment(process_environment()), app_data_dir()});
}

CommandHandlers shell_command_handlers(ShellCommandContext context) {
  CommandHandlers h = builtin_command_handlers();
  // Each handler that needs the context copies this pointer, which keeps it alive for as long as
  // the table is in use.
  auto ctx = std::make_shared<const ShellCommandContext>(std::move(context));
  // One chooser dialog at a time, whichever command asks.
  auto gate = std::make_shared<chooser::ChooserGate>();

  h["set_menu_labels"] = [ctx](const CommandServices&, const CommandArgs& a) -> CommandResult {
    auto labels = read_menu_labels(a.value("labels"));
    if (!labels) {
      // Unreadable labels are reported as an invalid argument of the command, while a failure to
      // build or install the menu passes its own text on unchanged.
      return std::unexpected(Json(invalid_args("labels", "set_menu_labels", labels.error())));
    }
    auto bar = build_app_menu(*labels);
    if (!bar) return std::unexpected(Json(std::move(bar.error())));
    return null_or_error(ctx->platform->set_menu(*bar));
  };
  // The name is kept as a view, so callers must pass text that outlives the handlers; the string
  // literals below do.
  auto chooser_command = [ctx, gate](std::string_view name, chooser::DialogKind kind, bool many) {
    return [ctx, gate, name, kind, many](const CommandServices&,
                                         const CommandArgs& a) -> CommandResult {
      auto options = chooser::read_chooser_options(a.value("options"));
      if (!options) return std::unexpected(Json(invalid_args("options", name, options.error())));
      return choose(*ctx, *gate, *options, kind, many);
    };
  };
  h["choose_open"] = chooser_command("choose_open", chooser::DialogKind::open, true);
  h["choose_save"] = chooser_command("choose_save", chooser::DialogKind::save, false);
  h["pick_session_folder"] = [ctx, gate](const CommandServices&,
                                         const CommandArgs& a) -> CommandResult {
    // The page supplies just a title here. The directory flag together with a single reply makes
    // this a choice of one folder.
    chooser::ChooserOptions options;
    options.title = a.text("title");
    options.directory = true;
    return choose(*ctx, *gate, options, chooser::DialogKind::open, false);
  };
  auto opener = [ctx](const std::string& url) { return ctx->platform->open_url(url); };
  h["open_feedback_page"] = [ctx, opener](const CommandServices&,
                                          const CommandArgs& a) -> CommandResult {
    return null_or_error(
        open_feedback_page(ctx->site, static_cast<std::uint8_t>(a.integer("rating")), opener));
  };
  h["open_uninstall_page"] = [ctx, opener](const CommandServices&,
                                           const CommandArgs&) -> CommandResult {
    return null_or_error(open_uninstall_page(ctx->site, ctx->data_dir, opener));
  };
  h["open_channel"] = [ctx, opener](const CommandServices&, const CommandArgs&) -> CommandResult {
    return null_or_error(open_channel(ctx->site, opener));
  };
  h["uninstall_key_hash"] = [ctx](const CommandServices&, const CommandArgs&) -> CommandResult {
    auto hash = uninstall_key_hash(ctx->data_dir);
    // A missing hash is a normal result and is answered with null, not with an error.
    if (!hash) return Json(nullptr);
    return Json(std::move(*hash));
  };
  // The addresses the page itself posts to. An address that is neither
  // https nor http to a loopback host is handed over as empty, so the page
  // sends nothing and opens no connection.
  h["page_settings"] = [ctx](const CommandServices&, const CommandArgs&) -> CommandResult {
    Json o = Json::object();
    const std::string& reports = ctx->site.reports_url;
    o["reportsUrl"] = http::is_service_address(reports) ? reports : std::string();
    return o;
  };
  // The browser page's own commands: the development server puts its
  // handlers in their place; the window and the command line say where
  // they belong.
  for (const std::string_view name : kServeOnlyCommands) {
    h[std::string(name)] = [name](const CommandServices&, const CommandArgs&) -> CommandResult {
      return std::unexpected(Json(needs_serve_message(name)));
    };
  }
  return h;
}

std::string needs_window_message(std::string_view command) {
  return fmt::format("The {} command shows a file dialog, so it needs the window or --serve.", command);
}

std::string needs_serve_message(std::string_view command) {
  return fmt::format("The {} command belongs to the page in a browser, so it needs --serve.", command);
}

CommandHandlers invoke_command_handlers() {
  CommandHandlers h = shell_command_handlers(headless_platform());
  // These entries replace the ones the shared table has just set, so the loop must come after the
  // call above. The views captured by the handlers point at string literals, which last for the
  // whole run.
  for (const std::string_view name : {"choose_open", "choose_save", "pick_session_folder"}) {
    h[std::string(name)] = [name](const CommandServices&, const CommandArgs&) -> CommandResult {
      return std::unexpected(Json(needs_window_message(name)));
    };
  }
  return h;
}

}  // namespace nightloom::shell
