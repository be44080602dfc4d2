/*
 * Joins reading and measuring: the final call passes a decoded image, which selects the other
 * overload instead of recursing.
 */
#include "video/clipped_share.hpp"

#include "engine/planetary/planet_tests.hpp"
#include "video/frames.hpp"

namespace nightloom::planetary {

std::optional<float> frame_clipped_share(const VideoSource& source, std::uint64_t index) {
  auto frame = video::read_frame(source, index);
  if (!frame) return std::nullopt;
  return frame_clipped_share(*frame);
}

}  // namespace nightloom::planetary
