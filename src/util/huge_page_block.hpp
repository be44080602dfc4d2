// One large block of fresh memory for many frames of one size, offered to
// transparent huge pages as a whole.
//
// Many frame-sized blocks each cost their own mapping, the part of each
// block outside whole huge pages is faulted in 4 KiB at a time, and freeing
// them one by one costs a mapping change each. A single mapping aligned to
// 2 MiB and offered to huge pages ("madvise" or "always" mode) faults in a
// huge page at a time wherever it is touched; pages never touched cost
// nothing. Parts of it can be given back early (release), so that the
// system reuses their pages for something else (the pages of a file being
// written), or faulted in ahead of their use (populate), for instance by
// one thread ahead of many writers.
//
// What the block holds before it is written is unspecified (the system's
// zeros); it is for storage written before it is read.
#pragma once

#include <cstddef>
#include <optional>

namespace nightloom::util {

class HugePageBlock {
 public:
  /// A block of at least `bytes` bytes (0 gives an empty block), or none
  /// when the system refuses the mapping.
  [[nodiscard]] static std::optional<HugePageBlock> create(std::size_t bytes);

  HugePageBlock() = default;
  HugePageBlock(HugePageBlock&& other) noexcept;
  HugePageBlock& operator=(HugePageBlock&& other) noexcept;
  HugePageBlock(const HugePageBlock&) = delete;
  HugePageBlock& operator=(const HugePageBlock&) = delete;
  ~HugePageBlock();

  [[nodiscard]] std::byte* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  /// Gives the whole 2 MiB units inside [offset, offset + bytes) back to
  /// the system (the block starts on such a unit); a unit only partly
  /// inside is kept until the block goes. Reading a released unit
  /// afterwards gives zeros. Safe to call from several threads.
  void release(std::size_t offset, std::size_t bytes) noexcept;

  /// Faults in the pages of [offset, offset + bytes) (clamped to the block)
  /// ready for writing, without changing what they hold, so that a later
  /// write finds them there; safe while other threads write the block.
  /// False when the system cannot do it (before Linux 5.14) or refuses:
  /// the pages are then faulted in by their first write, as usual.
  bool populate(std::size_t offset, std::size_t bytes) noexcept;

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;     ///< bytes asked for
  std::size_t mapped_ = 0;   ///< bytes mapped (whole 2 MiB units)
};

}  // namespace nightloom::util
