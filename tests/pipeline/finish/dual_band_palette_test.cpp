/*
 * Checks how a session's palette choice becomes pixels, a note and a stored region list. The
 * picture is moved into apply_dual_band_palette and comes back as the return value, while the note
 * and the regions are left in the session. The palette tests switch the learned part off through a
 * scoped environment variable, so they do not depend on it. Region scaling is tested apart from
 * the palette, as plain arithmetic on widths.
 */
#include "pipeline/finish/dual_band_palette.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "pipeline/finish_test_env.hpp"
#include "support/dualband_field.hpp"

namespace nightloom::pipeline {
namespace {

// The expected copy is cloned before the picture is moved away. Both optionals must stay unset,
// since a value in either would mean that work was done for a look that needs none.
TEST(DualBandPaletteDispatch, NaturalLeavesThePictureAndComputesNothing) {
  Session s;
  s.master = ImageBuf(64, 48, 3);
  ImageBuf p(64, 48, 3);
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<float>(i % 17) / 17.0f;
  const ImageBuf want = p.clone();
  const ImageBuf got = apply_dual_band_palette(s, std::move(p));
  EXPECT_EQ(got.data, std::vector<float>(want.data));
  EXPECT_FALSE(s.deep_sky_regions.has_value());
  EXPECT_FALSE(s.palette_note.has_value());
}

TEST(DualBandPaletteDispatch, RegionScaleCases) {
  const float inf = std::numeric_limits<float>::infinity();
  // Just the first region is finite. The NaN position and the infinite radius must be dropped,
  // which is why each case expects a single region back.
  const std::vector<starmgmt::DeepSkyRegion> regions{{100, 200, 40}, {std::nanf(""), 1, 1}, {1, 1, inf}};
  struct Case {
    const char* name;
    std::size_t picture_width;
    std::optional<std::size_t> master_width;
    float scale;
  };
  // The factor is picture width over master width: 1920 / 3840 = 0.5 turns the region 100, 200, 40
  // into 50, 100, 20. A master 0 px wide counts as 1 px, so the factor is 300 and not a division
  // by zero. Without a master the regions keep their size.
  for (const Case& c : std::vector<Case>{{"preview of a 3840 master", 1920, 3840, 0.5f},
                                         {"same size", 3840, 3840, 1.0f},
                                         {"master 1 px wide", 300, 1, 300.0f},
                                         {"master 0 px wide", 300, 0, 300.0f},
                                         {"no master", 1920, std::nullopt, 1.0f}}) {
    const auto out = scale_regions(regions, c.picture_width, c.master_width);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].x, 100 * c.scale) << c.name;
    EXPECT_EQ(out[0].y, 200 * c.scale) << c.name;
    EXPECT_EQ(out[0].radius, 40 * c.scale) << c.name;
  }
}

TEST(DualBandPaletteDispatch, HooWithTooLittleSignalNamesTheHubbleLook) {
  const finish_test::ScopedEnv no_net("NIGHTLOOM_LEARNED_OFF", "1");
  testsupport::DualBandFieldOptions o;
  o.width = 320;
  o.height = 240;
  o.nebula = false;
  o.band_px = 0;
  o.stars = false;
  const auto f = testsupport::make_dual_band_field(o);
  // Both palettes must fall back to the unchanged picture with the same sentence, so a HOO session
  // is told about the Hubble look too.
  for (const auto pal : {DualBandPalette::hoo, DualBandPalette::hubble}) {
    Session s;
    s.master = f.picture.clone();
    s.dual_band_palette = pal;
    s.deep_sky_regions = std::vector<starmgmt::DeepSkyRegion>{};
    // The earlier note must be replaced, not kept or appended to.
    s.palette_note = "An earlier note.";
    const ImageBuf got = apply_dual_band_palette(s, f.picture.clone());
    EXPECT_EQ(got.data, std::vector<float>(f.picture.data));
    EXPECT_EQ(s.palette_note,
              std::optional<std::string>("The Hubble look needs more signal than this session holds; natural colour was kept."));
  }
}

TEST(DualBandPaletteDispatch, RegionListIsCachedOnFirstUse) {
  const finish_test::ScopedEnv no_net("NIGHTLOOM_LEARNED_OFF", "1");
  Session s;  // no master: nothing can be solved, the empty list is stored
  s.dual_band_palette = DualBandPalette::hoo;
  ImageBuf p(48, 40, 3);
  for (float& v : p.data) v = 0.1f;
  (void)apply_dual_band_palette(s, std::move(p));
  // A present but empty list means the lookup was done and found nothing; an unset one means it
  // was not done yet.
  ASSERT_TRUE(s.deep_sky_regions.has_value());
  EXPECT_TRUE(s.deep_sky_regions->empty());
}

}  // namespace
}  // namespace nightloom::pipeline
