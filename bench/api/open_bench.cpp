// Opening a stacked master and checking a single picture, against the
// loader alone on the same file:
//   - a 6000 x 4000 float RGB FITS master with black registration borders:
//     `open_finished_image` (load, float check, border trim) against
//     `load_frame`; peak_MB is the growth of the peak resident size over
//     the run, master_MB the size of one master's samples;
//   - a 24 MP star-field JPEG: `still_is_star_field_job` against the
//     JPEG decode (`load_frame`) alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "api/open_finished.hpp"
#include "engine/export/fits_writer.hpp"
#include "imagebuf/loader.hpp"
#include "pipeline/session/still_checks.hpp"
#include "support/picture_files.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "support/process_memory.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

using testsupport::peak_rss_mb;
using testsupport::reset_peak_rss;
using testsupport::rss_mb;

constexpr std::size_t kW = 6000;
constexpr std::size_t kH = 4000;

ImageBuf star_sky(std::size_t channels, float sky) {
  ImageBuf m = ImageBuf::for_overwrite(kW, kH, channels);
  for (float& v : m.data) v = sky;
  ts::RandomStarOptions o;
  o.width = kW;
  o.height = kH;
  o.count = 4000;
  o.margin_px = 8;
  o.flux_min = 0.5;
  o.flux_max = 40.0;
  o.fwhm_px = 3.0;
  ts::add_stars(m, ts::random_stars(o, 5));
  ts::add_gaussian_noise(m, 0.003, 6);
  return m;
}

struct Files {
  ts::TempDir dir;
  std::string master;
  std::string jpeg;
  Files() {
    ImageBuf m = star_sky(3, 0.08f);
    // Registration borders: 90 columns left, 60 rows at the bottom.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < kH; ++y)
        for (std::size_t x = 0; x < kW; ++x)
          if (x < 90 + (y % 3) || y >= kH - 60) m.at(c, x, y) = 0.0f;
    master = (dir.path() / "master.fits").string();
    (void)exporting::write_fits(master, m, {});
    m = star_sky(3, 0.04f);
    jpeg = (dir.path() / "field.jpg").string();
    ts::write_jpeg(jpeg, m);
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_LoadMaster(benchmark::State& state) {
  const std::string& path = files().master;
  reset_peak_rss();
  const double before = rss_mb();
  for (auto _ : state) {
    auto loaded = load_frame(path, WhitePointHint::automatic());
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["peak_MB"] = peak_rss_mb() - before;
  state.counters["master_MB"] = static_cast<double>(kW * kH * 3 * sizeof(float)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LoadMaster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OpenFinishedMaster(benchmark::State& state) {
  const std::string& path = files().master;
  reset_peak_rss();
  const double before = rss_mb();
  std::size_t width = 0;
  for (auto _ : state) {
    auto session = api::open_finished_image(path);
    width = session ? session->analysis.width : 0;
    benchmark::DoNotOptimize(session);
  }
  state.counters["peak_MB"] = peak_rss_mb() - before;
  state.counters["master_MB"] = static_cast<double>(kW * kH * 3 * sizeof(float)) / (1024.0 * 1024.0);
  state.counters["width"] = static_cast<double>(width);
}
BENCHMARK(BM_OpenFinishedMaster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DecodeJpeg24MP(benchmark::State& state) {
  const std::string& path = files().jpeg;
  for (auto _ : state) {
    auto loaded = load_frame(path, WhitePointHint::automatic());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_DecodeJpeg24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StillIsStarField24MP(benchmark::State& state) {
  const std::string& path = files().jpeg;
  bool verdict = false;
  for (auto _ : state) verdict = pipeline::still_is_star_field_job(path);
  state.counters["star_field"] = verdict ? 1 : 0;
}
BENCHMARK(BM_StillIsStarField24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace nightloom
