// Rows of the estimate benchmarks: each runs one prepared command once in a
// fresh child process (support/estimate_run) and prints what the command
// holds against what it took on before it started:
//   riseMiB      the resident size's rise over the command, at its peak;
//   estimateMiB  the reservation the command made (its largest);
//   ratio        estimateMiB / riseMiB: an estimate that fits its road lies
//                between 1 and 1.25;
//   beforeMiB    the child's resident size before the command.
// A row run with `sample` set (EstimateRunOptions) also prints what its
// samples of the run found, taken every 20 ms while a reservation was held:
//   firstMiB          the first reservation seen, the command's own estimate
//                     before any later take-on raised it;
//   worstExcessMiB    the largest rise over beforeMiB less the reservation of
//                     the same moment (below 0: the rise stayed under it);
//   worstRiseMiB, worstReservedMiB  the rise and the reservation then;
//   samples           how many samples were taken;
//   peakResidentMiB   the child's resident size at its peak.
// A row whose command fails is reported as an error. Rows are registered by
// name, so a run can pick sizes with --benchmark_filter.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "support/estimate_run.hpp"

namespace nightloom::bench {

inline void register_estimate_row(const std::string& name, testsupport::PrepareCommand prepare,
                                  testsupport::EstimateRunOptions options = {}) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [prepare = std::move(prepare), options = std::move(options)](benchmark::State& state) {
                                 testsupport::EstimateFigures figures;
                                 for (auto _ : state) figures = testsupport::measure_command(prepare, options);
                                 if (!figures.ok) {
                                   state.SkipWithError("the command failed or its child ended badly");
                                   return;
                                 }
                                 state.counters["riseMiB"] = figures.rise_mib;
                                 state.counters["estimateMiB"] = figures.reserved_mib;
                                 state.counters["ratio"] =
                                     figures.rise_mib > 0 ? figures.reserved_mib / figures.rise_mib : 0.0;
                                 state.counters["beforeMiB"] = figures.before_mib;
                                 if (options.sample) {
                                   state.counters["firstMiB"] = figures.first_reserved_mib;
                                   state.counters["worstExcessMiB"] = figures.worst_excess_mib;
                                   state.counters["worstRiseMiB"] = figures.worst_rise_mib;
                                   state.counters["worstReservedMiB"] = figures.worst_reserved_mib;
                                   state.counters["samples"] = static_cast<double>(figures.samples);
                                   state.counters["peakResidentMiB"] = figures.peak_resident_mib;
                                 }
                               })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
}

}  // namespace nightloom::bench
