// What opening a picture and stacking a capture take on, against what they
// hold: each command runs in a child process of its own (see
// support/estimate_run.hpp), and its reservation must cover its resident
// rise without counting much beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/memory_budget.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "support/estimate_run.hpp"
#include "support/fits_writer.hpp"
#include "support/jittered_capture.hpp"
#include "support/synth.hpp"

namespace nightloom::api {
// Named, not anonymous: the test programs compile their files in batches.
namespace finishing_estimates {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;

constexpr double kMiB = 1024.0 * 1024.0;

// Opening a colour master takes on what its finishing holds, and not much
// more: the per-pixel part of the estimate is what the finishing keeps of
// the picture, so at a few megapixels the count stays within a quarter of
// the rise (the fixed part, which the rise shows too, included).
TEST(JobEstimates, OpeningAColourFitsTakesOnAtMostAQuarterMoreThanItHolds) {
  constexpr std::size_t w = 2400, h = 1600;
  const ts::EstimateFigures m = ts::measure_command([](const fs::path& dir, Dispatcher&) {
    const fs::path path = dir / "master.fits";
    if (!ts::write_sixteen_bit_field(path, w, h, 3)) return std::optional<ts::PreparedCommand>();
    return std::optional(ts::PreparedCommand{"open_as_is", Json{{"path", path.string()}}});
  });
  ASSERT_TRUE(m.ok);
  std::printf("[figures] open_as_is of a %zu x %zu 16-bit colour FITS: rises %.0f MiB, reserved %.0f MiB\n", w, h,
              m.rise_mib, m.reserved_mib);
  EXPECT_GE(m.reserved_mib, m.rise_mib);
  EXPECT_LE(m.reserved_mib, 1.25 * m.rise_mib);
}

// A planetary stack with the upscale left to the planning takes on the
// upscale the planning chooses once it has chosen it: 1.5x for a disc of
// 320 px or more, 2x for a smaller one; and what it holds stays within it.
// A disc small enough for the finishing to cut the stack round it is
// counted with the finishing working on that cut, not on the whole grid.
TEST(JobEstimates, AStackTakesOnTheUpscaleThePlanningChooses) {
  struct Case {
    const char* what;
    std::size_t width, height;
    double radius;
    float upscale;
    bool cut;  // the finishing works on the planet's box
  } const cases[] = {
      {"a disc 400 px across on 800 x 600", 800, 600, 200.0, 1.5f, false},
      {"a disc 200 px across on 800 x 600", 800, 600, 100.0, 2.0f, false},
      {"a disc 80 px across on 1600 x 1200", 1600, 1200, 40.0, 2.0f, true},
  };
  for (const Case& c : cases) {
    const ts::EstimateFigures m = ts::measure_command([c](const fs::path& dir, Dispatcher& d) {
      const fs::path path = dir / "Jupiter.ser";
      if (!ts::write_jittered_capture(path, c.width, c.height, 1, c.radius, 24)) {
        return std::optional<ts::PreparedCommand>();
      }
      const auto id = ts::analysed_session(d, "analyze_video", Json{{"path", path.string()}});
      if (!id) return std::optional<ts::PreparedCommand>();
      return std::optional(ts::PreparedCommand{"stack_video", Json{{"sessionId", *id}, {"options", nullptr}}});
    });
    ASSERT_TRUE(m.ok) << c.what;
    std::printf("[figures] stack_video of %s: rises %.0f MiB, reserved %.0f MiB\n", c.what, m.rise_mib,
                m.reserved_mib);
    const pipeline::PlanetaryStackRoad whole{.width = c.width,
                                             .height = c.height,
                                             .channels = 1,
                                             .upscale = c.upscale,
                                             .restores = false,
                                             .finishing_area = std::nullopt};
    const double on_whole_grid =
        static_cast<double>(pipeline::planetary_stack_cost_bytes(whole)) / kMiB;
    if (c.cut) {
      EXPECT_LT(m.reserved_mib, 0.9 * on_whole_grid) << c.what;
    } else {
      EXPECT_NEAR(m.reserved_mib, on_whole_grid, 0.5) << c.what;
    }
    EXPECT_GE(m.reserved_mib, m.rise_mib) << c.what;
  }
}

}  // namespace finishing_estimates
}  // namespace nightloom::api
