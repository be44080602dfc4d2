// The mosaic stitcher on a 2 x 2 grid of 6000 x 4000 colour panels (20 %
// overlap each way, a canvas of about 78 megapixels), matching and blending
// measured apart:
//  - BM_MosaicBlend: `stitch` of panels that carry world-coordinate
//    solutions and no stars, so the pair matching is a handful of corner
//    fits and no refinement runs: the time is the canvas (accumulators,
//    level matching, blending, normalising). Reports the process's peak
//    resident size.
//    Also reports a 32-bit FNV-1a checksum of the first run's samples, so that
//    a change of the canvas code can be checked for identical output at
//    any thread count.
//  - BM_MosaicMatchPair: `match_pair` of two neighbouring panels' star lists
//    (1200 stars each, the stitch_mosaic detection limit), no solutions.
// The thread argument 0 means every thread of the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/mosaic/mosaic.hpp"
#include "lib/machine.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr std::size_t kW = 6000, kH = 4000;
constexpr double kStepX = 4800, kStepY = 3200;

par::ThreadLimit limit_for(const benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

const std::vector<mosaic::MosaicPanel>& grid() {
  static const std::vector<mosaic::MosaicPanel> panels = [] {
    std::vector<mosaic::MosaicPanel> out;
    for (std::size_t k = 0; k < 4; ++k) {
      mosaic::MosaicPanel p;
      p.name = "panel" + std::to_string(k);
      p.image = ImageBuf::for_overwrite(kW, kH, 3);
      std::uint32_t s = 12345u + static_cast<std::uint32_t>(k);
      par::for_chunks(p.image.data.size(), 1u << 20, [&](std::size_t b, std::size_t e) {
        std::uint32_t r = s ^ static_cast<std::uint32_t>(b);
        for (std::size_t i = b; i < e; ++i) {
          r = r * 1664525u + 1013904223u;
          p.image.data[i] = 0.1f + static_cast<float>(r >> 8) / 1.6777216e9f;
        }
      });
      Wcs w;
      w.crval = {10.0, 0.0};
      w.crpix = {1.0 - kStepX * static_cast<double>(k % 2), 1.0 - kStepY * static_cast<double>(k / 2)};
      w.cd = {{{1.0 / 3600.0, 0.0}, {0.0, 1.0 / 3600.0}}};
      p.wcs = w;
      out.push_back(std::move(p));
    }
    return out;
  }();
  return panels;
}

// FNV-1a over the samples' bit patterns, one 32-bit word at a time; 32
// bits, so a double counter holds it exactly.
std::uint32_t checksum(const ImageBuf& image) {
  std::uint32_t h = 2166136261u;
  for (const float v : image.data) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    h = (h ^ bits) * 16777619u;
  }
  return h;
}

void BM_MosaicBlend(benchmark::State& state) {
  const auto& panels = grid();
  const auto limit = limit_for(state);
  mosaic::StitchEnvironment env = mosaic::StitchEnvironment::system();
  env.debug = false;
  std::uint64_t w = 0, h = 0;
  std::uint32_t sum = 0;
  bool summed = false;
  for (auto _ : state) {
    auto r = mosaic::stitch(panels, mosaic::MosaicOptions{}, env);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    w = r->width;
    h = r->height;
    benchmark::DoNotOptimize(r->image.data.data());
    if (!summed) {
      state.PauseTiming();
      sum = checksum(r->image);
      summed = true;
      state.ResumeTiming();
    }
  }
  state.counters["canvas_mp"] = static_cast<double>(w * h) / 1e6;
  state.counters["checksum"] = static_cast<double>(sum);
  state.counters["peak_rss_gb"] =
      static_cast<double>(read_memory_status().peak_resident_bytes.value_or(0)) / 1e9;
}

std::vector<mosaic::MosaicPanel> star_pair() {
  testsupport::RandomStarOptions o;
  o.count = 2200;
  o.width = kW + static_cast<std::size_t>(kStepX);
  o.height = kH;
  o.flux_min = 30;
  o.flux_max = 3000;
  o.min_separation_px = 10;
  const auto sky = testsupport::random_stars(o, 3);
  std::vector<mosaic::MosaicPanel> out(2);
  for (std::size_t k = 0; k < 2; ++k) {
    out[k].name = "panel" + std::to_string(k);
    out[k].image = ImageBuf(1, 1, 1);
    for (const auto& s : sky) {
      const double x = s.x - kStepX * static_cast<double>(k);
      if (x < 2 || x > kW - 2 || out[k].stars.size() >= 1200) continue;
      stars::StarRecord r;
      r.pixels = 20;
      r.x = static_cast<float>(x);
      r.y = static_cast<float>(s.y);
      r.flux = static_cast<float>(s.flux);
      r.peak = r.flux / 20.0f;
      r.fwhm = 3.0f;
      r.axis_ratio = 1.0f;
      out[k].stars.push_back(r);
    }
    out[k].image = ImageBuf(kW, kH, 1);
  }
  return out;
}

void BM_MosaicMatchPair(benchmark::State& state) {
  static const std::vector<mosaic::MosaicPanel> panels = star_pair();
  const auto limit = limit_for(state);
  bool joined = false;
  for (auto _ : state) {
    auto m = mosaic::match_pair(panels, 0, 1, 10, false);
    joined = m.has_value();
    benchmark::DoNotOptimize(m);
  }
  state.counters["joined"] = joined ? 1 : 0;
  state.counters["stars"] = static_cast<double>(panels[0].stars.size());
}

BENCHMARK(BM_MosaicBlend)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MosaicMatchPair)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom
