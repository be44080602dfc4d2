// Star removal on a 6000 x 4000 colour field with 2k, 20k and 60k stars:
// the star selection, one masked fill of a plane, one pass and the whole
// split, each with the process's peak resident memory so far. Run one
// configuration per process (--benchmark_filter) for a per-case peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "engine/starmgmt/fill_masked.hpp"
#include "engine/starmgmt/star_removal.hpp"
#include "support/process_memory.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

// Each benchmark takes its picture from `field`, which builds the field for a star count once and
// keeps it for the rest of the process. Building happens ahead of the timed loops, so only the
// removal step itself is timed. Memory is tracked in two ways: `peak_rss` reports the high-water
// mark of the whole process, field included, while `BM_RemoveStars` also measures the rise caused
// by the split alone.
constexpr std::size_t kW = 6000;
constexpr std::size_t kH = 4000;

// The result is a reference into the static map; inserting another count leaves it valid, because
// map nodes do not move.
const ImageBuf& field(std::size_t count) {
  static std::map<std::size_t, ImageBuf> cache;
  auto it = cache.find(count);
  if (it != cache.end()) return it->second;
  ImageBuf img = ImageBuf::for_overwrite(kW, kH, 3);
  par::for_rows(kH, kW, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      // The noise stream belongs to the row, not to the thread, so the field is the same however
      // the rows are shared out.
      testsupport::Rng rng = testsupport::Rng::stream(11, y);
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t x = 0; x < kW; ++x)
          img.data[c * kW * kH + y * kW + x] = static_cast<float>(0.08 + 0.004 * rng.normal());
    }
  });
  testsupport::Rng rng(count);
  std::vector<testsupport::Star> stars(count);
  for (auto& s : stars) {
    s.x = 10 + rng.uniform() * (kW - 20);
    s.y = 10 + rng.uniform() * (kH - 20);
    s.fwhm_px = 2.0 + 3.0 * rng.uniform();
    // Peaks are spread evenly on a log scale from 0.04 to 0.9, so faint stars dominate: a draw of
    // 0.5 gives 0.04 * sqrt(22.5), about 0.19.
    const double peak = 0.04 * std::pow(0.9 / 0.04, rng.uniform());
    const double sig = testsupport::sigma_from_fwhm(s.fwhm_px);
    // The volume under a Gaussian of this peak and sigma, 2 pi sigma^2 times the peak.
    s.flux = peak * 2.0 * 3.14159265 * sig * sig;
  }
  testsupport::add_stars(img, stars, {}, std::vector<double>{1.0, 0.9, 0.8});
  clamp01_par(img.data);
  return cache.emplace(count, std::move(img)).first->second;
}

void peak_rss(benchmark::State& state) {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB, hence the single division. The mark never falls during a
  // process.
  state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_SelectStars(benchmark::State& state) {
  const ImageBuf& img = field(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    const auto lum = imagebuf::luminance(img);
    const auto sel = starmgmt::select_stars_for_removal(lum, kW, kH, {});
    found = sel.discs.size();
    benchmark::DoNotOptimize(sel.discs.data());
  }
  state.counters["discs"] = static_cast<double>(found);
  peak_rss(state);
}

void BM_FillMaskedPlane(benchmark::State& state) {
  const ImageBuf& img = field(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> mask(kW * kH);
  const auto p = img.plane(1);
  // The sky is 0.08 with a noise sigma of 0.004, so 0.1 lies five sigma above it and the mask
  // holds hardly any plain sky.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = p[i] > 0.1f ? 1 : 0;
  for (auto _ : state) {
    auto filled = starmgmt::fill_masked(p, mask, kW, kH);
    benchmark::DoNotOptimize(filled.data());
  }
  peak_rss(state);
}

void BM_StarlessPass(benchmark::State& state) {
  const ImageBuf& img = field(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = starmgmt::starless_pass(img, {});
    benchmark::DoNotOptimize(out.data.data());
  }
  peak_rss(state);
}

// Arguments: stars, threads. `extra_planes` is the peak resident rise of
// the split in planes of the field, its two layers included.
void BM_RemoveStars(benchmark::State& state) {
  const ImageBuf& img = field(static_cast<std::size_t>(state.range(0)));
  const par::ThreadLimit limit(static_cast<int>(state.range(1)));
  testsupport::large_blocks_from_the_system();
  double rise = 0;
  for (auto _ : state) {
    // The layers die inside the lambda, so no iteration starts with the previous result still
    // held; the largest rise is kept.
    rise = std::max(rise, testsupport::peak_rise_mb([&] {
      auto layers = starmgmt::remove_stars(img, {});
      benchmark::DoNotOptimize(layers.starless.data.data());
    }));
  }
  // One plane is 96,000,000 bytes, about 91.6 MiB, so a rise of 916 reads as ten planes.
  state.counters["extra_planes"] = rise / (static_cast<double>(kW * kH * sizeof(float)) / (1024.0 * 1024.0));
  peak_rss(state);
}

BENCHMARK(BM_SelectStars)->Arg(2000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FillMaskedPlane)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StarlessPass)->Arg(2000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->Iterations(1);
// The 20000-star field runs with 8 and with 2 threads, which shows how far time and memory depend
// on the thread count.
BENCHMARK(BM_RemoveStars)
    ->Args({2000, 8})
    ->Args({20000, 8})
    ->Args({60000, 8})
    ->Args({20000, 2})
    ->ArgNames({"stars", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace nightloom
