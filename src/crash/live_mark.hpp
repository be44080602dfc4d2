// Live marks: how a process tells other processes on the same folders that
// something it keeps on disk is in use (a job's breadcrumb, a drop's copied
// files). The mark is a file beside the thing, "<path>.live", on which the
// holder keeps an exclusive lock (flock) for as long as it holds it. The
// lock goes with the process, so a mark that nobody holds, or no mark at
// all, says that the thing's owner is gone, and whoever finds it may take
// the thing away.
#pragma once

#include <filesystem>
#include <string_view>

namespace nightloom::crash {

inline constexpr std::string_view kLiveSuffix = ".live";

/// The mark of `thing`: its path with ".live" added.
[[nodiscard]] std::filesystem::path live_mark_path(const std::filesystem::path& thing);

/// A held mark: made and locked by the constructor, removed and let go by
/// the destructor.
class LiveMark {
 public:
  LiveMark() = default;
  /// Creates and locks the mark of `thing` (the folder it goes in must
  /// exist). Where the mark cannot be made, nothing is held (`held` false).
  explicit LiveMark(const std::filesystem::path& thing);
  ~LiveMark();
  LiveMark(LiveMark&& other) noexcept;
  LiveMark& operator=(LiveMark&& other) noexcept;
  LiveMark(const LiveMark&) = delete;
  LiveMark& operator=(const LiveMark&) = delete;

  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

 private:
  void release() noexcept;
  std::filesystem::path mark_;
  int fd_ = -1;
};

/// Whether some process, this one included, holds the mark of `thing`. A
/// mark that is missing, unreadable or unlocked says nobody does.
[[nodiscard]] bool mark_held(const std::filesystem::path& thing);

/// Removes a mark (the mark's own path) that no process holds: taken under
/// its lock, and only while the name still leads to the file locked.
void remove_dead_mark(const std::filesystem::path& mark);

}  // namespace nightloom::crash
