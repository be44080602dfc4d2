// XISF reading of a full-size mono frame (4144 x 2822, UInt16) stored as a
// zstd block with byte shuffling: the whole read (decode, unshuffle,
// conversion), and the conversion alone for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xisf_writer.hpp"
#include "xisf/data.hpp"
#include "xisf/reader.hpp"

namespace {

// Times a complete XISF file read and, separately, the conversion of the same samples already in
// memory, so the gap between them shows what file access, decompression and unshuffling cost. Both
// take their samples from sky_frame, whose fixed seed makes them identical. The input is prepared
// in function-local statics before the timed loops, so making it is not measured.
constexpr std::size_t kWidth = 4144, kHeight = 2822;

std::vector<double> sky_frame() {
  std::vector<double> v(kWidth * kHeight);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(2400.0, 40.0);
  // Rounding gives whole numbers that fit UInt16. Around the mean of 2400 most high bytes are
  // equal (2304 to 2559 all have 9), which byte shuffling turns into long, compressible runs.
  for (double& x : v) x = std::round(noise(rng));
  return v;
}

/// The frame, written once per process into a private temporary folder.
struct BenchFile {
  nightloom::testsupport::TempDir dir;
  // Members are initialised in declaration order, so dir must stay above path.
  std::string path = dir.file("frame.xisf").string();
  BenchFile() {
    namespace tx = nightloom::testsupport::xisf;
    const auto bytes = tx::sample_bytes("UInt16", sky_frame());
    if (!tx::write(path, {.geometry = std::to_string(kWidth) + ":" + std::to_string(kHeight) + ":1",
                          .data = bytes,
                          .codec = tx::Codec::Zstd,
                          .shuffle = true})) {
      std::abort();
    }
  }
};

void set_rate(benchmark::State& state) {
  // One frame is about 11.69 megapixels, so 10 iterations in one second give about 117 MP/s.
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(kWidth * kHeight) / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_XisfReadZstdShuffled(benchmark::State& state) {
  static const BenchFile file;
  for (auto _ : state) {
    auto r = nightloom::xisf::read_xisf(file.path);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  set_rate(state);
}
BENCHMARK(BM_XisfReadZstdShuffled)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XisfConvertUInt16(benchmark::State& state) {
  namespace tx = nightloom::testsupport::xisf;
  static const auto bytes = tx::sample_bytes("UInt16", sky_frame());
  for (auto _ : state) {
    auto out = nightloom::xisf::convert_samples(bytes, {nightloom::XisfSampleFormat::UInt16}, 0.0,
                                                65535.0);
    benchmark::DoNotOptimize(out);
  }
  set_rate(state);
}
BENCHMARK(BM_XisfConvertUInt16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
