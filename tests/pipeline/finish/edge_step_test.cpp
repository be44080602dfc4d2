#include "pipeline/finish/edge_step.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish_test_env.hpp"
#include "support/fixed_env.hpp"
#include "support/synth.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

constexpr float kLumR = 0.2126f, kLumG = 0.7152f, kLumB = 0.0722f;

/// A clean grey sky with green raised by `excess` in the `columns` outermost
/// columns on the left.
ImageBuf green_left_edge(std::size_t w, std::size_t h, float excess, std::size_t columns) {
  ImageBuf p(w, h, 3);
  const std::size_t n = w * h;
  for (std::size_t c = 0; c < 3; ++c) std::fill_n(p.data.begin() + static_cast<std::ptrdiff_t>(c * n), n, 0.1f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < columns; ++x) p.data[n + y * w + x] += excess;
  return p;
}

/// Runs the step with diagnostics on and returns what it printed.
std::string run_with_diagnostics(ImageBuf& p, std::span<const float> weight) {
  testing::internal::CaptureStderr();
  pipeline::edge_step(p, weight, ts::fixed_env({{"NIGHTLOOM_DIAG_STATS", "1"}}));
  return testing::internal::GetCapturedStderr();
}

std::vector<float> all_sky(const ImageBuf& p) { return std::vector<float>(p.plane_size(), 1.0f); }

/// The step printed for `side`, or NaN when no line names it.
double printed_step(const std::string& out, int side, std::size_t w) {
  const std::string head = "edge side " + std::to_string(side) + " w " + std::to_string(w) + ": step ";
  const auto at = out.find(head);
  if (at == std::string::npos) return std::nan("");
  return std::stod(out.substr(at + head.size()));
}

TEST(EdgeStep, AGreenEdgeIsMeasuredAndRemovedWithoutTouchingTheInside) {
  // 512 x 512: bands of 64 lines, reference from the innermost 8, fade over 56.
  struct Case {
    float excess;
    bool corrected;
  };
  const std::size_t w = 512, h = 512, n = w * h;
  for (const Case c : {Case{0.02f, true}, Case{0.00715f, true}, Case{0.00685f, false}}) {
    SCOPED_TRACE(c.excess);
    ImageBuf p = green_left_edge(w, h, c.excess, 8);
    const ImageBuf before = p;
    const std::vector<float> weight = all_sky(p);
    const std::string out = run_with_diagnostics(p, weight);

    // Green's offset from the luminance rises by excess (1 - kLumG); red's
    // and blue's fall by excess kLumG, the largest of the three.
    double mean_weight = 0;
    for (int j = 0; j < 8; ++j) mean_weight += 1.0 - std::pow(j / 56.0, 4.0);
    mean_weight /= 8;
    EXPECT_NEAR(printed_step(out, 0, w), c.excess * kLumG * mean_weight, 2e-6);
    for (int side = 1; side < 4; ++side) EXPECT_EQ(printed_step(out, side, w), 0.0) << out;

    for (std::size_t y = 0; y < h; y += 37) {
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t i = y * w + x;
        for (std::size_t k = 0; k < 3; ++k) {
          if (x >= 8 || !c.corrected) {
            ASSERT_EQ(p.data[k * n + i], before.data[k * n + i]) << x << "," << y;
          } else {
            // The colour offset is gone: every channel stands at the band's
            // own luminance (the fade leaves at most 1 - w_7 of the step).
            const float lum = kLumR * before.data[i] + kLumG * before.data[n + i] + kLumB * before.data[2 * n + i];
            ASSERT_NEAR(p.data[k * n + i], lum, 1e-5f) << x << "," << y << " k " << k;
          }
        }
      }
    }
    if (c.corrected) {
      const float y_before = kLumR * before.data[0] + kLumG * before.data[n] + kLumB * before.data[2 * n];
      const float y_after = kLumR * p.data[0] + kLumG * p.data[n] + kLumB * p.data[2 * n];
      EXPECT_NEAR(y_after, y_before, 1e-6f);
    }
  }
}

TEST(EdgeStep, ASideWithoutEnoughSkyIsNeitherMeasuredNorCorrected) {
  // Ground fills the 80 bottom rows: side 3's lines hold no sky.
  const std::size_t w = 512, h = 512;
  ImageBuf p = green_left_edge(w, h, 0.02f, 8);
  std::vector<float> weight = all_sky(p);
  std::fill(weight.begin() + static_cast<std::ptrdiff_t>((h - 80) * w), weight.end(), 0.0f);
  const ImageBuf before = p;
  const std::string out = run_with_diagnostics(p, weight);
  EXPECT_NE(out.find("edge side 0 w 512"), std::string::npos) << out;
  EXPECT_NE(out.find("edge side 2 w 512"), std::string::npos) << out;
  EXPECT_EQ(out.find("edge side 3"), std::string::npos) << out;
  // Side 0 still corrects its columns over the ground too (every pixel of a line).
  EXPECT_NE(p.data[w * h + (h - 1) * w], before.data[w * h + (h - 1) * w]);
  // The bottom rows away from the left band are left as they were.
  for (std::size_t x = 8; x < w; ++x) ASSERT_EQ(p.data[w * h + (h - 1) * w + x], before.data[w * h + (h - 1) * w + x]);
}

TEST(EdgeStep, SmallPicturesMonoPicturesAndTheSwitch) {
  ImageBuf low = green_left_edge(512, 255, 0.05f, 8);
  const ImageBuf low_before = low;
  EXPECT_EQ(run_with_diagnostics(low, all_sky(low)), "");
  EXPECT_EQ(low.data, low_before.data);

  ImageBuf mono(512, 512, 1);
  std::fill(mono.data.begin(), mono.data.end(), 0.1f);
  const ImageBuf mono_before = mono;
  EXPECT_EQ(run_with_diagnostics(mono, {}), "");
  EXPECT_EQ(mono.data, mono_before.data);

  EXPECT_TRUE(pipeline::edge_step_switched_on(true, ts::fixed_env({{"NIGHTLOOM_TMP_EDGE", ""}})));
  EXPECT_TRUE(pipeline::edge_step_switched_on(true, ts::fixed_env({{"NIGHTLOOM_TMP_EDGE", "0"}})));
  EXPECT_FALSE(pipeline::edge_step_switched_on(false, ts::fixed_env({{"NIGHTLOOM_TMP_EDGE", "1"}})));
  EXPECT_FALSE(pipeline::edge_step_switched_on(true, ts::fixed_env({})));
}

TEST(EdgeStep, WithoutASkyWeightTheDarkestFortyPercentAreTheSky) {
  // The left band is lifted in luminance too, so with the percentile sky it
  // holds no sky pixels and the side is left alone, while the same picture
  // with every pixel marked as sky is corrected.
  ImageBuf p = green_left_edge(512, 512, 0.02f, 8);
  const ImageBuf before = p;
  const std::string out = run_with_diagnostics(p, {});
  EXPECT_EQ(out.find("edge side 0"), std::string::npos) << out;
  EXPECT_EQ(p.data, before.data);
}

TEST(EdgeStep, TheChainRowRunsItOnlyForLearnedRendersWithTheSwitch) {
  const ImageBuf edge = green_left_edge(512, 512, 0.02f, 8);
  const std::vector<float> weight = all_sky(edge);
  const auto row = [&](bool learned) {
    SceneMeasurement m;
    const pipeline::FinishRequest rq{edge, TargetKind::nebula, Style::enhanced, Adjustments{}, ColorAdjustments{},
                                     {},   m,                   weight,          0,             learned};
    pipeline::FinishContext ctx{rq, edge, {}, {}, {}, false, {}};
    pipeline::finishing_stages().sky_gradient(ctx);
    return ctx.picture;
  };
  {
    const finish_test::ScopedEnv on("NIGHTLOOM_TMP_EDGE", "");
    EXPECT_NE(row(true).data, edge.data);
    EXPECT_EQ(row(false).data, edge.data);
  }
  const finish_test::ScopedEnv off("NIGHTLOOM_TMP_EDGE", nullptr);
  EXPECT_EQ(row(true).data, edge.data);
}

}  // namespace
}  // namespace nightloom
