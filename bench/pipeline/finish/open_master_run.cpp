// Opening a large honest master and finishing it again, through the
// dispatcher as the page drives it: an N x N float XISF master (8192 by
// default, one channel; a star field with sky and noise) is written to a
// temporary folder, then one process runs
//
//   open_master    the reply's wall time, the resident size after it and
//                  the peak resident size over it;
//   create_image   on the opened session, the same figures (or its refusal:
//                  an opened master has no frames to stack);
//   close_session  the resident size after it, against the size before the
//                  open (the closed session's memory given back, which
//                  happens off the command's lane: waited for up to 10 s).
//
//   two at once    (with "two") the same master and a copy of it opened
//                  at the same time: each reply and the peak over both.
//
// Usage: nightloom_open_master_run [N [channels [two]]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "lib/app_state.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "support/process_memory.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "support/xisf_writer.hpp"

namespace {

namespace ts = nightloom::testsupport;
using namespace nightloom;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "open_master run: %s\n", why.c_str());
  std::exit(1);
}

/// A star field of `n` x `n` with `channels` planes, as little-endian
/// Float32 planes in an XISF file.
void write_master(const std::filesystem::path& path, std::size_t n, std::size_t channels) {
  std::vector<std::uint8_t> bytes;
  {
    const ImageBuf m = ts::sparse_star_field(n, n, channels);
    bytes.resize(m.data.size() * sizeof(float));
    std::memcpy(bytes.data(), m.data.data(), bytes.size());
  }
  const ts::xisf::ImageFixture fixture{
      .geometry = std::to_string(n) + ":" + std::to_string(n) + ":" + std::to_string(channels),
      .sample_format = "Float32",
      .data = std::move(bytes),
      .attributes = {{"bounds", "0:1"}}};
  if (auto written = ts::xisf::write(path, fixture); !written) die(written.error());
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8192;
  const std::size_t channels = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  const bool two = argc > 3 && std::strcmp(argv[3], "two") == 0;
  if (n < 64 || channels < 1 || channels > 3)
    die("usage: nightloom_open_master_run [N [channels [two]]]");
  ts::TempDir dir;
  ts::TempDir data;
  ::setenv("NIGHTLOOM_DATA_DIR", data.path().c_str(), 1);
  const auto master = dir.file("master.xisf");
  write_master(master, n, channels);

  auto state = std::make_shared<AppState>();
  BlockingPool pool(4);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  auto call = [&](const char* command, Json args, const char* label) {
    ts::reset_peak_rss();
    const auto t0 = Clock::now();
    const Reply r = d.call(command, std::move(args)).get();
    const double s = seconds_since(t0);
    std::printf("  %-14s %8.2f s   resident %8.1f MiB   peak %8.1f MiB\n", label, s, ts::rss_mb(),
                ts::peak_rss_mb());
    if (!r.resolved) std::printf("  %-14s refused: %s\n", label, r.value.dump().c_str());
    return r;
  };

  std::printf("open_master of a %zu x %zu x %zu Float32 XISF master\n", n, n, channels);
  const double before = ts::rss_mb();
  std::printf("  %-14s %8s     resident %8.1f MiB\n", "before", "", before);
  const Reply opened = call("open_master", Json{{"path", master.string()}}, "open_master");
  if (!opened.resolved) die("the master was not opened");
  const Json id = opened.value["result"]["sessionId"];
  call("create_image", Json{{"sessionId", id}}, "create_image");
  call("close_session", Json{{"sessionId", id}}, "close_session");
  // The closed session is freed off the command's lane: wait up to ten
  // seconds for its memory to come back.
  const auto closed = Clock::now();
  while (ts::rss_mb() - before > 256.0 && seconds_since(closed) < 10.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("  resident after close - before open: %.1f MiB (%.2f s after the reply)\n",
              ts::rss_mb() - before, seconds_since(closed));
  if (!two) return 0;

  // Two copies of the master opened at once: the process's memory rule lets
  // both run, makes the second wait, or refuses it.
  const auto second = dir.file("second.xisf");
  std::filesystem::copy_file(master, second);
  ts::reset_peak_rss();
  const auto t0 = Clock::now();
  auto first_reply = d.call("open_master", Json{{"path", master.string()}});
  auto second_reply = d.call("open_master", Json{{"path", second.string()}});
  for (auto* reply : {&first_reply, &second_reply}) {
    const Reply r = reply->get();
    std::printf("  two at once     %8.2f s   %s\n", seconds_since(t0),
                r.resolved ? "opened" : ("refused: " + r.value.dump()).c_str());
  }
  std::printf("  two at once     peak %8.1f MiB, resident %8.1f MiB\n", ts::peak_rss_mb(),
              ts::rss_mb());
  return 0;
}
