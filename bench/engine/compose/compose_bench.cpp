// Channel composition at full size: four 6000 x 4000 masters (one of them
// binned 2x, so 3000 x 2000) read from page-cached FITS files, star-aligned
// and composed, at one thread and at every thread. `peak_rss_mb` is the
// process's peak resident size during the timed runs (the peak is reset
// before them). And the header-only proposal for 200 FITS files.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/compose/assign_channels.hpp"
#include "engine/compose/compose.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "support/process_memory.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

using testsupport::peak_rss_mb;
using testsupport::reset_peak_rss;

// Writes four masters of one star field into a temporary directory, each with its own shift, turn
// or binning, so that the composition has real alignment to do. The inputs hold only paths and
// labels, so `dir` has to live as long as they are used.
struct BigChannels {
  ts::TempDir dir;
  std::vector<compose::ChannelInput> inputs;

  BigChannels() {
    constexpr std::size_t W = 6000;
    constexpr std::size_t H = 4000;
    ts::RandomStarOptions o{.count = 3000, .width = W, .height = H, .margin_px = 12, .flux_min = 0.5,
                            .flux_max = 20.0, .fwhm_px = 3.2, .min_separation_px = 8};
    const auto sky = ts::random_stars(o, 17);
    const char* names[] = {"L", "R", "G", "B"};
    const compose::ChannelSlot slots[] = {compose::ChannelSlot::luminance, compose::ChannelSlot::red,
                                          compose::ChannelSlot::green, compose::ChannelSlot::blue};
    for (std::size_t k = 0; k < 4; ++k) {
      const bool binned = k == 3;
      // L (k = 0) stays in place, R is moved by 40 px in x, and G is moved by -25 px in y and
      // turned by 0.4 about the centre. B's map is replaced below.
      ts::Affine map = ts::Affine::similarity(k == 1 ? 40.0 : 0.0, k == 2 ? -25.0 : 0.0, k == 2 ? 0.4 : 0.0, 1.0,
                                              W / 2.0, H / 2.0);
      if (binned) {
        map = ts::Affine{};
        map.a = 0.5;
        map.e = 0.5;
        // Halving alone would put the stars a quarter pixel off, since a binned pixel's centre
        // lies between two full-size ones: pixels 0 and 1 have their middle at 0.5, and 0.5 * 0.5
        // - 0.25 = 0, the centre of binned pixel 0.
        map.c = -0.25;
        map.f = -0.25;
      }
      const std::size_t w = binned ? W / 2 : W;
      const std::size_t h = binned ? H / 2 : H;
      ImageBuf im(w, h, 1);
      for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = 0.05f + 0.01f * static_cast<float>(k);
      ts::add_stars(im, ts::transform_stars(sky, map));
      // A seed per channel (30 to 33) keeps the noise of the masters different while their stars
      // are shared.
      ts::add_gaussian_noise(im, 0.002, 30 + k);
      ts::fits::FitsFile file{ts::fits::image_hdu(im, {.bitpix = -32}), {}};
      file.primary.cards.push_back({"FILTER", std::string(names[k]), ""});
      const auto path = dir.file(fmt::format("{}.fits", names[k]));
      (void)ts::fits::write_file(path, file);
      compose::ChannelInput in;
      in.path = path.string();
      in.file_name = path.filename().string();
      in.slot = slots[k];
      in.filter = names[k];
      inputs.push_back(std::move(in));
    }
  }
};

BigChannels& big() {
  // Built on the first call and kept for later ones, so both thread counts compose the same files.
  static BigChannels b;
  return b;
}

// Argument: threads (0: all).
void BM_ComposeFourChannels(benchmark::State& state) {
  BigChannels& b = big();
  const int threads = state.range(0) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                          : static_cast<int>(state.range(0));
  par::ThreadLimit limit(threads);
  (void)compose::compose(b.inputs, false);  // warms the page cache
  // Has to follow the building of the masters and the warm-up run, whose own peaks would otherwise
  // be reported. The figure is the whole resident size, with no starting size taken off.
  reset_peak_rss();
  for (auto _ : state) {
    auto got = compose::compose(b.inputs, false);
    if (!got) state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.counters["threads"] = threads;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ComposeFourChannels)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_InspectTwoHundredFits(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count: the 200 files are written once. `dir` comes before `paths`, whose initialiser writes
  // into it.
  static ts::TempDir dir;
  static std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const char* filters[] = {"Ha", "OIII", "SII", "R", "G", "B", "L"};
    const ImageBuf im(256, 256, 1);
    for (std::size_t i = 0; i < 200; ++i) {
      ts::fits::FitsFile file{ts::fits::image_hdu(im), {}};
      // The seven filters take turns: 200 = 28 * 7 + 4, so Ha, OIII, SII and R get 29 files each
      // and G, B and L get 28.
      file.primary.cards.push_back({"FILTER", std::string(filters[i % 7]), ""});
      const auto path = dir.file(fmt::format("stack_{:03}.fits", i));
      (void)ts::fits::write_file(path, file);
      out.push_back(path.string());
    }
    return out;
  }();
  for (auto _ : state) {
    auto got = compose::assign_channels(paths, Palette::lrgb);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_InspectTwoHundredFits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom
