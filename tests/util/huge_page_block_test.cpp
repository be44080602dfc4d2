#include "util/huge_page_block.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace nightloom::util {
namespace {

constexpr std::size_t unit = std::size_t{2} << 20;

TEST(HugePageBlock, StartsOnAHugePageBoundaryAndHoldsWhatIsWritten) {
  auto block = HugePageBlock::create(3 * unit + 12345);
  ASSERT_TRUE(block.has_value());
  ASSERT_NE(block->data(), nullptr);
  EXPECT_EQ(block->size(), 3 * unit + 12345);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->data()) % unit, 0u);
  std::byte* p = block->data();
  for (std::size_t i = 0; i < block->size(); i += 4093) p[i] = static_cast<std::byte>(i % 251);
  p[block->size() - 1] = std::byte{77};
  for (std::size_t i = 0; i < block->size(); i += 4093) ASSERT_EQ(p[i], static_cast<std::byte>(i % 251)) << i;
  EXPECT_EQ(p[block->size() - 1], std::byte{77});

  // Moving hands the mapping over; the moved-from block is empty.
  HugePageBlock moved = std::move(*block);
  EXPECT_EQ(block->data(), nullptr);
  EXPECT_EQ(block->size(), 0u);
  EXPECT_EQ(moved.data(), p);
  EXPECT_EQ(moved.data()[4093], static_cast<std::byte>(4093 % 251));
}

TEST(HugePageBlock, ReleaseGivesBackOnlyWholeUnitsInsideTheRange) {
  auto block = HugePageBlock::create(4 * unit);
  ASSERT_TRUE(block.has_value());
  std::byte* p = block->data();
  std::memset(p, 0x5a, 4 * unit);
  // From the middle of unit 0 to the middle of unit 3: units 1 and 2 go.
  block->release(unit / 2, 3 * unit);
  const auto at = [&](std::size_t i) { return std::to_integer<int>(p[i]); };
  EXPECT_EQ(at(0), 0x5a);
  EXPECT_EQ(at(unit - 1), 0x5a);
  EXPECT_EQ(at(unit), 0);
  EXPECT_EQ(at(2 * unit + 999), 0);
  EXPECT_EQ(at(3 * unit - 1), 0);
  EXPECT_EQ(at(3 * unit), 0x5a);
  EXPECT_EQ(at(4 * unit - 1), 0x5a);
  // A range holding no whole unit, one past the end and an empty one change nothing.
  block->release(unit / 4, unit / 2);
  block->release(4 * unit, unit);
  block->release(0, 0);
  EXPECT_EQ(at(unit / 3), 0x5a);
  // A released unit can be written again.
  p[unit + 5] = std::byte{9};
  EXPECT_EQ(at(unit + 5), 9);
  // A range running past the end releases up to the end.
  block->release(3 * unit, 100 * unit);
  EXPECT_EQ(at(3 * unit + 7), 0);
}

TEST(HugePageBlock, PopulateFaultsPagesInAndKeepsWhatTheyHold) {
  auto block = HugePageBlock::create(3 * unit);
  ASSERT_TRUE(block.has_value());
  std::byte* p = block->data();
  const auto at = [&](std::size_t i) { return std::to_integer<int>(p[i]); };
  std::memset(p + unit, 0x3c, unit / 2);
  const auto resident = [&](std::size_t from, std::size_t bytes) {
    std::vector<unsigned char> pages(bytes / 4096);
    EXPECT_EQ(::mincore(p + from, bytes, pages.data()), 0);
    return std::all_of(pages.begin(), pages.end(), [](unsigned char v) { return (v & 1) != 0; });
  };
  // While another thread writes the block, the middle and last units are
  // faulted in (a range running past the end stops there).
  std::thread writer([&] {
    for (std::size_t i = 0; i < unit / 2; i += 512) p[unit + i] = std::byte{0x3d};
  });
  const bool done = block->populate(unit, 10 * unit);
  writer.join();
  if (done) EXPECT_TRUE(resident(unit, 2 * unit));
  for (std::size_t i = 0; i < unit / 2; ++i) {
    ASSERT_EQ(at(unit + i), i % 512 == 0 ? 0x3d : 0x3c) << i;
  }
  EXPECT_EQ(at(unit + unit / 2), 0);
  EXPECT_EQ(at(3 * unit - 1), 0);
  // Nothing to do past the end or for nothing; an empty block cannot.
  EXPECT_TRUE(block->populate(3 * unit, unit));
  EXPECT_TRUE(block->populate(0, 0));
  HugePageBlock empty;
  EXPECT_FALSE(empty.populate(0, unit));
}

TEST(HugePageBlock, AnEmptyBlockHasNoStorage) {
  auto block = HugePageBlock::create(0);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->data(), nullptr);
  EXPECT_EQ(block->size(), 0u);
  block->release(0, unit);  // nothing to give back
}

}  // namespace
}  // namespace nightloom::util
