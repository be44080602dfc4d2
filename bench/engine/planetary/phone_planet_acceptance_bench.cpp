// The phone-planet U-Net's acceptance through the phone restoration
// (`planetary::restore_phone_planet` with its answer check) on 24 seeded
// synthetic phone stacks of 96 x 96 camera pixels (support/phone_stack.hpp:
// small Jupiter- and Mars-like discs, 20-200 frames, JPEG 4:2:0 at quality
// 50-85, re-centred and averaged), scored at camera scale against the truth
// in units of each stack's bright level. NIGHTLOOM_PHONE_PLANET_MODEL names a
// candidate file in place of the packed model. One iteration runs every
// stack; the time is the stage's alone (making the stacks and scoring them
// are paused). Counters:
//   fixtures         stacks run
//   applied_share    share whose answer passed the check (bar 0.9)
//   fine_refusals    stacks refused for invented fine structure (bar 0)
//   other_refusals   stacks refused for any other reason
//   stack_db         mean PSNR of the plain stack
//   stage_db         mean PSNR of the stage's result (the stack where refused)
//   gain_db          stage_db - stack_db (bar 2)
//   applied_gain_db  the mean gain over the applied stacks alone
//   worst_gain_db    the weakest stack's gain
// Without a model the benchmark reports itself skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/planetary/phone_restoration.hpp"
#include "support/phone_stack.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;

void BM_PhonePlanetAcceptance(benchmark::State& state) {
  const pl::PhoneModelChoice choice = pl::choose_phone_model(process_environment());
  if (!choice.model) {
    state.SkipWithError(
        "no phone-planet model is packed in this build (nor named by NIGHTLOOM_PHONE_PLANET_MODEL as a 3-in, 3-out "
        "U-Net)");
    return;
  }
  constexpr std::size_t fixtures = 24, side = 96;
  std::size_t applied = 0, fine = 0, other = 0;
  double stack_db = 0, stage_db = 0, applied_gain = 0, worst = 1e300;
  for (auto _ : state) {
    applied = fine = other = 0;
    stack_db = stage_db = applied_gain = 0;
    worst = 1e300;
    for (std::size_t i = 0; i < fixtures; ++i) {
      state.PauseTiming();
      const ts::PhoneStack f = ts::make_phone_stack({side, 770000 + i, 0});
      state.ResumeTiming();
      const ts::PhoneFixtureScore s = ts::score_phone_fixture(f, *choice.model);
      state.PauseTiming();
      const double gain = s.stage_db - s.stack_db;
      if (s.outcome == pl::PhoneOutcome::applied) {
        ++applied;
        applied_gain += gain;
      } else if (s.fine_refusal) {
        ++fine;
      } else {
        ++other;
      }
      stack_db += s.stack_db;
      stage_db += s.stage_db;
      worst = std::min(worst, gain);
      state.ResumeTiming();
    }
  }
  const double n = fixtures;
  state.counters["fixtures"] = n;
  state.counters["applied_share"] = static_cast<double>(applied) / n;
  state.counters["fine_refusals"] = static_cast<double>(fine);
  state.counters["other_refusals"] = static_cast<double>(other);
  state.counters["stack_db"] = stack_db / n;
  state.counters["stage_db"] = stage_db / n;
  state.counters["gain_db"] = (stage_db - stack_db) / n;
  state.counters["applied_gain_db"] = applied > 0 ? applied_gain / static_cast<double>(applied) : 0.0;
  state.counters["worst_gain_db"] = worst;
}
BENCHMARK(BM_PhonePlanetAcceptance)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom
