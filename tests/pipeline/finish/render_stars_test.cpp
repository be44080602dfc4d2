/*
 * Checks the star record that renders work from: a star list scaled to another picture size,
 * planes resampled to match, masks drawn from the list, and the rule for when a session's record
 * is replaced. Lists are built by hand where exact numbers matter; the refresh test instead
 * measures a synthetic star. A record belongs to one look at the master's size, and the refresh
 * test calls its steps in an order that depends on what is already stored.
 */
#include "pipeline/finish/render_stars.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/starmgmt/star_disc_mask.hpp"
#include "support/synth.hpp"

namespace nightloom::pipeline {
namespace {

// The flux is the same for all records, so a star's mean level is 3.5 / pixels; the compactness
// check below relies on this.
stars::StarRecord record(float x, float y, float fwhm, std::uint64_t pixels) {
  stars::StarRecord s;
  s.x = x;
  s.y = y;
  s.fwhm = fwhm;
  s.pixels = pixels;
  s.flux = 3.5f;
  return s;
}

// Positions scale about pixel centres, (x + 0.5) * f - 0.5: 10 becomes 10.5 x 0.5 - 0.5 = 4.75.
// Pixel counts scale with the area, so at factor 2 the count 10 becomes 40.
TEST(RenderStars, ScaleStarList) {
  const std::vector<stars::StarRecord> list = {record(10, 20, 4, 10), record(0, 0, 2, 1)};
  const auto half = scale_star_list(list, 0.5f);
  EXPECT_FLOAT_EQ(half[0].x, 4.75f);
  EXPECT_FLOAT_EQ(half[0].y, 9.75f);
  EXPECT_FLOAT_EQ(half[0].fwhm, 2.0f);
  EXPECT_EQ(half[0].pixels, 3u);  // round(2.5), half away from zero
  EXPECT_EQ(half[1].pixels, 1u);  // never below 1
  EXPECT_FLOAT_EQ(half[1].x, -0.25f);
  EXPECT_EQ(half[0].flux, 3.5f);  // other fields copied
  const auto twice = scale_star_list(list, 2.0f);
  EXPECT_FLOAT_EQ(twice[0].x, 20.5f);
  EXPECT_EQ(twice[0].pixels, 40u);
}

TEST(RenderStars, ResamplePlane) {
  const std::vector<float> p = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(resample_plane(p, 4, 4, 4, 4), p);
  // Shrinking averages whole blocks: the first value is the mean of 1, 2, 5 and 6, which is 3.5.
  // Growing, below, repeats values without blending.
  EXPECT_EQ(resample_plane(p, 4, 4, 2, 2), (std::vector<float>{3.5f, 5.5f, 11.5f, 13.5f}));
  EXPECT_EQ(resample_plane(std::vector<float>{1, 2, 3, 4}, 2, 2, 4, 4),
            (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  // Four columns into three do not divide evenly: the first two outputs take one column each
  // (means 7 and 8) and the last takes two (9 and 10, mean 9.5).
  EXPECT_EQ(resample_plane(p, 4, 4, 3, 1), (std::vector<float>{7.0f, 8.0f, 9.5f}));
  // A plane of 15 values cannot be 4 x 4, and a size mismatch gives an empty result.
  EXPECT_TRUE(resample_plane(std::vector<float>(15, 1.0f), 4, 4, 2, 2).empty());
}

TEST(RenderStars, SmallAperture) {
  struct Case {
    const char* name;
    std::optional<std::string> telescope, camera, frame_telescope, file_name;
    bool small;
  };
  // The aperture decides when it is known, otherwise the name does. A match on a frame is enough,
  // even when the session's own telescope is not recognised.
  const std::vector<Case> cases = {
      {"seestar by name, no aperture", "ZWO Seestar", std::nullopt, std::nullopt, std::nullopt, true},
      {"S50: 50 mm", std::nullopt, "Seestar S50", std::nullopt, std::nullopt, true},
      {"Origin: 152 mm", "Celestron Origin", std::nullopt, std::nullopt, std::nullopt, false},
      {"eVscope: recognised, no aperture, other name", "Unistellar eVscope", std::nullopt, std::nullopt,
       std::nullopt, false},
      {"dwarf by a frame's telescope", "Newtonian 200", std::nullopt, "DWARF II", std::nullopt, true},
      {"vespera by a frame's file name", std::nullopt, std::nullopt, std::nullopt, "vespera_M31_001.fits", true},
      {"nothing recognised", "Newtonian 200", "ASI2600MC", std::nullopt, "light_001.fits", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.analysis.telescope = c.telescope;
    s.analysis.camera = c.camera;
    SessionFrame f;
    f.meta.telescope = c.frame_telescope;
    f.file_name = c.file_name.value_or("");
    s.analysis.frames.push_back(f);
    EXPECT_EQ(is_small_aperture(s), c.small);
  }
}

TEST(RenderStars, MasksFromTheStarLists) {
  ImageBuf mono(80, 60, 1);
  const std::vector<stars::StarRecord> list = {record(20, 20, 2, 100)};
  const StarMasks m = build_star_mask(mono, list, {}, false);
  // The narrow mask keeps the measured width: scale 1.5 on a width of 2 gives radius 3.
  EXPECT_EQ(m.narrow_mask, starmgmt::star_disc_mask(80, 60, list, 1.5f));
  // Widened: max(3 * 2, 1.5 * sqrt(100)) / 3 = 5, at scale 3: radius 15.
  std::vector<stars::StarRecord> wide = list;
  wide[0].fwhm = 5.0f;
  EXPECT_EQ(m.wide_mask, starmgmt::star_disc_mask(80, 60, wide, 3.0f));
  // An elongated star is skipped unless marked compact (peak >= 3 x mean level).
  std::vector<stars::StarRecord> elongated = list;
  elongated[0].eccentricity = 0.9f;
  elongated[0].peak = 1.0f;  // mean level 3.5 / 100
  EXPECT_EQ(build_star_mask(mono, elongated, {}, false).wide_mask, std::vector<float>(80 * 60, 0.0f));
  // Three times the mean level is 0.105, so a peak of 1.0 counts as compact. The star then gets
  // the same disc as the round one; its elongation does not change the radius.
  EXPECT_EQ(build_star_mask(mono, elongated, {}, true).wide_mask, m.wide_mask);
}

TEST(RenderStars, RefreshOnlyAtTheMasterSizeForANewLook) {
  testsupport::Star star;
  star.x = 40;
  star.y = 30;
  star.flux = 20;
  star.fwhm_px = 3;
  const std::vector<testsupport::Star> list = {star};
  ImageBuf picture(90, 70, 3);
  std::fill(picture.data.begin(), picture.data.end(), 0.1f);
  testsupport::add_stars(picture, list);
  // One session is used throughout, so the two refused calls must come before the first accepted
  // one, while the record is still absent.
  Session s;
  refresh_render_stars(s, picture, Style::natural);
  EXPECT_FALSE(s.render_stars.has_value());  // no master
  s.master = ImageBuf(90, 70, 3);
  refresh_render_stars(s, picture.resize_clamped(45, 35), Style::natural);
  EXPECT_FALSE(s.render_stars.has_value());  // a reduced render never writes
  refresh_render_stars(s, picture, Style::natural);
  ASSERT_TRUE(s.render_stars.has_value());
  EXPECT_EQ(s.render_stars->style, Style::natural);
  EXPECT_EQ(s.render_stars->width, 90u);
  ASSERT_EQ(s.render_stars->stars.size(), 1u);
  EXPECT_NEAR(s.render_stars->stars[0].x, 40.0f, 0.1f);
  EXPECT_EQ(s.render_stars->narrow_mask.size(), 90u * 70u);
  // The same look again keeps the record; another look replaces it.
  ImageBuf empty_sky(90, 70, 3);
  // This picture holds no star, so a new measurement would empty the list; the one star still
  // there shows that the call measured nothing.
  refresh_render_stars(s, empty_sky, Style::natural);
  EXPECT_EQ(s.render_stars->stars.size(), 1u);
  refresh_render_stars(s, empty_sky, Style::enhanced);
  EXPECT_EQ(s.render_stars->style, Style::enhanced);
  EXPECT_TRUE(s.render_stars->stars.empty());
  const RenderStars copy = clone_render_stars(*s.render_stars);
  EXPECT_EQ(copy.wide_mask, s.render_stars->wide_mask);
}

}  // namespace
}  // namespace nightloom::pipeline
