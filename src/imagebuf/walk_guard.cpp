#include "imagebuf/walk_guard.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "imagebuf/frame_meta.hpp"

namespace nightloom {

namespace {

// Types whose constants older kernel headers may lack.
constexpr std::int64_t kCgroup2Magic = 0x63677270;
constexpr std::int64_t kTracefsMagic = 0x74726163;
constexpr std::int64_t kBpfMagic = 0xcafe4a11;
constexpr std::int64_t kPstoreMagic = 0x6165676c;
constexpr std::int64_t kConfigfsMagic = 0x62656570;
constexpr std::int64_t kFusectlMagic = 0x65735543;
constexpr std::int64_t kMqueueMagic = 0x19800202;
constexpr std::int64_t kBinfmtMagic = 0x42494e4d;
constexpr std::int64_t kEfivarfsMagic = 0xde5e81e4;
constexpr std::int64_t kNsfsMagic = 0x6e736673;
constexpr std::int64_t kSelinuxMagic = 0xf97cff8c;
constexpr std::int64_t kSmackMagic = 0x43415d53;

constexpr std::array<std::int64_t, 18> kPseudoTypes = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, kCgroup2Magic, DEBUGFS_MAGIC,
    kTracefsMagic,    SECURITYFS_MAGIC, kBpfMagic,        kPstoreMagic,       kConfigfsMagic, kFusectlMagic,
    kMqueueMagic,     kBinfmtMagic,   kEfivarfsMagic,     kNsfsMagic,         kSelinuxMagic,  kSmackMagic};

constexpr std::array<std::string_view, 19> kPseudoNames = {
    "proc",   "sysfs",  "devtmpfs", "devpts",   "cgroup",   "cgroup2",     "debugfs",
    "tracefs", "securityfs", "bpf", "pstore",   "configfs", "fusectl",     "mqueue",
    "binfmt_misc", "efivarfs", "nsfs", "selinuxfs", "smackfs"};

/// Entries between two questions to the cancel hook.
constexpr std::uint64_t kCancelStride = 1024;

/// The devices of the mount table, each marked whether its type is a pseudo
/// file system. Field 3 of a line is "major:minor"; the type follows " - ".
std::map<dev_t, bool> read_mount_table() {
  std::map<dev_t, bool> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers)) continue;
    const std::size_t colon = numbers.find(':');
    const std::size_t dash = line.find(" - ");
    if (colon == std::string::npos || dash == std::string::npos) continue;
    unsigned major_no = 0, minor_no = 0;
    try {
      major_no = static_cast<unsigned>(std::stoul(numbers.substr(0, colon)));
      minor_no = static_cast<unsigned>(std::stoul(numbers.substr(colon + 1)));
    } catch (...) {
      continue;
    }
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    if (!(rest >> type)) continue;
    bool& pseudo = out[makedev(major_no, minor_no)];
    pseudo = pseudo || is_pseudo_file_system_name(type);
  }
  return out;
}

}  // namespace

std::string walk_bound_sentence(const std::string& folder, std::uint64_t limit) {
  return fmt::format(
      "Nightloom stopped looking through {} after {} entries. Choose the folder that holds the frames "
      "rather than a whole disk.",
      lossy_utf8(folder), limit);
}

bool is_pseudo_file_system_type(std::int64_t type) {
  for (const std::int64_t t : kPseudoTypes) {
    if (t == type) return true;
  }
  return false;
}

bool is_pseudo_file_system_name(std::string_view name) {
  for (const std::string_view n : kPseudoNames) {
    if (n == name) return true;
  }
  return false;
}

WalkGuard::WalkGuard(std::uint64_t entry_limit, std::function<bool()> is_cancelled)
    : entry_limit_(entry_limit), is_cancelled_(std::move(is_cancelled)) {}

bool WalkGuard::ask_cancel() {
  if (!cancelled_ && is_cancelled_ && is_cancelled_()) cancelled_ = true;
  return cancelled_;
}

bool WalkGuard::is_pseudo_folder(const std::string& folder, dev_t device) {
  if (auto it = pseudo_by_device_.find(device); it != pseudo_by_device_.end()) return it->second;
  bool pseudo = false;
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) == 0) {
    const auto type = static_cast<std::int64_t>(fs.f_type);
    pseudo = is_pseudo_file_system_type(type);
    if (!pseudo && type == TMPFS_MAGIC) {
      // devtmpfs shows itself as tmpfs: the mount table tells them apart.
      if (!mount_table_) mount_table_ = read_mount_table();
      if (auto m = mount_table_->find(device); m != mount_table_->end()) pseudo = m->second;
    }
  }
  pseudo_by_device_.emplace(device, pseudo);
  return pseudo;
}

bool WalkGuard::enter_folder(const std::string& folder, dev_t device) {
  if (stopped() || ask_cancel()) return false;
  if (is_pseudo_folder(folder, device)) {
    skipped_pseudo_ = true;
    return false;
  }
  return true;
}

bool WalkGuard::admit_entry(const std::string& folder) {
  if (stopped()) return false;
  ++entries_;
  if (entries_ > entry_limit_) {
    stopped_ = true;
    stopped_in_ = folder;
    return false;
  }
  if (entries_ % kCancelStride == 0 && ask_cancel()) return false;
  return true;
}

std::optional<std::string> WalkGuard::bound_sentence() const {
  if (!stopped_) return std::nullopt;
  return walk_bound_sentence(stopped_in_, entry_limit_);
}

}  // namespace nightloom
