/*
 * Gathers memory, volume and processor facts from Linux as numbers that may be absent. Most
 * questions come in two forms: the short one builds the system probe and passes it to the one that
 * holds the rules. Memory figures are parsed from the proc texts and then cut down to the control
 * group's limit, while volume questions first climb to a path that exists. nearest_existing_path
 * and system_processor_count ask the system directly, whatever probe is in use. Nothing is kept
 * between calls, so each answer is read afresh.
 */
#include "lib/machine.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "util/numeric.hpp"
#include "util/text.hpp"

namespace nightloom {

namespace {

using text::trim;

// The proc files write "kB" but count in units of 1024 bytes.
constexpr std::uint64_t kKiB = 1024;

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // One-value files end in a newline, which the whole-text test below would refuse.
  s = trim(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits must fill the whole text: "", "12x", "-1" and a number too large for 64 bits all
  // give none.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "Key:   12345 kB" lines of /proc/self/status and /proc/meminfo, in bytes.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; `pos` then passes the size and
    // the loop stops.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // The length is tested first so that reading the character after the key stays in range. The
    // colon keeps a key from matching a longer one that begins with it.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    std::string_view value = trim(line.substr(key.size() + 1));
    std::uint64_t multiplier = 1;
    // "12345 kB" becomes 12345 x 1024 = 12641280 bytes; a value without the unit is taken as it
    // stands.
    if (value.ends_with("kB")) {
      value = trim(value.substr(0, value.size() - 2));
      multiplier = kKiB;
    }
    auto n = parse_u64(value);
    // The first line with the key decides: if its value cannot be parsed, no later line is tried.
    if (!n) return std::nullopt;
    if (*n > UINT64_MAX / multiplier) return UINT64_MAX;
    return *n * multiplier;
  }
  return std::nullopt;
}

// The memory limit and use of the process's control group, when it is capped.
struct GroupMemory {
  std::uint64_t limit = 0;
  // Absent when the use cannot be read or parsed; the limit still counts then.
  std::optional<std::uint64_t> usage;
};

std::optional<GroupMemory> group_memory(const MachineProbe& probe) {
  auto membership = probe.read_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::istringstream lines(*membership);
  std::string line;
  std::optional<std::string> v2_path;
  std::optional<std::string> v1_path;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    const auto a = line.find(':');
    // With no first colon, `b` is npos as well, so the one test below skips both kinds of
    // malformed line.
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, a);
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    // Everything after the second colon, so a path may itself contain colons.
    const std::string path = line.substr(b + 1);
    // The v2 line looks like "0::/a". A v1 line such as "5:cpu,memory:/a" goes to the other
    // branch, which looks for the exact name "memory" between the commas.
    if (id == "0" && controllers.empty()) {
      v2_path = path;
    } else {
      std::string_view rest = controllers;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == "memory") v1_path = path;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // The group's own folder, then the mount root (inside a container the
  // namespace's root is mounted in place of the host's path).
  auto read_first = [&](const std::string& base, const std::string& path,
                        const std::string& file) -> std::optional<std::string> {
    // The root path becomes empty, so that joining gives one slash and the mount root is not tried
    // twice.
    const std::string rel = (path.empty() || path == "/") ? "" : path;
    if (auto t = probe.read_file(base + rel + "/" + file)) return t;
    if (!rel.empty()) return probe.read_file(base + "/" + file);
    return std::nullopt;
  };
  // v1 goes first when its memory controller is listed. If it sets no usable limit, control falls
  // through to v2 instead of answering "not capped" at once.
  if (v1_path) {
    const std::string base = "/sys/fs/cgroup/memory";
    auto limit_text = read_first(base, *v1_path, "memory.limit_in_bytes");
    if (limit_text) {
      auto limit = parse_u64(*limit_text);
      // v1 writes a huge page-rounded number for "no limit".
      if (limit && *limit > 0 && *limit < (std::uint64_t{1} << 62)) {
        GroupMemory g{*limit, std::nullopt};
        if (auto u = read_first(base, *v1_path, "memory.usage_in_bytes")) g.usage = parse_u64(*u);
        return g;
      }
    }
  }
  if (v2_path) {
    const std::string base = "/sys/fs/cgroup";
    auto limit_text = read_first(base, *v2_path, "memory.max");
    // "max" is how v2 writes "no limit".
    if (limit_text && trim(*limit_text) != "max") {
      auto limit = parse_u64(*limit_text);
      if (limit && *limit > 0) {
        GroupMemory g{*limit, std::nullopt};
        if (auto u = read_first(base, *v2_path, "memory.current")) g.usage = parse_u64(*u);
        return g;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

MachineProbe MachineProbe::system() {
  MachineProbe probe;
  probe.read_file = [](const std::string& path) { return text::read_file(path); };
  probe.volume_stats = [](const std::string& path) -> std::optional<VolumeStats> {
    struct statvfs st {};
    // A failed call makes the volume unknown, which callers can tell apart from a full one.
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return VolumeStats{static_cast<std::uint64_t>(st.f_bavail),
                       static_cast<std::uint64_t>(st.f_frsize), (st.f_flag & ST_RDONLY) != 0};
  };
  probe.configured_processors = []() -> std::optional<long> {
    // The CPUs this process may run on (a container or taskset narrows them),
    // else the CPUs the system is configured with.
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's CPU mask is larger than `cpu_set_t`; the configured count then
    // stands in.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      const int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    const long n = ::sysconf(_SC_NPROCESSORS_CONF);
    if (n < 0) return std::nullopt;
    return n;
  };
  return probe;
}

MemoryStatus read_memory_status() { return read_memory_status(MachineProbe::system()); }

MemoryStatus read_memory_status(const MachineProbe& probe) {
  MemoryStatus out;
  if (auto status = probe.read_file("/proc/self/status")) {
    out.resident_bytes = kib_field(*status, "VmRSS");
    out.peak_resident_bytes = kib_field(*status, "VmHWM");
    // Both come from one read; one without the other is not trusted.
    if (!out.resident_bytes || !out.peak_resident_bytes) {
      out.resident_bytes.reset();
      out.peak_resident_bytes.reset();
    }
  }
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  if (auto meminfo = probe.read_file("/proc/meminfo")) {
    total = kib_field(*meminfo, "MemTotal");
    available = kib_field(*meminfo, "MemAvailable");
  }
  // A total of 0 counts as unknown. The available figure is then left out too, because both are
  // written only inside the block below.
  if (total == std::uint64_t{0}) total.reset();
  if (total) {
    // A limit at or above the machine's memory changes nothing, and the group's use is then
    // ignored. With 16 GiB in the machine, 8 GiB available, a limit of 4 GiB and 3 GiB used, the
    // answer is 4 GiB in total and 1 GiB available.
    if (auto group = group_memory(probe); group && group->limit < *total) {
      total = group->limit;
      // Inside the group, what is free is what the group may still take.
      if (group->usage) {
        const std::uint64_t room = num::sat_sub(group->limit, *group->usage);
        available = available ? std::min(*available, room) : room;
      }
    }
    // Still needed when the group's use is unknown: 8 GiB available under a 4 GiB limit becomes 4
    // GiB.
    if (available) available = std::min(*available, *total);
    out.total_bytes = total;
    out.available_bytes = available;
  }
  return out;
}

std::optional<std::string> nearest_existing_path(const std::string& path) {
  // A path with a zero byte cannot be handed to the system.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path p(path);
  while (true) {
    struct stat st {};
    // Any failure counts as missing, a refused permission included, and the search moves up. For
    // "/data/new/out" with only "/data" present, two calls fail and the third answers "/data".
    if (::stat(p.c_str(), &st) == 0) return p.string();
    std::filesystem::path parent = p.parent_path();
    // "/" is its own parent, which would loop for ever. A relative path such as "a/b" runs out
    // after "a" and gives none, not the working directory.
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

namespace {

std::optional<VolumeStats> volume_of(const std::string& path, const MachineProbe& probe) {
  if (!probe.volume_stats) return std::nullopt;
  // statvfs fails on a path that does not exist, so a folder still to be created is answered by
  // its nearest existing ancestor.
  auto existing = nearest_existing_path(path);
  if (!existing) return std::nullopt;
  return probe.volume_stats(*existing);
}

}  // namespace

std::optional<std::uint64_t> free_space_at(const std::string& path) {
  return free_space_at(path, MachineProbe::system());
}

std::optional<std::uint64_t> free_space_at(const std::string& path, const MachineProbe& probe) {
  auto stats = volume_of(path, probe);
  if (!stats) return std::nullopt;
  std::uint64_t bytes = 0;
  // 1000 blocks of 4096 bytes give 4096000. A product beyond 64 bits answers the largest value,
  // since a wrapped one could make a huge volume look full.
  if (__builtin_mul_overflow(stats->available_blocks, stats->fragment_size, &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

std::optional<bool> is_read_only_volume(const std::string& path) {
  return is_read_only_volume(path, MachineProbe::system());
}

std::optional<bool> is_read_only_volume(const std::string& path, const MachineProbe& probe) {
  auto stats = volume_of(path, probe);
  // None means the volume could not be asked; callers must not read it as "writable".
  if (!stats) return std::nullopt;
  return stats->read_only;
}

unsigned configured_processor_count() { return configured_processor_count(MachineProbe::system()); }

unsigned system_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  // sysconf answers -1 on failure, which becomes 1. The cap of 2^20 is applied while the value is
  // still a long, so narrowing it to unsigned loses nothing.
  return n < 1 ? 1u : static_cast<unsigned>(std::min<long>(n, 1L << 20));
}

unsigned configured_processor_count(const MachineProbe& probe) {
  std::optional<long> n;
  if (probe.configured_processors) n = probe.configured_processors();
  // An empty probe member, an unknown count and a figure below 1 all end as one processor, so
  // callers may divide by the result.
  if (!n || *n < 1) return 1;
  return static_cast<unsigned>(std::min<long>(*n, 1L << 20));
}

}  // namespace nightloom
