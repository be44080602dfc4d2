/*
 * Builds the user's sentence for a VideoError from its kind, filling in the stored text or frame
 * numbers where that kind uses them.
 */
#include "video/video_error.hpp"

#include <fmt/format.h>

namespace nightloom {

// The switch has no default, so compilers can warn when a new Kind lacks a sentence.
std::string VideoError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("file could not be opened: {}", text);
    case Kind::NotVideo:
      return "this is not a SER or AVI file";
    case Kind::Damaged:
      return "the video is damaged or incomplete";
    case Kind::Other:
      return text;
    case Kind::FrameOutOfRange:
      return fmt::format("frame {} is out of range (the video has {} frames)", frame, frame_count);
    case Kind::Cancelled:
      return "cancelled";
    case Kind::NoFrames:
      return "the video contains no frames";
  }
  return text;
}

}  // namespace nightloom
