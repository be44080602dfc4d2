/*
 * Checks how a style, a target kind and the user's adjustments become the numeric parameters for
 * finishing. Plain table values come first, then the natural and dramatic looks with their limits,
 * then user adjustments applied on top, and last the text form of the result. The two table-driven
 * tests store a pointer to a StyleParams member in each row, so one loop can compare a different
 * field per case. Every case makes its own call, so the rows don't depend on their order.
 */
#include "pipeline/finish/style_params.hpp"

#include <gtest/gtest.h>

namespace nightloom {
namespace {

using pipeline::style_params;
using pipeline::StyleParams;

// These values are also the starting point for the override cases further down, so a change to the
// table shifts some of those expectations too.
TEST(StyleParams, TableValuesOfEnhancedNebula) {
  const StyleParams p = style_params(Style::enhanced, TargetKind::nebula, {});
  EXPECT_EQ(p.exposure, 0.0f);
  EXPECT_FLOAT_EQ(p.target_background, 0.075f);
  EXPECT_FLOAT_EQ(p.highlight_protection, 0.55f);
  EXPECT_FLOAT_EQ(p.saturation, 1.18f);
  EXPECT_FLOAT_EQ(p.denoise_scale, 1.0f);
  EXPECT_FLOAT_EQ(p.star_reduction, 0.35f);
  EXPECT_EQ(p.star_tighten, 0.5f);
  EXPECT_FLOAT_EQ(p.local_contrast, 0.5f);
  EXPECT_FLOAT_EQ(p.sharpening, 0.15f);
}

TEST(StyleParams, LookFactorsAndClamps) {
  struct Case {
    const char* what;
    Style style;
    TargetKind kind;
    // Selects the result field that the row checks; it is applied with .* in the loop.
    float StyleParams::*field;
    float want;
  };
  // A look multiplies the table value and the product is then limited. Dramatic nebula stars give
  // 0.35 * 1.4 = 0.49, while saturation stops at 1.4 and background is raised to at least 0.04.
  // Star tightening stays at 0.5 under the dramatic look.
  const Case cases[] = {
      {"natural galaxy contrast", Style::natural, TargetKind::galaxy, &StyleParams::local_contrast, 0.55f * 0.35f},
      {"natural galaxy stars", Style::natural, TargetKind::galaxy, &StyleParams::star_reduction, 0.1f},
      {"dramatic milky way saturation clamped", Style::dramatic, TargetKind::milkyWay, &StyleParams::saturation, 1.4f},
      {"natural sun background clamped up", Style::natural, TargetKind::sun, &StyleParams::target_background, 0.04f},
      {"dramatic planetary nebula stars", Style::dramatic, TargetKind::planetaryNebula, &StyleParams::star_reduction,
       0.15f * 1.4f},
      {"dramatic nebula stars", Style::dramatic, TargetKind::nebula, &StyleParams::star_reduction, 0.35f * 1.4f},
      {"no target: unknown column", Style::enhanced, TargetKind::unknown, &StyleParams::sharpening, 0.25f},
      {"dramatic star tighten", Style::dramatic, TargetKind::globularCluster, &StyleParams::star_tighten, 0.5f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(style_params(c.style, c.kind, {}).*c.field, c.want) << c.what;
  // The first row compares against a product; this pins the finished number, 0.55 * 0.35 = 0.1925.
  EXPECT_NEAR(style_params(Style::natural, TargetKind::galaxy, {}).local_contrast, 0.1925f, 1e-6f);
}

TEST(StyleParams, UserOverrides) {
  struct Case {
    const char* what;
    Adjustments adj;
    float StyleParams::*field;
    float want;
  };
  // Starts from default adjustments and lets a lambda set just the fields a row needs. The
  // parameter is auto because every lambda has its own type.
  const auto with = [](auto setter) {
    Adjustments a;
    setter(a);
    return a;
  };
  const float table_bg = 0.075f;
  // The background is the black point, or 0.075 without one, times 1 + exposure, kept within 0.02
  // to 0.4. So 0.1 * 1.5 = 0.15, 0.3 * 2 = 0.6 becomes 0.4, and exposure -1 gives 0, which becomes
  // 0.02. Background correction scales the contrast of 0.5 and counts as at most 2. User
  // saturation may reach 2.0, above the 1.4 limit that applies to a look.
  const Case cases[] = {
      {"black point 0.5 clamped", with([](Adjustments& a) { a.black_point = 0.5f; }),
       &StyleParams::target_background, 0.4f},
      {"black point 0.3 with exposure 1", with([](Adjustments& a) { a.black_point = 0.3f; a.exposure = 1.0f; }),
       &StyleParams::target_background, 0.4f},
      {"black point 0.1 with exposure 0.5", with([](Adjustments& a) { a.black_point = 0.1f; a.exposure = 0.5f; }),
       &StyleParams::target_background, 0.15f},
      {"exposure -1 floors", with([](Adjustments& a) { a.exposure = -1.0f; }), &StyleParams::target_background, 0.02f},
      {"exposure 3 counts as 1", with([](Adjustments& a) { a.exposure = 3.0f; }), &StyleParams::target_background,
       table_bg * 2.0f},
      {"background correction 0", with([](Adjustments& a) { a.background_correction = 0.0f; }),
       &StyleParams::local_contrast, 0.0f},
      {"background correction 3 counts as 2", with([](Adjustments& a) { a.background_correction = 3.0f; }),
       &StyleParams::local_contrast, 1.0f},
      {"highlights", with([](Adjustments& a) { a.highlights = 1.0f; }), &StyleParams::highlight_protection, 0.95f},
      {"saturation", with([](Adjustments& a) { a.saturation = 2.5f; }), &StyleParams::saturation, 2.0f},
      {"denoise", with([](Adjustments& a) { a.denoise = -1.0f; }), &StyleParams::denoise_scale, 0.0f},
      {"sharpening", with([](Adjustments& a) { a.sharpening = 0.7f; }), &StyleParams::sharpening, 0.7f},
      {"star reduction", with([](Adjustments& a) { a.star_reduction = 1.5f; }), &StyleParams::star_reduction, 1.0f},
      {"star tighten untouched", with([](Adjustments& a) { a.detail = 3.0f; a.contrast = 1.0f; }),
       &StyleParams::star_tighten, 0.5f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(style_params(Style::enhanced, TargetKind::nebula, c.adj).*c.field, c.want) << c.what;
}

TEST(StyleParams, DebugFormNamesEveryFieldInOrder) {
  // Whole numbers keep one decimal, as in "0.0", and others print without float noise, so 0.075
  // does not turn into a long tail of digits.
  EXPECT_EQ(pipeline::debug_form(style_params(Style::enhanced, TargetKind::nebula, {})),
            "StyleParams { exposure: 0.0, target_background: 0.075, highlight_protection: 0.55, saturation: 1.18, "
            "denoise_scale: 1.0, star_reduction: 0.35, star_tighten: 0.5, local_contrast: 0.5, sharpening: 0.15 }");
  StyleParams tiny;
  // Small values switch to exponent form. The comma in the searched text proves that nothing
  // follows "5e-5".
  tiny.exposure = 5e-5f;
  EXPECT_NE(pipeline::debug_form(tiny).find("exposure: 5e-5,"), std::string::npos);
}

}  // namespace
}  // namespace nightloom
