#include "pipeline/finish/render_table.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "pipeline/finish/render_slots.hpp"
#include "support/synth.hpp"

namespace nightloom::pipeline {
namespace {

// A small linear colour master: a faint sky and a few stars.
ImageBuf small_master() {
  ImageBuf m(96, 72, 3);
  std::fill(m.data.begin(), m.data.end(), 0.02f);
  std::vector<testsupport::Star> stars;
  for (int k = 0; k < 5; ++k) {
    testsupport::Star s;
    s.x = 15.0 + 15.0 * k;
    s.y = 20.0 + 8.0 * k;
    s.flux = 2.0;
    s.fwhm_px = 3.0;
    stars.push_back(s);
  }
  testsupport::add_stars(m, stars);
  testsupport::add_gaussian_noise(m, 0.001, 3);
  return m;
}

/// A region enhancement of `style` that lifts the middle of the picture.
enhance::RegionEnhance middle_region(Style style, float level) {
  enhance::RegionEnhance region;
  region.frame_w = 4;
  region.frame_h = 4;
  for (auto& p : region.planes) p.assign(16, level);
  region.weights.assign(16, 1.0f);
  region.x = 0.25f;
  region.y = 0.25f;
  region.w = 0.5f;
  region.h = 0.5f;
  region.style = style;
  return region;
}

TEST(RenderTable, NoMasterAndLooksAlreadyThere) {
  Session s;
  const auto r = ensure_style_render(s, Style::natural);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "This session has not been processed yet.");
  // A look in the table returns at once, even when also listed as deferred.
  s.render_table[Style::natural] = ImageBuf(2, 2, 3);
  s.deferred_looks.insert(Style::natural);
  EXPECT_TRUE(ensure_style_render(s, Style::natural).has_value());
  EXPECT_TRUE(s.deferred_looks.contains(Style::natural));
  // A pending-palette look is finished without a render (no master needed).
  ImageBuf pending(3, 2, 3);
  pending.data[0] = 0.5f;
  s.palette_pending[Style::dramatic] = pending.clone();
  EXPECT_TRUE(ensure_style_render(s, Style::dramatic).has_value());
  EXPECT_TRUE(s.palette_pending.empty());
  ASSERT_TRUE(s.render_table.contains(Style::dramatic));
  EXPECT_EQ(s.render_table[Style::dramatic].data, std::vector<float>(pending.data));
  EXPECT_TRUE(ensure_style_render(s, Style::dramatic).has_value());
}

TEST(RenderTable, DeferredAndOrdinaryRenders) {
  Session s;
  s.master = small_master();
  s.deferred_looks.insert(Style::enhanced);
  // Deferred: rendered, taken off the list, the cached stars left alone.
  ASSERT_TRUE(ensure_style_render(s, Style::enhanced).has_value());
  EXPECT_FALSE(s.deferred_looks.contains(Style::enhanced));
  ASSERT_TRUE(s.render_table.contains(Style::enhanced));
  EXPECT_EQ(s.render_table[Style::enhanced].width, 96u);
  EXPECT_FALSE(s.render_stars.has_value());
  EXPECT_FALSE(take_render_notes().has_value());
  // Ordinary: rendered, stars refreshed for the look.
  ASSERT_TRUE(ensure_style_render(s, Style::natural).has_value());
  ASSERT_TRUE(s.render_stars.has_value());
  EXPECT_EQ(s.render_stars->style, Style::natural);
  EXPECT_FALSE(render_stars_slot().has_value());  // the slot is restored
  // Later renders take their stars from the look's cached record, so the
  // plain render compared against is one made with that record too.
  s.render_table.clear();
  ASSERT_TRUE(ensure_style_render(s, Style::natural).has_value());
  const ImageBuf plain = s.render_table[Style::natural].clone();
  // The session's region enhancement of the look is laid onto its render.
  const enhance::RegionEnhance region = middle_region(Style::natural, 0.2f);
  s.region_enhance = region;
  s.render_table.clear();
  ASSERT_TRUE(ensure_style_render(s, Style::natural).has_value());
  ImageBuf expected = plain.clone();
  enhance::apply_region(region, expected);
  EXPECT_EQ(s.render_table[Style::natural].data, std::vector<float>(expected.data));
  EXPECT_NE(s.render_table[Style::natural].data, std::vector<float>(plain.data));
}

// The session's region enhancement reaches a look whichever road renders
// it: a look waiting for its palette, a deferred look and an ordinary one.
TEST(RenderTable, RegionEnhancementOnEveryRoad) {
  const enhance::RegionEnhance region = middle_region(Style::dramatic, 0.3f);

  // The plain look, rendered with no enhancement on the deferred road.
  Session plain_session;
  plain_session.master = small_master();
  plain_session.deferred_looks.insert(Style::dramatic);
  ASSERT_TRUE(ensure_style_render(plain_session, Style::dramatic).has_value());
  const ImageBuf plain = plain_session.render_table.at(Style::dramatic).clone();
  ImageBuf expected = plain.clone();
  enhance::apply_region(region, expected);
  ASSERT_NE(expected.data, std::vector<float>(plain.data));

  enum class Road { pending, deferred, ordinary };
  for (const Road road : {Road::pending, Road::deferred, Road::ordinary}) {
    Session s;
    s.master = small_master();
    s.region_enhance = region;
    if (road == Road::pending) s.palette_pending[Style::dramatic] = plain.clone();
    if (road == Road::deferred) s.deferred_looks.insert(Style::dramatic);
    ASSERT_TRUE(ensure_style_render(s, Style::dramatic).has_value());
    EXPECT_EQ(s.render_table.at(Style::dramatic).data, std::vector<float>(expected.data))
        << "road " << static_cast<int>(road);
    // Another style's render is left as it is.
    if (road == Road::pending) {
      s.palette_pending[Style::natural] = plain.clone();
      ASSERT_TRUE(ensure_style_render(s, Style::natural).has_value());
      EXPECT_EQ(s.render_table.at(Style::natural).data, std::vector<float>(plain.data));
    }
  }
}

}  // namespace
}  // namespace nightloom::pipeline
