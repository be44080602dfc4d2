// Putting a frame onto the finer output grid of the lucky stack without
// interpolating it: the drizzle drops every input pixel as a small square
// where the frame's local offset puts it; the Bayer drizzle reads the
// frame's raw mosaic again and builds each colour plane only from the raw
// pixels of that colour.
//
// Raw mosaic:   taken as decoded; the corrections the frame reader applies
//               (mask fill, grey mix, block pattern) are not applied to it.
// Determinism:  bit-identical for any thread count: drops are made per input
//               row in parallel and added in row order; the gather writes
//               every output value from one task.
// Failures:     the drizzle has none; the Bayer drizzle gives nothing when
//               the capture has no mosaic, is an image sequence, the frame
//               cannot be read or decoded, or has another size.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include "engine/planetary/frame_contribution.hpp"
#include "engine/raw/bayer.hpp"
#include "video/video_error.hpp"

namespace nightloom::planetary {

[[nodiscard]] FrameContribution drizzle_frame(const ImageBuf& frame, std::span<const KeptPoint> kept,
                                              const AlignmentPlan& plan, float pixfrac);

struct RawMosaic {
  ImageBuf plane;  ///< one plane, 0..1
  CfaPattern pattern;
};

[[nodiscard]] std::expected<std::optional<RawMosaic>, VideoError> read_raw_mosaic(
    const VideoSource& source, std::uint64_t index);

/// Three value planes (red, green, blue) and three colour weight planes.
struct BayerPlanes {
  ImageBuf values;
  ImageBuf weights;
};

[[nodiscard]] BayerPlanes bayer_gather(const RawMosaic& mosaic, const OffsetField& field,
                                       std::size_t out_width, std::size_t out_height,
                                       float inv_scale);

/// Each colour weight plane times the one-plane weight picture.
void scale_colour_weights(ImageBuf& colour_weights, std::span<const float> weight);

[[nodiscard]] std::optional<FrameContribution> bayer_drizzle(const VideoSource& source,
                                                             std::uint64_t index,
                                                             std::size_t width, std::size_t height,
                                                             const OffsetField& field,
                                                             std::size_t out_width,
                                                             std::size_t out_height,
                                                             float inv_scale);

}  // namespace nightloom::planetary
