// create_image's estimate against what the job holds on the roads beside a
// plain stack of lights: calibration frames built into masters first,
// sessions shot through several filters (each stacked, the channels
// composed into colour, or one filter finished alone when the others fill
// no second colour), and drizzles, asked for or chosen by the stack. Each
// row writes its session (support/estimate_run: 16-bit FITS, colour as
// RGGB mosaics, calibration frames as mosaics when the lights are), analyses
// it and runs create_image once in a fresh child process with eight
// threads, the looks deferred or not as the stack decides on this machine,
// samples the reservation and the resident size through the run, and checks
// from the answer that the run took the road it names:
//   CreateImageEstimate/colour/{24,36}MP/calibrated  8 and 6 lights, 10 darks, 10 flats, 10 bias
//   CreateImageEstimate/colour/36MP/lights            the 36 MP lights alone, for comparison
//   CreateImageEstimate/colour/36MP/calibrated/besideOpen  the calibrated row, a 3000 x 2000 colour
//                                                     picture opened (open_as_is) before it
//   CreateImageEstimate/mono/24MP/calibrated          8 lights, the same calibration (grey)
//   CreateImageEstimate/mono/{24,61}MP/LRGB           2 lights a filter
//   CreateImageEstimate/mono/24MP/SHO                 Ha, OIII, SII, 2 lights each
//   CreateImageEstimate/mono/24MP/fallback            L and R, 2 each: L finished alone
//   CreateImageEstimate/mono/24MP/LRGB/calibrated     2 lights a filter, the same calibration
//   CreateImageEstimate/mono/61MP/LR/calibrated       L and R, 2 each, the same calibration: L alone
//   CreateImageEstimate/colour/12MP/20lights          20 dithered lights
//   CreateImageEstimate/colour/12MP/20lights/drizzle2x  the same, drizzle option at 2x
//   CreateImageEstimate/mono/12MP/autodrizzle         40 dithered lights of 1.2 px stars: 2x chosen
//   CreateImageEstimate/mono/12MP/LRGB/autodrizzle    32 dithered lights of 1.2 px stars a filter,
//                                                     L, R, G, B, one dither across the filters
//   CreateImageEstimate/mono/12MP/LRGB/autodrizzle/moreL  the same with 32 L and 8 each of R, G, B
//   CreateImageEstimate/mono/12MP/LR/drizzle2x        20 L and 32 R dithered lights of 1.2 px stars, drizzle
//                                                     option at 2x: L finished alone, drizzled
// Every row holds the shared lock of large runs while its child lives.
// Calibrated 36 MP and 61 MP rows and the dithered LRGB rows take minutes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// `files` with 10 darks, 10 flats and 10 bias frames.
ts::SessionFiles with_calibration(ts::SessionFiles files) {
  files.darks = 10;
  files.flats = 10;
  files.bias = 10;
  return files;
}

ts::SessionFiles calibrated(const Sensor& sensor, bool mosaic, std::size_t lights) {
  return with_calibration(session(sensor, mosaic, lights));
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

// Grey lights dithered through `filters`, `lights[k]` of the k-th.
ts::SessionFiles dithered_filtered(const Sensor& sensor, std::vector<std::string> filters,
                                   std::vector<std::size_t> lights, double star_fwhm_px) {
  ts::SessionFiles files = dithered(sensor, false, 0, star_fwhm_px);
  files.filters = std::move(filters);
  files.lights_per_filter = std::move(lights);
  return files;
}

// `prepare` after a colour picture of width x height has been opened as it
// is, and stays open beside the command.
ts::PrepareCommand beside_open_picture(ts::PrepareCommand prepare, std::size_t width, std::size_t height) {
  return [prepare = std::move(prepare), width, height](const std::filesystem::path& dir,
                                                        Dispatcher& d) -> std::optional<ts::PreparedCommand> {
    const std::filesystem::path picture = dir / "open" / "picture.fits";
    std::filesystem::create_directories(picture.parent_path());
    if (!ts::write_star_light(picture, {.width = width, .height = height, .channels = 3})) return std::nullopt;
    if (!ts::analysed_session(d, "open_as_is", Json{{"path", picture.string()}})) return std::nullopt;
    return prepare(dir, d);
  };
}

void row(const std::string& name, ts::PrepareCommand prepare) {
  ts::EstimateRunOptions run;
  run.threads = 8;
  run.big = true;
  run.sample = true;
  register_estimate_row(name, std::move(prepare), run);
}

void row(const std::string& name, ts::SessionFiles files, Json options, ts::AnswerCheck check) {
  row(name, ts::create_image_of(std::move(files), std::move(options), std::move(check)));
}

const bool registered = [] {
  const ts::AnswerCheck calibrated_run = ts::result_logged("Calibrated with bias, darks, flats.");
  row("CreateImageEstimate/colour/24MP/calibrated", calibrated(k24, true, 8), nullptr, calibrated_run);
  row("CreateImageEstimate/colour/36MP/calibrated", calibrated(k36, true, 6), nullptr, calibrated_run);
  row("CreateImageEstimate/colour/36MP/lights", session(k36, true, 6), nullptr, {});
  row("CreateImageEstimate/colour/36MP/calibrated/besideOpen",
      beside_open_picture(ts::create_image_of(calibrated(k36, true, 6), nullptr, calibrated_run), 3000, 2000));
  row("CreateImageEstimate/mono/24MP/calibrated", calibrated(k24, false, 8), nullptr, calibrated_run);

  row("CreateImageEstimate/mono/24MP/LRGB", filtered(k24, {"L", "R", "G", "B"}), nullptr,
      ts::result_logged("as LRGB"));
  row("CreateImageEstimate/mono/61MP/LRGB", filtered(k61, {"L", "R", "G", "B"}), nullptr,
      ts::result_logged("as LRGB"));
  row("CreateImageEstimate/mono/24MP/SHO", filtered(k24, {"Ha", "OIII", "SII"}), nullptr,
      ts::result_logged("as SHO"));
  row("CreateImageEstimate/mono/24MP/fallback", filtered(k24, {"L", "R"}), nullptr,
      ts::result_warned("Only L could be used, so it was finished by itself"));
  // A composed answer's log holds the run's notes, not each filter's: the
  // calibration frames are checked to be counted by the analysis.
  row("CreateImageEstimate/mono/24MP/LRGB/calibrated", with_calibration(filtered(k24, {"L", "R", "G", "B"})), nullptr,
      ts::result_logged("as LRGB"));
  row("CreateImageEstimate/mono/61MP/LR/calibrated", with_calibration(filtered(k61, {"L", "R"})), nullptr,
      ts::result_warned("Only L could be used, so it was finished by itself"));

  // Dithered, so that the drizzle asked for is not refused; 20 lights are
  // too few for the stack to drizzle on its own.
  row("CreateImageEstimate/colour/12MP/20lights", dithered(k12, true, 20, 3.0), nullptr, {});
  row("CreateImageEstimate/colour/12MP/20lights/drizzle2x", dithered(k12, true, 20, 3.0),
      Json{{"drizzle", Json{{"scale", 2.0}, {"pixfrac", 0.7}}}}, ts::result_drizzled(1.8, k12.width));
  row("CreateImageEstimate/mono/12MP/autodrizzle", dithered(k12Wide, false, 40, 1.2), nullptr,
      ts::all_of({ts::result_drizzled(1.8, k12Wide.width), ts::result_logged("on a 2.0x finer grid")}));
  // The dither runs on across the filters, as a night's lights of one field
  // do; in the second row R, G and B have 8 lights each, too few for a
  // drizzle of their own.
  // Composed on the luminance's drizzled grid, or its skip said for it.
  const ts::AnswerCheck luminance_drizzled =
      ts::all_of({ts::result_logged("as LRGB"),
                  ts::any_of({ts::result_wider(1.8, k12Wide.width), ts::result_warned("L: Drizzle was skipped")})});
  row("CreateImageEstimate/mono/12MP/LRGB/autodrizzle",
      dithered_filtered(k12Wide, {"L", "R", "G", "B"}, {32, 32, 32, 32}, 1.2), nullptr, luminance_drizzled);
  row("CreateImageEstimate/mono/12MP/LRGB/autodrizzle/moreL",
      dithered_filtered(k12Wide, {"L", "R", "G", "B"}, {32, 8, 8, 8}, 1.2), nullptr, luminance_drizzled);
  // L and R fill one colour, so L is finished alone with the drizzle asked
  // for, beside R's results: 20 L lights are enough for that drizzle but
  // too few for the stack to choose one, and R's 32 drizzle on their own.
  row("CreateImageEstimate/mono/12MP/LR/drizzle2x", dithered_filtered(k12Wide, {"L", "R"}, {20, 32}, 1.2),
      Json{{"drizzle", Json{{"scale", 2.0}, {"pixfrac", 0.7}}}},
      ts::all_of({ts::result_warned("Only L could be used, so it was finished by itself"),
                  ts::result_drizzled(1.8, k12Wide.width)}));
  return true;
}();

}  // namespace
}  // namespace nightloom::bench
