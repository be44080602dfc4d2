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

}  // namespace nightloom::util
