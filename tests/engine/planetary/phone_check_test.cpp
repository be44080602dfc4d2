/*
 * Exercises the check that compares a restored planet picture with the stack it came from and
 * either accepts it with measurements or refuses it with a message. Most tests render the same
 * seeded planet, take its bright level, clone it as the answer, alter the clone in one way and
 * read the result. The check may darken the answer in place, so each call gets its own clone.
 * Refusals are matched by their text, which shows which measure tripped, so rewording a message
 * means changing these tests too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/planetary/limb_profile.hpp"
#include "engine/planetary/phone_check.hpp"
#include "engine/finishing/bright_level.hpp"
#include "support/fixed_env.hpp"
#include "support/planet_scene.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::fixed_env;

// An environment with no variables set, so settings on the machine running the tests cannot change
// a result.
const EnvLookup quiet = fixed_env({});

// A small coloured, limb-darkened planet on a black, slightly noisy sky: the
// camera-scale picture the restoration stage hands to the check.
ImageBuf small_planet() {
  // The centre, radius and noise are repeated as plain numbers in the tests below, which place
  // specks around (63.4, 64.2) and scale lifts by 0.005. Change them together. The fixed seed
  // makes repeated renders comparable.
  testsupport::PlanetScene s;
  s.planet.centre_x = 63.4;
  s.planet.centre_y = 64.2;
  s.planet.radius_px = 30;
  s.planet.brightness = 0.8;
  s.planet.limb_darkening = 0.3;
  s.planet.band_count = 3;
  s.planet.blur_sigma_px = 1.0;
  s.planet.colour = {1.0, 0.92, 0.8};
  s.noise_sigma = 0.005;
  s.noise_seed = 11;
  return testsupport::render_scene(128, 128, 3, s);
}

float level_of(const ImageBuf& p) { return enhance::bright_level(imagebuf::luminance(p)); }

// A reverse search from position 0 can match only at the very start, so this does not scan the
// rest of the string.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// The baseline: with equal pictures the differences must be exactly zero and the paired measures
// exactly equal, so any other result in later tests comes from the change made there.
TEST(PhoneCheck, IdenticalAnswerPassesWithEqualValues) {
  const ImageBuf stack = small_planet();
  ImageBuf answer = stack.clone();
  const float a = level_of(stack);
  const auto r = check_phone_restoration(stack, answer, a, quiet);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(answer.data, stack.data);  // nothing pulled down
  EXPECT_EQ(r->compression, 1.0f);
  EXPECT_EQ(r->drift, 0.0f);
  EXPECT_EQ(r->fine, 0.0f);
  EXPECT_EQ(r->beyond, 0.0f);
  EXPECT_EQ(r->sky_lift, 0.0f);
  EXPECT_EQ(r->clipped_stack, r->clipped_answer);
  EXPECT_EQ(r->top_stack, r->top_answer);
  EXPECT_EQ(r->colour_stack, r->colour_answer);
  EXPECT_GT(r->colour_stack, 0.02f);  // the planet is coloured: the measure sees it
  // NaN never equals itself, so this separates a limb that could not be measured from one measured
  // differently in the two pictures.
  EXPECT_FALSE(std::isnan(r->limb_stack));
  EXPECT_EQ(r->limb_stack, r->limb_answer);
  EXPECT_GE(r->tolerance, 0.004f);
  // The stack's figures fill both ends of every range, because the answer's are equal to them.
  EXPECT_EQ(r->note,
            fmt::format("Restored with Nightloom's own model for a phone video of a small planet: limb {:.1f} to "
                        "{:.1f} camera px, the body's top {:.2f} to {:.2f} of its level, edge colour {:.2f} to {:.2f}.",
                        r->limb_stack, r->limb_stack, r->top_stack, r->top_stack, r->colour_stack, r->colour_stack));
}

TEST(PhoneCheck, RegionOfSixtyThreePixelsIsTooLittle) {
  // A flat bright field (its own level) with a few darker pixels: only those
  // lie below 0.9 of the level, so they alone make the comparison region.
  for (const std::size_t dark : {std::size_t{63}, std::size_t{64}}) {
    ImageBuf stack(64, 64, 1);
    std::fill(stack.data.begin(), stack.data.end(), 0.8f);
    // Dark pixels stand three columns and two rows apart, sixteen to a row; the last, i = 63,
    // lands at column 53, row 14. Their 0.5 is below 0.9 * 0.8 = 0.72, while the field at 0.8 is
    // not.
    for (std::size_t i = 0; i < dark; ++i) stack.data[(8 + 2 * (i / 16)) * 64 + 8 + 3 * (i % 16)] = 0.5f;
    ImageBuf answer = stack.clone();
    // Confirms that the few dark pixels leave the measured level at 0.8, which the 0.72 limit
    // depends on.
    ASSERT_EQ(level_of(stack), 0.8f);
    const auto r = check_phone_restoration(stack, answer, 0.8f, quiet);
    if (dark == 63) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "too little of the body to check against");
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

TEST(PhoneCheck, InventionsAreRefused) {
  const ImageBuf stack = small_planet();
  const float a = level_of(stack);
  const std::size_t w = stack.width, h = stack.height, n = w * h;
  const std::vector<float> ls = imagebuf::luminance(stack);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture: the picture's luminance and level
    // come in as arguments and the planet's geometry is written out again inside.
    void (*change)(ImageBuf&, const std::vector<float>&, float);
    std::string_view starts;
  };
  const Case cases[] = {
      {"sky lifted by three times its noise",
       [](ImageBuf& p, const std::vector<float>& l, float level) {
         // Samples are stored plane after plane, so pixel i of channel c is at c * l.size() + i.
         // Limiting the lift to pixels under 5 % of the level leaves the body as it was.
         for (std::size_t c = 0; c < 3; ++c)
           for (std::size_t i = 0; i < l.size(); ++i)
             if (l[i] < 0.05f * level) p.data[c * l.size() + i] += 3.0f * 0.005f * 0.7496f;  // 3 sigma of the luminance noise
       },
       "the model lifted the sky ("},
      {"one-pixel specks on the body",
       [](ImageBuf& p, const std::vector<float>& l, float level) {
         // One pixel in every 8 by 8 tile, so the specks stay isolated instead of forming a
         // texture that a slight blur would cancel.
         const std::size_t w = p.width;
         for (std::size_t c = 0; c < 3; ++c)
           for (std::size_t i = 0; i < l.size(); ++i)
             if (i % w % 8 == 0 && i / w % 8 == 0 && l[i] > 0.5f * level) p.data[c * l.size() + i] -= 0.6f;
       },
       "the output holds fine structure the stack does not ("},
      {"one-pixel specks just beyond the limb",
       [](ImageBuf& p, const std::vector<float>& l, float) {
         const std::size_t w = p.width;
         for (std::size_t c = 0; c < 3; ++c)
           for (std::size_t i = 0; i < l.size(); ++i) {
             // Distance from the planet's centre in small_planet. The ring from 33 to 40 px starts
             // 3 px outside the 30 px radius, clear of the blurred limb.
             const double dx = static_cast<double>(i % w) - 63.4, dy = static_cast<double>(i / w) - 64.2;
             const double r = std::sqrt(dx * dx + dy * dy);
             if (i % w % 8 == 0 && i / w % 8 == 0 && r > 33 && r < 40) p.data[c * l.size() + i] += 0.3f;
           }
       },
       "the output holds fine structure beyond the limb that the stack does not ("},
      {"a glow of clipped blue pixels in the frame's border",
       [](ImageBuf& p, const std::vector<float>&, float) {
         // On black sky a blue sample of 0.99 adds only about 0.07 to the luminance, so this is
         // caught only if the planes themselves are counted, not the luminance.
         for (std::size_t x = 0; x < 60; ++x) p.at(2, 2 + x, 3) = 0.99f;
       },
       "the model grew a glow (pixels at 0.98 or more 0 to 60; the bar is "},
      {"a tinted edge of unchanged luminance",
       [](ImageBuf& p, const std::vector<float>& l, float) {
         // Red gains 0.3 * 0.0722 * l and blue loses 0.3 * 0.2126 * l, so their weighted changes
         // cancel. At l = 0.4 red rises by 0.0087 and blue falls by 0.0255, each worth 0.0018 in
         // luminance. Only the band from 0.15 to 0.6 of the peak, the edge, is tinted.
         float peak = 0;
         for (float v : l) peak = std::max(peak, v);
         const std::size_t m = l.size();
         for (std::size_t i = 0; i < m; ++i) {
           const float r = l[i] / peak;
           if (r < 0.15f || r >= 0.6f) continue;
           p.data[i] += 0.3f * 0.0722f * l[i];
           p.data[2 * m + i] -= 0.3f * 0.2126f * l[i];
         }
       },
       "the edge gained colour ("},
  };
  for (const Case& c : cases) {
    ImageBuf answer = stack.clone();
    c.change(answer, ls, a);
    const auto r = check_phone_restoration(stack, answer, a, quiet);
    // The note is read only when this assertion fails, which is exactly when r holds a value.
    ASSERT_FALSE(r.has_value()) << c.name << ": " << r->note;
    EXPECT_TRUE(starts_with(r.error(), c.starts)) << c.name << ": " << r.error();
  }
  // A dense one-pixel checker on the body is forgiven: the drift search finds
  // the slight blur of the answer that removes it and still matches the stack.
  ImageBuf checker = stack.clone();
  // Neighbours differ by 0.12 with opposite signs, so averaging them brings the original back. The
  // sky is left alone, or its own measure could refuse the answer first.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i)
      if (ls[i] > 0.3f * a) checker.data[c * n + i] += ((i % w + i / w) % 2 ? 0.06f : -0.06f);
  const auto r = check_phone_restoration(stack, checker, a, quiet);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_GT(r->drift, 0.0f);
  EXPECT_LT(r->fine, 0.1f);
  (void)h;
}

TEST(PhoneCheck, SkyLiftIsMeasuredInUnitsOfTheSkyNoise) {
  const ImageBuf stack = small_planet();
  const float a = level_of(stack);
  ImageBuf answer = stack.clone();
  // Three times the sky's luminance noise: each plane carries noise 0.005.
  const float sky_noise = 0.005f * std::sqrt(0.2126f * 0.2126f + 0.7152f * 0.7152f + 0.0722f * 0.0722f);
  for (float& v : answer.data) v += 3.0f * sky_noise;
  const auto r = check_phone_restoration(stack, answer, a, quiet);
  ASSERT_FALSE(r.has_value());
  float lift = 0;
  ASSERT_EQ(std::sscanf(r.error().c_str(), "the model lifted the sky (%f times its noise; the bar is 1.5)", &lift), 1)
      << r.error();
  EXPECT_NEAR(lift, 3.0f, 0.3f);
  // sscanf returns 1 as soon as the number is read and does not report a mismatch after it, so the
  // end of the message needs its own test.
  EXPECT_TRUE(r.error().ends_with(" times its noise; the bar is 1.5)")) << r.error();
}

TEST(PhoneCheck, BrighterAnswerIsPulledDownBeforeItIsJudged) {
  const ImageBuf stack = small_planet();
  const float a = level_of(stack);
  ImageBuf answer = stack.clone();
  for (float& v : answer.data) v *= 1.1f;
  const auto r = check_phone_restoration(stack, answer, a, quiet);
  // Pulled down (in place) to the stack's top plus its tolerance: it passes
  // or fails on its other merits, never on brightness.
  if (!r) {
    // Runs before the assertion below ends the test, so a refusal for brightness is reported as
    // such.
    EXPECT_FALSE(starts_with(r.error(), "the body came back brighter")) << r.error();
  }
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_LT(r->compression, 1.0f);
  EXPECT_LE(r->top_answer, r->top_stack + 1.5f * r->tolerance);
  EXPECT_NE(answer.data, stack.data);
}

TEST(PhoneCheck, GlowBarIsPrintedAsAPlainNumber) {
  const ImageBuf stack = small_planet();
  const float a = level_of(stack);
  std::size_t body = 0;
  // The glow bar grows with the body: 0.002 per pixel above 0.3 of the level. A full 30 px disc
  // has about 2827 pixels, a bar near 5.7, far below the 60 added.
  for (const float v : imagebuf::luminance(stack)) body += v > 0.3f * a ? 1 : 0;
  ImageBuf answer = stack.clone();
  for (std::size_t x = 0; x < 60; ++x) answer.at(2, 2 + x, 3) = 0.99f;
  const auto r = check_phone_restoration(stack, answer, a, quiet);
  ASSERT_FALSE(r.has_value());
  // The default format prints the shortest digits that give the same float back, so the product
  // has to be formed in float exactly as the check forms it.
  EXPECT_EQ(r.error(), fmt::format("the model grew a glow (pixels at 0.98 or more 0 to 60; the bar is {})",
                                   0.002f * static_cast<float>(body)));
}

TEST(PhoneCheck, BadInputsAreValuesNotCrashes) {
  const ImageBuf stack = small_planet();
  const float a = level_of(stack);
  {
    ImageBuf smaller(100, 128, 3);
    const auto r = check_phone_restoration(stack, smaller, a, quiet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the answer does not match the picture it was checked against");
  }
  // NaN fails every ordered comparison, so it needs to be refused along with zero and negative
  // levels.
  for (const float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    ImageBuf answer = stack.clone();
    const auto r = check_phone_restoration(stack, answer, bad, quiet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the body has no level to measure");
  }
  {
    ImageBuf one(1, 1, 3);
    ImageBuf answer = one.clone();
    const auto r = check_phone_restoration(one, answer, 1.0f, quiet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "too little of the body to check against");
  }
  {
    ImageBuf nan(64, 64, 3);
    // The level passed in is valid here, so the refusal has to come from no pixel counting as
    // body.
    std::fill(nan.data.begin(), nan.data.end(), std::numeric_limits<float>::quiet_NaN());
    ImageBuf answer = nan.clone();
    const auto r = check_phone_restoration(nan, answer, 1.0f, quiet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "too little of the body to check against");
  }
  {
    // Two planes: the second counts as blue too; no edge colour is measured.
    ImageBuf two(128, 128, 2);
    // Planes are contiguous, so the first 2 * 128 * 128 samples are exactly the first two planes.
    std::copy(stack.data.begin(), stack.data.begin() + 2 * 128 * 128, two.data.begin());
    ImageBuf answer = two.clone();
    const auto r = check_phone_restoration(two, answer, level_of(two), quiet);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->colour_stack, 0.0f);
    EXPECT_EQ(r->colour_answer, 0.0f);
  }
}

TEST(PhoneCheck, DiagnosticLinesOnlyWhenAskedFor) {
  const ImageBuf stack = small_planet();
  const float a = level_of(stack);
  ImageBuf answer = stack.clone();
  // Every capture must be ended by reading it before the next one starts, hence the strict pairs.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(check_phone_restoration(stack, answer, a, quiet).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(check_phone_restoration(stack, answer, a, fixed_env({{"NIGHTLOOM_DIAG_PHONE", ""}})).has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(starts_with(err, "phone sky: ")) << err;
  // The leading newline requires this report to start a line of its own after the sky line. The
  // counts are 0 to 0 since the planet stays below 0.9.
  EXPECT_NE(err.find("\nphone bright: 0.98+ 0 to 0, 0.9+ 0 to 0, body px "), std::string::npos) << err;
}

TEST(LimbProfile, ShortPlaneIsNaN) {
  // One sample fewer than 10 by 10 needs: the profile must answer NaN instead of reading past the
  // end.
  const std::vector<float> plane(99, 0.5f);
  EXPECT_TRUE(std::isnan(limb_profile(plane, 10, 10)));
}

}  // namespace
}  // namespace nightloom::planetary
