#include "shell/test_commands.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "imagebuf/loader.hpp"
#include "lib/jobs.hpp"
#include "pipeline/finish_session.hpp"
#include "pipeline/session_json.hpp"
#include "util/uuid.hpp"

namespace nightloom::shell {

namespace {

std::uint64_t bounded(const Json& args, const char* key, std::uint64_t fallback,
                      std::uint64_t low, std::uint64_t high) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return fallback;
  const auto v = it->get<std::uint64_t>();
  return v < low ? low : (v > high ? high : v);
}

Reply run_test_job(const CommandServices& services, std::uint64_t steps, std::uint64_t step_ms,
                   bool hold_at_end) {
  JobRun run(services, 0);
  set_job_stage(run.job(), JobStage::stacking);
  bool completed = true;
  for (std::uint64_t i = 1; i <= steps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    if (run.job().is_cancelled()) {
      completed = false;
      break;
    }
    set_job_progress(run.job(), static_cast<float>(i) / static_cast<float>(steps));
  }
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

// Loads a FITS master, stores it as a session opened as linear data and
// finishes it, as the job of opening a master does.
Reply run_test_open_master(const CommandServices& services, const std::string& path, bool learned,
                           bool hold_at_end) {
  JobRun run(services, 1);
  set_job_stage(run.job(), JobStage::reading);
  auto loaded = load_frame(path, WhitePointHint::automatic());
  if (!loaded) return Reply::reject(Json(job_failure_answer(run.job(), std::move(loaded.error()))));
  Session session;
  session.analysis.session_id = new_uuid_v4();
  session.analysis.name = path_file_name(path);
  session.analysis.width = loaded->image.width;
  session.analysis.height = loaded->image.height;
  session.analysis.is_color = loaded->image.channels >= 3;
  session.master = std::move(loaded->image);
  session.picture_source = 3;
  session.learned = learned;
  session.frames_stacked = 1;
  session.stack_method = "Opened master";
  const std::string id = store_session(*services.state, std::move(session));
  const auto entry = find_session(*services.state, id);
  if (!entry) return Reply::reject(Json("Unknown session."));
  std::expected<Json, std::string> answer;
  {
    std::lock_guard lock(entry->mutex);
    auto result = pipeline::finish_session(entry->session, Style::enhanced, run.job());
    if (result) {
      answer = serialize_opened_session(clone_session_analysis(entry->session.analysis), std::move(*result));
    } else {
      answer = std::unexpected(std::move(result.error()));
    }
  }
  if (answer && hold_at_end) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!run.job().is_cancelled() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A job cancelled before it answers is cancelled, whatever its work made.
  if (run.job().is_cancelled()) answer = std::unexpected(std::string("cancelled"));
  if (!answer) {
    std::string text = job_failure_answer(run.job(), std::move(answer.error()));
    run.finish(false);
    return Reply::reject(Json(std::move(text)));
  }
  (*answer)["jobId"] = run.id();
  run.finish(true);
  return Reply::resolve(std::move(*answer));
}

// Recurses until the thread's stack runs out. The frame is kept by the work
// after the call, so the recursion cannot become a loop.
[[gnu::noinline]] std::uint64_t exhaust_stack(volatile char* previous, std::uint64_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (previous != nullptr) frame[1] = previous[0];
  if (depth == std::numeric_limits<std::uint64_t>::max()) return frame[1];
  return exhaust_stack(frame, depth + 1) + static_cast<std::uint64_t>(frame[0]);
}

}  // namespace

bool invoke_test_command(Invoke& invoke, const CommandServices& services, BlockingPool& pool) {
  if (invoke.command == "test_stack_overflow") {
    // On the thread that hands the invoke over: the server's request thread.
    (void)exhaust_stack(nullptr, 0);
    return true;
  }
  if (invoke.command == "test_open_master") {
    Json args = std::holds_alternative<Json>(invoke.body) ? std::get<Json>(invoke.body) : Json();
    std::string path;
    bool learned = false;
    bool hold_at_end = false;
    if (args.is_object()) {
      if (auto it = args.find("path"); it != args.end() && it->is_string()) path = it->get<std::string>();
      if (auto it = args.find("learned"); it != args.end() && it->is_boolean()) learned = it->get<bool>();
      if (auto it = args.find("holdAtEnd"); it != args.end() && it->is_boolean()) hold_at_end = it->get<bool>();
    }
    auto resolver = std::make_shared<Resolver>(std::move(invoke.resolver));
    BlockingPool::Task task;
    task.run = [services, path, learned, hold_at_end, resolver](std::uint64_t) {
      (*resolver)(run_test_open_master(services, path, learned, hold_at_end));
    };
    task.cancelled = [resolver](std::uint64_t id) {
      (*resolver)(Reply::reject(Json(task_cancelled_description(id))));
    };
    pool.post(std::move(task));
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
  auto resolver = std::make_shared<Resolver>(std::move(invoke.resolver));
  BlockingPool::Task task;
  task.run = [services, steps, step_ms, hold_at_end, resolver](std::uint64_t) {
    (*resolver)(run_test_job(services, steps, step_ms, hold_at_end));
  };
  task.cancelled = [resolver](std::uint64_t id) {
    (*resolver)(Reply::reject(Json(task_cancelled_description(id))));
  };
  pool.post(std::move(task));
  return true;
}

}  // namespace nightloom::shell
