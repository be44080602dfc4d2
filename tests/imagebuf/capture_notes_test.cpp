/*
 * Sidecar text files are written beside a video path, and the pairs read back are checked. Results
 * follow a fixed order: the full video name plus .txt, then the name with its extension replaced.
 * Each usable file gives one list, so a missing or oversized one shortens the result. Filter names
 * are checked separately.
 */
#include "imagebuf/capture_notes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

TEST(CaptureSidecar, BothCandidatesPairsAndLineEnds) {
  testsupport::TempDir dir;
  const std::string video = (dir.path() / "capture.ser").string();
  std::ofstream(video + ".txt", std::ios::binary)
      << "Date = 2024-03-01 \r\na=b=c\r\nno pair here\n=\nlast=1";
  // The literal is split because the C of Camera would be read as another hex digit of \xA0.
  std::ofstream((dir.path() / "capture.txt").string(), std::ios::binary) << "\xC2\xA0"
                                                                            "Camera"
                                                                            "\xE2\x80\x83"
                                                                            "=\tZWO\n";
  const auto lists = read_capture_sidecar(video);
  ASSERT_EQ(lists.size(), 2u);
  // Only the first = splits, so a=b=c keeps b=c; a line without = is dropped, but a bare = gives
  // an empty pair.
  const CapturePairs first{{"Date", "2024-03-01"}, {"a", "b=c"}, {"", ""}, {"last", "1"}};
  EXPECT_EQ(lists[0], first);
  EXPECT_EQ(lists[1], (CapturePairs{{"Camera", "ZWO"}}));
}

TEST(CaptureSidecar, SizeLimitAndMissingFiles) {
  testsupport::TempDir dir;
  const std::string video = (dir.path() / "v.avi").string();
  EXPECT_TRUE(read_capture_sidecar(video).empty());
  std::string exact(65536, 'x');
  // Four characters replace four, so the size stays exactly 65536.
  exact.replace(0, 4, "k=v\n");
  std::ofstream(video + ".txt", std::ios::binary) << exact;
  std::ofstream((dir.path() / "v.txt").string(), std::ios::binary) << exact << 'x';
  const auto lists = read_capture_sidecar(video);
  ASSERT_EQ(lists.size(), 1u);  // 65537 bytes are skipped
  EXPECT_EQ(lists[0], (CapturePairs{{"k", "v"}}));
}

TEST(FilterIsNarrowband, Names) {
  for (const char* n : {"Ha", "L-eXtreme", "dual band", "OIII 6nm", "Sii", "Alpha", "NBZ"}) {
    EXPECT_TRUE(filter_is_narrowband(std::string(n))) << n;
  }
  for (const char* n : {"L", "Red", "UV/IR cut", ""})
    EXPECT_FALSE(filter_is_narrowband(std::string(n))) << n;
  EXPECT_FALSE(filter_is_narrowband(std::nullopt));
}

}  // namespace
}  // namespace nightloom
