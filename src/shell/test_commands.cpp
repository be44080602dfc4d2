/*
 * Carries out the commands that let tests drive the shell without a user: slow jobs, held or
 * failing open workers, scripted file dialogs, simulated drops and menu choices, and a deliberate
 * crash. A command is recognised by name and mostly answered at once on the calling thread; the
 * test job goes to the blocking pool because it sleeps. Two pieces of state outlive a call, each
 * with its own mutex: the dialog script, filled by a command and drained by the headless platform,
 * and the gate at which open workers wait.
 */
#include "shell/test_commands.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/open_commands.hpp"
#include "lib/caller.hpp"
#include "lib/jobs.hpp"
#include "lib/menu.hpp"
#include "shell/backend.hpp"
#include "shell/window.hpp"

namespace nightloom::shell {

namespace {

// Reads an optional whole number. A missing, negative, fractional or non-numeric value gives the
// fallback, while a number outside the range is moved to the nearer end: with the range 1 to 50, 0
// becomes 1 and 80 becomes 50, but "80" as text gives the fallback.
std::uint64_t bounded(const Json& args, const char* key, std::uint64_t fallback,
                      std::uint64_t low, std::uint64_t high) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return fallback;
  const auto v = it->get<std::uint64_t>();
  return v < low ? low : (v > high ? high : v);
}

// Blocks its thread for the whole life of the job, so it must run on a pool thread. The returned
// reply is sent by the caller, after the run has been finished here.
Reply run_test_job(const CommandServices& services, std::uint64_t steps, std::uint64_t step_ms,
                   bool hold_at_end) {
  JobRun run(services, 0);
  set_job_stage(run.job(), JobStage::stacking);
  bool completed = true;
  for (std::uint64_t i = 1; i <= steps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    // Checked after the sleep and before the progress is raised, so a cancelled job makes no
    // further step. With 4 steps, a cancel during the third sleep leaves the progress at 0.5.
    if (run.job().is_cancelled()) {
      completed = false;
      break;
    }
    set_job_progress(run.job(), static_cast<float>(i) / static_cast<float>(steps));
  }
  // A cancel that ends this wait leaves completed true, because the steps had been done by then.
  if (completed && hold_at_end) {
    // Stays at its last step until cancelled (two minutes at most, so that a
    // test that lost track of it still ends): the watcher reports it for sure.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!run.job().is_cancelled() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else {
    // Let the watcher see the last step before the job leaves the table.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  Json out = Json::object();
  out["jobId"] = run.id();
  out["completed"] = completed;
  run.finish(completed);
  return Reply::resolve(std::move(out));
}

// Recurses until the thread's stack runs out. The frame is kept by the work
// after the call, so the recursion cannot become a loop.
[[gnu::noinline]] std::uint64_t exhaust_stack(volatile char* previous, std::uint64_t depth) {
  volatile char frame[1024];
  // The volatile writes keep the array in the frame, so each call uses at least 1 KiB of stack; an
  // 8 MiB stack cannot hold more than 8192 such calls.
  frame[0] = static_cast<char>(depth);
  if (previous != nullptr) frame[1] = previous[0];
  // Gives the recursion a formal end, far beyond the depth a real stack can reach.
  if (depth == std::numeric_limits<std::uint64_t>::max()) return frame[1];
  return exhaust_stack(frame, depth + 1) + static_cast<std::uint64_t>(frame[0]);
}

// The chooser script of `--serve`: answers queued by the test, and what each
// answered request asked for.
struct DialogScript {
  // Guards both the queue and the log, which are used from the chooser's thread and from the
  // threads that handle test commands.
  std::mutex mutex;
  std::deque<chooser::DialogAnswer> answers;
  Json log = Json::array();
};

DialogScript& dialog_script() {
  // Created on first use and shared by the commands that fill it and the platform that takes from
  // it.
  static DialogScript script;
  return script;
}

const char* action_name(chooser::DialogAction a) {
  switch (a) {
    case chooser::DialogAction::open_file: return "openFile";
    case chooser::DialogAction::open_files: return "openFiles";
    case chooser::DialogAction::open_folder: return "openFolder";
    case chooser::DialogAction::open_folders: return "openFolders";
    case chooser::DialogAction::save: return "save";
  }
  return "";
}

// A body that is not JSON becomes null, which the callers' is_object checks then treat as no
// arguments.
Json body_of(const Invoke& invoke) {
  return std::holds_alternative<Json>(invoke.body) ? std::get<Json>(invoke.body) : Json();
}

// Entries that are not strings are dropped and a value that is not an array gives an empty list:
// ["/a", 3] yields just "/a".
std::vector<std::string> path_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& p : value)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// The gate of the "gate" and "throw" modes of `test_open_hook`: the worker
// waits at it until it is opened ("release"), its job is cancelled, or two
// minutes have passed (so that a test that lost track of it still ends).
struct OpenGate {
  std::atomic<bool> open{false};
};

std::mutex& open_gate_mutex() {
  // Protects the pointer to the current gate and the change of hook. The flag inside a gate is
  // atomic, so waiting workers read it without this lock.
  static std::mutex m;
  return m;
}

std::shared_ptr<OpenGate>& current_open_gate() {
  static std::shared_ptr<OpenGate> gate;
  return gate;
}

// Polls every 5 ms. Without a gate, as in "hold", just a cancel or the time limit ends the wait.
void wait_at(const OpenGate* gate, const Job& job) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((gate == nullptr || !gate->open.load()) && !job.is_cancelled() &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void set_open_hook_mode(const std::string& mode) {
  std::lock_guard lock(open_gate_mutex());
  if (mode == "release") {
    // The hook and its gate stay in place after a release, so later workers find the gate open and
    // pass at once; in "throw" mode they still throw.
    if (current_open_gate()) current_open_gate()->open.store(true);
    return;
  }
  if (mode == "hold") {
    api::set_open_worker_hook([](Job& job) { wait_at(nullptr, job); });
    return;
  }
  if (mode == "gate" || mode == "throw") {
    // Every "gate" or "throw" call makes a fresh gate, closed again. The hook shares ownership, so
    // a worker waiting at an earlier gate keeps a valid object, but "release" no longer reaches it
    // and it ends by cancel or time limit.
    auto gate = std::make_shared<OpenGate>();
    current_open_gate() = gate;
    const bool throws = mode == "throw";
    api::set_open_worker_hook([gate, throws](Job& job) {
      wait_at(gate.get(), job);
      // Thrown however the wait ended, so a cancel or the time limit leads here too.
      if (throws) throw std::runtime_error("test hook threw");
    });
    return;
  }
  current_open_gate().reset();
  api::set_open_worker_hook({});
}

}  // namespace

std::optional<chooser::DialogAnswer> take_scripted_dialog(const chooser::DialogPlan& plan) {
  if (!test_commands_enabled()) return std::nullopt;
  DialogScript& script = dialog_script();
  // Taking the answer and logging the request happen under one lock, so log entries stand in the
  // same order as the answers they used.
  std::lock_guard lock(script.mutex);
  if (script.answers.empty()) return std::nullopt;
  chooser::DialogAnswer answer = std::move(script.answers.front());
  script.answers.pop_front();
  Json entry = Json::object();
  entry["title"] = plan.title ? Json(*plan.title) : Json(nullptr);
  entry["action"] = action_name(plan.action);
  Json filters = Json::array();
  for (const auto& f : plan.filters) {
    Json one = Json::object();
    one["name"] = f.name;
    one["extensions"] = f.extensions;
    filters.push_back(std::move(one));
  }
  entry["filters"] = std::move(filters);
  script.log.push_back(std::move(entry));
  return answer;
}

// Returns false and leaves the invoke untouched when the name is not a test command, so the caller
// can pass it on. It does not check whether test commands are enabled; the caller has to do that
// first.
bool invoke_test_command(Invoke& invoke, const CommandServices& services, BlockingPool& pool) {
  if (invoke.command == "test_stack_overflow") {
    // On the thread that hands the invoke over: the server's request thread.
    (void)exhaust_stack(nullptr, 0);
    return true;
  }
  if (invoke.command == "test_open_hook") {
    const Json args = body_of(invoke);
    const std::string mode =
        args.is_object() && args.value("mode", Json()).is_string() ? args["mode"].get<std::string>() : "";
    // A missing or non-text mode arrives as an empty string, which takes the path that restores
    // the ordinary run.
    set_open_hook_mode(mode);
    if (invoke.resolver) invoke.resolver(Reply::resolve(Json(nullptr)));
    return true;
  }
  if (invoke.command == "test_script_dialogs") {
    const Json args = body_of(invoke);
    DialogScript& script = dialog_script();
    {
      std::lock_guard lock(script.mutex);
      // New answers are added behind those still queued. Without a usable array nothing is queued,
      // and the command still resolves.
      if (args.is_object() && args.contains("answers") && args["answers"].is_array()) {
        for (const auto& a : args["answers"]) {
          // Null queues a cancelled dialog, which differs from an empty array: that queues an
          // accepted dialog with no paths.
          if (a.is_null()) script.answers.emplace_back(std::nullopt);
          else script.answers.emplace_back(path_list(a));
        }
      }
    }
    if (invoke.resolver) invoke.resolver(Reply::resolve(Json(nullptr)));
    return true;
  }
  if (invoke.command == "test_dialog_log") {
    DialogScript& script = dialog_script();
    Json log;
    {
      std::lock_guard lock(script.mutex);
      // Copied under the lock and sent after it is released, so the resolver does not run with the
      // mutex held. Reading does not clear the log.
      log = script.log;
    }
    if (invoke.resolver) invoke.resolver(Reply::resolve(std::move(log)));
    return true;
  }
  if (invoke.command == "test_drop") {
    const Json args = body_of(invoke);
    Json e = Json::object();
    e["kind"] = "drop";
    Json position = Json::object();
    // A coordinate that is missing or not a number counts as 0.
    position["x"] = args.is_object() && args.value("x", Json()).is_number() ? args["x"] : Json(0);
    position["y"] = args.is_object() && args.value("y", Json()).is_number() ? args["y"] : Json(0);
    e["position"] = std::move(position);
    e["paths"] = path_list(args.is_object() ? args.value("paths", Json()) : Json());
    if (services.events) services.events->emit(kDragDropEvent, e);
    if (invoke.resolver) invoke.resolver(Reply::resolve(Json(nullptr)));
    return true;
  }
  if (invoke.command == "test_menu") {
    // As if the user chose the menu item with this id.
    const Json args = body_of(invoke);
    const Json id = args.is_object() ? args.value("id", Json()) : Json();
    if (services.events && id.is_string()) on_menu_event(*services.events, id.get<std::string>());
    if (invoke.resolver) invoke.resolver(Reply::resolve(Json(nullptr)));
    return true;
  }
  if (invoke.command != "test_job") return false;
  Json args = std::holds_alternative<Json>(invoke.body) ? std::get<Json>(invoke.body) : Json();
  const std::uint64_t steps = bounded(args, "steps", 5, 1, 50);
  const std::uint64_t step_ms = bounded(args, "stepMs", 150, 0, 2000);
  bool hold_at_end = false;
  if (args.is_object()) {
    auto it = args.find("holdAtEnd");
    hold_at_end = it != args.end() && it->is_boolean() && it->get<bool>();
  }
  // The resolver can be moved out of the invoke just once, but both callbacks of the task need it,
  // so they share it.
  auto resolver = std::make_shared<Resolver>(std::move(invoke.resolver));
  BlockingPool::Task task;
  // Run as its caller, as the dispatcher runs every command: the job is
  // that page's.
  task.run = [services, steps, step_ms, hold_at_end, resolver, caller = std::move(invoke.caller),
              arrival = invoke.arrival](std::uint64_t) {
    // The scope stays open until the reply has been sent, so the resolver runs as the caller too.
    const CallerScope scope(caller, arrival);
    (*resolver)(run_test_job(services, steps, step_ms, hold_at_end));
  };
  task.cancelled = [resolver](std::uint64_t id) {
    (*resolver)(Reply::reject(Json(task_cancelled_description(id))));
  };
  pool.post(std::move(task));
  return true;
}

}  // namespace nightloom::shell
