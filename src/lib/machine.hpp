// Facts about the machine that memory-aware steps and the job breadcrumbs use.
//
// On Linux the process's resident and peak resident sizes come from
// /proc/self/status (VmRSS, VmHWM), the machine's memory from /proc/meminfo
// (MemTotal, MemAvailable), limited by the process's control group (cgroup
// v2 memory.max, or v1 memory.limit_in_bytes) when one caps it lower.
// Every fact is optional: a file that cannot be read or parsed leaves its
// fields absent, never an error.
//
// Volume facts (free space, read-only mounts) come from statvfs(3) on the
// nearest existing folder of a path; the processor count from the CPUs this
// process may run on (its affinity), else those the system is configured with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nightloom {

/// Four byte counts, each present or absent on its own.
struct MemoryStatus {
  std::optional<std::uint64_t> resident_bytes;       ///< the process's resident size now
  std::optional<std::uint64_t> peak_resident_bytes;  ///< its largest resident size so far
  std::optional<std::uint64_t> available_bytes;      ///< memory the machine still has free
  std::optional<std::uint64_t> total_bytes;          ///< the machine's (or group's) memory
};

/// What statvfs(3) tells about the volume that holds a path.
struct VolumeStats {
  std::uint64_t available_blocks = 0;  ///< f_bavail: blocks free for unprivileged users
  std::uint64_t fragment_size = 0;     ///< f_frsize, in bytes
  bool read_only = false;              ///< ST_RDONLY
};

/// Where the machine facts are read from. The default reads the real files;
/// tests hand in their own texts. A member left empty reads as "unknown".
struct MachineProbe {
  /// The whole content of a file given by absolute path, or none.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  /// The statistics of the volume holding an existing path, or none.
  std::function<std::optional<VolumeStats>(const std::string& path)> volume_stats;
  /// The number of processors this process may use, or none.
  std::function<std::optional<long>()> configured_processors;

  /// Reads the real files.
  [[nodiscard]] static MachineProbe system();
};

/// Memory facts through the system probe.
[[nodiscard]] MemoryStatus read_memory_status();
[[nodiscard]] MemoryStatus read_memory_status(const MachineProbe& probe);

/// The nearest path, starting at `path` and going up through its parents,
/// that exists (metadata readable, links followed). None when no ancestor
/// exists, when a path has no parent (or is its own parent), or when the
/// path holds a zero byte.
[[nodiscard]] std::optional<std::string> nearest_existing_path(const std::string& path);

/// The bytes available to an unprivileged user on the volume that holds
/// `path`, or would hold it once created: f_bavail x f_frsize of the nearest
/// existing ancestor, computed in 64 bits (saturating). None when no ancestor
/// exists or the volume cannot be asked.
[[nodiscard]] std::optional<std::uint64_t> free_space_at(const std::string& path);
[[nodiscard]] std::optional<std::uint64_t> free_space_at(const std::string& path,
                                                         const MachineProbe& probe);

/// Whether the volume that holds (or would hold) `path` is mounted
/// read-only; none when unknown, as for `free_space_at`.
[[nodiscard]] std::optional<bool> is_read_only_volume(const std::string& path);
[[nodiscard]] std::optional<bool> is_read_only_volume(const std::string& path,
                                                      const MachineProbe& probe);

/// The processors this process may use, at least 1.
[[nodiscard]] unsigned configured_processor_count();
/// The processors the system is configured with, whatever this process's
/// affinity allows; at least 1.
[[nodiscard]] unsigned system_processor_count();
[[nodiscard]] unsigned configured_processor_count(const MachineProbe& probe);

}  // namespace nightloom
