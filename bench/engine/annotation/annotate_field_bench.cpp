// Field annotation against the program's packed catalogues: a 1-degree field
// in the Virgo cluster (dense in galaxies) and a 60-degree field around it,
// each a 6000 x 4000 picture with the default options (stars to 7.5, 60
// labels). The catalogues and the shape table are built before timing.
#include <benchmark/benchmark.h>

#include "engine/annotation/annotation.hpp"
#include "engine/annotation/dso_shapes.hpp"

namespace nightloom::annotate {
namespace {

void annotate_bench(benchmark::State& state) {
  const double field_deg = static_cast<double>(state.range(0));
  const std::uint64_t w = 6000, h = 4000;
  PlateSolution solution;
  solution.ra_deg = 187.0;
  solution.dec_deg = 12.5;
  solution.pixel_scale = field_deg * 3600.0 / static_cast<double>(w);
  SkyProjection projection;
  projection.ra_deg = solution.ra_deg;
  projection.dec_deg = solution.dec_deg;
  projection.scale = solution.pixel_scale / 3600.0;
  projection.width = w;
  projection.height = h;
  const AffineTransform turned{0.8f, -0.6f, 0.6f, 0.8f, 1800.0f, -1400.0f};  // turned about the centre
  (void)program_catalogues();
  (void)shape_for("NGC4486");
  std::size_t labels = 0;
  for (auto _ : state) {
    const auto r = annotate_field(w, h, solution, turned, projection, AnnotationOptions{});
    labels = r ? r->annotations.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["labels"] = static_cast<double>(labels);
}

BENCHMARK(annotate_bench)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom::annotate
