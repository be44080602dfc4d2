/*
 * Checks how one session frame is brought onto the reference grid, or which sentence says why it
 * could not be. The context carries what per_frame_align reads: frame paths, load options, output
 * size, registration entries, and either a reference image or a solar disc centre. A matched entry
 * yields its transform, a refused one may fall back to whole-frame correlation, and a solar centre
 * leads to a shift between discs. The correlation counter in the context shows which route was
 * taken. Small FITS files in temporary directories stand in for camera frames where the shared
 * session is not used.
 */
#include "pipeline/stack/per_frame_align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/registration_fixtures.hpp"
#include "pipeline/stack_session_fixture.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

using test::StackSession;

// Star-poor frames are refused by registration yet must still align, because correlation is
// allowed here. They must meet the same corner error bound as the star-matched frames, so the
// fallback may not be less accurate.
TEST(PerFrameAlign, SessionFramesLandOnTheReferenceByStarsOrCorrelation) {
  const StackSession& session = StackSession::get();
  AlignContext context;
  session.fill(context, true);
  for (std::size_t s = 1; s < StackSession::frames; ++s) {
    const RegistrationEntry& entry = context.registration[s];
    EXPECT_EQ(entry.state, StackSession::is_star_poor(s) ? RegistrationEntry::State::refused
                                                          : RegistrationEntry::State::matched)
        << s;
    const auto aligned = per_frame_align(context, s);
    ASSERT_TRUE(aligned.has_value()) << s << ": " << aligned.error();
    EXPECT_LT(test::corner_error(aligned->transform, session.truth(s), StackSession::width,
                                 StackSession::height),
              0.05)
        << s;
    EXPECT_EQ(aligned->image.width, StackSession::width);
    EXPECT_EQ(aligned->image.height, StackSession::height);
    EXPECT_EQ(aligned->image.channels, 1u);
  }
  // Only frames aligned by correlation add to this counter, so 2 also proves that the star-matched
  // frames did not go through it.
  EXPECT_EQ(context.correlation_count.load(), 2u);
}

TEST(PerFrameAlign, RefusedFramesWithoutCorrelationCarryTheStarSentenceAndAreNotLoaded) {
  const StackSession& session = StackSession::get();
  AlignContext context;
  session.fill(context, false);
  for (std::size_t s : StackSession::star_poor) {
    const RegistrationEntry& entry = context.registration[s];
    ASSERT_EQ(entry.state, RegistrationEntry::State::refused);
    // The kind decides the wording of the refusal: TooFewStars gives the sentence with the star
    // count below, whereas NoMatch gives "no matching star pattern found".
    ASSERT_EQ(entry.error.kind, reg::AlignError::Kind::TooFewStars);
    // A missing file shows that nothing is loaded on this path.
    context.preparation.frame_paths[s] = session.dir.file("missing.fits").string();
    const auto aligned = per_frame_align(context, s);
    ASSERT_FALSE(aligned.has_value());
    EXPECT_EQ(aligned.error(), fmt::format("only {} stars detected; at least 8 are needed to align this frame",
                                           entry.error.found));
  }
  EXPECT_EQ(context.correlation_count.load(), 0u);
}

TEST(PerFrameAlign, AbsentEntriesAndFailedCorrelationHaveTheirSentences) {
  constexpr std::size_t w = 128, h = 96;
  testsupport::TempDir dir;
  ImageBuf small(w, h, 1);
  // The values cycle from 0.1 to 0.106. As 128 leaves a remainder of 2 when divided by 7, each row
  // starts two steps further along than the last.
  for (std::size_t i = 0; i < small.data.size(); ++i) small.data[i] = 0.1f + 0.001f * static_cast<float>(i % 7);
  testsupport::fits::FitsFile file;
  file.primary = testsupport::fits::image_hdu(small, {.bitpix = -32, .white = 1.0});
  ASSERT_TRUE(testsupport::fits::write_file(dir.file("a.fits"), file).has_value());

  AlignContext context;
  // Both frames use the same file, so the two different answers come from their registration
  // entries alone.
  context.preparation.frame_paths = {dir.file("a.fits").string(), dir.file("a.fits").string()};
  context.preparation.load_options = WhitePointHint::fixed(1.0f);
  // The output is twice the frame's size on each side, 256 x 192 against 128 x 96, which is what
  // makes correlation refuse frame 1.
  context.out_width = 256;
  context.out_height = 192;
  context.reference = ImageBuf(256, 192, 1);
  context.correlation_allowed = true;
  context.registration = {RegistrationEntry{}, RegistrationEntry::refused({reg::AlignError::Kind::NoMatch, 0, 0})};

  // A default entry gets the plain star sentence even though correlation is allowed: the fallback
  // is for refused entries, not absent ones.
  const auto absent = per_frame_align(context, 0);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "no matching star pattern found");
  // Another size than the reference: correlation refuses it as too small.
  const auto refused = per_frame_align(context, 1);
  ASSERT_FALSE(refused);
  // When both routes fail the message keeps both reasons, the star sentence first and the
  // correlation one after it.
  EXPECT_EQ(refused.error(),
            "no matching star pattern found; by whole-frame correlation, the frames differ in size or are too small");
  // A correlation that was tried and failed is not counted.
  EXPECT_EQ(context.correlation_count.load(), 0u);
}

TEST(PerFrameAlign, SolarFrameIsShiftedOntoTheReferenceDisc) {
  constexpr std::size_t w = 400, h = 300;
  testsupport::TempDir dir;
  // The reference disc at (200, 150); the frame's 3 px right and 2 px below.
  const auto disc_frame = [&](double cx, double cy) {
    ImageBuf img(w, h, 1);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const double r = std::hypot(static_cast<double>(x) - cx, static_cast<double>(y) - cy);
        // A smooth limb: about 0.82 at the centre, 0.42 exactly at the radius of 90 pixels, and
        // 0.02 in the sky. The soft edge lets the disc centre be measured to a fraction of a
        // pixel.
        img.at(0, x, y) = static_cast<float>(0.02 + 0.8 / (1.0 + std::exp((r - 90.0) / 0.7)));
      }
    }
    return img;
  };
  const ImageBuf frame = disc_frame(203, 152);
  testsupport::fits::FitsFile file;
  file.primary = testsupport::fits::image_hdu(frame, {.bitpix = -32, .white = 1.0});
  ASSERT_TRUE(testsupport::fits::write_file(dir.file("sun.fits"), file).has_value());
  const ImageBuf reference = disc_frame(200, 150);
  const std::vector<float> lum = imagebuf::luminance(reference);
  const auto ref_disc = solar::find_disc(lum, w, h);
  ASSERT_TRUE(ref_disc.has_value());

  AlignContext context;
  context.preparation.frame_paths = {dir.file("sun.fits").string()};
  context.preparation.load_options = WhitePointHint::fixed(1.0f);
  context.out_width = w;
  context.out_height = h;
  // The target is the centre measured on the rendered reference. No reference image or
  // registration entry is set, so the solar route has to work without either.
  context.solar = solar::DiscCentre{ref_disc->cx, ref_disc->cy};
  const auto aligned = per_frame_align(context, 0);
  ASSERT_TRUE(aligned.has_value()) << aligned.error();
  // The linear part is compared exactly because a solar frame is only shifted, never rotated or
  // scaled.
  EXPECT_EQ(aligned->transform.a, 1.0f);
  EXPECT_EQ(aligned->transform.b, 0.0f);
  EXPECT_EQ(aligned->transform.c, 0.0f);
  EXPECT_EQ(aligned->transform.d, 1.0f);
  // The transform takes frame positions to reference positions: 200 - 203 = -3 and 150 - 152 = -2.
  EXPECT_NEAR(aligned->transform.tx, -3.0f, 0.02f);
  EXPECT_NEAR(aligned->transform.ty, -2.0f, 0.02f);
  EXPECT_FALSE(aligned->ln_applied);

  // A frame without a disc.
  ImageBuf dark(w, h, 1);
  file.primary = testsupport::fits::image_hdu(dark, {.bitpix = -32, .white = 1.0});
  ASSERT_TRUE(testsupport::fits::write_file(dir.file("dark.fits"), file).has_value());
  context.preparation.frame_paths[0] = dir.file("dark.fits").string();
  const auto none = per_frame_align(context, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no solar disc was found in this frame");
}

TEST(PerFrameAlign, NightscapeGroundIsBlankedOnlyWhenTheWeightsFitTheFrame) {
  constexpr std::size_t w = 128, h = 96;
  testsupport::TempDir dir;
  ImageBuf img(w, h, 1);
  testsupport::add_sky(img, {0.1, 0, 0, 0});
  testsupport::add_gaussian_noise(img, 0.001, 5);
  testsupport::fits::FitsFile file;
  file.primary = testsupport::fits::image_hdu(img, {.bitpix = -32, .white = 1.0});
  ASSERT_TRUE(testsupport::fits::write_file(dir.file("n.fits"), file).has_value());

  // Lower half ground.
  std::vector<float> weights(w * h, 1.0f);
  // Ground starts at row 48, index 128 x 48 = 6144, and has weight 0; the sky rows above keep
  // weight 1.
  for (std::size_t i = w * (h / 2); i < w * h; ++i) weights[i] = 0.0f;
  // The first pass has weights of the frame's own height, 96. The second has one row too many, 97,
  // and must leave the ground untouched.
  for (const std::size_t weight_height : {h, h + 1}) {
    AlignContext context;
    context.preparation.frame_paths = {dir.file("n.fits").string()};
    context.preparation.load_options = WhitePointHint::fixed(1.0f);
    context.out_width = w;
    context.out_height = h;
    context.reference = img.clone();
    context.registration = {RegistrationEntry::matched(AffineTransform::identity())};
    std::vector<float> plane = weights;
    plane.resize(w * weight_height, 0.0f);
    context.set_sky_weights(std::move(plane), w, weight_height);
    // The masked reference exists in both passes; with weights of the wrong size it simply holds
    // no blanked pixels.
    ASSERT_TRUE(context.masked_reference.has_value());
    EXPECT_EQ(std::isnan(context.masked_reference->at(0, 5, h - 1)), weight_height == h);
    const auto aligned = per_frame_align(context, 0);
    ASSERT_TRUE(aligned.has_value()) << aligned.error();
    // Blanked pixels are NaN. Row 86 lies in the ground, while row 10, checked next, is sky and
    // must keep its value in either pass.
    EXPECT_EQ(std::isnan(aligned->image.at(0, 10, h - 10)), weight_height == h);
    EXPECT_FALSE(std::isnan(aligned->image.at(0, 10, 10)));
  }
}

}  // namespace
}  // namespace nightloom::pipeline
