// A deep-sky session analysed through the real program under `--serve`:
// the request goes over HTTP with the launch token, as the page sends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include "api/session_commands.hpp"
#include "pipeline/session/session_analysis.hpp"
#include "pipeline/session_fixture.hpp"
#include "shell/backend.hpp"
#include "shell/raw_http.hpp"
#include "shell/serve_process.hpp"
#include "shell/serve.hpp"
#include "shell/shell_commands.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::shell {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Writes three light frames into a folder, has a child process analyse the folder, and checks the
// reply from the outside in: transport, status, JSON, ok flag, then the analysis.
TEST(ServeSession, AnalyzePathsOverHttpAnswersTheAnalysis) {
  testsupport::TempDir dir;
  const std::filesystem::path night = dir.path() / "NGC 891";
  // The files are light_0.fits to light_2.fits with seeds 1 to 3. The names matter below, where
  // the first frame is expected to be light_0.fits.
  for (int i = 0; i < 3; ++i) {
    testsupport::LightSpec spec;
    spec.seed = static_cast<std::uint64_t>(i + 1);
    testsupport::write_light(night / fmt::format("light_{}.fits", i), spec);
  }
  ServeProcess server(false);
  ASSERT_TRUE(server.ready());
  // One path is sent, the folder itself. The analysis finds the three frames in it and takes its
  // name from the folder.
  const std::string body = Json{{"paths", Json::array({night.string()})}}.dump();
  // Stays empty when connecting or sending fails. The check comes after the socket is closed,
  // since a failing ASSERT returns at once and would leave it open.
  std::optional<std::string> answer;
  const int fd = connect_loopback(server.port(), 120);
  if (fd >= 0) {
    if (send_all(fd, invoke_head(server.port(), server.token(), "analyze_paths", body.size()) + body)) {
      answer = read_to_end(fd);
    }
    ::close(fd);
  }
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(status_of(*answer), 200) << *answer;
  const auto reply = json::parse_strict(body_of(*answer));
  ASSERT_TRUE(reply.has_value()) << body_of(*answer);
  ASSERT_EQ((*reply)["ok"], true) << body_of(*answer);
  const Json& value = (*reply)["value"];
  EXPECT_EQ(value["jobId"].get<std::string>().size(), 36u);
  EXPECT_EQ(value["analysis"]["name"], "NGC 891");
  EXPECT_EQ(value["analysis"]["frames"].size(), 3u);
  EXPECT_EQ(value["analysis"]["frames"][0]["fileName"], "light_0.fits");
}

// The page's side of an analysis through the development server: the
// event stream sees the job's progress while the analysis runs, and a
// cancel through the server ends it. The analysis job is held at its start
// by a gate in its analyser until the test lets it go, so no event can come
// too early or too late.
class ServeAnalysisTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken =
      "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  // An upper limit for a run that hangs, not a time any step is expected to take.
  static constexpr auto kGenerous = std::chrono::seconds(120);

  void SetUp() override {
    // start_analysis drops the event stream after its first event, while the server may still be
    // writing to it. Writing to a closed socket raises SIGPIPE, which would end the test process
    // by default.
    std::signal(SIGPIPE, SIG_IGN);
    hub_ = std::make_shared<EventHub>();
    CommandHandlers handlers = shell_command_handlers(headless_platform());
    // Replaces one handler and keeps the rest. The analyser has its own copy of the shared future,
    // so the job exists and can be asked about or cancelled while it waits, and the real analysis
    // runs once the gate opens.
    handlers["analyze_paths"] = api::analyze_paths_command(
        [gate = gate_](const std::vector<std::string>& paths, Job& job) {
          gate.wait();
          return pipeline::analyze_session(paths, job);
        });
    backend_ = std::make_unique<Backend>(std::make_shared<AppState>(), hub_, std::move(handlers), false);
    server_ = std::make_unique<DevServer>([this](Invoke i) { backend_->invoke(std::move(i)); }, hub_);
    ASSERT_TRUE(server_->start(0, std::string(kToken)).has_value());
    night_ = dir_.path() / "M33";
    for (int i = 1; i <= 3; ++i) {
      testsupport::LightSpec spec;
      spec.seed = static_cast<std::uint64_t>(i);
      testsupport::write_light(night_ / fmt::format("l{}.fits", i), spec);
    }
  }
  void TearDown() override {
    // Comes first because a test that failed early leaves the job blocked at the gate, and the
    // request in invoker_ with it. A future from std::async waits in its destructor for its task
    // to finish.
    release();
    server_->stop();
    server_.reset();
    backend_.reset();
  }

  // Each call makes a client of its own, so the reader, the invoker and the test's thread share no
  // connection. The long read timeout is for the analysis request, which gets no answer while the
  // job is held.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(kGenerous);
    return c;
  }
  std::string at(std::string_view route) const { return fmt::format("/{}{}", kToken, route); }

  // Lets the held analysis go on (once).
  void release() {
    // A promise may be fulfilled once and throws on a second try, yet both the tests and TearDown
    // call this. The exchange lets the first call through and turns later ones into nothing.
    if (!released_.exchange(true)) open_.set_value();
  }

  // Starts the event stream and the analysis; answers the first progress
  // event's job id once it has arrived (empty when none came).
  std::string start_analysis() {
    // The reader thread holds pointers to these two locals, which is sound because it is joined
    // before the function returns.
    std::promise<void> connected;
    std::promise<std::string> first;
    reader_ = std::thread([this, c = &connected, f = &first] {
      // The callback runs for each piece of the stream, and these flags keep it from fulfilling
      // either promise twice.
      bool connected_set = false, first_set = false;
      client().Get(at("/events").c_str(), [&](const char* data, std::size_t n) {
        // A piece can end in the middle of an event, so the searches run over all that has come so
        // far.
        received_.append(data, n);
        if (!connected_set && received_.find(": connected\n\n") != std::string::npos) {
          connected_set = true;
          c->set_value();
        }
        const std::size_t pos = received_.find("data: ");
        // An event counts once its closing blank line is there; before that the JSON may be cut
        // off. The 6 below is the length of "data: ".
        const std::size_t end = pos == std::string::npos ? pos : received_.find("\n\n", pos);
        if (!first_set && end != std::string::npos) {
          first_set = true;
          const Json e = Json::parse(received_.substr(pos + 6, end - pos - 6));
          f->set_value(e["payload"]["jobId"].get<std::string>());
          // Ends the stream after the first event, which lets the reader thread finish.
          return false;
        }
        return true;
      });
      // A stream that failed or ended early still fulfils both promises; otherwise id.get() would
      // block for good.
      if (!connected_set) c->set_value();
      if (!first_set) f->set_value("");
    });
    // The analysis is asked for after the greeting, so the stream is already subscribed when the
    // job's first event is sent.
    connected.get_future().wait_for(kGenerous);
    // Runs on another thread because the request does not return until the gate opens, which
    // happens after this function has returned.
    invoker_ = std::async(std::launch::async, [this] {
      const std::string body = Json{{"paths", Json::array({night_.string()})}}.dump();
      auto res = client().Post(at("/invoke/analyze_paths").c_str(), body, "application/json");
      return res && res->status == 200 ? json::parse_strict(res->body).value_or(Json()) : Json();
    });
    auto id = first.get_future();
    id.wait_for(kGenerous);
    // After the join the test may read received_ without a lock.
    reader_.join();
    return id.get();
  }

  Json invoke(std::string_view command, const Json& args) {
    auto res = client().Post(at("/invoke/" + std::string(command)).c_str(), args.dump(), "application/json");
    return res ? json::parse_strict(res->body).value_or(Json()) : Json();
  }

  testsupport::TempDir dir_;
  std::filesystem::path night_;
  std::promise<void> open_;
  // Built from open_, which therefore has to be declared above it.
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<bool> released_{false};
  std::thread reader_;
  std::string received_;
  std::future<Json> invoker_;
  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(ServeAnalysisTest, ProgressReachesTheEventStream) {
  const std::string job_id = start_analysis();
  ASSERT_EQ(job_id.size(), 36u) << received_;
  // The job is still at the gate, so its status is there to be read. After the reply the same
  // question gives null, as the job has left the state.
  EXPECT_EQ(invoke("job_status", Json{{"jobId", job_id}})["value"]["jobId"], job_id);
  release();
  const Json reply = invoker_.get();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"]["jobId"], job_id);
  EXPECT_EQ(reply["value"]["analysis"]["frames"].size(), 3u);
  EXPECT_EQ(invoke("job_status", Json{{"jobId", job_id}})["value"], nullptr);
}

TEST_F(ServeAnalysisTest, ACancelAnswersCancelledAndTheJobLeaves) {
  const std::string job_id = start_analysis();
  ASSERT_EQ(job_id.size(), 36u) << received_;
  EXPECT_EQ(invoke("cancel_job", Json{{"jobId", job_id}})["value"], true);
  // The wait at the gate does not notice a cancel. The job has to be let through to find itself
  // cancelled and answer.
  release();
  const Json reply = invoker_.get();
  EXPECT_EQ(reply, Json::parse(R"({"ok":false,"value":"Cancelled."})"));
  EXPECT_EQ(invoke("job_status", Json{{"jobId", job_id}})["value"], nullptr);
}

}  // namespace
}  // namespace nightloom::shell
