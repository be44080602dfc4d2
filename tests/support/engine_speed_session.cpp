/*
 * Builds the calibration frames and lights from one sensor model and writes each as soon as it is
 * made, so a single image is held at a time. Signal is laid down first, then vignetting, dark
 * current and sensor noise where the kind has them, and the bias offset after the noise. Fixed
 * seeds make the session repeatable, and each frame has its own noise seed.
 */
#include "support/engine_speed_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWidth = kEngineSpeedWidth;
constexpr std::size_t kHeight = kEngineSpeedHeight;
constexpr std::size_t kLights = kEngineSpeedLights;
constexpr std::size_t kCalibration = kEngineSpeedCalibration;
constexpr float kSpeedBias = 0.02f;
constexpr float kSpeedDarkCurrent = 0.004f;
constexpr double kSpeedSky = 0.08;
constexpr double kSpeedVignetting = 0.15;

// A failed write ends the process with status 1, so callers need no error path, and frames written
// earlier stay on disk.
void write_speed_frame(const fs::path& path, const ImageBuf& image) {
  const auto written = fits::write_file(path, {fits::image_hdu(image, {}), {}});
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    std::exit(1);
  }
}

// Hot pixels of the sensor: the same places in darks and lights.
void add_speed_hot_pixels(ImageBuf& image) {
  // The constant seed 7 puts the defects in the same places in each frame, which is what lets a
  // dark match a light.
  DefectOptions hot;
  hot.hot_count = 300;
  hot.hot_value = 0.6f;
  (void)add_defects(image, hot, 7);
}

void add_speed_constant(ImageBuf& image, float v) {
  for (float& s : image.data) s += v;
}

}  // namespace

// Zero padding makes names sort in frame order: index 7 of "light" gives light_007.fits.
std::string engine_speed_frame_name(const char* kind, std::size_t i) {
  return fmt::format("{}_{:03}.fits", kind, i);
}

void write_engine_speed_session(const fs::path& dir) {
  fs::create_directories(dir);
  const SensorNoise noise{20000, 10};
  // Bias: offset and read noise.
  for (std::size_t i = 0; i < kCalibration; ++i) {
    ImageBuf f(kWidth, kHeight, 1);
    add_speed_constant(f, kSpeedBias);
    // Read noise alone, turned from electrons into picture units: 10 / 20000 = 0.0005.
    add_gaussian_noise(f, 10.0 / 20000.0, 1000 + i);
    write_speed_frame(dir / engine_speed_frame_name("bias", i), f);
  }
  // Darks: offset, dark current, hot pixels, noise.
  for (std::size_t i = 0; i < kCalibration; ++i) {
    ImageBuf f(kWidth, kHeight, 1);
    add_speed_constant(f, kSpeedDarkCurrent);
    // The noise must see only the real signal. A dark current of 0.004 is 80 electrons; with the
    // bias added first, its 400 electrons would bring photon noise too.
    add_sensor_noise(f, noise, 2000 + i);
    add_speed_constant(f, kSpeedBias);
    add_speed_hot_pixels(f);
    write_speed_frame(dir / engine_speed_frame_name("dark", i), f);
  }
  // Flats: an even field through the vignetting, plus the offset.
  for (std::size_t i = 0; i < kCalibration; ++i) {
    ImageBuf f(kWidth, kHeight, 1);
    add_sky(f, {0.5, 0, 0, 0});
    // Vignetting precedes the noise, so the darker corners get the photon noise of their own lower
    // signal.
    apply_vignetting(f, kSpeedVignetting);
    add_sensor_noise(f, noise, 3000 + i);
    add_speed_constant(f, kSpeedBias);
    write_speed_frame(dir / engine_speed_frame_name("flat", i), f);
  }
  // Lights: one star field seen through small turns and shifts.
  RandomStarOptions so;
  so.count = 700;
  so.width = kWidth;
  so.height = kHeight;
  so.margin_px = 10;
  so.flux_min = 0.03;
  so.flux_max = 12;
  so.fwhm_px = kEngineSpeedFwhm;
  const std::vector<Star> sky_stars = random_stars(so, 11);
  Rng rng(12);
  for (std::size_t i = 0; i < kLights; ++i) {
    // The first light stays unmoved and draws nothing from rng. Later ones draw dx, dy and turn in
    // that order, so changing the order or adding a draw changes the frames that follow. A draw of
    // 0.75 means a shift of 10 px or a turn of 0.25 degrees.
    const double dx = i == 0 ? 0 : (rng.uniform() - 0.5) * 40;
    const double dy = i == 0 ? 0 : (rng.uniform() - 0.5) * 40;
    const double turn = i == 0 ? 0 : (rng.uniform() - 0.5) * 1.0;
    const auto map = Affine::similarity(dx, dy, turn, 1.0, kWidth / 2.0, kHeight / 2.0);
    const auto moved = transform_stars(sky_stars, map);
    StarField field = render_star_field(kWidth, kHeight, moved);
    add_sky(field.image, {kSpeedSky, 2e-6, -1e-6, 0});
    apply_vignetting(field.image, kSpeedVignetting);
    // Dark current arises in the sensor, so it is added after the vignetting and is not dimmed by
    // it.
    add_speed_constant(field.image, kSpeedDarkCurrent);
    add_sensor_noise(field.image, noise, 4000 + i);
    add_speed_constant(field.image, kSpeedBias);
    add_speed_hot_pixels(field.image);
    write_speed_frame(dir / engine_speed_frame_name("light", i), field.image);
  }
}


}  // namespace nightloom::testsupport
