// The enhancement client's heavy steps on full-size pictures: the correction
// of a whole deep-sky answer (6000 x 4000 RGB), the region paste on a render
// and on its 1600 x 1067 reduced copy, and the weakness measures of a
// 9576 x 6388 picture with a reference. The sigma-150 blur of one plane is
// the floor the correction is judged against. Argument: the thread count.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/pixels/blur.hpp"
#include "enhance/region_paste.hpp"
#include "enhance/weakness_measures.hpp"
#include "enhance_request/boost_answer.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

/// Sky, a broad glow, stars and noise on a w x h RGB picture.
ImageBuf deep_sky(std::size_t w, std::size_t h, std::uint64_t seed, std::size_t stars) {
  ImageBuf image(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    auto p = image.plane_mut(c);
    // Each call fills only rows y0 to y1 of this plane, so the row ranges can run on several
    // threads without a lock.
    par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          const double dx = (static_cast<double>(x) - w / 2.0) / w, dy = (static_cast<double>(y) - h / 2.0) / h;
          // The offsets are fractions of the frame, so the glow keeps its shape at any size. At
          // the centre plane 0 gets 0.1 + 0.08 = 0.18 and plane 2 gets 0.1 + 0.08 * 0.6 = 0.148;
          // at a corner the factor is exp(-4), which leaves plane 0 near 0.1015.
          p[y * w + x] = static_cast<float>(0.1 + 0.08 * std::exp(-(dx * dx + dy * dy) * 8.0) * (1.0 - 0.2 * c));
        }
      }
    });
  }
  ts::RandomStarOptions o;
  o.count = stars;
  o.width = w;
  o.height = h;
  o.margin_px = 20;
  o.flux_min = 1.0;
  o.flux_max = 20.0;
  ts::add_stars(image, ts::random_stars(o, seed));
  ts::add_gaussian_noise(image, 0.002, seed + 1);
  return image;
}

// Linux gives ru_maxrss in kilobytes. It is the peak of the whole process and never falls, so a
// later case also reports what earlier cases and the input setup reached.
double max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct BoostInputs {
  ImageBuf render;
  ImageBuf answer;
};

// Built on the first call and shared by the blur and the correction. Callers fetch it before their
// timing loop, so the setup is not measured.
const BoostInputs& boost_inputs() {
  static const BoostInputs in = [] {
    BoostInputs b;
    b.render = deep_sky(6000, 4000, 3, 3000);
    b.answer = b.render.clone();
    ts::RandomStarOptions o;
    o.count = 200;
    o.width = 6000;
    o.height = 4000;
    o.margin_px = 40;
    o.flux_min = 0.6;
    o.flux_max = 3.0;
    // The extra stars go in after the render's noise, so the answer differs from the render by
    // these 200 stars alone.
    ts::add_stars(b.answer, ts::random_stars(o, 99));
    return b;
  }();
  return in;
}

void BM_Blur150(benchmark::State& state) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const auto& in = boost_inputs();
  for (auto _ : state) {
    auto out = planetary::gaussian_blur(in.render.plane(0), 6000, 4000, 150.0f);
    benchmark::DoNotOptimize(out.data());
  }
}
// Wall time is needed because work done on pool threads would not show in the calling thread's CPU
// time.
BENCHMARK(BM_Blur150)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_BoostAnswer(benchmark::State& state) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const auto& in = boost_inputs();
  for (auto _ : state) {
    auto out = enhance_request::boost_answer(in.render, {0, 0, 6000, 4000}, 6000, 4000, in.answer,
                                             enhance::SubjectClass::deepsky, 6000.0f);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.counters["max_rss_MB"] = max_rss_mb();
}
BENCHMARK(BM_BoostAnswer)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ApplyRegion(benchmark::State& state) {
  par::ThreadLimit limit(8);
  // Integer division gives 4000 for 6000 but 1066 for 1600, hence the added row to reach 1067.
  const auto w = static_cast<std::size_t>(state.range(0)), h = w * 2 / 3 + (w == 1600 ? 1 : 0);
  enhance::RegionEnhance r;
  r.frame_w = 2046;
  r.frame_h = 1364;
  for (auto& p : r.planes) p.assign(r.frame_w * r.frame_h, 0.02f);
  r.weights.assign(r.frame_w * r.frame_h, 0.8f);
  r.w = r.h = 1.0f;
  r.feather = true;
  const ImageBuf base = deep_sky(w, h, 5, w == 6000 ? 3000 : 300);
  for (auto _ : state) {
    state.PauseTiming();
    // The paste changes its image in place, so each iteration needs a fresh copy, made while the
    // clock is stopped.
    ImageBuf image = base.clone();
    state.ResumeTiming();
    enhance::apply_region(r, image);
    benchmark::DoNotOptimize(image.data.data());
  }
}
BENCHMARK(BM_ApplyRegion)->Arg(6000)->Arg(1600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DeepSkyMeasures(benchmark::State& state) {
  par::ThreadLimit limit(8);
  // Each picture takes about 700 MB of floats and, being static, stays resident until the process
  // exits.
  static const ImageBuf picture = deep_sky(9576, 6388, 7, 2000);
  static const ImageBuf reference = deep_sky(9576, 6388, 8, 2000);
  for (auto _ : state) {
    auto m = enhance::deep_sky_measures(picture, &reference);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DeepSkyMeasures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace nightloom
