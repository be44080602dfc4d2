// The render caches a finished deep-sky session keeps: reduced working
// copies of the master, the finished looks per style and the stars measured
// on a look. All empty when a session is made; filled and emptied by the
// render commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/finishing/finishing_records.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom {

/// The master reduced to the working size of full-mode renders of large
/// masters (longer side about 1920 px).
struct RenderProxy {
  ImageBuf image;               ///< the master box-reduced by `factor`
  std::vector<float> sky_mask;  ///< the session's sky mask reduced the same way; empty when it has none
  std::optional<float> share;   ///< never set on a proxy
  std::uint64_t factor = 2;     ///< the reduction factor, at least 2
};

/// The master reduced further (longer side at most 1280 px), for the quick
/// renders while a control is dragged.
struct QuickPreview {
  ImageBuf image;
  std::vector<float> sky_mask;
  std::optional<float> share;   ///< the learned-pass share found by calibration
  std::uint64_t factor = 2;
};

/// The finished looks.
using RenderTable = std::map<Style, ImageBuf>;

/// The stars measured on a finished look and their soft masks, kept so that
/// renders of the same look (full size or reduced) need not detect again.
struct RenderStars {
  std::vector<stars::StarRecord> stars;        ///< the render's star list
  std::vector<stars::StarRecord> large_stars;  ///< big, bright stars and saturated blobs; empty for mono
  std::vector<float> narrow_mask;              ///< width x height: discs at 1.5 x FWHM of `stars`
  std::vector<float> wide_mask;                ///< width x height: discs at 3 x the widened radius of all stars
  std::uint64_t width = 0;                     ///< size of the picture they were measured on
  std::uint64_t height = 0;
  Style style = Style::natural;                ///< the look they were measured on
};

}  // namespace nightloom
