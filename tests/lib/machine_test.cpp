#include "lib/machine.hpp"

#include <gtest/gtest.h>

#include <map>

namespace nightloom {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t GiB = 1ull << 30;

MachineProbe probe_of(std::map<std::string, std::string> files) {
  MachineProbe probe;
  probe.read_file = [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return probe;
}

const char* kStatus =
    "Name:\tnightloom\nVmPeak:\t 9999999 kB\nVmHWM:\t  3145728 kB\nVmRSS:\t  2621440 kB\n";
const char* kMeminfo =
    "MemTotal:       16777216 kB\nMemFree:         1000000 kB\nMemAvailable:    5242880 kB\n";

TEST(Machine, ReadsProcessAndMachineMemory) {
  auto m = read_memory_status(probe_of({{"/proc/self/status", kStatus},
                                        {"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/user.slice\n"},
                                        {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}}));
  EXPECT_EQ(m.resident_bytes, 2621440 * KiB);
  EXPECT_EQ(m.peak_resident_bytes, 3 * GiB);
  EXPECT_EQ(m.total_bytes, 16 * GiB);
  EXPECT_EQ(m.available_bytes, 5 * GiB);
}

TEST(Machine, CgroupV2LimitCapsTotalAndFree) {
  auto m = read_memory_status(probe_of({{"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/box\n"},
                                        {"/sys/fs/cgroup/box/memory.max", "4294967296\n"},
                                        {"/sys/fs/cgroup/box/memory.current", "3221225472\n"}}));
  EXPECT_EQ(m.total_bytes, 4 * GiB);
  EXPECT_EQ(m.available_bytes, 1 * GiB);
  EXPECT_EQ(m.resident_bytes, std::nullopt);
  EXPECT_EQ(m.peak_resident_bytes, std::nullopt);
}

TEST(Machine, CgroupInContainerFallsBackToMountRoot) {
  auto m = read_memory_status(probe_of({{"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/docker/abc\n"},
                                        {"/sys/fs/cgroup/memory.max", "2147483648"}}));
  EXPECT_EQ(m.total_bytes, 2 * GiB);
  EXPECT_EQ(m.available_bytes, 2 * GiB);  // capped by the total, no usage known
}

TEST(Machine, CgroupV1Limit) {
  auto v1 = probe_of({{"/proc/meminfo", kMeminfo},
                      {"/proc/self/cgroup", "4:cpu,cpuacct:/\n3:memory:/grp\n"},
                      {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "8589934592\n"},
                      {"/sys/fs/cgroup/memory/grp/memory.usage_in_bytes", "8589934592\n"}});
  auto m = read_memory_status(v1);
  EXPECT_EQ(m.total_bytes, 8 * GiB);
  EXPECT_EQ(m.available_bytes, 0u);
  // The "unlimited" value of v1 is no limit.
  auto unlimited = read_memory_status(
      probe_of({{"/proc/meminfo", kMeminfo},
                {"/proc/self/cgroup", "3:memory:/\n"},
                {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}}));
  EXPECT_EQ(unlimited.total_bytes, 16 * GiB);
}

TEST(Machine, LimitAboveMachineMemoryIsIgnored) {
  auto m = read_memory_status(probe_of({{"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/\n"},
                                        {"/sys/fs/cgroup/memory.max", "68719476736\n"}}));
  EXPECT_EQ(m.total_bytes, 16 * GiB);
  EXPECT_EQ(m.available_bytes, 5 * GiB);
}

TEST(Machine, MissingOrBrokenFilesLeaveFieldsAbsent) {
  auto none = read_memory_status(probe_of({}));
  EXPECT_FALSE(none.resident_bytes || none.peak_resident_bytes || none.available_bytes ||
               none.total_bytes);
  auto broken = read_memory_status(probe_of({{"/proc/self/status", "VmRSS: lots kB\nVmHWM: 5 kB\n"},
                                             {"/proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 5 kB\n"}}));
  EXPECT_EQ(broken.resident_bytes, std::nullopt);
  EXPECT_EQ(broken.peak_resident_bytes, std::nullopt);
  EXPECT_EQ(broken.total_bytes, std::nullopt);  // a total of 0 is unknown
  EXPECT_EQ(broken.available_bytes, std::nullopt);
  // A key must match whole: "VmRSSx" is not VmRSS.
  auto prefix = read_memory_status(probe_of({{"/proc/self/status", "VmRSSx: 5 kB\nVmHWM: 5 kB\n"}}));
  EXPECT_EQ(prefix.resident_bytes, std::nullopt);
}

TEST(Machine, SystemProbeReadsThisProcess) {
  auto m = read_memory_status();
  ASSERT_TRUE(m.resident_bytes);
  ASSERT_TRUE(m.peak_resident_bytes);
  EXPECT_GT(*m.resident_bytes, 0u);
  EXPECT_GE(*m.peak_resident_bytes, *m.resident_bytes);
  ASSERT_TRUE(m.total_bytes);
  if (m.available_bytes) {
    EXPECT_LE(*m.available_bytes, *m.total_bytes);
  }
}

}  // namespace
}  // namespace nightloom
