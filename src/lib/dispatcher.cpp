#include "lib/dispatcher.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/assess_dither.hpp"
#include "api/create_image.hpp"
#include "api/compose_commands.hpp"
#include "api/drop_checks.hpp"
#include "api/enhance_commands.hpp"
#include "api/session_enhance.hpp"
#include "api/upload_commands.hpp"
#include "api/frame_preview.hpp"
#include "api/analyze_stills.hpp"
#include "api/annotate_image.hpp"
#include "api/export_commands.hpp"
#include "api/generate_starless.hpp"
#include "api/open_commands.hpp"
#include "api/render_commands.hpp"
#include "api/session_commands.hpp"
#include "api/stitch_mosaic.hpp"
#include "api/video_commands.hpp"
#include "crash/crash_report.hpp"
#include "crash/panic.hpp"
#include "lib/machine.hpp"
#include "update/update_commands.hpp"
#include "util/parallel.hpp"
#include "util/json_describe.hpp"

namespace nightloom {

namespace {

// The update commands reject with an object {code, message} instead of a text.
bool rejects_with_object(std::string_view command) {
  return command == "download_update" || command == "install_update" ||
         command == "install_downloaded_update";
}

Json error_value(std::string_view command, std::string message) {
  if (rejects_with_object(command)) {
    Json e = Json::object();
    e["code"] = "other";
    e["message"] = std::move(message);
    return e;
  }
  return Json(std::move(message));
}

class DroppingSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// The machine's architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_arch() {
  utsname u{};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
  return "unknown";
}

// The session a command's arguments name, when it reads a text `sessionId`.
std::optional<std::string> session_argument(const CommandInfo& entry, const CommandArgs& args) {
  constexpr std::string_view key = "sessionId";
  const bool declared = std::ranges::any_of(
      entry.args(), [key](const ArgInfo& arg) { return arg.key == key && arg.type == ArgType::text; });
  if (!declared) return std::nullopt;
  return args.opt_text(key);
}

// Runs one command: reads its arguments, then calls its handler (or answers
// that it is not available). Everything the handler throws ends here.
Reply execute(const CommandInfo& entry, const InvokeBody& body, const CommandServices& services,
              const CommandHandlers& handlers, std::optional<std::uint64_t> task_id) {
  auto args = read_arguments(entry, body);
  // Argument refusals are the transport's texts, whatever the command.
  if (!args) return Reply::reject(Json(std::move(args.error())));
  // The command's memory account works on the session it names: a refusal
  // does not send the user to close that one.
  if (JobMemory* account = JobMemory::current()) {
    if (auto session = session_argument(entry, *args)) account->set_session(std::move(*session));
  }
  auto it = handlers.find(entry.name);
  if (it == handlers.end() || !it->second) {
    return Reply::reject(error_value(entry.name, not_available_message(entry.name)));
  }
  try {
    CommandResult result = it->second(services, *args);
    if (result) return Reply::resolve(std::move(*result));
    return Reply::reject(std::move(result.error()));
  } catch (...) {
    const crash::PanicInfo info = crash::current_panic(std::source_location::current());
    try {
      crash::run_panic_hook(info);
    } catch (...) {
      // A failing hook must not take the answer with it.
    }
    std::string description =
        task_id ? task_panic_description(*task_id, info.message)
                : (info.message ? fmt::format("command {} panicked with message {}", entry.name,
                                              json::quoted_text(*info.message))
                                : fmt::format("command {} panicked", entry.name));
    if (entry.kind.empty()) return Reply::reject(error_value(entry.name, std::move(description)));
    return Reply::reject(Json(command_failed_message(entry.kind, description)));
  }
}

void settle(const Resolver& resolver, Reply reply) {
  if (resolver) resolver(std::move(reply));
}

}  // namespace

std::string not_available_message(std::string_view command) {
  return fmt::format("The {} command is not available in this build.", command);
}

std::string command_failed_message(std::string_view kind, std::string_view description) {
  if (description.find("panic") != std::string_view::npos) {
    return fmt::format(
        "{} stopped unexpectedly and this session was abandoned. Everything else is unaffected. "
        "Please send us the file that caused it, and the diagnostic report. ({})",
        kind, description);
  }
  return fmt::format("{} could not be completed: {}", kind, description);
}

std::string task_panic_description(std::uint64_t task_id,
                                   const std::optional<std::string>& message) {
  if (!message) return fmt::format("task {} panicked", task_id);
  return fmt::format("task {} panicked with message {}", task_id, json::quoted_text(*message));
}

std::string task_cancelled_description(std::uint64_t task_id) {
  return fmt::format("task {} was cancelled", task_id);
}

CommandHandlers builtin_command_handlers() {
  CommandHandlers h;
  h["cancel_job"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    return Json(cancel_job(*s.state, a.text("jobId")));
  };
  h["job_status"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    return job_status(*s.state, a.text("jobId"));
  };
  h["close_session"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    close_session(*s.state, a.text("sessionId"));
    return Json(nullptr);
  };
  h["take_crash_report"] = [](const CommandServices&, const CommandArgs&) -> CommandResult {
    auto report = crash::take_crash_report();
    if (!report) return Json(nullptr);
    return Json(std::move(*report));
  };
  h["system_info"] = [](const CommandServices&, const CommandArgs&) -> CommandResult {
    Json out = Json::object();
    out["version"] = NIGHTLOOM_VERSION;
    // The processors the system is configured with; under NIGHTLOOM_THREADS
    // the threads the processing is capped to.
    out["threads"] = par::environment_thread_cap() ? static_cast<unsigned>(par::thread_count())
                                                   : system_processor_count();
    out["platform"] = "linux";
    out["arch"] = machine_arch();
    // Beyond the machine facts: whether Image Enhance has a service to reach.
    out["enhanceService"] = api::enhance_service_configured(api::EnhanceWorld::from_process());
    return out;
  };
  h["assess_dither"] = api::assess_dither;
  h["create_image"] = api::create_image;
  api::add_session_commands(h);
  api::add_drop_check_commands(h);
  h["frame_preview"] = api::frame_preview;
  h["generate_starless"] = api::generate_starless;
  api::add_render_commands(h);
  h["annotate_image"] = api::annotate_image;
  api::add_export_commands(h);
  h["stitch_mosaic"] = api::stitch_mosaic;
  api::add_compose_commands(h);
  api::add_open_commands(h);
  api::add_analyze_stills_command(h);
  api::add_video_commands(h);
  api::add_video_stack_commands(h);
  api::add_video_export_commands(h);
  api::add_enhance_commands(h);
  api::add_upload_commands(h);
  api::add_session_enhance_command(h);
  update::add_update_commands(
      h, std::make_shared<const update::UpdateEnvironment>(update::UpdateEnvironment::for_process()));
  return h;
}

JobRun::JobRun(const CommandServices& services, std::uint64_t total_files,
               const WatchStarter& start_watcher)
    : state_(services.state), job_(create_job(*services.state, total_files)) {
  std::shared_ptr<EventSink> sink = services.events;
  if (!sink) sink = std::make_shared<DroppingSink>();
  try {
    start_watcher(std::move(sink), state_, job_->id);
  } catch (...) {
    // No destructor runs for a constructor that throws: the job must not
    // stay "queued" in the table with nobody to end it.
    finish(false);
    throw;
  }
}

JobRun::~JobRun() { finish(false); }

void JobRun::finish(bool succeeded) {
  if (finished_) return;
  finished_ = true;
  set_job_outcome(*job_, succeeded);
  remove_entry(*state_, job_->id);
}

Dispatcher::Dispatcher(CommandServices services, BlockingPool& pool, CommandHandlers handlers)
    : services_(std::move(services)),
      pool_(pool),
      handlers_(std::make_shared<const CommandHandlers>(std::move(handlers))) {}

bool Dispatcher::invoke_handler(Invoke& invoke) {
  const CommandInfo* entry = find_command(invoke.command);
  if (entry == nullptr) return false;
  if (entry->mode == CommandMode::sync) {
    Invoke taken = std::move(invoke);
    const CallerScope caller(taken.caller, taken.arrival);
    settle(taken.resolver, execute(*entry, taken.body, services_, *handlers_, std::nullopt));
    return true;
  }
  // The pool's task functions must be copyable; the invoke moves into a
  // shared record that the task (or its cancellation) settles.
  auto taken = std::make_shared<Invoke>(std::move(invoke));
  BlockingPool::Task task;
  task.run = [entry, taken, services = services_, handlers = handlers_](std::uint64_t id) {
    const CallerScope caller(taken->caller, taken->arrival);
    Reply reply = [&] {
      // What a command off the answering lane decodes or builds is weighed
      // as a job's pictures are: beside the other jobs and what the process
      // holds, not against the limit alone. It works on the session the
      // command names (set as the arguments are read); a job's own account
      // nests inside and inherits it. It is given back before the answer
      // goes, so that the sender's next command never meets it.
      JobMemory account;
      return execute(*entry, taken->body, services, *handlers, id);
    }();
    settle(taken->resolver, std::move(reply));
  };
  task.cancelled = [entry, taken](std::uint64_t id) {
    std::string description = task_cancelled_description(id);
    Json error = entry->kind.empty() ? error_value(entry->name, std::move(description))
                                    : Json(command_failed_message(entry->kind, description));
    settle(taken->resolver, Reply::reject(std::move(error)));
  };
  pool_.post(std::move(task));
  return true;
}

void Dispatcher::dispatch(Invoke invoke) {
  if (invoke_handler(invoke)) return;
  settle(invoke.resolver, Reply::reject(Json(fmt::format("Command {} not found", invoke.command))));
}

std::future<Reply> Dispatcher::call(std::string command, InvokeBody body) {
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> future = promise->get_future();
  dispatch(Invoke{std::move(command), std::move(body),
                  [promise](Reply r) { promise->set_value(std::move(r)); }});
  return future;
}

}  // namespace nightloom
