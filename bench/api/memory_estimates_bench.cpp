// create_image's estimate against what the job holds: six 16-bit lights of
// a star field (grey, or RGGB mosaics for colour), no calibration frames,
// analysed, then stacked and finished in a fresh child process with eight
// threads, the looks not on screen deferred (NIGHTLOOM_DEFER_STYLES=1) or
// all rendered in full (=0). Rows:
//   CreateImageEstimate/{grey,colour}/{12,24,45,61}MP/{deferred,full}
// Runs past a few gigabytes hold the shared lock of large runs while their
// child lives. Pick rows with --benchmark_filter (e.g. =CreateImageEstimate/.*/12MP).
// Sessions with calibration frames, several filters or a drizzle are the
// rows of session_estimates_bench.cpp.
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "estimate_rows.hpp"

namespace nightloom::bench {
namespace {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;

constexpr std::size_t kLights = 6;

struct Size {
  const char* name;
  std::size_t width;
  std::size_t height;
};

// Camera sizes: 12 MP exactly (the largest the looks are all rendered for
// on a machine with memory to spare), 24, 45 and 61 MP sensors.
constexpr Size kSizes[] = {
    {"12MP", 4000, 3000},
    {"24MP", 6000, 4000},
    {"45MP", 8192, 5464},
    {"61MP", 9504, 6336},
};

ts::PrepareCommand six_lights(std::size_t width, std::size_t height, bool colour) {
  return [=](const fs::path& dir, Dispatcher& d) -> std::optional<ts::PreparedCommand> {
    const fs::path folder = dir / "night";
    fs::create_directories(folder);
    for (std::size_t i = 0; i < kLights; ++i) {
      const ts::StarLight light{.width = width,
                                .height = height,
                                .channels = 1,
                                .mosaic = colour,
                                .sixteen_bit = true,
                                .seed = static_cast<unsigned>(11 + i)};
      if (!ts::write_star_light(folder / fmt::format("light_{}.fits", i), light)) return std::nullopt;
    }
    auto id = ts::analysed_session(d, "analyze_paths", Json{{"paths", Json::array({folder.string()})}});
    if (!id) return std::nullopt;
    return ts::PreparedCommand{"create_image", Json{{"sessionId", *id}}};
  };
}

const bool registered = [] {
  for (const Size& size : kSizes) {
    for (const bool colour : {false, true}) {
      for (const bool deferred : {true, false}) {
        ts::EstimateRunOptions options;
        options.threads = 8;
        options.environment = {{"NIGHTLOOM_DEFER_STYLES", deferred ? "1" : "0"}};
        // Only the 12 MP grey session stays well under 3 GB.
        options.big = colour || size.width * size.height > 13'000'000;
        register_estimate_row(fmt::format("CreateImageEstimate/{}/{}/{}", colour ? "colour" : "grey", size.name,
                                          deferred ? "deferred" : "full"),
                              six_lights(size.width, size.height, colour), options);
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace nightloom::bench
