// The deep-sky catalogue's one-time cost and the per-frame position search.
#include <benchmark/benchmark.h>

#include "engine/analysis/dso_catalogue.hpp"
#include "engine/analysis/dso_catalogue_data.hpp"
#include "engine/analysis/target_identification.hpp"

namespace {

using namespace nightloom::target;

// What the first catalogue_id call does: parse the packed text, merge the
// curated rows, build the name index, then look the name up.
void BM_DsoCatalogueFirstLookup(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<DsoEntry> entries = parse_dso_catalogue(dso_catalogue_text());
    merge_curated(entries);
    const NameIndex index = build_name_index(entries);
    benchmark::DoNotOptimize(index.find(normalise_object_name("M 31")));
  }
  state.counters["entries"] = static_cast<double>(dso_catalogue().size());
}
BENCHMARK(BM_DsoCatalogueFirstLookup)->Unit(benchmark::kMillisecond);

void BM_DsoCatalogueLookup(benchmark::State& state) {
  benchmark::DoNotOptimize(catalogue_id("M31"));
  for (auto _ : state) benchmark::DoNotOptimize(catalogue_id("ngc 7000"));
}
BENCHMARK(BM_DsoCatalogueLookup);

// One frame's cone search with a 2-degree field (scored) and without one.
void BM_ConeSearchPerFrame(benchmark::State& state) {
  const bool scored = state.range(0) != 0;
  benchmark::DoNotOptimize(dso_catalogue().size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(cone_search(10.7, 41.27, scored ? 1.0 : 0.5,
                                         scored ? std::optional<double>(2.0) : std::nullopt));
  }
}
BENCHMARK(BM_ConeSearchPerFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
