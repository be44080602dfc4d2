#include "engine/starmgmt/star_selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/starmgmt/star_removal.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/dualband_field.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom::starmgmt {
namespace {

stars::StarRecord record(float x, float y, float fwhm, float peak = 0.9f) {
  stars::StarRecord s;
  s.x = x;
  s.y = y;
  s.fwhm = fwhm;
  s.peak = peak;
  s.pixels = 20;
  return s;
}

TEST(StarSelection, FieldFwhmAndNoise) {
  const std::vector<stars::StarRecord> list = {record(0, 0, 4), record(0, 0, 1), record(0, 0, 3), record(0, 0, 2)};
  EXPECT_EQ(field_fwhm(list), 3.0f);
  EXPECT_EQ(field_fwhm({}), 0.0f);
  const std::vector<float> column = {0.1f, 0.5f, 0.2f, 0.9f};
  EXPECT_EQ(luminance_noise(column, 1, 4), 0.0f);  // one pixel wide: no pairs
  // A row alternating by 0.01: every difference is 0.01.
  std::vector<float> alt(64);
  for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = (i % 2) ? 0.11f : 0.1f;
  EXPECT_NEAR(luminance_noise(alt, 64, 1), 1.4826f * 0.01f / 1.4142135f, 1e-6f);
}

TEST(StarSelection, RegionRules) {
  EXPECT_EQ(region_core_radius(100.0f), 24.0f);
  EXPECT_EQ(region_core_radius(40.0f), 10.0f);
  struct Case {
    const char* name;
    DeepSkyRegion region;
    stars::StarRecord star;
    bool outside;
  };
  const float field = 2.0f;
  const std::vector<Case> cases = {
      {"small r40: inside the inner 20", {0, 0, 40}, record(19.5f, 0, 2), false},
      {"small r40: compact star at 25 stays", {0, 0, 40}, record(25, 0, 2), true},
      {"small r40: broad star at 25 kept in", {0, 0, 40}, record(25, 0, 3.5f), false},
      {"r60 follows small rules (inner 30)", {0, 0, 60}, record(29, 0, 2), false},
      {"r60 compact at 35 removable", {0, 0, 60}, record(35, 0, 2), true},
      {"large r100: core 24", {0, 0, 100}, record(23, 0, 2), false},
      {"large r100: compact at 50 removable", {0, 0, 100}, record(50, 0, 2), true},
      {"large r100: faint broad unconfirmed", {0, 0, 100}, record(50, 0, 5, 0.3f), false},
      {"large r100: bright broad removable", {0, 0, 100}, record(50, 0, 5, 0.6f), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DeepSkyRegion> regions = {c.region};
    EXPECT_EQ(outside_regions(c.star, regions, field, {}), c.outside);
  }
  // The high-pass detection confirms a faint broad star.
  const std::vector<DeepSkyRegion> large = {{0, 0, 100}};
  const std::vector<stars::StarRecord> confirm = {record(51, 1, 2)};
  EXPECT_TRUE(outside_regions(record(50, 0, 5, 0.3f), large, field, confirm));
  EXPECT_TRUE(outside_regions(record(0, 0, 9), {}, field, {}));
  // Non-finite regions are dropped before any test.
  const std::vector<DeepSkyRegion> mixed = {{NAN, 0, 10}, {0, INFINITY, 10}, {1, 2, NAN}, {3, 4, 5}};
  const auto kept = finite_regions(mixed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].x, 3.0f);
}

TEST(StarSelection, RingMedianAndMaskRadius) {
  // A cone: every ring stands out of the next by several units.
  const std::size_t w = 161, h = 161;
  std::vector<float> cone(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      cone[y * w + x] = 500.0f - std::hypot(static_cast<float>(x) - 80.0f, static_cast<float>(y) - 80.0f);
  EXPECT_EQ(mask_radius(record(80, 80, 40), cone, w, h, 0.001f), 62.5f);  // starts 48, grows to 60
  // 5*FWHM+4 = 14 with a start of 2.4: grows by whole pixels while below 14.
  EXPECT_FLOAT_EQ(mask_radius(record(80, 80, 2), cone, w, h, 0.001f), 14.4f + 2.5f);
  // A flat picture: no growth at all.
  const std::vector<float> flat(w * h, 0.1f);
  EXPECT_FLOAT_EQ(mask_radius(record(80, 80, 3), flat, w, h, 0.001f), 3.6f + 2.5f);
  // A ring of fewer than 4 pixels inside the picture has no median.
  EXPECT_FALSE(ring_median(flat, w, h, -3, -3, 3.0f, 4.0f).has_value());
  EXPECT_FALSE(ring_median(flat, w, h, 0, 0, 0.0f, 1.0f).has_value());  // only the centre
  const auto m = ring_median(cone, w, h, 80, 80, 10.0f, 11.0f);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(*m, 489.5f, 0.6f);
  // Beyond the precomputed table the direct walk gives the same kind of answer.
  const auto far = ring_median(cone, w, h, 80, 80, 70.0f, 75.0f);
  ASSERT_TRUE(far.has_value());
  EXPECT_NEAR(*far, 427.5f, 3.0f);
}

TEST(StarSelection, NothingToRemoveOnAFlatSky) {
  const std::size_t w = 200, h = 150;
  std::vector<float> flat(w * h, 0.08f);
  const auto sel = select_stars_for_removal(flat, w, h, {});
  EXPECT_TRUE(sel.discs.empty());
  EXPECT_EQ(sel.sky_noise, 0.0f);
}

// The second pass of a star removal finds few stars in its first detection
// and many in its high-pass one, so the list of the first grows well past
// its room while the high-pass detections are checked against it. A
// high-pass detection within max(fwhm, 2) of a first-pass star is that star:
// no star may come out with two discs on it (none of these fields has two
// stars within 2 px of each other).
TEST(StarSelection, AHighPassDetectionOfAFirstPassStarAddsNoSecondDisc) {
  for (const std::size_t w : {1500u, 1000u}) {
    testsupport::DualBandFieldOptions o;
    o.width = w;
    o.height = w * 2 / 3;
    o.scale = 2;
    o.star_count = w;
    o.band_px = 30;
    o.seed = 7;
    const auto field = testsupport::make_dual_band_field(o);
    const ImageBuf first = starless_pass(field.picture, {});
    util::OverwriteVector<float> buf;
    const StarSelection sel = select_stars_for_removal(imagebuf::luminance_plane(first, buf), o.width, o.height, {});
    ASSERT_GT(sel.discs.size(), 40u) << w;
    for (std::size_t i = 0; i < sel.discs.size(); ++i) {
      for (std::size_t j = i + 1; j < sel.discs.size(); ++j) {
        const float d = std::hypot(sel.discs[i].x - sel.discs[j].x, sel.discs[i].y - sel.discs[j].y);
        EXPECT_GE(d, 2.0f) << "field " << w << ": discs " << i << " and " << j << " at " << sel.discs[i].x << ", "
                           << sel.discs[i].y;
      }
    }
  }
}

}  // namespace
}  // namespace nightloom::starmgmt
