// The limits every walk through the user's folders keeps: a command that
// walks (path expansion, the session search, the channel and mosaic
// inputs) gives one guard to all its walks.
//
// - Pseudo file systems are not entered: proc, sysfs, devtmpfs, devpts,
//   cgroup, debugfs, tracefs, securityfs and their kind hold no pictures
//   and some of them never end. They are judged by the file-system type of
//   each folder, so a drive mounted inside a dropped folder is still read.
//   devtmpfs reports the tmpfs type, so tmpfs folders are looked up in
//   the mount table by their device.
// - The entries of all walks together are bounded by `entry_limit`; the
//   entry past it stops every walk of the guard, which then gives the
//   sentence `bound_sentence`.
// - Cancellation: `is_cancelled` is asked for every folder and every 1024
//   entries; once it answers true every walk of the guard stops.
//
// One guard belongs to one thread; it takes no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nightloom {

/// The folder entries one command looks at, over all its walks, before it
/// stops: a few times the largest session folders, far below a whole
/// system disk.
inline constexpr std::uint64_t kWalkEntryLimit = 100000;

/// "Nightloom stopped looking through {folder} after {limit} entries. Choose
/// the folder that holds the frames rather than a whole disk."
[[nodiscard]] std::string walk_bound_sentence(const std::string& folder, std::uint64_t limit);

/// Whether `type` (statfs f_type) is a pseudo file system that is never
/// entered; tmpfs is not one (it may be devtmpfs, see above).
[[nodiscard]] bool is_pseudo_file_system_type(std::int64_t type);

/// The file-system type names of the mount table that are never entered
/// ("proc", "sysfs", "devtmpfs", ...).
[[nodiscard]] bool is_pseudo_file_system_name(std::string_view name);

class WalkGuard {
 public:
  explicit WalkGuard(std::uint64_t entry_limit = kWalkEntryLimit, std::function<bool()> is_cancelled = {});

  /// Whether the folder (on device `device`) may be listed: false once the
  /// guard stopped, when cancelled, and for a pseudo file system.
  [[nodiscard]] bool enter_folder(const std::string& folder, dev_t device);
  /// Counts one entry of `folder`; false once the walk must stop.
  [[nodiscard]] bool admit_entry(const std::string& folder);

  [[nodiscard]] bool stopped() const noexcept { return stopped_ || cancelled_; }
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_; }
  /// Whether the bound on entries stopped the walks.
  [[nodiscard]] bool bound_reached() const noexcept { return stopped_; }
  [[nodiscard]] std::uint64_t entries_seen() const noexcept { return entries_; }
  /// The bound's sentence naming the folder where it was reached; none
  /// while the bound has not been reached.
  [[nodiscard]] std::optional<std::string> bound_sentence() const;
  /// Whether a folder was passed over as a pseudo file system.
  [[nodiscard]] bool skipped_pseudo() const noexcept { return skipped_pseudo_; }

  /// Whether the folder lies on a pseudo file system (cached per device).
  [[nodiscard]] bool is_pseudo_folder(const std::string& folder, dev_t device);

 private:
  [[nodiscard]] bool ask_cancel();

  std::uint64_t entry_limit_;
  std::function<bool()> is_cancelled_;
  std::uint64_t entries_ = 0;
  bool stopped_ = false;
  bool cancelled_ = false;
  bool skipped_pseudo_ = false;
  std::string stopped_in_;
  std::map<dev_t, bool> pseudo_by_device_;
  std::optional<std::map<dev_t, bool>> mount_table_;  ///< devices of the mount table: pseudo or not
};

}  // namespace nightloom
