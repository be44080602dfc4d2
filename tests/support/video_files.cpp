/*
 * Builds SER and AVI files in memory, byte by byte, and can write them to disk. The little-endian
 * writers underlie both formats; an AVI is first put together as a tree of chunks, which
 * riff_bytes then turns into bytes from the leaves up. Header values are not checked against the
 * frames, so a header can disagree with the data that follows it.
 */
#include "support/video_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nightloom::testsupport {

void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_file_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // An empty buffer skips fwrite and leaves an empty file.
  if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  std::fclose(f);
}

namespace {
// Writes exactly n bytes, cutting longer text and padding shorter text with zeros, so the fields
// after it keep their offsets.
void put_text(Bytes& out, const std::string& text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  }
}
}  // namespace

// The header takes 14 + 7 x 4 + 3 x 40 + 2 x 8 = 178 bytes, so the first frame starts at offset
// 178.
Bytes ser_bytes(const SerHeader& h, const std::vector<Bytes>& frames, const Bytes& trailer) {
  Bytes out;
  put_text(out, h.file_id, 14);
  put_le32(out, 0);  // LuID
  put_le32(out, h.colour_id);
  put_le32(out, h.little_endian);
  put_le32(out, h.width);
  put_le32(out, h.height);
  put_le32(out, h.depth);
  put_le32(out, h.frame_count);
  put_text(out, h.observer, 40);
  put_text(out, h.instrument, 40);
  put_text(out, h.telescope, 40);
  put_le64(out, 0);
  put_le64(out, 0);
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

RiffChunk chunk(std::string id, Bytes data) { return {std::move(id), std::move(data), {}, {}, {}}; }
RiffChunk list(std::string type, std::vector<RiffChunk> children) {
  return {"LIST", {}, std::move(type), std::move(children), {}};
}
RiffChunk riff(std::string form, std::vector<RiffChunk> children) {
  return {"RIFF", {}, std::move(form), std::move(children), {}};
}

// A chunk with a list_type is a container: the type's four letters open the body and count toward
// its size, and data is ignored. A size set on the chunk replaces only the number written, not the
// body. Both id and list_type need at least four characters.
Bytes riff_bytes(const RiffChunk& c) {
  Bytes body;
  if (!c.list_type.empty()) {
    body.insert(body.end(), c.list_type.begin(), c.list_type.begin() + 4);
    for (const auto& child : c.children) {
      const Bytes b = riff_bytes(child);
      body.insert(body.end(), b.begin(), b.end());
    }
  } else {
    body = c.data;
  }
  Bytes out(c.id.begin(), c.id.begin() + 4);
  put_le32(out, c.size.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  // The pad byte is not counted in the chunk's own size but is in its parent's: 5 data bytes give
  // size 5 and take 8 + 5 + 1 = 14 bytes.
  if (body.size() % 2) out.push_back(0);
  return out;
}

Bytes bitmap_info(std::int32_t width, std::int32_t height, std::uint16_t bit_count,
                  std::uint32_t compression) {
  Bytes out;
  // The structure's own length, which the fields below add up to. Negative dimensions pass through
  // the casts as two's complement.
  put_le32(out, 40);
  put_le32(out, static_cast<std::uint32_t>(width));
  put_le32(out, static_cast<std::uint32_t>(height));
  put_le16(out, 1);
  put_le16(out, bit_count);
  put_le32(out, compression);
  put_le32(out, 0);
  for (int i = 0; i < 4; ++i) put_le32(out, 0);
  return out;
}

std::uint32_t fourcc(const char (&t)[5]) {
  // Going through uint8_t first stops a char above 127 from sign-extending into the higher bytes.
  // The first letter lands in the lowest byte, so put_le32 writes the code in reading order.
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 8) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[3])) << 24);
}

RiffChunk avi_tree(const AviSpec& spec, const std::vector<Bytes>& frames, const char* frame_id) {
  Bytes avih;
  put_le32(avih, spec.us_per_frame);
  for (int i = 0; i < 13; ++i) put_le32(avih, 0);
  // Only the stream type is filled in; the rest of the 56 bytes stay zero.
  Bytes strh(56, 0);
  std::copy_n("vids", 4, strh.begin());
  std::vector<RiffChunk> movi;
  for (const auto& f : frames) movi.push_back(chunk(frame_id, f));
  return riff("AVI ",
              {list("hdrl", {chunk("avih", avih),
                             list("strl", {chunk("strh", strh),
                                           chunk("strf", bitmap_info(spec.width, spec.height,
                                                                     spec.bit_count,
                                                                     spec.compression))})}),
               list("movi", std::move(movi))});
}

Bytes dib_rows(const Bytes& top_down, std::size_t row_bytes, std::size_t height) {
  // Rows are padded to a multiple of 4 bytes, so 10 becomes 12, and stored bottom row first: with
  // height 3, row 0 goes to slot 2. top_down must hold row_bytes x height bytes.
  const std::size_t stride = (row_bytes + 3) / 4 * 4;
  Bytes out(stride * height, 0);
  for (std::size_t y = 0; y < height; ++y) {
    std::copy_n(top_down.begin() + static_cast<std::ptrdiff_t>(y * row_bytes), row_bytes,
                out.begin() + static_cast<std::ptrdiff_t>((height - 1 - y) * stride));
  }
  return out;
}

}  // namespace nightloom::testsupport
