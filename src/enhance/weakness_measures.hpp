// The weakness measures of a finished picture, filling `BodyMetrics`: for a
// planet the body's brightness, its burnt share, colour fringing at the
// edge and the width of the soft limb; for deep sky and nightscapes the
// grain of the sky, the burnt share, the 99th percentile level and, with a
// reference picture of the same size, the strength of the faint signal.
//
// Grey:         0.2126 R + 0.7152 G + 0.0722 B (as imagebuf::luminance), or
//               plane 0 of a grey picture.
// Determinism:  the same record for the same picture whatever the thread
//               count (fixed chunks combined in index order), so "before"
//               and "after" can be compared value by value.
// Memory:       `deep_sky_measures` makes no full grey plane: a sample of at
//               most about 200,000 pixels and the four corner patches;
//               `planet_measures` one grey plane (none when given it); its
//               levels are exact selections counted on the pool, without
//               copies of the samples.
// Failure:      none; what cannot be measured is absent.
#pragma once

#include <optional>
#include <span>

#include "enhance/enhance_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance {

[[nodiscard]] BodyMetrics planet_measures(const ImageBuf& picture);
/// The same with the picture's grey plane (imagebuf::luminance) already made;
/// nothing is measured when `grey` is not one sample per pixel.
[[nodiscard]] BodyMetrics planet_measures(const ImageBuf& picture, std::span<const float> grey);

/// `reference` is used only when its width and height equal the picture's.
[[nodiscard]] BodyMetrics deep_sky_measures(const ImageBuf& picture, const ImageBuf* reference);

}  // namespace nightloom::enhance
