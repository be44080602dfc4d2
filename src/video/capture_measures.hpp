// Two measurements made once when a planetary capture is opened, which
// every later frame read corrects for (video::read_frame):
//
//   - the grey mix: a colour capture in which one channel is nearly empty
//     (a filter that passes almost nothing in it) is read as grey made from
//     the usable channels, each scaled to their common mean;
//   - static blobs: small bright regions near the frame edge that do not
//     change and stand alone in a dark surround (a hot spot, a reflection)
//     are painted over with the sky level.
//
// Reading:     at most three frames each, through video::decode_frame (no
//              corrections), one after the other; a frame that cannot be
//              decoded only lessens what is measured. Neither fails.
// Memory:      the grey mix holds one frame and its luminance at a time;
//              the blob search three luminance planes, one label per pixel
//              and the region pixel lists. Regions are labelled with an
//              explicit queue, so a region of any size (a frame-sized one
//              included) needs no deep call stack.
#pragma once

#include "engine/planetary/planetary_records.hpp"

namespace nightloom::video {

/// Sets `grey_mix` and `grey_weights`, or leaves the source unchanged.
void measure_grey_mix(VideoSource& source);

/// Sets `static_mask` (the masked pixels grown by 4 in every direction) and
/// `static_fill` (the sky level), or leaves the source without a mask.
void find_static_blobs(VideoSource& source);

}  // namespace nightloom::video
