/*
 * Checks how the movement between frames becomes advice on a finer output grid. Offsets are turned
 * into transforms, and the phase assessment reduces these to a spread, an excursion, a
 * recommendation and a reason. That assessment then goes with a star width and a frame count into
 * the undersampling decision, which returns a scale and a reason of its own. A negative assessment
 * passes its reason through unchanged at scale 1, while a positive one can be woven into a longer
 * sentence. Reasons are compared as whole strings, so a change of wording or rounding shows up
 * here.
 */
#include "engine/stacking/dither.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nightloom {
namespace {

constexpr const char* kTooFew =
    "Too few frames to drizzle: it needs a dithered set to have anything to recover.";
// The 11.7 px is the last of 40 offsets in steps of 0.3, 39 * 0.3. The star width test reuses this
// text without its first character, so it has to begin with the digit 4.
constexpr const char* kDithered40 =
    "40 frames dithered across 11.7 px with a sub-pixel spread of 1.00, enough to recover detail "
    "below the pixel grid.";

// Shifts (v, v) for the given offsets.
std::vector<AffineTransform> shifts(const std::vector<float>& offsets) {
  std::vector<AffineTransform> out(offsets.size());
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    // Only the translation is set; the default transform supplies the identity for the rest.
    out[k].tx = offsets[k];
    out[k].ty = offsets[k];
  }
  return out;
}

// n offsets k * step for k = 0 .. n-1 (the first is the identity).
std::vector<AffineTransform> shifts(std::size_t n, float step) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<float>(k) * step;
  return shifts(v);
}

// 20 offsets with fractional parts 0, 0.05, ..., 0.95, one of them 5 px out.
std::vector<float> twenty_phases() {
  std::vector<float> v(20);
  // Frame 12 moves from 0.6 to 5.6. The whole 5 px leave its fractional part alone, so the phases
  // stay evenly spread while the excursion grows to 5.6.
  for (std::size_t k = 0; k < 20; ++k)
    v[k] = static_cast<float>(k) / 20.0f + (k == 12 ? 5.0f : 0.0f);
  return v;
}

TEST(DitherPhase, TooFewTransforms) {
  // Three transforms are given for 5 frames. The result reports the 5 it was told, and the spread
  // and excursion stay 0 although the offsets differ.
  const auto a = drizzle::assess_dither_phase(shifts(3, 0.3f), 5, 100, 80);
  EXPECT_EQ(a.reason, kTooFew);
  EXPECT_EQ(a.frames, 5u);
  EXPECT_EQ(a.phase_spread, 0.0f);
  EXPECT_EQ(a.excursion, 0.0f);
  EXPECT_FALSE(a.recommended);
  // A width of 1.6 px would call for a finer grid, but the negative assessment comes first and its
  // reason is handed on.
  const auto d = drizzle::assess_undersampling(a, 1.6f, 5);
  EXPECT_EQ(d.scale, 1.0f);
  EXPECT_EQ(d.reason, kTooFew);
}

TEST(DitherPhase, OffsetsAreMeasuredAtTheCentre) {
  // A frame turned 180 degrees about the centre lands there with no offset.
  std::vector<AffineTransform> t = shifts(4, 0.0f);
  t[1].a = -1;
  t[1].d = -1;
  // The centre (100, 80) maps to (-100 + 200, -80 + 160), which is itself. Reading the translation
  // alone would report a shift of 200 and 160.
  t[1].tx = 200;
  t[1].ty = 160;
  // The last two arguments are the centre point itself, not the frame size.
  const auto a = drizzle::assess_dither_phase(t, 20, 100, 80);
  EXPECT_EQ(a.excursion, 0.0f);
  EXPECT_EQ(a.phase_spread, 0.0f);
}

struct PhaseCase {
  std::size_t frames;
  float step;  ///< 0: the twenty phases
  float spread_lo, spread_hi;
  bool recommended;
  const char* reason;
  // A null pointer means that the decision must repeat the reason of the assessment.
  const char* decision;  // with a star width of 1.6 px
};

TEST(DitherPhase, Cases) {
  // Each row isolates one limit. Ten frames fail on count despite a full spread, and twenty pass
  // the assessment but not the decision. Forty frames in whole-pixel steps travel 39 px yet share
  // one phase, and forty in steps of 0.3 pass everything.
  const PhaseCase cases[] = {
      {10, 0.3f, 0.99f, 1.0f, false,
       "10 frames is too shallow to drizzle: the finer grid needs more samples per output pixel "
       "than this.",
       nullptr},
      {20, 0.0f, 0.99f, 1.0f, true,
       "20 frames dithered across 5.6 px with a sub-pixel spread of 1.00, enough to recover detail "
       "below the pixel grid.",
       "20 frames is enough to stack but not to drizzle: spreading them across a finer grid would "
       "cost more signal-to-noise than the detail is worth."},
      {40, 1.0f, 0.0f, 0.0f, false,
       "The frames land on nearly the same sub-pixel phase (spread 0.00), so there is no finer "
       "detail for drizzle to recover. Dither the mount between frames to change this.",
       nullptr},
      {40, 0.3f, 0.99f, 1.0f, true, kDithered40,
       "Reconstructing on a 2.0x finer grid: stars span only 1.6 px, so the pixel grid is coarser "
       "than the optics, and 40 frames dithered across 11.7 px with a sub-pixel spread of 1.00, "
       "enough to recover detail below the pixel grid."},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.frames);
    // The twenty phases always give 20 transforms, so a row with step 0 must also state 20 frames.
    const auto t = c.step > 0 ? shifts(c.frames, c.step) : shifts(twenty_phases());
    const auto a = drizzle::assess_dither_phase(t, c.frames, 2000, 1500);
    EXPECT_EQ(a.frames, c.frames);
    EXPECT_GE(a.phase_spread, c.spread_lo);
    EXPECT_LE(a.phase_spread, c.spread_hi);
    EXPECT_EQ(a.recommended, c.recommended);
    EXPECT_EQ(a.reason, c.reason);
    // Both axes move by the same amount, and the excursion is that amount rather than the
    // diagonal: 5.6, not about 7.9. The tolerance absorbs float rounding.
    EXPECT_NEAR(a.excursion, c.step > 0 ? c.step * static_cast<float>(c.frames - 1) : 5.6f, 1e-3f);
    const auto d = drizzle::assess_undersampling(a, 1.6f, c.frames);
    EXPECT_EQ(d.reason, c.decision ? c.decision : c.reason);
    EXPECT_EQ(d.scale, c.frames == 40 && c.recommended ? 2.0f : 1.0f);
  }
}

TEST(DitherUndersampling, StarWidths) {
  const auto a = drizzle::assess_dither_phase(shifts(40, 0.3f), 40, 2000, 1500);
  // From here on the star width alone decides; without a recommendation the widths would not
  // matter.
  ASSERT_TRUE(a.recommended);
  struct Case {
    std::optional<float> width;
    float scale;
    std::string reason;
  };
  // Skipping the first character and putting the 4 back gives ", and 40 frames dithered across
  // 11.7 px". A leading digit has no lower case, so the text is otherwise unchanged.
  const std::string tail = std::string(", and 4") + (kDithered40 + 1);
  // The finest grid applies at 1.6 px, the middle one at 1.8 and 2.0, and none at 2.5. A missing,
  // zero or NaN width counts as not measured and keeps the scale at 1.
  const Case cases[] = {
      {1.6f, 2.0f,
       "Reconstructing on a 2.0x finer grid: stars span only 1.6 px, so the pixel grid is coarser "
       "than the optics" +
           tail},
      {2.0f, 1.5f,
       "Reconstructing on a 1.5x finer grid: stars span 2.0 px, which is marginally "
       "under-sampled" +
           tail},
      {1.8f, 1.5f,
       "Reconstructing on a 1.5x finer grid: stars span 1.8 px, which is marginally "
       "under-sampled" +
           tail},
      {2.5f, 1.0f,
       "Stars span 2.5 px, so this field is already sampled finely enough; drizzling it would "
       "enlarge the file without recovering detail."},
      {std::nullopt, 1.0f,
       "Not enough measurable stars to tell whether this field is undersampled, so the pixel grid "
       "is left as it is."},
      {0.0f, 1.0f,
       "Not enough measurable stars to tell whether this field is undersampled, so the pixel grid "
       "is left as it is."},
      {std::nanf(""), 1.0f,
       "Not enough measurable stars to tell whether this field is undersampled, so the pixel grid "
       "is left as it is."},
  };
  for (const Case& c : cases) {
    const auto d = drizzle::assess_undersampling(a, c.width, 40);
    EXPECT_EQ(d.scale, c.scale);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(DitherUndersampling, LowerCasesTheFirstCharacterOnly) {
  EXPECT_EQ(drizzle::lower_first("The Frames"), "the Frames");
  EXPECT_EQ(drizzle::lower_first("40 frames"), "40 frames");
  EXPECT_EQ(drizzle::lower_first("\xC3\x89toiles"), "\xC3\xA9toiles");      // É -> é
  // Both bytes of the first letter change here, so lowering has to work on the whole UTF-8
  // character; the second capital must survive.
  EXPECT_EQ(drizzle::lower_first("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCE\xA3");  // Σ -> σ
  EXPECT_EQ(drizzle::lower_first(""), "");

  // Built by hand so that the reason starts with a capital letter, which shows the lowering inside
  // the joined sentence. The 30 frames come from the argument below, not from this assessment.
  DitherAssessment a;
  a.recommended = true;
  a.reason = "Dithered well.";
  const auto d = drizzle::assess_undersampling(a, 1.0f, 30);
  EXPECT_EQ(d.reason,
            "Reconstructing on a 2.0x finer grid: stars span only 1.0 px, so the pixel grid is "
            "coarser than the optics, and dithered well.");
}

}  // namespace
}  // namespace nightloom
