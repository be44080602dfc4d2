/*
 * Receives dropped files in chunks, each drop in a folder of its own, and removes those folders
 * once they are no longer wanted. `begin` checks the room and registers a drop, `write` grows
 * hidden part files and renames each one when whole, and `discard`, `close` and `session_ended`
 * take drops away. `mutex_` guards the table of drops but is not held during disk work, so `begin`
 * and `write` look their drop up again afterwards. A mark held for each folder tells other servers
 * that it is in use.
 */
#include "shell/drop_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pipeline/session/session.hpp"
#include "util/numeric.hpp"
#include "util/uuid.hpp"

namespace nightloom::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDropPrefix = "session_drop_";

std::unexpected<std::string> copy_failed(std::string_view why) {
  return std::unexpected(fmt::format("The dropped file could not be copied: {}.", why));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so that a descriptor is closed by one owner only.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The walk in `write` assigns each subfolder over its parent and relies on the parent being
      // closed here.
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The components of a relative path, or none when one of them may not be
// written: empty, ".", "..", or a zero byte anywhere.
std::optional<std::vector<std::string>> components(std::string_view relative) {
  // A leading slash would make the path absolute, and a zero byte would end the name early in the
  // system calls.
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets a trailing slash yield a last, empty part: "a/" gives "a", then "" at position 2,
  // and is refused. "a/b" ends with `start` at 4, past its size of 3.
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Lower-case hex digits and hyphens, 1 to 64 of them; a slash or a dot cannot get through.
bool is_drop_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string gigabytes_text(std::uint64_t bytes) {
  // Decimal gigabytes: 1500000000 bytes read "1.5 GB".
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

DropStore::DropStore(FolderSource folder, FreeSpace free_space, Now now)
    : folder_(std::move(folder)), free_space_(std::move(free_space)), now_(std::move(now)) {
  // The thread's mutex is local and guards no data; the condition variable merely needs a lock to
  // wait on. `renew` takes the store's own mutex.
  renewer_ = std::jthread([this](const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    // Wakes early only to stop.
    while (!wake.wait_for(lock, stop, kDropRenewEvery, [&stop] { return stop.stop_requested(); })) renew();
  });
}

DropStore::~DropStore() {
  // The thread is stopped and joined before the drops go, so that no `renew` runs while the
  // members are being destroyed.
  renewer_.request_stop();
  if (renewer_.joinable()) renewer_.join();
  close();
}

void DropStore::remove_drop_folder(Drop drop) {
  std::error_code ec;
  // Errors are ignored: a folder that cannot be removed stays on disk for a later
  // `remove_orphaned_drops`.
  fs::remove_all(drop.folder, ec);
  // The mark goes last, with `drop`: no other server takes a folder it
  // still covers.
}

void DropStore::close() {
  std::map<std::string, Drop, std::less<>> drops;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap. `begin` tests it under that lock before registering, so
    // no drop can enter the table after it was emptied.
    closed_ = true;
    drops.swap(drops_);
  }
  for (auto& [id, drop] : drops) remove_drop_folder(std::move(drop));
}

void DropStore::remove_orphaned_drops() const {
  auto root = folder_();
  if (!root) return;
  std::error_code ec;
  // Names are gathered first and removed later, because it is unspecified whether an open
  // directory iterator notices changes to its folder.
  std::vector<fs::path> folders;
  std::vector<fs::path> marks;
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    if (!name.starts_with(kDropPrefix)) continue;
    if (name.ends_with(crash::kLiveSuffix)) marks.push_back(path);
    else folders.push_back(path);
  }
  // A store makes its mark before the folder and lets it go after the
  // folder is removed: a folder seen here without a held mark has no store.
  for (const fs::path& folder : folders) {
    if (crash::mark_held(folder)) continue;
    std::error_code rm;
    // remove_all deletes a link itself and never descends through it.
    fs::remove_all(folder, rm);
  }
  for (const fs::path& mark : marks) crash::remove_dead_mark(mark);
}

void DropStore::renew() const {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, drop] : drops_) folders.push_back(drop.folder);
  }
  // Null times set both the access and the modification time to now. A folder removed since the
  // list was copied just makes the call fail, which is ignored.
  for (const fs::path& folder : folders) (void)::utimensat(AT_FDCWD, folder.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

std::expected<DropStarted, std::string> DropStore::begin(std::uint64_t total_bytes) {
  auto root = folder_();
  if (!root) return std::unexpected(std::move(root.error()));
  {
    // Drops their pages left half copied go first, folders and all (the
    // folders are removed after the lock is let go).
    std::vector<Drop> abandoned;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = now_();
      for (auto it = drops_.begin(); it != drops_.end();) {
        // Only incomplete drops expire here; a complete one waits for its session, a discard or
        // the close.
        if (!it->second.complete() && now - it->second.last_activity >= kIdleDropExpiry) {
          abandoned.push_back(std::move(it->second));
          it = drops_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Drop& drop : abandoned) remove_drop_folder(std::move(drop));
  }
  // Asked after the abandoned folders are gone, so the space they held counts as free. Without an
  // answer the room check below is skipped.
  const std::optional<std::uint64_t> free = free_space_(root->string());
  const std::string id = new_uuid_v4();
  const fs::path folder = *root / (std::string(kDropPrefix) + id);
  // Held before the folder exists, so that no other server starting now
  // takes the folder for one whose server is gone.
  crash::LiveMark mark(folder);
  {
    // The count, the room check and the new drop's place are one step, so
    // that drops begun at once all see each other's declared bytes.
    std::lock_guard lock(mutex_);
    std::size_t copying = 0;
    std::size_t stalled = 0;    // copies no page has sent a part of for a while
    std::uint64_t pending = 0;  // declared by the drops being copied, not yet written
    if (closed_) return copy_failed("Nightloom is stopping");
    const Clock::time_point now = now_();
    for (const auto& [other, d] : drops_) {
      if (d.complete()) continue;
      ++copying;
      stalled += now - d.last_activity >= kStalledDropAfter ? 1 : 0;
      // Bytes already written are no longer in the free figure, so only the rest is added. `write`
      // keeps `written` within `declared`, so the subtraction cannot wrap.
      pending = num::sat_add(pending, d.declared - d.written);
    }
    // Tested before the general limit, which would hold here as well, so that the message can say
    // that every open copy has stalled. The division by 60 relies on the expiry being counted in
    // seconds.
    if (copying >= kMaxOpenDrops && stalled == copying) {
      return std::unexpected(fmt::format(
          "{} other drops were left half copied by pages that were closed or reloaded. They are given up "
          "{} minutes after their last part arrived; drop again then.",
          copying, kIdleDropExpiry.count() / 60));
    }
    if (copying >= kMaxOpenDrops) {
      return std::unexpected(fmt::format(
          "{} other drops are still being copied. Wait until they are in, then drop again; a drop left "
          "by a page that was closed is given up after {} minutes.",
          copying, kIdleDropExpiry.count() / 60));
    }
    // With 10 GB free and 4 GB still to come from other drops, the new drop and the reserve
    // together must fit in 6 GB.
    if (free && num::sat_add(num::sat_add(total_bytes, kDropReserveBytes), pending) > *free) {
      // What is free once the other drops' copies are in.
      const std::uint64_t left = *free > pending ? *free - pending : 0;
      return std::unexpected(fmt::format(
          "The dropped files take {} and the processing-cache folder has {} free{}; Nightloom keeps "
          "{} free beside them. Free some space, or choose the folder with \"Choose folder\" "
          "instead.",
          gigabytes_text(total_bytes), gigabytes_text(left),
          pending > 0 ? " once the other drops being copied are in" : "", gigabytes_text(kDropReserveBytes)));
    }
    // Registered before the folder is made, so that `close` and `discard` can already find it. The
    // mark moves in and now lives as long as the entry.
    drops_[id] = Drop{folder, total_bytes, 0, {}, 0, now, false, std::move(mark)};
  }
  // mkdir fails on an existing name, so a drop never starts in a folder with something in it.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Saved at once, since locking and erasing may change errno.
    const int error = errno;
    std::lock_guard lock(mutex_);
    drops_.erase(id);
    return copy_failed(std::strerror(error));
  }
  bool stopping = false;
  {
    // The lock was free during mkdir, so the drop may have been removed in between.
    std::lock_guard lock(mutex_);
    if (drops_.contains(id)) return DropStarted{id, folder.string()};
    stopping = closed_;
  }
  // Closed or discarded while its folder was made: the folder goes too.
  std::error_code ec;
  fs::remove_all(folder, ec);
  return copy_failed(stopping ? "Nightloom is stopping" : "the drop was cancelled");
}

std::expected<bool, std::string> DropStore::write(std::string_view id,
                                                  std::string_view relative_path,
                                                  std::uint64_t offset, std::uint64_t file_bytes,
                                                  std::string_view bytes) {
  if (!is_drop_id(id)) return copy_failed("the drop is unknown");
  auto parts = components(relative_path);
  if (!parts) return copy_failed("its name cannot be used here");
  // The offset is compared first so that the subtraction cannot wrap. With 10 bytes announced and
  // an offset of 8, a chunk of 3 exceeds the remaining 2 and is refused.
  if (bytes.size() > kMaxDropChunkBytes || offset > file_bytes || bytes.size() > file_bytes - offset) {
    return copy_failed("it is larger than announced");
  }
  fs::path folder;
  std::string part_name;
  {
    std::lock_guard lock(mutex_);
    auto it = drops_.find(id);
    if (it == drops_.end()) return copy_failed("the drop was cancelled");
    Drop& drop = it->second;
    if (bytes.size() > drop.declared - drop.written) return copy_failed("the drop is larger than announced");
    auto growing = drop.growing.find(relative_path);
    if (offset == 0) {
      if (growing != drop.growing.end()) return copy_failed("it was sent twice");
      // The drop's first file, "m31.fit", grows as ".m31.fit.0.part". The counter keeps part names
      // distinct within a drop.
      part_name = fmt::format(".{}.{}.part", parts->back(), drop.next_part++);
      drop.growing.emplace(std::string(relative_path), part_name);
    } else {
      if (growing == drop.growing.end()) return copy_failed("its first part is missing");
      part_name = growing->second;
    }
    // Booked under the same lock as the check above, so two chunks arriving together cannot both
    // claim the last declared bytes.
    drop.written += bytes.size();
    drop.last_activity = now_();
    folder = drop.folder;
  }

  // O_NOFOLLOW covers only the last component of a path, so the folders are opened one by one,
  // each relative to its parent. A symbolic link at any step below the drop's folder makes the
  // open fail.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return copy_failed(std::strerror(errno));
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const char* name = (*parts)[i].c_str();
    // An existing name is fine, since files of one drop share folders; if it is not a directory,
    // the open below fails.
    if (::mkdirat(dir.fd, name, 0700) != 0 && errno != EEXIST) return copy_failed(std::strerror(errno));
    Fd next(::openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return copy_failed(std::strerror(errno));
    dir = std::move(next);
  }
  // The first chunk must create the part file, and later ones must find it there.
  const int flags = offset == 0 ? (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)
                                : (O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  Fd file(::openat(dir.fd, part_name.c_str(), flags, 0600));
  if (file.fd < 0) return copy_failed(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return copy_failed("its copy is not a plain file");
  // The size on disk must equal the offset, so chunks arrive in order and without gaps: after 1000
  // bytes only offset 1000 is accepted.
  if (static_cast<std::uint64_t>(st.st_size) != offset) return copy_failed("its parts came out of order");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may store fewer bytes than asked, so the loop goes on from `done`.
    const ssize_t n = ::pwrite(file.fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return copy_failed(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // An empty file is complete with its first, empty chunk.
  const bool complete = offset + bytes.size() == file_bytes;
  if (complete) {
    // The final name appears only once the file is whole, and RENAME_NOREPLACE makes a clash fail
    // with EEXIST instead of overwriting the earlier file.
    if (::renameat2(dir.fd, part_name.c_str(), dir.fd, parts->back().c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      ::unlinkat(dir.fd, part_name.c_str(), 0);
      return copy_failed(error == EEXIST ? "a file of that name was dropped already" : std::strerror(error));
    }
  }
  std::lock_guard lock(mutex_);
  auto it = drops_.find(id);
  if (it == drops_.end()) {
    // Discarded while this chunk was written: what it left goes too.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return copy_failed("the drop was cancelled");
  }
  // From here on a second send of this path passes the "sent twice" check and is stopped by the
  // rename instead.
  if (complete) it->second.growing.erase(std::string(relative_path));
  // Stamped again so that time spent on a slow disk does not count as idleness.
  it->second.last_activity = now_();
  return complete;
}

void DropStore::discard(std::string_view id) {
  // Carries the drop out of the locked block, so that deleting its files does not hold up other
  // calls. An unknown id does nothing, so discarding twice is harmless.
  std::optional<Drop> drop;
  {
    std::lock_guard lock(mutex_);
    auto it = drops_.find(id);
    if (it == drops_.end()) return;
    drop.emplace(std::move(it->second));
    drops_.erase(it);
  }
  remove_drop_folder(std::move(*drop));
}

// The caller must hold `mutex_`. One path below a drop's folder is enough, and the flag is not
// cleared again here.
void DropStore::mark_taken_up(const std::vector<std::string>& paths) {
  for (auto& [id, drop] : drops_) {
    for (const std::string& path : paths) {
      if (path_is_below(path, drop.folder.native())) {
        drop.taken_up = true;
        break;
      }
    }
  }
}

void DropStore::session_started(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  mark_taken_up(paths);
}

void DropStore::session_ended(const std::vector<std::string>& paths, const StillRead& still_read) {
  std::vector<std::pair<std::string, fs::path>> candidates;
  {
    std::lock_guard lock(mutex_);
    // Marked here as well, so a drop counts as taken up even if `session_started` was not called
    // with these paths.
    mark_taken_up(paths);
    for (const auto& [id, drop] : drops_) {
      // Ids and folders are copied because the lock is released before they are used; if a drop
      // goes in the meantime, `discard` finds nothing.
      if (drop.complete() && drop.taken_up) candidates.emplace_back(id, drop.folder);
    }
  }
  // Asked without the store's lock: the question looks at the sessions.
  for (const auto& [id, folder] : candidates) {
    if (!still_read(folder)) discard(id);
  }
}

std::optional<fs::path> DropStore::folder_of(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = drops_.find(id);
  if (it == drops_.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is released, though the drop itself may
  // be removed at any moment.
  return it->second.folder;
}

}  // namespace nightloom::shell
