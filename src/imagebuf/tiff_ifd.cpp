#include "imagebuf/tiff_ifd.hpp"

namespace nightloom::tiff {
namespace {

std::uint32_t assemble(const std::uint8_t* p, int n, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t b = p[little ? n - 1 - i : i];
    v = (v << 8) | b;
  }
  return v;
}

}  // namespace

std::optional<ByteView> ByteView::from_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != bytes[1]) return std::nullopt;
  if (bytes[0] == 'I') return ByteView(bytes, true);
  if (bytes[0] == 'M') return ByteView(bytes, false);
  return std::nullopt;
}

std::optional<std::uint16_t> ByteView::u16(std::uint64_t at) const {
  if (at > bytes_.size() || bytes_.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(assemble(bytes_.data() + at, 2, little_));
}

std::optional<std::uint32_t> ByteView::u32(std::uint64_t at) const {
  if (at > bytes_.size() || bytes_.size() - at < 4) return std::nullopt;
  return assemble(bytes_.data() + at, 4, little_);
}

IfdEntry ByteView::entry(std::span<const std::uint8_t, 12> raw, std::uint64_t field_offset) const {
  IfdEntry e;
  e.tag = static_cast<std::uint16_t>(assemble(raw.data(), 2, little_));
  e.type = static_cast<std::uint16_t>(assemble(raw.data() + 2, 2, little_));
  e.count = assemble(raw.data() + 4, 4, little_);
  e.value = assemble(raw.data() + 8, 4, little_);
  e.value16 = static_cast<std::uint16_t>(assemble(raw.data() + 8, 2, little_));
  e.field_offset = field_offset;
  return e;
}

std::optional<IfdEntry> ByteView::entry_at(std::uint64_t at) const {
  if (at > bytes_.size() || bytes_.size() - at < 12) return std::nullopt;
  return entry(std::span<const std::uint8_t, 12>(bytes_.data() + at, 12), at + 8);
}

std::optional<std::vector<IfdEntry>> ByteView::ifd(std::uint64_t at) const {
  const auto n = u16(at);
  if (!n || *n == 0) return std::nullopt;
  const std::uint64_t first = at + 2;
  if (first > bytes_.size() || (bytes_.size() - first) / 12 < *n) return std::nullopt;
  std::vector<IfdEntry> out;
  out.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    const std::uint64_t o = first + i * 12;
    out.push_back(entry(std::span<const std::uint8_t, 12>(bytes_.data() + o, 12), o + 8));
  }
  return out;
}

}  // namespace nightloom::tiff
