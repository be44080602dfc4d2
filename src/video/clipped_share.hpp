// The clipped share of one frame of a capture, as the planetary stacking
// samples it: the frame read with its corrections (`video::read_frame`),
// then measured by `planetary::frame_clipped_share` of the decoded frame.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/planetary/planetary_records.hpp"

namespace nightloom::planetary {

/// Share of frame `index`'s bright pixels (luminance above a quarter of the
/// peak) that are at least 0.98 in every plane; none when the frame cannot
/// be read (the error is dropped), its peak is 1e-6 or less, or fewer than
/// 50 pixels are bright.
[[nodiscard]] std::optional<float> frame_clipped_share(const VideoSource& source,
                                                       std::uint64_t index);

}  // namespace nightloom::planetary
