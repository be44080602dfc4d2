// The logo picture of a mark: a PNG or JPEG file chosen by the user, read
// by its extension (".png"; ".jpg", ".jpeg", ".jpe", ".jfif"; any case)
// into 8-bit RGBA. Only regular files of at most 64 MiB are read, and only
// pictures of at most 16384 pixels a side and 64 megapixels are decoded;
// anything else, and any decoding failure, gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nightloom::watermark {

inline constexpr std::uint64_t max_logo_file_bytes = std::uint64_t{64} << 20;
inline constexpr std::uint32_t max_logo_side_px = 16384;
inline constexpr std::uint64_t max_logo_pixels = std::uint64_t{64} << 20;

struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  ///< width*height*4 bytes, rows top to bottom
};

[[nodiscard]] std::optional<RgbaPicture> read_logo(const std::string& path);

}  // namespace nightloom::watermark
