// FITS reading of a full-size colour-camera frame (6248 x 4176, 16-bit,
// Bayer): the whole read with hot-pixel repair and demosaic, against the
// floor of reading the file from the page cache plus one conversion pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/bayer.hpp"
#include "engine/cosmetic.hpp"
#include "fits/reader.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kWidth = 6248, kHeight = 4176;

std::string header_card(const std::string& key, const std::string& value) {
  std::string c = key;
  c.resize(8, ' ');
  c += "= " + value;
  c.resize(80, ' ');
  return c;
}

std::string header_text(bool bayer) {
  std::string h = header_card("SIMPLE", "T") + header_card("BITPIX", "16") +
                  header_card("NAXIS", "2") + header_card("NAXIS1", std::to_string(kWidth)) +
                  header_card("NAXIS2", std::to_string(kHeight)) + header_card("BZERO", "32768");
  if (bayer) h += header_card("BAYERPAT", "'RGGB'");
  h += std::string("END").append(77, ' ');
  h.resize((h.size() + 2879) / 2880 * 2880, ' ');
  return h;
}

/// The two frames (with and without the Bayer card), written once per
/// process into a private temporary folder and removed at exit.
struct BenchFiles {
  fs::path dir;
  std::string mono, bayer;

  BenchFiles() {
    dir = fs::temp_directory_path() / ("nightloom_fits_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::uint8_t> data(kWidth * kHeight * 2);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(6000.0f, 80.0f);
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
      const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(noise(rng) - 32768.0f));
      data[2 * i] = static_cast<std::uint8_t>(v >> 8);
      data[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
    }
    const std::string pad((2880 - data.size() % 2880) % 2880, '\0');
    mono = (dir / "mono.fits").string();
    bayer = (dir / "bayer.fits").string();
    for (const bool with_bayer : {false, true}) {
      std::ofstream f(with_bayer ? bayer : mono, std::ios::binary);
      const std::string h = header_text(with_bayer);
      f.write(h.data(), static_cast<std::streamsize>(h.size()));
      f.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
      f.write(pad.data(), static_cast<std::streamsize>(pad.size()));
    }
  }
  ~BenchFiles() { fs::remove_all(dir); }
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

/// Reads the whole file into `buf` (sized to the file) with plain reads.
void read_whole(const std::string& path, std::vector<std::uint8_t>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::size_t done = 0;
  while (fd >= 0 && done < buf.size()) {
    const ssize_t got = ::read(fd, buf.data() + done, buf.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (fd >= 0) ::close(fd);
}

/// The floor: the file from the page cache, optionally with one conversion pass.
void BM_PageCacheRead(benchmark::State& state) {
  const std::string& path = frame_path(false);
  std::vector<std::uint8_t> buf(fs::file_size(path));
  for (auto _ : state) {
    read_whole(path, buf);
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

}  // namespace
