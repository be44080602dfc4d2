#include "util/overwrite_buffer.hpp"
#include "util/heap_thresholds.hpp"
#include "util/return_freed_blocks.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace nightloom::util {

namespace {

constexpr std::size_t huge_page_size = std::size_t{2} << 20;

/// Live ReturnFreedBlocks objects.
std::atomic<int> returning_blocks{0};

/// Live BypassKeptBlocksOnThisThread objects on this thread.
thread_local int bypassing_blocks = 0;

// True when the kernel gives huge pages to regions that ask for them. Read
// once; the setting is the administrator's and does not change under us.
bool huge_pages_on_request() {
  static const bool on = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    return line.find("[always]") != std::string::npos || line.find("[madvise]") != std::string::npos;
  }();
  return on;
}

// Freed large blocks kept for the next request of their size.
//
// A fresh large block costs the kernel a zero-fill of every page on first
// touch (about 80 ms for a 24 MB frame), although the block's owner
// overwrites it anyway; a caller that handles many frames of one size
// frees and requests such blocks over and over. A freed block of at least
// `kept_block_min_bytes` is therefore kept here and handed out again for a
// request it fits (its usable size at most an eighth plus the alignment
// above the request, and suitably aligned), most recently freed first. The
// alignment is allowed on top because an aligned block's usable size runs
// to the end of its mapping: up to the alignment beyond its owner's
// request, depending on where the mapping fell (for a 5 MB block aligned to
// 2 MiB, more than an eighth). What it holds is whatever
// its last owner wrote: these blocks are for storage that is written before
// it is read.
//
// A step that frees much memory while the system needs fresh pages for
// something else (a large file it writes) holds a ReturnFreedBlocks: freed
// blocks then go back at once, and the system reuses pages already touched.
//
// Measures of what a step holds (the benchmarks' resident-size rise) turn
// the keeping off with NIGHTLOOM_KEEP_FREED_BLOCKS=0: every block then goes
// back to the system on release, and blocks kept before go on the next
// request.
//
// Memory: the kept blocks never take the process above the memory it held
// before they were freed: a request that no kept block fits first returns
// the oldest kept blocks, at least its own size in all, to the system, and
// at most `kept_bytes_cap` bytes are kept (the oldest go first).
class KeptBlocks {
 public:
  /// A kept block for `bytes` bytes at `alignment`, or null. When none fits,
  /// the oldest kept blocks of at least `bytes` bytes in all go back to the
  /// system, so that the fresh block the caller then takes does not add to
  /// what the process holds.
  void* take(std::size_t bytes, std::size_t alignment) {
    std::lock_guard lock(mutex_);
    if (!keeping()) {
      for (const Block& b : blocks_) std::free(b.p);
      blocks_.clear();
      held_ = 0;
      return nullptr;
    }
    for (std::size_t k = blocks_.size(); k-- > 0;) {
      const Block b = blocks_[k];
      if (b.usable >= bytes && b.usable - bytes <= bytes / 8 + alignment &&
          reinterpret_cast<std::uintptr_t>(b.p) % alignment == 0) {
        held_ -= b.usable;
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(k));
        return b.p;
      }
    }
    std::size_t dropped = 0, oldest = 0;
    while (oldest < blocks_.size() && dropped < bytes) {
      dropped += blocks_[oldest].usable;
      std::free(blocks_[oldest].p);
      ++oldest;
    }
    held_ -= dropped;
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(oldest));
    return nullptr;
  }

  /// Keeps `p` (usable size `usable`); answers false when it is not kept
  /// (the caller then frees it).
  bool keep(void* p, std::size_t usable) noexcept {
    if (usable < kept_block_min_bytes || usable > kept_bytes_cap || !keeping()) return false;
    std::lock_guard lock(mutex_);
    if (blocks_.size() == blocks_.capacity()) return false;  // no booking without an allocation here
    blocks_.push_back({p, usable});
    held_ += usable;
    std::size_t oldest = 0;
    while (held_ > kept_bytes_cap) {
      held_ -= blocks_[oldest].usable;
      std::free(blocks_[oldest].p);
      ++oldest;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(oldest));
    return true;
  }

  KeptBlocks() { blocks_.reserve(kept_bytes_cap / kept_block_min_bytes + 1); }

  /// Returns every kept block to the system.
  void drop_all() noexcept {
    std::lock_guard lock(mutex_);
    for (const Block& b : blocks_) std::free(b.p);
    blocks_.clear();
    held_ = 0;
  }

 private:
  static bool keeping() noexcept {
    if (returning_blocks.load(std::memory_order_relaxed) > 0) return false;
    const char* v = std::getenv("NIGHTLOOM_KEEP_FREED_BLOCKS");
    return v == nullptr || v[0] != '0';
  }

  static constexpr std::size_t kept_bytes_cap = std::size_t{384} << 20;
  struct Block {
    void* p;
    std::size_t usable;
  };
  std::mutex mutex_;
  std::vector<Block> blocks_;
  std::size_t held_ = 0;
};

KeptBlocks& kept_blocks() {
  static KeptBlocks* const kept = new KeptBlocks;  // never destroyed: frees may come during exit
  return *kept;
}

}  // namespace

ReturnFreedBlocks::ReturnFreedBlocks() {
  returning_blocks.fetch_add(1, std::memory_order_relaxed);
  kept_blocks().drop_all();
}

ReturnFreedBlocks::~ReturnFreedBlocks() { returning_blocks.fetch_sub(1, std::memory_order_relaxed); }

void give_back_freed_memory() noexcept {
  kept_blocks().drop_all();
  ::malloc_trim(0);
}

BypassKeptBlocksOnThisThread::BypassKeptBlocksOnThisThread() { ++bypassing_blocks; }

BypassKeptBlocksOnThisThread::~BypassKeptBlocksOnThisThread() { --bypassing_blocks; }

bool fix_heap_thresholds() noexcept {
  static const bool fixed = [] {
    if (const char* t = std::getenv("GLIBC_TUNABLES");
        t != nullptr && (std::strstr(t, "mmap_threshold") != nullptr || std::strstr(t, "trim_threshold") != nullptr)) {
      return false;
    }
    // Both set explicitly: setting either one stops glibc from moving the other.
    return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap_mmap_threshold_bytes)) == 1 &&
           ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(heap_trim_threshold_bytes)) == 1;
  }();
  return fixed;
}

bool fix_heap_thresholds_if_asked() noexcept {
  const char* v = std::getenv("NIGHTLOOM_FIX_HEAP_THRESHOLDS");
  return v != nullptr && std::strcmp(v, "1") == 0 && fix_heap_thresholds();
}

namespace {
// Before main, so that no large block is freed under the moving thresholds.
[[maybe_unused]] const bool heap_thresholds_fixed_at_start = fix_heap_thresholds_if_asked();
}  // namespace

void* allocate_for_overwrite(std::size_t bytes, std::size_t alignment) {
  if (bytes == 0) bytes = 1;
  alignment = std::max(alignment, alignof(std::max_align_t));
  const bool huge = bytes >= huge_page_min_bytes;
  if (huge) alignment = std::max(alignment, huge_page_size);
  if (bytes >= kept_block_min_bytes && bypassing_blocks == 0) {
    if (void* kept = kept_blocks().take(bytes, alignment)) return kept;
  }
  void* p = nullptr;
  if (::posix_memalign(&p, alignment, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the block are offered; a refusal changes nothing.
  if (huge && huge_pages_on_request() && bypassing_blocks == 0) {
    const std::size_t whole = bytes / huge_page_size * huge_page_size;
    (void)::madvise(p, whole, MADV_HUGEPAGE);
  }
#endif
  return p;
}

void deallocate_for_overwrite(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t usable = ::malloc_usable_size(p);
  if (usable >= kept_block_min_bytes && bypassing_blocks == 0 && kept_blocks().keep(p, usable)) return;
  std::free(p);
}

}  // namespace nightloom::util
