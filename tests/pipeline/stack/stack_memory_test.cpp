// What a stacking run is priced at on its roads: the calibration masters'
// building and its load batch, the masters beside the pass and not beside
// the finishing, and a multi-filter session's roads.
#include "pipeline/stack/stack_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/estimate_run.hpp"
#include "support/temp_dir.hpp"
#include "pipeline/stack/stack_filters.hpp"
#include "pipeline/stack/stack_session.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A machine of 16 GB and eight processors.
StackMachine sixteen_gigabyte_machine() {
  StackMachine machine;
  machine.memory.total_bytes = 16 * kGiB;
  machine.processors = 8;
  machine.pool_threads = 8;
  return machine;
}

// A 24 MP grey session of `selected` lights.
CreateImageFacts grey_24mp_session(std::uint64_t selected) {
  CreateImageFacts facts;
  facts.width = 6000;
  facts.height = 4000;
  facts.selected = selected;
  return facts;
}

// Ten 36 MP colour calibration files a list, debayered on read: every list
// goes to bands, and eight whole frames decoded beside the bands would not
// fit in 8 GB.
CalibrationListShape colour_list() {
  return CalibrationListShape{.width = 7360, .height = 4912, .planes = 3, .files = 10, .mosaic = true};
}

TEST(MastersRoad, TheLoadBatchNarrowsToWhatTheJobMayTake) {
  const std::vector<CalibrationListShape> lists(3, colour_list());
  const std::uint64_t master = 7360ull * 4912 * 12;
  struct Case {
    const char* what;
    std::uint64_t room;
    std::uint64_t processors;
    std::size_t least, most;  // every list's batch within these
    bool fits;                // the building stays within the room
  } const cases[] = {
      {"plenty of memory: the processors decide", 64 * kGiB, 8, 8, 8, true},
      {"four processors", 64 * kGiB, 4, 4, 4, true},
      {"one processor still loads two", 64 * kGiB, 1, 2, 2, true},
      {"what an 8 GB machine may take", 6656 * kMiB, 8, 1, 7, true},
      {"less than the bands: one file at a time, and over the room", 2 * kGiB, 8, 1, 1, false},
  };
  for (const Case& c : cases) {
    const MastersRoad road = masters_road(lists, c.room, c.processors);
    ASSERT_EQ(road.batches.size(), 3u) << c.what;
    for (const std::size_t batch : road.batches) {
      EXPECT_GE(batch, c.least) << c.what;
      EXPECT_LE(batch, c.most) << c.what;
    }
    EXPECT_EQ(road.held_bytes, 3 * master) << c.what;
    EXPECT_EQ(road.peak_bytes <= c.room, c.fits) << c.what << ": peak " << road.peak_bytes / kMiB << " MiB";
  }
  // Each later list's building holds the masters built before it, so its
  // batch is never larger.
  const MastersRoad tight = masters_road(lists, 6656 * kMiB, 8);
  EXPECT_GE(tight.batches[0], tight.batches[2]);
  // A small grey list is held whole: its loads add only their decoding.
  const CalibrationListShape grey{.width = 1000, .height = 800, .planes = 1, .files = 10, .mosaic = false};
  EXPECT_EQ(master_load_batch(grey, 0, 1 * kGiB, 8), 8u);
  EXPECT_LT(masters_road(std::vector<CalibrationListShape>{grey}, 1 * kGiB, 8).peak_bytes, 200 * kMiB);
}

TEST(StackRoad, MastersAreCountedBesideThePassNotBesideTheFinishing) {
  StackMachine machine = sixteen_gigabyte_machine();
  machine.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_DEFER_STYLES") return std::string("1");
    return std::nullopt;
  };
  const std::vector<CalibrationListShape> lists(3, colour_list());
  const StackRoad plain = stack_road(7360, 4912, true, 1.0f, 6, 0, machine);
  const StackRoad calibrated = stack_road(7360, 4912, true, 1.0f, 6, 0, machine, lists, 14 * kGiB);
  const std::uint64_t pass =
      stack_pass_bytes(7360, 4912, 3, calibrated.frames_in_flight, calibrated.frames_read);
  const std::uint64_t finish = stack_finish_bytes(7360, 4912, 3, calibrated.full_looks);
  EXPECT_EQ(calibrated.masters.batches.size(), 3u);
  EXPECT_EQ(stack_road_bytes(calibrated),
            std::max({calibrated.masters.peak_bytes, pass + calibrated.masters.held_bytes, finish}));
  EXPECT_GT(stack_road_bytes(calibrated), stack_road_bytes(plain));
  EXPECT_EQ(stack_road_bytes(plain), std::max(pass, finish));
}

TEST(StackRoad, TheLightsInFlightAreTheBatchReadAndTheBatchWaiting) {
  // Five lights read at once cost five lights being made; sixteen in flight
  // are eight being read and eight aligned, waiting for the cache.
  const std::uint64_t pixels = 4240ull * 2832;
  const std::uint64_t fixed = stack_pass_bytes(0, 0, 3, 1, 1);
  EXPECT_EQ((stack_pass_bytes(4240, 2832, 3, 5, 8) - fixed) / pixels, 32u + 5 * 16);
  EXPECT_EQ((stack_pass_bytes(4240, 2832, 3, 16, 8) - fixed) / pixels, 32u + 8 * 16 + 8 * 13);
  EXPECT_EQ((stack_pass_bytes(4240, 2832, 1, 16, 8) - fixed) / pixels, 16u + 8 * 8 + 8 * 5);
}

// The looks a run defers follow the pool's threads of the machine it is
// given, for the run's decision and the road's price alike, whatever the
// pool of the process that runs it: a 4 MP grey stack on 16 GiB is finished
// in full with eight threads and defers with four. The real machine reads
// its pool's threads once, when it is made.
TEST(StackRoad, TheLooksDeferredFollowThePoolOfTheMachineGiven) {
  const par::ThreadLimit live(1);
  StackMachine machine = sixteen_gigabyte_machine();
  for (const std::uint64_t threads : {8u, 4u}) {
    SCOPED_TRACE(threads);
    machine.pool_threads = threads;
    const std::uint64_t full = threads > 4 ? 3 : 1;
    EXPECT_EQ(defer_facts(machine, 0).pool_threads, threads);
    EXPECT_EQ(defer_other_looks(2400, 1600, 1, defer_facts(machine, 0)), full == 1);
    EXPECT_EQ(stack_road(2400, 1600, false, 1.0f, 10, 0, machine).full_looks, full);
  }
  EXPECT_EQ(StackMachine::system().pool_threads, 1u);
}

TEST(CalibrationShapes, EachListAsItsFirstReadableFileIsRead) {
  ts::TempDir dir;
  const auto light = [&](const std::string& name, std::size_t w, std::size_t h, bool mosaic) {
    const fs::path path = dir.path() / name;
    EXPECT_TRUE(ts::write_star_light(path, {.width = w, .height = h, .channels = 1, .mosaic = mosaic}));
    return path.string();
  };
  CalibrationSet set;
  set.bias = {(dir.path() / "missing.fits").string(), light("bias.fits", 64, 48, true), light("b2.fits", 64, 48, true)};
  set.flats = {light("flat.fits", 80, 60, false)};
  const std::vector<CalibrationListShape> shapes = calibration_list_shapes(set);
  ASSERT_EQ(shapes.size(), 2u) << "no darks, no master";
  EXPECT_EQ(shapes[0].width, 64u);
  EXPECT_EQ(shapes[0].planes, 3u) << "a mosaic is debayered on read";
  EXPECT_TRUE(shapes[0].mosaic);
  EXPECT_EQ(shapes[0].files, 3u) << "every path counts, readable or not";
  EXPECT_EQ(shapes[1].width, 80u);
  EXPECT_EQ(shapes[1].planes, 1u);
  EXPECT_FALSE(shapes[1].mosaic);
  EXPECT_EQ(shapes[0].sample_bytes, 2u) << "a 16-bit mosaic";
  EXPECT_EQ(shapes[1].sample_bytes, 4u) << "32-bit float samples";
  EXPECT_EQ(shapes[0].list, 0u) << "bias frames";
  EXPECT_EQ(shapes[1].list, 2u) << "flats";
  // A grey list's files hold their samples as stored beside their floats:
  // 16-bit files less than float ones.
  CalibrationListShape sixteen{.width = 9504, .height = 6336, .planes = 1, .files = 10, .sample_bytes = 2};
  CalibrationListShape floats = sixteen;
  floats.sample_bytes = 4;
  const std::uint64_t files = 8;
  EXPECT_EQ(masters_road(std::vector<CalibrationListShape>{floats}, 64 * kGiB, 8).peak_bytes -
                masters_road(std::vector<CalibrationListShape>{sixteen}, 64 * kGiB, 8).peak_bytes,
            files * 2 * 9504 * 6336);
}

TEST(CreateImageCost, AMultiFilterSessionIsPricedOnItsColourRoads) {
  const StackMachine machine = sixteen_gigabyte_machine();
  CreateImageFacts facts = grey_24mp_session(8);
  const CreateImageCost grey = create_image_cost(facts, ProcessOptions{}, machine, 14 * kGiB);
  facts.multi_filter = true;
  facts.groups = {{"B", {6, 7}}, {"G", {4, 5}}, {"L", {0, 1}}, {"R", {2, 3}}};
  const CreateImageCost lrgb = create_image_cost(facts, ProcessOptions{}, machine, 14 * kGiB);
  EXPECT_EQ(lrgb.width, 6000u);
  EXPECT_EQ(lrgb.height, 4000u);
  // The composition's colour finishing beside the last filter's results.
  EXPECT_GE(lrgb.bytes, finishing_cost_bytes(6000, 4000, 3) + finished_run_kept_bytes(6000, 4000, 1, 1));
  EXPECT_GT(lrgb.bytes, grey.bytes);
}

TEST(CreateImageCost, FiltersThatFillOneColourArePricedAsTheFilterFinishedAlone) {
  const StackMachine machine = sixteen_gigabyte_machine();
  const CreateImageFacts one_filter = grey_24mp_session(2);
  CreateImageFacts facts = grey_24mp_session(4);
  facts.multi_filter = true;
  const std::uint64_t composition = finishing_cost_bytes(6000, 4000, 3) + finished_run_kept_bytes(6000, 4000, 1, 1);
  ProcessOptions drizzled;
  drizzled.drizzle = DrizzleOptions{};
  drizzled.drizzle->scale = 2.0f;

  // R and G fill two colours and are composed; L and R fill one.
  facts.groups = {{"G", {2, 3}}, {"R", {0, 1}}};
  EXPECT_GE(create_image_cost(facts, ProcessOptions{}, machine, 14 * kGiB).bytes, composition);
  facts.groups = {{"L", {0, 1}}, {"R", {2, 3}}};
  const CreateImageCost plain = create_image_cost(facts, ProcessOptions{}, machine, 14 * kGiB);
  EXPECT_LT(plain.bytes, composition);
  EXPECT_GE(plain.bytes, create_image_cost(one_filter, ProcessOptions{}, machine, 14 * kGiB).bytes +
                             finished_run_kept_bytes(6000, 4000, 1, 1));
  // The filter finished alone takes the job's drizzle; the channels don't.
  const CreateImageCost fine = create_image_cost(facts, drizzled, machine, 14 * kGiB);
  EXPECT_EQ(fine.width, 12000u);
  EXPECT_GE(fine.bytes, create_image_cost(one_filter, drizzled, machine, 14 * kGiB).bytes);
}

}  // namespace
}  // namespace nightloom::pipeline
