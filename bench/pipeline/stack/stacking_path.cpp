// The deep-sky stacking path, end to end, on a synthetic session written as
// FITS files: 30 mono lights of 3000 x 2000 with 10 darks, 10 flats and 10
// bias frames (16-bit). The run loads every file, builds the masters,
// calibrates the lights, detects their stars, registers them to the first
// light by triangles, warps them, writes them to the processing cache and
// integrates the cache with sigma clipping. It prints the wall time of each
// step and the process's peak resident memory.
//
// The run happens in a fresh process (this program starts itself again), so
// its peak memory and its allocator state owe nothing to making the session.
//
// Masters and calibration are composed here from the combination kernels
// (median per position) and plain per-pixel subtraction and division: a
// benchmark-local stand-in for the stacking driver's own steps, which the
// driver will replace.
//
// Usage:
//   nightloom_stacking_path               make a session in a temporary folder and run it
//   nightloom_stacking_path make DIR      write the session into DIR
//   nightloom_stacking_path run DIR       run the path on DIR (the timed process)
// NIGHTLOOM_THREADS caps the pool as everywhere else.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include "engine/registration/affine.hpp"
#include "engine/registration/register.hpp"
#include "engine/stacking/cache_file.hpp"
#include "engine/stacking/integrate.hpp"
#include "engine/stacking/stack.hpp"
#include "engine/stars/stars.hpp"
#include "fits/reader.hpp"
#include "support/engine_speed_session.hpp"
#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;
using nightloom::ImageBuf;
using nightloom::par::for_each_index;

constexpr std::size_t kWidth = 3000;
constexpr std::size_t kHeight = 2000;
constexpr std::size_t kLights = 30;
constexpr std::size_t kCalibration = 10;

std::string frame_name(const char* kind, std::size_t i) { return ts::engine_speed_frame_name(kind, i); }

void make_session(const fs::path& dir) { ts::write_engine_speed_session(dir); }

// ------------------------------------------------------------------ the run

using Clock = std::chrono::steady_clock;

struct StepTimes {
  std::vector<std::pair<std::string, double>> steps;
  void add(const std::string& name, double ms) {
    for (auto& s : steps) {
      if (s.first == name) {
        s.second += ms;
        return;
      }
    }
    steps.emplace_back(name, ms);
  }
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "stacking path: %s\n", why.c_str());
  std::exit(1);
}

std::vector<ImageBuf> load_all(const fs::path& dir, const char* kind, std::size_t count) {
  std::vector<ImageBuf> frames(count);
  for_each_index(count, [&](std::size_t i) {
    auto f = nightloom::fits::read_fits((dir / frame_name(kind, i)).string());
    if (!f) die(fmt::format("{} {}: {}", kind, i, f.error().message()));
    frames[i] = std::move(f->image);
  });
  return frames;
}

// Per-position median of equally sized one-plane frames, by row bands.
ImageBuf median_of(const std::vector<ImageBuf>& frames) {
  using namespace nightloom::stack;
  const std::size_t n = frames.size();
  const std::size_t w = frames[0].width, h = frames[0].height;
  ImageBuf out = ImageBuf::for_overwrite(w, h, 1);
  const std::vector<float> weights(n, 1.0f);
  const CombineParams params{4, 3.0f, 3.0f, method_median};
  constexpr std::size_t rows_per_band = 8;
  nightloom::par::for_chunks(h, rows_per_band, [&](std::size_t y0, std::size_t y1) {
    const std::size_t stride = (y1 - y0) * w;
    std::vector<float> band(n * stride);
    for (std::size_t f = 0; f < n; ++f) {
      const float* src = frames[f].data.data() + y0 * w;
      std::copy(src, src + stride, band.begin() + static_cast<std::ptrdiff_t>(f * stride));
    }
    CombineScratch scratch;
    std::vector<CombinedSample> combined(stride);
    const CombineContext context{n, band, stride, weights, params};
    combine_positions(combined, context, scratch, 0);
    float* dst = out.data.data() + y0 * w;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = combined[i].value;
  });
  return out;
}

void run_session(const fs::path& dir) {
  using namespace nightloom;
  StepTimes t;
  const auto start = Clock::now();

  // Load.
  auto t0 = Clock::now();
  std::vector<ImageBuf> bias = load_all(dir, "bias", kCalibration);
  std::vector<ImageBuf> darks = load_all(dir, "dark", kCalibration);
  std::vector<ImageBuf> flats = load_all(dir, "flat", kCalibration);
  t.add("load", ms_since(t0));

  // Masters: median bias; median dark (holds the offset, same exposure as
  // the lights); median flat less the bias, divided by its mean.
  t0 = Clock::now();
  const ImageBuf master_bias = median_of(bias);
  const ImageBuf master_dark = median_of(darks);
  ImageBuf master_flat = median_of(flats);
  bias = {};
  darks = {};
  flats = {};
  const std::size_t n = kWidth * kHeight;
  {
    float* fl = master_flat.data.data();
    const float* b = master_bias.data.data();
    par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) fl[i] -= b[i];
    });
    const double sum = par::reduce_chunks<double>(
        n, 65536, 0.0,
        [&](std::size_t lo, std::size_t hi) {
          double s = 0;
          for (std::size_t i = lo; i < hi; ++i) s += fl[i];
          return s;
        },
        [](double a, double b2) { return a + b2; });
    const auto inv_mean = static_cast<float>(static_cast<double>(n) / sum);
    par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) fl[i] *= inv_mean;
    });
  }
  t.add("masters", ms_since(t0));

  t0 = Clock::now();
  std::vector<ImageBuf> lights = load_all(dir, "light", kLights);
  t.add("load", ms_since(t0));

  // Calibrate: (light - dark) / flat, in place, frames side by side.
  t0 = Clock::now();
  for_each_index(kLights, [&](std::size_t f) {
    float* p = lights[f].data.data();
    const float* d = master_dark.data.data();
    const float* fl = master_flat.data.data();
    par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) p[i] = (p[i] - d[i]) / fl[i];
    });
  });
  t.add("calibrate", ms_since(t0));

  // Stars, frames side by side.
  t0 = Clock::now();
  std::vector<std::vector<stars::StarRecord>> found(kLights);
  {
    // One scratch per worker, released after the step; the call is isolated
    // so that a worker waiting inside it never starts another frame on the
    // scratch it is using.
    tbb::enumerable_thread_specific<stars::DetectScratch> scratch;
    for_each_index(kLights, [&](std::size_t f) {
      found[f] = tbb::this_task_arena::isolate([&] {
        return stars::detect_stars(lights[f].plane(0), kWidth, kHeight, stars::standard_options(),
                                   scratch.local())
            .stars;
      });
    });
  }
  t.add("detect stars", ms_since(t0));

  // Registration to the first light, frames side by side.
  t0 = Clock::now();
  std::vector<AffineTransform> transforms(kLights);
  std::atomic<int> failed{0};
  for_each_index(kLights, [&](std::size_t f) {
    if (f == 0) return;
    auto m = reg::match_stars(found[0], found[f], 0.9f, 1.1f);
    if (!m) {
      failed.fetch_add(1);
      return;
    }
    transforms[f] = m->transform;
  });
  t.add("register", ms_since(t0));
  if (failed.load() != 0) die(fmt::format("{} frames did not register", failed.load()));

  // Warp and cache, a frame at a time (each step runs on the pool); the
  // calibrated frame is released as soon as its warped copy exists.
  const fs::path cache_dir = dir / "cache";
  fs::remove_all(cache_dir);
  fs::create_directories(cache_dir);
  stack::ProcessingCache cache;
  cache.folder = cache_dir;
  cache.width = kWidth;
  cache.height = kHeight;
  cache.channels = 1;
  for (std::size_t f = 0; f < kLights; ++f) {
    t0 = Clock::now();
    ImageBuf warped = reg::warp_affine(lights[f], transforms[f], kWidth, kHeight);
    lights[f] = {};
    t.add("warp", ms_since(t0));
    t0 = Clock::now();
    if (auto w = stack::cache_write_frame(cache, warped, 0.0f, 1.0f, 1.0f); !w) die(w.error().message);
    t.add("cache write", ms_since(t0));
  }
  lights = {};

  t0 = Clock::now();
  StepContext ctx;
  const auto stacked = stack::integrate_cached(cache, stack::CombineParams{}, ctx);
  if (!stacked) die(stacked.error().message);
  t.add("integrate", ms_since(t0));
  const double total = ms_since(start);

  std::size_t finite = 0;
  for (const float v : stacked->image) finite += std::isfinite(v) ? 1 : 0;
  fs::remove_all(cache_dir);

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("stacking path: %zu lights %zux%zu, %zu darks/flats/bias, %d threads\n", kLights, kWidth,
              kHeight, kCalibration, par::thread_count());
  for (const auto& [name, ms] : t.steps) std::printf("  %-14s %9.1f ms\n", name.c_str(), ms);
  std::printf("  %-14s %9.1f ms\n", "total", total);
  std::printf("  peak memory    %9.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::printf("  stack: %zu of %zu samples finite, rejected %.4f\n", finite, stacked->image.size(),
              static_cast<double>(stacked->rejected_fraction));
}

int run_fresh(const char* self, const fs::path& dir) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const std::string d = dir.string();
    execl(self, self, "run", d.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") {
    make_session(argv[2]);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "run") {
    run_session(argv[2]);
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [make DIR | run DIR]\n", argv[0]);
    return 2;
  }
  ts::TempDir dir;
  make_session(dir.path());
  return run_fresh("/proc/self/exe", dir.path());
}
