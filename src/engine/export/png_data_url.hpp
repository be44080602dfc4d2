// The previews every command shows the page: a float picture as an 8-bit
// RGB PNG in a data URL, "data:image/png;base64,{}".
//
// Steps: to_rgb8 at full size; when the longer side m exceeds maxEdge the
// picture is shrunk by s = maxEdge / m (double precision) to
// max(round(s * side), 1) on each side with Lanczos-3; never enlarged. The
// PNG holds IHDR (8-bit RGB, no interlacing), IDAT and IEND only, with
// adaptive per-row filters and the fast DEFLATE mode (stored blocks where
// shorter). Nothing is written to disk.
// Failures: the PNG encoder's message, e.g. for a picture without width or
// height ("The PNG encoder needs a width and a height of at least 1.").
#pragma once

#include <cstdint>
#include <string>

#include "imagebuf/imagebuf.hpp"
#include "util/failure.hpp"

namespace nightloom::exporting {

/// The preview size of a width x height picture under maxEdge.
struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] PreviewSize preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);

[[nodiscard]] Result<std::string> encode_png_data_url(const ImageBuf& image, std::uint32_t max_edge);

}  // namespace nightloom::exporting
