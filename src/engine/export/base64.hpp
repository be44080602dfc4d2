// Base64 with the standard alphabet and "=" padding (RFC 4648), no line
// breaks: the data URLs of the previews.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nightloom::exporting {

/// Appends the Base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace nightloom::exporting
