/*
 * Builds video errors through their factory functions and compares message() with the full
 * expected sentence, so a reworded text shows up here at once.
 */
#include "video/video_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nightloom {
namespace {

TEST(VideoError, EverySentenceIsExact) {
  // The out-of-range case uses index 12 and count 10, so swapping the two arguments would fail.
  const std::vector<std::pair<VideoError, std::string>> cases = {
      {VideoError::io("Permission denied"), "file could not be opened: Permission denied"},
      {VideoError::not_video(), "this is not a SER or AVI file"},
      {VideoError::damaged(), "the video is damaged or incomplete"},
      {VideoError::other("frame.sr: the pixel data ends early"),
       "frame.sr: the pixel data ends early"},
      {VideoError::frame_out_of_range(12, 10),
       "frame 12 is out of range (the video has 10 frames)"},
      {VideoError::cancelled(), "cancelled"},
      {VideoError::no_frames(), "the video contains no frames"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

}  // namespace
}  // namespace nightloom
