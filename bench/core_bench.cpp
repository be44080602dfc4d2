// The dispatcher's own cost: reading arguments and answering a sync command,
// and the round trip of a task through the blocking pool.
#include <benchmark/benchmark.h>

#include "lib/dispatcher.hpp"

namespace {

using namespace nightloom;

// The command entry and the body are made before the loop, so only read_arguments is timed. The
// loop dereferences the entry, so update_render has to stay a known command name.
void BM_ReadArguments(benchmark::State& state) {
  const CommandInfo* entry = find_command("update_render");
  const InvokeBody body = Json{{"sessionId", "0b7c5a4e-8f7e-4d7e-9a51-0c1d2e3f4a5b"},
                               {"style", "enhanced"},
                               {"adjustments", {{"exposure", 0.5}, {"contrast", 0.1}}},
                               {"quick", true}};
  for (auto _ : state) {
    auto args = read_arguments(*entry, body);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_ReadArguments);

void BM_SyncCommand(benchmark::State& state) {
  BlockingPool pool;
  Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool);
  Reply reply;
  for (auto _ : state) {
    // The reply is read as soon as dispatch returns, which relies on job_status being answered on
    // the calling thread.
    d.dispatch(Invoke{"job_status", Json{{"jobId", "unknown"}}, [&](Reply r) { reply = std::move(r); }});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SyncCommand);

void BM_TaskRoundTrip(benchmark::State& state) {
  BlockingPool pool;
  CommandHandlers h;
  // This handler only hands back its maxEdge argument (512 below) and touches no session, so the
  // time is that of the round trip, not of picture work.
  h["get_before"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    return Json(a.integer("maxEdge"));
  };
  Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool, std::move(h));
  for (auto _ : state) {
    // get() waits for the answer, so one task is in flight at a time.
    Reply r = d.call("get_before", Json{{"sessionId", "s"}, {"maxEdge", 512}}).get();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TaskRoundTrip);

}  // namespace
