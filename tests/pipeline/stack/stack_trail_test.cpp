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

// The same trails through a colour camera: 16 RGGB mosaics, trails in
// lights 7, 9 and 12, stacked by the automatic method. Each colour of the
// master holds the sky along the trails' path that it holds beside it, to
// within a tenth of its noise, as the mono master does.
TEST(StackTrails, AColourSessionLosesItsTrailsAsAMonoOneDoes) {
  for (const std::string pattern : {"", "RGGB"}) {
    ts::TrailSessionPlan plan;
    plan.lights = 16;
    plan.trailed = {7, 9, 12};
    plan.bayer_pattern = pattern;
    const auto fixture = ts::make_trail_session(plan);
    const ts::TempDir tmp;
    auto state = std::make_unique<StackRunState>();
    Session session = fixture->session;
    const StepOutcome outcome = stack_linear(*state, session, {}, machine_in(tmp), nullptr);
    ASSERT_TRUE(outcome) << outcome.error();
    const ImageBuf& master = state->stack;
    ASSERT_EQ(master.channels, pattern.empty() ? 1u : 3u);
    for (std::size_t c = 0; c < master.channels; ++c) {
      ImageBuf plane(master.width, master.height, 1);
      std::copy_n(master.plane(c).begin(), master.plane_size(), plane.data.begin());
      for (const std::size_t light : plan.trailed) {
        const ts::TrailContrast t = ts::trail_contrast(plane, *fixture, light);
        ASSERT_GT(t.samples, 100u);
        std::printf("[figures] %s channel %zu, trail of light %zu: %.3f of the sky sigma\n",
                    pattern.empty() ? "mono" : pattern.c_str(), c, light,
                    (t.along - t.beside) / t.sky_sigma);
        EXPECT_LT(std::fabs(t.along - t.beside), 0.1 * t.sky_sigma)
            << pattern << " channel " << c << " light " << light;
      }
    }
  }
}

}  // namespace
}  // namespace nightloom::pipeline
