// The single-frame U-Net through `pipeline::single_frame_restoration` on
// held-out single-frame masters (tests/support/single_frame_scene.hpp): 24
// scenes of 512 x 512, eight at each sky level of 5, 15 and 60 e-/px per
// frame, one to three frames each, the master's PSF 1.2-1.4 times the
// truth's. NIGHTLOOM_SINGLE_FRAME_MODEL names a candidate file in place of the
// packed model (and NIGHTLOOM_UNET_MODEL the general U-Net of the plain
// finish). One iteration runs every scene; the time is the stage's and that
// of the plain finish formed beside it for the comparison (scene making and
// the measures are paused).
// Counters, in the stage's output domain (the stretched picture):
//   guard_passed       share of the scenes whose restoration passed the guard
//                      (bar 0.9); the rest were set aside
//   over_plain_db      mean PSNR gain of the stage's output over the plain
//                      finish against the truth, a set-aside scene counting
//                      as the plain finish it falls back to (bar 2)
//   passed_over_plain_db  the same over the passed scenes alone
//   worst_over_plain_db   the weakest scene's gain
//   frame_db, plain_db, stage_db   mean PSNR of the master, the plain finish
//                      and the stage's output
// Without a model the benchmark reports itself skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "support/single_frame_scene.hpp"

namespace nightloom {
namespace {

void BM_SingleFrameAcceptance(benchmark::State& state) {
  const EnvLookup env = testsupport::model_overrides_only();
  if (!learned::load_single_frame_model(env)) {
    state.SkipWithError(
        "no single-frame U-Net is packed in this build (nor named by "
        "NIGHTLOOM_SINGLE_FRAME_MODEL)");
    return;
  }
  constexpr std::size_t per_level = 8, side = 512;
  constexpr double levels[] = {5.0, 15.0, 60.0};
  std::vector<testsupport::SingleFrameStageRun> runs;
  for (auto _ : state) {
    runs.clear();
    for (const double sky : levels) {
      for (std::size_t i = 0; i < per_level; ++i) {
        state.PauseTiming();
        const testsupport::SingleFrameScene scene = testsupport::make_single_frame_scene(
            {side, sky, 0, 9'100'000 + static_cast<std::uint64_t>(sky) * 100 + i});
        state.ResumeTiming();
        runs.push_back(testsupport::run_single_frame_stage(scene, env));
        state.PauseTiming();
        const auto& r = runs.back();
        if (r.outcome != pipeline::SingleFrameOutcome::passed)
          std::fprintf(stderr, "sky %g, scene %zu: %s\n", sky, i, r.note.c_str());
        state.ResumeTiming();
      }
    }
  }
  double passed = 0, gain = 0, passed_gain = 0, worst = 1e300, frame = 0, plain = 0, stage = 0;
  for (const auto& r : runs) {
    const double g = r.stage_db - r.plain_db;
    gain += g;
    worst = std::min(worst, g);
    frame += r.frame_db, plain += r.plain_db, stage += r.stage_db;
    if (r.outcome == pipeline::SingleFrameOutcome::passed) ++passed, passed_gain += g;
  }
  const double n = static_cast<double>(runs.size());
  state.counters["guard_passed"] = passed / n;
  state.counters["over_plain_db"] = gain / n;
  state.counters["passed_over_plain_db"] = passed > 0 ? passed_gain / passed : 0;
  state.counters["worst_over_plain_db"] = worst;
  state.counters["frame_db"] = frame / n;
  state.counters["plain_db"] = plain / n;
  state.counters["stage_db"] = stage / n;
  state.counters["scenes"] = n;
}
BENCHMARK(BM_SingleFrameAcceptance)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom
