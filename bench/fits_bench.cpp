// FITS reading of a full-size colour-camera frame (6248 x 4176, 16-bit,
// Bayer): the whole read with hot-pixel repair and demosaic, against the
// floor of reading the file from the page cache plus one conversion pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/raw/bayer.hpp"
#include "engine/raw/cosmetic.hpp"
#include "fits/reader.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kWidth = 6248, kHeight = 4176;

/// The two frames (with and without the Bayer card), written once per
/// process into a private temporary folder that goes away at exit.
struct BenchFiles {
  nightloom::testsupport::TempDir dir;
  std::string mono = dir.file("mono.fits").string();
  std::string bayer = dir.file("bayer.fits").string();

  BenchFiles() {
    namespace tf = nightloom::testsupport::fits;
    tf::ImageHdu hdu;
    hdu.bitpix = 16;
    hdu.axes = {static_cast<std::int64_t>(kWidth), static_cast<std::int64_t>(kHeight)};
    hdu.bzero = 32768;
    hdu.stored.resize(kWidth * kHeight);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(6000.0, 80.0);
    for (double& v : hdu.stored) v = std::round(noise(rng)) - 32768.0;
    if (!tf::write_file(mono, {hdu, {}})) std::abort();
    hdu.cards = {{"BAYERPAT", std::string("RGGB"), ""}};
    if (!tf::write_file(bayer, {hdu, {}})) std::abort();
  }
};

const std::string& frame_path(bool bayer) {
  static const BenchFiles files;
  return bayer ? files.bayer : files.mono;
}

void set_rate(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(kWidth * kHeight) / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

/// Reads the whole file into a fresh buffer with plain reads.
std::vector<std::uint8_t> read_whole(const std::string& path) {
  std::vector<std::uint8_t> buf(fs::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::size_t done = 0;
  while (fd >= 0 && done < buf.size()) {
    const ssize_t got = ::read(fd, buf.data() + done, buf.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (fd >= 0) ::close(fd);
  return buf;
}

/// The floor: the file from the page cache into a new buffer, optionally
/// with one conversion pass into a new sample array.
void BM_PageCacheRead(benchmark::State& state) {
  const std::string& path = frame_path(false);
  for (auto _ : state) {
    const std::vector<std::uint8_t> buf = read_whole(path);
    if (state.range(0) != 0) {
      auto samples = nightloom::fits::convert_samples({buf.data() + 2880, kWidth * kHeight * 2}, 16,
                                                      32768.0, 1.0);
      benchmark::DoNotOptimize(samples->data());
    }
    benchmark::DoNotOptimize(buf.data());
  }
  set_rate(state);
}

/// The whole read; with the Bayer card it includes repair and demosaic.
void BM_ReadFits(benchmark::State& state) {
  const std::string& path = frame_path(state.range(0) != 0);
  for (auto _ : state) {
    auto r = nightloom::fits::read_fits(path);
    benchmark::DoNotOptimize(r->image.data.data());
  }
  set_rate(state);
}

void BM_RepairHotPixels(benchmark::State& state) {
  const auto mono = nightloom::fits::read_fits(frame_path(false));
  for (auto _ : state) {
    state.PauseTiming();
    nightloom::ImageBuf img = mono->image.clone();
    state.ResumeTiming();
    benchmark::DoNotOptimize(nightloom::cosmetic::repair_hot_pixels(img));
  }
  set_rate(state);
}

void BM_DemosaicGradient(benchmark::State& state) {
  const auto mono = nightloom::fits::read_fits(frame_path(false));
  for (auto _ : state) {
    auto rgb = nightloom::bayer::debayer_gradient_par(mono->image.data, kWidth, kHeight,
                                                      {nightloom::CfaPattern::RGGB});
    benchmark::DoNotOptimize(rgb.data.data());
  }
  set_rate(state);
}

BENCHMARK(BM_PageCacheRead)
    ->ArgName("convert")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadFits)
    ->ArgName("bayer")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RepairHotPixels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DemosaicGradient)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A 6000 x 4000 16-bit mono frame, written once per process.
const std::string& frame_6000() {
  static const nightloom::testsupport::TempDir dir;
  static const std::string path = [] {
    namespace tf = nightloom::testsupport::fits;
    tf::ImageHdu hdu;
    hdu.bitpix = 16;
    hdu.axes = {6000, 4000};
    hdu.bzero = 32768;
    hdu.stored.resize(6000 * 4000);
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(6000.0, 80.0);
    for (double& v : hdu.stored) v = std::round(noise(rng)) - 32768.0;
    const std::string p = dir.file("mono6000.fits").string();
    if (!tf::write_file(p, {hdu, {}})) std::abort();
    return p;
  }();
  return path;
}

/// The floor for loading that frame: its bytes read from the page cache into
/// a buffer that is already mapped, then one conversion pass (big-endian
/// 16-bit plus BZERO, divided by the white point) on the pool into a sample
/// array that is already mapped. Argument: threads (0 = all).
void BM_Fits6000Floor(benchmark::State& state) {
  std::unique_ptr<nightloom::par::ThreadLimit> limit;
  if (state.range(0) > 0) limit = std::make_unique<nightloom::par::ThreadLimit>(static_cast<int>(state.range(0)));
  const std::string& path = frame_6000();
  constexpr std::size_t n = 6000 * 4000;
  static std::vector<std::uint8_t> bytes(fs::file_size(frame_6000()));
  static std::vector<float> samples(n);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (fd >= 0) ::close(fd);
    const std::uint8_t* raw = bytes.data() + 2880;
    nightloom::par::for_chunks(n, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const auto v = static_cast<std::int16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
        samples[i] = (static_cast<float>(v) + 32768.0f) / 65535.0f;
      }
    });
    benchmark::DoNotOptimize(samples.data());
  }
  state.counters["MP/s"] = benchmark::Counter(24.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

/// The whole read of that frame. Argument: threads (0 = all).
void BM_ReadFits6000(benchmark::State& state) {
  std::unique_ptr<nightloom::par::ThreadLimit> limit;
  if (state.range(0) > 0) limit = std::make_unique<nightloom::par::ThreadLimit>(static_cast<int>(state.range(0)));
  const std::string& path = frame_6000();
  for (auto _ : state) {
    auto r = nightloom::fits::read_fits(path);
    benchmark::DoNotOptimize(r->image.data.data());
  }
  state.counters["MP/s"] = benchmark::Counter(24.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

/// The read of that frame by a caller that reads many: its buffers and the
/// finished picture's samples are reused. Argument: threads (0 = all).
void BM_ReadFits6000Reused(benchmark::State& state) {
  std::unique_ptr<nightloom::par::ThreadLimit> limit;
  if (state.range(0) > 0) limit = std::make_unique<nightloom::par::ThreadLimit>(static_cast<int>(state.range(0)));
  const std::string& path = frame_6000();
  nightloom::fits::FitsReadScratch scratch;
  for (auto _ : state) {
    auto r = nightloom::fits::read_fits(path, std::nullopt, scratch);
    benchmark::DoNotOptimize(r->image.data.data());
    scratch.recycle(std::move(r->image));
  }
  state.counters["MP/s"] = benchmark::Counter(24.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Fits6000Floor)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFits6000)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFits6000Reused)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
