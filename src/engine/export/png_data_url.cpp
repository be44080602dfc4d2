#include "engine/export/png_data_url.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/export/base64.hpp"
#include "engine/export/convert.hpp"
#include "engine/export/png_writer.hpp"
#include "engine/export/resample_rgb.hpp"

namespace nightloom::exporting {

PreviewSize preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  if (width == 0 || height == 0) return {width, height};  // the encoder refuses the picture
  const std::uint32_t m = std::max(width, height);
  const double s = m > max_edge ? static_cast<double>(max_edge) / m : 1.0;
  if (std::fabs(s - 1.0) < 1e-9) return {width, height};
  // s < 1 here, so the rounded sides never exceed the originals.
  const auto side = [&](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max(std::round(s * n), 1.0));
  };
  return {side(width), side(height)};
}

Result<std::string> encode_png_data_url(const ImageBuf& image, std::uint32_t max_edge) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const PreviewSize size = preview_size(width, height, max_edge);
  std::expected<std::vector<std::uint8_t>, std::string> png;
  if (size.width != width || size.height != height) {
    // Shrunk on the bytes, each band of rows converted as the resampling
    // reaches it (the same bytes as converting the whole picture first).
    Rgb8Image small = Rgb8Image::for_overwrite(size.width, size.height);
    resample_lanczos3(rgb8_rows(image), small.view_mut(), small.width, small.height);
    png = encode_png_rgb8(small);
  } else {
    // At its own size the picture is converted row band by row band while
    // it is encoded (the same bytes as to_rgb8).
    png = encode_png_rgb8(rgb8_rows(image));
  }
  if (!png) return fail(Failure::bad_input(png.error()));
  constexpr std::string_view prefix = "data:image/png;base64,";
  std::string url;
  url.reserve(prefix.size() + (png->size() + 2) / 3 * 4);
  url += prefix;
  append_base64(url, *png);
  return url;
}

}  // namespace nightloom::exporting
