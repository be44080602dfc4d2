// Star detection, its sky grid, the bicubic warp, the row-peak finder and
// the match refinement on 24-megapixel frames. The thread argument 0 means
// every thread of the pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/registration/affine.hpp"
#include "engine/registration/match.hpp"
#include "engine/stars/row_peaks.hpp"
#include "engine/stars/star_background.hpp"
#include "engine/stars/stars.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

// Each benchmark works on one synthetic frame that `frame` builds on first use and keeps, so the
// repeated calls the library makes to settle its iteration count do not render it again.
// `clipped_frame` derives a second picture from it for the grid's harder case. Apart from
// `BM_RefineMatches`, the benchmarks take their thread count through `limit_for` and run once on
// one thread and once on the whole pool. Those runs count pixels as items, so their rates compare
// directly.
constexpr std::size_t kWidth = 6000, kHeight = 4000;
// `frame` adds this sky and `clipped_frame` subtracts it again through `sky_at`, so both must use
// the same constants, `kNoise` included.
constexpr ts::Sky kSky{0.1, 2e-6, -1e-6};
constexpr double kNoise = 0.005;

// 3000 stars (FWHM 3.5 px) on a sky with a gradient and noise, plus a
// bright 500 x 400 region past the fill cap.
const ImageBuf& frame() {
  static const ImageBuf img = [] {
    const ts::RandomStarOptions o{.count = 3000,
                                  .width = kWidth,
                                  .height = kHeight,
                                  .margin_px = 10,
                                  .flux_min = 2,
                                  .flux_max = 400,
                                  .fwhm_px = 3.5};
    ts::StarField f = ts::random_star_field(o, {}, 1);
    ts::add_sky(f.image, kSky);
    ts::add_gaussian_noise(f.image, kNoise, 1);
    // Written last, over sky, noise and stars alike, so the region is exactly 0.6 throughout.
    for (std::size_t y = 1000; y < 1400; ++y)
      for (std::size_t x = 1000; x < 1500; ++x) f.image.at(0, x, y) = 0.6f;
    // A member of a local is not moved implicitly on return, so the move is spelled out.
    return std::move(f.image);
  }();
  return img;
}

// The caller has to keep the returned object in a named variable for the whole benchmark, since
// the limit is tied to its lifetime. An argument of 0 becomes a limit equal to the pool's own
// thread count.
par::ThreadLimit limit_for(const benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

void BM_DetectStars(benchmark::State& state) {
  const auto limit = limit_for(state);
  const ImageBuf& img = frame();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto list = stars::detect_stars(img.plane(0), kWidth, kHeight, stars::standard_options());
    found = list.stars.size();
    benchmark::DoNotOptimize(list);
  }
  // The count from the last iteration. It shows whether two runs being compared did the same
  // amount of work.
  state.counters["stars"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_DetectStars)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The grid alone: the difference to BM_DetectStars is the threshold map,
// the labelling with its flood fill and the measuring.
void BM_BackgroundGrid(benchmark::State& state) {
  const auto limit = limit_for(state);
  const ImageBuf& img = frame();
  for (auto _ : state)
    benchmark::DoNotOptimize(stars::background_grid(img.plane(0), kWidth, kHeight, 64));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_BackgroundGrid)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same frame as a normalised plane gives it: everything below the sky
// plus 0.3 noise sigma set to 0, so over half of every sky tile ties at 0
// and the grid measures the noise from the differing samples.
const ImageBuf& clipped_frame() {
  static const ImageBuf img = [] {
    // Works on a clone, because the other benchmarks go on using the unclipped frame.
    ImageBuf c = frame().clone();
    for (std::size_t y = 0; y < kHeight; ++y) {
      for (std::size_t x = 0; x < kWidth; ++x) {
        // The cut sits 0.3 * 0.005 = 0.0015 above the local sky. Where the sky is 0.1, a sample of
        // 0.1010 becomes 0 and one of 0.1065 becomes 0.005. With Gaussian noise about 62 % of the
        // sky samples fall below the cut, which gives the ties at 0.
        const double sky = ts::sky_at(kSky, kWidth, kHeight, static_cast<double>(x), static_cast<double>(y)) +
                           0.3 * kNoise;
        float& v = c.at(0, x, y);
        v = std::max(v - static_cast<float>(sky), 0.0f);
      }
    }
    return c;
  }();
  return img;
}

void BM_BackgroundGridClipped(benchmark::State& state) {
  const auto limit = limit_for(state);
  const ImageBuf& img = clipped_frame();
  for (auto _ : state)
    benchmark::DoNotOptimize(stars::background_grid(img.plane(0), kWidth, kHeight, 64));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_BackgroundGridClipped)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WarpAffine(benchmark::State& state) {
  const auto limit = limit_for(state);
  const ImageBuf& img = frame();
  // A rotation by 3 degrees with a scale of 1.02 and a fractional shift, so source positions fall
  // between pixels and the interpolation has real work to do.
  const double a = 3.0 * std::numbers::pi / 180;
  const AffineTransform t{static_cast<float>(1.02 * std::cos(a)),
                          static_cast<float>(-1.02 * std::sin(a)),
                          static_cast<float>(1.02 * std::sin(a)),
                          static_cast<float>(1.02 * std::cos(a)),
                          12.4f,
                          -3.1f};
  for (auto _ : state) benchmark::DoNotOptimize(reg::warp_affine(img, t, kWidth, kHeight));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_WarpAffine)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RowBrightPeaks(benchmark::State& state) {
  const auto limit = limit_for(state);
  const ImageBuf& img = frame();
  for (auto _ : state)
    benchmark::DoNotOptimize(stars::collect_row_candidates(img.plane(0), kWidth, kHeight, 0.3f));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_RowBrightPeaks)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Builds a matching problem with a known answer. The detected stars are the reference positions,
// and the frame positions are the same stars taken through the inverse of `truth`, in the same
// order, so `truth` maps each frame position back onto its reference star up to rounding.
// Detection and setup stay outside the timed loop.
void BM_RefineMatches(benchmark::State& state) {
  const auto list =
      stars::detect_stars(frame().plane(0), kWidth, kHeight, stars::standard_options()).stars;
  std::vector<Point2f> ref;
  for (const auto& s : list) ref.push_back({s.x, s.y});
  const AffineTransform truth{0.99998f, -0.00524f, 0.00524f, 0.99998f, 12.4f, -3.1f};
  // The inverse can be dereferenced unchecked because the determinant of `truth` is about 1:
  // 0.99998^2 + 0.00524^2.
  const AffineTransform inv = *truth.inverse();
  std::vector<Point2f> frame_pos;
  for (Point2f p : ref) frame_pos.push_back(inv.apply(p));
  AffineTransform start = truth;
  // The starting guess puts each star 2 px off in x, so the refinement does not begin at the
  // solution. `start` is set once and serves every iteration.
  start.tx += 2;
  for (auto _ : state)
    benchmark::DoNotOptimize(reg::refine_matches(start, ref, frame_pos, 0.85f, 1.18f, 1.0f));
  state.counters["stars"] = static_cast<double>(ref.size());
}
BENCHMARK(BM_RefineMatches)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom
