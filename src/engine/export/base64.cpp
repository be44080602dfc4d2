/*
 * Turns bytes into Base64 text in one append, and turns such text back into bytes piece by piece.
 * The encoder sizes the string once and fills it through a raw pointer. The decoder takes four
 * symbols at a time, looks them up with base64_value, gathers the bytes in a buffer and passes
 * that to the callback. Neither keeps state between calls.
 */
#include "engine/export/base64.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace nightloom::exporting {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Counting a started group of three as a whole one gives the exact text length, so the pointer
  // writes stay inside the string: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes stay zero, which the canonical check in decode_base64 relies on: the
    // single byte 0xFF becomes "/w==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<void, std::string> decode_base64(std::string_view text, std::size_t piece,
                                               const std::function<bool(std::span<const std::uint8_t>)>& out) {
  // Empty text passes this check and skips the loop, so it succeeds without a call to the
  // callback.
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  piece = std::max<std::size_t>(piece, 3);
  std::vector<std::uint8_t> buffer;
  buffer.reserve(std::min(piece, text.size() / 4 * 3) + 3);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && last && k >= 2) {
        // Padding only at the very end: "xx==" or "xxx=".
        if (k == 2 && text[i + 3] != '=') {
          return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i + k));
        }
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = base64_value(c);
      if (v[k] < 0 || pad > 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i + k));
    }
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Canonical: the bits below the last byte kept are zero.
    if ((pad == 1 && (bits & 0xFFu) != 0) || (pad == 2 && (bits & 0xFFFFu) != 0)) {
      // Points at the last symbol before the padding. In "/x==" the x is 49, whose low four bits
      // are 0001, so offset 1 is reported.
      const std::size_t at = i + 3 - static_cast<std::size_t>(pad);
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
    }
    buffer.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad < 2) buffer.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad < 1) buffer.push_back(static_cast<std::uint8_t>(bits));
    if (buffer.size() >= piece || last) {
      // A stop asked for by the callback counts as success, and the text after it is not checked.
      if (!out(buffer)) return {};
      buffer.clear();
    }
  }
  return {};
}

}  // namespace nightloom::exporting
