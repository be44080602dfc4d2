// Camera raw loading: a 6000 x 4000 uncompressed DNG through `load_frame`
// (decode, normalise, crop, hot-pixel repair, demosaic), and the X-Trans
// demosaic of a 6000 x 4000 mosaic on its own. Rates are megapixels per
// second of sensor area.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/raw/xtrans.hpp"
#include "imagebuf/loader.hpp"
#include "support/dng_writer.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace {

// Times a full raw load from disk and a demosaic of samples already in memory, both on generated
// sensor data. The DNG is written once, on the first call to dng_file(), and reused by later runs,
// while the X-Trans mosaic is rebuilt in each benchmark call before timing starts. Both finish
// through set_rate().
constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

// `dir` must be declared before `path`, whose initialiser uses it. The folder has to outlive every
// load, which the static in dng_file() ensures.
struct DngFile {
  nightloom::testsupport::TempDir dir;
  std::string path = dir.file("bench.dng").string();
  DngFile() {
    nightloom::testsupport::dng::DngImage im;
    im.width = kWidth;
    im.height = kHeight;
    im.black = {512, 512, 512, 512};
    im.white = 16383;
    // Starting at row 1 and column 1 leaves a margin, so the loader has something to crop.
    im.active_area = std::array<std::uint32_t, 4>{1, 1, kHeight, kWidth};
    im.samples.resize(std::size_t{kWidth} * kHeight);
    std::uint32_t state = 12345;
    for (auto& s : im.samples) {
      state = state * 1664525u + 1013904223u;
      // Gives 600 to 2599, above the black level of 512 and well below white.
      s = static_cast<std::uint16_t>(600 + (state >> 20) % 2000);
    }
    if (!nightloom::testsupport::dng::write_dng(path, im)) std::abort();
  }
};

const DngFile& dng_file() {
  static const DngFile file;
  return file;
}

void set_rate(benchmark::State& state) {
  // kIsRate divides the total by elapsed time: 10 iterations of 24 MP in 2 s report 120 MP/s.
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(kWidth) * kHeight / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_LoadFrameDng(benchmark::State& state) {
  const std::string& path = dng_file().path;
  nightloom::par::ThreadLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto frame = nightloom::load_frame(path, nightloom::WhitePointHint::automatic());
    if (!frame) state.SkipWithError(frame.error().c_str());
    benchmark::DoNotOptimize(frame);
  }
  set_rate(state);
}
BENCHMARK(BM_LoadFrameDng)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XTransDemosaic(benchmark::State& state) {
  nightloom::raw::DecodedRaw raw;
  raw.width = kWidth;
  raw.height = kHeight;
  static constexpr char layout[] = "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG";
  nightloom::raw::ColourFilter f;
  f.cell_rows = f.cell_cols = 6;
  f.name = layout;
  // Red, green and blue become 0, 1 and 2, so the first row, GGRGGB, gives 1 1 0 1 1 2.
  for (int i = 0; i < 36; ++i) f.codes.push_back(layout[i] == 'R' ? 0 : layout[i] == 'G' ? 1 : 2);
  raw.cfa = f;
  raw.black_levels = {{256, 1}};
  raw.white_levels = {16383};
  std::vector<std::uint16_t> s(std::size_t{kWidth} * kHeight);
  // Samples stay within 300 to 12299, between black and white; index 2 gives 300 + 15838 % 12000 =
  // 4138.
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::uint16_t>(300 + (i * 7919) % 12000);
  raw.samples = std::move(s);
  nightloom::par::ThreadLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto frame = nightloom::xtrans::demosaic(raw, "bench.raf");
    benchmark::DoNotOptimize(frame);
  }
  set_rate(state);
}
BENCHMARK(BM_XTransDemosaic)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
