// The strict JSON reader on a flat object of 160,000 members (linear: each
// member is appended without a search of the ordered map) and the writer on
// the same object.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "util/json.hpp"

namespace {

using namespace nightloom;

std::string flat_object(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += fmt::format("{}\"key{}\":{}.5", i ? "," : "", i, i);
  return text + "}";
}

void BM_ParseFlatObject(benchmark::State& state) {
  const std::string text = flat_object(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = json::parse_strict(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFlatObject)->Arg(10000)->Arg(40000)->Arg(160000)->Arg(640000)->Unit(benchmark::kMillisecond);

void BM_DumpFlatObject(benchmark::State& state) {
  const Json value = json::parse_strict(flat_object(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) {
    auto text = json::dump(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DumpFlatObject)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace
