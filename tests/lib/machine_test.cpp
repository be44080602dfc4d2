/*
 * Checks the readings of memory, free disk space and processor count, mostly against made-up
 * machines. A MachineProbe carries replaceable callbacks: probe_of serves file texts from a map,
 * and VolumeProbe gives fixed volume statistics and records the paths it was asked about. Memory
 * and volume facts that cannot be read come back as nullopt, whereas the processor count falls
 * back to 1. Calls without a probe read the real machine, so those checks use relations and loose
 * bounds, not exact sizes.
 */
#include "lib/machine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

// The kB in the proc files means 1024 bytes, so parsed figures are multiplied by this.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t kMachineGiB = 1ull << 30;

// The map is moved into the callback, so the probe owns its files and does not depend on the
// caller's temporary. A path that is not in the map acts as a file that cannot be read.
MachineProbe probe_of(std::map<std::string, std::string> files) {
  MachineProbe probe;
  probe.read_file = [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return probe;
}

// VmPeak is a decoy: the peak must come from VmHWM, 3145728 kB or 3 GiB. The tabs and padding must
// be skipped.
const char* kStatus =
    "Name:\tnightloom\nVmPeak:\t 9999999 kB\nVmHWM:\t  3145728 kB\nVmRSS:\t  2621440 kB\n";
// 16 GiB in total and 5 GiB available. MemFree is there to show that it is not taken for the
// available figure.
const char* kMeminfo =
    "MemTotal:       16777216 kB\nMemFree:         1000000 kB\nMemAvailable:    5242880 kB\n";

TEST(Machine, ReadsProcessAndMachineMemory) {
  // The path after "0::" is appended to /sys/fs/cgroup to find the group's files. The word "max"
  // means no limit, so the machine's own figures stand.
  auto m = read_memory_status(probe_of({{"/proc/self/status", kStatus},
                                        {"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/user.slice\n"},
                                        {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}}));
  EXPECT_EQ(m.resident_bytes, 2621440 * KiB);
  EXPECT_EQ(m.peak_resident_bytes, 3 * kMachineGiB);
  EXPECT_EQ(m.total_bytes, 16 * kMachineGiB);
  EXPECT_EQ(m.available_bytes, 5 * kMachineGiB);
}

TEST(Machine, CgroupV2LimitCapsTotalAndFree) {
  // The limit is 4 GiB and 3 GiB of it is used, so 1 GiB is left, less than the 5 GiB the machine
  // reports.
  auto m = read_memory_status(probe_of({{"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/box\n"},
                                        {"/sys/fs/cgroup/box/memory.max", "4294967296\n"},
                                        {"/sys/fs/cgroup/box/memory.current", "3221225472\n"}}));
  EXPECT_EQ(m.total_bytes, 4 * kMachineGiB);
  EXPECT_EQ(m.available_bytes, 1 * kMachineGiB);
  EXPECT_EQ(m.resident_bytes, std::nullopt);
  EXPECT_EQ(m.peak_resident_bytes, std::nullopt);
}

TEST(Machine, CgroupInContainerFallsBackToMountRoot) {
  // Inside a container the path named in /proc/self/cgroup may not exist under the mount, so the
  // limit is looked for at the mount root too.
  auto m = read_memory_status(probe_of({{"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/docker/abc\n"},
                                        {"/sys/fs/cgroup/memory.max", "2147483648"}}));
  EXPECT_EQ(m.total_bytes, 2 * kMachineGiB);
  EXPECT_EQ(m.available_bytes, 2 * kMachineGiB);  // capped by the total, no usage known
}

TEST(Machine, CgroupV1Limit) {
  // Version 1 has one line per controller; the memory line has to be picked out, and its files
  // have other names than in version 2.
  auto v1 = probe_of({{"/proc/meminfo", kMeminfo},
                      {"/proc/self/cgroup", "4:cpu,cpuacct:/\n3:memory:/grp\n"},
                      {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "8589934592\n"},
                      {"/sys/fs/cgroup/memory/grp/memory.usage_in_bytes", "8589934592\n"}});
  auto m = read_memory_status(v1);
  EXPECT_EQ(m.total_bytes, 8 * kMachineGiB);
  // Usage equal to the limit is a known 0, not an unknown value.
  EXPECT_EQ(m.available_bytes, 0u);
  // The "unlimited" value of v1 is no limit.
  auto unlimited = read_memory_status(
      probe_of({{"/proc/meminfo", kMeminfo},
                {"/proc/self/cgroup", "3:memory:/\n"},
                {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}}));
  // That value is 2^63 - 4096, far above the machine's 16 GiB.
  EXPECT_EQ(unlimited.total_bytes, 16 * kMachineGiB);
}

TEST(Machine, LimitAboveMachineMemoryIsIgnored) {
  // 64 GiB is allowed on a 16 GiB machine, so the smaller, physical figure wins.
  auto m = read_memory_status(probe_of({{"/proc/meminfo", kMeminfo},
                                        {"/proc/self/cgroup", "0::/\n"},
                                        {"/sys/fs/cgroup/memory.max", "68719476736\n"}}));
  EXPECT_EQ(m.total_bytes, 16 * kMachineGiB);
  EXPECT_EQ(m.available_bytes, 5 * kMachineGiB);
}

TEST(Machine, MissingOrBrokenFilesLeaveFieldsAbsent) {
  auto none = read_memory_status(probe_of({}));
  EXPECT_FALSE(none.resident_bytes || none.peak_resident_bytes || none.available_bytes ||
               none.total_bytes);
  auto broken = read_memory_status(probe_of({{"/proc/self/status", "VmRSS: lots kB\nVmHWM: 5 kB\n"},
                                             {"/proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 5 kB\n"}}));
  EXPECT_EQ(broken.resident_bytes, std::nullopt);
  // VmHWM itself is readable here, but the peak is given only together with a resident size.
  // Available memory depends on the total in the same way.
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
  // Available memory may be unknown on a real machine, so it is compared only when present.
  if (m.available_bytes) {
    EXPECT_LE(*m.available_bytes, *m.total_bytes);
  }
}

// A probe whose volume statistics are given and that records what it was
// asked about.
struct VolumeProbe {
  std::vector<std::string> asked;
  VolumeStats stats;
  MachineProbe probe() {
    MachineProbe p;
    // The callback points back to this object, so the VolumeProbe must outlive the probes it
    // makes.
    p.volume_stats = [this](const std::string& path) -> std::optional<VolumeStats> {
      asked.push_back(path);
      return stats;
    };
    return p;
  }
};

TEST(FreeSpace, DeepMissingPathReportsTheNearestExistingAncestor) {
  testsupport::TempDir dir;
  VolumeProbe v;
  // 1000 free blocks of 4096 bytes make 4096000; the last field marks the volume as read-only.
  v.stats = {1000, 4096, false};
  const std::string deep = (dir.path() / "a" / "b" / "c" / "out.fits").string();
  EXPECT_EQ(free_space_at(deep, v.probe()), 4096000u);
  // Exactly one question is expected: missing folders are passed over by looking at the real file
  // system, without asking for their volume.
  EXPECT_EQ(v.asked, std::vector<std::string>{dir.path().string()});
  // Under a missing top folder the root's volume answers.
  v.asked.clear();
  EXPECT_TRUE(free_space_at("/nightloom-missing-top/x/y", v.probe()));
  EXPECT_EQ(v.asked, std::vector<std::string>{"/"});
  // With the real file system the answers agree with the ancestor's.
  const auto here = free_space_at(dir.path().string());
  ASSERT_TRUE(here);
  const auto below = free_space_at(deep);
  ASSERT_TRUE(below);
  // Other processes may write meanwhile; the same volume is within a few MiB.
  const std::uint64_t diff = *here > *below ? *here - *below : *below - *here;
  EXPECT_LT(diff, 64ull << 20);
}

TEST(FreeSpace, SixtyFourBitProductAndUnknowns) {
  VolumeProbe v;
  // 2^33 blocks of 64 KiB: 512 TiB, far past 32 bits.
  v.stats = {1ull << 33, 1ull << 16, false};
  EXPECT_EQ(free_space_at("/", v.probe()), 1ull << 49);
  // The true product is 2^65 - 4. Wrapped to 64 bits it would be 2^64 - 4, close to the maximum,
  // so only an exact comparison tells saturation from wrapping.
  v.stats = {UINT64_MAX / 2, 4, false};
  EXPECT_EQ(free_space_at("/", v.probe()), UINT64_MAX);  // saturates
  // No existing ancestor (a relative path runs out of parents), a zero byte,
  // or a volume that cannot be asked: unknown.
  EXPECT_EQ(free_space_at("nightloom-missing-rel/x", v.probe()), std::nullopt);
  // The explicit length keeps the zero byte in the string. A C file call would stop at it and
  // answer for /tmp/a instead.
  EXPECT_EQ(free_space_at(std::string("/tmp/a\0b", 9), v.probe()), std::nullopt);
  MachineProbe silent;
  silent.volume_stats = [](const std::string&) -> std::optional<VolumeStats> { return std::nullopt; };
  EXPECT_EQ(free_space_at("/", silent), std::nullopt);
  // A probe with no callbacks set also answers unknown.
  EXPECT_EQ(free_space_at("/", MachineProbe{}), std::nullopt);
}

TEST(FreeSpace, ReadOnlyVolumes) {
  VolumeProbe v;
  v.stats = {1, 1, true};
  EXPECT_EQ(is_read_only_volume("/missing/deep", v.probe()), true);
  v.stats.read_only = false;
  // Comparing with false, instead of using EXPECT_FALSE, keeps an unknown answer from passing as
  // writable.
  EXPECT_EQ(is_read_only_volume("/missing/deep", v.probe()), false);
  // The real temporary folder is writable.
  testsupport::TempDir dir;
  EXPECT_EQ(is_read_only_volume(dir.path().string()), false);
}

TEST(Processors, ConfiguredCountIsAtLeastOne) {
  MachineProbe p;
  // Zero, a negative count and no answer all become 1, so callers can divide work by the result.
  for (auto [reported, expected] : std::vector<std::pair<std::optional<long>, unsigned>>{
           {8, 8u}, {1, 1u}, {0, 1u}, {-1, 1u}, {std::nullopt, 1u}}) {
    p.configured_processors = [r = reported] { return r; };
    EXPECT_EQ(configured_processor_count(p), expected);
  }
  EXPECT_EQ(configured_processor_count(MachineProbe{}), 1u);
  EXPECT_GE(configured_processor_count(), 1u);
}

}  // namespace
}  // namespace nightloom
