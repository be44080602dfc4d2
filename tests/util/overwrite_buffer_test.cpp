#include "util/overwrite_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom {
namespace {

TEST(OverwriteBuffer, FillsWhenAValueIsGivenAndKeepsWrittenSamples) {
  util::OverwriteVector<float> v(1000, 0.25f);
  for (const float x : v) ASSERT_EQ(x, 0.25f);
  v[3] = 7.0f;
  v.resize(10);
  v.resize(2000, 1.5f);
  EXPECT_EQ(v[3], 7.0f);
  EXPECT_EQ(v[1999], 1.5f);
  v.assign(5, -1.0f);
  EXPECT_EQ(v, util::OverwriteVector<float>(5, -1.0f));
}

TEST(OverwriteBuffer, LargeBlocksStartOnAHugePageBoundary) {
  const util::OverwriteVector<std::uint8_t> big(util::huge_page_min_bytes + 123);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % (std::uintptr_t{2} << 20), 0u);
  const util::OverwriteVector<double> small(3);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % alignof(double), 0u);
}

TEST(OverwriteBuffer, AFreedLargeBlockServesTheNextRequestOfItsSize) {
  // A frame-sized block is handed out again rather than mapped afresh; what
  // its owner wrote is overwritten by the next one before anything reads it.
  const std::size_t n = util::huge_page_min_bytes / sizeof(float) * 3;
  const float* first = nullptr;
  {
    util::OverwriteVector<float> frame(n);
    frame[0] = 1.0f;
    first = frame.data();
  }
  util::OverwriteVector<float> again(n);
  EXPECT_EQ(again.data(), first);
  // A request of another size does not take it.
  util::OverwriteVector<float> other(n * 2);
  EXPECT_NE(other.data(), again.data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(other.data()) % (std::uintptr_t{2} << 20), 0u);
}

TEST(OverwriteBuffer, AFreedAlignedBlockServesTheNextRequestOfItsSizeWhereverItsMappingFell) {
  const char* keep = std::getenv("NIGHTLOOM_KEEP_FREED_BLOCKS");
  if (keep != nullptr && keep[0] == '0') GTEST_SKIP() << "freed blocks are not kept";
  // A block of a few megabytes is aligned to 2 MiB inside a larger mapping:
  // what lies beyond the request runs to the end of the mapping, up to
  // 2 MiB, more than an eighth of such a block. Sizes a few pages apart put
  // the block at different places in its mapping. The block handed out again
  // still holds what was written into it (a fresh mapping would be zeros).
  for (std::size_t k = 0; k < 48; ++k) {
    const std::size_t bytes = util::huge_page_min_bytes + (std::size_t{1} << 19) + k * 11 * 4096;
    {
      util::OverwriteVector<unsigned char> block(bytes);
      block.front() = 0x5a;
      block.back() = 0xa5;
    }
    const util::OverwriteVector<unsigned char> again(bytes);
    EXPECT_EQ(again.front(), 0x5a) << bytes << " bytes";
    EXPECT_EQ(again.back(), 0xa5) << bytes << " bytes";
  }
}

TEST(OverwriteBuffer, PictureForOverwriteHasItsShapeAndSamplesConvert) {
  ImageBuf img = ImageBuf::for_overwrite(7, 5, 3);
  EXPECT_EQ(img.width, 7u);
  EXPECT_EQ(img.height, 5u);
  EXPECT_EQ(img.channels, 3u);
  ASSERT_EQ(img.data.size(), 105u);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
  const std::vector<float> plain = img.data;
  EXPECT_EQ(img.data, plain);
  const ImageBuf back(plain, 7, 5, 3);
  EXPECT_EQ(back.data, img.data);
  // The zero-filled constructor still fills.
  for (const float x : ImageBuf(9, 9, 1).data) ASSERT_EQ(x, 0.0f);
}

}  // namespace
}  // namespace nightloom
