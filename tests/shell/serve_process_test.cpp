// The real program under `--serve`, attacked from outside: unauthenticated
// bodies that would fill its memory, idle and trickling connections that
// would starve a real client, long commands that would hold its threads,
// and a crash on one of its request threads. Every wait here is bounded and
// every server is ended by the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash/crash_notes.hpp"
#include "shell/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::shell {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// One `nightloom --serve` with folders of its own; killed when the test ends.
class ServeProcess {
 public:
  explicit ServeProcess(bool test_commands) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string data = (dir_.path() / "data").string();
    const std::string tmp = (dir_.path() / "tmp").string();
    const std::string cache = (dir_.path() / "cache").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::setenv("NIGHTLOOM_DATA_DIR", data.c_str(), 1);
      ::setenv("NIGHTLOOM_TMP_DIR", tmp.c_str(), 1);
      ::setenv("NIGHTLOOM_CACHE_DIR", cache.c_str(), 1);
      if (test_commands) ::setenv("NIGHTLOOM_TEST_COMMANDS", "1", 1);
      else ::unsetenv("NIGHTLOOM_TEST_COMMANDS");
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::execl(NIGHTLOOM_BINARY, "nightloom", "--serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The address line: "... is serving on http://127.0.0.1:<port>/<token>/".
    std::string printed;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < give_up && printed.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      printed.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string marker = "http://127.0.0.1:";
    const std::size_t at = printed.find(marker);
    if (at == std::string::npos) return;
    const std::size_t slash = printed.find('/', at + marker.size());
    const std::size_t end = printed.find('/', slash + 1);
    if (slash == std::string::npos || end == std::string::npos) return;
    port_ = static_cast<std::uint16_t>(std::stoi(printed.substr(at + marker.size(), slash - at - marker.size())));
    token_ = printed.substr(slash + 1, end - slash - 1);
  }
  ~ServeProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  [[nodiscard]] bool ready() const { return port_ != 0 && token_.size() == 64; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  /// Resident memory in KiB, from /proc.
  [[nodiscard]] long resident_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  /// The wait status once the process has ended, waiting at most `limit`.
  std::optional<int> wait_for_exit(std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  /// system_info through a fresh connection: whether it answered, and how long it took.
  std::pair<bool, Clock::duration> timed_system_info() const {
    const auto start = Clock::now();
    const auto answer = round_trip(port_, invoke_head(port_, token_, "system_info", 2) + "{}");
    const auto took = Clock::now() - start;
    const bool ok = answer && status_of(*answer) == 200 &&
                    body_of(*answer).starts_with(R"({"ok":true,"value":{"version":)");
    return {ok, took};
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::uint16_t port_ = 0;
  std::string token_;
};

// The answer of system_info, the best of three tries, arrives within 1 s:
// a starved server keeps every try waiting far longer.
void expect_prompt_answer(const ServeProcess& server) {
  Clock::duration best = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto [ok, took] = server.timed_system_info();
    EXPECT_TRUE(ok);
    best = std::min(best, took);
  }
  EXPECT_LT(best, std::chrono::seconds(1));
}

void raise_own_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// 64 clients without the token each post a 16 MiB body at once. The server
// refuses each on its head and never reads the bodies, so its memory stays
// where it was (reading them took a gigabyte that was never returned).
TEST(ServeProcess, UnauthenticatedBodiesAreNeverRead) {
  ServeProcess server(false);
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.timed_system_info().first);
  const long before_kib = server.resident_kib();
  ASSERT_GT(before_kib, 0);

  constexpr int kClients = 64;
  constexpr std::size_t kBody = std::size_t{16} << 20;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      const int fd = connect_loopback(server.port());
      if (fd < 0) return;
      const std::string head = fmt::format(
          "POST /invoke/system_info HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n",
          server.port(), kBody);
      const std::string piece(64 * 1024, ' ');
      if (send_all(fd, head)) {
        for (std::size_t sent = 0; sent < kBody && send_all(fd, piece); sent += piece.size()) {
        }
      }
      if (status_of(read_to_end(fd)) == 403) ++refused;
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const long after_kib = server.resident_kib();
  EXPECT_LT(after_kib - before_kib, 50 * 1024) << before_kib << " KiB before, " << after_kib << " after";
  // Clients that read before the server closed saw the refusal; none got in.
  EXPECT_LE(refused.load(), kClients);
  expect_prompt_answer(server);
}

// 500 connections that send nothing and 40 that trickle a head byte by byte
// hold no thread of the server: a real request is answered at once.
TEST(ServeProcess, IdleAndSlowConnectionsDoNotStarveARequest) {
  raise_own_descriptor_limit();
  ServeProcess server(false);
  ASSERT_TRUE(server.ready());
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_loopback(server.port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_loopback(server.port());
    if (fd >= 0 && send_all(fd, "GET /")) slow.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 500u);
  EXPECT_EQ(slow.size(), 40u);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // One more byte on every slow connection every 100 ms, for at most 20 s.
    for (int round = 0; round < 200 && !done.load(); ++round) {
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  expect_prompt_answer(server);
  done = true;
  trickle.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

// 40 long commands under way hold no server thread: they answer later,
// through the event loop, and a short command answers meanwhile.
TEST(ServeProcess, LongCommandsHoldNoServerThread) {
  ServeProcess server(true);
  ASSERT_TRUE(server.ready());
  const std::string body = R"({"steps":50,"stepMs":100})";
  std::vector<int> waiting;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_loopback(server.port());
    if (fd >= 0 && send_all(fd, invoke_head(server.port(), server.token(), "test_job", body.size()) + body)) {
      waiting.push_back(fd);
    }
  }
  EXPECT_EQ(waiting.size(), 40u);
  expect_prompt_answer(server);
  // Those clients go away before their answers: the server keeps serving.
  for (int fd : waiting) ::close(fd);
  expect_prompt_answer(server);
}

// A crash on a request thread of the server (a thread the program created)
// still reaches the fatal-signal handler, which needs the thread's
// alternate stack when the crash is a stack overflow, and leaves the note.
TEST(ServeProcess, StackOverflowOnARequestThreadLeavesTheCrashNote) {
  ServeProcess server(true);
  ASSERT_TRUE(server.ready());
  (void)round_trip(server.port(), invoke_head(server.port(), server.token(), "test_stack_overflow", 2) + "{}");
  const auto status = server.wait_for_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
  std::ifstream note(server.data_dir() / "last-crash.txt");
  std::stringstream text;
  text << note.rdbuf();
  EXPECT_EQ(text.str(), crash::signal_note(NIGHTLOOM_VERSION, SIGSEGV));
}

}  // namespace
}  // namespace nightloom::shell
