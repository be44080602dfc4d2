#include "imagebuf/exif.hpp"

#include <cstring>
#include <fstream>
#include <vector>

#include "imagebuf/regular_file.hpp"
#include "imagebuf/tiff_ifd.hpp"

namespace nightloom::exif {
namespace {

/// At most `limit` bytes from the start of a regular file (nothing from a
/// FIFO or device, which the later reads here never reach either).
std::vector<std::uint8_t> read_prefix(const std::string& path, std::size_t limit) {
  const std::string bytes = read_regular_file_prefix(path, limit);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

/// The outcome of looking through an IFD entry by entry.
struct Lookup {
  bool readable = true;                ///< false: a read passed the end first
  std::optional<tiff::IfdEntry> entry;  ///< the first entry accepted, if any
};

/// Reads the IFD at `at` one entry at a time and stops at the first entry
/// `accept` takes, so entries claimed beyond the end of a cut block matter
/// only when the search reaches them.
template <class Accept>
Lookup first_entry(const tiff::ByteView& view, std::uint64_t at, Accept accept) {
  const auto n = view.u16(at);
  if (!n) return {false, std::nullopt};
  for (std::uint64_t i = 0; i < *n; ++i) {
    const auto e = view.entry_at(at + 2 + 12 * i);
    if (!e) return {false, std::nullopt};
    if (accept(*e)) return {true, e};
  }
  return {};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> jpeg_exif_block(std::span<const std::uint8_t> data) {
  if (data.size() <= 2 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  std::size_t p = 2;
  while (true) {
    if (p + 3 >= data.size() || data[p] != 0xFF) return std::nullopt;
    const std::uint8_t m = data[p + 1];
    const std::size_t len = (std::size_t{data[p + 2]} << 8) | data[p + 3];
    if (m == 0xE1) {
      if (data.size() < p + 10) return std::nullopt;
      if (std::memcmp(data.data() + p + 4, "Exif\0\0", 6) == 0) {
        const std::size_t begin = p + 10;
        const std::size_t end = p + 2 + len;
        if (end < begin || end > data.size() || end - begin < 2) return std::nullopt;
        return data.subspan(begin, end - begin);
      }
    } else if (m == 0xDA) {
      return std::nullopt;
    }
    if (len < 2 || p + 2 + len >= data.size()) return std::nullopt;
    p += 2 + len;
  }
}

std::optional<double> focal_length_from_block(std::span<const std::uint8_t> block) {
  const auto view = tiff::ByteView::from_header(block);
  if (!view) return std::nullopt;
  const auto ifd0 = view->u32(4);
  if (!ifd0) return std::nullopt;
  const Lookup pointer =
      first_entry(*view, *ifd0, [](const tiff::IfdEntry& e) { return e.tag == 0x8769; });
  if (!pointer.entry) return std::nullopt;
  const std::uint64_t exif_ifd = pointer.entry->value;

  const Lookup focal = first_entry(*view, exif_ifd, [](const tiff::IfdEntry& e) {
    return e.tag == 0x920A && e.type == 5;
  });
  if (!focal.readable) return std::nullopt;
  if (focal.entry) {
    const auto num = view->u32(focal.entry->value);
    const auto den = view->u32(std::uint64_t{focal.entry->value} + 4);
    if (!num || !den) return std::nullopt;
    if (*den != 0) {
      const double f = static_cast<double>(*num) / static_cast<double>(*den);
      if (f > 0) return f;
    }
  }
  const Lookup film = first_entry(*view, exif_ifd, [](const tiff::IfdEntry& e) {
    return e.tag == 0xA405 && e.type == 3;
  });
  if (film.entry && film.entry->value16 != 0) return static_cast<double>(film.entry->value16);
  return std::nullopt;
}

std::optional<std::uint16_t> orientation_from_block(std::span<const std::uint8_t> block) {
  const auto view = tiff::ByteView::from_header(block);
  if (!view) return std::nullopt;
  const auto ifd0 = view->u32(4);
  if (!ifd0) return std::nullopt;
  const Lookup found =
      first_entry(*view, *ifd0, [](const tiff::IfdEntry& e) { return e.tag == 0x0112; });
  const auto& e = found.entry;
  if (!e || e->type != 3 || e->value16 < 1 || e->value16 > 8) return std::nullopt;
  return e->value16;
}

std::optional<double> jpeg_focal_length(const std::string& path) {
  const std::vector<std::uint8_t> data = read_prefix(path, jpeg_scan_bytes);
  const auto block = jpeg_exif_block(data);
  if (!block) return std::nullopt;
  return focal_length_from_block(*block);
}

namespace {

/// The orientation recorded in a JPEG, TIFF or PNG file whose first bytes
/// are `data`; none when the file records none (or an invalid one).
std::optional<std::uint16_t> recorded_orientation(const std::string& path,
                                                  std::vector<std::uint8_t> data) {
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    data = read_prefix(path, 1u << 20);
    const auto block = jpeg_exif_block(data);
    if (!block) return std::nullopt;
    return orientation_from_block(*block);
  }
  if (data.size() >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 0x2A && data[3] == 0) ||
                           (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 0x2A))) {
    // IFD0 of a TIFF lies anywhere in the file: read it where it is.
    std::ifstream in(path, std::ios::binary);
    const auto head = tiff::ByteView::from_header(data);
    const auto offset = head ? head->u32(4) : std::nullopt;
    if (!offset) return std::nullopt;
    std::vector<std::uint8_t> ifd(2 + 12 * 4096);
    in.seekg(*offset);
    in.read(reinterpret_cast<char*>(ifd.data()), static_cast<std::streamsize>(ifd.size()));
    ifd.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    // Rebuild a block whose IFD0 sits at offset 8.
    std::vector<std::uint8_t> block(data.begin(), data.begin() + 4);
    const bool little = data[0] == 'I';
    const std::uint8_t eight[4] = {static_cast<std::uint8_t>(little ? 8 : 0), 0, 0,
                                   static_cast<std::uint8_t>(little ? 0 : 8)};
    block.insert(block.end(), eight, eight + 4);
    block.insert(block.end(), ifd.begin(), ifd.end());
    return orientation_from_block(block);
  }
  static constexpr std::uint8_t png_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (data.size() == 8 && std::memcmp(data.data(), png_sig, 8) == 0) {
    // Walk the chunks up to the image data for an eXIf chunk.
    std::ifstream in(path, std::ios::binary);
    std::uint64_t pos = 8;
    for (int guard = 0; guard < 10000; ++guard) {
      std::uint8_t head[8];
      in.seekg(static_cast<std::streamoff>(pos));
      if (!in.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
      const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                (std::uint32_t{head[2]} << 8) | head[3];
      const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
      if (type == "IDAT" || type == "IEND") return std::nullopt;
      if (type == "eXIf") {
        if (len > (1u << 20)) return std::nullopt;
        std::vector<std::uint8_t> block(len);
        if (!in.read(reinterpret_cast<char*>(block.data()), len)) return std::nullopt;
        return orientation_from_block(block);
      }
      pos += std::uint64_t{12} + len;
    }
  }
  return std::nullopt;
}

bool is_png(std::span<const std::uint8_t> d) {
  static constexpr std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return d.size() >= 8 && std::memcmp(d.data(), sig, 8) == 0;
}
bool is_jpeg(std::span<const std::uint8_t> d) {
  return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}
bool is_tiff(std::span<const std::uint8_t> d) {
  return d.size() >= 4 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 0x2A && d[3] == 0) ||
                           (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 0x2A));
}

}  // namespace

std::optional<std::uint16_t> image_orientation(const std::string& path) {
  std::vector<std::uint8_t> data = read_prefix(path, 8);
  // Only a file that is not a picture of these kinds has no answer; one
  // that records no orientation is upright: 1.
  if (!is_png(data) && !is_jpeg(data) && !is_tiff(data)) return std::nullopt;
  return recorded_orientation(path, std::move(data)).value_or(std::uint16_t{1});
}

}  // namespace nightloom::exif
