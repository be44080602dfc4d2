#include "lib/memory_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace nightloom {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

MemoryStatus machine_of(std::optional<std::uint64_t> total,
                        std::optional<std::uint64_t> available = std::nullopt) {
  MemoryStatus m;
  m.total_bytes = total;
  m.available_bytes = available;
  return m;
}

TEST(PictureBudget, AQuarterOfTheMachinesMemoryWithAFloor) {
  struct Case {
    const char* what;
    MemoryStatus status;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {"24 GiB machine", machine_of(24 * GiB), 6 * GiB},
      {"free memory does not move it", machine_of(24 * GiB, 1 * GiB), 6 * GiB},
      {"16 GiB machine", machine_of(16 * GiB), 4 * GiB},
      {"small group limit: the floor", machine_of(512 * MiB), 256 * MiB},
      {"unknown memory: 8 GB assumed", machine_of(std::nullopt), 2'000'000'000},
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
  EXPECT_EQ(picture_budget_bytes(read_memory_status(probe)), 1 * GiB);
}

TEST(PictureBudget, CostCountsDecodingThePlanesAndTheFirstCopies) {
  struct Case {
    PictureShape shape;
    std::uint64_t cost;
  };
  const Case cases[] = {
      // 16 pixels x (4 stored + 4 x (1 plane + 6 copy planes)).
      {{4, 4, 4, 1}, 16 * 32},
      {{2, 3, 6, 3}, 6 * (6 + 4 * 9)},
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
  const auto refused = check_picture_budget(sparse_fits, 6 * GiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the picture is 60000x60000 pixels: reading it would take about 115.2 GB, more than "
            "the 6.4 GB one picture may take on this machine");
  // A large honest master fits a 24 GiB machine's budget: 8192 x 8192 floats.
  EXPECT_TRUE(check_picture_budget({8192, 8192, 4, 3}, picture_budget_bytes(machine_of(24 * GiB))));
  // Exactly the budget is allowed.
  EXPECT_TRUE(check_picture_budget({4, 4, 4, 1}, 512));
  EXPECT_FALSE(check_picture_budget({4, 4, 4, 1}, 511));
  EXPECT_EQ(describe_bytes(999), "999 bytes");
  EXPECT_EQ(describe_bytes(1'500'000), "2 MB");
  EXPECT_EQ(describe_bytes(6 * GiB), "6.4 GB");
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
  EXPECT_EQ(check_memory_budget(60000, 60000, picture_cost_bytes(shape), 6 * GiB).error(),
            check_picture_budget(shape, 6 * GiB).error());
}

TEST(PictureBudget, EnvironmentReplacesTheRuleOnlyWithAWholeNumber) {
  const std::uint64_t machine = picture_budget_bytes(read_memory_status());
  {
    testsupport::ScopedEnv unset("NIGHTLOOM_PICTURE_BUDGET_MB", nullptr);
    EXPECT_EQ(picture_budget_bytes(), machine);
  }
  {
    testsupport::ScopedEnv set("NIGHTLOOM_PICTURE_BUDGET_MB", "64");
    EXPECT_EQ(picture_budget_bytes(), 64 * MiB);
  }
  for (const char* ignored : {"0", "", "-5", "12x", "abc"}) {
    testsupport::ScopedEnv set("NIGHTLOOM_PICTURE_BUDGET_MB", ignored);
    EXPECT_EQ(picture_budget_bytes(), machine) << ignored;
  }
}

}  // namespace
}  // namespace nightloom
