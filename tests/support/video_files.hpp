// Capture files for the video readers' tests, written byte by byte from
// their published layouts (independent of the readers):
//   - SER: the 178-byte little-endian header, then the frames as given;
//   - RIFF/AVI: a chunk tree builder, and a helper for the usual AVI of
//     one video stream ("hdrl" with "avih" and "strl"/"strf", then "movi").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nightloom::testsupport {

using Bytes = std::vector<std::uint8_t>;

void put_le16(Bytes& out, std::uint16_t v);
void put_le32(Bytes& out, std::uint32_t v);
void put_le64(Bytes& out, std::uint64_t v);
/// Writes the bytes to `path`; the test fails (and stops) when it cannot.
void write_file_bytes(const std::filesystem::path& path, const Bytes& bytes);

struct SerHeader {
  std::uint32_t colour_id = 0;
  std::uint32_t little_endian = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 8;
  std::uint32_t frame_count = 0;  ///< the header's FrameCount as written
  std::string observer, instrument, telescope;  ///< raw bytes, cut or zero-padded to 40
  std::string file_id = "LUCAM-RECORDER";
};

/// Header followed by `frames` (each frame's bytes as stored) and `trailer`.
[[nodiscard]] Bytes ser_bytes(const SerHeader& header, const std::vector<Bytes>& frames,
                              const Bytes& trailer = {});

/// One RIFF chunk: a plain chunk with data, or a list ("LIST" or "RIFF")
/// with a type and children. `size` overrides the written size field.
struct RiffChunk {
  std::string id;
  Bytes data;
  std::string list_type;            ///< non-empty: this is a list
  std::vector<RiffChunk> children;
  std::optional<std::uint32_t> size;
};

[[nodiscard]] RiffChunk chunk(std::string id, Bytes data);
[[nodiscard]] RiffChunk list(std::string type, std::vector<RiffChunk> children);
[[nodiscard]] RiffChunk riff(std::string form, std::vector<RiffChunk> children);
/// The chunk's bytes: header, data (or type and children), pad byte when odd.
[[nodiscard]] Bytes riff_bytes(const RiffChunk& chunk);

/// The 40-byte bitmap header of a video stream format.
[[nodiscard]] Bytes bitmap_info(std::int32_t width, std::int32_t height, std::uint16_t bit_count,
                                std::uint32_t compression);
/// A FourCC as its little-endian 32-bit value ("MJPG" -> 'M' | 'J' << 8 ...).
[[nodiscard]] std::uint32_t fourcc(const char (&text)[5]);

struct AviSpec {
  std::int32_t width = 0;
  std::int32_t height = 0;  ///< positive: rows stored bottom row first
  std::uint16_t bit_count = 8;
  std::uint32_t compression = 0;
  std::uint32_t us_per_frame = 40000;
};
/// "RIFF AVI " { LIST hdrl { avih, LIST strl { strh, strf } }, LIST movi { 00db ... } }.
[[nodiscard]] RiffChunk avi_tree(const AviSpec& spec, const std::vector<Bytes>& frames,
                                 const char* frame_id = "00db");

/// Packs 8-bit bottom-up DIB rows (each padded to 4 bytes) from top-down
/// pixel rows of `row_bytes` bytes.
[[nodiscard]] Bytes dib_rows(const Bytes& top_down, std::size_t row_bytes, std::size_t height);

}  // namespace nightloom::testsupport
