/*
 * Runs a single command through a real dispatcher and prints its events and answer as lines of
 * text. The arguments are parsed first, then crash reporting and setup run, because the dispatcher
 * needs the application state. The calling thread blocks on the future until the command settles,
 * while events may be printed from other threads.
 */
#include "lib/invoke_harness.hpp"

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "crash/crash_notes.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"

namespace nightloom {

namespace {

class PrintingSink final : public EventSink {
 public:
  explicit PrintingSink(std::FILE* out) : out_(out) {}
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // Tested under the mutex, so no event can slip out once close has returned.
    if (out_ == nullptr) return;
    fmt::print(out_, "event {} {}\n", name, json::dump(payload));
    std::fflush(out_);
  }
  // Lines after the answer would interleave with whatever the caller does next.
  void close() {
    std::lock_guard lock(mutex_);
    out_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

}  // namespace

int run_invoke(std::string_view command, std::string_view args_json, std::FILE* out,
               CommandHandlers handlers) {
  auto args = json::parse_strict(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args) {
    fmt::print(stderr, "The arguments are not valid JSON: {}\n", args.error());
    return 2;
  }

  // What start-up prepares before the shell exists.
  crash::start_crash_reporting(NIGHTLOOM_VERSION);
  AppHandle app;
  setup(app);

  auto sink = std::make_shared<PrintingSink>(out);
  Reply reply;
  {
    BlockingPool pool;
    Dispatcher dispatcher(CommandServices{app.app_state, sink}, pool, std::move(handlers));
    // The reply is moved out of the block before the dispatcher ends, and the dispatcher ends
    // before the pool it refers to.
    reply = dispatcher.call(std::string(command), std::move(*args)).get();
  }
  // A detached job watcher may still hold the sink, so it is silenced here rather than assumed
  // gone.
  sink->close();
  fmt::print(out, "{} {}\n", reply.resolved ? "resolve" : "reject", json::dump(reply.value));
  std::fflush(out);
  return reply.resolved ? 0 : 1;
}

}  // namespace nightloom
