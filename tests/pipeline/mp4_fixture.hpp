// Hand-built ISO base media (MP4 / QuickTime) bytes for the container probe
// tests: boxes, a video track with a sample entry and codec configuration,
// metadata in "keys"/"ilst" form and user-data text items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom::testsupport::mp4 {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void append(Bytes& b, std::string_view text) {
  for (const char c : text) b.push_back(static_cast<std::uint8_t>(c));
}

/// A box with a 32-bit size (or size 0 when `size_zero`).
inline Bytes box(std::string_view type, const Bytes& payload, bool size_zero = false) {
  Bytes b;
  put32(b, size_zero ? 0u : static_cast<std::uint32_t>(8 + payload.size()));
  append(b, type.substr(0, 4));
  append(b, payload);
  return b;
}
inline Bytes boxes(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) append(b, p);
  return b;
}
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes ftyp(std::string_view major, std::initializer_list<std::string_view> compatible) {
  Bytes p = text_bytes(major);
  put32(p, 0);
  for (auto c : compatible) append(p, c);
  return box("ftyp", p);
}

/// A visual sample entry: 78 bytes of fields (width and height at 24 and
/// 26), then the given child boxes; `payload_bytes` shortens it for tests.
inline Bytes sample_entry(std::string_view type, std::uint16_t width, std::uint16_t height,
                          const Bytes& children, std::size_t payload_bytes = 78) {
  Bytes p(payload_bytes, 0);
  if (payload_bytes >= 28) {
    p[24] = static_cast<std::uint8_t>(width >> 8);
    p[25] = static_cast<std::uint8_t>(width);
    p[26] = static_cast<std::uint8_t>(height >> 8);
    p[27] = static_cast<std::uint8_t>(height);
  }
  append(p, children);
  return box(type, p);
}

/// avcC with one SPS and one PPS; `chroma_bytes` adds the high-profile
/// chroma format and bit depth bytes.
inline Bytes avcc(std::uint8_t profile, bool chroma_bytes, std::uint8_t chroma = 1,
                  std::uint8_t depth_minus_8 = 0) {
  Bytes p = {1, profile, 0, 40, 0xFF, 0xE1};
  put16(p, 3);
  append(p, Bytes{0x67, 1, 2});
  p.push_back(1);
  put16(p, 2);
  append(p, Bytes{0x68, 3});
  if (chroma_bytes) {
    p.push_back(static_cast<std::uint8_t>(0xFC | chroma));
    p.push_back(static_cast<std::uint8_t>(0xF8 | depth_minus_8));
  }
  return box("avcC", p);
}

inline Bytes hvcc(std::uint8_t profile, std::uint8_t chroma, std::uint8_t depth_minus_8) {
  Bytes p(23, 0);
  p[1] = profile;
  p[16] = static_cast<std::uint8_t>(0xFC | chroma);
  p[17] = static_cast<std::uint8_t>(0xF8 | depth_minus_8);
  return box("hvcC", p);
}

/// A track whose stsd holds the given entries and whose stsz counts `frames`.
inline Bytes track(const Bytes& entries, std::uint32_t entry_count, std::uint32_t frames) {
  Bytes stsd;
  put32(stsd, 0);
  put32(stsd, entry_count);
  append(stsd, entries);
  Bytes stsz;
  put32(stsz, 0);
  put32(stsz, 0);
  put32(stsz, frames);
  const Bytes stbl = boxes({box("stsd", stsd), box("stsz", stsz)});
  return box("trak", box("mdia", box("minf", box("stbl", stbl))));
}

/// "keys" + "ilst" of UTF-8 items (type 1), or raw data items with `type`.
struct Item {
  std::string key;
  std::string value;
  std::uint32_t type = 1;
};
inline Bytes key_items(const std::vector<Item>& items) {
  Bytes keys;
  put32(keys, 0);
  put32(keys, static_cast<std::uint32_t>(items.size()));
  Bytes ilst;
  for (std::size_t i = 0; i < items.size(); ++i) {
    put32(keys, static_cast<std::uint32_t>(8 + items[i].key.size()));
    append(keys, "mdta");
    append(keys, items[i].key);
    Bytes data;
    put32(data, items[i].type);
    put32(data, 0);
    append(data, items[i].value);
    Bytes item;
    put32(item, static_cast<std::uint32_t>(8 + 8 + data.size()));
    put32(item, static_cast<std::uint32_t>(i + 1));
    append(item, box("data", data));
    append(ilst, item);
  }
  return boxes({box("keys", keys), box("ilst", ilst)});
}

/// A "meta" box: QuickTime form (no version field) or ISO form (with one).
inline Bytes meta(const std::vector<Item>& items, bool iso) {
  Bytes p;
  if (iso) put32(p, 0);
  append(p, key_items(items));
  return box("meta", p);
}

}  // namespace nightloom::testsupport::mp4
