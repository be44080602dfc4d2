// Peak memory of the per-frame batch pass against its working-set bound.
//
// A synthetic session of 12 mono lights of 2000 x 1500 (FITS, float) with a
// star sky, shifted and turned a little, goes through the cache pass (align,
// level, cache) and then through a streaming average integration of the same
// frames, each with batch sizes 1, 2 and 4. Each run happens in a fresh
// process whose high-water mark is reset once the shared inputs (reference,
// star lists, registration table) are ready, so the figure printed is what
// the pass itself adds: at most two batches of frames in flight, 20 bytes
// per sample per frame, plus the accumulators of a streaming pass (28 bytes
// per position) and the live preview.
//
// Usage:
//   nightloom_frame_pass_memory                make a session and run every case
//   nightloom_frame_pass_memory run DIR MODE B one case in this process
// MODE is "cache" or "stream". NIGHTLOOM_THREADS caps the pool.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/registration_fixtures.hpp"
#include "engine/stacking/cache_file.hpp"
#include "engine/stars/stars.hpp"
#include "pipeline/stack/frame_pass.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ts = nightloom::testsupport;
using namespace nightloom;
using namespace nightloom::pipeline;

constexpr std::size_t kWidth = 2000;
constexpr std::size_t kHeight = 1500;
constexpr std::size_t kFrames = 12;

std::string frame_path(const std::string& dir, std::size_t s) { return fmt::format("{}/light{:02}.fits", dir, s); }

void make_session(const std::string& dir) {
  const auto sky = test::sky_around(kWidth, kHeight, 100, 900, 3.0, 5);
  for (std::size_t s = 0; s < kFrames; ++s) {
    const double k = static_cast<double>(s);
    const auto map = ts::Affine::similarity(3.1 * k - 17.0, 11.0 - 1.7 * k, 0.15 * k - 0.8, 1.0, kWidth / 2.0,
                                            kHeight / 2.0);
    ImageBuf img = test::noisy_frame(kWidth, kHeight, sky, map, 0.003, 100 + s);
    ts::fits::FitsFile file;
    file.primary = ts::fits::image_hdu(img, {.bitpix = -32, .white = 1.0});
    if (!ts::fits::write_file(frame_path(dir, s), file)) std::exit(2);
  }
}

/// A line of /proc/self/status in kB.
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size() + 1, nullptr) / 1024.0;
  }
  return -1.0;
}

int run_case(const std::string& dir, const std::string& mode, std::size_t batch) {
  AlignContext align;
  for (std::size_t s = 0; s < kFrames; ++s) align.preparation.frame_paths.push_back(frame_path(dir, s));
  align.preparation.load_options = WhitePointHint::fixed(1.0f);
  align.out_width = kWidth;
  align.out_height = kHeight;
  auto reference = prepare_frame(align.preparation, 0);
  if (!reference) return 3;
  align.reference = std::move(*reference);
  align.frame_stars.resize(kFrames);
  for (std::size_t s = 0; s < kFrames; ++s) {
    auto frame = prepare_frame(align.preparation, s);
    if (!frame) return 3;
    align.frame_stars[s] =
        stars::detect_stars(frame->plane(0), kWidth, kHeight, stars::standard_options()).stars;
  }
  align.reference_stars = align.frame_stars[0];
  std::vector<std::uint64_t> others;
  for (std::uint64_t s = 1; s < kFrames; ++s) others.push_back(s);
  align.registration = registration_table(align.reference_stars, align.frame_stars, others);
  std::vector<SessionFrame> session(kFrames);
  for (std::size_t s = 0; s < kFrames; ++s) session[s].file_name = fmt::format("light{:02}.fits", s);
  FrameBook book;
  book.total = kFrames;
  LivePreview preview(kWidth, kHeight, 1);
  preview.add(align.reference, 0.0f, 1.0f, 1.0f);
  const std::size_t block_side = std::clamp<std::size_t>(std::min(kWidth, kHeight) / 24, 24, 128);

  // The pass alone from here on.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const double base = status_mb("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  std::size_t cached = 0;
  ts::TempDir cache_dir;
  if (mode == "cache") {
    stack::ProcessingCache cache;
    cache.folder = cache_dir.path();
    cache.width = kWidth;
    cache.height = kHeight;
    cache.channels = 1;
    if (!stack::cache_write_frame(cache, align.reference, 0.0f, 1.0f, 1.0f)) return 4;
    CacheContext context;
    context.frames = others;
    context.session_frames = session;
    context.align = &align;
    context.reference_stats = level_and_spread(align.reference);
    context.block_side = block_side;
    context.book = &book;
    context.preview = &preview;
    context.cache = &cache;
    ok = cache_frames_pass(context, batch);
    cached = cache.frame_files.size();
  } else {
    StreamContext context;
    for (std::uint64_t s = 0; s < kFrames; ++s) context.frames.push_back(s);
    context.session_frames = session;
    context.align = &align;
    context.reference_stats = level_and_spread(align.reference);
    context.block_side = block_side;
    context.book = &book;
    context.preview = &preview;
    context.reference_image = &align.reference;
    stack::CombineParams average;
    average.method = stack::method_average;
    const auto r = integrate_streaming_frames(context, batch, average);
    ok = r.has_value();
    cached = r ? r->frames : 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = status_mb("VmHWM:");
  const double samples = static_cast<double>(kWidth * kHeight);
  const double frame_mb = 20.0 * samples / 1048576.0;
  const double accumulators_mb = mode == "stream" ? 28.0 * samples / 1048576.0 : 0.0;
  const double bound = 2.0 * static_cast<double>(batch) * frame_mb + accumulators_mb;
  std::printf("%-6s batch %zu: %s, %zu frames, %6.1f s; peak above start %7.1f MB, bound %7.1f MB (%.2f of it)\n",
              mode.c_str(), batch, ok ? "ok" : "FAILED", cached, seconds, peak - base, bound,
              (peak - base) / bound);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "run") {
    return run_case(argv[2], argv[3], static_cast<std::size_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  ts::TempDir dir;
  make_session(dir.path().string());
  std::printf("%zu frames of %zu x %zu (mono); 20 B/sample = %.1f MB per frame in flight\n", kFrames, kWidth,
              kHeight, 20.0 * kWidth * kHeight / 1048576.0);
  int failures = 0;
  for (const char* mode : {"cache", "stream"}) {
    for (const char* batch : {"1", "2", "4"}) {
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string d = dir.path().string();
        ::execl("/proc/self/exe", "/proc/self/exe", "run", d.c_str(), mode, batch, static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      failures += (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
    }
  }
  return failures == 0 ? 0 : 1;
}
