#include "util/huge_page_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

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

TEST(HugePageBlock, AnEmptyBlockHasNoStorage) {
  auto block = HugePageBlock::create(0);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->data(), nullptr);
  EXPECT_EQ(block->size(), 0u);
  block->release(0, unit);  // nothing to give back
}

}  // namespace
}  // namespace nightloom::util
