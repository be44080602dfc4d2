// What a job takes on before it starts is at least what its run holds.
// Each command runs in a child process of its own (support/estimate_run):
// the child writes its picture, opens or analyses it, then measures how far
// its resident size rises above that level over the command, against the
// reservation the command made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/create_image.hpp"
#include "lib/dispatcher.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/session/session.hpp"
#include "support/estimate_run.hpp"
#include "support/fits_writer.hpp"
#include "support/picture_files.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;

using Prepare = ts::PrepareCommand;
using Run = ts::PreparedCommand;

bool write_light(const fs::path& path, std::size_t width, std::size_t height, std::size_t channels, bool mosaic) {
  return ts::write_star_light(path, {.width = width, .height = height, .channels = channels, .mosaic = mosaic});
}

std::optional<Json> analysed(Dispatcher& d, const std::string& command, const Json& args) {
  return ts::analysed_session(d, command, args);
}

Prepare one_light(std::string command, std::size_t width, std::size_t height, std::size_t channels, bool mosaic) {
  return [=](const fs::path& dir, Dispatcher& d) -> std::optional<Run> {
    const fs::path light = dir / "night" / "light.fits";
    fs::create_directories(light.parent_path());
    if (!write_light(light, width, height, channels, mosaic)) return std::nullopt;
    if (command != "create_image") return Run{command, Json{{"path", light.string()}}};
    auto id = analysed(d, "analyze_paths", Json{{"paths", Json::array({light.parent_path().string()})}});
    if (!id) return std::nullopt;
    return Run{command, Json{{"sessionId", *id}}};
  };
}

// The session of a master written in `dir` and opened.
std::optional<Json> opened_master(const fs::path& dir, Dispatcher& d, std::size_t width, std::size_t height,
                                  std::size_t channels) {
  const fs::path light = dir / "night" / "master.fits";
  fs::create_directories(light.parent_path());
  if (!write_light(light, width, height, channels, false)) return std::nullopt;
  return analysed(d, "open_master", Json{{"path", light.string()}});
}

// A look the opening did not make, asked for after it.
Prepare look_after_opening(std::string command, Json extra, std::size_t width, std::size_t height,
                           std::size_t channels) {
  return [=](const fs::path& dir, Dispatcher& d) -> std::optional<Run> {
    auto id = opened_master(dir, d, width, height, channels);
    if (!id) return std::nullopt;
    Json args = extra;
    args["sessionId"] = *id;
    return Run{command, args};
  };
}

// A look the stack deferred, asked for after it.
Prepare deferred_look(std::size_t width, std::size_t height, bool mosaic) {
  return [=](const fs::path& dir, Dispatcher& d) -> std::optional<Run> {
    ::setenv("NIGHTLOOM_DEFER_STYLES", "1", 1);
    const fs::path light = dir / "night" / "light.fits";
    fs::create_directories(light.parent_path());
    if (!write_light(light, width, height, 1, mosaic)) return std::nullopt;
    auto id = analysed(d, "analyze_paths", Json{{"paths", Json::array({light.parent_path().string()})}});
    if (!id) return std::nullopt;
    const Reply made = d.call("create_image", Json{{"sessionId", *id}}).get();
    if (!made.resolved) return std::nullopt;
    return Run{"get_render", Json{{"sessionId", *id}, {"style", "natural"}, {"maxEdge", 1024}}};
  };
}

// The star layers of a look the opening made, answered as pictures or
// written as a file.
Prepare star_layers_after_opening(std::string command, std::size_t width, std::size_t height, std::size_t channels) {
  return [=](const fs::path& dir, Dispatcher& d) -> std::optional<Run> {
    auto id = opened_master(dir, d, width, height, channels);
    if (!id) return std::nullopt;
    Json args{{"sessionId", *id}, {"style", "enhanced"}};
    if (command == "export_starless_layer") {
      args["layer"] = "starless";
      args["path"] = (dir / "starless.tif").string();
      args["format"] = nullptr;
    }
    return Run{command, args};
  };
}

// Four grey masters of one field, as luminance, red, green and blue.
Prepare four_channels(std::size_t width, std::size_t height) {
  return [=](const fs::path& dir, Dispatcher&) -> std::optional<Run> {
    Json inputs = Json::array();
    const char* slots[][2] = {{"luminance", "L"}, {"red", "R"}, {"green", "G"}, {"blue", "B"}};
    for (const auto& [slot, filter] : slots) {
      const fs::path path = dir / "M42" / (std::string(filter) + ".fits");
      fs::create_directories(path.parent_path());
      if (!write_light(path, width, height, 1, false)) return std::nullopt;
      inputs.push_back(Json{{"path", path.string()}, {"fileName", path.filename().string()}, {"slot", slot},
                            {"filter", filter}, {"width", width}, {"height", height}, {"weight", 1.0},
                            {"wavelengthNm", nullptr}, {"assignedByWavelength", false}, {"plane", nullptr}});
    }
    return Run{"compose_channels", Json{{"inputs", inputs}}};
  };
}

// Three grey panels of a strip, each overlapping the next by 30 %.
Prepare three_panels(std::size_t width, std::size_t height) {
  return [=](const fs::path& dir, Dispatcher&) -> std::optional<Run> {
    const double step = 0.7 * static_cast<double>(width);
    ts::RandomStarOptions o;
    o.count = 600;
    o.width = static_cast<std::size_t>(2 * step) + width;
    o.height = height;
    o.margin_px = 4;
    o.flux_min = 0.6;
    o.flux_max = 8.0;
    o.min_separation_px = 10;
    const auto sky = ts::random_stars(o, 42);
    const fs::path folder = dir / "strip";
    fs::create_directories(folder);
    for (std::size_t k = 0; k < 3; ++k) {
      ImageBuf image(width, height, 1);
      ts::add_stars(image, ts::transform_stars(sky, ts::Affine::translation(-step * static_cast<double>(k), 0)));
      ts::add_sky(image, ts::Sky{0.1, 0, 0, 0});
      ts::add_gaussian_noise(image, 0.003, 50 + k);
      for (float& v : image.data) v = std::clamp(v, 0.0f, 1.0f);
      const ts::fits::FitsFile file{ts::fits::image_hdu(image, {.bitpix = -32}), {}};
      if (!ts::fits::write_file(folder / ("p" + std::to_string(k) + ".fits"), file)) return std::nullopt;
    }
    return Run{"stitch_mosaic", Json{{"paths", Json::array({folder.string()})}, {"options", nullptr}}};
  };
}

// A banded disc under seeing: `frames` stills, or an 8-bit mono video of them.
std::vector<ImageBuf> planet_frames(std::size_t width, std::size_t height, std::size_t frames, std::size_t channels = 1) {
  ts::PlanetScene scene = ts::disc_scene(width / 2.0, height / 2.0, height / 4.0);
  scene.planet.band_count = 6;
  scene.planet.band_contrast = 0.3;
  scene.noise_sigma = 0.01;
  ts::PlanetVideoOptions seeing;
  seeing.frame_count = frames;
  seeing.jitter_px = 1.5;
  return ts::render_planet_video(width, height, channels, scene, seeing).frames;
}

Prepare planet_stills(std::size_t width, std::size_t height, std::size_t frames, std::size_t channels = 1) {
  return [=](const fs::path& dir, Dispatcher&) -> std::optional<Run> {
    const fs::path folder = dir / "jupiter";
    fs::create_directories(folder);
    const std::vector<ImageBuf> stills = planet_frames(width, height, frames, channels);
    for (std::size_t i = 0; i < stills.size(); ++i) {
      ts::write_png8(folder / ("frame" + std::to_string(1000 + i) + ".png"), stills[i]);
    }
    return Run{"analyze_stills", Json{{"paths", Json::array({folder.string()})}}};
  };
}

Prepare planet_video(std::size_t width, std::size_t height, std::size_t frames, std::size_t channels = 1,
                     Json options = nullptr) {
  return [=](const fs::path& dir, Dispatcher& d) -> std::optional<Run> {
    ts::SerHeader h;
    if (channels == 3) h.colour_id = 100;
    h.width = static_cast<std::uint32_t>(width);
    h.height = static_cast<std::uint32_t>(height);
    h.frame_count = static_cast<std::uint32_t>(frames);
    std::vector<ts::Bytes> stored;
    for (const ImageBuf& f : planet_frames(width, height, frames)) {
      ts::Bytes b;
      for (float v : f.plane(0)) {
        const auto level = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        b.insert(b.end(), channels, level);
      }
      stored.push_back(std::move(b));
    }
    const fs::path path = dir / "Jupiter.ser";
    ts::write_file_bytes(path, ts::ser_bytes(h, stored));
    auto id = analysed(d, "analyze_video", Json{{"path", path.string()}});
    if (!id) return std::nullopt;
    return Run{"stack_video", Json{{"sessionId", *id}, {"options", options}}};
  };
}

// A session of `lights` lights (RGGB mosaics for colour) with `calibration`
// darks, flats and bias frames of the same kind.
ts::SessionFiles calibrated_session(std::size_t width, std::size_t height, bool mosaic, std::size_t lights,
                                    std::size_t calibration) {
  ts::SessionFiles files;
  files.width = width;
  files.height = height;
  files.mosaic = mosaic;
  files.lights = lights;
  files.darks = files.flats = files.bias = calibration;
  return files;
}

// Grey lights, `each` through every filter.
ts::SessionFiles filtered_session(std::size_t width, std::size_t height, std::size_t each,
                                  std::vector<std::string> filters) {
  ts::SessionFiles files;
  files.width = width;
  files.height = height;
  files.lights = each;
  files.filters = std::move(filters);
  return files;
}

// Grey lights of stars 1.2 px wide, dithered light to light.
ts::SessionFiles dithered_session(std::size_t width, std::size_t height, std::size_t lights) {
  ts::SessionFiles files;
  files.width = width;
  files.height = height;
  files.lights = lights;
  files.dithered_star_fwhm_px = 1.2;
  return files;
}

// Dithered grey lights of stars 1.2 px wide, `each` through every filter:
// thirty or more a filter make each filter's run drizzle on its own.
ts::SessionFiles dithered_filters(std::size_t width, std::size_t height, std::size_t each,
                                  std::vector<std::string> filters) {
  ts::SessionFiles files = dithered_session(width, height, each);
  files.filters = std::move(filters);
  return files;
}

// A session prepared beside a colour picture the user has open.
Prepare beside_an_open_picture(Prepare session, std::size_t width, std::size_t height) {
  return [=](const fs::path& dir, Dispatcher& d) -> std::optional<Run> {
    const fs::path open = dir / "open" / "picture.fits";
    fs::create_directories(open.parent_path());
    if (!write_light(open, width, height, 3, false)) return std::nullopt;
    if (!analysed(d, "open_as_is", Json{{"path", open.string()}})) return std::nullopt;
    return session(dir, d);
  };
}

TEST(JobEstimates, EachCommandReservesAtLeastWhatItsRunHolds) {
  struct Case {
    std::string what;
    Prepare prepare;
  } const cases[] = {
      {"open_master on a 1600 x 1200 grey master", one_light("open_master", 1600, 1200, 1, false)},
      {"open_as_is on a 1200 x 800 colour picture", one_light("open_as_is", 1200, 800, 3, false)},
      {"create_image on a 1600 x 1200 grey light", one_light("create_image", 1600, 1200, 1, false)},
      {"create_image on a 1600 x 1200 colour mosaic", one_light("create_image", 1600, 1200, 1, true)},
      // The masters are built before the lights are read, and colour ones
      // (debayered like the lights) hold three planes.
      {"create_image on 3 colour mosaics of 1200 x 900 with 30 darks, flats and bias frames",
       ts::create_image_of(calibrated_session(1200, 900, true, 3, 30), nullptr,
                           ts::result_logged("Calibrated with bias, darks, flats."))},
      // Each filter stacked, then the grey channels composed into colour.
      {"create_image on grey 1024 x 768 lights through L, R, G and B, two each",
       ts::create_image_of(filtered_session(1024, 768, 2, {"L", "R", "G", "B"}), nullptr,
                           ts::result_logged("as LRGB"))},
      // Thirty dithered lights of small stars or more (the analysis may
      // leave one out): the stack drizzles at 2x without being asked.
      {"create_image on 32 dithered grey lights of 640 x 480 with stars of 1.2 px",
       ts::create_image_of(dithered_session(640, 480, 32), nullptr,
                           ts::all_of({ts::result_drizzled(1.8, 640), ts::result_logged("on a 2.0x finer grid")}))},
      {"compose_channels of four 1600 x 1200 masters", four_channels(1600, 1200)},
      {"stitch_mosaic of three 1200 x 900 panels", three_panels(1200, 900)},
      {"analyze_stills of 40 grey stills of 800 x 600", planet_stills(800, 600, 40)},
      {"analyze_stills of 16 colour stills of 800 x 600", planet_stills(800, 600, 16, 3)},
      {"stack_video of 40 grey frames of 800 x 600", planet_video(800, 600, 40)},
      {"stack_video of 40 grey frames of 800 x 600 at 3x", planet_video(800, 600, 40, 1, Json{{"upscale", 3.0}})},
      {"stack_video of 40 colour frames of 800 x 600 at 2x", planet_video(800, 600, 40, 3, Json{{"upscale", 2.0}})},
      {"get_render of a look deferred by a 1600 x 1200 grey stack", deferred_look(1600, 1200, false)},
      {"get_render of a look deferred by a 1600 x 1200 colour stack", deferred_look(1600, 1200, true)},
      {"update_render of an opened 1600 x 1200 colour picture",
       look_after_opening("update_render", Json{{"style", "dramatic"}}, 1600, 1200, 3)},
      {"set_frame of an opened 1600 x 1200 colour picture",
       look_after_opening("set_frame",
                          Json{{"style", "enhanced"}, {"frame", Json{{"crop", Json::array({0.1, 0.1, 0.9, 0.9})}}}},
                          1600, 1200, 3)},
      {"generate_starless of an opened 1600 x 1200 grey picture's look",
       star_layers_after_opening("generate_starless", 1600, 1200, 1)},
      {"generate_starless of an opened 1600 x 1200 colour picture's look",
       star_layers_after_opening("generate_starless", 1600, 1200, 3)},
      {"export_starless_layer of an opened 1600 x 1200 colour picture's look",
       star_layers_after_opening("export_starless_layer", 1600, 1200, 3)},
  };
  for (const Case& c : cases) {
    const ts::EstimateFigures m = ts::measure_command(c.prepare);
    EXPECT_TRUE(m.ok) << c.what;
    if (!m.ok) continue;
    std::printf("[figures] %s: rises %.0f MiB, reserved %.0f MiB\n", c.what.c_str(), m.rise_mib, m.reserved_mib);
    EXPECT_GE(m.reserved_mib, m.rise_mib) << c.what;
  }
}

// Where a job's runs meet: each filter of a session drizzles on its own
// beside what the session keeps of the filter before it, and the
// composition and its colour finishing follow on the finer grid of the
// luminance; the calibration masters are built beside a picture held open,
// with the batches the command priced for them.
TEST(JobEstimates, AJobsRunsAreReservedBesideWhatTheJobKeeps) {
  const struct {
    std::string what;
    Prepare prepare;
  } cases[] = {
      {"create_image on 32 dithered grey lights of 800 x 600 through each of L, R, G and B, stars of 1.2 px",
       ts::create_image_of(dithered_filters(800, 600, 32, {"L", "R", "G", "B"}), nullptr,
                           ts::all_of({ts::result_logged("as LRGB"), ts::result_wider(1.8, 800)}))},
      {"create_image on grey 1024 x 768 lights through R and G, two each, with 30 darks, flats and bias frames, "
       "beside an open 1200 x 800 colour picture",
       beside_an_open_picture(
           ts::create_image_of(
               [] {
                 ts::SessionFiles files = filtered_session(1024, 768, 2, {"R", "G"});
                 files.darks = files.flats = files.bias = 30;
                 return files;
               }(),
               nullptr, ts::result_logged("R: stacked 2 frames.")),
           1200, 800)},
  };
  for (const auto& c : cases) {
    const ts::EstimateFigures m = ts::measure_command(c.prepare);
    EXPECT_TRUE(m.ok) << c.what;
    if (!m.ok) continue;
    std::printf("[figures] %s: rises %.0f MiB, reserved %.0f MiB\n", c.what.c_str(), m.rise_mib, m.reserved_mib);
    EXPECT_GE(m.reserved_mib, m.rise_mib) << c.what;
  }
}

// A colour stack whose looks not on screen are deferred (through the
// stack's own switch) renders one look in full: its estimate counts that
// road, not three full looks, so it takes on at most a quarter more than it
// holds and no picture that fits is refused for looks it will not render.
TEST(JobEstimates, ADeferredColourStackReservesAtMostAQuarterMoreThanItHolds) {
  ts::EstimateRunOptions options;
  options.environment = {{"NIGHTLOOM_DEFER_STYLES", "1"}};
  const ts::EstimateFigures m = ts::measure_command(one_light("create_image", 2400, 1800, 1, true), options);
  ASSERT_TRUE(m.ok);
  std::printf("[figures] deferred colour stack of 2400 x 1800: rises %.0f MiB, reserved %.0f MiB\n", m.rise_mib,
              m.reserved_mib);
  EXPECT_GE(m.reserved_mib, m.rise_mib);
  EXPECT_LE(m.reserved_mib, 1.25 * m.rise_mib);
}

}  // namespace
}  // namespace nightloom::api
