#include "util/heap_thresholds.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "util/overwrite_buffer.hpp"
#include "util/return_freed_blocks.hpp"

#include <thread>

namespace nightloom {
namespace {

bool tunables_set_a_threshold() {
  const char* t = std::getenv("GLIBC_TUNABLES");
  return t != nullptr && (std::strstr(t, "mmap_threshold") != nullptr || std::strstr(t, "trim_threshold") != nullptr);
}

std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

TEST(HeapThresholds, OffUnlessAskedFor) {
  const char* v = std::getenv("NIGHTLOOM_FIX_HEAP_THRESHOLDS");
  if (v != nullptr && std::strcmp(v, "1") == 0) GTEST_SKIP() << "asked for";
  EXPECT_FALSE(util::fix_heap_thresholds_if_asked());
}

TEST(HeapThresholds, FreeingALargeBlockDoesNotMoveTheMappingThreshold) {
  if (tunables_set_a_threshold()) GTEST_SKIP() << "GLIBC_TUNABLES sets the thresholds";
  ASSERT_TRUE(util::fix_heap_thresholds());
  // glibc's own rule would raise the threshold to 12 MiB once this block is
  // freed, and the 6 MiB block after it would come from the heap.
  const std::size_t before = mapped_bytes();
  void* big = std::malloc(std::size_t{12} << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_GE(mapped_bytes(), before + (std::size_t{12} << 20));
  std::free(big);
  const std::size_t after_free = mapped_bytes();
  void* mid = std::malloc(std::size_t{6} << 20);
  ASSERT_NE(mid, nullptr);
  EXPECT_GE(mapped_bytes(), after_free + (std::size_t{6} << 20));
  std::free(mid);
  // Below the threshold a block comes from the heap.
  const std::size_t before_small = mapped_bytes();
  void* small = std::malloc(std::size_t{3} << 20);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(mapped_bytes(), before_small);
  std::free(small);
}

TEST(HeapThresholds, AFreedPlaneOfAReducedCopyServesTheNextRequestOfItsSize) {
  const char* keep = std::getenv("NIGHTLOOM_KEEP_FREED_BLOCKS");
  if (keep != nullptr && keep[0] == '0') GTEST_SKIP() << "freed blocks are not kept";
  // A 1200 x 800 plane (3.84 MB) is below the huge-page size but kept.
  const std::size_t n = 1200 * 800;
  static_assert(1200 * 800 * sizeof(float) >= util::kept_block_min_bytes);
  const float* first = nullptr;
  {
    util::OverwriteVector<float> plane(n);
    plane[0] = 1.0f;
    first = plane.data();
  }
  const util::OverwriteVector<float> again(n);
  EXPECT_EQ(again.data(), first);
}

TEST(HeapThresholds, AThreadThatBypassesTheKeptBlocksTakesNoneAndLeavesThemForOthers) {
  const char* keep = std::getenv("NIGHTLOOM_KEEP_FREED_BLOCKS");
  if (keep != nullptr && keep[0] == '0') GTEST_SKIP() << "freed blocks are not kept";
  const std::size_t n = 1200 * 800;
  const float* kept = nullptr;
  {
    util::OverwriteVector<float> plane(n);
    plane[0] = 1.0f;
    kept = plane.data();
  }
  // The kept block is still held by the store, so no other block can have its address.
  const float* fresh = nullptr;
  std::thread([&] {
    const util::BypassKeptBlocksOnThisThread own_blocks;
    util::OverwriteVector<float> plane(n);
    plane[0] = 2.0f;
    fresh = plane.data();
  }).join();
  EXPECT_NE(fresh, kept);
  const util::OverwriteVector<float> again(n);
  EXPECT_EQ(again.data(), kept);
}

}  // namespace
}  // namespace nightloom
