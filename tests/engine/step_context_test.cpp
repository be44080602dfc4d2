/*
 * Checks one StepContext through accepted, clamped, cancelled and refused reports, then the
 * context returned by none().
 */
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "engine/step_context.hpp"

namespace nightloom {
namespace {

TEST(StepContext, RecordsProgressAndStopsOnCancelOrRefusal) {
  std::atomic<bool> cancel{false};
  std::vector<float> seen;
  bool accept = true;
  // The lambda captures accept and seen by reference and ctx holds the address of cancel, so
  // flipping either flag below changes what the next report returns without building a new
  // context.
  StepContext ctx{&cancel, [&](float f) {
                    seen.push_back(f);
                    return accept;
                  }};
  EXPECT_TRUE(ctx.report(0.25f));
  EXPECT_TRUE(ctx.report(1.5f));  // clamped
  cancel = true;
  EXPECT_FALSE(ctx.report(0.5f)) << "a cancelled job stops";
  cancel = false;
  accept = false;
  EXPECT_FALSE(ctx.report(0.75f)) << "a refusing callback stops";
  EXPECT_EQ(seen, (std::vector<float>{0.25f, 1.0f, 0.5f, 0.75f}))
      << "every report is recorded, also after a cancel";
  EXPECT_TRUE(StepContext::none().report(0.5f));
  EXPECT_FALSE(StepContext::none().should_stop());
}

}  // namespace
}  // namespace nightloom
