/*
 * Drives a session through the ways its picture is made again: a full render, a quick one on the
 * reduced copy, a job's look and a changed frame. Each leaves results on the session (looks,
 * adjustments, copies, frame), and the tests check what is kept and what is dropped. Renders also
 * read per-thread inputs set by scoped guards, so the tests that render end by checking that these
 * are back at their defaults; a value left behind would change the next render on that thread.
 */
#include "pipeline/finish/rerender.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/finishing/stretch.hpp"
#include "pipeline/finish/job_looks.hpp"
#include "pipeline/finish/reduced_copies.hpp"
#include "pipeline/finish/reframe.hpp"
#include "pipeline/finish/render_guards.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"
#include "support/png_data_url.hpp"
#include "support/synth.hpp"

namespace nightloom::pipeline {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Builds a faint flat sky with six stars and slight noise, at a size the caller picks to land on
// either side of a reduction threshold.
ImageBuf master(std::size_t w, std::size_t h) {
  ImageBuf m(w, h, 3);
  std::fill(m.data.begin(), m.data.end(), 0.04f);
  std::vector<testsupport::Star> stars;
  for (int k = 0; k < 6; ++k) {
    testsupport::Star s;
    s.x = 8.0 + static_cast<double>(w - 16) * k / 5.0;
    // The term (k * 3) % 6 alternates between 0 and 3, so the stars form two rows: at height 80
    // they lie at y = 6 and y = 46.8. Margins of 8 and 6 px keep the centres off the border.
    s.y = 6.0 + static_cast<double>(h - 12) * ((k * 3) % 6) / 5.0;
    s.flux = 3.0;
    s.fwhm_px = 3.0;
    stars.push_back(s);
  }
  testsupport::add_stars(m, stars);
  testsupport::add_gaussian_noise(m, 0.002, 4);
  return m;
}

// A URL that cannot be read gives 0 x 0, so the size check fails with a readable message instead
// of reading an empty optional.
Size size_of(const std::string& url) { return testsupport::png_data_url_size(url).value_or(Size{0, 0}); }

// Every per-thread input of a render is back at its default.
void expect_slots_empty() {
  EXPECT_FALSE(render_stars_slot().has_value());
  // The strength and the clip factor have no empty state, so their defaults are compared as
  // numbers, 1.0 and 2.8.
  EXPECT_EQ(learned_strength(), 1.0f);
  EXPECT_FALSE(fixed_black_point().has_value());
  EXPECT_FALSE(learned_cache_enabled());
  EXPECT_EQ(stage_reporter(), nullptr);
  EXPECT_EQ(stretch::shadow_clip_factor(), 2.8f);
}

TEST(Rerender, FullRenderOfASmallMasterIsCachedAndSaved) {
  Session s;
  s.master = master(120, 80);
  Adjustments a;
  a.exposure = 0.2f;
  ColorAdjustments c;
  c.temperature.temperature = 0.3f;
  auto p = render_with_adjustments(s, Style::dramatic, a, c);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->style, Style::dramatic);
  EXPECT_EQ(p->label, "Dramatic");
  EXPECT_EQ(size_of(p->data_url), (Size{120, 80}));
  EXPECT_EQ(size_of(p->thumb_data_url), (Size{120, 80}));
  EXPECT_TRUE(s.render_table.contains(Style::dramatic));
  // A 120 px master is far below the 2880 px at which a proxy first exists, so the render runs on
  // the master itself.
  EXPECT_FALSE(s.render_proxy.has_value());
  EXPECT_EQ(s.adjustments.exposure, 0.2f);
  EXPECT_EQ(s.color_adjustments.temperature.temperature, 0.3f);
  EXPECT_EQ(s.active_style, Style::dramatic);
  expect_slots_empty();

  // No records given: the saved ones are used and stored again. The first
  // render left the look's star record behind, which later renders reuse,
  // so the comparison is between two renders made with it.
  s.render_table.clear();
  ASSERT_TRUE(render_with_adjustments(s, Style::dramatic, s.adjustments, std::nullopt).has_value());
  const ImageBuf first = s.render_table.at(Style::dramatic);
  // The table is emptied before each render, so the picture compared afterwards can only come from
  // the render just made.
  s.render_table.clear();
  auto again = render_with_adjustments(s, Style::dramatic, s.adjustments, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(s.render_table.at(Style::dramatic).data, std::vector<float>(first.data));
  EXPECT_EQ(s.color_adjustments.temperature.temperature, 0.3f);
}

TEST(Rerender, QuickOnASmallMasterTakesTheFullPath) {
  Session s;
  s.master = master(100, 80);
  // At 100 px there is no quick factor, so the call renders the master itself and, unlike a quick
  // render on a copy, leaves the look in the table.
  auto p = quick_render(s, Style::natural, Adjustments{}, std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(size_of(p->data_url), (Size{100, 80}));
  EXPECT_FALSE(s.quick_preview.has_value());
  EXPECT_TRUE(s.render_table.contains(Style::natural));
  expect_slots_empty();
}

TEST(Rerender, QuickRenderOnTheReducedCopyEvictsTheLook) {
  Session s;
  s.master = master(1400, 60);
  s.learned = true;  // the black point of the full master is fixed for the render
  // Tiny placeholders stand for earlier full-size results; their only purpose is to be found
  // missing after the quick render.
  s.render_table[Style::enhanced] = ImageBuf(1, 1, 3);
  s.palette_pending[Style::enhanced] = ImageBuf(1, 1, 3);
  Adjustments a;
  a.color_balance = std::array<float, 3>{5.0f, 0.1f, 1.0f};
  auto p = quick_render(s, Style::enhanced, a, std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error();
  // The width 1400 gives factor 2, hence 700 x 30.
  EXPECT_EQ(size_of(p->data_url), (Size{700, 30}));
  EXPECT_EQ(s.quick_preview->factor, 2u);
  // The session now holds new adjustments that the earlier look was not made with. A look left in
  // either table would be handed out as finished, so both entries have to go.
  EXPECT_FALSE(s.render_table.contains(Style::enhanced));
  EXPECT_FALSE(s.palette_pending.contains(Style::enhanced));
  EXPECT_EQ(s.adjustments.color_balance, a.color_balance);
  expect_slots_empty();
}

TEST(Rerender, NoMaster) {
  Session s;
  // Both entry points must report the same error and not fail on the absent master.
  for (bool quick : {false, true}) {
    auto p = quick ? quick_render(s, Style::natural, Adjustments{}, std::nullopt)
                   : render_with_adjustments(s, Style::natural, Adjustments{}, std::nullopt);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "This session has not been processed yet.");
  }
}

TEST(RenderGuards, SlotsAreEmptiedWhenAStandInRenderThrows) {
  const auto stand_in = [] {
    // The guards are locals, so the throw destroys them in reverse order and each one restores its
    // own slot.
    RenderStarsInstalled stars(RenderStars{});
    LearnedStrengthScope share(0.3f);
    FixedBlackPointScope black(0.01f);
    LearnedCacheScope calibrating;
    StageReporterScope reporter(std::make_shared<Job>("j"));
    // Shows that a slot really was filled before the throw; without this the final check could
    // pass with guards that do nothing.
    EXPECT_TRUE(render_stars_slot().has_value());
    throw std::runtime_error("stand-in render failed");
  };
  EXPECT_THROW(stand_in(), std::runtime_error);
  expect_slots_empty();
}

TEST(JobLooks, RenderJobLookPostsStageNamesAndReleasesTheJob) {
  auto job = std::make_shared<Job>("watched");
  const ImageBuf picture = master(96, 64);
  Session s;
  const FinishedRender look = render_job_look(job, session_look_inputs(s, picture, Style::enhanced));
  EXPECT_EQ(look.picture.width, 96u);
  {
    // The status is shared with whoever watches the job, so it is read under its mutex.
    std::lock_guard lock(job->status_mutex);
    ASSERT_TRUE(job->status.message.has_value());
    EXPECT_FALSE(job->status.message->empty());
  }
  // The test's own pointer must be the only one left. A reporter still installed on this thread
  // would hold the job and raise the count.
  EXPECT_EQ(job.use_count(), 1);
  expect_slots_empty();
}

TEST(JobLooks, NotesAreTakenOnce) {
  set_faint_nebula_note(std::string("faint"));
  EXPECT_EQ(take_faint_lift_note(), std::optional<std::string>("faint"));
  // Taking a note also clears it, so one render's note is not reported again for the next.
  EXPECT_EQ(take_faint_lift_note(), std::nullopt);
  set_render_note("restored");
  EXPECT_EQ(take_render_notes(), std::optional<std::string>("restored"));
  EXPECT_EQ(take_render_notes(), std::nullopt);
}

TEST(JobLooks, ReductionThresholds) {
  Session s;
  struct Case {
    std::size_t width;
    std::size_t rendered;
  };
  // The look is halved from 1600 px on: 1599 stays as it is, 1600 becomes 800.
  for (const Case c : {Case{1599, 1599}, Case{1600, 800}}) {
    const FinishedRender look = render_look_reduced(s, master(c.width, 40), TargetKind::unknown, Style::natural,
                                                    std::nullopt);
    EXPECT_EQ(look.picture.width, c.rendered) << c.width;
  }
  // Preparing a look has a threshold twice as high: 3199 is kept, 3200 becomes 1600.
  for (const Case c : {Case{3199, 3199}, Case{3200, 1600}}) {
    const ImageBuf prepared = prepare_job_look(s, ImageBuf(c.width, 4, 3));
    EXPECT_EQ(prepared.width, c.rendered) << c.width;
  }
  expect_slots_empty();
  // These calls hand their picture back to the caller and store no look on the session.
  EXPECT_TRUE(s.render_table.empty());
}

TEST(JobLooks, RenderStarsOfTheLookShownFirst) {
  const ImageBuf picture = master(96, 64);
  // The record is measured from the picture alone, without a session, and its masks cover that
  // picture pixel for pixel.
  const RenderStars stars = render_stars_of(picture, Style::dramatic, false);
  EXPECT_EQ(stars.width, 96u);
  EXPECT_EQ(stars.height, 64u);
  EXPECT_EQ(stars.style, Style::dramatic);
  EXPECT_EQ(stars.narrow_mask.size(), 96u * 64u);
  EXPECT_FALSE(stars.stars.empty());
}

TEST(Reframe, CropsTurnsAndRestores) {
  Session s;
  s.master = master(200, 160);
  s.before = ImageBuf(200, 160, 3);
  s.sky_weight.assign(200 * 160, 1.0f);
  for (std::size_t x = 0; x < 200; ++x) s.master->at(0, x, 0) = static_cast<float>(x) / 1000.0f;
  s.render_table[Style::natural] = ImageBuf(1, 1, 3);
  // A proxy made from the old framing no longer fits the new one, so the first reframe has to drop
  // this placeholder.
  s.render_proxy = RenderProxy{};
  const ImageBuf original = *s.master;
  s.plate_solution = StoredPlateSolution{PlateSolution{}, 200, 160};

  struct Case {
    Frame frame;
    std::uint64_t width, height, x0;
    std::uint8_t stored_rotate;
  };
  // A crop side has a minimum of 16 px. The first crop has no area and grows from its corner at
  // 100, 80. The second covers only columns 198 to 200, so it is widened and shifted left to start
  // at 200 - 16 = 184. Rotation counts quarter turns modulo 4, so 5 is stored as 1 and swaps the
  // sides.
  const Case cases[] = {
      {Frame{0, false, false, std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}}, 16, 16, 100, 0},
      {Frame{0, false, false, std::array<float, 4>{0.99f, 0.0f, 1.0f, 1.0f}}, 16, 160, 184, 0},
      {Frame{5, false, false, std::nullopt}, 160, 200, 0, 1},
  };
  for (const Case& c : cases) {
    // Each frame applies to the unframed master, not to the previous result: after the 16 x 16
    // crop, the next case is still 160 rows high.
    auto r = reframe_session(s, Style::natural, c.frame);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->frame.rotate, c.stored_rotate);
    EXPECT_EQ(s.frame.rotate, c.stored_rotate);
    EXPECT_EQ(s.before->width, c.width);
    EXPECT_EQ(s.sky_weight.size(), c.width * c.height);
    EXPECT_TRUE(s.unframed.has_value());
    EXPECT_TRUE(s.plate_solution_stale) << "the stored solution fits the unframed master only";
    EXPECT_FALSE(s.render_proxy.has_value());
    EXPECT_EQ(size_of(r->before_data_url), (Size{static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height)}));
    if (!c.frame.crop) continue;
    // The crop starts where the table says, in the unframed master.
    const std::size_t y0 = c.height == 16 ? 80 : 0;
    EXPECT_EQ(s.master->at(1, 0, 0), original.at(1, c.x0, y0));
  }
  // A neutral frame restores the unframed pictures and frees the copy.
  auto back = reframe_session(s, Style::natural, Frame{4, false, false, std::nullopt});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 200u);
  EXPECT_EQ(s.master->data, std::vector<float>(original.data));
  EXPECT_FALSE(s.unframed.has_value());
  EXPECT_EQ(s.frame.rotate, 0);
  // The master again has the size and orientation the stored solution was made for, so the
  // solution is valid once more.
  EXPECT_FALSE(s.plate_solution_stale);
  expect_slots_empty();
}

}  // namespace
}  // namespace nightloom::pipeline
