// What the session analysis's light reads hold, against what it takes on
// for them.
//
// `read` measures one `measure_frame` in a fresh process: the resident
// size's rise over the level before it, at its peak, beside
// `measure_frame_cost_bytes` of the picture its reader weighed; the
// estimate must be at least the rise. `analyze` runs the whole analysis of
// a folder under a job's memory account, as a command does: it prints the
// process's peak resident size (VmHWM), the most reads in flight at once,
// the ledger's peak reservation and a digest of the results (frames,
// metrics, stars), which must not change with the number of reads in
// flight. The freed-block keeping stays as the program has it.
//
// Usage:
//   nightloom_analysis_read_memory make DIR WIDTH HEIGHT KIND COUNT
//       COUNT 16-bit FITS lights into DIR; KIND mono, rggb (a Bayer mosaic)
//       or rgb (three planes)
//   nightloom_analysis_read_memory read FILE THREADS     one read (0 threads: all)
//   nightloom_analysis_read_memory analyze DIR THREADS [alone]
//       the analysis of DIR (alone: without a job's account, as the reads
//       ran before they were held back)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/jobs.hpp"
#include "lib/memory_budget.hpp"
#include "lib/picture_admission.hpp"
#include "pipeline/session/frame_analysis.hpp"
#include "pipeline/session/session_analysis.hpp"
#include "pipeline/session/session_json.hpp"
#include "util/json.hpp"
#include "support/fits_writer.hpp"
#include "support/process_memory.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;
using namespace nightloom;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "analysis read memory: %s\n", why.c_str());
  std::exit(1);
}

void make_lights(const fs::path& dir, std::size_t width, std::size_t height, const std::string& kind,
                 std::size_t count) {
  if (kind != "mono" && kind != "rggb" && kind != "rgb") die("KIND is mono, rggb or rgb");
  fs::create_directories(dir);
  ts::RandomStarOptions o;
  o.count = 1500;
  o.width = width;
  o.height = height;
  o.margin_px = 40;
  o.flux_min = 1.0;
  o.flux_max = 200.0;
  o.fwhm_px = 3.2;
  const std::vector<ts::Star> base = ts::random_stars(o, 11);
  for (std::size_t i = 0; i < count; ++i) {
    ImageBuf image = ts::dithered_light(base, i, width, height);
    if (kind == "rgb") {
      ImageBuf colour(width, height, 3);
      for (std::size_t c = 0; c < 3; ++c) {
        std::copy(image.data.begin(), image.data.end(), colour.data.begin() + static_cast<std::ptrdiff_t>(c * image.plane_size()));
      }
      image = std::move(colour);
    }
    ts::fits::FitsFile file;
    file.primary = ts::fits::image_hdu(image, {.bitpix = 16});
    image = ImageBuf();
    file.primary.cards.push_back({"IMAGETYP", std::string("Light Frame"), ""});
    file.primary.cards.push_back({"EXPTIME", 120.0, ""});
    if (kind == "rggb") file.primary.cards.push_back({"BAYERPAT", std::string("RGGB"), ""});
    const auto written = ts::fits::write_file(dir / fmt::format("light_{:03}.fits", i), file);
    if (!written) die(written.error());
    std::printf("wrote %s\n", (dir / fmt::format("light_{:03}.fits", i)).c_str());
    std::fflush(stdout);
  }
}

/// Notes the picture the reader weighs and admits it.
struct NoteShape final : PictureAdmission {
  std::optional<PictureShape> shape;
  std::expected<void, std::string> admit(const PictureShape& s) override {
    shape = s;
    return {};
  }
};

void read_one(const std::string& file, int threads) {
  std::optional<par::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  NoteShape note;
  pipeline::FrameAnalysis a;
  const double rise = ts::peak_rise_mb([&] {
    const PictureAdmissionScope scope(note);
    a = pipeline::measure_frame(file, std::nullopt);
  });
  if (a.error) die(*a.error);
  if (!note.shape) die("the reader weighed no picture");
  const double estimate = static_cast<double>(pipeline::measure_frame_cost_bytes(*note.shape)) / (1024.0 * 1024.0);
  const double mp = static_cast<double>(note.shape->width * note.shape->height) / 1e6;
  std::printf("%llux%llu (%.1f MP, decoded %llu B/px, %llu planes), threads %d: rise %.0f MiB (%.1f B/px), "
              "estimate %.0f MiB (%.2fx the rise)%s\n",
              static_cast<unsigned long long>(note.shape->width), static_cast<unsigned long long>(note.shape->height),
              mp, static_cast<unsigned long long>(note.shape->decoded_bytes_per_pixel),
              static_cast<unsigned long long>(note.shape->planes), par::thread_count(), rise,
              rise * 1048576.0 / (mp * 1e6), estimate, estimate / rise, estimate >= rise ? "" : "  UNDER");
}

void analyze(const std::string& dir, int threads, bool with_account) {
  std::optional<par::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  Job job("bench");
  pipeline::AnalysisTrace trace;
  MemoryLedger& ledger = process_memory_ledger();
  std::optional<Session> session;
  {
    std::optional<JobMemory> account;  // as a command off the answering lane holds one
    if (with_account) account.emplace();
    auto result = pipeline::analyze_session({dir}, job, &trace);
    if (!result) die("cancelled");
    session = std::move(*result);
  }
  const auto& a = session->analysis;
  // A digest of what the analysis found: every frame's record (metrics,
  // quality, selection, error).
  std::uint64_t digest = 1469598103934665603ull;
  const auto mix = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) digest = (digest ^ b[i]) * 1099511628211ull;
  };
  for (const auto& f : a.frames) {
    const std::string text = json::dump(session_frame_json(f));
    mix(text.data(), text.size());
  }
  std::printf("%s, threads %d: VmHWM %.0f MiB; reads in flight at most %llu; ledger peak %.0f MiB; frames %zu, usable "
              "%llu, selected %llu; digest %016llx\n",
              with_account ? "under a job's account" : "no account (reads not held back)", par::thread_count(),
              ts::peak_rss_mb(),
              static_cast<unsigned long long>(trace.peak_reads_in_flight.load()),
              static_cast<double>(ledger.peak_reserved()) / 1048576.0, a.frames.size(),
              static_cast<unsigned long long>(a.usable_files), static_cast<unsigned long long>(a.recommended_frames),
              static_cast<unsigned long long>(digest));
  for (const auto& f : a.frames) {
    if (f.error) std::printf("  %s: %s\n", f.file_name.c_str(), f.error->c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "make") {
    make_lights(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), argv[5],
                std::strtoull(argv[6], nullptr, 10));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "read") {
    read_one(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "analyze") {
    analyze(argv[2], std::atoi(argv[3]), argc == 4 || std::string(argv[4]) != "alone");
    return 0;
  }
  die("usage: nightloom_analysis_read_memory make DIR W H KIND N | read FILE THREADS | analyze DIR THREADS [alone]");
}
