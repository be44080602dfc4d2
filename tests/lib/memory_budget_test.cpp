#include "lib/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"
#include "support/scoped_env.hpp"
#include "util/json.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr std::uint64_t kBudgetMiB = 1ull << 20;
constexpr std::uint64_t kBudgetGiB = 1ull << 30;

MemoryStatus machine_of(std::optional<std::uint64_t> total,
                        std::optional<std::uint64_t> available = std::nullopt) {
  MemoryStatus m;
  m.total_bytes = total;
  m.available_bytes = available;
  return m;
}

/// The rule's limit for a made-up machine's facts, for the ledgers built on
/// one: a ledger's default limit is NIGHTLOOM_PICTURE_BUDGET_MB whenever the
/// shell that runs the tests sets it.
std::uint64_t the_rule(const MemoryStatus& status) { return picture_budget_bytes(status); }

TEST(PictureBudget, TheMachinesMemoryLessAReserveForTheSystem) {
  struct Case {
    const char* what;
    MemoryStatus status;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {"32 GiB machine: an eighth kept back", machine_of(32 * kBudgetGiB), 28 * kBudgetGiB},
      {"free memory does not move it", machine_of(32 * kBudgetGiB, 1 * kBudgetGiB),
       28 * kBudgetGiB},
      {"16 GiB machine: 2 GiB kept back", machine_of(16 * kBudgetGiB), 14 * kBudgetGiB},
      {"8 GiB machine: the 1.5 GiB floor", machine_of(8 * kBudgetGiB), 13 * kBudgetGiB / 2},
      {"a group smaller than the reserve: an eighth of it", machine_of(1 * kBudgetGiB),
       128 * kBudgetMiB},
      {"unknown memory: 8 GB assumed", machine_of(std::nullopt),
       8'000'000'000 - 3 * (kBudgetGiB / 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(picture_budget_bytes(c.status), c.budget) << c.what;
}

TEST(PictureBudget, DerivedFromTheMachineFactsAsTheProbeReadsThem) {
  // The control group's limit is what the machine has for this process.
  MachineProbe probe;
  const std::map<std::string, std::string> files{
      {"/proc/meminfo", "MemTotal:       16777216 kB\nMemAvailable:    5242880 kB\n"},
      {"/proc/self/cgroup", "0::/box\n"},
      {"/sys/fs/cgroup/box/memory.max", "4294967296\n"}};
  probe.read_file = [files](const std::string& path) -> std::optional<std::string> {
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(picture_budget_bytes(read_memory_status(probe)), 4 * kBudgetGiB - 3 * (kBudgetGiB / 2));
}

TEST(PictureBudget, CostCountsDecodingAndTheRoadOfEachPlane) {
  struct Case {
    PictureShape shape;
    std::uint64_t cost;
  };
  const Case cases[] = {
      // 16 pixels x (4 stored + 4 x 6 road planes).
      {{4, 4, 4, 1}, 16 * 28},
      {{2, 3, 6, 3}, 6 * (6 + 4 * 18)},
      {{0, 100, 4, 1}, 0},
      // Declared sizes that overflow 64 bits saturate instead of wrapping.
      {{1ull << 40, 1ull << 40, 4, 1}, UINT64_MAX},
      {{1, 1, UINT64_MAX, 1}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(picture_cost_bytes(c.shape), c.cost) << c.shape.width << "x" << c.shape.height;
  }
}

TEST(PictureBudget, RefusalGivesTheSizeAndTheBudget) {
  const PictureShape sparse_fits{60000, 60000, 4, 1};
  const auto refused = check_picture_budget(sparse_fits, 6 * kBudgetGiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the picture is 60000x60000 pixels: reading it would take about 100.8 GB, more than "
            "the 6.4 GB one picture may take on this machine");
  // A large honest master fits a 24 GiB machine's budget: 8192 x 8192 floats.
  EXPECT_TRUE(
      check_picture_budget({8192, 8192, 4, 3}, picture_budget_bytes(machine_of(24 * kBudgetGiB))));
  // Exactly the budget is allowed.
  EXPECT_TRUE(check_picture_budget({4, 4, 4, 1}, 448));
  EXPECT_FALSE(check_picture_budget({4, 4, 4, 1}, 447));
  EXPECT_EQ(describe_bytes(999), "999 bytes");
  EXPECT_EQ(describe_bytes(1'500'000), "2 MB");
  EXPECT_EQ(describe_bytes(6 * kBudgetGiB), "6.4 GB");
}

// A cost the caller counts itself is judged by the same rule and sentence.
TEST(PictureBudget, ACountedCostGetsTheSameRuleAndSentence) {
  EXPECT_TRUE(check_memory_budget(640, 480, 512, 512));
  const auto refused = check_memory_budget(640, 480, 16'281'600, 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the picture is 640x480 pixels: reading it would take about 16 MB, more than the 1 MB one "
            "picture may take on this machine");
  const PictureShape shape{60000, 60000, 4, 1};
  EXPECT_EQ(check_memory_budget(60000, 60000, picture_cost_bytes(shape), 6 * kBudgetGiB).error(),
            check_picture_budget(shape, 6 * kBudgetGiB).error());
}

// A whole job's cost is named as the work on the picture, not its reading,
// whether the limit alone refuses it or the ledger does.
TEST(PictureBudget, AJobsCostIsNamedAsTheWorkOnThePicture) {
  EXPECT_TRUE(check_work_budget(640, 480, 512, 512));
  EXPECT_EQ(check_work_budget(640, 480, 16'281'600, 1 << 20).error(),
            "the picture is 640x480 pixels: working on it would take about 16 MB, more than the 1 MB one "
            "picture may take on this machine");
  MemoryLedger ledger([] { return machine_of(8 * kBudgetGiB); }, the_rule);
  JobMemory job(ledger);
  const std::uint64_t cost = 12 * kBudgetGiB;
  EXPECT_EQ(ledger.reserve(job, 9504, 6336, cost, true).error(),
            "the picture is 9504x6336 pixels: working on it would take about 12.9 GB, more than the 7.0 GB one "
            "picture may take on this machine");
  EXPECT_EQ(ledger.reserve(job, 9504, 6336, cost).error(),
            "the picture is 9504x6336 pixels: reading it would take about 12.9 GB, more than the 7.0 GB one "
            "picture may take on this machine");
}

TEST(PictureBudget, EnvironmentReplacesTheRuleOnlyWithAWholeNumber) {
  const std::uint64_t machine = picture_budget_bytes(read_memory_status());
  {
    testsupport::ScopedEnv unset("NIGHTLOOM_PICTURE_BUDGET_MB", nullptr);
    EXPECT_EQ(picture_budget_bytes(), machine);
  }
  {
    testsupport::ScopedEnv set("NIGHTLOOM_PICTURE_BUDGET_MB", "64");
    EXPECT_EQ(picture_budget_bytes(), 64 * kBudgetMiB);
  }
  for (const char* ignored : {"0", "", "-5", "12x", "abc"}) {
    testsupport::ScopedEnv set("NIGHTLOOM_PICTURE_BUDGET_MB", ignored);
    EXPECT_EQ(picture_budget_bytes(), machine) << ignored;
  }
}

// Pictures users bring, on machines of 8, 16 and 32 GiB: a picture is taken
// on when its road fits the machine's memory less the system's reserve.
TEST(MemoryRule, RealisticPicturesOnOrdinaryMachines) {
  constexpr std::uint64_t raw = 10;  // a mosaic's 16-bit samples and the decoder's 4-channel image
  struct Row {
    const char* picture;
    PictureShape shape;
    bool on8, on16, on32;
  };
  const Row rows[] = {
      {"24 MP colour raw", {6000, 4000, raw, 3}, true, true, true},
      {"45 MP colour raw", {8256, 5504, raw, 3}, true, true, true},
      {"61 MP colour raw", {9504, 6336, raw, 3}, true, true, true},
      {"24 MP colour FITS, 16-bit", {6000, 4000, 6, 3}, true, true, true},
      {"45 MP colour FITS, 16-bit", {8256, 5504, 6, 3}, true, true, true},
      {"61 MP colour FITS, 16-bit", {9504, 6336, 6, 3}, true, true, true},
      {"61 MP colour FITS, 32-bit float", {9504, 6336, 12, 3}, true, true, true},
      // The master a 2x drizzle of 6224 x 4168 colour frames makes, with
      // the stack's sums and weights.
      {"2x drizzle of a 26 MP colour stack", {12448, 8336, 24, 3}, false, true, true},
      {"46 MP still, 8-bit colour", {8256, 5504, 3, 3}, true, true, true},
      {"100 MP still, 8-bit colour", {12240, 8160, 3, 3}, false, true, true},
      {"100 MP still, 16-bit colour", {12240, 8160, 6, 3}, false, true, true},
  };
  for (const Row& r : rows) {
    for (const auto& [gib, admitted] : {std::pair{8, r.on8}, std::pair{16, r.on16}, std::pair{32, r.on32}}) {
      const MemoryStatus machine = machine_of(static_cast<std::uint64_t>(gib) * kBudgetGiB);
      MemoryLedger ledger([machine] { return machine; }, the_rule);
      JobMemory job(ledger);
      const auto answer = ledger.reserve(job, r.shape.width, r.shape.height, picture_cost_bytes(r.shape));
      EXPECT_EQ(answer.has_value(), admitted) << r.picture << " on " << gib << " GiB";
    }
  }
}

// Two large jobs at once: the second is refused with a sentence while the
// first holds its reservation, and taken on once the first has ended; a
// job's own later pictures of the size it holds do not count twice.
TEST(MemoryRule, ASecondLargeJobIsRefusedUntilTheFirstEnds) {
  MemoryStatus machine = machine_of(8 * kBudgetGiB);
  machine.resident_bytes = 200 * kBudgetMiB;
  MemoryLedger ledger([&machine] { return machine; }, the_rule);
  const PictureShape fits61{9504, 6336, 6, 3};
  const std::uint64_t cost = picture_cost_bytes(fits61);
  {
    JobMemory first(ledger);
    ASSERT_TRUE(ledger.reserve(first, 9504, 6336, cost).has_value());
    EXPECT_TRUE(ledger.reserve(first, 9504, 6336, cost).has_value()) << "its own frame again";
    EXPECT_EQ(ledger.reserved(), cost);
    JobMemory second(ledger);
    const auto refused = ledger.reserve(second, 9504, 6336, cost);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "the picture is 9504x6336 pixels: working on it would take about 4.7 GB, but with other work in "
              "progress only 2.1 GB of the 7.0 GB this machine can give Nightloom is free; try again when that "
              "work has finished");
    // A small picture still fits beside it.
    EXPECT_TRUE(ledger.reserve(second, 2000, 1000, picture_cost_bytes({2000, 1000, 6, 3})).has_value());
  }
  EXPECT_EQ(ledger.reserved(), 0u);
  // What the process holds counts too: a session left open of 5 GB.
  machine.resident_bytes = 5 * kBudgetGiB;
  ledger.session_opened("left open");
  JobMemory third(ledger);
  const auto open = ledger.reserve(third, 9504, 6336, cost);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(),
            "the picture is 9504x6336 pixels: working on it would take about 4.7 GB, but with the pictures already "
            "open only 1.6 GB of the 7.0 GB this machine can give Nightloom is free; close a session you no "
            "longer need, then try again");
  machine.resident_bytes = 300 * kBudgetMiB;
  EXPECT_TRUE(ledger.reserve(third, 9504, 6336, cost).has_value());
}

// A refusal for what the process holds first waits, once, for memory still
// being freed (a session just closed) and reads the facts again; a refusal
// for what other jobs reserved does not wait.
TEST(MemoryRule, WhatIsBeingFreedIsWaitedForBeforeARefusal) {
  MemoryStatus machine = machine_of(8 * kBudgetGiB);
  machine.resident_bytes = 5 * kBudgetGiB;  // a closed session on its way out
  MemoryLedger ledger([&machine] { return machine; }, the_rule);
  int waits = 0;
  auto previous = set_memory_release_waiter([&] {
    ++waits;
    machine.resident_bytes = 300 * kBudgetMiB;
  });
  const std::uint64_t cost = picture_cost_bytes({9504, 6336, 6, 3});
  JobMemory first(ledger);
  EXPECT_TRUE(ledger.reserve(first, 9504, 6336, cost).has_value());
  EXPECT_EQ(waits, 1);
  JobMemory second(ledger);
  EXPECT_FALSE(ledger.reserve(second, 9504, 6336, cost).has_value());
  EXPECT_EQ(waits, 1) << "other jobs' reservations are not waited for";
  (void)set_memory_release_waiter(std::move(previous));
}

// A reader on a job's thread reserves for the job; on a thread without a
// job account (a job's parallel frame reads) it is judged alone.
TEST(MemoryRule, ReadersReserveForTheJobOfTheirThread) {
  testsupport::ScopedEnv unset("NIGHTLOOM_PICTURE_BUDGET_MB", nullptr);
  MemoryLedger& ledger = process_memory_ledger();
  const std::uint64_t before = ledger.reserved();
  const PictureShape shape{1000, 1000, 6, 3};
  {
    JobMemory job;
    ASSERT_TRUE(check_picture_budget(shape).has_value());
    EXPECT_EQ(job.reserved(), picture_cost_bytes(shape));
    EXPECT_EQ(ledger.reserved(), before + picture_cost_bytes(shape));
  }
  EXPECT_EQ(ledger.reserved(), before);
  ASSERT_TRUE(check_picture_budget(shape).has_value());
  EXPECT_EQ(ledger.reserved(), before);
}

// What is held beside a new job: what the process held when the outstanding
// reservations began (an open session), plus the other jobs' reservations
// or their growth since, whichever is more, never both. On the 8 GiB
// machine (the rule's limit 6.5 GiB): a 20 MP colour picture held open, a
// 61 MP colour job admitted beside it, then a 24 MP colour job.
TEST(MemoryRule, OpenSessionsAndOtherJobsAddUpWithoutCountingAGrownJobTwice) {
  const std::uint64_t session = 1'360'000'000;        // the open 20 MP picture
  const std::uint64_t big = picture_cost_bytes({9504, 6336, 6, 3});
  const std::uint64_t second = picture_cost_bytes({6000, 4000, 6, 3});
  const std::uint64_t small = picture_cost_bytes({2592, 1944, 6, 3});
  const struct {
    const char* what;
    std::uint64_t resident_then;  ///< when the first job takes its picture
    std::uint64_t resident_now;   ///< when the second asks
    std::uint64_t asks;
    bool admitted;
  } cases[] = {
      {"beside an open session and a job that has not grown", session, session, second, false},
      {"the same job grown into its reservation", session, session + big, second, false},
      {"a small picture beside the grown job", session, session + big, small, true},
      {"a small picture beside the job not yet grown", session, session + 200'000'000, small, true},
      {"no session open: the second picture fits", 200'000'000, 200'000'000, second, true},
      {"no session open, a small one", 200'000'000, 200'000'000 + big, small, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStatus machine = machine_of(8 * kBudgetGiB);
    machine.resident_bytes = c.resident_then;
    MemoryLedger ledger([&machine] { return machine; }, the_rule);
    JobMemory first(ledger);
    ASSERT_TRUE(ledger.reserve(first, 9504, 6336, big).has_value());
    machine.resident_bytes = c.resident_now;
    JobMemory next(ledger);
    const auto r = ledger.reserve(next, 1, 1, c.asks);
    EXPECT_EQ(r.has_value(), c.admitted) << (r ? "" : r.error());
  }
}

// A job's room is what `reserve` accepts as its total, never its
// reservation again on top: a job that has reserved, then sizes its work by
// its room and reserves that, is admitted, and nothing more is. On the 8 GiB
// machine (the rule's limit 6.5 GiB), with an open session of 1.5 GiB and
// another job's 1 GiB beside it.
TEST(MemoryRule, AJobsRoomIsWhatReserveAcceptsAsItsTotal) {
  MemoryStatus machine = machine_of(8 * kBudgetGiB);
  machine.resident_bytes = 3 * kBudgetGiB / 2;
  MemoryLedger ledger([&machine] { return machine; }, the_rule);
  JobMemory other(ledger);
  ASSERT_TRUE(ledger.reserve(other, 1, 1, 1 * kBudgetGiB).has_value());
  JobMemory job(ledger);
  const std::uint64_t before = ledger.room(job);
  EXPECT_EQ(before, 4 * kBudgetGiB) << "the limit less the open session and the other job";
  ASSERT_TRUE(ledger.reserve(job, 1, 1, 2 * kBudgetGiB).has_value());
  // The job has grown by half its reservation.
  machine.resident_bytes = 5 * kBudgetGiB / 2;
  const std::uint64_t room = ledger.room(job);
  EXPECT_EQ(room, before) << "the reservation is part of the room, not added to it";
  EXPECT_FALSE(ledger.reserve(job, 1, 1, room + kBudgetMiB).has_value());
  EXPECT_TRUE(ledger.reserve(job, 1, 1, room).has_value());
  EXPECT_EQ(ledger.room(job), room);
}

// A refusal sends the user to wait, or to close a session, only when that
// would make room. On the 8 GiB machine (the rule's limit 6.5 GiB, "7.0 GB")
// with the program at 300 MiB when the ledger was made, a job asks for more
// after reserving `held` (or asks first, with nothing of its own).
TEST(MemoryRule, ARefusalsAdviceIsGivenOnlyWhereItWouldMakeRoom) {
  const std::string even_alone =
      "the picture is 9504x6336 pixels: working on it would take about 6.9 GB, but even with nothing else open or "
      "running only 6.7 GB of the 7.0 GB this machine can give Nightloom is free";
  /// The session open when the job asks, as the ledger hears of it.
  enum class Open {
    nothing,
    session,               ///< a session other than the job's own
    session_before_other,  ///< such a session, open (the process holding `resident`) before the other job reserved
    jobs_own,              ///< the session the job works on, and no other
  };
  const struct {
    const char* what;
    std::uint64_t held;      ///< the job's own reservation before it asks
    std::uint64_t other;     ///< another job's reservation
    std::uint64_t resident;  ///< what the process holds when the job asks
    std::uint64_t asks;
    Open open;
    std::string sentence;
  } cases[] = {
      {"alone, more than the program leaves free", 6 * kBudgetGiB, 0, 300 * kBudgetMiB,
       6 * kBudgetGiB + 400 * kBudgetMiB, Open::nothing, even_alone},
      {"another job's end would not make room", 6 * kBudgetGiB, 100 * kBudgetMiB, 300 * kBudgetMiB,
       6 * kBudgetGiB + 400 * kBudgetMiB, Open::nothing, even_alone},
      {"another job's end would make room", 0, 1 * kBudgetGiB, 300 * kBudgetMiB, 5 * kBudgetGiB + 512 * kBudgetMiB,
       Open::nothing,
       "the picture is 9504x6336 pixels: working on it would take about 5.9 GB, but with other work in progress "
       "only 5.6 GB of the 7.0 GB this machine can give Nightloom is free; try again when that work has finished"},
      {"alone, the process grown by the job's own reservation", 6 * kBudgetGiB, 0, 300 * kBudgetMiB + 6 * kBudgetGiB,
       6 * kBudgetGiB + 400 * kBudgetMiB, Open::nothing, even_alone},
      {"a picture of 5 GiB open beside the program", 0, 0, 5 * kBudgetGiB + 300 * kBudgetMiB, 4 * kBudgetGiB,
       Open::session,
       "the picture is 9504x6336 pixels: working on it would take about 4.3 GB, but with the pictures already open "
       "only 1.3 GB of the 7.0 GB this machine can give Nightloom is free; close a session you no longer need, then "
       "try again"},
      {"the job's own picture of 5 GiB open beside the program", 0, 0, 5 * kBudgetGiB + 300 * kBudgetMiB,
       4 * kBudgetGiB, Open::jobs_own,
       "the picture is 9504x6336 pixels: working on it would take about 4.3 GB, but only 1.3 GB of the 7.0 GB this "
       "machine can give Nightloom is free"},
      {"nothing open, the process grown beyond the job's own reservation", 3 * kBudgetGiB, 0,
       5 * kBudgetGiB + 300 * kBudgetMiB, 5 * kBudgetGiB, Open::nothing,
       "the picture is 9504x6336 pixels: working on it would take about 5.4 GB, but only 4.5 GB of the 7.0 GB this "
       "machine can give Nightloom is free"},
      {"nothing open, the program grown since the ledger was made", 0, 0, 800 * kBudgetMiB, 6 * kBudgetGiB,
       Open::nothing,
       "the picture is 9504x6336 pixels: working on it would take about 6.4 GB, but only 6.1 GB of the 7.0 GB this "
       "machine can give Nightloom is free"},
      {"a session of 1 GiB and another job: only closing it and that job's end together would make room", 0,
       3 * kBudgetGiB, 1324 * kBudgetMiB, 5 * kBudgetGiB + 512 * kBudgetMiB, Open::session_before_other,
       "the picture is 9504x6336 pixels: working on it would take about 5.9 GB, but with the pictures already open "
       "and other work in progress only 2.4 GB of the 7.0 GB this machine can give Nightloom is free; close a "
       "session you no longer need and try again when that work has finished"},
      {"a session of 1 GiB and no other job: closing it would make room", 0, 0, 1324 * kBudgetMiB, 6 * kBudgetGiB,
       Open::session,
       "the picture is 9504x6336 pixels: working on it would take about 6.4 GB, but with the pictures already open "
       "only 5.6 GB of the 7.0 GB this machine can give Nightloom is free; close a session you no longer need, then "
       "try again"},
      {"more than the limit", 6 * kBudgetGiB, 0, 300 * kBudgetMiB, 7 * kBudgetGiB, Open::nothing,
       "the picture is 9504x6336 pixels: working on it would take about 7.5 GB, more than the 7.0 GB one picture may "
       "take on this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStatus machine = machine_of(8 * kBudgetGiB);
    machine.resident_bytes = 300 * kBudgetMiB;
    MemoryLedger ledger([&machine] { return machine; }, the_rule);
    JobMemory job(ledger);
    if (c.open == Open::jobs_own) job.set_session("picture");
    if (c.held > 0) {
      ASSERT_TRUE(ledger.reserve(job, 9504, 6336, c.held, true).has_value());
    }
    if (c.open == Open::session_before_other) {
      machine.resident_bytes = c.resident;
      ledger.session_opened("beside");
    }
    JobMemory other(ledger);
    if (c.other > 0) {
      ASSERT_TRUE(ledger.reserve(other, 1, 1, c.other).has_value());
    }
    if (c.open == Open::session) ledger.session_opened("beside");
    if (c.open == Open::jobs_own) ledger.session_opened("picture");
    machine.resident_bytes = c.resident;
    const auto refused = ledger.reserve(job, 9504, 6336, c.asks, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.sentence);
  }
}

// The account of a job is carried into the tasks of the parallel loops it
// starts: every frame read is the job's, on whichever thread it runs.
TEST(MemoryRule, AJobsReadsAreItsOwnOnEveryThread) {
  // Each read is weighed against the limit alone too: that of the same
  // 16 GiB machine.
  testsupport::ScopedEnv limit("NIGHTLOOM_PICTURE_BUDGET_MB", "14336");
  MemoryStatus machine = machine_of(16 * kBudgetGiB);
  machine.resident_bytes = 200 * kBudgetMiB;
  MemoryLedger ledger([&machine] { return machine; }, the_rule);
  const PictureShape frame{4000, 3000, 2, 1};
  JobMemory job(ledger);
  std::atomic<int> elsewhere{0};
  par::for_each_index(64, [&](std::size_t) {
    if (JobMemory::current() != &job) elsewhere.fetch_add(1);
    if (!check_picture_budget(frame).has_value()) elsewhere.fetch_add(1000);
    // A loop started inside a task carries it on.
    par::for_each_index(4, [&](std::size_t) {
      if (JobMemory::current() != &job) elsewhere.fetch_add(1);
    });
  });
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(job.reserved(), picture_cost_bytes(frame));
  EXPECT_EQ(JobMemory::current(), &job);
}

// A command off the answering lane that decodes or builds a picture has an
// account judged as a job's: beside the other jobs' reservations, not
// against the limit alone.
TEST(MemoryRule, ATaskCommandsPictureIsWeighedBesideTheJobs) {
  constexpr std::uint64_t gb = 1'000'000'000;
  const std::uint64_t resident = read_memory_status().resident_bytes.value_or(0);
  const std::string budget_mb = std::to_string((resident + 4 * gb) >> 20);
  testsupport::ScopedEnv limit("NIGHTLOOM_PICTURE_BUDGET_MB", budget_mb.c_str());
  auto state = std::make_shared<AppState>();
  BlockingPool pool(2);
  CommandHandlers handlers = builtin_command_handlers();
  // A decode of 2 GB, as a preview of a large frame would weigh it.
  handlers["frame_preview"] = [](const CommandServices&, const CommandArgs&) -> CommandResult {
    if (JobMemory::current() == nullptr) return std::unexpected(Json("no account"));
    auto decoded = check_memory_budget(20000, 10000, 2 * gb);
    if (!decoded) return std::unexpected(Json(decoded.error()));
    return Json(true);
  };
  Dispatcher d(CommandServices{state, nullptr}, pool, std::move(handlers));
  const Json args{{"sessionId", "s"}, {"index", 0}, {"maxEdge", 0}};
  const Reply alone = d.call("frame_preview", args).get();
  EXPECT_TRUE(alone.resolved) << json::dump(alone.value);
  EXPECT_EQ(process_memory_ledger().reserved(), 0u) << "given back when the command ends";
  JobMemory other;  // another job holds 3 GB
  ASSERT_TRUE(process_memory_ledger().reserve(other, 1, 1, 3 * gb).has_value());
  const Reply beside = d.call("frame_preview", args).get();
  ASSERT_FALSE(beside.resolved);
  EXPECT_NE(json::dump(beside.value).find("with other work in progress"), std::string::npos) << json::dump(beside.value);
}

// The ledger hears of the sessions as the table stores and closes them,
// and a task command's account (and a job's account nested in it) works on
// the session the command names. Other tests may leave sessions counted in
// the process's ledger: what is checked here holds whatever they left.
TEST(MemoryRule, TheLedgerHearsWhichSessionsAreOpenAndWhichOneACommandWorksOn) {
  {
    MemoryLedger ledger([] { return machine_of(8 * kBudgetGiB); }, the_rule);
    JobMemory job(ledger);
    ledger.session_closed("never opened");
    EXPECT_FALSE(ledger.other_session_open(job)) << "an id never seen closing changes nothing";
    ledger.session_opened("twice");
    ledger.session_opened("twice");
    ledger.session_closed("twice");
    EXPECT_TRUE(ledger.other_session_open(job)) << "open once more than closed";
    ledger.session_closed("twice");
    EXPECT_FALSE(ledger.other_session_open(job));
  }

  const std::string id = "memory-rule-plumbing-session";
  MemoryLedger& ledger = process_memory_ledger();
  JobMemory elsewhere;
  elsewhere.set_session("memory-rule-plumbing-elsewhere");
  JobMemory on_it;
  on_it.set_session(id);
  const bool before = ledger.other_session_open(elsewhere);
  AppState state;
  const auto stored = [&] {
    Session session;
    session.analysis.session_id = id;
    return store_session(state, std::move(session));
  };
  ASSERT_EQ(stored(), id);
  EXPECT_TRUE(ledger.other_session_open(elsewhere));
  EXPECT_EQ(ledger.other_session_open(on_it), before) << "a job's own session is not another";
  ASSERT_EQ(stored(), id);  // replaced under the same id: not a second session
  EXPECT_TRUE(close_session(state, id));
  EXPECT_EQ(ledger.other_session_open(elsewhere), before) << "one close ends it";
  EXPECT_FALSE(close_session(state, id));
  EXPECT_EQ(ledger.other_session_open(elsewhere), before);

  // A stand-in task command tells what its account, and one nested in it,
  // work on.
  std::string account_session = "none";
  std::string nested_session = "none";
  BlockingPool pool(1);
  CommandHandlers handlers = builtin_command_handlers();
  handlers["frame_preview"] = [&](const CommandServices&, const CommandArgs&) -> CommandResult {
    const JobMemory* account = JobMemory::current();
    if (account == nullptr) return std::unexpected(Json("no account"));
    account_session = account->session();
    const JobMemory nested;
    nested_session = nested.session();
    return Json(true);
  };
  Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool, std::move(handlers));
  const Reply reply = d.call("frame_preview", Json{{"sessionId", id}, {"index", 0}, {"maxEdge", 0}}).get();
  EXPECT_TRUE(reply.resolved) << json::dump(reply.value);
  EXPECT_EQ(account_session, id);
  EXPECT_EQ(nested_session, id);
}

}  // namespace
}  // namespace nightloom
