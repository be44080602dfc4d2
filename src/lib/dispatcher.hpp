// The command dispatcher: the one door through which the page reaches the
// back end, whatever carries the calls (the window's script bridge, the
// development server, the command-line harness).
//
// An invoke is a command name, its arguments and a resolver that settles the
// page's promise exactly once, with a value (resolve) or an error value
// (reject). `invoke_handler` matches the name against the command table
// (bytes, case-sensitive) and takes charge of a known command: a sync command
// reads its arguments and runs inside the call; a task or job command is moved
// onto the blocking pool, reads its arguments there and settles when it ends.
// An unknown name is left untouched; `dispatch` then rejects it with
// "Command {} not found".
//
// Arguments are checked before anything else. Every command of the table has
// a handler once the front door adds the shell's own (shell/shell_commands.hpp:
// the window, --serve and --invoke all do); a dispatcher built without some
// handler still refuses bad arguments for it with the table's sentences and,
// with good arguments, rejects with
// "The {} command is not available in this build."
//
// A worker that throws is a panic: the panic hooks run (crash/panic.hpp) and
// the command rejects with `command_failed_message` of its kind word and the
// description "task {} panicked with message {}" ("task {} panicked" for a
// payload that is not a text). A job whose worker throws is marked failed and
// taken out of the job table like any other ended job, so its watcher stops
// and deletes its breadcrumb.
//
// The dispatcher holds no mutable state and takes no lock: commands share
// state only through `AppState`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/commands.hpp"
#include "lib/job_watcher.hpp"
#include "lib/jobs.hpp"
#include "lib/caller.hpp"
#include "lib/memory_budget.hpp"
#include "util/json.hpp"

namespace nightloom {

/// How a promise is settled.
struct Reply {
  bool resolved = true;  ///< false: rejected
  Json value;

  [[nodiscard]] static Reply resolve(Json v) { return {true, std::move(v)}; }
  [[nodiscard]] static Reply reject(Json v) { return {false, std::move(v)}; }
};

/// Settles the page's promise; called exactly once per invoke, from the
/// dispatcher's thread (sync) or a pool thread (task, job).
using Resolver = std::function<void(Reply)>;

struct Invoke {
  std::string command;
  InvokeBody body;
  Resolver resolver;
  /// The page that sent it under `--serve` (see lib/caller.hpp); empty
  /// otherwise. The command runs with it as its thread's caller.
  std::string caller = {};
  /// When it arrived (`next_arrival`); 0: when it starts to run.
  std::uint64_t arrival = 0;
};

/// What commands receive from the shell.
struct CommandServices {
  std::shared_ptr<AppState> state;
  /// Where job progress goes; may be null (events are then dropped).
  std::shared_ptr<EventSink> events;
};

/// A command's answer: the value to resolve with, or the error to reject with
/// (a text for nearly every command).
using CommandResult = std::expected<Json, Json>;
using CommandHandler = std::function<CommandResult(const CommandServices&, const CommandArgs&)>;
using CommandHandlers = std::map<std::string, CommandHandler, std::less<>>;

/// The handlers of every command of the table except the shell's own
/// (`set_menu_labels`, the file dialogs, the outside pages, `uninstall_key_hash`
/// and `page_settings`), which need a front door: the job and session
/// commands, the analysis, stacking, render, export, planetary, compose,
/// enhancement, upload and update commands.
[[nodiscard]] CommandHandlers builtin_command_handlers();

/// "The {} command is not available in this build."
[[nodiscard]] std::string not_available_message(std::string_view command);

/// The rejection of a command whose worker failed: with "panic" in the
/// description, "{kind} stopped unexpectedly and this session was abandoned.
/// Everything else is unaffected. Please send us the file that caused it, and
/// the diagnostic report. ({description})"; otherwise
/// "{kind} could not be completed: {description}".
[[nodiscard]] std::string command_failed_message(std::string_view kind,
                                                 std::string_view description);

/// "task {n} panicked with message {quoted}", or "task {n} panicked".
[[nodiscard]] std::string task_panic_description(std::uint64_t task_id,
                                                 const std::optional<std::string>& message);
/// "task {n} was cancelled".
[[nodiscard]] std::string task_cancelled_description(std::uint64_t task_id);

/// Starts the watcher of a job (`watch_job`; tests put a failing one in).
using WatchStarter = std::function<void(std::shared_ptr<EventSink>, std::shared_ptr<const AppState>,
                                        std::string job_id)>;

/// The job of one job command: created (and watched) on construction; ended
/// by `finish` or, when the work throws or returns early, by the destructor,
/// which marks it failed (cancelled when its flag is set). Either way the job
/// leaves the job table. When the watcher cannot be started (no thread to be
/// had), the job is marked failed and leaves the table at once, and the
/// constructor passes the failure on to the command boundary.
class JobRun {
 public:
  JobRun(const CommandServices& services, std::uint64_t total_files,
         const WatchStarter& start_watcher = watch_job);
  ~JobRun();
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  [[nodiscard]] Job& job() const { return *job_; }
  [[nodiscard]] const std::shared_ptr<Job>& shared_job() const { return job_; }
  [[nodiscard]] const std::string& id() const { return job_->id; }

  /// Writes the final status and removes the job from the table (once).
  void finish(bool succeeded);

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Job> job_;
  bool finished_ = false;
  /// The pictures the job takes on on this thread, reserved until it ends.
  JobMemory memory_;
};

class Dispatcher {
 public:
  Dispatcher(CommandServices services, BlockingPool& pool,
             CommandHandlers handlers = builtin_command_handlers());

  /// Takes charge of a known command (moving from `invoke`) and answers
  /// true; leaves an unknown one untouched and answers false.
  bool invoke_handler(Invoke& invoke);

  /// `invoke_handler`, rejecting an unknown name with "Command {} not found".
  void dispatch(Invoke invoke);

  /// `dispatch` with a future in place of the resolver.
  [[nodiscard]] std::future<Reply> call(std::string command, InvokeBody body);

 private:
  CommandServices services_;
  BlockingPool& pool_;
  std::shared_ptr<const CommandHandlers> handlers_;
};

}  // namespace nightloom
