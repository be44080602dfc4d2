#include "pipeline/session/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <memory>
#include <thread>

#include "lib/app_state.hpp"
#include "lib/caller.hpp"
#include "lib/jobs.hpp"

namespace nightloom {
namespace {

using Indices = std::vector<std::uint64_t>;

// Frames 0..4: frame 2 could not be read, frame 3 was rejected by the grader.
Session five_frame_session() {
  Session s;
  s.analysis.session_id = "sess-1";
  for (std::uint64_t i = 0; i < 5; ++i) {
    SessionFrame f;
    f.index = i;
    f.file_name = "light_" + std::to_string(i) + ".fit";
    if (i == 2) f.error = "file is truncated or corrupted";
    if (i == 3) f.quality.auto_rejected = true;
    f.selected = pipeline::automatic_choice(f);
    s.analysis.frames.push_back(f);
  }
  return s;
}

TEST(Selection, AutomaticChoice) {
  Session s = five_frame_session();
  EXPECT_EQ(pipeline::selected_frame_indices(s), (Indices{0, 1, 4}));
}

TEST(Selection, UserChoicesAndReset) {
  Session s = five_frame_session();
  auto r = pipeline::set_frame_selection(s, 3, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Indices{0, 1, 3, 4}));
  r = pipeline::set_frame_selection(s, 0, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Indices{1, 3, 4}));
  EXPECT_TRUE(s.analysis.frames[0].user_override);
  EXPECT_FALSE(s.analysis.frames[0].selected);
  EXPECT_TRUE(s.analysis.frames[3].user_override);
  EXPECT_FALSE(s.analysis.frames[1].user_override);
  EXPECT_EQ(s.selection_overrides.size(), 2u);

  EXPECT_EQ(pipeline::reset_frame_selection(s), (Indices{0, 1, 4}));
  EXPECT_TRUE(s.selection_overrides.empty());
  for (const auto& f : s.analysis.frames) {
    EXPECT_FALSE(f.user_override) << f.index;
    EXPECT_EQ(f.selected, f.index != 2 && f.index != 3) << f.index;
  }
}

TEST(Selection, Refusals) {
  Session s = five_frame_session();
  auto r = pipeline::set_frame_selection(s, 5, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown frame.");
  r = pipeline::set_frame_selection(s, 2, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That frame could not be read, so it cannot be included.");
  EXPECT_TRUE(s.selection_overrides.empty());
  EXPECT_FALSE(s.analysis.frames[2].user_override);
  // Leaving an unreadable frame out is allowed and changes nothing in the stack.
  r = pipeline::set_frame_selection(s, 2, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Indices{0, 1, 4}));
}

TEST(Selection, ErrorFrameNeverStacksWhateverTheOverrideSays) {
  Session s = five_frame_session();
  s.selection_overrides[2] = true;
  s.analysis.frames[2].selected = true;
  EXPECT_EQ(pipeline::selected_frame_indices(s), (Indices{0, 1, 4}));
}

TEST(Selection, FlagsAloneDecideWithoutOverrides) {
  Session s = five_frame_session();
  s.analysis.frames[0].selected = false;
  s.analysis.frames[3].selected = true;
  EXPECT_EQ(pipeline::selected_frame_indices(s), (Indices{1, 3, 4}));
  // An override map that does not name a frame leaves its flag in charge.
  s.selection_overrides[1] = false;
  EXPECT_EQ(pipeline::selected_frame_indices(s), (Indices{3, 4}));
}

TEST(Selection, NoFrames) {
  Session s;
  EXPECT_TRUE(pipeline::selected_frame_indices(s).empty());
  EXPECT_TRUE(pipeline::reset_frame_selection(s).empty());
  EXPECT_EQ(pipeline::set_frame_selection(s, 0, true).error(), "Unknown frame.");
}

TEST(Session, StartsWithNeutralColourAdjustmentsAndNoProducts) {
  Session s;
  const ColorAdjustments& c = s.color_adjustments;
  EXPECT_EQ(c.histogram.lo, 0.0f);
  EXPECT_EQ(c.histogram.mid, 0.5f);
  EXPECT_EQ(c.histogram.hi, 1.0f);
  ASSERT_EQ(c.curve.points.size(), 2u);
  EXPECT_EQ(c.curve.points[1].x, 1.0f);
  EXPECT_EQ(c.curve.points[1].y, 1.0f);
  EXPECT_EQ(c.saturation.background_protection, 0.1f);
  EXPECT_EQ(c.saturation.amount, 0.0f);
  EXPECT_EQ(c.scnr.amount, 0.0f);
  EXPECT_FALSE(c.per_channel);
  EXPECT_FALSE(c.channel_curves);
  EXPECT_FALSE(s.result);
  EXPECT_FALSE(s.master);
  EXPECT_TRUE(s.render_table.empty());
  EXPECT_TRUE(s.selection_overrides.empty());
}

TEST(SessionTable, StoreReplaceFindClose) {
  AppState state;
  Session first = five_frame_session();
  first.analysis.name = "first";
  EXPECT_EQ(store_session(state, std::move(first)), "sess-1");
  auto held = find_session(state, "sess-1");
  ASSERT_TRUE(held);

  Session second = five_frame_session();
  second.analysis.name = "second";
  EXPECT_EQ(store_session(state, std::move(second)), "sess-1");
  EXPECT_EQ(state.sessions.size(), 1u);
  {
    auto now = find_session(state, "sess-1");
    std::lock_guard lock(now->mutex);
    EXPECT_EQ(now->session.analysis.name, "second");
  }
  {
    // The command that held the first session can go on with it.
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->session.analysis.name, "first");
    EXPECT_TRUE(pipeline::set_frame_selection(held->session, 3, true));
  }
  EXPECT_EQ(find_session(state, "SESS-1"), nullptr);
  EXPECT_TRUE(close_session(state, "sess-1"));
  EXPECT_FALSE(close_session(state, "sess-1"));
  EXPECT_EQ(find_session(state, "sess-1"), nullptr);
}

// Closing answers without freeing the session on the caller's thread: the
// table's reference goes to the release, and the process's own release
// frees it on its thread.
TEST(SessionTable, CloseHandsTheSessionToItsRelease) {
  AppState state;
  ASSERT_EQ(store_session(state, five_frame_session()), "sess-1");
  std::weak_ptr<SessionEntry> watched = find_session(state, "sess-1");
  std::shared_ptr<SessionEntry> handed;
  EXPECT_TRUE(close_session(state, "sess-1", [&](std::shared_ptr<SessionEntry> e) { handed = std::move(e); }));
  EXPECT_EQ(find_session(state, "sess-1"), nullptr);
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(handed.get(), watched.lock().get());
  handed.reset();
  EXPECT_TRUE(watched.expired());

  // The default release: the session is gone once its thread has run.
  ASSERT_EQ(store_session(state, five_frame_session()), "sess-1");
  watched = find_session(state, "sess-1");
  std::promise<void> marker_dropped;
  std::shared_ptr<SessionEntry> marker(new SessionEntry(Session{}), [&marker_dropped](SessionEntry* e) {
    delete e;
    marker_dropped.set_value();
  });
  EXPECT_TRUE(close_session(state, "sess-1"));
  // The releasing thread works in order: once it has dropped the marker
  // handed over after the session, the session is gone too. The wait has an
  // end far beyond any scheduling, so that a releasing thread that never
  // runs fails here, by name.
  release_in_background(std::move(marker));
  ASSERT_EQ(marker_dropped.get_future().wait_for(std::chrono::minutes(5)), std::future_status::ready)
      << "the releasing thread never dropped what it was handed";
  EXPECT_TRUE(watched.expired());
}

// A page that went away for good leaves nothing behind: its jobs are
// cancelled and its sessions closed, what it starts or stores afterwards
// (a command on its way as it went) ends at once, and other pages' work and
// work nobody in particular started go on.
TEST(SessionTable, AGonePagesJobsAndSessionsEnd) {
  AppState state;
  const auto stored_by = [&state](const char* caller, const char* id) {
    const CallerScope scope(caller);
    Session s = five_frame_session();
    s.analysis.session_id = id;
    return store_session(state, std::move(s));
  };
  const auto job_of = [&state](const char* caller) {
    const CallerScope scope(caller);
    return create_job(state, 0);
  };
  stored_by("page-a", "a-1");
  stored_by("page-a", "a-2");
  stored_by("page-b", "b-1");
  stored_by("", "nobody-1");
  const auto job_a = job_of("page-a");
  const auto job_b = job_of("page-b");
  const auto job_nobody = job_of("");
  const auto held = find_session(state, "a-1");  // a job working on it keeps it alive

  end_work_of_gone_caller(state, "page-a");
  EXPECT_TRUE(job_a->is_cancelled());
  EXPECT_EQ(snapshot_job_status(*job_a).status, JobState::cancelled);
  EXPECT_FALSE(job_b->is_cancelled());
  EXPECT_FALSE(job_nobody->is_cancelled());
  EXPECT_EQ(find_session(state, "a-1"), nullptr);
  EXPECT_EQ(find_session(state, "a-2"), nullptr);
  EXPECT_NE(find_session(state, "b-1"), nullptr);
  EXPECT_NE(find_session(state, "nobody-1"), nullptr);
  EXPECT_EQ(held->caller, "page-a");

  // Work of the gone page that arrives later ends as it arrives.
  stored_by("page-a", "a-3");
  EXPECT_EQ(find_session(state, "a-3"), nullptr);
  EXPECT_TRUE(job_of("page-a")->is_cancelled());
  stored_by("page-b", "b-2");
  EXPECT_NE(find_session(state, "b-2"), nullptr);
  EXPECT_FALSE(job_of("page-b")->is_cancelled());
  // Nobody in particular never goes away.
  end_work_of_gone_caller(state, "");
  EXPECT_NE(find_session(state, "nobody-1"), nullptr);
  EXPECT_FALSE(job_nobody->is_cancelled());
}

TEST(SessionAnalysis, CloneIsIndependent) {
  Session s = five_frame_session();
  s.analysis.warnings = {"w"};
  SessionAnalysis copy = clone_session_analysis(s.analysis);
  s.analysis.frames[0].file_name = "changed";
  s.analysis.warnings.push_back("x");
  s.analysis.frames.pop_back();
  EXPECT_EQ(copy.frames.size(), 5u);
  EXPECT_EQ(copy.frames[0].file_name, "light_0.fit");
  EXPECT_EQ(copy.warnings, std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace nightloom
