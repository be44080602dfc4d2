// A real `nightloom --serve` child for the tests that talk to the program
// from outside: its own folders, its address and token read from the line it
// prints, and a kill when the test ends. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "shell/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::shell::testing {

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
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up && printed.find('\n') == std::string::npos) {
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
  [[nodiscard]] std::filesystem::path tmp_dir() const { return dir_.path() / "tmp"; }

  /// Sends the process a signal (a stop, as the user's Ctrl+C or the system's SIGTERM).
  void send_signal(int signal_number) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, signal_number);
  }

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
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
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
  std::pair<bool, std::chrono::steady_clock::duration> timed_system_info() const {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = round_trip(port_, invoke_head(port_, token_, "system_info", 2) + "{}");
    const auto took = std::chrono::steady_clock::now() - start;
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

}  // namespace nightloom::shell::testing
