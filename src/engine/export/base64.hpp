// Base64 with the standard alphabet and "=" padding (RFC 4648), no line
// breaks: the data URLs of the previews.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include <cstdint>
#include <span>
#include <string>

namespace nightloom::exporting {

/// Appends the Base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);


/// Decodes canonical Base64 (standard alphabet, "=" padding to a multiple of
/// four, zero bits after the last symbol) in pieces of at most `piece`
/// decoded bytes, each handed to `out` as soon as it is complete; decoding
/// stops when `out` answers false. Fails, after whatever pieces came before,
/// with "Invalid symbol {byte}, offset {n}.", "Invalid last symbol {byte},
/// offset {n}." or "Invalid input length.".
[[nodiscard]] std::expected<void, std::string> decode_base64(
    std::string_view text, std::size_t piece, const std::function<bool(std::span<const std::uint8_t>)>& out);

}  // namespace nightloom::exporting
