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
// 1 GiB is more than the free space there, less what the drops still being
// copied have declared and not yet written, with a sentence that gives both.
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
// keeps its folder, which holds a session's frames, until `discard`, the
// start-up clean-up, or the end of the last session made from it: once a
// session has read from a complete drop (`session_started`, or
// `session_ended` for one that took its files up later), the drop goes back
// when a session ends and no session alive reads from it any more. A drop
// no session has taken up yet stays for its page to analyse. An incomplete drop idle for `kIdleDropExpiry` was
// abandoned by its page: the next `begin` removes it with its folder.
//
// Another instance on the same temporary folder removes processing caches
// that look stale by their modification time at its start-up; every drop the
// store holds has its folder's time renewed every `kDropRenewEvery`
// (`renew`, run by the store's own thread), so that a held drop never looks
// stale.
//
// Drops go with their server: `close` (when the server stops, and when the
// store is destroyed) removes every folder the store holds, and refuses new
// drops from then on. A server that ended without closing its store (killed,
// crashed) leaves its folders behind; each folder has a live mark beside it
// (crash/live_mark.hpp), "session_drop_<uuid>.live", held by its store from
// before the folder is made until after it is removed, so that the next
// server's `remove_orphaned_drops` knows the folders whose store is gone and
// removes them whatever their age, leaving those of a live server alone.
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
#include <thread>
#include <vector>

#include "crash/live_mark.hpp"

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
/// A copy that has received nothing for this long has no page sending it
/// (a page sends its parts one after another): when only such copies block
/// a new drop, the refusal says that closed or reloaded pages left them.
inline constexpr std::chrono::seconds kStalledDropAfter{20};
/// How often the folders of held drops have their time renewed: well within
/// the age at which a processing cache counts as stale.
inline constexpr std::chrono::minutes kDropRenewEvery{10};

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
  ~DropStore();
  DropStore(const DropStore&) = delete;
  DropStore& operator=(const DropStore&) = delete;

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

  /// Sets the modification time of every held drop's folder to now.
  void renew() const;

  /// Whether a session alive now reads a file below a folder.
  using StillRead = std::function<bool(const std::filesystem::path& folder)>;
  /// A session was made that reads `paths`.
  void session_started(const std::vector<std::string>& paths);
  /// A session that read `paths` has ended: every complete drop a session
  /// has read from, and that no session alive reads any more, goes back.
  void session_ended(const std::vector<std::string>& paths, const StillRead& still_read);

  /// The server is stopping: every drop's folder is removed, and `begin`
  /// refuses from now on. Repeated calls do nothing more.
  void close();

  /// Removes the drop folders (and their marks) in the store's folder whose
  /// store is gone: those without a held live mark. Run at start-up.
  void remove_orphaned_drops() const;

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
    /// A session has read from it.
    bool taken_up = false;
    /// Tells other servers that this folder is held; goes after the folder.
    crash::LiveMark mark;

    [[nodiscard]] bool complete() const noexcept { return written == declared && growing.empty(); }
  };
  FolderSource folder_;
  FreeSpace free_space_;
  Now now_;
  /// Marks the drops holding one of `paths` as taken up (the lock held).
  void mark_taken_up(const std::vector<std::string>& paths);

  /// Removes a drop's folder, then lets its mark go.
  static void remove_drop_folder(Drop drop);

  mutable std::mutex mutex_;
  std::map<std::string, Drop, std::less<>> drops_;
  bool closed_ = false;
  /// Wakes every kDropRenewEvery to `renew`, until the store goes.
  std::jthread renewer_;
};

}  // namespace nightloom::shell
