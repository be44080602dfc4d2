// Freed large blocks for overwriting (see overwrite_buffer.hpp) given back
// to the system at once while a step asks for it.
#pragma once

namespace nightloom::util {

/// While an object lives, freed large blocks are not kept for reuse: they go
/// straight back to the system, and so do the blocks kept when it is made.
/// For a step that releases much memory while the system needs fresh pages
/// for something else (the pages of a file it writes): the system then
/// reuses pages the process already touched. Objects may nest and live on
/// any threads.
class ReturnFreedBlocks {
 public:
  ReturnFreedBlocks();
  ~ReturnFreedBlocks();
  ReturnFreedBlocks(const ReturnFreedBlocks&) = delete;
  ReturnFreedBlocks& operator=(const ReturnFreedBlocks&) = delete;
};

/// While an object lives on a thread, that thread's large overwrite blocks
/// bypass the kept blocks: it takes none of them, and what it frees goes
/// straight back to the allocator (blocks freed by other threads are kept as
/// usual); nor are its blocks offered to huge pages. For side work on a
/// thread of its own beside a main job (a stacking job's previews and kept
/// copies): its blocks then come from and return to that thread's own
/// allocator arena instead of moving between threads, and a huge-page mark,
/// which outlives the block in the arena, does not make later small
/// allocations there fault in whole huge pages. Objects may nest.
class BypassKeptBlocksOnThisThread {
 public:
  BypassKeptBlocksOnThisThread();
  ~BypassKeptBlocksOnThisThread();
  BypassKeptBlocksOnThisThread(const BypassKeptBlocksOnThisThread&) = delete;
  BypassKeptBlocksOnThisThread& operator=(const BypassKeptBlocksOnThisThread&) = delete;
};

/// Gives back to the system what the process holds but no longer uses: the
/// kept blocks, and the free pages of every allocator arena (glibc keeps
/// freed memory below its mmap threshold resident in the arena it came
/// from). For the moment a large holder goes away, such as a closed
/// session; it costs a walk over the arenas, not a wait on any job.
void give_back_freed_memory() noexcept;

}  // namespace nightloom::util
