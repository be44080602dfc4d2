/*
 * Checks who may talk to the development server and what it answers, from the bare authorization
 * function up to pages that come and go. In the fixtures a request passes from the server to the
 * backend, whose reply returns as a record with "ok" and "value", while job events travel through
 * the shared hub to the /events stream. The server calls into the backend, so each fixture stops
 * the server before it lets the backend go. Tests with jobs hold them at their last step and wait
 * on promises or on text in the stream, so the order of steps does not depend on timing.
 */
#include "shell/serve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "shell/backend.hpp"
#include "shell/page_life.hpp"
#include "shell/raw_http.hpp"
#include "shell/shell_commands.hpp"

namespace nightloom::shell {
namespace {

// Has the 64 characters of a fresh token, so that cases can cut it to 63 or stretch it to 65 and
// stay one character away from a match.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One request as the authorization sees it. An optional without a value means that the header is
// absent, which differs from an empty header: the "empty token" case sends one. The expected route
// is the path with the token taken off, or the path as it came when the token is in the header.
struct AccessCase {
  const char* what;
  std::string path;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> token_header;
  std::optional<std::string> route;  // none: refused
};

TEST(AuthorizeRequest, TokenHostAndOriginAreAllRequired) {
  const std::uint16_t port = 4567;
  const std::string tok(kToken);
  const std::string own = "127.0.0.1:4567";
  // "/<token>/invoke/x" gives "/invoke/x", and the token alone gives "/". The refused cases each
  // spoil one thing: the token, the host, the port or the origin. The https case has the right
  // host and port, but the scheme is part of an origin and so it is foreign. "null" is what
  // browsers send for a page without an origin of its own.
  const std::vector<AccessCase> cases = {
      {"token in path", "/" + tok + "/invoke/x", own, std::nullopt, std::nullopt, "/invoke/x"},
      {"token alone", "/" + tok, own, std::nullopt, std::nullopt, "/"},
      {"localhost name", "/" + tok + "/", "localhost:4567", std::nullopt, std::nullopt, "/"},
      {"own origin", "/" + tok + "/a", own, "http://127.0.0.1:4567", std::nullopt, "/a"},
      {"token header", "/invoke/x", own, std::nullopt, tok, "/invoke/x"},
      {"no token", "/invoke/x", own, std::nullopt, std::nullopt, std::nullopt},
      {"wrong token", "/" + std::string(64, 'f') + "/", own, std::nullopt, std::nullopt, std::nullopt},
      {"token with extra", "/" + tok + "0/", own, std::nullopt, std::nullopt, std::nullopt},
      {"token cut short", "/" + tok.substr(0, 63) + "/", own, std::nullopt, std::nullopt, std::nullopt},
      {"wrong header token", "/x", own, std::nullopt, "nope", std::nullopt},
      {"no host", "/" + tok + "/", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"foreign host", "/" + tok + "/", "evil.example:4567", std::nullopt, std::nullopt, std::nullopt},
      {"other port", "/" + tok + "/", "127.0.0.1:4568", std::nullopt, std::nullopt, std::nullopt},
      {"foreign origin", "/" + tok + "/", own, "http://evil.example", std::nullopt, std::nullopt},
      {"null origin", "/" + tok + "/", own, "null", std::nullopt, std::nullopt},
      {"https origin", "/" + tok + "/", own, "https://127.0.0.1:4567", std::nullopt, std::nullopt},
      {"empty token", "//invoke/x", own, std::nullopt, "", std::nullopt},
  };
  for (const AccessCase& c : cases) {
    // Starts with no headers and adds those the case gives, so an absent one reaches the function
    // as absent.
    RequestFacts facts{c.path, std::nullopt, std::nullopt, std::nullopt};
    if (c.host) facts.host = *c.host;
    if (c.origin) facts.origin = *c.origin;
    if (c.token_header) facts.token_header = *c.token_header;
    EXPECT_EQ(authorize_request(facts, port, kToken), c.route) << c.what;
  }
}

TEST(AuthorizeRequest, FreshTokensAreLongAndDistinct) {
  const std::string a = new_serve_token();
  const std::string b = new_serve_token();
  EXPECT_EQ(a.size(), 64u);
  // Finding no character outside the set means that the token is lowercase hexadecimal throughout,
  // so it fits into a path without escaping.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// A server on a free port with the backend behind it, in the test's process, and helpers that put
// the token into the path.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<EventHub>();
    backend_ = std::make_unique<Backend>(std::make_shared<AppState>(), hub_,
                                         shell_command_handlers(headless_platform()), true);
    // The callback reads backend_ at each request, which is why SetUp makes the backend first.
    server_ = std::make_unique<DevServer>([this](Invoke i) { backend_->invoke(std::move(i)); }, hub_);
    ASSERT_TRUE(server_->start(0, std::string(kToken)).has_value());
  }
  void TearDown() override {
    // No request may reach the callback once backend_ is empty, so the server is stopped and
    // destroyed ahead of it.
    server_->stop();
    server_.reset();
    backend_.reset();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    // Enough for commands that answer at once. Tests that wait on a held job set a longer limit on
    // their own client.
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  std::string at(std::string_view route) const { return fmt::format("/{}{}", kToken, route); }

  // For commands whose arguments can be read. A command that fails still answers 200 with "ok"
  // false, so the status is expected to be 200 here, and requests that should get 400 are posted
  // directly. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  Json invoke(std::string_view command, const std::string& body) {
    auto res = client().Post(at("/invoke/" + std::string(command)).c_str(), body, "application/json");
    EXPECT_TRUE(res);
    // Without a response there is nothing to dereference, so the caller gets a null value to
    // compare.
    if (!res) return Json();
    EXPECT_EQ(res->status, 200);
    auto parsed = json::parse_strict(res->body);
    EXPECT_TRUE(parsed.has_value()) << res->body;
    return parsed ? *parsed : Json();
  }

  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(ServeTest, UrlNamesLoopbackPortAndToken) {
  EXPECT_EQ(server_->url(), fmt::format("http://127.0.0.1:{}/{}/", server_->port(), kToken));
}

TEST_F(ServeTest, RequestsWithoutTokenOrWithForeignHostOrOriginAreRefused) {
  auto c = client();
  const std::string body = "{}";
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The port differs from run to run, so the server's own origin is put together here.
  const std::string own_origin = fmt::format("http://127.0.0.1:{}", server_->port());
  const std::vector<Case> cases = {
      {"no token", "/invoke/system_info", {}, 403},
      {"wrong token", "/" + std::string(64, 'a') + "/invoke/system_info", {}, 403},
      {"foreign host", at("/invoke/system_info"), {{"Host", "evil.example"}}, 403},
      {"foreign origin", at("/invoke/system_info"), {{"Origin", "http://evil.example"}}, 403},
      {"own origin", at("/invoke/system_info"), {{"Origin", own_origin}}, 200},
      {"header token", "/invoke/system_info", {{"X-Nightloom-Token", std::string(kToken)}}, 200},
  };
  for (const Case& k : cases) {
    auto res = c.Post(k.path.c_str(), k.headers, body, "application/json");
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, k.status) << k.what;
    // Holds for accepted requests too: without this header a browser does not let a page from
    // another origin read the answer.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << k.what;
    if (k.status == 403) {
      // A refusal has an empty body, so it does not say which check failed.
      EXPECT_EQ(res->body, "") << k.what;
    }
  }
  // Pre-flight requests get nothing that would let another origin in.
  auto pre = c.Options(at("/invoke/system_info").c_str(),
                       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  // The path has the good token, so the refusal is due to the foreign origin.
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 403);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
  auto page = c.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
}

TEST_F(ServeTest, InvokeAnswersThroughTheDispatcher) {
  Json info = invoke("system_info", "{}");
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["value"]["version"], NIGHTLOOM_VERSION);

  // An unknown job is no error: the command succeeds with null. A missing key and an unknown
  // command, below, fail with "ok" false but still with status 200.
  EXPECT_EQ(invoke("job_status", R"({"jobId":"none"})"), Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(invoke("job_status", "{}"),
            Json::parse(R"({"ok":false,"value":"command job_status missing required key jobId"})"));
  EXPECT_EQ(invoke("no_such_command", "{}"),
            Json::parse(R"({"ok":false,"value":"Command no_such_command not found"})"));
  // An empty body means no arguments.
  EXPECT_EQ(invoke("system_info", "")["ok"], true);

  // The content type makes this a bytes payload and not a record, so looking up jobId fails with a
  // message that says so.
  auto raw = client().Post(at("/invoke/job_status").c_str(), "\x01\x02", "application/octet-stream");
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::parse_strict(raw->body).value(),
            Json::parse(R"({"ok":false,"value":"command job_status expected a value for key jobId but the IPC call used a bytes payload"})"));

  // With two values for one key there is no telling which was meant. The reader refuses the text,
  // and the status is 400 because no command got to run.
  auto dup = client().Post(at("/invoke/job_status").c_str(), R"({"jobId":"a","jobId":"b"})",
                           "application/json");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 400);
  EXPECT_EQ(json::parse_strict(dup->body).value()["value"],
            "The arguments are not valid JSON: duplicate field `jobId`");
}

TEST_F(ServeTest, ServesThePackedPage) {
  auto c = client();
  // The bare root and the file name lead to the same page. The Referrer-Policy checked below keeps
  // the browser from passing on the page's address, which contains the token.
  for (const char* route : {"/", "/index.html"}) {
    auto res = c.Get(at(route).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << route;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<title>Nightloom</title>"), std::string::npos);
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
  auto missing = c.Get(at("/assets/missing.js").c_str());
  ASSERT_TRUE(missing);
  // With a good token a missing file is a plain 404, while a request without the token gets 403
  // whether or not the file exists.
  EXPECT_EQ(missing->status, 404);
}

// Holds for any timing: the stream is known to be subscribed once its
// greeting arrives, and the job stays at its last step until the test has
// seen it there, so no event can be missed or come too late.
TEST_F(ServeTest, EventStreamCarriesJobProgressOfAnInvokedJob) {
  constexpr auto kGenerous = std::chrono::seconds(120);
  std::string received;
  std::promise<void> connected;
  std::promise<void> at_end;
  // Touched by the reader thread alone, so it needs no lock. It keeps the greeting, which stays in
  // the text, from fulfilling the promise again at the next piece.
  bool connected_set = false;
  std::thread reader([&] {
    auto c = client();
    c.set_read_timeout(kGenerous);
    c.Get(at("/events").c_str(), [&](const char* data, std::size_t n) {
      received.append(data, n);
      if (!connected_set && received.find(": connected\n\n") != std::string::npos) {
        connected_set = true;
        connected.set_value();
      }
      // The text is searched as a whole because an event may arrive in pieces. Returning false
      // ends the stream, so at_end is fulfilled at most once.
      if (received.find(R"("progress":100.0)") != std::string::npos) {
        at_end.set_value();
        return false;
      }
      return true;
    });
    if (!connected_set) connected.set_value();  // the stream failed: the checks below say so
  });
  ASSERT_EQ(connected.get_future().wait_for(kGenerous), std::future_status::ready);

  Json reply;
  // The request needs its own thread: with holdAtEnd the job stays at its last step, and the
  // answer comes after the cancel further down.
  std::thread invoker([&] {
    auto c = client();
    c.set_read_timeout(kGenerous);
    auto res = c.Post(at("/invoke/test_job").c_str(), R"({"steps":3,"stepMs":20,"holdAtEnd":true})",
                      "application/json");
    if (res && res->status == 200) reply = json::parse_strict(res->body).value_or(Json());
  });
  // The result is kept and checked later. Leaving the test here would skip the cancel and the
  // joins, with the job still held and the invoker still waiting for it.
  const bool saw_end = at_end.get_future().wait_for(kGenerous) == std::future_status::ready;
  // received belongs to the reader until this join and can be read freely after it.
  reader.join();

  // Every event is the job's; release it with its id.
  std::vector<Json> events;
  std::size_t pos = 0;
  // Each event is "data: ", 6 characters, then JSON, then a blank line. The next search starts at
  // that blank line, and an event cut off by the end of the stream is left out.
  while ((pos = received.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = received.find("\n\n", pos);
    if (end == std::string::npos) break;
    events.push_back(Json::parse(received.substr(pos + 6, end - pos - 6)));
    pos = end;
  }
  std::string job_id;
  if (!events.empty()) job_id = events.front()["payload"]["jobId"].get<std::string>();
  EXPECT_EQ(invoke("cancel_job", Json{{"jobId", job_id}}.dump())["ok"], true);
  invoker.join();
  ASSERT_TRUE(saw_end);
  ASSERT_FALSE(events.empty());

  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"]["jobId"], job_id);
  // The job counts as completed although a cancel released it, because its three steps were done
  // by then.
  EXPECT_EQ(reply["value"]["completed"], true);
  // Lies below every possible progress, so the first event passes. After that a value may repeat
  // but not fall.
  float last = -1.0f;
  for (const Json& e : events) {
    ASSERT_EQ(e["event"], "nightloom://job-progress");
    EXPECT_EQ(e["payload"]["jobId"], job_id);
    const float p = e["payload"]["progress"].get<float>();
    EXPECT_GE(p, last);
    last = p;
  }
  // The watcher may first see the job before it has entered its stage; the
  // last event always shows it at work, at the end.
  EXPECT_EQ(events.back()["payload"]["stage"], "stacking");
  EXPECT_EQ(last, 100.0f);
}

// The pages of a server as the program follows them: a page given up while
// its stream was held away, whose stream then comes back, hears what was
// ended and runs what it sends after. Every step waits for the one before
// (the given-up page's job answers once it is cancelled), so no timing
// decides the outcome.
class ServePagesTest : public ServeTest {
 protected:
  void SetUp() override {
    // The base goes first, since following the pages needs the backend's state and the hub it
    // makes.
    ServeTest::SetUp();
    pages_ = follow_pages(backend_->services().state, hub_, {});
    pages_->start();
  }
  void TearDown() override {
    // The server stops first, so no stream opens or closes while the object that follows the pages
    // is taken down.
    ServeTest::TearDown();
    pages_.reset();
  }

  // An event stream of a page, read on a plain socket; -1 when it failed.
  int open_stream(std::string_view query) const {
    // A plain socket lets the test choose the moment the stream is lost. The caller owns the
    // descriptor and has to close it.
    const int fd = testing::connect_loopback(server_->port(), 120);
    if (fd < 0) return -1;
    const std::string head = fmt::format("GET /{}/events?{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", kToken, query,
                                         server_->port());
    if (!testing::send_all(fd, head)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Reads the stream until `text` has come (or it ends or times out).
  static std::string read_until(int fd, std::string_view text) {
    // Returns everything read, which may go beyond the wanted text, and a later call does not see
    // those bytes again. The test therefore starts its job after the greeting has been read, so no
    // progress event is swallowed with it. Callers search the result, because an early end also
    // returns.
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means that the server closed the stream, and a negative value is an error or a timeout.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Sends a command in the name of a page. The header ties the job to the page, so that giving the
  // page up can end its job.
  Json invoke_as(std::string_view page, std::string_view command, const std::string& body) {
    auto c = client();
    c.set_read_timeout(std::chrono::seconds(180));
    auto res = c.Post(at("/invoke/" + std::string(command)).c_str(), {{"X-Nightloom-Page", std::string(page)}}, body,
                      "application/json");
    return res && res->status == 200 ? json::parse_strict(res->body).value_or(Json()) : Json();
  }

  std::shared_ptr<PageGrace> pages_;
};

TEST_F(ServePagesTest, APageWhoseStreamComesBackRunsWhatItSendsNext) {
  // The query gives the stream its page name, the same one that invoke_as puts into its header.
  const int first = open_stream("page=page-a");
  ASSERT_GE(first, 0);
  ASSERT_NE(read_until(first, ": connected").find(": connected"), std::string::npos);
  // The page's job holds at its end until it is cancelled.
  std::promise<Json> held;
  // On a thread of its own, because the answer comes when the job is cancelled, and that takes the
  // second page opened below.
  std::thread holder([&] { held.set_value(invoke_as("page-a", "test_job", R"({"steps":1,"stepMs":0,"holdAtEnd":true})")); });
  // The stream is closed after this, when the job is surely at its last step. Closing earlier
  // could end it before its steps were done.
  ASSERT_NE(read_until(first, R"("progress":100.0)").find("progress"), std::string::npos);
  ::close(first);
  // A page naming it as the page it replaced gives it up now that it has
  // no stream: its job is cancelled and answers.
  const int other = open_stream("page=page-b&replaces=page-a");
  ASSERT_GE(other, 0);
  auto held_answer = held.get_future();
  // This wait ends because page-b names page-a as replaced; the test itself sends no cancel.
  ASSERT_EQ(held_answer.wait_for(std::chrono::seconds(180)), std::future_status::ready);
  holder.join();
  const Json ended = held_answer.get();
  ASSERT_EQ(ended["ok"], true) << ended.dump();
  // Kept for the comparison below: the returning page has to be told the id of this very job.
  const std::string job_id = ended["value"]["jobId"].get<std::string>();

  // Its stream comes back: it is told first what was ended.
  const int back = open_stream("page=page-a");
  ASSERT_GE(back, 0);
  // The expected message is built with the same function the server's events use, so the
  // comparison covers the event name, the reason and both lists.
  const std::string told = sse_message(
      kPageGivenUpEvent,
      Json{{"reason", "away"}, {"jobIds", Json::array({job_id})}, {"sessionIds", Json::array()}});
  // Stops at the two braces that close the payload and the event. The blank line after them may
  // not have arrived yet, so the comparison below leaves off the last two characters of the
  // expected message.
  const std::string heard = read_until(back, R"("sessionIds":[]}})");
  EXPECT_NE(heard.find(told.substr(0, told.size() - 2)), std::string::npos) << heard;
  // What it sends now runs to its end.
  const Json next = invoke_as("page-a", "test_job", R"({"steps":1,"stepMs":0})");
  // This job has no holdAtEnd and finishes by itself. A page still counted as given up would not
  // get a completed job.
  EXPECT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["value"]["completed"], true) << next.dump();
  ::close(back);
  ::close(other);
}

// Calls the backend directly, with no server between. The reply arrives through a callback, and
// the promise makes the test wait for it on whichever thread it comes.
TEST(ServeWithoutTestCommands, TestJobIsUnknown) {
  auto hub = std::make_shared<EventHub>();
  Backend backend(std::make_shared<AppState>(), hub, builtin_command_handlers(), false);
  std::promise<Reply> p;
  backend.invoke(Invoke{"test_job", Json::object(), [&](Reply r) { p.set_value(std::move(r)); }});
  Reply r = p.get_future().get();
  // An unresolved reply is what a client of the server sees as "ok" false.
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.value, "Command test_job not found");
}

}  // namespace
}  // namespace nightloom::shell
