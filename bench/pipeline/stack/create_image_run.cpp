// The create_image job on the engine-speed session (30 mono lights of
// 3000 x 2000 with 10 darks, 10 flats and 10 bias frames, written
// beforehand) or on the small session (16 mono lights of 1600 x 1200 with 4
// darks, flats and bias frames): the session analysis of the folder, then
// the stacking driver to the three looks. Each measured run is a fresh
// process (this program starts itself again) at 1 thread and at all
// threads. It prints:
//
//   folder to linear master  the analysis plus the driver's stages up to the
//                            linear copy (calibration, alignment, stacking),
//                            read from the run's timing note;
//   whole job                the analysis plus the whole driver run;
//   finishing stages         the wall time of the finishing chain's stages
//                            over the three looks, grouped (the denoise
//                            stages with the learned pass, the star stages,
//                            the detail stage, the faint lift, the rest), each
//                            with its share of the whole job;
//   peak memory              the process's peak resident size;
//   SHA-256                  of the linear master and of each look's
//                            finished picture (size, channels and samples),
//                            to show that a change left every bit in place;
//   finishing progress moves how often the job's progress changed from the
//                            deconvolution to the end, and the longest time
//                            it stood still in between;
//   on the engine-speed session, the master's star FWHM against the truth
//   (3.2 px) and its sky noise against the expected figure, one light's
//   over sqrt(frames stacked): measured in 32 px tiles (the noise alone)
//   and over the whole middle half (which also counts the sky's gradient).
//
// With a repeat count, the runs at the given thread count are repeated and
// the best and median whole-job times and peak memories are printed.
//
// Usage:
//   nightloom_create_image_run                    make the session in a temporary folder, run at 1 and all threads
//   nightloom_create_image_run make DIR           write the engine-speed session into DIR
//   nightloom_create_image_run make-small DIR     write the small session into DIR
//   nightloom_create_image_run DIR                run at 1 and all threads on DIR
//   nightloom_create_image_run DIR N REPEATS      REPEATS runs at N threads (0: all) on DIR
//   nightloom_create_image_run run DIR N          one measured run at N threads (0: all)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/stars/stars.hpp"
#include "lib/outside_pages.hpp"
#include "fits/reader.hpp"
#include "pipeline/session/session_analysis.hpp"
#include "pipeline/stack/stack_session.hpp"
#include "support/deep_sky_folder.hpp"
#include "support/engine_speed_session.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;
using namespace nightloom;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "create_image run: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

float median_of(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

/// Pixels within 8 px of a detected star.
std::vector<std::uint8_t> near_stars(const ImageBuf& image, std::span<const float> plane) {
  const auto found = stars::detect_stars(plane, image.width, image.height, stars::standard_options());
  std::vector<std::uint8_t> near(image.plane_size(), 0);
  for (const auto& s : found.stars) {
    const long cx = std::lround(s.x), cy = std::lround(s.y);
    for (long y = std::max(0L, cy - 8); y <= std::min<long>(static_cast<long>(image.height) - 1, cy + 8); ++y) {
      for (long x = std::max(0L, cx - 8); x <= std::min<long>(static_cast<long>(image.width) - 1, cx + 8); ++x) {
        near[static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)] = 1;
      }
    }
  }
  return near;
}

float mad_sigma(std::vector<float> v) {
  const float m = median_of(v);
  for (float& x : v) x = std::fabs(x - m);
  return 1.4826f * median_of(std::move(v));
}

struct SkyNoise {
  float whole = 0.0f;  ///< MAD sigma of the middle half: counts the sky's gradient too
  float local = 0.0f;  ///< median of the MAD sigmas of 32 px tiles: the noise alone
};

/// The sky noise of the middle half of the picture away from its stars. The
/// session's sky has a gradient (0.003 across the middle half, more than a
/// stack's noise) and a light's vignetting, which one MAD over the whole
/// middle half counts as noise; the tiles' MADs see the noise alone.
SkyNoise sky_noise(const ImageBuf& image) {
  const std::span<const float> plane(image.data.data(), image.plane_size());
  const std::vector<std::uint8_t> near = near_stars(image, plane);
  const std::size_t w = image.width, h = image.height;
  std::vector<float> sky;
  for (std::size_t y = h / 4; y < 3 * h / 4; ++y) {
    for (std::size_t x = w / 4; x < 3 * w / 4; ++x) {
      if (!near[y * w + x]) sky.push_back(plane[y * w + x]);
    }
  }
  SkyNoise out;
  out.whole = mad_sigma(std::move(sky));
  constexpr std::size_t tile = 32;
  std::vector<float> tiles;
  for (std::size_t ty = h / 4; ty + tile <= 3 * h / 4; ty += tile) {
    for (std::size_t tx = w / 4; tx + tile <= 3 * w / 4; tx += tile) {
      std::vector<float> t;
      for (std::size_t y = ty; y < ty + tile; ++y) {
        for (std::size_t x = tx; x < tx + tile; ++x) {
          if (!near[y * w + x]) t.push_back(plane[y * w + x]);
        }
      }
      if (t.size() >= tile * tile / 2) tiles.push_back(mad_sigma(std::move(t)));
    }
  }
  out.local = median_of(std::move(tiles));
  return out;
}

float star_fwhm(const ImageBuf& image) {
  const std::vector<float> plane(image.data.begin(), image.data.begin() + static_cast<std::ptrdiff_t>(image.plane_size()));
  const auto found = stars::detect_stars(plane, image.width, image.height, stars::standard_options());
  std::vector<float> fwhm;
  for (const auto& s : found.stars) {
    if (!s.saturated && s.fwhm > 0.0f) fwhm.push_back(s.fwhm);
  }
  return median_of(fwhm);
}

/// Seconds of the stages named in the timing note up to the linear copy.
double linear_seconds(const std::string& timing) {
  double sum = 0.0;
  for (const char* stage : {"Applying calibration: ", "Aligning stars: ", "Stacking: "}) {
    const std::size_t at = timing.find(stage);
    if (at != std::string::npos) sum += std::atof(timing.c_str() + at + std::strlen(stage));
  }
  return sum;
}

/// The finishing chain's per-stage wall times (NIGHTLOOM_DIAG_STAGE_TIMES,
/// written to stderr as "stage <label> <ms> ms"), summed by group.
struct StageGroups {
  std::map<std::string, double> ms;
};

std::string stage_group(const std::string& label) {
  if (label == "restoration") return "denoise stages (learned pass, wavelet, repair)";
  if (label == "start" || label == "halo" || label == "tighten" || label == "reduce" || label == "starsat" ||
      label == "green" || label == "nbstars")
    return "star stages";
  if (label == "enhance") return "detail stage";
  if (label == "faintlift") return "faint lift";
  if (label == "stretch") return "stretch and look";
  return "other stages";
}

StageGroups read_stage_times(const fs::path& file) {
  StageGroups g;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    char label[64] = {};
    double ms = 0.0;
    if (std::sscanf(line.c_str(), "stage %63s %lf ms", label, &ms) == 2) {
      g.ms[stage_group(label)] += ms;
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  return g;
}

/// SHA-256 of a picture's size, channel count and samples.
std::string picture_hash(const ImageBuf& image) {
  std::string bytes = fmt::format("{}x{}x{}:", image.width, image.height, image.channels);
  bytes.append(reinterpret_cast<const char*>(image.data.data()), image.data.size() * sizeof(float));
  return sha256_hex(bytes);
}

void run_once(const fs::path& dir, int threads) {
  std::optional<par::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  ts::TempDir tmp;
  // The finishing stages' times go to a file of their own, read after the run.
  const fs::path stage_file = tmp.path() / "stage_times.txt";
  std::fflush(stderr);
  const int saved_stderr = dup(2);
  if (std::freopen(stage_file.c_str(), "w", stderr) == nullptr) die("the stage-time file could not be made");
  setenv("NIGHTLOOM_DIAG_STAGE_TIMES", "1", 1);
  const auto started = Clock::now();
  Job analysis_job("analysis");
  auto session = pipeline::analyze_session({dir.string()}, analysis_job);
  if (!session) die("the analysis was cancelled");
  const double analysis = seconds_since(started);

  pipeline::StackMachine machine = pipeline::StackMachine::system();
  const fs::path t = tmp.path();
  const EnvLookup outer = machine.env;
  machine.env = [t, outer](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_TMP_DIR") return t.string();
    return outer ? outer(name) : std::nullopt;
  };
  const auto job = std::make_shared<Job>("create_image");
  // The progress the page sees during the finishing (the deconvolution and
  // the looks): how often it moves and the longest time it stands still.
  struct Moves {
    std::uint64_t count = 0;
    float last = -1.0f;
    Clock::time_point since{};
    double longest_still_s = 0.0;
  } moves;
  job->observer = [&moves](const JobStatus& s) {
    if (s.stage < JobStage::stretching && s.stage != JobStage::finishing) return;
    if (s.progress == moves.last) return;
    const auto now = Clock::now();
    if (moves.count > 0) {
      moves.longest_still_s = std::max(moves.longest_still_s, std::chrono::duration<double>(now - moves.since).count());
    }
    ++moves.count;
    moves.last = s.progress;
    moves.since = now;
  };
  const auto result = pipeline::stack_session(*session, pipeline::ProcessOptions{}, job, machine);
  if (!result) die(result.error());
  const double whole = seconds_since(started);
  std::string timing;
  for (const auto& l : result->log) {
    if (l.starts_with("Timing: ")) timing = l;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  unsetenv("NIGHTLOOM_DIAG_STAGE_TIMES");
  std::fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  const StageGroups stages = read_stage_times(stage_file);

  const ImageBuf& master = *session->linear_stack;
  std::printf("create_image: %zu frames %zux%zu, %zu calibration frames, %d threads\n",
              session->analysis.frames.size(), master.width, master.height,
              session->calibration_sets.bias.size() + session->calibration_sets.darks.size() +
                  session->calibration_sets.flats.size(),
              par::thread_count());
  std::printf("  analysis                 %8.2f s\n", analysis);
  std::printf("  folder to linear master  %8.2f s\n", analysis + linear_seconds(timing));
  std::printf("  whole job (three looks)  %8.2f s\n", whole);
  for (const auto& [group, ms] : stages.ms) {
    std::printf("    %-46s %6.2f s  %5.1f %%\n", group.c_str(), ms / 1000.0, ms / 10.0 / whole);
  }
  std::printf("  peak memory              %8.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::printf("  finishing progress moves %8llu (longest still %.2f s)\n", static_cast<unsigned long long>(moves.count),
              moves.longest_still_s);
  std::printf("  frames stacked           %8llu\n", static_cast<unsigned long long>(result->frames_stacked));
  std::printf("  sha256 linear master     %s\n", picture_hash(master).c_str());
  for (const auto& [style, picture] : session->render_table) {
    std::printf("  sha256 look %-12s %s\n", std::string(style_name(style)).c_str(), picture_hash(picture).c_str());
  }
  for (const auto& [style, picture] : session->palette_pending) {
    std::printf("  sha256 look %-12s %s (palette pending)\n", std::string(style_name(style)).c_str(),
                picture_hash(picture).c_str());
  }

  const fs::path light0 = dir / ts::engine_speed_frame_name("light", 0);
  if (!fs::exists(light0)) {
    std::printf("  %s\n", timing.c_str());
    return;
  }
  auto one = fits::read_fits(light0.string());
  if (!one) die("light 0 could not be read");
  const SkyNoise light_noise = sky_noise(one->image);
  const SkyNoise master_noise = sky_noise(master);
  const double root_n = std::sqrt(static_cast<double>(result->frames_stacked));
  const double expected = light_noise.local / root_n;
  const double expected_whole = light_noise.whole / root_n;
  std::printf("  star FWHM                %8.2f px (truth %.1f)\n", static_cast<double>(star_fwhm(master)),
              ts::kEngineSpeedFwhm);
  // Expected: one light's noise over sqrt(n). Every frame is scaled to the
  // reference's noise after its warp, so the interpolation's smoothing does
  // not lower the figure; the masters' own noise adds about 2 %.
  std::printf("  sky noise, local         %8.5f (expected: one light %.5f / sqrt(n) = %.5f, ratio %.2f)\n",
              static_cast<double>(master_noise.local), static_cast<double>(light_noise.local), expected,
              static_cast<double>(master_noise.local) / expected);
  std::printf("  sky noise, whole middle  %8.5f (gradient included; one light %.5f / sqrt(n) = %.5f, ratio %.2f)\n",
              static_cast<double>(master_noise.whole), static_cast<double>(light_noise.whole), expected_whole,
              static_cast<double>(master_noise.whole) / expected_whole);
  std::printf("  %s\n", timing.c_str());
}

struct RunFigures {
  double whole_s = 0.0;
  double peak_mb = 0.0;
};

/// One measured run in a fresh process; its report is echoed and its
/// whole-job time and peak memory picked out of it.
std::optional<RunFigures> run_fresh(const fs::path& dir, int threads) {
  std::fflush(stdout);
  int out[2];
  if (pipe(out) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string d = dir.string();
    const std::string n = std::to_string(threads);
    execl("/proc/self/exe", "nightloom_create_image_run", "run", d.c_str(), n.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  RunFigures figures;
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  close(out[0]);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    std::sscanf(line.c_str(), "  whole job (three looks) %lf", &figures.whole_s);
    std::sscanf(line.c_str(), "  peak memory %lf", &figures.peak_mb);
    at = end + 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return figures;
}

int run_both(const fs::path& dir) {
  if (!run_fresh(dir, 1)) return 1;
  return run_fresh(dir, 0) ? 0 : 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

int run_repeated(const fs::path& dir, int threads, int repeats) {
  std::vector<double> whole, peak;
  for (int k = 0; k < repeats; ++k) {
    const auto f = run_fresh(dir, threads);
    if (!f) return 1;
    whole.push_back(f->whole_s);
    peak.push_back(f->peak_mb);
  }
  std::printf("%d runs: whole job best %.2f s, median %.2f s; peak memory best %.1f MB, median %.1f MB\n", repeats,
              *std::min_element(whole.begin(), whole.end()), median(whole),
              *std::min_element(peak.begin(), peak.end()), median(peak));
  return 0;
}

void write_small_session(const fs::path& dir) {
  ts::DeepSkyFolderPlan plan;
  plan.width = 1600;
  plan.height = 1200;
  plan.lights = 16;
  plan.unreadable = false;
  (void)ts::write_deep_sky_folder(dir, plan);
}

}  // namespace

int main(int argc, char** argv) {
  par::init_from_environment();
  if (argc == 3 && std::string(argv[1]) == "make") {
    ts::write_engine_speed_session(argv[2]);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "make-small") {
    write_small_session(argv[2]);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "run") {
    run_once(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (argc == 2) return run_both(argv[1]);
  if (argc == 4) return run_repeated(argv[1], std::atoi(argv[2]), std::max(1, std::atoi(argv[3])));
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [make DIR | make-small DIR | DIR [THREADS REPEATS] | run DIR THREADS]\n",
                 argv[0]);
    return 2;
  }
  ts::TempDir dir;
  ts::write_engine_speed_session(dir.path());
  return run_both(dir.path());
}
