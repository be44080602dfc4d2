// create_image's estimate against what the job holds on the roads beside a
// plain stack of lights: calibration frames built into masters first,
// sessions shot through several filters (each stacked, the channels
// composed into colour, or one filter finished alone when the others fill
// no second colour), and drizzles, asked for or chosen by the stack. Each
// row writes its session (support/estimate_run: 16-bit FITS, colour as
// RGGB mosaics, calibration frames as mosaics when the lights are), analyses
// it and runs create_image once in a fresh child process with eight
// threads, the looks deferred or not as the stack decides on this machine,
// and checks from the answer that the run took the road it names:
//   CreateImageEstimate/colour/{24,36}MP/calibrated  8 and 6 lights, 10 darks, 10 flats, 10 bias
//   CreateImageEstimate/colour/36MP/lights            the 36 MP lights alone, for comparison
//   CreateImageEstimate/mono/24MP/calibrated          8 lights, the same calibration (grey)
//   CreateImageEstimate/mono/{24,61}MP/LRGB           2 lights a filter
//   CreateImageEstimate/mono/24MP/SHO                 Ha, OIII, SII, 2 lights each
//   CreateImageEstimate/mono/24MP/fallback            L and R, 2 each: L finished alone
//   CreateImageEstimate/colour/12MP/20lights          20 dithered lights
//   CreateImageEstimate/colour/12MP/20lights/drizzle2x  the same, drizzle option at 2x
//   CreateImageEstimate/mono/12MP/autodrizzle         40 dithered lights of 1.2 px stars: 2x chosen
// Every row holds the shared lock of large runs while its child lives.
// Calibrated 36 MP and 61 MP rows take minutes.
#include <filesystem>
#include <string>
#include <utility>

#include "estimate_rows.hpp"

namespace nightloom::bench {
namespace {

namespace ts = nightloom::testsupport;

struct Sensor {
  const char* name;
  std::size_t width;
  std::size_t height;
};

constexpr Sensor k12{"12MP", 4000, 3000};
constexpr Sensor k12Wide{"12MP", 4240, 2832};
constexpr Sensor k24{"24MP", 6000, 4000};
constexpr Sensor k36{"36MP", 7360, 4912};
constexpr Sensor k61{"61MP", 9504, 6336};

ts::SessionFiles session(const Sensor& sensor, bool mosaic, std::size_t lights) {
  ts::SessionFiles files;
  files.width = sensor.width;
  files.height = sensor.height;
  files.mosaic = mosaic;
  files.lights = lights;
  return files;
}

ts::SessionFiles calibrated(const Sensor& sensor, bool mosaic, std::size_t lights) {
  ts::SessionFiles files = session(sensor, mosaic, lights);
  files.darks = 10;
  files.flats = 10;
  files.bias = 10;
  return files;
}

ts::SessionFiles filtered(const Sensor& sensor, std::vector<std::string> filters) {
  ts::SessionFiles files = session(sensor, false, 2);
  files.filters = std::move(filters);
  return files;
}

ts::SessionFiles dithered(const Sensor& sensor, bool mosaic, std::size_t lights, double star_fwhm_px) {
  ts::SessionFiles files = session(sensor, mosaic, lights);
  files.dithered_star_fwhm_px = star_fwhm_px;
  return files;
}

void row(const std::string& name, ts::SessionFiles files, Json options, ts::AnswerCheck check) {
  ts::EstimateRunOptions run;
  run.threads = 8;
  run.big = true;
  register_estimate_row(name, ts::create_image_of(std::move(files), std::move(options), std::move(check)), run);
}

const bool registered = [] {
  const ts::AnswerCheck calibrated_run = ts::result_logged("Calibrated with bias, darks, flats.");
  row("CreateImageEstimate/colour/24MP/calibrated", calibrated(k24, true, 8), nullptr, calibrated_run);
  row("CreateImageEstimate/colour/36MP/calibrated", calibrated(k36, true, 6), nullptr, calibrated_run);
  row("CreateImageEstimate/colour/36MP/lights", session(k36, true, 6), nullptr, {});
  row("CreateImageEstimate/mono/24MP/calibrated", calibrated(k24, false, 8), nullptr, calibrated_run);

  row("CreateImageEstimate/mono/24MP/LRGB", filtered(k24, {"L", "R", "G", "B"}), nullptr,
      ts::result_logged("as LRGB"));
  row("CreateImageEstimate/mono/61MP/LRGB", filtered(k61, {"L", "R", "G", "B"}), nullptr,
      ts::result_logged("as LRGB"));
  row("CreateImageEstimate/mono/24MP/SHO", filtered(k24, {"Ha", "OIII", "SII"}), nullptr,
      ts::result_logged("as SHO"));
  row("CreateImageEstimate/mono/24MP/fallback", filtered(k24, {"L", "R"}), nullptr,
      ts::result_warned("Only L could be used, so it was finished by itself"));

  // Dithered, so that the drizzle asked for is not refused; 20 lights are
  // too few for the stack to drizzle on its own.
  row("CreateImageEstimate/colour/12MP/20lights", dithered(k12, true, 20, 3.0), nullptr, {});
  row("CreateImageEstimate/colour/12MP/20lights/drizzle2x", dithered(k12, true, 20, 3.0),
      Json{{"drizzle", Json{{"scale", 2.0}, {"pixfrac", 0.7}}}}, ts::result_drizzled(1.8, k12.width));
  row("CreateImageEstimate/mono/12MP/autodrizzle", dithered(k12Wide, false, 40, 1.2), nullptr,
      ts::all_of({ts::result_drizzled(1.8, k12Wide.width), ts::result_logged("on a 2.0x finer grid")}));
  return true;
}();

}  // namespace
}  // namespace nightloom::bench
