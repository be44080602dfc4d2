// Facts about the machine that memory-aware steps and the job breadcrumbs use.
//
// On Linux the process's resident and peak resident sizes come from
// /proc/self/status (VmRSS, VmHWM), the machine's memory from /proc/meminfo
// (MemTotal, MemAvailable), limited by the process's control group (cgroup
// v2 memory.max, or v1 memory.limit_in_bytes) when one caps it lower.
// Every fact is optional: a file that cannot be read or parsed leaves its
// fields absent, never an error.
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

/// Where the machine facts are read from. The default reads the real files;
/// tests hand in their own texts.
struct MachineProbe {
  /// The whole content of a file given by absolute path, or none.
  std::function<std::optional<std::string>(const std::string& path)> read_file;

  /// Reads the real files.
  [[nodiscard]] static MachineProbe system();
};

/// Memory facts through the system probe.
[[nodiscard]] MemoryStatus read_memory_status();
[[nodiscard]] MemoryStatus read_memory_status(const MachineProbe& probe);

}  // namespace nightloom
