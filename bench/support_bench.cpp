// Cost of the synthetic-frame generators at a realistic frame size.
#include <benchmark/benchmark.h>

#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {
namespace {

// Times star-field rendering and sensor noise on 3000 x 2000 frames. The star list is drawn once
// from seed 1 before the timed loop, so the loop measures rendering alone. In both benchmarks the
// thread argument becomes a ThreadLimit that stays in force for the whole loop, with 0 replaced by
// the current thread count.
RandomStarOptions field_options() {
  return {.count = 2000, .width = 3000, .height = 2000, .margin_px = 10, .fwhm_px = 3.5};
}

// Arguments: PSF shape (0 Gaussian round, 1 Gaussian turned and elongated,
// 2 Moffat), thread cap (0: all).
void BM_StarField3000x2000(benchmark::State& state) {
  RandomStarOptions o = field_options();
  PsfOptions psf;
  if (state.range(0) == 1) {
    o.ellipticity = 0.2;
    o.angle_deg = 30;
  }
  if (state.range(0) == 2) psf.shape = PsfShape::moffat;
  const std::vector<Star> stars = random_stars(o, 1);
  const int threads = static_cast<int>(state.range(1));
  par::ThreadLimit limit(threads > 0 ? threads : par::thread_count());
  for (auto _ : state) {
    StarField field = render_star_field(o.width, o.height, stars, psf);
    benchmark::DoNotOptimize(field.image.data.data());
  }
}
BENCHMARK(BM_StarField3000x2000)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);

void BM_SensorNoise3000x2000(benchmark::State& state) {
  ImageBuf image(3000, 2000, 1);
  std::fill(image.data.begin(), image.data.end(), 0.05f);
  const int threads = static_cast<int>(state.range(0));
  par::ThreadLimit limit(threads > 0 ? threads : par::thread_count());
  for (auto _ : state) {
    // Noise is added in place, so each iteration starts from a new clone of the flat 0.05 frame;
    // the cloning is part of the measured time.
    ImageBuf noisy = image.clone();
    add_sensor_noise(noisy, {1000, 4}, 3);
    benchmark::DoNotOptimize(noisy.data.data());
  }
}
BENCHMARK(BM_SensorNoise3000x2000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom::testsupport
