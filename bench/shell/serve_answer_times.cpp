// Answer times of the development server under load: eight clients fire a
// mix of commands over HTTP for a while (two minutes unless told otherwise)
// while `create_image` runs on the engine-speed session (started again
// whenever it ends). Commands that wait for the session's lock answer when
// the job lets go of it; every other command must answer at once whatever
// the job is doing. It prints, per command, how many answers came, their
// median and the worst, and the worst of the commands that never wait,
// with the machine's load average before and after (the figures are only
// meaningful together with it).
//
// The server runs in this process (the same Backend and DevServer the
// program's --serve builds), so the figures include HTTP but not start-up.
//
// Usage:
//   nightloom_serve_answer_times                 session in a temporary folder, 120 s
//   nightloom_serve_answer_times SECONDS         the same for SECONDS
//   nightloom_serve_answer_times SECONDS DIR     the session written into (or read from) DIR
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "shell/backend.hpp"
#include "shell/serve.hpp"
#include "shell/shell_commands.hpp"
#include "support/engine_speed_session.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nightloom;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
constexpr int kClients = 8;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "serve answer times: %s\n", why.c_str());
  std::exit(1);
}

struct Server {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<shell::Backend> backend;
  std::unique_ptr<shell::DevServer> server;

  Server() {
    auto hub = std::make_shared<shell::EventHub>();
    backend = std::make_unique<shell::Backend>(state, hub, shell::shell_command_handlers(shell::headless_platform()),
                                               false);
    server = std::make_unique<shell::DevServer>([this](Invoke i) { backend->invoke(std::move(i)); }, hub);
    if (!server->start(0, std::string(kToken))) die("the server did not start");
  }
  ~Server() { server->stop(); }

  // The reply envelope, or null when the request itself failed.
  [[nodiscard]] Json invoke(std::string_view command, const Json& args) const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(std::chrono::hours(1));
    auto res = c.Post(fmt::format("/{}/invoke/{}", kToken, command).c_str(), args.dump(), "application/json");
    return res && res->status == 200 ? json::parse_strict(res->body).value_or(Json()) : Json();
  }
  [[nodiscard]] bool page() const {
    httplib::Client c("127.0.0.1", server->port());
    auto res = c.Get(fmt::format("/{}/", kToken).c_str());
    return res && res->status == 200;
  }
};

struct Times {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> ms_by_command;
  std::uint64_t failures = 0;

  void add(const std::string& command, double ms, bool ok) {
    std::lock_guard lock(mutex);
    ms_by_command[command].push_back(ms);
    if (!ok) ++failures;
  }
};

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.1f} {:.1f} {:.1f}", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
  if (!(seconds > 0)) die("the duration must be a positive number of seconds");
  std::optional<testsupport::TempDir> temp;
  fs::path dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    temp.emplace();
    dir = temp->path() / "session";
  }
  if (!fs::exists(dir / testsupport::engine_speed_frame_name("light", 0))) {
    std::printf("writing the engine-speed session into %s\n", dir.c_str());
    testsupport::write_engine_speed_session(dir);
  }

  Server server;
  const Json analysed = server.invoke("analyze_paths", Json{{"paths", Json::array({dir.string()})}});
  if (analysed["ok"] != true) die("the analysis failed: " + json::dump(analysed));
  const std::string session = analysed["value"]["analysis"]["sessionId"].get<std::string>();
  const std::size_t frames = analysed["value"]["analysis"]["frames"].size();
  std::printf("session %s with %zu frames; load average before: %s\n", session.c_str(), frames,
              load_average().c_str());

  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<std::uint64_t> runs{0};
  std::thread jobs([&] {
    while (Clock::now() < until) {
      const Json done = server.invoke("create_image", Json{{"sessionId", session}, {"options", nullptr}});
      if (done["ok"] != true) die("create_image failed: " + json::dump(done));
      ++runs;
    }
  });

  // The mix: inline commands, commands that wait for the session's lock,
  // walks, the page itself. `job_status` and `cancel_job` ask about an id
  // that names no job (cancelling the real one would end the load).
  const std::vector<std::pair<std::string, Json>> mix = {
      {"system_info", Json::object()},
      {"job_status", Json{{"jobId", "no-such-job"}}},
      {"cancel_job", Json{{"jobId", "no-such-job"}}},
      {"GET /", Json()},
      {"unsupported_types", Json{{"paths", Json::array({dir.string()})}}},
      {"folder_access_refused", Json{{"paths", Json::array({dir.string()})}}},
      {"discover_sessions", Json{{"root", dir.parent_path().string()}}},
      {"set_frame_selection", Json{{"sessionId", session}, {"index", 0}, {"selected", true}}},
      {"disk_estimate", Json{{"sessionId", session}}},
      {"system_info", Json::object()},
      {"job_status", Json{{"jobId", "no-such-job"}}},
  };
  Times times;
  const auto waits = [](const std::string& c) { return c == "set_frame_selection" || c == "disk_estimate"; };
  const auto timed = [&](const std::string& command, const Json& args) {
    const auto start = Clock::now();
    const bool ok = command == "GET /" ? server.page() : server.invoke(command, args).is_object();
    times.add(command, std::chrono::duration<double, std::milli>(Clock::now() - start).count(), ok);
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // A command that waits for the lock is sent on a side connection, one
      // at a time per client, as a page does not wait for it to go on.
      std::future<void> waiting;
      for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < until; ++i) {
        const auto& [command, args] = mix[i % mix.size()];
        if (!waits(command)) {
          timed(command, args);
        } else if (!waiting.valid() || waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          waiting = std::async(std::launch::async, [&, command = command, args = args] { timed(command, args); });
        }
      }
      if (waiting.valid()) waiting.wait();
    });
  }
  for (auto& t : clients) t.join();
  jobs.join();

  std::printf("%llu create_image runs in %.0f s; load average after: %s\n",
              static_cast<unsigned long long>(runs.load()), seconds, load_average().c_str());
  std::printf("%-24s %8s %12s %12s\n", "command", "answers", "median ms", "worst ms");
  double worst_inline = 0;
  for (auto& [command, ms] : times.ms_by_command) {
    std::sort(ms.begin(), ms.end());
    const double worst = ms.back();
    std::printf("%-24s %8zu %12.2f %12.2f%s\n", command.c_str(), ms.size(), ms[ms.size() / 2], worst,
                waits(command) ? "  (waits for the session lock)" : "");
    if (!waits(command)) worst_inline = std::max(worst_inline, worst);
  }
  std::printf("worst answer of the commands that never wait: %.2f ms; failed requests: %llu\n", worst_inline,
              static_cast<unsigned long long>(times.failures));
  return 0;
}
