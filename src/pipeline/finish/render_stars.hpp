// The stars of a finished look: their detection, their soft masks, the
// session's cache of them (`RenderStars`) and the helpers that carry a
// cached record over to a picture of another size.
//
// Detection:    on the luminance, compact stars (threshold 5, FWHM up to
//               30, at most 4000) and, for colour pictures, large stars
//               (FWHM up to 150) plus saturated row blobs not already found.
// Masks:        narrow = discs at 1.5 x FWHM of the stars; wide = discs at
//               3 x the widened radius of large and ordinary stars (and
//               bright row blobs of colour pictures).
// Cache:        refreshed only by a full-size render (the master's size) of
//               another look than the cached one; reduced renders read it.
// Threads:      the caller holds the session's lock; detection runs on the
//               pool, the masks on the calling thread.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "engine/finishing/render_cache.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

struct RenderStarLists {
  std::vector<stars::StarRecord> stars;
  std::vector<stars::StarRecord> large_stars;
};

struct StarMasks {
  std::vector<float> narrow_mask;
  std::vector<float> wide_mask;
};

/// The stars and large stars of a finished picture.
[[nodiscard]] RenderStarLists detect_render_stars(const ImageBuf& picture);
/// The same with the picture's luminance given (as starmgmt::luminance_copy
/// makes it, width x height samples).
[[nodiscard]] RenderStarLists detect_render_stars(const ImageBuf& picture,
                                                  std::span<const float> luminance);

/// The narrow and wide masks of a picture's stars. With `mark_compact`,
/// star-like blobs (peak >= 3 x mean level) count as round in the wide mask.
[[nodiscard]] StarMasks build_star_mask(const ImageBuf& picture, std::span<const stars::StarRecord> stars,
                                        std::span<const stars::StarRecord> large_stars, bool mark_compact);
/// The same with the picture's luminance given (as imagebuf::luminance
/// gives it); one of another length is made anew.
[[nodiscard]] StarMasks build_star_mask(const ImageBuf& picture, std::span<const float> luminance,
                                        std::span<const stars::StarRecord> stars,
                                        std::span<const stars::StarRecord> large, bool mark_compact);
/// The wide mask alone, as `build_star_mask` makes it.
[[nodiscard]] std::vector<float> wide_star_mask(const ImageBuf& picture,
                                                std::span<const float> luminance,
                                                std::span<const stars::StarRecord> stars,
                                                std::span<const stars::StarRecord> large,
                                                bool mark_compact);

/// The session's record of a picture's stars: the detection and both masks,
/// made from one luminance copy that the detection's working planes never
/// outlive.
[[nodiscard]] RenderStars render_stars_of(const ImageBuf& picture, Style style, bool mark_compact);

/// Whether the session was shot with a small smart telescope (80 mm or less,
/// or a model named seestar, dwarf or vespera); the session's equipment
/// texts first, then each light frame's telescope, camera, software and file name.
[[nodiscard]] bool is_small_aperture(const Session& session);

/// Positions, FWHM and pixel counts scaled by s (pixel centres kept).
[[nodiscard]] std::vector<stars::StarRecord> scale_star_list(std::span<const stars::StarRecord> list, float s);

/// A w0 x h0 plane averaged (or repeated) onto w1 x h1; a copy for equal
/// sizes, an empty plane when the input is shorter than w0 x h0.
[[nodiscard]] std::vector<float> resample_plane(std::span<const float> plane, std::size_t w0, std::size_t h0,
                                                std::size_t w1, std::size_t h1);

/// An independent deep copy.
[[nodiscard]] RenderStars clone_render_stars(const RenderStars& record);

/// Updates the session's record after a render of `picture` for `style`
/// (only at the master's size, and only when the cached style differs).
void refresh_render_stars(Session& session, const ImageBuf& picture, Style style);

}  // namespace nightloom::pipeline
