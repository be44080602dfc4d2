// Vetting an enhanced answer, network excluded: align_answer on the
// prepared picture of a 2000 x 1333 deep-sky render with the correction
// off (target 1 s at 8 threads, previews included), the same on a
// 6000 x 4000 render (target 2.5 s) and that render with the correction
// (boost_answer included), and a 1920 x 1080 planet (target 0.5 s). The
// answer is the sent canvas, lightly sharpened, as PNG bytes; the
// preparation is done once, outside the timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/pixels/blur.hpp"
#include "enhance_align/align_answer.hpp"
#include "enhance_request/prepare_picture.hpp"
#include "pipeline/session/session.hpp"
#include "support/enhance_service.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

ImageBuf deep_sky(std::size_t w, std::size_t h, std::uint64_t seed) {
  ImageBuf image(w, h, 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double dx = (static_cast<double>(x) - 0.4 * w) / (0.13 * w);
      const double dy = (static_cast<double>(y) - 0.45 * h) / (0.13 * h);
      // A broad glow over a floor of 0.04: the first channel peaks at 0.34 and the other two at
      // 0.6 of that, about 0.20.
      const float v = 0.04f + 0.3f * static_cast<float>(std::exp(-0.5 * (dx * dx + dy * dy)));
      for (std::size_t c = 0; c < 3; ++c) image.at(c, x, y) = v * (c == 0 ? 1.0f : 0.6f);
    }
  }
  ts::RandomStarOptions o;
  // The star count grows with the area to keep the density equal: 400 at 2000 x 1333, 3600 at 6000
  // x 4000.
  o.count = 400 * (w * h) / (2000 * 1333);
  o.width = w;
  o.height = h;
  o.margin_px = 30;
  o.flux_min = 0.6;  // unsaturated: peaks of about 0.06 to 0.7
  o.flux_max = 7;
  ts::add_stars(image, ts::random_stars(o, seed));
  ts::add_gaussian_noise(image, 0.003, seed + 1);
  return image;
}

// Only read once built, so that one case can serve many iterations and benchmarks.
struct Case {
  enhance_request::PreparedPicture prepared;
  std::vector<std::uint8_t> answer;
  enhance::SubjectClass cls;
};

// `file` serves only as the path of the session's single frame; the pixels come from `render`.
Case make_case(ImageBuf render, const char* file) {
  Session session;
  session.analysis.name = "bench";
  SessionFrame frame;
  frame.path = file;
  session.analysis.frames.push_back(std::move(frame));
  session.render_table[Style::natural] = std::move(render);
  SessionEntry entry(std::move(session));
  auto p = enhance_request::prepare_picture(entry, Style::natural, false, 0.35f);
  if (!p) std::abort();
  // The service's answer: the canvas sharpened a little.
  ImageBuf canvas = p->frame.picture.clone();
  for (std::size_t c = 0; c < 3; ++c) {
    const auto b = planetary::gaussian_blur(canvas.plane(c), canvas.width, canvas.height, 1.0f);
    auto plane = canvas.plane_mut(c);
    // Adds half the difference to the blurred plane: a sample of 0.4 whose surroundings blur to
    // 0.3 becomes 0.45. Bright samples can overshoot 1, hence the clamp before encoding.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] += 0.5f * (plane[i] - b[i]);
  }
  clamp01_par(canvas.data);
  const std::string bytes = ts::png_bytes(canvas);
  // The class given here is a placeholder. The next line replaces it with the one the preparation
  // chose, read from `out` because `p` has been moved from.
  Case out{std::move(*p), {bytes.begin(), bytes.end()}, enhance::SubjectClass::deepsky};
  out.cls = out.prepared.brief.cls;
  return out;
}

void run(benchmark::State& state, const Case& c, bool correct) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  enhance_request::LimitsStore limits;
  enhance_align::AlignFlags flags;
  flags.cls = c.cls;
  flags.correct = correct;
  bool accepted = false;
  for (auto _ : state) {
    state.PauseTiming();
    // `align_answer` is given the picture by move, so each iteration needs its own copy, made
    // while the clock is stopped.
    enhance_request::PreparedPicture copy = c.prepared;
    state.ResumeTiming();
    auto r = enhance_align::align_answer(c.answer, std::move(copy), flags, limits);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      // Leaves the loop before `r->enhanced` is read, as a failed result holds no value.
      break;
    }
    // A call can succeed and still carry no enhanced picture. The counter tells the two outcomes
    // apart, since their times need not be comparable.
    accepted = r->enhanced.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["accepted"] = accepted ? 1 : 0;
}

const Case& deep_small() {
  static const Case c = make_case(deep_sky(2000, 1333, 5), "/data/light_001.fits");
  return c;
}
const Case& deep_large() {
  static const Case c = make_case(deep_sky(6000, 4000, 6), "/data/light_001.fits");
  return c;
}
const Case& planet() {
  static const Case c = [] {
    ts::PlanetScene s;
    // The disc sits 60 px left of and 20 px above the middle of the picture, so the planet is not
    // centred.
    s.planet.centre_x = 900;
    s.planet.centre_y = 520;
    s.planet.radius_px = 150;
    s.planet.band_count = 7;
    s.planet.band_contrast = 0.4;
    s.sky = 0.02;
    s.noise_sigma = 0.003;
    return make_case(ts::render_scene(1920, 1080, 3, s), "/data/jupiter_001.ser");
  }();
  return c;
}

// The case is an argument of `run`, so it is built before the thread limit is set and before
// timing starts.
void BM_AlignDeepSky2000(benchmark::State& state) { run(state, deep_small(), false); }
BENCHMARK(BM_AlignDeepSky2000)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AlignDeepSky6000(benchmark::State& state) { run(state, deep_large(), false); }
BENCHMARK(BM_AlignDeepSky6000)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AlignDeepSky6000Corrected(benchmark::State& state) { run(state, deep_large(), true); }
BENCHMARK(BM_AlignDeepSky6000Corrected)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The correction is on here, as in `BM_AlignDeepSky6000Corrected`.
void BM_AlignPlanet(benchmark::State& state) { run(state, planet(), true); }
BENCHMARK(BM_AlignPlanet)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace nightloom
