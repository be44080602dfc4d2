// Solve time of a 24-megapixel field (6000 x 4000 at 1.5"/px, turned 37
// degrees) with a pointing hint 3' off and with a correct header solution.
// Star detection and rendering are outside the timed loop.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/platesolve/solve.hpp"
#include "engine/stars/stars.hpp"
#include "support/sky_field.hpp"

namespace nightloom::photometric {
namespace {

constexpr double ra0 = 150.0, dec0 = 30.0;

struct Scene {
  std::vector<CatalogueStar> catalogue;
  std::vector<stars::StarRecord> detected;
};

// Rendered and detected once, on the first call; both benchmarks call it before their loops, so
// they solve the same star list and neither times the setup.
const Scene& scene() {
  static const Scene s = [] {
    Scene out;
    out.catalogue = testsupport::synthetic_catalogue(ra0, dec0, 4.0, 10000, 11);
    testsupport::SkyFieldOptions o;
    o.width = 6000;
    o.height = 4000;
    o.ra_deg = ra0;
    o.dec_deg = dec0;
    o.scale_arcsec = 1.5;
    o.rotation_deg = 37.0;
    const auto field = testsupport::render_sky_field(out.catalogue, o, 3);
    out.detected = stars::detect_stars(field.image.plane(0), o.width, o.height, stars::wide_options()).stars;
    return out;
  }();
  return s;
}

// The hint is off in declination alone: 3' is 180", or 120 pixels at 1.5" each. The scale is
// exact, and the 37 degree turn is not given.
void BM_SolvePointingHint24MP(benchmark::State& state) {
  const Scene& s = scene();
  FrameMeta m;
  m.ra_deg = ra0;
  m.dec_deg = dec0 + 3.0 / 60.0;
  m.pixel_scale_arcsec = 1.5;
  for (auto _ : state) {
    auto r = solve_and_calibrate(s.catalogue, s.detected, 6000, 4000, m);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["detected"] = static_cast<double>(s.detected.size());
}
BENCHMARK(BM_SolvePointingHint24MP)->Unit(benchmark::kMillisecond);

void BM_SolveWcsHint24MP(benchmark::State& state) {
  const Scene& s = scene();
  // Degrees per pixel and the turn in radians. Both repeat the values in scene() and must change
  // with them, or the header solution stops being correct.
  const double sc = 1.5 / 3600.0, th = 37.0 * 0.017453292519943295;
  FrameMeta m;
  Wcs w;
  // FITS counts pixels from 1, so 3001, 2001 is pixel 3000, 2000 counted from 0, half the width
  // and height.
  w.crpix = {3001.0, 2001.0};
  w.crval = {ra0, dec0};
  // Each column has length sc, and the determinant is +sc squared. With no turn, right ascension
  // falls along x and declination falls along y, as in a picture with north up and rows counted
  // downwards.
  w.cd = {{{-sc * std::cos(th), sc * std::sin(th)}, {-sc * std::sin(th), -sc * std::cos(th)}}};
  m.wcs = w;
  for (auto _ : state) {
    auto r = solve_and_calibrate(s.catalogue, s.detected, 6000, 4000, m);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SolveWcsHint24MP)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom::photometric
