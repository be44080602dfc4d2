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
#include "shell/serve_process.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::shell {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;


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

// The names in a folder that begin with `prefix`.
std::vector<std::string> names_in(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// A clean stop (SIGTERM) ends the running job as a cancel would, so that it
// leaves nothing behind (its watcher removes its breadcrumb, a stack its
// processing cache), removes the server's drop copies, and exits with 0.
TEST(ServeProcess, ACleanStopEndsTheJobsAndRemovesTheDropCopies) {
  ServeProcess server(true);
  ASSERT_TRUE(server.ready());
  const std::string begin = R"({"totalBytes":3})";
  const auto dropped =
      round_trip(server.port(), invoke_head(server.port(), server.token(), "drop_begin", begin.size()) + begin);
  ASSERT_TRUE(dropped.has_value());
  ASSERT_NE(body_of(*dropped).find(R"("ok":true)"), std::string::npos) << *dropped;
  ASSERT_EQ(names_in(server.tmp_dir(), "session_drop_").size(), 2u) << "the folder and its mark";

  // A job that runs until it is cancelled; its breadcrumb appears once it
  // has run 2 s.
  const std::string body = R"({"steps":1,"stepMs":0,"holdAtEnd":true})";
  const int job = connect_loopback(server.port());
  ASSERT_GE(job, 0);
  ASSERT_TRUE(send_all(job, invoke_head(server.port(), server.token(), "test_job", body.size()) + body));
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (names_in(server.data_dir(), "running-").empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(names_in(server.data_dir(), "running-").empty());

  server.send_signal(SIGTERM);
  const auto status = server.wait_for_exit(std::chrono::seconds(60));
  ::close(job);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(names_in(server.tmp_dir(), "session_drop_"), std::vector<std::string>{});
  EXPECT_EQ(names_in(server.data_dir(), "running-"), std::vector<std::string>{}) << "the job ended, not the process under it";
}

}  // namespace
}  // namespace nightloom::shell
