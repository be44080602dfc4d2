/*
 * Fills a buffer from the kernel's random source and formats sixteen such bytes as a UUID,
 * throwing when the source fails.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace nightloom {

bool system_random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for, so the loop advances by what arrived and
    // asks for the rest.
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!system_random_bytes(b.data(), b.size())) {
    // Without the kernel's random source no identifier can be trusted to be unique.
    throw std::runtime_error("the system's random source is not available");
  }
  // The high half of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10 (the
  // variant): 0xFF in byte 8 turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0F]);
  }
  return s;
}

}  // namespace nightloom
