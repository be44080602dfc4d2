// Cost of star-pattern registration and correlation alignment.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "engine/registration/correlate.hpp"
#include "engine/registration/register.hpp"
#include "engine/registration_fixtures.hpp"
#include "engine/stars/stars.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

struct ListPair {
  std::vector<stars::StarRecord> reference;
  std::vector<stars::StarRecord> frame;
};

// `count` stars of a 3000 x 2000 field, the frame turned by 1.5 degrees and
// shifted, with a fifth of each list replaced by unrelated stars.
ListPair turned_lists(std::size_t count) {
  ts::RandomStarOptions o{
      .count = count, .width = 3000, .height = 2000, .margin_px = 10, .min_separation_px = 12};
  const auto sky = ts::random_stars(o, 7);
  auto frame = ts::transform_stars(sky, ts::Affine::similarity(23.5, -11.25, 1.5, 1.0, 1500, 1000));
  const auto extra = ts::random_stars(o, 8);
  for (std::size_t i = 0; i < count / 5; ++i) frame[i * 5 + 2] = extra[i];
  return {test::star_records(sky), test::star_records(frame)};
}

// Argument: stars per list.
void BM_MatchStars(benchmark::State& state) {
  const ListPair lists = turned_lists(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = reg::match_stars(lists.reference, lists.frame, 0.85f, 1.18f);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MatchStars)->Arg(36)->Arg(100)->Unit(benchmark::kMillisecond);

// One attempt with every star of the lists (the wide attempt's cost).
// Argument: stars per list and the attempt's count.
void BM_TriangleMatchSingleAttempt(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ListPair lists = turned_lists(static_cast<std::size_t>(n));
  const std::vector<std::uint64_t> counts{n};
  for (auto _ : state) {
    auto m = reg::triangle_match(lists.reference, lists.frame, counts, false, 0.85f, 1.18f);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_TriangleMatchSingleAttempt)
    ->Arg(36)
    ->Arg(100)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond);

// Detection plus matching of rendered frames against a reference, frames
// run in parallel as the stacking does. Arguments: width, height, frames
// kept in memory (each iteration registers all of them).
void BM_RegisterFrames(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)),
             h = static_cast<std::size_t>(state.range(1));
  const auto frames = static_cast<std::size_t>(state.range(2));
  const auto sky = test::sky_around(w, h, 50, 2500, 3.2, 3);
  const auto picture = [&](const ts::Affine& m, std::uint64_t seed) {
    return test::noisy_frame(w, h, sky, m, 0.004, seed);
  };
  const auto ref =
      stars::detect_stars(picture({}, 1).plane(0), w, h, stars::standard_options()).stars;
  std::vector<ImageBuf> images;
  ts::Rng rng(5);
  for (std::size_t f = 0; f < frames; ++f) {
    images.push_back(picture(ts::Affine::similarity(rng.uniform(-20, 20), rng.uniform(-20, 20),
                                                    rng.uniform(-0.5, 0.5), 1.0, w / 2.0, h / 2.0),
                             10 + f));
  }
  for (auto _ : state) {
    std::vector<int> ok(frames, 0);
    par::for_each_index(frames, [&](std::size_t f) {
      const auto list = stars::detect_stars(images[f].plane(0), w, h, stars::standard_options());
      ok[f] = reg::match_stars(ref, list.stars, 0.85f, 1.18f).has_value() ? 1 : 0;
    });
    if (std::count(ok.begin(), ok.end(), 1) != static_cast<std::ptrdiff_t>(frames)) {
      state.SkipWithError("a frame was not registered");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_RegisterFrames)->Args({6000, 4000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

// Correlation alignment of a grainy, star-poor frame that only the fine step can place.
void BM_AlignByCorrelation(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)),
             h = static_cast<std::size_t>(state.range(1));
  ts::Rng rng(9);
  std::vector<ts::Star> grains;
  for (std::size_t i = 0; i < w * h / 6; ++i) {
    grains.push_back({.x = rng.uniform(-20, w + 20.0),
                      .y = rng.uniform(-20, h + 20.0),
                      .flux = rng.uniform(0.1, 0.5),
                      .fwhm_px = rng.uniform(0.8, 1.5)});
  }
  ts::PsfOptions psf;
  psf.sampling = ts::PsfSampling::point;
  const auto ref = ts::render_star_field(w, h, grains, psf).image;
  const auto frame =
      ts::render_star_field(w, h, ts::transform_stars(grains, ts::Affine::translation(12, -7)), psf)
          .image;
  for (auto _ : state) {
    const auto t = corralign::align_by_correlation(frame, ref, {}, {}, std::nullopt);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_AlignByCorrelation)
    ->Args({1024, 768})
    ->Args({3000, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nightloom
