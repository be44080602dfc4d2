// A satellite trail crossing 3 of 14 lights must leave no line in the linear
// master: the 14-frame stack goes through the run's own automatic method, and
// along each trail's path the master holds the sky it holds beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/stack/stack_run.hpp"
#include "support/temp_dir.hpp"
#include "support/trail_session.hpp"

namespace nightloom::pipeline {
namespace {
namespace ts = testsupport;

StackMachine machine_in(const ts::TempDir& tmp) {
  StackMachine m;
  const std::filesystem::path dir = tmp.path();
  m.env = [dir](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_TMP_DIR") return dir.string();
    return std::nullopt;
  };
  m.memory.total_bytes = 16'000'000'000ull;
  m.processors = 4;
  m.pool_threads = 4;
  m.free_space = [](const std::string&) -> std::optional<std::uint64_t> { return 500'000'000'000ull; };
  return m;
}

TEST(StackTrails, ATrailInThreeOfFourteenLightsLeavesNoLine) {
  const ts::TrailSessionPlan plan;
  const auto fixture = ts::make_trail_session(plan);
  const ts::TempDir tmp;
  auto state = std::make_unique<StackRunState>();
  Session session = fixture->session;
  const StepOutcome outcome = stack_linear(*state, session, {}, machine_in(tmp), nullptr);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(state->frames_in_stack, plan.lights);
  EXPECT_EQ(state->method, StackMethod::winsorizedSigmaClip);

  for (const std::size_t light : plan.trailed) {
    const ts::TrailContrast c = ts::trail_contrast(state->stack, *fixture, light);
    ASSERT_GT(c.samples, 100u) << "light " << light;
    ASSERT_GT(c.sky_sigma, 0.0);
    // A trail averaged in would stand 3 / 14 of its brightness (about 8
    // sigmas of this master) above the sky; one clamped to the window's
    // edge still stands about 2 sigmas above it.
    EXPECT_LT(std::fabs(c.along - c.beside), c.sky_sigma)
        << "light " << light << ": along " << c.along << ", beside " << c.beside << ", sky sigma " << c.sky_sigma;
  }
}

// Faint trails through a colour camera: 16 RGGB mosaics through a sensor
// (vignetting, each colour's own response, bias, a dark signal with warm
// pixels) and calibrated by darks, bias frames and flats; a trail of its own
// in each of lights 7, 9 and 12, five times a light's noise, stacked by the
// automatic method. Calibration leaves red and blue with less signal, so
// the trail stands less far out of their noise than out of green's or a
// mono camera's. A single line through a master is noisy (demosaicing
// correlates neighbouring samples: a trail-free colour master reads about
// an eighth of its noise on one 384 px line), so the session is stacked
// twice from the same noise, with and without the trails, and the
// difference of the two masters is measured along each path: what a trail
// leaves behind, and the small change of leaving the crossed light's own
// sample out (a few hundredths of the noise on one line). In every colour,
// as in mono, that stays under 0.15 of the master's noise; judged colour by
// colour, red and blue kept 0.25-0.40 of it.
TEST(StackTrails, AColourSessionLosesItsTrailsAsAMonoOneDoes) {
  for (const std::string pattern : {"", "RGGB"}) {
    std::unique_ptr<ts::TrailSession> fixtures[2];
    ImageBuf masters[2];
    for (const int lit : {0, 1}) {
      ts::TrailSessionPlan plan;
      plan.lights = 16;
      plan.trailed = {7, 9, 12};
      plan.separate_paths = true;
      plan.calibrated = true;
      plan.bayer_pattern = pattern;
      plan.trail_brightness = lit == 0 ? 0.0 : 5.0 * plan.noise;
      fixtures[lit] = ts::make_trail_session(plan);
      const ts::TempDir tmp;
      auto state = std::make_unique<StackRunState>();
      Session session = fixtures[lit]->session;
      const StepOutcome outcome = stack_linear(*state, session, {}, machine_in(tmp), nullptr);
      ASSERT_TRUE(outcome) << outcome.error();
      masters[lit] = std::move(state->stack);
    }
    const ImageBuf& master = masters[1];
    ASSERT_EQ(master.channels, pattern.empty() ? 1u : 3u);
    for (std::size_t c = 0; c < master.channels; ++c) {
      ImageBuf clean(master.width, master.height, 1);
      ImageBuf left(master.width, master.height, 1);
      std::copy_n(masters[0].plane(c).begin(), master.plane_size(), clean.data.begin());
      for (std::size_t i = 0; i < master.plane_size(); ++i) {
        left.data[i] = master.plane(c)[i] - masters[0].plane(c)[i];
      }
      for (const std::size_t light : {7u, 9u, 12u}) {
        const double sigma = ts::trail_contrast(clean, *fixtures[1], light).sky_sigma;
        const ts::TrailContrast t = ts::trail_contrast(left, *fixtures[1], light);
        ASSERT_GT(t.samples, 100u);
        ASSERT_GT(sigma, 0.0);
        const double residual = (t.along - t.beside) / sigma;
        std::printf("[figures] %s channel %zu, trail of light %zu: %.3f of the sky sigma\n",
                    pattern.empty() ? "mono" : pattern.c_str(), c, light, residual);
        EXPECT_LT(std::fabs(residual), 0.15) << pattern << " channel " << c << " light " << light;
      }
    }
  }
}

}  // namespace
}  // namespace nightloom::pipeline
