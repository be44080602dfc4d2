// The loopback server against hostile and concurrent clients, in process:
// nesting that would exhaust a stack, concurrent sync commands, refusals
// before the body is read, and answers that carry their headers once.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/outside_pages.hpp"
#include "shell/backend.hpp"
#include "shell/raw_http.hpp"
#include "shell/serve.hpp"
#include "shell/shell_commands.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::shell {
namespace {

using namespace testing;

// A token of 64 characters from 0-9 and a-f, the shape new_serve_token gives. It is fixed so that
// the tests can write it into requests they spell out byte by byte.
constexpr std::string_view kLoadToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Runs the backend and the server inside the test's own process, so an overflowing stack or a
// crash in a handler would end the test program itself. Requests are raw bytes, which lets a test
// send heads and lengths that an HTTP client library would correct or refuse to send.
class ServeLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<EventHub>();
    // The commands keep their files in the temporary folder, where the install key test can delete
    // the key between rounds.
    ShellCommandContext context{headless_platform(), SiteSettings{}, data_.path()};
    backend_ = std::make_unique<Backend>(std::make_shared<AppState>(), hub_,
                                         shell_command_handlers(std::move(context)), true);
    // The callback looks up backend_ at each request, so the backend has to exist for as long as
    // the server may call it. Port 0 below lets the system pick a free port, which port() then
    // tells.
    server_ = std::make_unique<DevServer>([this](Invoke i) { backend_->invoke(std::move(i)); }, hub_);
    ASSERT_TRUE(server_->start(0, std::string(kLoadToken)).has_value());
  }
  void TearDown() override {
    // The reverse of SetUp: the server stops before the backend goes, because a request still
    // under way would call through backend_.
    server_->stop();
    server_.reset();
    backend_.reset();
  }

  // Sends one command with the good token and a Content-Length that matches the body. A failed
  // round trip becomes an empty string, which the callers' comparisons then report.
  std::string invoke_raw(std::string_view command, std::string_view body) {
    return round_trip(
               server_->port(),
               invoke_head(server_->port(), kLoadToken, command, body.size()) + std::string(body))
        .value_or("");
  }

  testsupport::TempDir data_;
  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<DevServer> server_;
};

// A record nested 100,000 deep (200 KB) is refused by the reader before any
// command sees it, for a sync command and for a task command alike, and the
// server goes on answering.
TEST_F(ServeLoadTest, DeeplyNestedArgumentsAreRefusedAndTheServerLives) {
  // The body is about 200,000 bytes, well below the 1,048,576 a command may carry, so the refusal
  // comes from the depth limit and not from the size limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const auto& [command, key] : {std::pair{"set_menu_labels", "labels"}, std::pair{"choose_open", "options"}}) {
    // The doubled braces are literal, giving {"labels":[[[...]]]} for the first command. The
    // nesting sits inside a well-formed record under one key.
    const std::string answer = invoke_raw(command, fmt::format(R"({{"{}":{}}})", key, deep));
    EXPECT_EQ(status_of(answer), 400) << command;
    EXPECT_EQ(body_of(answer),
              R"({"ok":false,"value":"The arguments are not valid JSON: the value nests deeper than 128 levels"})")
        << command;
  }
  const std::string info = invoke_raw("system_info", "{}");
  EXPECT_EQ(status_of(info), 200);
  EXPECT_TRUE(body_of(info).starts_with(R"({"ok":true,"value":{"version":)")) << info;
}

// The first use of the install key makes it; with sync commands one at a
// time, 24 clients asking at once for its digest all get the same one.
TEST_F(ServeLoadTest, ConcurrentFirstInstallKeyDigestsAgree) {
  constexpr int kClients = 24;
  constexpr int kRounds = 200;
  int agreeing_rounds = 0;
  // Each client writes its own slot and no other, and the main thread reads the slots between the
  // end barrier and the next start barrier. The barriers order those accesses, so no lock is
  // needed.
  std::vector<std::string> answers(kClients);
  // Each round: the key file goes, then all clients ask at once.
  std::barrier start(kClients + 1);
  // The count is 25, the 24 clients and the main thread. The start barrier keeps requests back
  // until the key file is gone, and the end barrier keeps the main thread back until every slot is
  // filled.
  std::barrier end(kClients + 1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] = body_of(invoke_raw("uninstall_key_hash", ""));
        end.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    // No request is under way here, since all clients wait at the start barrier. Without the
    // removal, rounds after the first would read a key already made and not test its making. A
    // file that does not exist is no error for remove.
    std::filesystem::remove(data_.path() / kInstallKeyFile);
    start.arrive_and_wait();
    end.arrive_and_wait();
    // One distinct answer means that all agree, but 24 equal error messages would agree too, so
    // the form of the answers is checked as well.
    const std::set<std::string> distinct(answers.begin(), answers.end());
    const bool all_digests = std::all_of(answers.begin(), answers.end(), [](const std::string& a) {
      // The opening text up to the value's first quote is 20 characters, the digest 64, and the
      // closing quote and brace 2, so a good answer has 86.
      return a.starts_with(R"({"ok":true,"value":")") && a.size() == 20 + 64 + 2;
    });
    // A bad round is recorded without leaving the test: the clients still count on the main thread
    // at both barriers for the rounds that remain.
    if (distinct.size() == 1 && all_digests) ++agreeing_rounds;
    else ADD_FAILURE() << "round " << round << ": " << *distinct.begin();
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(agreeing_rounds, kRounds);
}

TEST_F(ServeLoadTest, RefusalsCarryEachSecurityHeaderOnceAndCloseTheConnection) {
  const std::uint16_t port = server_->port();
  const std::string no_token = round_trip(port, fmt::format(
      "POST /invoke/system_info HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 2\r\n\r\n{{}}", port)).value_or("");
  EXPECT_EQ(status_of(no_token), 403);
  for (const char* name : {"Referrer-Policy:", "Cache-Control:", "X-Content-Type-Options:",
                           "X-Frame-Options:", "Connection: close"}) {
    std::size_t count = 0;
    // The search resumes one character past each hit, so a header written twice counts 2 and
    // fails, as does a missing one with 0.
    for (std::size_t at = no_token.find(name); at != std::string::npos; at = no_token.find(name, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << name << "\n" << no_token;
  }
  EXPECT_EQ(body_of(no_token), "");
}

TEST_F(ServeLoadTest, BodiesAreBoundedPerRouteBeforeTheyAreRead) {
  // The bounds are 1 MiB for an ordinary command, 16 MiB for the two that carry larger data, and
  // nothing for a page request.
  EXPECT_EQ(max_body_bytes("POST", "/invoke/system_info"), std::size_t{1} << 20);
  EXPECT_EQ(max_body_bytes("POST", "/invoke/save_data_url"), std::size_t{16} << 20);
  EXPECT_EQ(max_body_bytes("POST", "/invoke/telemetry_preview"), std::size_t{16} << 20);
  EXPECT_EQ(max_body_bytes("GET", "/index.html"), 0u);
  const std::uint16_t port = server_->port();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The first five cases carry the good token and break one rule each. The first declares
  // 1,048,577 bytes, one over the bound. The last declares 2 to the power 40 bytes with a wrong
  // token and expects 403 instead of 413, so the token is judged ahead of the length.
  const std::vector<Case> cases = {
      {"command body over its bound",
       invoke_head(port, kLoadToken, "system_info", (std::size_t{1} << 20) + 1), 413},
      {"page request with a body",
       fmt::format("GET /{}/index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 5\r\n\r\n",
                   kLoadToken, port),
       413},
      {"chunked body",
       fmt::format("POST /{}/invoke/system_info HTTP/1.1\r\nHost: "
                   "127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n",
                   kLoadToken, port),
       411},
      {"two hosts",
       fmt::format("GET /{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nHost: evil.example\r\n\r\n",
                   kLoadToken, port),
       400},
      {"head past its bound",
       fmt::format("GET /{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Fill: {}\r\n\r\n", kLoadToken,
                   port, std::string(20000, 'a')),
       431},
      {"no token with a huge length",
       invoke_head(port, "nope", "system_info", std::size_t{1} << 40), 403},
  };
  for (const Case& c : cases) {
    // Only the head is sent: the answer must come without the body.
    EXPECT_EQ(status_of(round_trip(port, c.request).value_or("")), c.status) << c.what;
  }
}

// Two requests on one connection are answered in order.
TEST_F(ServeLoadTest, KeepAliveConnectionsAnswerRequestsInOrder) {
  const std::uint16_t port = server_->port();
  const std::string args = R"({"jobId":"a"})";
  // Written out without a Connection header, so by the rules of HTTP/1.1 the connection stays open
  // after this answer. The length is 13, and the server must treat what follows those bytes as the
  // next request.
  const std::string first = fmt::format(
      "POST /{}/invoke/job_status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}",
      kLoadToken, port, args.size(), args);
  const std::string second = invoke_head(port, kLoadToken, "no_such_command", 2) + "{}";
  const std::string answer = round_trip(port, first + second).value_or("");
  // The search starts at 1 to skip the status line of the first answer and find that of the
  // second.
  const std::size_t split = answer.find("HTTP/1.1", 1);
  ASSERT_NE(split, std::string::npos) << answer;
  // No job has the id "a", so the value is null. The two requests have different answers, which
  // would show a swapped order.
  EXPECT_EQ(body_of(answer.substr(0, split)), R"({"ok":true,"value":null})");
  EXPECT_EQ(body_of(answer.substr(split)), R"({"ok":false,"value":"Command no_such_command not found"})");
}

}  // namespace
}  // namespace nightloom::shell
