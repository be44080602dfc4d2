// Fixed-pattern detection on the star lists of a long session, and the
// repair of its defects in one 24 MP colour frame.
//
// Detection: 200 frames of 2000 stars (a third of them wide), 60 hot
// pixels in every frame; each iteration works on a fresh copy of the lists,
// the copy is timed outside. Removal: 60 defects in a 6000 x 4000 x 3 frame.
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/stacking/fixed_pattern.hpp"
#include "support/rng.hpp"

namespace nightloom::fixedpattern {
namespace {

using testsupport::Rng;

std::vector<std::vector<stars::StarRecord>> session_lists(std::size_t frames, std::size_t stars_per_frame) {
  Rng rng(42);
  std::vector<Defect> hot;
  for (int i = 0; i < 60; ++i) {
    hot.push_back({static_cast<float>(rng.uniform(0, 6000)), static_cast<float>(rng.uniform(0, 4000))});
  }
  std::vector<std::vector<stars::StarRecord>> lists(frames);
  for (auto& list : lists) {
    for (std::size_t s = 0; s < stars_per_frame; ++s) {
      stars::StarRecord r;
      r.x = static_cast<float>(rng.uniform(0, 6000));
      r.y = static_cast<float>(rng.uniform(0, 4000));
      r.fwhm = s % 3 == 0 ? 5.0f : 2.5f;
      list.push_back(r);
    }
    for (const Defect& d : hot) {
      stars::StarRecord r;
      r.x = d[0] + static_cast<float>(rng.uniform(-0.1, 0.1));
      r.y = d[1] + static_cast<float>(rng.uniform(-0.1, 0.1));
      r.fwhm = 1.2f;
      list.push_back(r);
    }
  }
  return lists;
}

void BM_DetectFixedPattern(benchmark::State& state) {
  const auto lists = session_lists(200, 2000);
  for (auto _ : state) {
    state.PauseTiming();
    auto work = lists;
    state.ResumeTiming();
    const FixedPatternScan scan = detect_fixed_pattern(work);
    benchmark::DoNotOptimize(scan.removed);
  }
}
BENCHMARK(BM_DetectFixedPattern)->Unit(benchmark::kMillisecond);

void BM_RemoveFixedPattern(benchmark::State& state) {
  ImageBuf frame(6000, 4000, 3);
  Rng rng(7);
  for (float& v : frame.data) v = static_cast<float>(0.1 + 0.01 * rng.uniform());
  std::vector<Defect> defects;
  for (int i = 0; i < 60; ++i) {
    defects.push_back({static_cast<float>(rng.uniform(0, 6000)), static_cast<float>(rng.uniform(0, 4000))});
  }
  for (auto _ : state) {
    remove_fixed_pattern(frame, defects);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RemoveFixedPattern)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nightloom::fixedpattern
