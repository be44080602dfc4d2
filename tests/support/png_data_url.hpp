// The pixel size of a PNG carried in a "data:image/png;base64,..." text,
// read from the decoded IHDR chunk; none for anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nightloom::testsupport {

inline std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

/// {width, height} of the PNG in a data URL.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> png_data_url_size(std::string_view url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return std::nullopt;
  // The signature and the IHDR chunk's size fields lie in the first 24 bytes.
  auto bytes = decode_base64(url.substr(prefix.size(), std::min<std::size_t>(url.size() - prefix.size(), 44)));
  if (!bytes || bytes->size() < 24) return std::nullopt;
  const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (int i = 0; i < 8; ++i)
    if ((*bytes)[i] != sig[i]) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{(*bytes)[at]} << 24) | (std::uint32_t{(*bytes)[at + 1]} << 16) |
           (std::uint32_t{(*bytes)[at + 2]} << 8) | std::uint32_t{(*bytes)[at + 3]};
  };
  return std::pair{be32(16), be32(20)};
}

}  // namespace nightloom::testsupport
