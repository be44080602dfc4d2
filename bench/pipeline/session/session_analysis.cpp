// The session analysis on a synthetic session written as FITS files: 50
// mono 16-bit lights of 2048 x 2048 (4.2 megapixels), each a star field
// dithered by a few pixels, with a sky gradient and noise. It prints the
// wall time, the frames analysed per second and the process's peak resident
// memory, once on one thread and once on all threads, and the file reads:
// each light must be decoded once, and the only later full loads are the
// bit-depth re-reads, the representative frames and the fixed-pattern
// re-measure.
//
// Each run happens in a fresh process (this program starts itself again),
// so its peak memory owes nothing to making the session or to the other run.
//
// Usage:
//   nightloom_session_analysis                    make a session and run it twice
//   nightloom_session_analysis make DIR           write the session into DIR
//   nightloom_session_analysis run DIR THREADS    analyse DIR (0 threads: all)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/jobs.hpp"
#include "pipeline/session/session_analysis.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;
using nightloom::ImageBuf;

constexpr std::size_t kWidth = 2048;
constexpr std::size_t kHeight = 2048;
constexpr std::size_t kLights = 50;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

void make_session(const fs::path& dir) {
  fs::create_directories(dir / "lights");
  ts::RandomStarOptions o;
  o.count = 1200;
  o.width = kWidth;
  o.height = kHeight;
  o.margin_px = 40;
  o.flux_min = 1.0;
  o.flux_max = 200.0;
  o.fwhm_px = 3.2;
  const std::vector<ts::Star> base = ts::random_stars(o, 7);
  nightloom::par::for_each_index(kLights, [&](std::size_t i) {
    ts::fits::FitsFile file;
    file.primary = ts::fits::image_hdu(ts::dithered_light(base, i, kWidth, kHeight), {.bitpix = 16});
    file.primary.cards.push_back({"IMAGETYP", std::string("Light Frame"), ""});
    file.primary.cards.push_back({"EXPTIME", 120.0, ""});
    file.primary.cards.push_back({"FILTER", std::string("L"), ""});
    const auto written =
        ts::fits::write_file(dir / "lights" / fmt::format("light_{:03}.fits", i), file);
    if (!written) die(written.error());
  });
}

void run(const fs::path& dir, int threads) {
  std::optional<nightloom::par::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  nightloom::Job job("bench");
  nightloom::pipeline::AnalysisTrace trace;
  const auto t0 = std::chrono::steady_clock::now();
  auto session = nightloom::pipeline::analyze_session({dir.string()}, job, &trace);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!session) die("cancelled");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto& a = session->analysis;
  std::printf("threads %s\n", threads > 0 ? std::to_string(threads).c_str() : "all");
  std::printf("  wall time      %9.2f s\n", secs);
  std::printf("  frames/s       %9.2f\n", static_cast<double>(a.frames.size()) / secs);
  std::printf("  peak memory    %9.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::printf("  frames %zu, usable %llu, selected %llu, defects %zu\n", a.frames.size(),
              static_cast<unsigned long long>(a.usable_files),
              static_cast<unsigned long long>(a.recommended_frames), a.fixed_defects.size());
  std::printf("  reads: lights %llu, bit-depth re-reads %llu, representative %llu, "
              "fixed-pattern %llu\n",
              static_cast<unsigned long long>(trace.light_reads.load()),
              static_cast<unsigned long long>(trace.bit_depth_rereads.load()),
              static_cast<unsigned long long>(trace.representative_loads.load()),
              static_cast<unsigned long long>(trace.fixed_pattern_loads.load()));
  if (trace.light_reads.load() != a.frames.size()) die("a light was decoded more than once");
  if (trace.representative_loads.load() > 4) die("more than four representative loads");
}

int run_fresh(const char* self, const fs::path& dir, int threads) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const std::string d = dir.string();
    const std::string t = std::to_string(threads);
    execl(self, self, "run", d.c_str(), t.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) die("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") {
    make_session(argv[2]);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "run") {
    run(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (argc != 1) die("usage: nightloom_session_analysis [make DIR | run DIR THREADS]");
  ts::TempDir dir;
  const auto t0 = std::chrono::steady_clock::now();
  make_session(dir.path());
  std::printf("made %zu lights of %zu x %zu in %.1f s\n", kLights, kWidth, kHeight,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (const int rc = run_fresh("/proc/self/exe", dir.path(), 1)) return rc;
  return run_fresh("/proc/self/exe", dir.path(), 0);
}
