#include "engine/export/srgb_icc.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace nightloom::exporting {

namespace {

using Bytes = std::array<std::uint8_t, srgb_icc_size>;

void put_u16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  put_u16(b, at, v >> 16);
  put_u16(b, at + 2, v & 0xFFFFu);
}

void put_text(Bytes& b, std::size_t at, std::string_view text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

/// An XYZ-type tag: signature, four reserved bytes, three s15Fixed16 numbers.
void put_xyz(Bytes& b, std::size_t at, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  put_text(b, at, "XYZ ");
  put_u32(b, at + 8, x);
  put_u32(b, at + 12, y);
  put_u32(b, at + 16, z);
}

// Tag offsets and sizes; each tag starts on a 4-byte boundary.
constexpr std::size_t desc_at = 240, desc_size = 95;
constexpr std::size_t wtpt_at = 336, xyz_size = 20;
constexpr std::size_t rxyz_at = 356, gxyz_at = 376, bxyz_at = 396;
constexpr std::size_t trc_at = 416, trc_entries = 1024, trc_size = 12 + 2 * trc_entries;
constexpr std::size_t cprt_at = 2476, cprt_size = 22;
static_assert(trc_at + trc_size == cprt_at && cprt_at + cprt_size <= srgb_icc_size);

/// sRGB decoding: encoded value 0..1 to linear light 0..1.
double srgb_decode(double x) {
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

Bytes build() {
  Bytes b{};  // every field not set below is zero
  // Header.
  put_u32(b, 0, srgb_icc_size);
  put_text(b, 4, "none");
  put_u32(b, 8, 0x02100000u);  // version 2.1.0
  put_text(b, 12, "mntr");
  put_text(b, 16, "RGB ");
  put_text(b, 20, "XYZ ");
  const std::uint32_t date[6] = {2026, 9, 26, 0, 0, 0};
  for (std::size_t i = 0; i < 6; ++i) put_u16(b, 24 + 2 * i, date[i]);
  put_text(b, 36, "acsp");
  put_text(b, 40, "APPL");
  put_u32(b, 68, 63190);  // D50 illuminant
  put_u32(b, 72, 65536);
  put_u32(b, 76, 54061);

  // Tag table, in signature byte order.
  struct Entry {
    std::string_view sig;
    std::size_t at, size;
  };
  const Entry tags[] = {{"bTRC", trc_at, trc_size},  {"bXYZ", bxyz_at, xyz_size},
                        {"cprt", cprt_at, cprt_size}, {"desc", desc_at, desc_size},
                        {"gTRC", trc_at, trc_size},  {"gXYZ", gxyz_at, xyz_size},
                        {"rTRC", trc_at, trc_size},  {"rXYZ", rxyz_at, xyz_size},
                        {"wtpt", wtpt_at, xyz_size}};
  put_u32(b, 128, 9);
  std::size_t at = 132;
  for (const Entry& e : tags) {
    put_text(b, at, e.sig);
    put_u32(b, at + 4, static_cast<std::uint32_t>(e.at));
    put_u32(b, at + 8, static_cast<std::uint32_t>(e.size));
    at += 12;
  }

  // textDescription: ASCII "sRGB" with its zero (count 5); the Unicode part
  // (language code and count) and the ScriptCode part (code, count and 67
  // bytes) stay zero.
  put_text(b, desc_at, "desc");
  put_u32(b, desc_at + 8, 5);
  put_text(b, desc_at + 12, "sRGB");

  put_xyz(b, wtpt_at, 63190, 65536, 54061);
  put_xyz(b, rxyz_at, 28578, 14581, 912);
  put_xyz(b, gxyz_at, 25241, 46981, 6362);
  put_xyz(b, bxyz_at, 9376, 3972, 46799);

  put_text(b, trc_at, "curv");
  put_u32(b, trc_at + 8, trc_entries);
  for (std::size_t i = 0; i < trc_entries; ++i) {
    const double v = std::round(65535.0 * srgb_decode(static_cast<double>(i) / 1023.0));
    put_u16(b, trc_at + 12 + 2 * i, static_cast<std::uint32_t>(v));
  }

  put_text(b, cprt_at, "text");
  put_text(b, cprt_at + 8, "Public Domain");  // the terminating zero is already there
  return b;
}

}  // namespace

std::span<const std::uint8_t, srgb_icc_size> srgb_icc() {
  static const Bytes bytes = build();
  return bytes;
}

}  // namespace nightloom::exporting
