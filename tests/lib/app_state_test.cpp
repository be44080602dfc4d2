#include "lib/app_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom {
namespace {

struct Thing {
  explicit Thing(int v) : value(v) {}
  int value;
};

TEST(SharedTable, LookupInsertReplaceRemove) {
  SharedTable<Thing> table;
  EXPECT_EQ(table.find_entry("a"), nullptr);
  EXPECT_EQ(table.insert("a", std::make_shared<Thing>(1)), nullptr);
  auto first = table.find_entry("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(first.use_count(), 2);  // the table and this lookup

  // A second entry under the same id takes the place of the first; whoever
  // holds the first can go on using it.
  auto replaced = table.insert("a", std::make_shared<Thing>(2));
  EXPECT_EQ(replaced, first);
  replaced.reset();
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(table.find_entry("a")->value, 2);
  EXPECT_EQ(table.size(), 1u);

  // Keys are compared byte for byte.
  EXPECT_EQ(table.find_entry("A"), nullptr);
  EXPECT_EQ(table.take("A"), nullptr);
  EXPECT_EQ(table.size(), 1u);

  auto taken = table.take("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, 2);
  EXPECT_EQ(table.find_entry("a"), nullptr);
  EXPECT_EQ(table.take("a"), nullptr);
  EXPECT_EQ(table.size(), 0u);
}

TEST(SharedTable, RemovedEntryStaysReadableByHolder) {
  SharedTable<Thing> table;
  (void)table.insert("job", std::make_shared<Thing>(5));
  std::weak_ptr<Thing> watch;
  {
    auto held = table.find_entry("job");
    watch = held;
    (void)table.take("job");
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(held->value, 5);
    EXPECT_EQ(table.find_entry("job"), nullptr);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(AppState, RemoveEntryTakesOnlyTheNamedJob) {
  AppState state;
  auto a = create_job(state, 0);
  auto b = create_job(state, 0);
  auto held = find_job(state, a->id);  // as a watcher holds it during a pass
  remove_entry(state, "not-a-job");
  EXPECT_EQ(state.jobs.size(), 2u);
  remove_entry(state, a->id);
  EXPECT_EQ(state.jobs.size(), 1u);
  EXPECT_EQ(find_job(state, a->id), nullptr);
  EXPECT_EQ(find_job(state, b->id), b);
  set_job_stage(*a, JobStage::stacking);
  EXPECT_EQ(snapshot_job_status(*held).stage_label, "Stacking");
  remove_entry(state, a->id);  // a second removal changes nothing
  EXPECT_EQ(state.jobs.size(), 1u);
}

// A releasing thread that cannot be made leaves nothing queued for it: the
// session is let go on the caller's thread, a wait for freed sessions ends,
// and the next hand-over tries to make the thread again.
TEST(SessionReaper, AThreadThatCannotStartLeavesNothingWaiting) {
  int tries = 0;
  SessionReaper reaper([&tries](std::function<void()>) {
    ++tries;
    return false;
  });
  auto entry = std::make_shared<SessionEntry>(Session{});
  const std::weak_ptr<SessionEntry> watch = entry;
  reaper.post(std::move(entry));
  EXPECT_TRUE(watch.expired());
  reaper.drain();
  reaper.post(std::make_shared<SessionEntry>(Session{}));
  EXPECT_EQ(tries, 2);
}

}  // namespace
}  // namespace nightloom
