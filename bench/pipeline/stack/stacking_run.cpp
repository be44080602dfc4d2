// The linear half of the stacking run on a large colour session: 30 colour
// lights of 6000 x 4000 (16-bit FITS), dithered and turned a little, through
// the run's own steps (selection, reference, cache, registration, the
// per-frame pass into the processing cache, the cached integration). It
// prints frames per second of the per-frame pass and of the integration,
// and the process's peak resident memory against the run's bound:
//
//   bound = two working-set batches at 20 B/sample + one 256 MiB band
//           + the reference and the stack (4 B/sample each) + the masters
//           (none in this session).
//
// Every measured run happens in a fresh process (this program starts itself
// again), so its peak memory owes nothing to making the session.
//
// Usage:
//   nightloom_stacking_run [W H FRAMES]         make a session, run it at 1 thread and at all threads
//   nightloom_stacking_run make DIR W H FRAMES  write the session into DIR
//   nightloom_stacking_run run DIR W H FRAMES THREADS BATCH   one measured run
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/registration_fixtures.hpp"
#include "pipeline/stack/stack_run.hpp"
#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace {

namespace ts = nightloom::testsupport;
using namespace nightloom;
using namespace nightloom::pipeline;

struct Geometry {
  std::size_t width = 6000;
  std::size_t height = 4000;
  std::size_t frames = 30;
};

std::string frame_path(const std::string& dir, std::size_t s) { return fmt::format("{}/light{:02}.fits", dir, s); }

std::vector<ts::Star> sky_of(const Geometry& g) {
  ts::RandomStarOptions o;
  o.count = g.width * g.height / 12000;
  o.width = g.width + 100;
  o.height = g.height + 100;
  o.flux_min = 0.4;
  o.flux_max = 6.0;
  o.fwhm_px = 3.0;
  auto sky = ts::random_stars(o, 11);
  for (auto& s : sky) {
    s.x -= 50;
    s.y -= 50;
  }
  return sky;
}

ts::Affine map_of(const Geometry& g, std::size_t s) {
  if (s == 0) return ts::Affine::similarity(0, 0, 0, 1, g.width / 2.0, g.height / 2.0);
  ts::Rng rng(300 + s);
  return ts::Affine::similarity(rng.uniform(-20, 20), rng.uniform(-20, 20), rng.uniform(-0.5, 0.5), 1.0,
                                g.width / 2.0, g.height / 2.0);
}

void make_session(const std::string& dir, const Geometry& g) {
  const auto sky = sky_of(g);
  for (std::size_t s = 0; s < g.frames; ++s) {
    auto field = ts::render_star_field(g.width, g.height, ts::transform_stars(sky, map_of(g, s)), {}, 3);
    ts::add_sky(field.image, {0.05, 0, 0, 0});
    ts::add_gaussian_noise(field.image, 0.002, 100 + s);
    ts::fits::FitsFile file;
    file.primary = ts::fits::image_hdu(field.image, {.bitpix = 16});
    if (!ts::fits::write_file(frame_path(dir, s), file)) std::exit(2);
  }
}

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size() + 1, nullptr) / 1024.0;
  }
  return -1.0;
}

int run_case(const std::string& dir, const Geometry& g, int threads, std::uint64_t batch) {
  const par::ThreadLimit limit(threads);
  Session session;
  session.analysis.session_id = "stacking-run-bench";
  const auto sky = sky_of(g);
  for (std::size_t s = 0; s < g.frames; ++s) {
    SessionFrame f;
    f.index = s;
    f.file_name = fmt::format("light{:02}.fits", s);
    f.path = frame_path(dir, s);
    f.meta.width = g.width;
    f.meta.height = g.height;
    f.quality.score = s == 0 ? 90.0f : 50.0f;
    f.metrics.fwhm = 3.0f;
    f.selected = true;
    session.analysis.frames.push_back(f);
    // The stars a detector would list: those the frame shows.
    std::vector<ts::Star> inside;
    for (const auto& star : ts::transform_stars(sky, map_of(g, s))) {
      if (star.x >= 2 && star.y >= 2 && star.x <= g.width - 3.0 && star.y <= g.height - 3.0) inside.push_back(star);
    }
    std::sort(inside.begin(), inside.end(), [](const ts::Star& a, const ts::Star& b) { return a.flux > b.flux; });
    if (inside.size() > 400) inside.resize(400);
    session.frame_stars.push_back(test::star_records(inside));
  }
  const double samples = static_cast<double>(g.width * g.height * 3);
  StackMachine machine = StackMachine::system();
  // The memory that gives the asked-for batch: budget = 2/5 of it.
  machine.memory = MemoryStatus{};
  machine.memory.total_bytes = static_cast<std::uint64_t>(static_cast<double>(batch) * 20.0 * samples * 2.5) + 16;
  machine.processors = std::max<unsigned>(std::thread::hardware_concurrency(), 2);

  StackRunState state;
  ProcessOptions options;
  options.stack_method = StackMethod::sigmaClip;
  options.streaming = false;
  const auto t0 = std::chrono::steady_clock::now();
  if (auto r = begin_stack_run(state, session, options, nullptr); !r) return std::puts(r.error().c_str()), 3;
  if (auto r = open_stack_cache(state, session, options, machine, nullptr); !r) return std::puts(r.error().c_str()), 3;
  register_stack_frames(state, session, options, nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  if (auto r = run_frame_pass(state, session, options, machine, nullptr); !r) return std::puts(r.error().c_str()), 3;
  const auto t2 = std::chrono::steady_clock::now();
  if (auto r = settle_registration(state, session, options); !r) return std::puts(r.error().c_str()), 3;
  const auto t3 = std::chrono::steady_clock::now();
  if (auto r = integrate_stack(state, session, options, nullptr); !r) return std::puts(r.error().c_str()), 3;
  const auto t4 = std::chrono::steady_clock::now();
  state.cache_folder.remove();
  const auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const double peak = status_mb("VmHWM:");
  const double mib = 1048576.0;
  const double bound = (2.0 * static_cast<double>(state.working_set.batch) * 20.0 * samples + 268435456.0 +
                        2.0 * 4.0 * samples) / mib;
  const double pass = secs(t1, t2), integration = secs(t3, t4);
  std::printf(
      "%2d thread%s, batch %llu: set-up %.1f s; per-frame pass %.1f s (%.2f frames/s, %llu frames cached); "
      "integration %.1f s (%.2f frames/s); peak RSS %.0f MiB, bound %.0f MiB (%.2f of it)\n",
      threads, threads == 1 ? " " : "s", static_cast<unsigned long long>(state.working_set.batch), secs(t0, t1), pass,
      static_cast<double>(g.frames - 1) / pass, static_cast<unsigned long long>(state.frames_in_stack), integration,
      static_cast<double>(state.frames_in_stack) / integration, peak, bound, peak / bound);
  return state.frames_in_stack == g.frames ? 0 : 1;
}

Geometry geometry_from(char** argv) {
  Geometry g;
  g.width = std::strtoul(argv[0], nullptr, 10);
  g.height = std::strtoul(argv[1], nullptr, 10);
  g.frames = std::strtoul(argv[2], nullptr, 10);
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "make") {
    make_session(argv[2], geometry_from(argv + 3));
    return 0;
  }
  if (argc == 8 && std::string(argv[1]) == "run") {
    return run_case(argv[2], geometry_from(argv + 3), std::atoi(argv[6]),
                    std::strtoull(argv[7], nullptr, 10));
  }
  Geometry g;
  if (argc == 4) g = geometry_from(argv + 1);
  ts::TempDir dir;
  const auto made = std::chrono::steady_clock::now();
  make_session(dir.path().string(), g);
  std::printf("%zu colour frames of %zu x %zu made in %.0f s\n", g.frames, g.width, g.height,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
  const int all = static_cast<int>(std::max<unsigned>(std::thread::hardware_concurrency(), 1));
  int failures = 0;
  for (const int threads : {1, all}) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string d = dir.path().string();
      const std::string w = std::to_string(g.width), h = std::to_string(g.height), n = std::to_string(g.frames);
      const std::string t = std::to_string(threads);
      ::execl("/proc/self/exe", "/proc/self/exe", "run", d.c_str(), w.c_str(), h.c_str(), n.c_str(), t.c_str(), "2",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    failures += (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}
