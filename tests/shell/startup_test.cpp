/*
 * Checks process start-up, the configuration thread, the packed web page, the event hub and the
 * window's navigation and bootstrap rules. Checks that end or reshape a process, such as closing
 * its standard streams or starting a window without a display, run in a death-test child, whose
 * exit code and stderr text carry the result back. The rest call the functions directly in the
 * test process, and one of them really applies the open-files limit, which stays in force
 * afterwards. The tests share no fixture.
 */
#include "lib/startup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <csignal>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/assets.hpp"
#include "shell/event_hub.hpp"
#include "shell/window.hpp"

namespace nightloom {
namespace {

TEST(OpenFilesLimit, RaisedToHardLimitAtMost10240) {
  // The arguments are the soft and the hard limit. The target is the smaller of the hard limit and
  // 10240, given only when it lies above the current soft limit: (256, 4096) gives 4096, while
  // 20000 is already past 10240 and must not be lowered.
  EXPECT_EQ(open_files_soft_target(256, RLIM_INFINITY), rlim_t{10240});
  EXPECT_EQ(open_files_soft_target(256, 4096), rlim_t{4096});
  EXPECT_EQ(open_files_soft_target(20000, RLIM_INFINITY), std::nullopt);
  EXPECT_EQ(open_files_soft_target(10240, 1048576), std::nullopt);
  EXPECT_EQ(open_files_soft_target(1024, 1024), std::nullopt);
  // An unlimited soft limit counts as high enough and is not cut down to 10240.
  EXPECT_EQ(open_files_soft_target(RLIM_INFINITY, RLIM_INFINITY), std::nullopt);
  EXPECT_EQ(open_files_soft_target(10239, 20000), rlim_t{10240});

  // This changes the limit of the running test process. The returned value must match what the
  // kernel then reports, and a second calculation from the new limits must find nothing left to
  // raise.
  const rlim_t now = raise_open_files_limit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, now);
  EXPECT_FALSE(open_files_soft_target(lim.rlim_cur, lim.rlim_max).has_value());
}

// Child process: closes stdout and stderr, prepares the process, and reports
// through its exit code whether both came back on /dev/null and SIGPIPE is
// ignored.
int closed_streams_child() {
  ::close(1);
  ::close(2);
  // Must run after both closes. A new descriptor takes the lowest free number, so with 1 and 2
  // left closed, a file opened later could land there and receive printed text.
  prepare_process();
  struct stat null_dev {};
  // Each exit code names the step that failed: 10 for no /dev/null to compare with, 21 or 22 for a
  // descriptor still closed, 31 or 32 for one open on something else, 40 for SIGPIPE.
  if (::stat("/dev/null", &null_dev) != 0) return 10;
  for (int fd : {1, 2}) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 20 + fd;
    // st_rdev is the number of the device a special file stands for, so it identifies the null
    // device whatever path was used to open it.
    if (st.st_rdev != null_dev.st_rdev) return 30 + fd;
  }
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler == SIG_IGN ? 0 : 40;
}

TEST(ProcessSetupDeathTest, ClosedStreamsReopenOnDevNullAndSigpipeIsIgnored) {
  // _Exit hands the code straight to the parent, running no atexit handlers or static destructors
  // inherited by the child.
  EXPECT_EXIT(std::_Exit(closed_streams_child()), ::testing::ExitedWithCode(0), "");
}

TEST(WindowDeathTest, NoDisplaySaysHowToUseTheBrowserInstead) {
  // Both variables are removed in the child alone, so the runner keeps its display. Either one
  // left set could still lead to a display.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::_Exit(shell::run_window(ShellConfig{}));
      },
      ::testing::ExitedWithCode(1),
      "Nightloom needs a graphical display and found none. Start it with --serve to use it "
      "from a browser.");
}

TEST(ConfigThread, RunsOnAHelperThreadWithAnEightMebibyteStack) {
  // The lambda fills these from the other thread. They are read after build_on_config_thread has
  // returned the lambda's result.
  std::thread::id where;
  std::size_t stack = 0;
  ShellConfig config = build_on_config_thread([&] {
    where = std::this_thread::get_id();
    pthread_attr_t attr;
    // Reads the attributes of the thread that is running, so the size is the one really in force
    // and not merely the one requested. The attribute object may own memory and is destroyed once
    // read.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ShellConfig c;
    c.asset_count = 7;
    return c;
  });
  EXPECT_NE(where, std::this_thread::get_id());
  // 8 << 20 is 8388608 bytes. A larger stack is accepted too.
  EXPECT_GE(stack, std::size_t{8} << 20);
  // The 7 proves that the lambda's own object came back. The lambda does not set the three fields
  // checked after it.
  EXPECT_EQ(config.asset_count, 7u);
  EXPECT_EQ(config.window_title, "Nightloom");
  EXPECT_EQ(config.width, 1440);
  EXPECT_EQ(config.min_height, 720);
}

TEST(ConfigThreadDeathTest, AFailingBuildEndsWithCode101) {
  // The exception is thrown on the helper thread, where leaving the thread function would call
  // std::terminate. It has to be caught there and turned into the message and code 101.
  EXPECT_EXIT((void)build_on_config_thread([]() -> ShellConfig { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "configuration failed during creation: boom");
}

TEST(PackedPage, EveryFileDecompressesAndTheEntryPageIsThere) {
  // Without this an empty asset table would let the loop below pass with nothing checked.
  ASSERT_FALSE(shell::ui_assets().empty());
  for (const shell::PackedAsset& a : shell::ui_assets()) {
    ASSERT_TRUE(a.path.starts_with("/")) << a.path;
    auto served = shell::serve_asset(a.path);
    ASSERT_TRUE(served) << served.error();
    EXPECT_FALSE(served->bytes.empty()) << a.path;
  }
  // The bare root has to answer with the entry page, recognised by its title and media type.
  auto index = shell::serve_asset("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<title>Nightloom</title>"), std::string::npos);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_EQ(shell::serve_asset("/nope.js").error(), "The page has no file /nope.js.");
}

TEST(PackedPage, BrotliRefusesDamageAndOversizedOutput) {
  const shell::PackedAsset* index = shell::find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  auto whole = shell::brotli_decompress(index->brotli, shell::kMaxAssetBytes);
  ASSERT_TRUE(whole);
  // A stream cut in half must be refused as a whole, not answered with the part that could be
  // decoded.
  EXPECT_FALSE(shell::brotli_decompress(index->brotli.first(index->brotli.size() / 2),
                                        shell::kMaxAssetBytes));
  // The second argument caps the output. One byte less than the real size is enough to refuse it.
  EXPECT_FALSE(shell::brotli_decompress(index->brotli, whole->size() - 1));
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(shell::brotli_decompress(junk, shell::kMaxAssetBytes));
}

TEST(PackedPage, MediaTypes) {
  EXPECT_EQ(shell::mime_type_for("/assets/index-3f2a.js"), "text/javascript; charset=utf-8");
  // The extension matches in either case.
  EXPECT_EQ(shell::mime_type_for("/assets/a.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(shell::mime_type_for("/assets/deep-sky-1a.jpg"), "image/jpeg");
  EXPECT_EQ(shell::mime_type_for("/assets/mark.png"), "image/png");
  // The dot here belongs to the directory. Only the last path segment may supply an extension, so
  // this falls back to the general binary type.
  EXPECT_EQ(shell::mime_type_for("/assets.d/noext"), "application/octet-stream");
}

TEST(EventHub, EveryStreamGetsEveryEventAndClosingWakesReaders) {
  shell::EventHub hub;
  // The argument is the number of streams that may be open at once, so with 2 the third call below
  // is turned away.
  auto a = hub.subscribe(2);
  auto b = hub.subscribe(2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(hub.subscribe(2));  // limit reached
  hub.emit("nightloom://menu", Json("help"));
  const std::string expected = "data: {\"event\":\"nightloom://menu\",\"payload\":\"help\"}\n\n";
  EXPECT_EQ(a->next(std::chrono::milliseconds(0)), expected);
  EXPECT_EQ(b->next(std::chrono::milliseconds(0)), expected);
  // The event was handed out once already, so this short wait ends empty.
  EXPECT_FALSE(a->next(std::chrono::milliseconds(1)));
  // A line break inside a payload cannot split the message.
  hub.emit("x", Json("two\nlines"));
  EXPECT_EQ(a->next(std::chrono::milliseconds(0)), "data: {\"event\":\"x\",\"payload\":\"two\\nlines\"}\n\n");
  // Giving up one stream makes room under the same limit of 2.
  hub.unsubscribe(b);
  EXPECT_TRUE(hub.subscribe(2));
  std::thread waker([&] { hub.close(); });
  // Whether close() comes before or during this wait, the reader gets an empty answer. closed()
  // then tells a closed hub from a wait that merely ran out.
  EXPECT_FALSE(a->next(std::chrono::seconds(10)));
  waker.join();
  EXPECT_TRUE(a->closed());
  // One open stream would fit under 8, so the refusal comes from the hub being closed.
  EXPECT_FALSE(hub.subscribe(8));
}

TEST(EventHub, SlowStreamsDropTheOldest) {
  shell::EventHub hub;
  auto s = hub.subscribe(1);
  // Payloads count up from 0 and nobody reads. Five more than the queue holds pushes out 0 to 4,
  // so the first one read is 5.
  for (std::size_t i = 0; i < shell::EventHub::kQueueLimit + 5; ++i) hub.emit("n", Json(i));
  EXPECT_EQ(s->next(std::chrono::milliseconds(0)), "data: {\"event\":\"n\",\"payload\":5}\n\n");
}

TEST(WindowNavigation, TheViewNeverLeavesThePackedPage) {
  using enum shell::NavigationVerdict;
  // The packed page loads in place but never in a new window. Web, mail and phone links go outside
  // when they ask for a new window or follow a user gesture; either is enough. Other schemes are
  // ignored even with both, and schemes match by exact case, so HTTPS in capitals is ignored too.
  struct Case {
    const char* uri;
    bool new_window, gesture;
    shell::NavigationVerdict verdict;
  } cases[] = {
      {"nightloom://app/index.html", false, false, load},
      {"nightloom://app/index.html", true, true, ignore},
      {"https://example.org/help", true, false, open_external},
      {"https://example.org/help", false, true, open_external},
      {"https://example.org/help", false, false, ignore},  // a script redirect
      {"http://example.org/", true, true, open_external},
      {"mailto:someone@example.org", true, false, open_external},
      {"tel:+123", true, false, open_external},
      {"file:///etc/passwd", true, true, ignore},
      {"javascript:alert(1)", true, true, ignore},
      {"about:blank", false, false, ignore},
      {"HTTPS://example.org", true, true, ignore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::navigation_verdict(c.uri, c.new_window, c.gesture), c.verdict) << c.uri;
  }
}

TEST(WindowBootstrap, DescribesTheShellAndQueuesEvents) {
  // Only the script's text is examined; it is not run. The version must appear quoted, and both
  // function names must be spelled as here.
  const std::string script = shell::window_bootstrap_script("1.2.3");
  EXPECT_NE(script.find(R"(kind: "window", version: "1.2.3")"), std::string::npos);
  EXPECT_NE(script.find("window.__nightloomDeliver"), std::string::npos);
  EXPECT_NE(script.find("window.__nightloomSetEventHandler"), std::string::npos);
}

}  // namespace
}  // namespace nightloom
