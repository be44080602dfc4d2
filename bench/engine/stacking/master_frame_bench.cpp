// Master frame building against plain loading of the same files.
//
// Twenty 16-bit darks of 6000 x 4000 pixels (one channel, 48 MB each) are
// written once to a private temporary folder; after the first pass they are
// read from the page cache. The reference is `load_frame` of all twenty
// files on the shared pool (one task per file, each image dropped as soon as
// it is loaded); the master is built with the default 2 GiB budget, which
// holds all twenty frames (whole mode). A second master run uses a budget of
// a quarter of that, forcing band mode (each file read four or five times).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/stacking/master_frame.hpp"
#include "imagebuf/loader.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::calibrate {
namespace {

constexpr std::size_t width = 6000, height = 4000, frames = 20;

struct DarkFiles {
  testsupport::TempDir dir;
  std::vector<std::string> paths;
};

/// A dark: offset, column pattern, a few hot pixels and hash noise (cheap to make).
ImageBuf dark_frame(std::uint64_t seed) {
  ImageBuf image(width, height, 1);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        std::uint64_t h = (seed * 0x9E3779B97F4A7C15ull) ^ (y * width + x) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        h *= 0x94D049BB133111EBull;
        h ^= h >> 29;
        const float noise = static_cast<float>(h & 0xFFFF) / 65536.0f - 0.5f;
        float v = 0.03f + 0.002f * static_cast<float>(x % 9) + 0.004f * noise;
        if ((x * 7919 + y * 104729) % 50021 == 0) v = 0.8f;
        image.data[y * width + x] = v;
      }
    }
  });
  return image;
}

const DarkFiles& dark_files() {
  static const std::unique_ptr<DarkFiles> files = [] {
    auto made = std::make_unique<DarkFiles>();
    for (std::size_t i = 0; i < frames; ++i) {
      const auto path = made->dir.file("dark" + std::to_string(i) + ".fits");
      testsupport::fits::FitsFile file;
      file.primary = testsupport::fits::image_hdu(dark_frame(i + 1), {.bitpix = 16});
      if (!testsupport::fits::write_file(path, file)) std::abort();
      made->paths.push_back(path.string());
    }
    return made;
  }();
  return *files;
}

void BM_LoadTwentyDarks(benchmark::State& state) {
  const auto& files = dark_files();
  for (auto _ : state) {
    std::vector<std::uint8_t> ok(frames, 0);
    par::for_each_index(frames, [&](std::size_t i) {
      ok[i] = load_frame(files.paths[i], WhitePointHint::automatic()).has_value() ? 1 : 0;
    });
    benchmark::DoNotOptimize(ok.data());
  }
  state.counters["threads"] = par::thread_count();
}

void BM_BuildMasterOfTwentyDarks(benchmark::State& state) {
  const auto& files = dark_files();
  const auto budget = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    MasterFrame master = build_master(files.paths, WhitePointHint::automatic(), budget);
    if (!master) state.SkipWithError("no master");
    benchmark::DoNotOptimize(master->data.data());
  }
  state.counters["threads"] = par::thread_count();
  state.counters["load_batch"] = static_cast<double>(load_batch_size());
}

BENCHMARK(BM_LoadTwentyDarks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BuildMasterOfTwentyDarks)
    ->Arg(static_cast<std::int64_t>(master_budget_bytes))
    ->Arg(static_cast<std::int64_t>(master_budget_bytes / 4))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace nightloom::calibrate
