// Structure of an MP4 / QuickTime file (ISO base media boxes) read before any
// frame is decoded: the video codec with its profile, chroma format and bit
// depth, the frame size and count, the file-type brands, the metadata items
// and device names written into the movie box.
//
// Input:     files from anywhere. Only the top-level box headers, the
//            file-type payload (at most 256 bytes) and the movie box (at most
//            64 MiB) are read; media data is skipped by seeking. Every size is
//            checked against the file and the enclosing box before use.
// Failures:  none reported: an unreadable file or no movie box gives no
//            probe; a malformed box ends the list it is in and keeps what was
//            read; truncated codec configurations keep their defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nightloom::capture_class {

/// Movie boxes larger than this are treated as absent.
inline constexpr std::uint64_t max_movie_box_bytes = 64ull << 20;
/// At most this much of the file-type payload is read.
inline constexpr std::uint64_t max_ftyp_bytes = 256;

struct ContainerProbe {
  std::string codec;  ///< "H.264", "HEVC" ...; empty when no known video entry
  std::vector<std::string> brands;
  std::vector<std::pair<std::string, std::string>> items;  ///< (key, value) metadata
  std::vector<std::string> device_names;
  std::optional<std::string> profile;
  std::optional<std::string> chroma;  ///< "4:0:0", "4:2:0", "4:2:2" or "4:4:4"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_count = 0;
  std::optional<std::uint8_t> bit_depth;
};

/// A box as listed: its four-byte type and its payload (a view into the
/// range it was read from).
struct Box {
  std::string_view type;
  std::span<const std::uint8_t> payload;
};

/// The boxes laid end to end in `range`; the first box that breaks a rule
/// (too short, a size below its header, ending outside the range) ends the
/// list and the boxes before it remain.
[[nodiscard]] std::vector<Box> child_boxes(std::span<const std::uint8_t> range);

/// Raw bytes as text: invalid UTF-8 replaced by U+FFFD, characters below 32
/// and from 127 to 159 dropped, white space trimmed at both ends.
[[nodiscard]] std::string clean_text(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string clean_text(std::string_view bytes);

/// Appends a non-empty text unless an entry equal to it ignoring ASCII case
/// is already there.
void push_unique(std::vector<std::string>& list, std::string text);

/// Everything the probe learns from a movie box's payload (`brands` are
/// left empty); exposed so that the fuzz target and tests reach it directly.
[[nodiscard]] ContainerProbe probe_movie(std::span<const std::uint8_t> movie);

/// The file's probe; none when it cannot be opened, measured, positioned or
/// read, is shorter than 8 bytes, or holds no movie box that was read.
[[nodiscard]] std::optional<ContainerProbe> probe_container(const std::filesystem::path& path);

/// Texts that can name a maker: values of items whose key contains "make",
/// "model", "manufacturer" or "product", then the device names (unique).
[[nodiscard]] std::vector<std::string> maker_strings(const ContainerProbe& probe);

/// "<codec>[ <chroma>][ <n>-bit]"; empty when nothing is known.
[[nodiscard]] std::string codec_description(const ContainerProbe& probe);

}  // namespace nightloom::capture_class
