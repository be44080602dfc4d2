#include "shell/run.hpp"

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <pthread.h>

#include "crash/crash_notes.hpp"
#include "crash/crash_report.hpp"
#include "lib/app_state.hpp"
#include "lib/jobs.hpp"
#include "lib/setup.hpp"
#include "lib/startup.hpp"
#include "pipeline/session/session.hpp"
#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_life.hpp"
#include "shell/serve.hpp"
#include "shell/serve_commands.hpp"
#include "shell/shell_commands.hpp"
#include "shell/window.hpp"
#include "update/install.hpp"
#include "update/verify.hpp"

namespace nightloom {

namespace {

ShellConfig build_config() {
  ShellConfig config;
  config.asset_count = shell::ui_assets().size();
  if (shell::find_asset(shell::kEntryPage) == nullptr) {
    throw std::runtime_error("the packed page has no index.html");
  }
  return config;
}

// How long a clean stop waits for the running work to end.
constexpr auto kStopWait = std::chrono::seconds(10);

// Ends the running work when the server stops cleanly, as a cancel would, so
// that every job removes its processing cache as the end of a run does, and
// its watcher its breadcrumb: commands not started yet are answered as
// cancelled, every job is cancelled (again at each pass, for one a command
// was just starting), and the wait ends once nothing runs, after kStopWait,
// or at a second stop signal, whichever comes first.
void end_running_work(AppState& state, shell::Backend& backend, const sigset_t& stop_signals) {
  backend.close();
  const auto give_up = std::chrono::steady_clock::now() + kStopWait;
  while (true) {
    for (const std::string& id : state.jobs.ids_where([](const Job&) { return true; })) {
      (void)cancel_job(state, id);
    }
    if (backend.idle() && state.jobs.size() == 0 && crash::live_breadcrumb_count() == 0) return;
    if (std::chrono::steady_clock::now() >= give_up) return;
    timespec pause{0, 50'000'000};
    if (sigtimedwait(&stop_signals, nullptr, &pause) > 0) return;
  }
}

int run_serve(const ShellConfig& config, const RunOptions& options) {
  // Ctrl+C and SIGTERM end the loop below; every thread started from here on
  // inherits the mask, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  AppHandle app;
  setup(app);
  auto hub = std::make_shared<shell::EventHub>();
  // The page's own folder browser and drop copies stand in for the window's
  // native dialogs and drops.
  const shell::ServeServices serve = shell::make_serve_services(hub);
  // Drop copies left by servers that ended without removing them.
  serve.drops->remove_orphaned_drops();
  // A page closed, or reloaded, leaves nothing behind: its jobs are
  // cancelled and its sessions closed (a drop's copies go with the sessions
  // that read them), and its file dialog passes to the reloaded page or is
  // cancelled. A page whose stream was only held away comes back to life.
  // Kept until the process ends with `_Exit`.
  const auto pages = shell::follow_pages(app.app_state, hub,
                                         [chooser = serve.chooser](const std::string& page,
                                                                   const std::string& successor) {
                                           chooser->page_gone(page, successor);
                                         });
  pages->start();
  auto platform = shell::headless_platform(
      [chooser = serve.chooser](chooser::DialogPlan plan, chooser::DialogReply reply) {
        return chooser->present(std::move(plan), std::move(reply));
      });
  CommandHandlers handlers = shell::shell_command_handlers(platform);
  shell::add_serve_commands(handlers, serve);
  shell::Backend backend(app.app_state, hub, std::move(handlers), shell::test_commands_enabled());
  shell::DevServer server([&backend](Invoke i) { backend.invoke(std::move(i)); }, hub);
  server.set_upload([drops = serve.drops](std::string_view route, std::string_view body) {
    return shell::drop_chunk_reply(*drops, route, body);
  });
  if (auto started = server.start(options.port); !started) {
    fmt::print(stderr, "{}\n", started.error());
    return 1;
  }
  fmt::print("{} {} is serving on {}\nOpen that address in a browser; press Ctrl+C to stop.\n",
             config.product_name, config.version, server.url());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  end_running_work(*app.app_state, backend, stop_signals);
  // The drop copies go with the server; what still runs past the wait ends
  // with the process.
  serve.drops->close();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int run(const RunOptions& options) {
  raise_open_files_limit();
  crash::start_crash_reporting(NIGHTLOOM_VERSION);
  const ShellConfig config = build_on_config_thread(&build_config);
  // A release staged earlier is installed before any window exists; on
  // success the new program takes this process's place.
  update::startup(options.arguments, update::builtin_update_key());
  if (options.kind == ShellKind::serve) return run_serve(config, options);
  return shell::run_window(config);
}

}  // namespace nightloom
