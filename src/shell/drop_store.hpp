// Files dropped on the page when it runs in a browser (`--serve`): the
// browser cannot name paths on this computer, so the page streams each
// dropped file here in chunks, and the copies are then opened as a drop of
// their paths.
//
// One drop is one folder "session_drop_<uuid>" in the processing-cache
// folder (the private temporary folder), so that the start-up clean-up takes
// it away once it is stale; `discard` removes it sooner, when its session is
// closed or the user cancels the copy.
//
// `begin` refuses up front a drop whose declared size plus the reserve of
// 1 GiB is more than the free space there, with a sentence that gives both.
// `write` takes the chunks of one file in order (`offset` is what that file
// already holds); a file grows under a hidden unique ".<name>.<n>.part" name
// and takes its own name when its last chunk is in, so that nothing sees it
// half written. Relative paths are checked component by component ("..",
// "." and empty components are refused), folders are made as needed, and
// nothing is followed through a link. A drop never takes more bytes than it
// declared.
//
// Only drops still being copied count against `kMaxOpenDrops`. A complete
// drop (every declared byte in, every file renamed) leaves the count but
// keeps its folder, which holds a session's frames, until `discard` or the
// start-up clean-up. An incomplete drop idle for `kIdleDropExpiry` was
// abandoned by its page: the next `begin` removes it with its folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nightloom::shell {

/// Always left free beside a drop, as beside a stack.
inline constexpr std::uint64_t kDropReserveBytes = std::uint64_t{1} << 30;
/// The largest chunk one request may carry.
inline constexpr std::size_t kMaxDropChunkBytes = std::size_t{8} << 20;
/// Drops being copied at once; a page copies one, a second one may be starting.
inline constexpr std::size_t kMaxOpenDrops = 4;
/// A drop that is not complete and has received nothing for this long was
/// left by a page that went away (reloaded, closed): it is removed.
inline constexpr std::chrono::seconds kIdleDropExpiry{180};

/// Gigabytes (10^9 bytes) with one decimal, as the page shows sizes.
[[nodiscard]] std::string gigabytes_text(std::uint64_t bytes);

struct DropStarted {
  std::string id;
  std::string folder;  ///< absolute: where the copies are
};

class DropStore {
 public:
  /// Finds the processing-cache folder (created on first use).
  using FolderSource = std::function<std::expected<std::filesystem::path, std::string>()>;
  /// Free bytes for a path, none when unknown.
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::string&)>;

  using Clock = std::chrono::steady_clock;
  /// The time now (tests hand in their own).
  using Now = std::function<Clock::time_point()>;

  DropStore(FolderSource folder, FreeSpace free_space, Now now = [] { return Clock::now(); });

  [[nodiscard]] std::expected<DropStarted, std::string> begin(std::uint64_t total_bytes);

  /// Appends `bytes` at `offset` of the file `relative_path` (of `file_bytes`
  /// in all) of drop `id`. Answers true when the file is complete.
  [[nodiscard]] std::expected<bool, std::string> write(std::string_view id,
                                                       std::string_view relative_path,
                                                       std::uint64_t offset, std::uint64_t file_bytes,
                                                       std::string_view bytes);

  /// Removes the drop's folder and forgets it. Unknown ids are not a failure.
  void discard(std::string_view id);

  /// The folder of a drop, none when unknown.
  [[nodiscard]] std::optional<std::filesystem::path> folder_of(std::string_view id) const;

 private:
  struct Drop {
    std::filesystem::path folder;
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
    /// Files being written: relative path -> their hidden part name.
    std::map<std::string, std::string, std::less<>> growing;
    std::uint64_t next_part = 0;
    /// When it began or last received a chunk.
    Clock::time_point last_activity{};

    [[nodiscard]] bool complete() const noexcept { return written == declared && growing.empty(); }
  };
  FolderSource folder_;
  FreeSpace free_space_;
  Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, Drop, std::less<>> drops_;
};

}  // namespace nightloom::shell
