/*
 * Serves an opened capture as numbered frames: stills are counted by file, otherwise the frame
 * index gives the count.
 */
#include "engine/planetary/frame_source.hpp"

#include "video/frames.hpp"

namespace nightloom::planetary {

std::uint64_t VideoFrames::frame_count() const {
  return source_.stills.empty() ? source_.frame_index.size() : source_.stills.size();
}

std::expected<ImageBuf, VideoError> VideoFrames::read(std::uint64_t index) const {
  return video::read_frame(source_, index);
}

}  // namespace nightloom::planetary
