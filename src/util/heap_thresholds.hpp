// The process's heap settings: glibc's mapping and trim thresholds, which
// start-up can fix, and the size from which freed overwrite blocks are kept.
//
// glibc starts with a mapping threshold of 128 KiB and raises it to the size
// of every mapped block that is freed (up to 32 MiB), its trim threshold with
// it. Once a large frame has been freed, mid-sized planes come from the heaps
// and stay resident after release, so the peak memory of a long job grows
// with its history. Fixed thresholds keep large blocks out of the heaps: they
// are mapped on their own, unmapped on release, and the frames among them are
// kept for reuse by `util::allocate_for_overwrite` instead. Which is faster
// depends on the job (see fix_heap_thresholds_if_asked).
#pragma once

#include <cstddef>

namespace nightloom::util {

/// Blocks from this size on are mapped on their own.
inline constexpr std::size_t heap_mmap_threshold_bytes = std::size_t{4} << 20;
/// Up to this much free memory at the top of a heap stays with it (the
/// working planes of a reduced copy's render come and go below it).
inline constexpr std::size_t heap_trim_threshold_bytes = std::size_t{64} << 20;

/// Freed overwrite blocks from this size on are kept for the next request of
/// their size (a plane of a 1200 x 800 working copy is 3.84 MB).
inline constexpr std::size_t kept_block_min_bytes = std::size_t{1} << 20;

/// Sets both thresholds, once; every later call answers the first one's
/// result. Left undone (false) when GLIBC_TUNABLES already sets a malloc
/// threshold.
bool fix_heap_thresholds() noexcept;

/// fix_heap_thresholds() when NIGHTLOOM_FIX_HEAP_THRESHOLDS is "1", else
/// nothing (false). Runs during static initialisation of every program that
/// links the overwrite allocator. Off by default: with them fixed, a session
/// render's peak falls a little and a reduced copy's renders fault less, but
/// a one-thread stacking run was measured 7 to 22 % slower (its mid-sized
/// buffers are then mapped and unmapped for every frame).
bool fix_heap_thresholds_if_asked() noexcept;

}  // namespace nightloom::util
